// The host's side of the card's data (varo net check, varo net setup): what
// stops datagrams on the data interface from reaching applications, judged
// on a snapshot of the host's state, and the files that make it right. Pure
// functions over values; net.cpp reads the live state and applies changes.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

/// Exit status of net check: the first failing condition's own.
enum CheckExit : int {
    exit_interface = 10, ///< absent or down
    exit_address = 11,   ///< without the address
    exit_rp_filter = 12, ///< reverse-path filtering drops foreign senders
    exit_firewall = 13,  ///< the firewall drops the ports or IGMP
    exit_rmem = 14,      ///< net.core.rmem_max below what the bitrate needs
};

/// What the firewall check found in one nftables base chain that drops input.
struct DropChain {
    std::string family, table, chain;
    std::vector<std::uint16_t> missing_ports; ///< ports the chain does not accept on the interface
    bool igmp_missing = false;
    bool operator==(const DropChain &) const = default;
};
/// The base chains on the input hook (families ip and inet) whose policy is
/// drop, each with what it does not accept from the interface. An accept rule
/// counts only when every condition in it is one understood here (input
/// interface name, protocol, UDP destination port) and satisfied; a rule with
/// any other condition (addresses, connection state, jumps) is passed over,
/// so the check errs toward reporting a port as dropped.
std::vector<DropChain> drop_chains(const nlohmann::json &ruleset, const std::string &interface,
                                   const std::vector<std::uint16_t> &ports);

/// The nftables firewall as listed (nft -j list ruleset).
struct Firewall {
    enum class State { absent, listed, unreadable } state = State::absent;
    nlohmann::json ruleset;   ///< when listed
    std::string error;        ///< when unreadable: what nft said
    bool legacy_iptables = false; ///< iptables (legacy) tables exist; not checked
};

/// A snapshot of what matters on the host.
struct HostState {
    bool present = false; ///< the interface exists
    bool up = false;
    std::vector<Cidr> addresses; ///< its IPv4 addresses
    std::optional<int> rp_all, rp_interface; ///< net.ipv4.conf.{all,IFACE}.rp_filter
    bool default_route = false;                ///< an IPv4 default route exists
    std::optional<long long> rmem_max;
    Firewall firewall;
};

/// What net check and net setup are asked for.
struct Wanted {
    std::string interface = "ovexd";
    Cidr address;
    std::vector<std::uint16_t> ports; ///< sorted, without repeats
    unsigned bitrate_mbits = 50;
};

struct Check {
    std::string name; ///< interface, address, rp_filter, firewall, rmem_max
    bool ok = false;
    std::string detail; ///< what was found
    std::string fix;    ///< how to make it right; "" when ok
    int status = 0;     ///< exit status when it fails
};

std::vector<Check> run_checks(const HostState &host, const Wanted &wanted);
/// The exit status: 0 when every check is ok, else the first failing one's.
int check_status(const std::vector<Check> &checks);
nlohmann::json checks_json(const std::vector<Check> &checks, const std::string &interface);
std::string checks_text(const std::vector<Check> &checks);

/// The effective reverse-path filtering mode: the kernel applies the higher of
/// the two values; an unreadable one counts as 0.
int effective_rp_filter(const HostState &host);
/// Whether the effective mode lets datagrams from senders with no route back
/// through the interface in: 0 always, 2 (loose) only when a default route
/// gives every sender some route back, 1 (strict) never.
bool rp_filter_passes(const HostState &host);

// ---- persistent files -------------------------------------------------------------

/// The systemd-networkd file for the interface.
std::string networkd_file(const Wanted &wanted);
/// sysctl keys and values, in the order written.
using Sysctls = std::vector<std::pair<std::string, long long>>;
/// The sysctl key of the interface's rp_filter ("net.ipv4.conf.ovexd.rp_filter";
/// the slash form when the name holds a dot).
std::string rp_filter_key(const std::string &interface);
/// What the sysctl drop-in sets: the interface's rp_filter to 0; all's to 0
/// when its value stops the datagrams or an earlier file already set it;
/// net.core.rmem_max when below the need or already set (never lowered from
/// an earlier file). previous: the keys of our drop-in as it is.
Sysctls wanted_sysctls(const HostState &host, const Wanted &wanted, const std::map<std::string, long long> &previous);
std::string sysctl_file(const Wanted &wanted, const Sysctls &sysctls);
/// key = value lines of a sysctl file; comments and blank lines skipped.
std::map<std::string, long long> parse_sysctl_file(const std::string &text);
/// The nftables rules (nft syntax, one command a line) that let the ports and
/// IGMP through each chain: all of them for the file, missing_only for what
/// the live ruleset lacks.
std::vector<std::string> firewall_rules(const std::vector<DropChain> &chains, const Wanted &wanted, bool missing_only);
std::string nft_file(const std::vector<std::string> &rules);

/// Where the files go under root ("" for /).
struct Paths {
    std::string networkd, sysctl, nft;
};
Paths paths_under(const std::string &root, const std::string &interface);
/// The line that makes the host's nftables service load our rules.
std::string nft_include_line();

} // namespace cli::net
