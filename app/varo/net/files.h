// The persistent files varo net setup writes so that the host is right at
// every boot: the systemd-networkd file of the interface, the sysctl drop-in
// and the nftables rules, and where they go.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "net/host_state.h"
#include "net/wanted.h"

namespace cli::net {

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
/// The nftables file of the rules firewall_rules() gives.
std::string nft_file(const std::vector<std::string> &rules);

/// Where the files go under root ("" for /).
struct Paths {
    std::string networkd, sysctl, nft;
};
Paths paths_under(const std::string &root, const std::string &interface);
/// The line that makes the host's nftables service load our rules.
std::string nft_include_line();

} // namespace cli::net
