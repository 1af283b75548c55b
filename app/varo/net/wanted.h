// What varo net check and varo net setup are asked for: the data interface,
// its address, the UDP ports and the bitrate, each read from the command line
// with the reason a value is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cli::net {

/// An IPv4 address with its prefix length, host byte order.
struct Cidr {
    std::uint32_t address = 0;
    int prefix = 0;
    bool operator==(const Cidr &) const = default;
};
/// "a.b.c.d/n": four decimal numbers 0..255 without leading zeros, n 1..32;
/// anything else is a usage error naming the text.
Cidr parse_cidr(const std::string &text);
std::string cidr_text(const Cidr &cidr); ///< "10.77.0.2/24"
std::string ipv4_dotted(std::uint32_t address);
/// The dotted netmask of a prefix length ("255.255.255.0" for 24).
std::uint32_t netmask(int prefix);

/// An interface name the kernel would take: 1 to 15 bytes, printable, no
/// '/', ':', blank or quote, not "." or ".."; else a usage error.
void check_interface_name(const std::string &name);
/// A UDP port 1..65535 (usage error otherwise).
std::uint16_t parse_port(const std::string &text);

/// Receive buffer, in bytes, that --bitrate (Mbit/s) needs in net.core.rmem_max.
long long receive_buffer_needed(unsigned mbits);

/// What net check and net setup are asked for.
struct Wanted {
    std::string interface = "ovexd";
    Cidr address;
    std::vector<std::uint16_t> ports; ///< sorted, without repeats
    unsigned bitrate_mbits = 50;
};

} // namespace cli::net
