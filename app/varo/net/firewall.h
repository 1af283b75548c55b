// The nftables firewall as varo net sees it: which base chains that drop
// input would drop the card's datagrams or IGMP, and the rules that let them
// through.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/wanted.h"

namespace cli::net {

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

/// The nftables rules (nft syntax, one command a line) that let the ports and
/// IGMP through each chain: all of them for the file, missing_only for what
/// the live ruleset lacks.
std::vector<std::string> firewall_rules(const std::vector<DropChain> &chains, const Wanted &wanted, bool missing_only);

/// "5000, 5001".
std::string ports_text(const std::vector<std::uint16_t> &ports);

} // namespace cli::net
