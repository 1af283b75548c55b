// Sections into transport stream packets on one PID: the way back, for the
// muxer and the tests. Sections follow each other without gaps (packed) or
// each begins a packet of its own; a packet in which a section begins
// carries payload_unit_start and a pointer_field; the rest of the last
// packet is stuffed with 0xFF.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "data/ts.h"

namespace sim::data {

class Packetiser {
  public:
    using Out = std::function<void(const std::uint8_t *packet)>;
    Packetiser(std::uint16_t pid, bool packed, Out out) : pid_(pid), packed_(packed), out_(std::move(out)) {}

    /// Queues one section; whole packets go out as soon as they are full.
    void add(const std::vector<std::uint8_t> &section);
    /// Sends what is queued, the last packet stuffed.
    void flush();
    std::uint8_t continuity() const { return continuity_; }

  private:
    void emit(bool final);

    std::uint16_t pid_;
    bool packed_;
    Out out_;
    std::uint8_t continuity_ = 0;
    std::vector<std::uint8_t> pending_; // bytes not yet sent
    std::deque<std::size_t> starts_;    // offsets in pending_ where sections begin
};

/// A whole stream: each section on pid, packed, flushed at the end.
std::vector<std::uint8_t> packetise(std::uint16_t pid, const std::vector<std::vector<std::uint8_t>> &sections,
                                    bool packed = true);

} // namespace sim::data
