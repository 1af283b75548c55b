// A snapshot of what matters on the host for the card's data: the interface,
// its addresses, reverse-path filtering, the default route, the socket buffer
// limit and the nftables firewall. host_probe.cpp takes it; checks and setup
// judge it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/wanted.h"

namespace cli::net {

/// The nftables firewall as listed (nft -j list ruleset).
struct Firewall {
    enum class State { absent, listed, unreadable } state = State::absent;
    nlohmann::json ruleset;       ///< when listed
    std::string error;            ///< when unreadable: what nft said
    bool legacy_iptables = false; ///< iptables (legacy) tables exist; not checked
};

/// A snapshot of what matters on the host.
struct HostState {
    bool present = false; ///< the interface exists
    bool up = false;
    std::vector<Cidr> addresses;             ///< its IPv4 addresses
    std::optional<int> rp_all, rp_interface; ///< net.ipv4.conf.{all,IFACE}.rp_filter
    bool default_route = false;              ///< an IPv4 default route exists
    std::optional<long long> rmem_max;
    Firewall firewall;
};

} // namespace cli::net
