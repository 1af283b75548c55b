// IPv4 and MAC address text (addresses.h).
#include "rondel/addresses.h"

#include <cstddef>

namespace rondel {

std::optional<Ipv4> parse_ipv4(std::string_view text, LeadingZeros zeros) {
    Ipv4 address{};
    for (std::size_t part = 0; part < address.size(); ++part) {
        const std::size_t dot = part + 1 < address.size() ? text.find('.') : text.size();
        if (dot == std::string_view::npos || dot > 3) return std::nullopt;
        const auto value = digits_number<unsigned>(text.substr(0, dot), 0, 255, zeros);
        if (!value) return std::nullopt;
        address[part] = static_cast<std::uint8_t>(*value);
        text.remove_prefix(dot == text.size() ? dot : dot + 1);
    }
    return address;
}

std::string ipv4_text(const Ipv4 &a) {
    return std::to_string(a[0]) + '.' + std::to_string(a[1]) + '.' + std::to_string(a[2]) + '.' + std::to_string(a[3]);
}

Ipv4 ipv4_of(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::optional<Mac> parse_mac(std::string_view text) {
    Mac address{};
    if (text.size() != 3 * address.size() - 1) return std::nullopt;
    for (std::size_t i = 0; i < address.size(); ++i) {
        const std::size_t at = 3 * i;
        if (i > 0 && text[at - 1] != ':' && text[at - 1] != '-') return std::nullopt;
        const int high = hex_value(text[at]), low = hex_value(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        address[i] = static_cast<std::uint8_t>(high << 4 | low);
    }
    return address;
}

std::string mac_text(const Mac &m) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < m.size(); ++i) {
        if (i > 0) text += ':';
        text += digits[m[i] >> 4];
        text += digits[m[i] & 0x0F];
    }
    return text;
}

} // namespace rondel
