// Sections into transport stream packets on one PID, packed or one section
// per packet, the last packet stuffed.
#include "mux/packetiser.h"

#include <algorithm>

namespace sim::data {

void Packetiser::add(const std::vector<std::uint8_t> &section) {
    if (!packed_ && !pending_.empty()) flush();
    starts_.push_back(pending_.size());
    pending_.insert(pending_.end(), section.begin(), section.end());
    emit(false);
    if (!packed_) flush();
}

void Packetiser::flush() { emit(true); }

void Packetiser::emit(bool final) {
    std::size_t pos = 0;
    while (pos < pending_.size()) {
        const std::size_t available = pending_.size() - pos;
        std::array<std::uint8_t, packet_size> p;
        p.fill(0xFF);
        p[0] = sync_byte;
        p[2] = static_cast<std::uint8_t>(pid_ & 0xFF);
        std::size_t at = 4;
        std::size_t room = packet_size - 4;
        bool start = false;
        std::size_t pointer = 0;
        if (!starts_.empty() && starts_.front() - pos <= room - 2) {
            // A section begins here (pointer_field at most 182).
            start = true;
            pointer = starts_.front() - pos;
        } else if (!starts_.empty() && starts_.front() - pos == room - 1) {
            // A section would begin at the last byte, out of the pointer's
            // reach: end this packet one byte early with stuffing.
            room -= 1;
        }
        const std::size_t data_room = start ? room - 1 : room;
        if (!final && available < data_room) break;
        const std::size_t take = std::min(available, data_room);
        p[1] = static_cast<std::uint8_t>((start ? 0x40 : 0x00) | (pid_ >> 8 & 0x1F));
        p[3] = static_cast<std::uint8_t>(0x10 | continuity_); // payload only
        continuity_ = (continuity_ + 1) & 0x0F;
        if (start) p[at++] = static_cast<std::uint8_t>(pointer);
        std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(pos), take,
                    p.begin() + static_cast<std::ptrdiff_t>(at));
        pos += take;
        while (!starts_.empty() && starts_.front() < pos) starts_.pop_front();
        out_(p.data());
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (auto &s : starts_) s -= pos;
}

std::vector<std::uint8_t> packetise(std::uint16_t pid, const std::vector<std::vector<std::uint8_t>> &sections,
                                    bool packed) {
    std::vector<std::uint8_t> stream;
    Packetiser packetiser(
        pid, packed, [&](const std::uint8_t *packet) { stream.insert(stream.end(), packet, packet + packet_size); });
    for (const auto &s : sections) packetiser.add(s);
    packetiser.flush();
    return stream;
}

} // namespace sim::data
