// varo net check --live: "packets arrive on the interface but my program gets
// nothing", answered from the kernel's own counters read twice, SECONDS apart,
// while data flows: the interface's received packets against the datagrams
// delivered to sockets, and where the difference went.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/checks.h"
#include "net/wanted.h"

namespace cli::net {

/// Where the counters are read: /proc/net of this network namespace (dev,
/// snmp, netstat, udp, udp6), or a directory of such files in tests.
/// /proc/net/dev holds the counters of /sys/class/net/IF/statistics, and
/// always those of this process's namespace.
struct CounterSources {
    std::string proc_net = "/proc/net";
};

/// One reading; a counter the kernel did not give is unset.
struct Counters {
    std::optional<long long> rx_packets, rx_dropped;              ///< the interface (/proc/net/dev)
    std::optional<long long> ip_in_addr_errors;                   ///< Ip InAddrErrors
    std::optional<long long> reverse_path_drops;                  ///< TcpExt IPReversePathFilter
    std::optional<long long> udp_in, udp_no_ports, udp_in_errors; ///< Udp InDatagrams, NoPorts, InErrors
    std::optional<long long> udp_rcvbuf_errors, udp_csum_errors;  ///< Udp RcvbufErrors, InCsumErrors
    std::vector<std::uint16_t> bound_ports; ///< of the ports asked about, those a UDP socket is bound to
};

/// A counter of the two-line tables of /proc/net/snmp and /proc/net/netstat
/// ("Udp:" names, then "Udp:" values); unset when absent.
std::optional<long long> table_counter(const std::string &text, const std::string &table, const std::string &name);
/// The receive packets and drops of one interface in /proc/net/dev's text.
std::optional<std::pair<long long, long long>> interface_counters(const std::string &dev, const std::string &interface);
/// The local ports of the sockets listed in /proc/net/udp (or udp6) text.
std::vector<std::uint16_t> bound_udp_ports(const std::string &text);

Counters read_counters(const CounterSources &sources, const std::string &interface,
                       const std::vector<std::uint16_t> &ports);

/// The findings, one per cause, in the order a datagram meets them: data
/// arrived on the interface, an address of this host, reverse-path
/// filtering, counted somewhere at all (what no counter holds, the firewall
/// most likely dropped), a socket on each port, room in its buffer.
std::vector<Check> live_findings(const Counters &before, const Counters &after, const Wanted &wanted, double seconds);
/// checks_json's document with the seconds and the counters' increase (null when unreadable).
nlohmann::json live_json(const std::vector<Check> &findings, const Counters &before, const Counters &after,
                         const Wanted &wanted, double seconds);

} // namespace cli::net
