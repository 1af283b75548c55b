// The framing between the preload library (client) and the emulator process
// on their Unix stream socket. Every frame is a fixed 16-byte header, written
// byte by byte in little-endian, followed by exactly the payload bytes the
// header announces. Both sides check the announced length against what the
// command allows before they read or copy any payload.
//
// Request header                      Reply header
//   0  u32 magic "OVXQ"                 0  u32 magic "OVXR"
//   4  u8  kind (Kind)                  4  i32 result (>= 0, or -errno)
//   5  u8  flags: bits 0-1 direction,   8  u32 payload length
//          bit 2 null buffer           12  u8  signal to raise after the reply (0: none)
//   6  u16 command code                13  3 bytes zero
//   8  u32 request length (the request block's Length)
//  12  u32 payload length
//
// Payloads. A driver request carries the caller's bytes when the command has a
// payload (either direction), its length fits the command and the buffer is
// not null; its reply carries the bytes of a "from" request (as the card left
// them) and nothing else. A wait carries its microseconds (u64); a status
// query carries nothing and its reply carries the state as JSON text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "model/card.h"

namespace sim::wire {

constexpr std::size_t header_size = 16;
constexpr std::uint32_t request_magic = 0x5158564F; // "OVXQ"
constexpr std::uint32_t reply_magic = 0x5258564F;   // "OVXR"
/// The largest reply the client accepts (the state document); request
/// payloads are bounded by the largest command (44168 bytes).
constexpr std::uint32_t max_reply_payload = 1u << 20;

enum class Kind : std::uint8_t {
    request = 1, ///< one driver request
    wait = 2,    ///< the client waits: the emulator's virtual clock advances
    status = 3,  ///< the card's state as JSON
};

using Header = std::array<std::uint8_t, header_size>;

struct RequestHeader {
    Kind kind = Kind::request;
    Direction direction = Direction::none;
    bool null_buffer = false;
    std::uint16_t command = 0;
    std::uint32_t length = 0;
    std::uint32_t payload = 0;
};

struct ReplyHeader {
    std::int32_t result = 0;
    std::uint32_t payload = 0;
    std::uint8_t signal = 0;
};

Header encode(const RequestHeader &h);
Header encode(const ReplyHeader &h);

/// Decodes and checks a request header: the error text when it is not a
/// frame this side accepts (bad magic, kind, flags, or a payload length that
/// does not match the command).
std::optional<RequestHeader> decode_request(const std::uint8_t *bytes, std::string *error);
/// Decodes a reply header; nullopt when its magic or reserved bytes are wrong.
std::optional<ReplyHeader> decode_reply(const std::uint8_t *bytes);

/// The payload a driver request carries: the request length when the command
/// has a payload, its length fits and the buffer is not null; else 0.
std::uint32_t request_payload(std::uint16_t code, std::uint32_t length, bool null_buffer);
/// The payload of the reply to that request: the same bytes for a "from" command, else 0.
std::uint32_t reply_payload(std::uint16_t code, std::uint32_t length, bool null_buffer);

} // namespace sim::wire
