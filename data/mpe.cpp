// Datagram sections read, decoded and encoded, and the card's IP or MAC filter.
#include "data/mpe.h"

#include "data/crc32.h"

namespace sim::data {

namespace {

// Turns sections into IP datagrams and back, and decides which datagrams pass the filter. Reading
// has two stages: the section's framing, trailer and scrambling bits are checked first, then its
// payload is decoded as an optional LLC/SNAP header and an IP datagram. The stages are separate so
// that payloads joined from several sections can enter at the second. Nothing is copied on the way
// in: results point into the caller's bytes, which must outlive them. The filter relies on the IP
// length checks made during decoding.
constexpr std::size_t header_size = 12;
constexpr std::size_t llc_snap_size = 8;
constexpr std::size_t trailer_size = 4;
constexpr std::size_t max_section_length = 4093;
constexpr std::uint8_t llc_snap_prefix[6] = {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00};

// The datagram's own length from its IP header; 0 when it is not a whole IP datagram.
std::size_t ip_length(const std::uint8_t *p, std::size_t available, std::uint8_t &version) {
    // Zero can stand for failure because an accepted length is at least 20.
    if (available < 1) return 0;
    version = p[0] >> 4;
    if (version == 4) {
        if (available < 20) return 0;
        const std::size_t header = (p[0] & 0x0Fu) * 4u;
        const std::size_t total = std::size_t{p[2]} << 8 | p[3];
        // A total below available is accepted, since stuffing may follow the datagram; only one
        // that runs past the bytes is refused.
        if (header < 20 || total < header || total > available) return 0;
        return total;
    }
    if (version == 6) {
        if (available < 40) return 0;
        const std::size_t total = 40 + (std::size_t{p[4]} << 8 | p[5]);
        if (total > available) return 0;
        return total;
    }
    return 0;
}

} // namespace

const char *result_name(SectionResult result) {
    switch (result) {
    case SectionResult::datagram: return "datagram";
    case SectionResult::not_datagram: return "not a datagram section";
    case SectionResult::bad_length: return "bad section length";
    case SectionResult::crc_error: return "crc error";
    case SectionResult::scrambled: return "scrambled";
    case SectionResult::fragment: return "fragment";
    case SectionResult::bad_llc_snap: return "bad llc/snap";
    case SectionResult::bad_datagram: return "bad datagram";
    }
    return "unknown";
}

std::uint32_t ones_complement_sum32(const std::uint8_t *data, std::size_t length) {
    // In 64 bits the carries out of bit 31 gather in the upper half and can be folded back in at
    // the end.
    std::uint64_t sum = 0;
    std::size_t i = 0;
    for (; i + 4 <= length; i += 4)
        sum += std::uint64_t{data[i]} << 24 | std::uint64_t{data[i + 1]} << 16 | std::uint64_t{data[i + 2]} << 8 |
               data[i + 3];
    std::uint64_t last = 0; // the tail, zero-padded to a whole word
    // A tail of 01 02 03 counts as the word 0x01020300.
    for (int shift = 24; i < length; ++i, shift -= 8) last |= std::uint64_t{data[i]} << shift;
    sum += last;
    while (sum >> 32) sum = (sum & 0xFFFFFFFFu) + (sum >> 32);
    return static_cast<std::uint32_t>(sum);
}

SectionResult read_datagram_section(const std::uint8_t *s, std::size_t length, SectionPart &out) {
    if (length < 3) return SectionResult::bad_length;
    if (s[0] != datagram_table_id) return SectionResult::not_datagram;
    const std::size_t section_length = (s[1] & 0x0Fu) << 8 | s[2];
    // section_length counts from byte 3, hence the 3 added. The 16-byte minimum makes the fixed
    // header reads below stay inside the section.
    if (3 + section_length != length || length < header_size + trailer_size || section_length > max_section_length)
        return SectionResult::bad_length;
    const bool syntax = (s[1] & 0x80) != 0;
    // Both checks run over the trailer too: an intact section leaves a CRC of 0, or a sum of all
    // ones.
    if (syntax ? mpeg_crc32(s, length) != 0 : ones_complement_sum32(s, length) != 0xFFFFFFFFu)
        return SectionResult::crc_error;
    // The mask covers both two-bit scrambling fields. Testing it after the trailer means a damaged
    // section is reported as a CRC error, whatever these bits say.
    if ((s[5] & 0x3C) != 0) return SectionResult::scrambled;
    // The address is split and reversed in the section: its first byte is at 11, its last at 3.
    out.mac = {s[11], s[10], s[9], s[8], s[4], s[3]};
    out.llc_snap = (s[5] & 0x02) != 0;
    out.section_number = s[6];
    out.last_section_number = s[7];
    out.payload = s + header_size;
    out.length = length - header_size - trailer_size;
    return SectionResult::datagram;
}

SectionResult decode_datagram_payload(const Mac &mac, bool llc_snap, const std::uint8_t *p, std::size_t available,
                                      Datagram &out) {
    Datagram d;
    d.mac = mac;
    d.llc_snap = llc_snap;
    std::uint16_t ethertype = 0;
    if (llc_snap) {
        if (available < llc_snap_size) return SectionResult::bad_llc_snap;
        for (std::size_t i = 0; i < 6; ++i)
            if (p[i] != llc_snap_prefix[i]) return SectionResult::bad_llc_snap;
        ethertype = static_cast<std::uint16_t>(p[6] << 8 | p[7]);
        if (ethertype != ethertype_ipv4 && ethertype != ethertype_ipv6) return SectionResult::bad_llc_snap;
        p += llc_snap_size;
        available -= llc_snap_size;
    }
    const std::size_t total = ip_length(p, available, d.ip_version);
    if (total == 0) return SectionResult::bad_datagram;
    // The ethertype must agree with the version nibble. A nonzero total means the version is 4 or
    // 6, so comparing the IPv4 case settles both.
    if (llc_snap && (ethertype == ethertype_ipv4) != (d.ip_version == 4)) return SectionResult::bad_llc_snap;
    d.data = p;
    d.length = total;
    // Working on a local copy leaves out untouched on every failure.
    out = d;
    return SectionResult::datagram;
}

SectionResult decode_datagram_section(const std::uint8_t *s, std::size_t length, Datagram &out) {
    SectionPart part;
    const SectionResult read = read_datagram_section(s, length, part);
    if (read != SectionResult::datagram) return read;
    // Only section 0 of 0 stands alone; the payloads of a longer series must be joined before
    // decoding.
    if (part.section_number != 0 || part.last_section_number != 0) return SectionResult::fragment;
    return decode_datagram_payload(part.mac, part.llc_snap, part.payload, part.length, out);
}

std::size_t max_datagram_size(bool llc_snap) {
    // The 12-byte header has 9 bytes inside section_length, which leaves 4080 for the datagram, or
    // 4072 with LLC/SNAP.
    return max_section_length - (header_size - 3) - trailer_size - (llc_snap ? llc_snap_size : 0);
}

std::vector<std::uint8_t> encode_datagram_section(const std::uint8_t *datagram, std::size_t length, const Mac &mac,
                                                  bool llc_snap, std::uint16_t ethertype) {
    // This bound also keeps section_length within its 12 bits, so its high part cannot spill into
    // the flag bits of byte 1.
    if (length > max_datagram_size(llc_snap)) return {};
    const std::size_t total = header_size + (llc_snap ? llc_snap_size : 0) + length + trailer_size;
    const std::size_t section_length = total - 3;
    std::vector<std::uint8_t> s;
    s.reserve(total);
    s.push_back(datagram_table_id);
    // section_syntax_indicator 1, private_indicator 0, reserved bits set.
    s.push_back(static_cast<std::uint8_t>(0xB0 | section_length >> 8));
    s.push_back(static_cast<std::uint8_t>(section_length & 0xFF));
    s.push_back(mac[5]);
    s.push_back(mac[4]);
    // reserved 11, no scrambling, LLC_SNAP_flag, current_next_indicator 1.
    s.push_back(static_cast<std::uint8_t>(0xC1 | (llc_snap ? 0x02 : 0x00)));
    s.push_back(0); // section_number
    s.push_back(0); // last_section_number
    s.push_back(mac[3]);
    s.push_back(mac[2]);
    s.push_back(mac[1]);
    s.push_back(mac[0]);
    if (llc_snap) {
        s.insert(s.end(), llc_snap_prefix, llc_snap_prefix + 6);
        s.push_back(static_cast<std::uint8_t>(ethertype >> 8));
        s.push_back(static_cast<std::uint8_t>(ethertype & 0xFF));
    }
    s.insert(s.end(), datagram, datagram + length);
    // The CRC covers all bytes so far and goes in most significant byte first, the order that
    // makes a reader's CRC over the whole section 0.
    const std::uint32_t crc = mpeg_crc32(s.data(), s.size());
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<std::uint8_t>(crc >> shift));
    return s;
}

bool filter_passes(const FilterSettings &settings, const Datagram &d) {
    // MAC mode looks at the section's address alone, so IPv4 and IPv6 are treated alike.
    if (settings.mode == 1) return (d.mac[0] & 0x01) != 0 || d.mac == settings.mac;
    if (settings.mode != 0) return false;
    // Byte 24 begins the IPv6 destination; decoding has already required 40 bytes, or 20 for the
    // IPv4 destination at byte 16.
    if (d.ip_version == 6) return d.data[24] == 0xFF;
    const std::uint8_t *dst = d.data + 16;
    if ((dst[0] & 0xF0) == 0xE0) return true;
    if (dst[0] == 255 && dst[1] == 255 && dst[2] == 255 && dst[3] == 255) return true;
    return dst[0] == settings.ip[0] && dst[1] == settings.ip[1] && dst[2] == settings.ip[2] && dst[3] == settings.ip[3];
}

} // namespace sim::data
