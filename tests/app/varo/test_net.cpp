// varo net in-process: the host's side of the card's data judged on
// snapshots of a host (values, firewall rulesets, each condition and its exit
// status, the files written).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli_failure.h"
#include "core/common.h"
#include "net/host_net.h"
#include "schema_check.h"

namespace {

using namespace cli;
using namespace cli::net;
using nlohmann::json;

// ---- values ---------------------------------------------------------------------------

TEST(NetValues, AddressWithPrefixIsParsedStrictly) {
    const struct {
        const char *text;
        std::optional<Cidr> want;
    } rows[] = {
        {"10.77.0.2/24", Cidr{0x0A4D0002, 24}},
        {"255.255.255.255/32", Cidr{0xFFFFFFFF, 32}},
        {"0.0.0.1/1", Cidr{1, 1}},
        {"10.77.0.2", std::nullopt},
        {"10.77.0.2/", std::nullopt},
        {"10.77.0.2/0", std::nullopt},
        {"10.77.0.2/33", std::nullopt},
        {"10.77.0.2/024", std::nullopt},
        {"10.77.0.02/24", std::nullopt},
        {"10.77.0.256/24", std::nullopt},
        {"10.77.0/24", std::nullopt},
        {"10.77.0.2.1/24", std::nullopt},
        {" 10.77.0.2/24", std::nullopt},
        {"10.77.0.2/24 ", std::nullopt},
        {"10.77.0.2/+4", std::nullopt},
        {"10.77.-0.2/24", std::nullopt},
        {"10.77..2/24", std::nullopt},
        {"10.77.0.2/24/8", std::nullopt},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        Cidr got;
        const auto failure = failure_of([&] { got = parse_cidr(row.text); });
        if (row.want) {
            ASSERT_FALSE(failure) << failure->message;
            EXPECT_EQ(got, *row.want);
            EXPECT_EQ(cidr_text(got), row.text);
        } else {
            ASSERT_TRUE(failure) << "accepted as " << cidr_text(got);
            EXPECT_EQ(failure->status, exit_usage);
            EXPECT_NE(failure->message.find(row.text), std::string::npos) << failure->message;
        }
    }
    EXPECT_EQ(ipv4_dotted(netmask(24)), "255.255.255.0");
    EXPECT_EQ(ipv4_dotted(netmask(32)), "255.255.255.255");
    EXPECT_EQ(ipv4_dotted(netmask(1)), "128.0.0.0");
}

TEST(NetValues, InterfaceNamesAndPorts) {
    const struct {
        std::string name;
        bool ok;
    } names[] = {
        {"ovexd", true},         {"eth0.100", true},     {std::string(15, 'a'), true}, {std::string(16, 'a'), false},
        {"", false},             {"a/b", false},         {"a b", false},               {"a:1", false},
        {"..", false},           {".", false},           {"a\"b", false},              {"a\tb", false},
        {"\xc3\xa9t\xc3\xa9", false},
    };
    for (const auto &row : names) {
        SCOPED_TRACE(row.name);
        const auto failure = failure_of([&] { check_interface_name(row.name); });
        EXPECT_EQ(!failure, row.ok);
        if (failure) {
            EXPECT_EQ(failure->status, exit_usage);
        }
    }
    const struct {
        const char *text;
        int want; // -1 refused
    } ports[] = {{"1", 1}, {"5000", 5000}, {"65535", 65535}, {"0", -1}, {"65536", -1}, {"-1", -1}, {"50x", -1}, {"", -1}};
    for (const auto &row : ports) {
        SCOPED_TRACE(row.text);
        std::uint16_t got = 0;
        const auto failure = failure_of([&] { got = parse_port(row.text); });
        if (row.want < 0) {
            ASSERT_TRUE(failure) << got;
            EXPECT_EQ(failure->status, exit_usage);
        } else {
            ASSERT_FALSE(failure) << failure->message;
            EXPECT_EQ(got, row.want);
        }
    }
}

TEST(NetValues, ReceiveBufferHoldsOneSecond) {
    EXPECT_EQ(receive_buffer_needed(50), 6250000);
    EXPECT_EQ(receive_buffer_needed(1), 125000);
    EXPECT_EQ(receive_buffer_needed(10000), 1250000000LL);
}

// ---- firewall -------------------------------------------------------------------------

json iifname(const json &right) { return {{"match", {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", right}}}}; }
json dport(const json &right) {
    return {{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "udp"}, {"field", "dport"}}}}}, {"right", right}}}};
}
json ip_protocol(const json &right) {
    return {{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "ip"}, {"field", "protocol"}}}}}, {"right", right}}}};
}
json verdict(const char *name) { return {{name, nullptr}}; }
const json accept = verdict("accept");
const json counter = {{"counter", {{"packets", 0}, {"bytes", 0}}}};
const json saddr = {{"match", {{"op", "=="}, {"left", {{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}}}, {"right", "198.51.100.7"}}}};

