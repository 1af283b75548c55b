// The kernel's receive counters of a network interface, as the host sees the
// card's data: what arrived, what the driver or stack refused. Read from
// /proc/net/dev, which answers for the caller's own network namespace and
// keeps 64-bit counters (the sysfs files show the namespace sysfs was
// mounted in).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rondel::state {

struct InterfaceCounters {
    std::string name;
    std::uint64_t rx_packets = 0;
    std::uint64_t rx_bytes = 0;
    std::uint64_t rx_errors = 0;
    std::uint64_t rx_dropped = 0;
};

/// The data interface of the card.
inline constexpr const char *data_interface = "ovexd";

/// The counters of interface name from a /proc/net/dev text; nullopt when the
/// text has no such interface or its line is damaged.
std::optional<InterfaceCounters> parse_net_dev(std::string_view text, std::string_view name);

/// The counters of interface name now (path: the table to read, for tests);
/// nullopt when the interface is absent or the table cannot be read.
std::optional<InterfaceCounters> read_interface_counters(std::string_view name = data_interface,
                                                         const char *path = "/proc/net/dev");

} // namespace rondel::state
