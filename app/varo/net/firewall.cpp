#include "net/host_net.h"

#include <algorithm>
#include <sstream>

#include "core/common.h"
#include "core/values.h"

namespace cli::net {

namespace {

// One decimal number 0..max without sign, blank or leading zero.
std::optional<unsigned> strict_number(const std::string &text, unsigned max) {
    if (text.empty() || text.size() > 3 || (text.size() > 1 && text[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > max) return std::nullopt;
    return value;
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    for (char c : text) {
        if (c == separator) {
            parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    parts.push_back(part);
    return parts;
}

} // namespace

Cidr parse_cidr(const std::string &text) {
    const auto bad = [&] {
        usage_error("address '" + text + "' is not an IPv4 address with its prefix length, such as 10.77.0.2/24");
    };
    const std::size_t slash = text.find('/');
    if (slash == std::string::npos) bad();
    const auto octets = split(text.substr(0, slash), '.');
    if (octets.size() != 4) bad();
    Cidr cidr;
    for (const std::string &octet : octets) {
        const auto value = strict_number(octet, 255);
        if (!value) bad();
        cidr.address = (cidr.address << 8) | *value;
    }
    const auto prefix = strict_number(text.substr(slash + 1), 32);
    if (!prefix || *prefix == 0) bad();
    cidr.prefix = static_cast<int>(*prefix);
    return cidr;
}

std::string ipv4_dotted(std::uint32_t a) {
    return std::to_string(a >> 24) + '.' + std::to_string((a >> 16) & 0xFF) + '.' + std::to_string((a >> 8) & 0xFF) +
           '.' + std::to_string(a & 0xFF);
}

std::string cidr_text(const Cidr &c) { return ipv4_dotted(c.address) + '/' + std::to_string(c.prefix); }

std::uint32_t netmask(int prefix) {
    return prefix <= 0 ? 0 : 0xFFFFFFFFu << (32 - prefix);
}

void check_interface_name(const std::string &name) {
    // IFNAMSIZ is 16 with the terminating zero.
    bool ok = !name.empty() && name.size() <= 15 && name != "." && name != "..";
    for (char c : name)
        if (c <= ' ' || c > '~' || c == '/' || c == ':' || c == '"' || c == '\'' || c == '\\') ok = false;
    if (!ok) usage_error("interface name '" + name + "' is not one the kernel takes (1 to 15 characters, no '/', ':', blank or quote)");
}

std::uint16_t parse_port(const std::string &text) {
    return static_cast<std::uint16_t>(parse_number(text, 1, 65535, "UDP port"));
}

// The socket must hold one second of the stream: a receiving program stalled
// that long (a disk flush, a busy scheduler) loses nothing. The kernel doubles
// what a program asks for with SO_RCVBUF to pay for its own bookkeeping, so
// the limit counts payload bytes: Mbit/s × 10^6 / 8 × 1 s (50 Mbit/s: 6.25 MB).
long long receive_buffer_needed(unsigned mbits) { return static_cast<long long>(mbits) * 125000; }

// ---- firewall ---------------------------------------------------------------------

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

// Reads one match into what the rule accepts; false when it is not understood.
bool add_match(const json &match, Accepts &accepts) {
    const std::string op = match.value("op", "");
    if (op != "==" && op != "in") return false;
    if (!match.contains("left") || !match.contains("right")) return false;
    const json &left = match["left"];
    const json &right = match["right"];
    if (left.contains("meta") && left["meta"].is_object()) {
        const std::string key = left["meta"].value("key", "");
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
    if (left.contains("payload") && left["payload"].is_object()) {
        const json &payload = left["payload"];
        const std::string protocol = payload.value("protocol", "");
        const std::string field = payload.value("field", "");
        if (protocol == "ip" && field == "protocol") {
            const auto values = values_of(right);
            if (values.size() != 1) return false;
            accepts.protocol = protocol_name(values.front());
            return accepts.protocol.has_value();
        }
        if (protocol == "udp" && field == "dport") {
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
    }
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

// ---- checks -----------------------------------------------------------------------

int effective_rp_filter(const HostState &host) {
    return std::max(host.rp_all.value_or(0), host.rp_interface.value_or(0));
}

bool rp_filter_passes(const HostState &host) {
    const int mode = effective_rp_filter(host);
    return mode == 0 || (mode == 2 && host.default_route);
}

namespace {

std::string ports_text(const std::vector<std::uint16_t> &ports) {
    std::string text;
    for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
    return text;
}

std::string chain_name(const DropChain &c) { return c.family + ' ' + c.table + ' ' + c.chain; }

Check interface_check(const HostState &host, const Wanted &w) {
    Check c{"interface", false, "", "", exit_interface};
    if (!host.present) {
        c.detail = "interface " + w.interface + " is not present";
        c.fix = "load the card's driver (or start ovexsim --tun); check the name with --interface";
    } else if (!host.up) {
        c.detail = "interface " + w.interface + " is down";
        c.fix = "varo net setup brings it up (or: ip link set " + w.interface + " up)";
    } else {
        c.ok = true;
        c.detail = "interface " + w.interface + " is present and up";
    }
    return c;
}

Check address_check(const HostState &host, const Wanted &w) {
    Check c{"address", false, "", "", exit_address};
    const bool has = std::find(host.addresses.begin(), host.addresses.end(), w.address) != host.addresses.end();
    if (has) {
        c.ok = true;
        c.detail = w.interface + " has address " + cidr_text(w.address);
        return c;
    }
    std::string found;
    for (const Cidr &a : host.addresses) found += (found.empty() ? "" : ", ") + cidr_text(a);
    c.detail = w.interface + " does not have address " + cidr_text(w.address) +
               (found.empty() ? " (it has no IPv4 address)" : " (it has " + found + ")");
    c.fix = "varo net setup adds it (or: ip address add " + cidr_text(w.address) + " dev " + w.interface + ")";
    return c;
}

Check rp_filter_check(const HostState &host, const Wanted &w) {
    Check c{"rp_filter", false, "", "", exit_rp_filter};
    const auto shown = [](const std::optional<int> &v) { return v ? std::to_string(*v) : std::string("unreadable"); };
    const int mode = effective_rp_filter(host);
    const std::string values = "reverse-path filtering is " + std::to_string(mode) + " (all " + shown(host.rp_all) +
                               ", " + w.interface + " " + shown(host.rp_interface) + "; the higher applies)";
    c.ok = rp_filter_passes(host);
    if (c.ok) {
        c.detail = values + (mode == 0 ? ": datagrams from any sender pass"
                                       : ": datagrams pass, since a default route gives every sender a route back");
        return c;
    }
    c.detail = values + (mode == 1 ? ": datagrams from senders not routed through " + w.interface + " are dropped"
                                   : ": datagrams from senders with no route back (no default route) are dropped");
    c.fix = "varo net setup sets " + rp_filter_key(w.interface) + " to 0" +
            (host.rp_all.value_or(0) > 0 ? " and net.ipv4.conf.all.rp_filter to 0 (host-wide)" : "");
    return c;
}

Check firewall_check(const HostState &host, const Wanted &w) {
    Check c{"firewall", false, "", "", exit_firewall};
    const std::string legacy = host.firewall.legacy_iptables ? "; iptables (legacy) tables exist and are not checked" : "";
    switch (host.firewall.state) {
    case Firewall::State::absent:
        c.ok = true;
        c.detail = "nft is not installed: no nftables ruleset drops input" + legacy;
        return c;
    case Firewall::State::unreadable:
        c.detail = "cannot list the nftables ruleset (" + host.firewall.error + ")" + legacy;
        c.fix = "run as root";
        return c;
    case Firewall::State::listed:
        break;
    }
    const auto chains = drop_chains(host.firewall.ruleset, w.interface, w.ports);
    std::vector<std::string> wrong;
    for (const DropChain &chain : chains) {
        std::string what;
        if (!chain.missing_ports.empty()) what = "UDP port " + ports_text(chain.missing_ports);
        if (chain.igmp_missing) what += std::string(what.empty() ? "" : " and ") + "IGMP";
        if (!what.empty()) wrong.push_back("chain " + chain_name(chain) + " drops " + what + " on " + w.interface);
    }
    if (wrong.empty()) {
        c.ok = true;
        c.detail = chains.empty() ? "no nftables chain drops input" + legacy
                                  : "every nftables chain that drops input accepts UDP port " + ports_text(w.ports) +
                                        " and IGMP on " + w.interface + legacy;
        return c;
    }
    for (std::size_t i = 0; i < wrong.size(); ++i) c.detail += (i ? "; " : "") + wrong[i];
    c.detail += legacy;
    c.fix = "varo net setup adds to it: ";
    const auto rules = firewall_rules(chains, w, true);
    for (std::size_t i = 0; i < rules.size(); ++i) c.fix += (i ? "; " : "") + rules[i];
    return c;
}

Check rmem_check(const HostState &host, const Wanted &w) {
    Check c{"rmem_max", false, "", "", exit_rmem};
    const long long need = receive_buffer_needed(w.bitrate_mbits);
    const std::string needs = std::to_string(w.bitrate_mbits) + " Mbit/s needs " + std::to_string(need) +
                              " (one second of data)";
    if (!host.rmem_max) {
        c.detail = "net.core.rmem_max is unreadable; " + needs;
        c.fix = "check /proc/sys/net/core/rmem_max";
        return c;
    }
    c.ok = *host.rmem_max >= need;
    c.detail = "net.core.rmem_max is " + std::to_string(*host.rmem_max) + "; " + needs;
    if (!c.ok) c.fix = "varo net setup raises it (or: sysctl net.core.rmem_max=" + std::to_string(need) + ")";
    return c;
}

} // namespace

std::vector<Check> run_checks(const HostState &host, const Wanted &w) {
    return {interface_check(host, w), address_check(host, w), rp_filter_check(host, w), firewall_check(host, w),
            rmem_check(host, w)};
}

int check_status(const std::vector<Check> &checks) {
    for (const Check &c : checks)
        if (!c.ok) return c.status;
    return exit_ok;
}

nlohmann::json checks_json(const std::vector<Check> &checks, const std::string &interface) {
    json list = json::array();
    for (const Check &c : checks)
        list.push_back({{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}, {"fix", c.ok ? json(nullptr) : json(c.fix)}});
    return {{"interface", interface}, {"checks", list}, {"ready", check_status(checks) == exit_ok}};
}

std::string checks_text(const std::vector<Check> &checks) {
    std::string text;
    for (const Check &c : checks) {
        text += std::string(c.ok ? "ok   " : "FAIL ") + c.name + ": " + c.detail + '\n';
        if (!c.ok) text += "     fix: " + c.fix + '\n';
    }
    return text;
}

// ---- files ------------------------------------------------------------------------

std::string networkd_file(const Wanted &w) {
    return "# Written by varo net setup: the card's data interface, created by its driver.\n"
           "# A static IPv4 address and nothing else: no DHCP, no IPv6 autoconfiguration,\n"
           "# and the host does not wait for it to count as online.\n"
           "[Match]\n"
           "Name=" + w.interface + "\n"
           "\n"
           "[Link]\n"
           "RequiredForOnline=no\n"
           "\n"
           "[Network]\n"
           "Address=" + cidr_text(w.address) + "\n"
           "DHCP=no\n"
           "LinkLocalAddressing=no\n"
           "IPv6AcceptRA=no\n"
           "ConfigureWithoutCarrier=yes\n";
}

std::string rp_filter_key(const std::string &interface) {
    if (interface.find('.') != std::string::npos) return "net/ipv4/conf/" + interface + "/rp_filter";
    return "net.ipv4.conf." + interface + ".rp_filter";
}

namespace {
const char *const all_rp_filter = "net.ipv4.conf.all.rp_filter";
const char *const rmem_max_key = "net.core.rmem_max";
} // namespace

Sysctls wanted_sysctls(const HostState &host, const Wanted &w, const std::map<std::string, long long> &previous) {
    Sysctls out{{rp_filter_key(w.interface), 0}};
    // The kernel applies the higher of all and the interface's value. Once we
    // lowered all, the key stays in our file, or the next run would drop it.
    HostState interface_lowered = host;
    interface_lowered.rp_interface = 0;
    if (!rp_filter_passes(interface_lowered) || previous.count(all_rp_filter)) out.emplace_back(all_rp_filter, 0);
    const long long need = receive_buffer_needed(w.bitrate_mbits);
    const auto earlier = previous.find(rmem_max_key);
    if (earlier != previous.end())
        out.emplace_back(rmem_max_key, std::max(earlier->second, need));
    else if (!host.rmem_max || *host.rmem_max < need)
        out.emplace_back(rmem_max_key, need);
    return out;
}

std::string sysctl_file(const Wanted &w, const Sysctls &sysctls) {
    std::string text = "# Written by varo net setup: what the card's data interface " + w.interface + " needs.\n"
                       "# Its datagrams come from senders with no route back through it, which reverse-path\n"
                       "# filtering would drop. The kernel applies the higher of 'all' and the interface's\n"
                       "# value, so where 'all' is set here it is lowered for the whole host. The interface\n"
                       "# appears after boot; systemd applies its key when it does.\n";
    for (const auto &[key, value] : sysctls) {
        if (key == rmem_max_key)
            text += "# One second of data at " + std::to_string(w.bitrate_mbits) + " Mbit/s fits in a socket's buffer.\n";
        text += key + " = " + std::to_string(value) + '\n';
    }
    return text;
}

std::map<std::string, long long> parse_sysctl_file(const std::string &text) {
    std::map<std::string, long long> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto start = line.find_first_not_of(" \t-");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';') continue;
        const auto equals = line.find('=', start);
        if (equals == std::string::npos) continue;
        auto trim = [](std::string s) {
            const auto a = s.find_first_not_of(" \t");
            const auto b = s.find_last_not_of(" \t\r");
            return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
        };
        const std::string key = trim(line.substr(start, equals - start));
        const std::string value = trim(line.substr(equals + 1));
        try {
            std::size_t used = 0;
            const long long number = std::stoll(value, &used);
            if (used == value.size()) out[key] = number;
        } catch (const std::exception &) {
        }
    }
    return out;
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

std::string nft_file(const std::vector<std::string> &rules) {
    std::string text = "# Written by varo net setup: lets the card's datagrams (and IGMP) through the chains of\n"
                       "# this host's firewall that drop input. A table of our own could not do it: a packet\n"
                       "# must be accepted by every base chain on the hook, so the rules go into those chains.\n"
                       "# Loaded after the host's own rules: " + nft_include_line() + "\n"
                       "# at the end of /etc/nftables.conf.\n";
    if (rules.empty()) text += "# No chain dropped input when this was written: nothing to let through.\n";
    for (const std::string &rule : rules) text += rule + '\n';
    return text;
}

Paths paths_under(const std::string &root, const std::string &interface) {
    std::string base = root;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return {base + "/etc/systemd/network/50-rondel-" + interface + ".network", base + "/etc/sysctl.d/60-rondel.conf",
            base + "/etc/rondel/rondel.nft"};
}

std::string nft_include_line() { return "include \"/etc/rondel/rondel.nft\""; }

} // namespace cli::net
