// A transport stream packet's header and the extent of its adaptation field.
#include "data/ts.h"

namespace sim::data {

PacketHeader parse_header(const std::uint8_t *packet) {
    PacketHeader h;
    h.transport_error = (packet[1] & 0x80) != 0;
    h.unit_start = (packet[1] & 0x40) != 0;
    h.pid = static_cast<std::uint16_t>((packet[1] & 0x1F) << 8 | packet[2]);
    h.scrambling = static_cast<std::uint8_t>(packet[3] >> 6);
    const unsigned control = (packet[3] >> 4) & 0x3u;
    h.continuity = packet[3] & 0x0F;
    if (control == 0) return h; // reserved: nothing in it can be trusted
    std::size_t offset = 4;
    if (control & 0x2u) {
        const std::size_t field = packet[4];
        // With a payload the field leaves room for at least one payload byte.
        const std::size_t limit = (control & 0x1u) ? 182 : 183;
        if (field > limit) return h;
        if (field > 0) h.discontinuity = (packet[5] & 0x80) != 0;
        offset = 5 + field;
    }
    h.has_payload = (control & 0x1u) != 0;
    h.payload_offset = h.has_payload ? offset : packet_size;
    h.valid = true;
    return h;
}

} // namespace sim::data
