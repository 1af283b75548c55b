// varo net: the host's side of the card's data. In-process, the judgements on
// snapshots of a host (values, firewall rulesets, each condition and its exit
// status, the files written). End to end, in a network namespace of the
// test's own with the emulator's interface: a datagram from a foreign sender
// reaches a socket only after `varo net setup`. Needs root for that part.
#include <gtest/gtest.h>

#ifndef VARO_CLI_LIB
TEST(Net, NotBuilt) { GTEST_SKIP() << "varo is not built here (CLI11, nlohmann-json or libdvbv5 missing)"; }
#else

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli_failure.h"
#include "core/common.h"
#include "net/host_net.h"

#include "data/ip.h"
#include "data/mpe.h"
#include "emulator_process.h"
#include "mux/packetiser.h"
#include "schema_check.h"
#include "wire/client.h"
#include <varo/lib.h>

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

// ---- end to end -----------------------------------------------------------------------

using sim::data::Ipv4;
using Bytes = std::vector<std::uint8_t>;

const char *const address = "10.77.0.2/24";

// A stream on PID 0x100 carrying, turn after turn, a datagram from a sender
// the host has no route to.
Bytes foreign_stream() {
    const std::string text = "from afar";
    const Bytes d = sim::data::udp_datagram({198, 51, 100, 7}, 4000, {10, 77, 0, 2}, 5000, Bytes(text.begin(), text.end()));
    const Bytes s = sim::data::encode_datagram_section(d.data(), d.size(), {0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65}, false,
                                                       sim::data::ethertype_ipv4);
    return sim::data::packetise(0x100, {s});
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_proc(const std::string &path, const std::string &value) {
    std::ofstream out(path);
    out << value << '\n';
    out.close();
    return static_cast<bool>(out);
}

std::string nft_path() {
    for (const char *p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

class NetNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace and the card's interface";
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace: " << std::strerror(errno);
        char pattern[] = "/tmp/varo-net-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        files_ = dir_ + "/live";
        root_ = dir_ + "/root";
        ASSERT_EQ(::mkdir(files_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        const Bytes stream = foreign_stream();
        std::ofstream(dir_ + "/stream.ts", std::ios::binary)
            .write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
        std::ofstream(dir_ + "/scenario.json") << R"({"settle_ms": 0, "transponders": [
            {"downlink_frequency": 11725000, "symbol_rate": 27500, "polarization": "horizontal",
             "stream": "stream.ts", "bitrate": 200000}]})";
        socket_ = dir_ + "/card.sock";
        ASSERT_TRUE(emulator_.start(socket_, {"--tun", "--scenario", dir_ + "/scenario.json"})) << emulator_.errors();
        ASSERT_NE(if_nametoindex("ovexd"), 0u) << emulator_.errors();

        // The card receives; the host is not ready for it.
        sim::route().socket = socket_;
        ASSERT_EQ(Varo_OpenSystem(3), 0);
        ASSERT_EQ(Varo_SetIPAddress(IP_ADDRESS{10, 77, 0, 2}), 0);
        ASSERT_EQ(Varo_SetNetworkPID(SETDATA_STRUCTURE{0x100, 3, 0, 0, 0}), 0);
        LNB_STRUCTURE lnb{};
        lnb.LocalOscillator = 10600000;
        lnb.SwitchOnOff = LNB_HIGH;
        TR_STRUCTURE tr{};
        tr.DownlinkFrequency = 11725000;
        tr.SymbolRate = 27500;
        tr.SignalType = SIGNAL_HORIZONTAL;
        bool locked = false;
        for (int i = 0; i < 10 && !locked; ++i) locked = Varo_TunerLockTest(lnb, tr) == 1;
        ASSERT_TRUE(locked) << emulator_.errors();
        ASSERT_EQ(run_program("/usr/sbin/ip", {"link", "set", "ovexd", "down"}).status, 0);
        ASSERT_TRUE(write_proc("/proc/sys/net/ipv4/conf/all/rp_filter", "1"));
        ASSERT_TRUE(write_proc("/proc/sys/net/ipv4/conf/ovexd/rp_filter", "1"));
        nft_ = nft_path();
        if (!nft_.empty()) {
            std::ofstream(dir_ + "/firewall.nft") << "table inet filter {\n  chain input {\n"
                                                     "    type filter hook input priority filter; policy drop;\n"
                                                     "    iifname \"lo\" accept\n  }\n}\n";
            ASSERT_EQ(run_program(nft_, {"-f", dir_ + "/firewall.nft"}).status, 0);
        }

        receiver_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5000);
        ASSERT_EQ(::bind(receiver_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);

        // The largest whole rate the host's receive buffer limit (not this
        // namespace's to change) allows, so that only the namespace's own state decides.
        const long long rmem = std::stoll(read_file("/proc/sys/net/core/rmem_max"));
        if (rmem < receive_buffer_needed(1)) GTEST_SKIP() << "net.core.rmem_max " << rmem << " is below what 1 Mbit/s needs";
        bitrate_ = std::to_string(std::min<long long>(rmem / receive_buffer_needed(1), 10000));
    }
    void TearDown() override {
        sim::route() = sim::Route{};
        receiver_.reset();
        if (!dir_.empty()) {
            emulator_.stop();
            run_program("/bin/rm", {"-rf", dir_});
        }
    }

    std::vector<std::string> args(const std::string &command, std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"net", command, "--address", address, "--port", "5000", "--port", "5001",
                                      "--bitrate", bitrate_};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    ProgramRun varo(const std::vector<std::string> &a) { return run_program(VARO_EXE, a, {"RONDEL_NET_ROOT=" + files_}); }

    // Whether a datagram from the stream reaches the receiver within wait.
    bool datagram_arrives(std::chrono::milliseconds wait) {
        char buffer[2048];
        pollfd p{receiver_.get(), POLLIN, 0};
        if (::poll(&p, 1, int(wait.count())) <= 0) return false;
        const ssize_t n = ::recv(receiver_.get(), buffer, sizeof buffer, 0);
        return n > 0 && std::string(buffer, std::size_t(n)) == "from afar";
    }

    // The live state varo changes, as text.
    std::string live_state() {
        std::string s = run_program("/usr/sbin/ip", {"-4", "address", "show", "dev", "ovexd"}).out +
                        run_program("/usr/sbin/ip", {"link", "show", "dev", "ovexd"}).out;
        s += read_file("/proc/sys/net/ipv4/conf/all/rp_filter") + read_file("/proc/sys/net/ipv4/conf/ovexd/rp_filter");
        if (!nft_.empty()) s += run_program(nft_, {"list", "ruleset"}).out;
        return s;
    }

    std::vector<std::string> files_in(const std::string &top) {
        const Paths p = paths_under(top, "ovexd");
        return {p.networkd, p.sysctl, p.nft};
    }

    EmulatorProcess emulator_;
    std::string dir_, files_, root_, socket_, nft_, bitrate_;
    rondel::unique_fd receiver_;
};

