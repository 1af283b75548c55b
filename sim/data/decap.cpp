#include "data/decap.h"

namespace sim::data {

void Decapsulator::add_pid(std::uint16_t pid, std::uint16_t encapsulation) {
    if (pid >= pids_.size()) return; // not a PID a stream can carry
    if (!pids_[pid]) pids_[pid] = std::make_unique<Pid>();
    if (pids_[pid]->encapsulation != encapsulation) pids_[pid]->assembler.reset();
    pids_[pid]->encapsulation = encapsulation;
}

void Decapsulator::remove_pid(std::uint16_t pid) {
    if (pid < pids_.size()) pids_[pid].reset();
}

void Decapsulator::remove_all() {
    for (auto &p : pids_) p.reset();
}

void Decapsulator::interrupt() {
    for (auto &p : pids_)
        if (p) p->assembler.reset();
}

void Decapsulator::fold(Pid &pid) {
    const AssemblerCounts &now = pid.assembler.counts();
    pid.counters.continuity_errors += now.continuity_errors - pid.seen.continuity_errors;
    pid.counters.dropped += (now.broken - pid.seen.broken) + (now.bad_packets - pid.seen.bad_packets);
    pid.seen = now;
}

void Decapsulator::feed_packet(const std::uint8_t *packet) {
    const std::uint16_t pid_number = static_cast<std::uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
    Pid *pid = pids_[pid_number].get();
    if (!pid) return;
    ++pid->counters.ts_packets;
    if (pid->encapsulation != encapsulation_mpe) return;
    const PacketHeader header = parse_header(packet);
    pid->assembler.push(header, packet, [&](const std::uint8_t *section, std::size_t length) {
        on_section(*pid, section, length);
    });
    fold(*pid);
}

void Decapsulator::feed(const std::uint8_t *data, std::size_t length) {
    reader_.feed(data, length, [&](const std::uint8_t *packet) { feed_packet(packet); });
}

void Decapsulator::finish() {
    reader_.finish([&](const std::uint8_t *packet) { feed_packet(packet); });
}

void Decapsulator::on_section(Pid &pid, const std::uint8_t *section, std::size_t length) {
    ++pid.counters.sections;
    Datagram datagram;
    switch (decode_datagram_section(section, length, datagram)) {
    case SectionResult::datagram: break;
    case SectionResult::crc_error: ++pid.counters.crc_errors; return;
    default: ++pid.counters.dropped; return;
    }
    if (!filter_passes(filter_, datagram)) {
        ++pid.counters.filtered;
        return;
    }
    ++pid.counters.delivered;
    sink_(datagram.data, datagram.length);
}

std::vector<PidStatus> Decapsulator::status() const {
    std::vector<PidStatus> out;
    for (std::size_t i = 0; i < pids_.size(); ++i) {
        if (!pids_[i]) continue;
        const Pid &p = *pids_[i];
        out.push_back({static_cast<std::uint16_t>(i), p.encapsulation,
                       p.encapsulation == encapsulation_mpe, p.counters});
    }
    return out;
}

} // namespace sim::data
