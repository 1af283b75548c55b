// The card's decapsulator: sections gathered per data PID, datagrams filtered
// and delivered, and the counters of each PID.
#include "data/decap.h"

namespace sim::data {

namespace {

// The most a datagram spread over several sections can hold: LLC/SNAP header,
// the longest IPv6 datagram, and the stuffing one more section could carry.
constexpr std::size_t max_joined = 8 + 40 + 65535 + 4080;

} // namespace

std::array<std::pair<const char *, std::uint64_t>, 9> counter_fields(const PidCounters &c) {
    return {{{"datagrams", c.datagrams},
             {"bytes", c.bytes},
             {"crc_errors", c.crc_errors},
             {"continuity_errors", c.continuity_errors},
             {"scrambled", c.scrambled},
             {"length_errors", c.length_errors},
             {"filtered", c.filtered},
             {"multi_section", c.multi_section},
             {"not_decoded", c.not_decoded}}};
}

void Decapsulator::add_pid(std::uint16_t pid, std::uint16_t encapsulation) {
    if (pid >= pids_.size()) return; // not a PID a stream can carry
    if (!pids_[pid]) pids_[pid] = std::make_unique<Pid>();
    if (pids_[pid]->encapsulation != encapsulation) {
        pids_[pid]->assembler.reset();
        pids_[pid]->joined.clear();
        pids_[pid]->joining = false;
    }
    pids_[pid]->encapsulation = encapsulation;
}

void Decapsulator::remove_pid(std::uint16_t pid) {
    if (pid < pids_.size()) pids_[pid].reset();
}

void Decapsulator::remove_all() {
    for (auto &p : pids_) p.reset();
}

void Decapsulator::interrupt() {
    for (auto &p : pids_) {
        if (!p) continue;
        p->assembler.reset();
        p->joined.clear();
        p->joining = false;
        p->loss_counted = false;
    }
}

// The datagram being joined is lost with a loss already counted.
void Decapsulator::lose_joined(Pid &pid) {
    pid.joined.clear();
    pid.joining = false;
    pid.loss_counted = true;
}

void Decapsulator::fold(Pid &pid) {
    const AssemblerCounts &now = pid.assembler.counts();
    const AssemblerCounts &was = pid.seen;
    const std::uint64_t gaps = now.continuity_errors - was.continuity_errors;
    const std::uint64_t transport = now.transport_errors - was.transport_errors;
    const std::uint64_t scrambled = now.scrambled - was.scrambled;
    const std::uint64_t bad_headers = (now.bad_packets - was.bad_packets) - transport - scrambled;
    const std::uint64_t bad_lengths = now.bad_lengths - was.bad_lengths;
    if (gaps + transport + scrambled + bad_headers + bad_lengths == 0) return;
    pid.counters.continuity_errors += gaps + transport;
    pid.counters.scrambled += scrambled;
    pid.counters.length_errors += bad_headers + bad_lengths;
    lose_joined(pid); // a section of the datagram under way may be among what was lost
    pid.seen = now;
}

void Decapsulator::feed_packet(const std::uint8_t *packet) {
    const std::uint16_t pid_number = static_cast<std::uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
    Pid *pid = pids_[pid_number].get();
    if (!pid) return;
    ++pid->counters.ts_packets;
    if (pid->encapsulation != encapsulation_mpe) {
        ++pid->counters.not_decoded;
        return;
    }
    const PacketHeader header = parse_header(packet);
    // A loss found by the assembler is folded in before the sections that follow it.
    pid->assembler.push(header, packet, [&](const std::uint8_t *section, std::size_t length) {
        fold(*pid);
        on_section(*pid, section, length);
    });
    fold(*pid);
}

void Decapsulator::feed_section(std::uint16_t pid_number, const std::uint8_t *section, std::size_t length) {
    if (pid_number >= pids_.size()) return;
    Pid *pid = pids_[pid_number].get();
    if (!pid) return;
    if (pid->encapsulation != encapsulation_mpe) {
        ++pid->counters.not_decoded;
        return;
    }
    on_section(*pid, section, length);
}

void Decapsulator::feed(const std::uint8_t *data, std::size_t length) {
    reader_.feed(data, length, [&](const std::uint8_t *packet) { feed_packet(packet); });
}

void Decapsulator::finish() {
    reader_.finish([&](const std::uint8_t *packet) { feed_packet(packet); });
}

void Decapsulator::on_section(Pid &pid, const std::uint8_t *section, std::size_t length) {
    ++pid.counters.sections;
    SectionPart part;
    const SectionResult result = read_datagram_section(section, length, part);
    if (result == SectionResult::datagram) {
        on_part(pid, part);
        return;
    }
    switch (result) {
    case SectionResult::crc_error: ++pid.counters.crc_errors; break;
    case SectionResult::scrambled: ++pid.counters.scrambled; break;
    case SectionResult::not_datagram: ++pid.counters.not_decoded; break;
    default: ++pid.counters.length_errors; break;
    }
    lose_joined(pid); // it may have been a section of the datagram under way
}

// Sections of one datagram come in section_number order, one after the other;
// a section out of that order loses the datagram.
void Decapsulator::on_part(Pid &pid, const SectionPart &part) {
    const bool single = part.section_number == 0 && part.last_section_number == 0;
    if (single || part.section_number == 0) {
        if (pid.joining) ++pid.counters.length_errors; // the one under way never ended
        pid.joined.clear();
        pid.joining = false;
        pid.loss_counted = false;
    }
    if (single) {
        deliver(pid, part.mac, part.llc_snap, part.payload, part.length);
        return;
    }
    const bool continues =
        part.section_number == 0 ||
        (pid.joining && part.section_number == pid.next && part.last_section_number == pid.first.last_section_number &&
         part.mac == pid.first.mac && part.llc_snap == pid.first.llc_snap);
    if (!continues || part.section_number > part.last_section_number || pid.joined.size() + part.length > max_joined) {
        // Counted once for the datagram, however many of its sections follow.
        if (!pid.loss_counted) ++pid.counters.length_errors;
        lose_joined(pid);
        if (part.section_number >= part.last_section_number) pid.loss_counted = false; // its end
        return;
    }
    if (part.section_number == 0) {
        pid.first = part;
        pid.joining = true;
    }
    pid.joined.insert(pid.joined.end(), part.payload, part.payload + part.length);
    pid.next = static_cast<std::uint8_t>(part.section_number + 1);
    if (part.section_number < part.last_section_number) return;
    ++pid.counters.multi_section;
    deliver(pid, pid.first.mac, pid.first.llc_snap, pid.joined.data(), pid.joined.size());
    pid.joined.clear();
    pid.joining = false;
}

void Decapsulator::deliver(Pid &pid, const Mac &mac, bool llc_snap, const std::uint8_t *payload, std::size_t length) {
    Datagram datagram;
    switch (decode_datagram_payload(mac, llc_snap, payload, length, datagram)) {
    case SectionResult::datagram: break;
    case SectionResult::bad_llc_snap: ++pid.counters.not_decoded; return;
    default: ++pid.counters.length_errors; return;
    }
    if (!filter_passes(filter_, datagram)) {
        ++pid.counters.filtered;
        return;
    }
    ++pid.counters.datagrams;
    pid.counters.bytes += datagram.length;
    sink_(datagram.data, datagram.length);
}

std::vector<PidStatus> Decapsulator::status() const {
    std::vector<PidStatus> out;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        if (!pids_[i]) continue;
        const Pid &p = *pids_[i];
        out.push_back(
            {static_cast<std::uint16_t>(i), p.encapsulation, p.encapsulation == encapsulation_mpe, p.counters});
    }
    return out;
}

} // namespace sim::data
