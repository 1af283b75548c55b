// Values on the command line and their text: PIDs, frequencies, names of
// the card's codes. Parsers end the command with a usage error (exit 64).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <varo/lib.h>

namespace cli {

/// The text in lower case (ASCII).
std::string lower(std::string text);

/// A PID: decimal, or hexadecimal with 0x; at most 0x1FFF.
std::uint16_t parse_pid(const std::string &text);
/// An encapsulation by name (piping, streaming, mpe, carousel, sagem) or code 1..5.
std::uint16_t parse_encapsulation(const std::string &text);
const char *encapsulation_name(unsigned code); ///< "mpe" and the like, "unknown" otherwise
/// H or V (also horizontal, vertical), any case.
SIGNAL_TYPE parse_polarization(const std::string &text);
const char *polarization_name(SIGNAL_TYPE type); ///< "H" or "V"
/// A whole number within [low, high]; what names the value in the message.
std::uint32_t parse_number(const std::string &text, std::uint32_t low, std::uint32_t high, const std::string &what);
/// MHz (decimals allowed) to kHz within [low_mhz, high_mhz], rounded to the nearest kHz.
std::uint32_t parse_mhz(const std::string &text, double low_mhz, double high_mhz, const std::string &what);
/// A dotted IPv4 address, four decimal numbers 0 to 255.
IP_ADDRESS parse_ipv4(const std::string &text);
/// "ip" (0) or "mac" (1), any case.
IP_OR_MAC_FILTERING parse_filter(const std::string &text);

std::string version_text(const VERSION_NUM &version); ///< "1.05"
std::string mac_text(const MAC_ADDRESS &mac);         ///< "00:0a:5e:21:43:65"
std::string ipv4_text(const IP_ADDRESS &address);     ///< "192.168.1.10"
std::string hex_pid(unsigned pid);                    ///< "0x1FF0"
std::string khz_as_mhz(std::uint32_t khz);            ///< 11778500 -> "11778.500"

/// A zero-padded text field of a record, up to its first zero.
template <std::size_t N>
std::string field_text(const u8 (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return std::string(field, field + n);
}
/// Fills a text field: the text's first N bytes, zeros after.
template <std::size_t N>
void set_field(u8 (&field)[N], const std::string &text) {
    for (std::size_t i = 0; i < N; ++i) field[i] = i < text.size() ? static_cast<u8>(text[i]) : 0;
}

} // namespace cli