TEST_F(NetNamespace, ForeignDatagramsArriveOnlyAfterSetup) {
    const ProgramRun before = varo(args("check"));
    EXPECT_EQ(before.status, 10) << before.out << before.err; // the first failing: the interface is down
    EXPECT_NE(before.out.find("FAIL address: ovexd does not have address 10.77.0.2/24"), std::string::npos) << before.out;
    EXPECT_NE(before.out.find("FAIL rp_filter: "), std::string::npos) << before.out;
    if (!nft_.empty()) {
        EXPECT_NE(before.out.find("FAIL firewall: chain inet filter input drops UDP port 5000, 5001 and IGMP"),
                  std::string::npos)
            << before.out;
    }
    EXPECT_FALSE(datagram_arrives(std::chrono::milliseconds(1500)));

    // Say what would change, and change nothing.
    const std::string state = live_state();
    const ProgramRun dry = varo(args("setup", {"--dry-run"}));
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("would set address 10.77.0.2/24 on ovexd\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would set net.ipv4.conf.all.rp_filter = 0 (was 1)\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would set net.ipv4.conf.ovexd.rp_filter = 0 (was 1)\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would write " + files_ + "/etc/sysctl.d/60-rondel.conf\n"), std::string::npos) << dry.out;
    EXPECT_EQ(live_state(), state);
    for (const std::string &f : files_in(files_)) EXPECT_NE(::access(f.c_str(), F_OK), 0) << f;
    EXPECT_EQ(varo(args("check")).out, before.out);

    // The files alone, under a root of their own.
    const ProgramRun rooted = varo(args("setup", {"--root", root_}));
    EXPECT_EQ(rooted.status, 0) << rooted.err;
    EXPECT_EQ(live_state(), state);
    EXPECT_EQ(rooted.out.find("set address"), std::string::npos) << rooted.out;

    const ProgramRun setup = varo(args("setup"));
    EXPECT_EQ(setup.status, 0) << setup.out << setup.err;
    const ProgramRun after = varo(args("check"));
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    EXPECT_TRUE(datagram_arrives(std::chrono::milliseconds(3000))) << setup.out << emulator_.errors();

    // The same files either way; what they hold makes the state right at boot.
    const auto live_files = files_in(files_), rooted_files = files_in(root_);
    for (std::size_t i = 0; i < live_files.size(); ++i) EXPECT_EQ(read_file(live_files[i]), read_file(rooted_files[i]));
    const std::string sysctls = read_file(live_files[1]);
    EXPECT_NE(sysctls.find("\nnet.ipv4.conf.ovexd.rp_filter = 0\nnet.ipv4.conf.all.rp_filter = 0\n"), std::string::npos)
        << sysctls;
    EXPECT_NE(read_file(live_files[0]).find("\nAddress=10.77.0.2/24\n"), std::string::npos);
    if (!nft_.empty()) {
        EXPECT_NE(read_file(live_files[2]).find(
                      "\ninsert rule inet filter input iifname \"ovexd\" udp dport { 5000, 5001 } accept\n"),
                  std::string::npos);
        // The file loads over the host's own rules as the boot would: flushed, host's rules, ours.
        const std::string boot = dir_ + "/boot.nft";
        std::ofstream(boot) << "flush ruleset\ninclude \"" << dir_ << "/firewall.nft\"\ninclude \"" << live_files[2] << "\"\n";
        ASSERT_EQ(run_program(nft_, {"-f", boot}).status, 0);
        const ProgramRun reloaded = varo(args("check"));
        EXPECT_EQ(reloaded.status, 0) << reloaded.out;
    }

    // A second run changes nothing, not even a file's time.
    struct stat st[3]{};
    for (std::size_t i = 0; i < 3; ++i) ASSERT_EQ(::stat(live_files[i].c_str(), &st[i]), 0);
    const std::string settled = live_state();
    ::usleep(20000);
    const ProgramRun again = varo(args("setup"));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "nothing to change\n");
    EXPECT_EQ(live_state(), settled);
    for (std::size_t i = 0; i < 3; ++i) {
        struct stat now {};
        ASSERT_EQ(::stat(live_files[i].c_str(), &now), 0);
        EXPECT_EQ(now.st_mtim.tv_nsec, st[i].st_mtim.tv_nsec) << live_files[i];
        EXPECT_EQ(now.st_ino, st[i].st_ino) << live_files[i];
    }
    const ProgramRun json_check = varo({"--json", "net", "check", "--address", address, "--port", "5000", "--bitrate", bitrate_});
    EXPECT_SCHEMA_DOCUMENT(json_check.out, "varo-net-check");
    const ProgramRun json_setup = varo({"--json", "net", "setup", "--address", address, "--port", "5000", "--port", "5001",
                                        "--bitrate", bitrate_});
    EXPECT_SCHEMA_DOCUMENT(json_setup.out, "varo-net-setup");
    EXPECT_EQ(json::parse(json_setup.out)["changes"], json::array());
}