json chain(const std::string &family, const std::string &name, const std::string &hook, const std::string &policy) {
    return {{"chain", {{"family", family}, {"table", "filter"}, {"name", name}, {"handle", 1}, {"type", "filter"},
                       {"hook", hook}, {"prio", 0}, {"policy", policy}}}};
}
json rule(const std::string &family, const std::string &name, const json &expr) {
    return {{"rule", {{"family", family}, {"table", "filter"}, {"chain", name}, {"handle", 2}, {"expr", expr}}}};
}
json ruleset(const std::vector<json> &items) {
    json list = json::array({{{"metainfo", {{"version", "1.0.6"}, {"json_schema_version", 1}}}}});
    for (const json &i : items) list.push_back(i);
    return {{"nftables", list}};
}
// An inet input chain dropping by policy, with these rules.
json dropping(const std::vector<json> &exprs) {
    std::vector<json> items{chain("inet", "input", "input", "drop")};
    for (const json &e : exprs) items.push_back(rule("inet", "input", e));
    return ruleset(items);
}

TEST(NetFirewall, WhatEachDroppingChainLacks) {
    const std::vector<std::uint16_t> ports = {5000, 6005};
    const json set_range = {{"set", json::array({5000, {{"range", {6000, 6010}}}})}};
    const json igmp_rule = json::array({iifname("ovexd"), ip_protocol("igmp"), accept});
    const struct {
        const char *what;
        json ruleset;
        std::vector<DropChain> want;
    } rows[] = {
        {"no tables", ruleset({}), {}},
        {"policy accept", ruleset({chain("inet", "input", "input", "accept")}), {}},
        {"forward hook", ruleset({chain("inet", "fwd", "forward", "drop")}), {}},
        {"ip6 family", ruleset({chain("ip6", "input", "input", "drop")}), {}},
        {"nothing accepted", dropping({}), {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"ip family", ruleset({chain("ip", "in", "input", "drop")}), {{"ip", "filter", "in", {5000, 6005}, true}}},
        {"one port", dropping({{iifname("ovexd"), dport(5000), accept}}), {{"inet", "filter", "input", {6005}, true}}},
        {"set with range and igmp", dropping({{iifname("ovexd"), dport(set_range), counter, accept}, igmp_rule}),
         {{"inet", "filter", "input", {}, false}}},
        {"range ends", dropping({{dport({{"set", json::array({{{"range", {5000, 6004}}}})}}), accept}}),
         {{"inet", "filter", "input", {6005}, true}}},
        {"range up to the port", dropping({{dport({{"range", {5000, 6005}}}), accept}}),
         {{"inet", "filter", "input", {}, true}}},
        {"rate limited", dropping({{iifname("ovexd"), {{"limit", {{"rate", 10}, {"per", "second"}}}}, dport(set_range), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"another interface", dropping({{iifname("eth0"), dport(set_range), accept}, {iifname("eth0"), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"interface set and wildcard", dropping({{iifname({{"set", {"lo", "ovexd"}}}), dport(5000), accept},
                                                 {iifname("ovex*"), dport(6005), accept}}),
         {{"inet", "filter", "input", {}, true}}},
        {"any interface", dropping({{dport(set_range), accept}}), {{"inet", "filter", "input", {}, true}}},
        {"the interface, anything", dropping({{iifname("ovexd"), accept}}), {{"inet", "filter", "input", {}, false}}},
        {"accept everything", dropping({{accept}}), {{"inet", "filter", "input", {}, false}}},
        {"igmp by number", dropping({{iifname("ovexd"), ip_protocol(2), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, false}}},
        {"another protocol", dropping({{iifname("ovexd"), ip_protocol("tcp"), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"source condition not understood", dropping({{iifname("ovexd"), saddr, dport(set_range), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"not equal", dropping({{{{"match", {{"op", "!="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", "eth0"}}}},
                                 dport(set_range), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"drop verdict", dropping({{iifname("ovexd"), dport(set_range), verdict("drop")}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"jump", dropping({{iifname("ovexd"), {{"jump", {{"target", "data"}}}}}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"rule of another chain", ruleset({chain("inet", "input", "input", "drop"), rule("inet", "other", {accept})}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"two chains", ruleset({chain("ip", "a", "input", "drop"), chain("inet", "b", "input", "drop"),
                                rule("inet", "b", {iifname("ovexd"), dport(5000), accept}), rule("inet", "b", igmp_rule)}),
         {{"ip", "filter", "a", {5000, 6005}, true}, {"inet", "filter", "b", {6005}, false}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(drop_chains(row.ruleset, "ovexd", ports), row.want) << row.ruleset.dump();
    }
    EXPECT_TRUE(drop_chains(json::parse("[]"), "ovexd", ports).empty());
}

TEST(NetFirewall, RulesForTheFileAndForWhatIsMissing) {
    Wanted w;
    w.ports = {5000, 6000};
    const std::vector<DropChain> chains = {{"inet", "filter", "input", {6000}, false}, {"ip", "fw", "in", {}, true}};
    EXPECT_EQ(firewall_rules(chains, w, false),
              (std::vector<std::string>{"insert rule inet filter input iifname \"ovexd\" udp dport { 5000, 6000 } accept",
                                        "insert rule inet filter input iifname \"ovexd\" ip protocol igmp accept",
                                        "insert rule ip fw in iifname \"ovexd\" udp dport { 5000, 6000 } accept",
                                        "insert rule ip fw in iifname \"ovexd\" ip protocol igmp accept"}));
    EXPECT_EQ(firewall_rules(chains, w, true),
              (std::vector<std::string>{"insert rule inet filter input iifname \"ovexd\" udp dport { 6000 } accept",
                                        "insert rule ip fw in iifname \"ovexd\" ip protocol igmp accept"}));
    EXPECT_NE(nft_file({}).find("nothing to let through"), std::string::npos);
}

// ---- conditions -----------------------------------------------------------------------

HostState ready_host() {
    HostState h;
    h.present = true;
    h.up = true;
    h.addresses = {{0x0A4D0002, 24}};
    h.rp_all = 0;
    h.rp_interface = 0;
    h.rmem_max = 6250000;
    h.firewall.state = Firewall::State::listed;
    h.firewall.ruleset = ruleset({});
    return h;
}

Wanted wanted() {
    Wanted w;
    w.address = {0x0A4D0002, 24};
    w.ports = {5000};
    return w;
}

TEST(NetCheck, EachConditionFailsWithItsOwnStatus) {
    const struct {
        const char *what;
        std::function<void(HostState &)> change;
        int status;
        const char *failing; // "" when all pass
    } rows[] = {
        {"ready", [](HostState &) {}, 0, ""},
        {"absent", [](HostState &h) { h.present = false; }, 10, "interface"},
        {"down", [](HostState &h) { h.up = false; }, 10, "interface"},
        {"no address", [](HostState &h) { h.addresses.clear(); }, 11, "address"},
        {"other prefix", [](HostState &h) { h.addresses = {{0x0A4D0002, 16}}; }, 11, "address"},
        {"strict on all", [](HostState &h) { h.rp_all = 1; }, 12, "rp_filter"},
        {"strict on interface", [](HostState &h) { h.rp_interface = 1; }, 12, "rp_filter"},
        {"loose without default route", [](HostState &h) { h.rp_interface = 2; }, 12, "rp_filter"},
        {"loose with default route", [](HostState &h) { h.rp_all = 2; h.default_route = true; }, 0, ""},
        {"the higher applies", [](HostState &h) { h.rp_all = 1; h.rp_interface = 2; h.default_route = true; }, 0, ""},
        {"strict with default route", [](HostState &h) { h.rp_all = 1; h.default_route = true; }, 12,
         "rp_filter"},
        {"firewall drops", [](HostState &h) { h.firewall.ruleset = dropping({}); }, 13, "firewall"},
        {"firewall unreadable", [](HostState &h) { h.firewall.state = Firewall::State::unreadable; }, 13, "firewall"},
        {"no nft", [](HostState &h) { h.firewall = Firewall{}; }, 0, ""},
        {"buffer one byte short", [](HostState &h) { h.rmem_max = 6249999; }, 14, "rmem_max"},
        {"buffer unreadable", [](HostState &h) { h.rmem_max.reset(); }, 14, "rmem_max"},
        {"first failing decides", [](HostState &h) { h.addresses.clear(); h.rmem_max = 1; h.rp_all = 1; }, 11, "address"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HostState host = ready_host();
        row.change(host);
        const auto checks = run_checks(host, wanted());
        ASSERT_EQ(checks.size(), 5u);
        EXPECT_EQ(check_status(checks), row.status);
        const json document = checks_json(checks, "ovexd");
        EXPECT_SCHEMA_DOCUMENT(document.dump(), "varo-net-check");
        EXPECT_EQ(document["ready"], row.status == 0);
        std::vector<std::string> names;
        for (const json &c : document["checks"]) names.push_back(c["name"]);
        EXPECT_EQ(names, (std::vector<std::string>{"interface", "address", "rp_filter", "firewall", "rmem_max"}));
        const std::string text = checks_text(checks);
        for (const Check &c : checks) {
            EXPECT_NE(text.find(std::string(c.ok ? "ok   " : "FAIL ") + c.name + ": "), std::string::npos) << text;
            EXPECT_EQ(c.fix.empty(), c.ok) << c.name << ": a failure says how to fix it, a pass does not";
        }
        if (*row.failing) {
            for (const json &c : document["checks"])
                if (c["name"] == row.failing) {
                    EXPECT_EQ(c["ok"], false);
                }
        }
    }
}

// ---- files ----------------------------------------------------------------------------

TEST(NetFiles, SysctlsLowerWhatStopsDataAndKeepWhatWasWritten) {
    const struct {
        const char *what;
        std::function<void(HostState &)> change;
        std::map<std::string, long long> previous;
        Sysctls want;
    } rows[] = {
        {"ready host", [](HostState &) {}, {}, {{"net.ipv4.conf.ovexd.rp_filter", 0}}},
        {"strict all", [](HostState &h) { h.rp_all = 1; }, {},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.ipv4.conf.all.rp_filter", 0}}},
        {"loose all, no default route", [](HostState &h) { h.rp_all = 2; }, {},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.ipv4.conf.all.rp_filter", 0}}},
        {"loose all, default route", [](HostState &h) { h.rp_all = 2; h.default_route = true; }, {},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}}},
        {"all lowered earlier", [](HostState &) {}, {{"net.ipv4.conf.all.rp_filter", 0}},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.ipv4.conf.all.rp_filter", 0}}},
        {"small buffer", [](HostState &h) { h.rmem_max = 212992; }, {},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.core.rmem_max", 6250000}}},
        {"buffer raised earlier, more then", [](HostState &) {}, {{"net.core.rmem_max", 8000000}},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.core.rmem_max", 8000000}}},
        {"buffer raised earlier, less then", [](HostState &) {}, {{"net.core.rmem_max", 4000000}},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.core.rmem_max", 6250000}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HostState host = ready_host();
        row.change(host);
        const Sysctls got = wanted_sysctls(host, wanted(), row.previous);
        EXPECT_EQ(got, row.want);
        // What the file says is what it is read back as.
        const auto read = parse_sysctl_file(sysctl_file(wanted(), got));
        const std::map<std::string, long long> written(got.begin(), got.end());
        EXPECT_EQ(read, written);
    }
    EXPECT_EQ(rp_filter_key("eth0.100"), "net/ipv4/conf/eth0.100/rp_filter");
    EXPECT_EQ(parse_sysctl_file("# c\n; c\n\n-net.core.rmem_max = 5\n a.b=7 \nx = y\nz\n"),
              (std::map<std::string, long long>{{"net.core.rmem_max", 5}, {"a.b", 7}}));
}

TEST(NetFiles, NetworkdFileAndPlaces) {
    Wanted w = wanted();
    w.interface = "dvb0";
    const std::string text = networkd_file(w);
    for (const char *line : {"[Match]\nName=dvb0\n", "[Network]\nAddress=10.77.0.2/24\nDHCP=no\n", "RequiredForOnline=no\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    const Paths p = paths_under("/tmp/r/", "dvb0");
    EXPECT_EQ(p.networkd, "/tmp/r/etc/systemd/network/50-rondel-dvb0.network");
    EXPECT_EQ(p.sysctl, "/tmp/r/etc/sysctl.d/60-rondel.conf");
    EXPECT_EQ(p.nft, "/tmp/r/etc/rondel/rondel.nft");
    EXPECT_EQ(paths_under("", "ovexd").sysctl, "/etc/sysctl.d/60-rondel.conf");
}

} // namespace
