// The values of varo's command line and their text (values.h).
#include "core/values.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>

#include <rondel/addresses.h>
#include <rondel/encapsulation.h>

#include "core/common.h"

namespace cli {

// The cast to unsigned char is needed because tolower is undefined for a negative char, which
// bytes above 0x7F can be.
std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

namespace {

// A whole number, decimal or 0x-hexadecimal, nothing after it.
std::optional<unsigned long long> whole(const std::string &text) {
    // strtoull itself would skip leading blanks and take a sign, turning "-1" into a huge number,
    // so these are refused first.
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    // The base is chosen by hand so that "010" is 10 and not octal 8. A bare "0x" is read as
    // decimal, stops at the x and is refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    // strtoull reports overflow only through errno and does not clear it on success.
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
}

} // namespace

std::uint16_t parse_pid(const std::string &text) {
    auto v = whole(text);
    if (!v) usage_error("not a PID: \"" + text + "\" (decimal, or hexadecimal with 0x)");
    // PIDs have 13 bits: 8191 passes and 8192 does not. The check comes before the cast, which
    // would otherwise cut a large number down to a valid one.
    if (*v > 0x1FFF) usage_error("PID " + text + " is above 0x1FFF");
    return static_cast<std::uint16_t>(*v);
}

std::uint16_t parse_encapsulation(const std::string &text) {
    const std::string name = lower(text);
    // A code of 0 means the library does not know the name; the aliases and then the plain number
    // are tried next.
    if (const unsigned code = rondel::encapsulation_code(name)) return static_cast<std::uint16_t>(code);
    static const std::pair<const char *, unsigned> aliases[] = {{"data-piping", 1},
                                                                {"data-streaming", 2},
                                                                {"multiprotocol", 3},
                                                                {"multiprotocol-encapsulation", 3},
                                                                {"data-carousel", 4}};
    for (auto [alias, code] : aliases)
        if (name == alias) return static_cast<std::uint16_t>(code);
    // whole also reads hexadecimal, so 0x3 is taken as 3. Numbers outside 1 to 5 fall through to
    // the error.
    if (auto v = whole(text); v && *v >= 1 && *v <= 5) return static_cast<std::uint16_t>(*v);
    usage_error("unknown encapsulation \"" + text + "\" (piping, streaming, mpe, carousel, sagem or 1 to 5)");
}

const char *encapsulation_name(unsigned code) {
    const char *word = rondel::encapsulation_word(code);
    return word ? word : "unknown";
}

SIGNAL_TYPE parse_polarization(const std::string &text) {
    const std::string p = lower(text);
    if (p == "h" || p == "horizontal") return SIGNAL_HORIZONTAL;
    if (p == "v" || p == "vertical") return SIGNAL_VERTICAL;
    usage_error("polarization must be H or V, not \"" + text + "\"");
}

// Every value other than SIGNAL_VERTICAL reads as H.
const char *polarization_name(SIGNAL_TYPE type) { return type == SIGNAL_VERTICAL ? "V" : "H"; }

// The range is compared in 64 bits before narrowing, so 4294967297 is refused and does not wrap to
// 1.
std::uint32_t parse_number(const std::string &text, std::uint32_t low, std::uint32_t high, const std::string &what) {
    auto v = whole(text);
    if (!v) usage_error(what + ": not a whole number: \"" + text + "\"");
    if (*v < low || *v > high)
        usage_error(what + " " + text + " is out of range (" + std::to_string(low) + " to " + std::to_string(high) +
                    ")");
    return static_cast<std::uint32_t>(*v);
}

std::uint32_t parse_mhz(const std::string &text, double low_mhz, double high_mhz, const std::string &what) {
    char *end = nullptr;
    errno = 0;
    const double mhz = std::strtod(text.c_str(), &end);
    // strtod accepts "nan" and "inf". A NaN would pass both range comparisons below, since each is
    // false for it, so isfinite has to stop it here.
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(mhz))
        usage_error(what + ": not a number of MHz: \"" + text + "\"");
    if (mhz < low_mhz || mhz > high_mhz) {
        char range[64];
        std::snprintf(range, sizeof range, " (%g to %g MHz)", low_mhz, high_mhz);
        usage_error(what + " " + text + " MHz is out of range" + range);
    }
    // 11778.5 becomes 11778500. Rounding matters because a decimal fraction times 1000 may land
    // just under the whole number, and a plain cast would lose 1 kHz.
    return static_cast<std::uint32_t>(std::lround(mhz * 1000));
}

IP_ADDRESS parse_ipv4(const std::string &text) {
    // Leading zeros have always been read here as decimal ("010" is 10).
    const auto a = rondel::parse_ipv4(text, rondel::LeadingZeros::allowed);
    if (!a) usage_error("not an IPv4 address: \"" + text + "\"");
    return IP_ADDRESS{(*a)[0], (*a)[1], (*a)[2], (*a)[3]};
}

IP_OR_MAC_FILTERING parse_filter(const std::string &text) {
    const std::string mode = lower(text);
    // The codes are those the card's record uses: 0 for IP, 1 for MAC.
    if (mode == "ip") return 0;
    if (mode == "mac") return 1;
    usage_error("filter must be ip or mac, not \"" + text + "\"");
}

std::string version_text(const VERSION_NUM &version) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%02d", version.HighVersion, version.LowVersion);
    return text;
}

std::string mac_text(const MAC_ADDRESS &m) {
    return rondel::mac_text({m.Macaddress1, m.Macaddress2, m.Macaddress3, m.Macaddress4, m.Macaddress5, m.Macaddress6});
}

std::string hex_pid(unsigned pid) {
    char text[12];
    // Pads to four digits. Even a full 32-bit value fits: two characters, eight digits and the
    // final zero make 11 of the 12 bytes.
    std::snprintf(text, sizeof text, "0x%04X", pid);
    return text;
}

std::string ipv4_text(const IP_ADDRESS &a) {
    return rondel::ipv4_text({a.Ipaddress1, a.Ipaddress2, a.Ipaddress3, a.Ipaddress4});
}

std::string khz_as_mhz(std::uint32_t khz) {
    char text[24];
    // The remainder is padded to three digits: 10700050 gives "10700.050", where an unpadded 50
    // would read as half a MHz more or less.
    std::snprintf(text, sizeof text, "%u.%03u", khz / 1000, khz % 1000);
    return text;
}

} // namespace cli
