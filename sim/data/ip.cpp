#include "data/ip.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <rondel/byte_order.h>

namespace sim::data {

namespace {

std::uint32_t sum16(const std::uint8_t *p, std::size_t n, std::uint32_t sum = 0) {
    for (std::size_t i = 0; i + 1 < n; i += 2) sum += std::uint32_t{p[i]} << 8 | p[i + 1];
    if (n & 1) sum += std::uint32_t{p[n - 1]} << 8;
    return sum;
}

std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum & 0xFFFF);
}


} // namespace

std::vector<std::uint8_t> udp_datagram(const Ipv4 &source, std::uint16_t source_port,
                                       const Ipv4 &destination, std::uint16_t destination_port,
                                       const std::vector<std::uint8_t> &payload,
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
    if (check == 0) check = 0xFFFF;
    rondel::put_be16(&d[26], check);
    return d;
}

bool parse_ipv4(const std::string &text, Ipv4 &out) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    const auto *b = reinterpret_cast<const std::uint8_t *>(&a.s_addr);
    out = {b[0], b[1], b[2], b[3]};
    return true;
}

bool parse_mac(const std::string &text, Mac &out) {
    unsigned v[6];
    char sep[5];
    char extra;
    if (std::sscanf(text.c_str(), "%2x%c%2x%c%2x%c%2x%c%2x%c%2x%c", &v[0], &sep[0], &v[1], &sep[1], &v[2],
                    &sep[2], &v[3], &sep[3], &v[4], &sep[4], &v[5], &extra) != 11)
        return false;
    for (char s : sep)
        if (s != ':' && s != '-') return false;
    if (text.size() != 17) return false;
    for (int i = 0; i < 6; ++i) out[i] = static_cast<std::uint8_t>(v[i]);
    return true;
}

std::string format_ipv4(const Ipv4 &a) {
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return text;
}

std::string format_mac(const Mac &m) {
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4], m[5]);
    return text;
}

Mac multicast_mac(const Ipv4 &group) {
    return {0x01, 0x00, 0x5E, static_cast<std::uint8_t>(group[1] & 0x7F), group[2], group[3]};
}

} // namespace sim::data
