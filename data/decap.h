// The card's receive path for the registered data PIDs: transport stream
// packets in, filtered IP datagrams out, with counters per PID.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "data/mpe.h"
#include "data/sections.h"
#include "data/ts.h"

namespace sim::data {

/// The encapsulation code of multiprotocol encapsulation, the one decoded.
constexpr std::uint16_t encapsulation_mpe = 3;

/// What became of a PID's packets, sections and datagrams. Each loss is
/// counted once, under the first reason met; what the loss took with it
/// (the sections a continuity gap broke, the other sections of a datagram
/// spread over several) is not counted again.
struct PidCounters {
    std::uint64_t ts_packets = 0;
    std::uint64_t sections = 0;  ///< whole sections assembled
    std::uint64_t datagrams = 0; ///< datagrams that passed the filter, handed on
    std::uint64_t bytes = 0;     ///< their bytes
    /// Sections whose CRC_32 (or, without the section syntax, checksum) fails.
    std::uint64_t crc_errors = 0;
    /// Breaks in the packet sequence: a gap in continuity_counter, or a packet
    /// marked with transport_error_indicator.
    std::uint64_t continuity_errors = 0;
    /// Packets with transport_scrambling_control set, and sections with
    /// payload or address scrambling.
    std::uint64_t scrambled = 0;
    /// Lengths that do not hold together: an adaptation field or pointer_field
    /// past the packet, a section_length past the longest section or beyond
    /// the next section's start, a section_length that leaves no room for the
    /// header, a payload that is not a whole IP datagram, or a datagram spread
    /// over several sections with one of them missing, out of order or too long.
    std::uint64_t length_errors = 0;
    std::uint64_t filtered = 0; ///< datagrams the filter held back
    /// Datagrams joined from several sections; each is also counted under
    /// datagrams or filtered.
    std::uint64_t multi_section = 0;
    /// What the card does not decode: every packet of a PID registered with
    /// another encapsulation, sections with another table_id, LLC/SNAP frames
    /// of another protocol.
    std::uint64_t not_decoded = 0;
};

/// The counters a PID's status reports, by name, in this order: datagrams,
/// bytes, crc_errors, continuity_errors, scrambled, length_errors, filtered,
/// multi_section, not_decoded.
std::array<std::pair<const char *, std::uint64_t>, 9> counter_fields(const PidCounters &counters);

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
    /// One whole section of pid, as a demultiplexer's section filter hands it
    /// over (table_id to the end of section_length): decoded, filtered and
    /// counted as a section assembled here would be. Nothing for a PID not
    /// registered.
    void feed_section(std::uint16_t pid, const std::uint8_t *section, std::size_t length);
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
        // The datagram being joined from several sections: the sections so far.
        std::vector<std::uint8_t> joined;
        bool joining = false;
        SectionPart first;     // the header of its section 0 (payload not kept)
        std::uint8_t next = 0; // the section_number expected next
        // A loss was counted whose datagram's later sections may still come:
        // they are dropped without being counted again.
        bool loss_counted = false;
    };
    void on_section(Pid &pid, const std::uint8_t *section, std::size_t length);
    void on_part(Pid &pid, const SectionPart &part);
    void deliver(Pid &pid, const Mac &mac, bool llc_snap, const std::uint8_t *payload, std::size_t length);
    static void lose_joined(Pid &pid);
    static void fold(Pid &pid);

    Sink sink_;
    FilterSettings filter_;
    std::array<std::unique_ptr<Pid>, 8192> pids_;
    PacketReader reader_;
};

} // namespace sim::data