TEST_F(NetNamespace, AFailedChangeIsNamedAndTheOthersAreMade) {
    // The receive buffer limit is the host's: a namespace cannot raise it.
    const long long rmem = std::stoll(read_file("/proc/sys/net/core/rmem_max"));
    const std::string beyond = std::to_string(rmem / receive_buffer_needed(1) + 1);
    if (std::stoll(beyond) > 10000) GTEST_SKIP() << "net.core.rmem_max is above what any --bitrate needs";
    const ProgramRun r = varo({"net", "setup", "--address", address, "--port", "5000", "--bitrate", beyond});
    const long long after = std::stoll(read_file("/proc/sys/net/core/rmem_max"));
    if (after != rmem) GTEST_SKIP() << "this kernel lets a namespace raise net.core.rmem_max";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("varo: cannot set net.core.rmem_max (/proc/sys/net/core/rmem_max): "), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("set address 10.77.0.2/24 on ovexd\n"), std::string::npos) << r.out;
    const ProgramRun check = varo({"net", "check", "--address", address, "--port", "5000", "--bitrate", beyond});
    EXPECT_EQ(check.status, 14) << check.out;
}

TEST_F(NetNamespace, BadInputIsRefusedBeforeAnythingChanges) {
    const std::string state = live_state();
    const struct {
        std::vector<std::string> args;
        const char *message;
    } rows[] = {
        {{"net", "setup", "--address", "10.77.0.2", "--port", "5000"}, "address '10.77.0.2'"},
        {{"net", "setup", "--address", address, "--port", "0"}, "UDP port"},
        {{"net", "setup", "--address", address, "--port", "5000", "--interface", "../x"}, "interface name '../x'"},
        {{"net", "setup", "--address", address, "--port", "5000", "--root", "/nonexistent/root"}, "--root /nonexistent/root"},
        {{"net", "check", "--address", address, "--port", "5000", "--bitrate", "0"}, "bitrate 0"},
        {{"net", "check", "--address", address}, "--port"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        const ProgramRun r = varo(row.args);
        EXPECT_EQ(r.status, 64) << r.out << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(live_state(), state);
    for (const std::string &f : files_in(files_)) EXPECT_NE(::access(f.c_str(), F_OK), 0) << f;
}

} // namespace

#endif
