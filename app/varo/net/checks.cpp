// varo net check's conditions over a snapshot of the host (checks.h).
#include "net/checks.h"

#include <algorithm>

#include "core/common.h"
#include "net/files.h"
#include "net/firewall.h"

namespace cli::net {

using nlohmann::json;

// Judges a snapshot of the host against what the card's interface needs, reading nothing from the
// live system itself. run_checks builds one Check per condition in a fixed order, and check_status
// takes the first failing one's status, so that order decides which exit status wins when several
// conditions fail. checks_json and checks_text render the same list, so both show the same
// findings. The firewall condition walks the nft listing, turns each chain's fates into phrases
// and takes its fix from the firewall plan. The reverse-path rule is kept apart from its Check
// because the sysctl file's contents depend on it too.
int effective_rp_filter(const HostState &host) {
    return std::max(host.rp_all.value_or(0), host.rp_interface.value_or(0));
}

// With all at 0 and the interface at 1 the mode is 1 and this fails, default route or not. With
// all at 2 and the interface at 1 the mode is 2, and the default route decides. A mode other than
// 0 or 2 fails.
bool rp_filter_passes(const HostState &host) {
    const int mode = effective_rp_filter(host);
    return mode == 0 || (mode == 2 && host.default_route);
}

namespace {

Check interface_check(const HostState &host, const Wanted &w) {
    // The exit status is set up front, even for a check that ends up ok; check_status reads it
    // just for failing ones. The fix stays empty on success.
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
    // Lists what the interface does have, so a wrong address can be told from a missing one.
    for (const Cidr &a : host.addresses) found += (found.empty() ? "" : ", ") + cidr_text(a);
    c.detail = w.interface + " does not have address " + cidr_text(w.address) +
               (found.empty() ? " (it has no IPv4 address)" : " (it has " + found + ")");
    c.fix = "varo net setup adds it (or: ip address add " + cidr_text(w.address) + " dev " + w.interface + ")";
    return c;
}

Check rp_filter_check(const HostState &host, const Wanted &w) {
    Check c{"rp_filter", false, "", "", exit_rp_filter};
    // Shows an unreadable value as such in the text, although effective_rp_filter counts it as 0.
    const auto shown = [](const std::optional<int> &v) { return v ? std::to_string(*v) : std::string("unreadable"); };
    const int mode = effective_rp_filter(host);
    const std::string values = "reverse-path filtering is " + std::to_string(mode) + " (all " + shown(host.rp_all) +
                               ", " + w.interface + " " + shown(host.rp_interface) + "; the higher applies)";
    c.ok = rp_filter_passes(host);
    if (c.ok) {
        // A passing mode other than 0 can only be 2 with a default route, so two texts are enough
        // here.
        c.detail = values + (mode == 0 ? ": datagrams from any sender pass"
                                       : ": datagrams pass, since a default route gives every sender a route back");
        return c;
    }
    c.detail = values + (mode == 1 ? ": datagrams from senders not routed through " + w.interface + " are dropped"
                                   : ": datagrams from senders with no route back (no default route) are dropped");
    // Lowering the interface's key alone cannot help while all is above 0, since the higher value
    // applies: with all at 2 and the interface at 0 the mode stays 2. With all at 0 and the
    // interface at 1, the interface's key is enough.
    c.fix = "varo net setup sets " + rp_filter_key(w.interface) + " to 0" +
            (host.rp_all.value_or(0) > 0 ? " and net.ipv4.conf.all.rp_filter to 0 (host-wide)" : "");
    return c;
}

// What a chain does with the packets, grouped: "UDP port 5000, 5001 and IGMP".
std::string packets_text(const std::vector<std::uint16_t> &ports, bool igmp) {
    std::string what;
    if (!ports.empty()) what = "UDP port " + ports_text(ports);
    if (igmp) what += std::string(what.empty() ? "" : " and ") + "IGMP";
    return what;
}

// One phrase per fate in a chain: which packets it drops, and by what; which
// it cannot tell about, and the rule.
std::vector<std::string> chain_findings(const WalkedChain &chain, const Wanted &w) {
    std::vector<std::string> found;
    // Distinct fates in the order first met, ports before IGMP. Two ports and IGMP all stopped by
    // the same policy drop share one fate and give one phrase instead of three.
    std::vector<Fate> fates;
    for (const Fate &f : chain.ports)
        if (f.kind != Fate::Kind::accepted && std::find(fates.begin(), fates.end(), f) == fates.end())
            fates.push_back(f);
    if (chain.igmp.kind != Fate::Kind::accepted && std::find(fates.begin(), fates.end(), chain.igmp) == fates.end())
        fates.push_back(chain.igmp);
    const std::string name = "chain " + chain.family + ' ' + chain.table + ' ' + chain.chain;
    for (const Fate &f : fates) {
        std::vector<std::uint16_t> ports;
        // chain.ports runs parallel to w.ports: entry n is the fate of the nth wanted port. Both
        // bounds keep the index valid if the lengths differ.
        for (std::size_t n = 0; n < chain.ports.size() && n < w.ports.size(); ++n)
            if (chain.ports[n] == f) ports.push_back(w.ports[n]);
        const std::string what = packets_text(ports, chain.igmp == f);
        if (f.kind == Fate::Kind::dropped)
            found.push_back(name + " drops " + what + " on " + w.interface + " (" + f.by + ")");
        else
            found.push_back("cannot tell whether " + name + " lets " + what + " on " + w.interface +
                            " through: " + f.by + " is beyond what the check models");
    }
    return found;
}

Check firewall_check(const HostState &host, const Wanted &w) {
    Check c{"firewall", false, "", "", exit_firewall};
    // Appended to the detail of every outcome below, passing ones included; it never changes the
    // result.
    const std::string legacy =
        host.firewall.legacy_iptables ? "; iptables (legacy) tables exist and are not checked" : "";
    switch (host.firewall.state) {
    case Firewall::State::absent:
        c.ok = true;
        c.detail = "nft is not installed: no nftables ruleset drops input" + legacy;
        return c;
    case Firewall::State::unreadable:
        // A ruleset that cannot be read fails the check, because nothing can be said about what it
        // drops.
        c.detail = "cannot list the nftables ruleset (" + host.firewall.error + ")" + legacy;
        c.fix = "run as root";
        return c;
    case Firewall::State::listed: break;
    }
    // No list of setup's own rules is passed, so rules it has already inserted count like the
    // others and the check can pass once they are in place.
    const auto walked = walk_firewall(host.firewall.ruleset, w);
    std::vector<std::string> wrong;
    // Findings cover dropped packets and undecided ones alike, so a rule the walk cannot model
    // fails the check too.
    for (const WalkedChain &chain : walked)
        for (const std::string &f : chain_findings(chain, w)) wrong.push_back(f);
    if (wrong.empty()) {
        c.ok = true;
        c.detail = walked.empty() ? "no nftables base chain on the input hook" + legacy
                                  : "every nftables base chain on the input hook lets " + packets_text(w.ports, true) +
                                        " on " + w.interface + " through" + legacy;
        return c;
    }
    for (std::size_t i = 0; i < wrong.size(); ++i) c.detail += (i ? "; " : "") + wrong[i];
    c.detail += legacy;
    c.fix = "varo net setup inserts ahead of the rest: ";
    const auto rules = firewall_plan(host.firewall.ruleset, w).live_rules;
    for (std::size_t i = 0; i < rules.size(); ++i) c.fix += (i ? "; " : "") + rules[i];
    return c;
}

Check rmem_check(const HostState &host, const Wanted &w) {
    Check c{"rmem_max", false, "", "", exit_rmem};
    const long long need = receive_buffer_needed(w.bitrate_mbits);
    const std::string needs =
        std::to_string(w.bitrate_mbits) + " Mbit/s needs " + std::to_string(need) + " (one second of data)";
    // An unreadable limit fails, unlike an unreadable rp_filter value, which counts as 0.
    if (!host.rmem_max) {
        c.detail = "net.core.rmem_max is unreadable; " + needs;
        c.fix = "check /proc/sys/net/core/rmem_max";
        return c;
    }
    // A limit exactly equal to the need passes.
    c.ok = *host.rmem_max >= need;
    c.detail = "net.core.rmem_max is " + std::to_string(*host.rmem_max) + "; " + needs;
    if (!c.ok) c.fix = "varo net setup raises it (or: sysctl net.core.rmem_max=" + std::to_string(need) + ")";
    return c;
}

} // namespace

std::vector<Check> run_checks(const HostState &host, const Wanted &w) {
    // Every check runs even after an earlier one failed, so the report shows all problems at once
    // while the exit status names the first.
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
    // The fix is null for a passing check, not an empty string, so a reader of the JSON can test
    // for it directly.
    for (const Check &c : checks)
        list.push_back(
            {{"name", c.name}, {"ok", c.ok}, {"detail", c.detail}, {"fix", c.ok ? json(nullptr) : json(c.fix)}});
    return {{"interface", interface}, {"checks", list}, {"ready", check_status(checks) == exit_ok}};
}

std::string checks_text(const std::vector<Check> &checks) {
    std::string text;
    for (const Check &c : checks) {
        // Both labels are five characters wide, so the names line up and the fix line's five
        // spaces indent it beneath the name.
        text += std::string(c.ok ? "ok   " : "FAIL ") + c.name + ": " + c.detail + '\n';
        if (!c.ok) text += "     fix: " + c.fix + '\n';
    }
    return text;
}

} // namespace cli::net
