// Datagram sections of multiprotocol encapsulation (table_id 0x3E), as DVB
// data broadcasting defines them, in both directions, and the card's filter.
//
//  0 table_id 0x3E
//  1 section_syntax_indicator:1 private_indicator:1 reserved:2 section_length:12
//  3 MAC_address_6   4 MAC_address_5
//  5 reserved:2 payload_scrambling:2 address_scrambling:2 LLC_SNAP_flag:1 current_next:1
//  6 section_number  7 last_section_number
//  8 MAC_address_4   9 MAC_address_3  10 MAC_address_2  11 MAC_address_1
// 12 LLC/SNAP header (8 bytes, when flagged) then the datagram, stuffing,
//    and 4 bytes: CRC_32 (section_syntax_indicator 1) or checksum (0).
// A datagram may be spread over several sections (section_number 0 to
// last_section_number): their payloads, joined in order, hold what one
// section would (LLC/SNAP header, datagram, stuffing in the last).
// MAC_address_1 is the most significant byte: the first byte of the address
// as it is written (00:0a:5e:... has MAC_address_1 = 0x00).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim::data {

constexpr std::uint8_t datagram_table_id = 0x3E;
constexpr std::uint16_t ethertype_ipv4 = 0x0800;
constexpr std::uint16_t ethertype_ipv6 = 0x86DD;

using Mac = std::array<std::uint8_t, 6>;
using Ipv4 = std::array<std::uint8_t, 4>;

enum class SectionResult {
    datagram,     ///< a datagram to filter
    not_datagram, ///< another table_id
    bad_length,   ///< section_length disagrees with the bytes or leaves no room for the header
    crc_error,    ///< CRC_32 or checksum does not match
    scrambled,    ///< payload or address scrambling in use
    fragment,     ///< part of a datagram spread over several sections (see SectionPart)
    bad_llc_snap, ///< LLC/SNAP header not AA AA 03 00 00 00, or an ethertype other than IP
    bad_datagram, ///< shorter than an IP header, a length past the section, or not IP
};

/// Text for counters and logs ("crc error").
const char *result_name(SectionResult result);

struct Datagram {
    Mac mac{}; ///< destination MAC address, in written order
    bool llc_snap = false;
    std::uint8_t ip_version = 0;        ///< 4 or 6
    const std::uint8_t *data = nullptr; ///< the IP datagram, inside the section
    std::size_t length = 0;             ///< its own total length (stuffing excluded)
};

/// Decodes one whole section (length = 3 + section_length as assembled).
/// out is filled only when the result is SectionResult::datagram; a section
/// that holds part of a datagram gives SectionResult::fragment.
SectionResult decode_datagram_section(const std::uint8_t *section, std::size_t length, Datagram &out);

/// What one datagram section carries, its length and trailer checked.
struct SectionPart {
    Mac mac{};
    bool llc_snap = false;
    std::uint8_t section_number = 0;
    std::uint8_t last_section_number = 0;
    const std::uint8_t *payload = nullptr; ///< after MAC_address_1, up to the trailer
    std::size_t length = 0;
};

/// Checks a whole section's table_id, length, trailer and scrambling and
/// fills out; the result is SectionResult::datagram when it did.
SectionResult read_datagram_section(const std::uint8_t *section, std::size_t length, SectionPart &out);

/// The datagram in a section's payload, or in the payloads of a datagram's
/// sections joined in order: LLC/SNAP header when flagged, then a whole IP
/// datagram. out.data points into payload.
SectionResult decode_datagram_payload(const Mac &mac, bool llc_snap, const std::uint8_t *payload, std::size_t length,
                                      Datagram &out);

/// The checksum that section_syntax_indicator 0 puts in the last four bytes
/// (DSM-CC): the section is read as big-endian 32-bit words, zero-padded at
/// its end, and added in one's complement (end-around carry); with the
/// checksum in place the sum is all ones, that is negative zero.
/// Returns that sum over length bytes.
std::uint32_t ones_complement_sum32(const std::uint8_t *data, std::size_t length);

/// A datagram section with CRC_32 carrying one IP datagram to mac; with
/// llc_snap the datagram is preceded by an LLC/SNAP header naming ethertype.
/// Empty when the datagram does not fit one section.
std::vector<std::uint8_t> encode_datagram_section(const std::uint8_t *datagram, std::size_t length, const Mac &mac,
                                                  bool llc_snap, std::uint16_t ethertype);

/// The largest datagram one section holds (with the LLC/SNAP header when llc_snap).
std::size_t max_datagram_size(bool llc_snap);

/// What the card was told: filter mode 0 selects by IP address, 1 by MAC
/// address; the card passes nothing under any other mode.
struct FilterSettings {
    std::uint8_t mode = 0;
    Ipv4 ip{};
    Mac mac{};
};

/// IP mode: an IPv4 destination equal to the card's address, or multicast
/// (224.0.0.0/4), or the broadcast address 255.255.255.255; an IPv6
/// destination only when multicast (ff00::/8), the card having no IPv6
/// address. MAC mode: the section's MAC address is the card's, or a group
/// address (least significant bit of the first byte set, broadcast included).
bool filter_passes(const FilterSettings &settings, const Datagram &datagram);

} // namespace sim::data
