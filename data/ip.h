// Small IPv4/UDP datagrams for the muxer (data received on a UDP port is
// sent on as a datagram of its own) and for tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/mpe.h"

namespace sim::data {

/// An IPv4 datagram (TTL 64, no options) carrying one UDP datagram, with both checksums.
std::vector<std::uint8_t> udp_datagram(const Ipv4 &source, std::uint16_t source_port, const Ipv4 &destination,
                                       std::uint16_t destination_port, const std::vector<std::uint8_t> &payload,
                                       std::uint16_t identification = 0);

/// The group MAC address an IPv4 multicast address maps to (01:00:5e + low 23 bits).
Mac multicast_mac(const Ipv4 &group);

} // namespace sim::data
