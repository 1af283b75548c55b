// What varo net is asked for, read from the command line (wanted.h).
#include "net/wanted.h"

#include <rondel/addresses.h>
#include <rondel/numbers.h>

#include "core/common.h"
#include "core/values.h"

namespace cli::net {

Cidr parse_cidr(const std::string &text) {
    const auto bad = [&] {
        usage_error("address '" + text + "' is not an IPv4 address with its prefix length, such as 10.77.0.2/24");
    };
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) bad();
    const auto address = rondel::parse_ipv4(std::string_view(text).substr(0, slash), rondel::LeadingZeros::refused);
    const auto prefix =
        rondel::digits_number<int>(std::string_view(text).substr(slash + 1), 1, 32, rondel::LeadingZeros::refused);
    if (!address || !prefix) bad();
    Cidr cidr;
    for (std::uint8_t octet : *address) cidr.address = (cidr.address << 8) | octet;
    cidr.prefix = *prefix;
    return cidr;
}

std::string ipv4_dotted(std::uint32_t a) { return rondel::ipv4_text(rondel::ipv4_of(a)); }

std::string cidr_text(const Cidr &c) { return ipv4_dotted(c.address) + '/' + std::to_string(c.prefix); }

std::uint32_t netmask(int prefix) { return prefix <= 0 ? 0 : 0xFFFFFFFFu << (32 - prefix); }

void check_interface_name(const std::string &name) {
    // IFNAMSIZ is 16 with the terminating zero.
    bool ok = !name.empty() && name.size() <= 15 && name != "." && name != "..";
    for (char c : name)
        if (c <= ' ' || c > '~' || c == '/' || c == ':' || c == '"' || c == '\'' || c == '\\') ok = false;
    if (!ok)
        usage_error("interface name '" + name +
                    "' is not one the kernel takes (1 to 15 characters, no '/', ':', blank or quote)");
}

std::uint16_t parse_port(const std::string &text) {
    return static_cast<std::uint16_t>(parse_number(text, 1, 65535, "UDP port"));
}

// The socket must hold one second of the stream: a receiving program stalled
// that long (a disk flush, a busy scheduler) loses nothing. The kernel doubles
// what a program asks for with SO_RCVBUF to pay for its own bookkeeping, so
// the limit counts payload bytes: Mbit/s × 10^6 / 8 × 1 s (50 Mbit/s: 6.25 MB).
long long receive_buffer_needed(unsigned mbits) { return static_cast<long long>(mbits) * 125000; }

} // namespace cli::net
