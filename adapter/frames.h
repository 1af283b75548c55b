// The server side of the card's framing (driver/framing.h) on a client's
// bytes: every whole frame answered in order, a frame this side does not
// accept named so that the client is dropped, as the emulator drops it.
// Kept apart from the socket so that a fuzzer drives it with any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "driver/framing.h"

namespace rondel::adapter {

struct FrameHandlers {
    /// One driver request: buffer is the payload (null for a null buffer).
    std::function<int(std::uint16_t code, std::uint32_t length, std::uint8_t *buffer)> request;
    /// The status document's text.
    std::function<std::string()> status;
};

struct FramesAnswered {
    std::size_t consumed = 0;      ///< bytes of whole frames taken from the input
    std::vector<std::uint8_t> out; ///< their replies, in order
    unsigned frames = 0;
    std::string error; ///< non-empty: the next frame is not one to accept; drop the client
};

/// Answers every whole frame at the start of in[0, n).
FramesAnswered answer_frames(const std::uint8_t *in, std::size_t n, const FrameHandlers &handlers);

} // namespace rondel::adapter
