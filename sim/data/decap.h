// The card's receive path for the registered data PIDs: transport stream
// packets in, filtered IP datagrams out, with counters per PID.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "data/mpe.h"
#include "data/sections.h"
#include "data/ts.h"

namespace sim::data {

/// The encapsulation code of multiprotocol encapsulation, the one decoded.
constexpr std::uint16_t encapsulation_mpe = 3;

struct PidCounters {
    std::uint64_t ts_packets = 0;
    std::uint64_t continuity_errors = 0;
    std::uint64_t sections = 0;   ///< whole sections assembled
    std::uint64_t crc_errors = 0;
    std::uint64_t delivered = 0;  ///< datagrams that passed the filter
    std::uint64_t filtered = 0;   ///< datagrams the filter held back
    std::uint64_t dropped = 0;    ///< broken or malformed sections and bad packets
};

struct PidStatus {
    std::uint16_t pid;
    std::uint16_t encapsulation;
    bool decoded; ///< false: an encapsulation this card does not decode
    PidCounters counters;
};

class Decapsulator {
  public:
    using Sink = std::function<void(const std::uint8_t *datagram, std::size_t length)>;
    explicit Decapsulator(Sink sink) : sink_(std::move(sink)) {}

    /// Registers pid (again: keeps its counters, takes the new encapsulation).
    void add_pid(std::uint16_t pid, std::uint16_t encapsulation);
    /// Stops pid at once; a section under way is forgotten.
    void remove_pid(std::uint16_t pid);
    void remove_all();
    bool registered(std::uint16_t pid) const { return pid < pids_.size() && pids_[pid] != nullptr; }
    void set_filter(const FilterSettings &settings) { filter_ = settings; }
    const FilterSettings &filter() const { return filter_; }

    /// One 188-byte packet (sync byte already checked).
    void feed_packet(const std::uint8_t *packet);
    /// A stream of any length: packets found by a PacketReader.
    void feed(const std::uint8_t *data, std::size_t length);
    /// End of the stream (end of a file turn): the last packet is taken, a partial one dropped.
    void finish();
    /// Forgets every section under way (the stream was interrupted: unlocked, new file turn).
    void interrupt();

    /// Registered PIDs in ascending order with their counters.
    std::vector<PidStatus> status() const;
    const PacketReader &reader() const { return reader_; }

  private:
    struct Pid {
        std::uint16_t encapsulation = 0;
        SectionAssembler assembler;
        PidCounters counters;
        AssemblerCounts seen; // assembler counts already folded into counters
    };
    void on_section(Pid &pid, const std::uint8_t *section, std::size_t length);
    static void fold(Pid &pid);

    Sink sink_;
    FilterSettings filter_;
    std::array<std::unique_ptr<Pid>, 8192> pids_;
    PacketReader reader_;
};

} // namespace sim::data
