// The interface's receive counters read from /proc/net/dev: the line of the
// named interface found and its first four receive fields taken.
#include "interface_counters.h"

#include <array>
#include <charconv>

#include <rondel/read_file.h>

namespace rondel::state {

namespace {

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The receive half of a line: bytes packets errs drop fifo frame compressed
// multicast, then the eight transmit counters.
bool receive_fields(std::string_view rest, std::array<std::uint64_t, 4> &out) {
    std::size_t field = 0;
    const char *p = rest.data();
    const char *end = rest.data() + rest.size();
    while (field < 16) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        std::uint64_t value = 0;
        const auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc{} || next == p) return false;
        if (field < out.size()) out[field] = value;
        p = next;
        ++field;
    }
    return true;
}

} // namespace

std::optional<InterfaceCounters> parse_net_dev(std::string_view text, std::string_view name) {
    while (!text.empty()) {
        const auto eol = text.find('\n');
        const std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view{} : text.substr(eol + 1);
        const auto colon = line.find(':');
        if (colon == std::string_view::npos || trimmed(line.substr(0, colon)) != name) continue;
        std::array<std::uint64_t, 4> rx{};
        if (!receive_fields(line.substr(colon + 1), rx)) return std::nullopt;
        return InterfaceCounters{std::string(name), rx[1], rx[0], rx[2], rx[3]};
    }
    return std::nullopt;
}

std::optional<InterfaceCounters> read_interface_counters(std::string_view name, const char *path) {
    const std::optional<std::string> text = rondel::read_whole_file(path);
    if (!text) return std::nullopt;
    return parse_net_dev(*text, name);
}

} // namespace rondel::state
