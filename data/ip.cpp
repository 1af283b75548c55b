// IPv4/UDP datagrams with their checksums, for the muxer and the tests (ip.h).
#include "data/ip.h"

#include <algorithm>

#include <rondel/byte_order.h>

namespace sim::data {

namespace {

// Builds an IPv4/UDP datagram in one zero-filled buffer and maps group addresses to MAC addresses.
// Both checksums are made in two steps: big-endian 16-bit words are added into a 32-bit sum, which
// can be carried from one range to the next, then the carries are folded in and the result
// complemented. Each sum is taken while its own checksum field is still zero, so the bytes it
// covers must be written first.
std::uint32_t sum16(const std::uint8_t *p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
    if (n & 1) sum += std::uint32_t{p[n - 1]} << 8;
    return sum;
}

// Carries are added back until none is left: 0x1FFFE becomes 0xFFFF, whose complement is 0.
std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

} // namespace

std::vector<std::uint8_t> udp_datagram(const Ipv4 &source, std::uint16_t source_port, const Ipv4 &destination,
                                       std::uint16_t destination_port, const std::vector<std::uint8_t> &payload,
                                       std::uint16_t identification) {
    const std::size_t udp_length = 8 + payload.size();
    const std::size_t total = 20 + udp_length;
    std::vector<std::uint8_t> d(total, 0);
    d[0] = 0x45;
    rondel::put_be16(&d[2], static_cast<std::uint16_t>(total));
    rondel::put_be16(&d[4], identification);
    d[6] = 0x40; // don't fragment
    d[8] = 64;
    d[9] = 17; // UDP
    for (int i = 0; i < 4; ++i) {
        d[12 + i] = source[i];
        d[16 + i] = destination[i];
    }
    rondel::put_be16(&d[10], fold(sum16(d.data(), 20)));
    rondel::put_be16(&d[20], source_port);
    rondel::put_be16(&d[22], destination_port);
    rondel::put_be16(&d[24], static_cast<std::uint16_t>(udp_length));
    std::copy(payload.begin(), payload.end(), d.begin() + 28);
    // Pseudo-header: addresses, protocol, UDP length.
    std::uint32_t sum = sum16(d.data() + 12, 8);
    sum += 17 + static_cast<std::uint32_t>(udp_length);
    std::uint16_t check = fold(sum16(d.data() + 20, udp_length, sum));
    // A zero UDP checksum means none was computed; 0xFFFF is the same value in one's complement.
    if (check == 0) check = 0xFFFF;
    rondel::put_be16(&d[26], check);
    return d;
}

Mac multicast_mac(const Ipv4 &group) {
    return {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(group[1] & 0x7F), group[2], group[3]};
}

} // namespace sim::data
