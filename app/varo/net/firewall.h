// The nftables firewall as varo net sees it: the card's datagrams (and IGMP)
// walked through every base chain on the input hook, rule by rule as the
// kernel runs them, and the rules that let them through where a chain would not.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/wanted.h"

namespace cli::net {

/// What one base chain does with one packet.
struct Fate {
    enum class Kind { accepted, dropped, unknown } kind = Kind::accepted;
    /// What decided it: "policy drop", or the rule, as
    /// "rule `iifname \"ovexd\" drop` (handle 4)" (with " in chain ..." when
    /// reached by a jump); for unknown, the rule the walk cannot model.
    std::string by;
    bool operator==(const Fate &) const = default;
};

/// One base chain (input hook, family ip or inet) and the fate of each packet in it.
struct WalkedChain {
    std::string family, table, chain;
    long long priority = 0;
    std::vector<Fate> ports; ///< one per wanted port, in order
    Fate igmp;
    bool operator==(const WalkedChain &) const = default;
};

/// Walks a datagram to each wanted port (from a sender of no interest, to the
/// wanted address, on the interface, connection state new, since the data
/// is never answered) and an IGMP query (to 224.0.0.1) through every base
/// chain on the input hook of the families ip and inet, in priority order
/// and rule order: matches on the input interface, protocol, destination
/// address, UDP destination port, connection state, packet type and family;
/// accept, drop, reject, jump, goto, return, verdict maps and named sets;
/// the chain's policy at its end. A rule with anything else (a source
/// address, a mark, a rate limit, a set it cannot read) makes the fate
/// unknown, naming the rule, unless both ways it could go end the same.
/// ours: to see what the host's own rules do, pass over the rules varo net
/// setup inserted (its comment on them, or one of these lines of its file).
std::vector<WalkedChain> walk_firewall(const nlohmann::json &ruleset, const Wanted &wanted,
                                       const std::optional<std::vector<std::string>> &ours = std::nullopt);

/// A base chain that does not surely accept everything the card sends.
struct DropChain {
    std::string family, table, chain;
    std::vector<std::uint16_t> missing_ports; ///< ports the chain drops, or may drop
    bool igmp_missing = false;
    bool operator==(const DropChain &) const = default;
};
std::vector<DropChain> drop_chains(const std::vector<WalkedChain> &walked, const Wanted &wanted);

/// The nftables rules (nft syntax, one command a line) that let the missing
/// ports and IGMP through each chain, inserted at its head, each with the
/// comment "varo net setup" that tells it apart from the host's own.
std::vector<std::string> firewall_rules(const std::vector<DropChain> &chains, const Wanted &wanted);

/// What net setup does about the firewall: the rules its file holds (what
/// the host's own rules lack) and those it inserts now (what the live
/// ruleset lacks, rules of earlier runs counted). On a host where no earlier
/// run left rules, the two are the same. earlier: the rule lines of the file
/// as it is.
struct FirewallPlan {
    std::vector<std::string> file_rules, live_rules;
};
FirewallPlan firewall_plan(const nlohmann::json &ruleset, const Wanted &wanted,
                           const std::vector<std::string> &earlier = {});

/// "5000, 5001".
std::string ports_text(const std::vector<std::uint16_t> &ports);

} // namespace cli::net
