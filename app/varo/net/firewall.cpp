// The nftables firewall as varo net sees it (firewall.h): the accept rules of
// each input chain that drops, read from nft's JSON listing, and the rules
// that let the card's datagrams through.
#include "net/firewall.h"

#include <algorithm>
#include <optional>
#include <set>

namespace cli::net {

namespace {

using nlohmann::json;

// What one rule accepts, when everything it asks is understood.
struct Accepts {
    bool any_interface = true;
    std::set<std::string> interfaces; // names or prefixes ending in '*'
    std::optional<std::string> protocol; // "udp", "igmp" or another
    bool any_port = true;
    std::vector<std::pair<long long, long long>> ports; // ranges
};

bool interface_matches(const std::string &pattern, const std::string &name) {
    if (!pattern.empty() && pattern.back() == '*') return name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0;
    return pattern == name;
}

// The values of a match's right side: one value, a set, or ranges.
std::vector<json> values_of(const json &right) {
    if (right.is_object() && right.contains("set") && right["set"].is_array())
        return std::vector<json>(right["set"].begin(), right["set"].end());
    return {right};
}

std::optional<std::string> protocol_name(const json &value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) {
        const int number = value.get<int>();
        if (number == 17) return "udp";
        if (number == 2) return "igmp";
        return std::to_string(number);
    }
    return std::nullopt;
}

// A condition on the packet's metadata: the input interface, the protocol,
// the family; false when it is not understood.
bool add_meta_match(const std::string &key, const json &right, Accepts &accepts) {
    if (key == "iifname" || key == "iif") {
        std::set<std::string> names;
        for (const json &v : values_of(right)) {
            if (!v.is_string()) return false;
            names.insert(v.get<std::string>());
        }
        if (!accepts.any_interface) {
            // Two conditions on the name: keep what both allow (rare; be strict).
            std::set<std::string> both;
            for (const auto &n : names)
                if (accepts.interfaces.count(n)) both.insert(n);
            names = both;
        }
        accepts.any_interface = false;
        accepts.interfaces = names;
        return true;
    }
    if (key == "l4proto") {
        const auto values = values_of(right);
        if (values.size() != 1) return false;
        accepts.protocol = protocol_name(values.front());
        return accepts.protocol.has_value();
    }
    if (key == "nfproto") {
        const auto values = values_of(right);
        return values.size() == 1 && values.front() == "ipv4";
    }
    return false;
}

// The UDP destination ports of a match: single ports and ranges.
bool add_ports(const json &right, Accepts &accepts) {
    if (accepts.protocol && *accepts.protocol != "udp") return false;
    accepts.protocol = "udp";
    accepts.any_port = false;
    for (const json &v : values_of(right)) {
        if (v.is_number_integer()) {
            accepts.ports.emplace_back(v.get<long long>(), v.get<long long>());
        } else if (v.is_object() && v.contains("range") && v["range"].is_array() && v["range"].size() == 2 &&
                   v["range"][0].is_number_integer() && v["range"][1].is_number_integer()) {
            accepts.ports.emplace_back(v["range"][0].get<long long>(), v["range"][1].get<long long>());
        } else {
            return false;
        }
    }
    return true;
}

// A condition on the packet's headers: the IP protocol or the UDP
// destination port; false when it is not understood.
bool add_payload_match(const json &payload, const json &right, Accepts &accepts) {
    const std::string protocol = payload.value("protocol", "");
    const std::string field = payload.value("field", "");
    if (protocol == "ip" && field == "protocol") {
        const auto values = values_of(right);
        if (values.size() != 1) return false;
        accepts.protocol = protocol_name(values.front());
        return accepts.protocol.has_value();
    }
    if (protocol == "udp" && field == "dport") return add_ports(right, accepts);
    return false;
}

// Reads one match into what the rule accepts; false when it is not understood.
bool add_match(const json &match, Accepts &accepts) {
    const std::string op = match.value("op", "");
    if (op != "==" && op != "in") return false;
    if (!match.contains("left") || !match.contains("right")) return false;
    const json &left = match["left"];
    const json &right = match["right"];
    if (left.contains("meta") && left["meta"].is_object()) return add_meta_match(left["meta"].value("key", ""), right, accepts);
    if (left.contains("payload") && left["payload"].is_object()) return add_payload_match(left["payload"], right, accepts);
    return false;
}

// What an accepting rule lets in, or nothing when it is not a plain accept.
std::optional<Accepts> accepting(const json &rule) {
    if (!rule.contains("expr") || !rule["expr"].is_array()) return std::nullopt;
    Accepts accepts;
    bool accept = false;
    for (const json &e : rule["expr"]) {
        if (!e.is_object() || e.size() != 1) return std::nullopt;
        const std::string kind = e.begin().key();
        if (accept) return std::nullopt; // something after the verdict
        if (kind == "accept") {
            accept = true;
        } else if (kind == "match") {
            if (!add_match(e["match"], accepts)) return std::nullopt;
        } else if (kind != "counter" && kind != "log") {
            return std::nullopt; // another verdict, a limit, a jump: not a plain accept
        }
    }
    if (!accept) return std::nullopt;
    return accepts;
}

bool takes_interface(const Accepts &a, const std::string &interface) {
    if (a.any_interface) return true;
    return std::any_of(a.interfaces.begin(), a.interfaces.end(),
                       [&](const std::string &p) { return interface_matches(p, interface); });
}

bool takes_port(const Accepts &a, std::uint16_t port) {
    if (a.protocol && *a.protocol != "udp") return false;
    if (a.any_port) return true;
    return std::any_of(a.ports.begin(), a.ports.end(),
                       [&](const auto &range) { return range.first <= port && port <= range.second; });
}

bool takes_igmp(const Accepts &a) { return a.any_port && (!a.protocol || *a.protocol == "igmp"); }

} // namespace

