// IPv4 and MAC addresses as text: strict dotted IPv4 ("192.168.1.10") and
// colon-separated MAC ("00:0a:5e:21:43:65"), read and written in one place.
// Rondel.ini's reader keeps a lenient IPv4 of its own: its file format asks for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rondel/numbers.h>

namespace rondel {

/// An IPv4 address in written order (192.168.1.10: {192, 168, 1, 10}).
using Ipv4 = std::array<std::uint8_t, 4>;
/// A MAC address in written order (00:0a:...: {0x00, 0x0a, ...}).
using Mac = std::array<std::uint8_t, 6>;

/// Four decimal numbers 0 to 255 of one to three digits, separated by dots,
/// nothing else (no blanks, signs or shorter forms). Leading zeros are read
/// as decimal when allowed ("010" is 10), refused otherwise.
std::optional<Ipv4> parse_ipv4(std::string_view text, LeadingZeros zeros = LeadingZeros::refused);
/// "192.168.1.10".
std::string ipv4_text(const Ipv4 &address);
/// The address of a 32-bit value in host order (0xC0A8010A: 192.168.1.10).
Ipv4 ipv4_of(std::uint32_t host_order);

/// Six pairs of hexadecimal digits (either case), each pair after the first
/// following ':' or '-'; nothing else.
std::optional<Mac> parse_mac(std::string_view text);
/// "00:0a:5e:21:43:65": lower case, colons.
std::string mac_text(const Mac &address);

} // namespace rondel