std::vector<DropChain> drop_chains(const json &ruleset, const std::string &interface,
                                   const std::vector<std::uint16_t> &ports) {
    std::vector<DropChain> chains;
    if (!ruleset.is_object() || !ruleset.contains("nftables") || !ruleset["nftables"].is_array()) return chains;
    const json &items = ruleset["nftables"];
    for (const json &item : items) {
        if (!item.is_object() || !item.contains("chain")) continue;
        const json &c = item["chain"];
        const std::string family = c.value("family", "");
        if (c.value("hook", "") != "input" || c.value("policy", "") != "drop" || (family != "ip" && family != "inet"))
            continue;
        DropChain chain{family, c.value("table", ""), c.value("name", ""), {}, false};
        std::set<std::uint16_t> accepted;
        bool igmp = false;
        for (const json &other : items) {
            if (!other.is_object() || !other.contains("rule")) continue;
            const json &r = other["rule"];
            if (r.value("family", "") != chain.family || r.value("table", "") != chain.table ||
                r.value("chain", "") != chain.chain)
                continue;
            const auto accepts = accepting(r);
            if (!accepts || !takes_interface(*accepts, interface)) continue;
            for (std::uint16_t port : ports)
                if (takes_port(*accepts, port)) accepted.insert(port);
            igmp = igmp || takes_igmp(*accepts);
        }
        for (std::uint16_t port : ports)
            if (!accepted.count(port)) chain.missing_ports.push_back(port);
        chain.igmp_missing = !igmp;
        chains.push_back(chain);
    }
    return chains;
}


std::string ports_text(const std::vector<std::uint16_t> &ports) {
    std::string text;
    for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
    return text;
}

std::vector<std::string> firewall_rules(const std::vector<DropChain> &chains, const Wanted &w, bool missing_only) {
    std::vector<std::string> rules;
    for (const DropChain &c : chains) {
        const std::string head = "insert rule " + c.family + ' ' + c.table + ' ' + c.chain + " iifname \"" + w.interface + "\" ";
        const std::vector<std::uint16_t> &ports = missing_only ? c.missing_ports : w.ports;
        if (!ports.empty()) rules.push_back(head + "udp dport { " + ports_text(ports) + " } accept");
        if (!missing_only || c.igmp_missing) rules.push_back(head + "ip protocol igmp accept");
    }
    return rules;
}

} // namespace cli::net
