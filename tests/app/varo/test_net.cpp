// varo net in-process: the host's side of the card's data judged on
// snapshots of a host (values, firewall rulesets, each condition and its exit
// status, the files written).
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
        // The helper hands back the failure the parser raised, or nothing, so acceptance and
        // refusal go through the same loop.
        const auto failure = failure_of([&] { got = parse_cidr(row.text); });
        if (row.want) {
            ASSERT_FALSE(failure) << failure->message;
            EXPECT_EQ(got, *row.want);
            // Printing gives back the exact input because the parser admits no second spelling. If
            // it took "/024", this comparison would break for that row.
            EXPECT_EQ(cidr_text(got), row.text);
        } else {
            ASSERT_TRUE(failure) << "accepted as " << cidr_text(got);
            EXPECT_EQ(failure->status, exit_usage);
            // The message has to quote the rejected text, so that the user can see which argument
            // was meant.
            EXPECT_NE(failure->message.find(row.text), std::string::npos) << failure->message;
        }
    }
    // The mask has its leading bits set: 24 gives 0xFFFFFF00. Prefixes 32 and 1 are the ends of
    // the accepted range, where a shift by the full width or by 31 is easily got wrong.
    EXPECT_EQ(ipv4_dotted(netmask(24)), "255.255.255.0");
    EXPECT_EQ(ipv4_dotted(netmask(32)), "255.255.255.255");
    EXPECT_EQ(ipv4_dotted(netmask(1)), "128.0.0.0");
}

TEST(NetValues, InterfaceNamesAndPorts) {
    // Linux allows 15 characters, as the 16-byte name field includes the final zero. The name also
    // goes into file paths and into quoted strings of nft rules, so "/", ".", "..", quotes and
    // blanks are refused. A dot inside a name is fine, as in the VLAN name eth0.100.
    const struct {
        std::string name;
        bool ok;
    } names[] = {
        {"ovexd", true},
        {"eth0.100", true},
        {std::string(15, 'a'), true},
        {std::string(16, 'a'), false},
        {"", false},
        {"a/b", false},
        {"a b", false},
        {"a:1", false},
        {"..", false},
        {".", false},
        {"a\"b", false},
        {"a\tb", false},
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
        // An int, so that -1 fits beside the full port range up to 65535.
        int want; // -1 refused
    } ports[] = {{"1", 1},      {"5000", 5000}, {"65535", 65535}, {"0", -1},
                 {"65536", -1}, {"-1", -1},     {"50x", -1},      {"", -1}};
    // The whole text has to be a number from 1 to 65535: "50x" is not read as 50, and 65536 must
    // not wrap round to 0 in the 16-bit result.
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
    // The argument is a rate in Mbit/s and the result is in bytes: 50 x 1,000,000 / 8 = 6,250,000
    // for one second.
    EXPECT_EQ(receive_buffer_needed(50), 6250000);
    EXPECT_EQ(receive_buffer_needed(1), 125000);
    // 10,000 Mbit are 10,000,000,000 bits, more than 32 bits can hold, so this row fails if the
    // product is formed in an int before the division by 8.
    EXPECT_EQ(receive_buffer_needed(10000), 1250000000LL);
}

// A host where every condition holds.
HostState ready_host() {
    // The tests start from this state and change what they are about, so a failing check can be
    // put down to that change. A new condition needs a passing value here, or unrelated rows will
    // start to fail.
    HostState h;
    h.present = true;
    h.up = true;
    h.addresses = {{0x0A4D0002, 24}};
    h.rp_all = 0;
    h.rp_interface = 0;
    // This is exactly what one second at 50 Mbit/s needs, with nothing to spare: one byte less
    // fails the buffer check further down.
    h.rmem_max = 6250000;
    // The state says that the ruleset could be read. With an empty list in it there is no chain on
    // the input hook, so nothing can drop the data.
    h.firewall.state = Firewall::State::listed;
    h.firewall.ruleset = {{"nftables", json::array()}};
    return h;
}

Wanted wanted() {
    // The address matches the one in ready_host(), prefix included. Fields not set here keep their
    // defaults; the rules and messages expected below show the interface as ovexd.
    Wanted w;
    w.address = {0x0A4D0002, 24};
    w.ports = {5000};
    return w;
}

// ---- firewall -------------------------------------------------------------------------

json iifname(const json &right) {
    // This and the next helpers build pieces of a rule in the JSON form nft prints. The right side
    // may be a plain value, a set or a name with a trailing "*", so it is passed in as JSON.
    return {{"match", {{"op", "=="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", right}}}};
}
// The right side can be one port, a range or a set that mixes both.
json dport(const json &right) {
    return {{"match",
             {{"op", "=="}, {"left", {{"payload", {{"protocol", "udp"}, {"field", "dport"}}}}}, {"right", right}}}};
}
// The protocol can be given by name or by number; the rows below use "igmp", "tcp" and 2.
json ip_protocol(const json &right) {
    return {{"match",
             {{"op", "=="}, {"left", {{"payload", {{"protocol", "ip"}, {"field", "protocol"}}}}}, {"right", right}}}};
}
// nft writes a verdict as an object with a null value, {"accept": null}.
json verdict(const char *name) { return {{name, nullptr}}; }
const json accept = verdict("accept");
// A counter neither matches nor decides, so a rule that contains one must be judged as if it were
// not there.
const json counter = {{"counter", {{"packets", 0}, {"bytes", 0}}}};
// Whether this matches depends on who sends the packet, which the check cannot know. It stands for
// conditions that must not be taken as fulfilled.
const json saddr = {
    {"match",
     {{"op", "=="}, {"left", {{"payload", {{"protocol", "ip"}, {"field", "saddr"}}}}}, {"right", "198.51.100.7"}}}};

// An empty hook and policy stand for a chain that is reached only by jump or goto. Such a chain
// decides nothing by itself; at its end the caller or the policy takes over.
json chain(const std::string &family, const std::string &name, const std::string &hook, const std::string &policy) {
    return {{"chain",
             {{"family", family},
              {"table", "filter"},
              {"name", name},
              {"handle", 1},
              {"type", "filter"},
              {"hook", hook},
              {"prio", 0},
              {"policy", policy}}}};
}
// A rule belongs to its chain by family, table and chain name. A rule naming a chain that was not
// listed therefore has no effect on the others, which one row below relies on.
json rule(const std::string &family, const std::string &name, const json &expr) {
    return {{"rule", {{"family", family}, {"table", "filter"}, {"chain", name}, {"handle", 2}, {"expr", expr}}}};
}
json ruleset(const std::vector<json> &items) {
    // nft puts a metainfo object at the head of the list, so the walk has to pass over items that
    // are neither chains nor rules.
    json list = json::array({{{"metainfo", {{"version", "1.0.6"}, {"json_schema_version", 1}}}}});
    for (const json &i : items) list.push_back(i);
    return {{"nftables", list}};
}
// An inet input chain dropping by policy, with these rules.
json dropping(const std::vector<json> &exprs) {
    // The chain comes first and the rules follow in the given order, which matters because the
    // first verdict reached decides.
    std::vector<json> items{chain("inet", "input", "input", "drop")};
    for (const json &e : exprs) items.push_back(rule("inet", "input", e));
    return ruleset(items);
}

// This joins the two steps of the firewall check: the ruleset is walked for the wanted traffic,
// then reduced to the chains that still hold something back. A chain that lets everything through
// does not appear, so an empty result means nothing is missing.
std::vector<DropChain> lacking(const json &ruleset, const std::vector<std::uint16_t> &ports) {
    Wanted w;
    w.address = {0x0A4D0002, 24};
    w.ports = ports;
    return drop_chains(walk_firewall(ruleset, w), w);
}

TEST(NetFirewall, WhatEachChainLacks) {
    // The two ports are chosen to be told apart: 5000 is met by a single value, while 6005 lies
    // inside the range 6000 to 6010 of the set below.
    const std::vector<std::uint16_t> ports = {5000, 6005};
    const json set_range = {{"set", json::array({5000, {{"range", {6000, 6010}}}})}};
    const json igmp_rule = json::array({iifname("ovexd"), ip_protocol("igmp"), accept});
    // A pair of rows shows why the kind of jump matters. Both run through an empty chain g and
    // have a drop rule after the jump. After goto, the end of g leads to the accept policy and the
    // drop is never reached. After jump, processing returns to the next rule, so the drop takes
    // both ports and IGMP.
    const struct {
        const char *what;
        // Rules that match only sometimes do not count as letting data through: a rate limit, a
        // source address, another interface or another protocol leaves the chain lacking as if the
        // rule were not there.
        json ruleset;
        // An entry gives family, table and chain, then the ports that do not get through, then
        // whether IGMP is held back. For example, a range of 5000 to 6004 includes both ends, so
        // 6005 is left, while "< 6005" admits 5000 and leaves 6005 too.
        std::vector<DropChain> want;
    } rows[] = {
        {"no tables", ruleset({}), {}},
        {"policy accept", ruleset({chain("inet", "input", "input", "accept")}), {}},
        {"forward hook", ruleset({chain("inet", "fwd", "forward", "drop")}), {}},
        {"ip6 family", ruleset({chain("ip6", "input", "input", "drop")}), {}},
        {"nothing accepted", dropping({}), {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"ip family", ruleset({chain("ip", "in", "input", "drop")}), {{"ip", "filter", "in", {5000, 6005}, true}}},
        {"one port", dropping({{iifname("ovexd"), dport(5000), accept}}), {{"inet", "filter", "input", {6005}, true}}},
        {"set with range and igmp", dropping({{iifname("ovexd"), dport(set_range), counter, accept}, igmp_rule}), {}},
        {"range ends",
         dropping({{dport({{"set", json::array({{{"range", {5000, 6004}}}})}}), accept}}),
         {{"inet", "filter", "input", {6005}, true}}},
        {"range up to the port",
         dropping({{dport({{"range", {5000, 6005}}}), accept}}),
         {{"inet", "filter", "input", {}, true}}},
        {"rate limited",
         dropping({{iifname("ovexd"), {{"limit", {{"rate", 10}, {"per", "second"}}}}, dport(set_range), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"another interface",
         dropping({{iifname("eth0"), dport(set_range), accept}, {iifname("eth0"), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"interface set and wildcard",
         dropping(
             {{iifname({{"set", {"lo", "ovexd"}}}), dport(5000), accept}, {iifname("ovex*"), dport(6005), accept}}),
         {{"inet", "filter", "input", {}, true}}},
        {"any interface", dropping({{dport(set_range), accept}}), {{"inet", "filter", "input", {}, true}}},
        {"the interface, anything", dropping({{iifname("ovexd"), accept}}), {}},
        {"accept everything", dropping({{accept}}), {}},
        {"igmp by number",
         dropping({{iifname("ovexd"), ip_protocol(2), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, false}}},
        {"another protocol",
         dropping({{iifname("ovexd"), ip_protocol("tcp"), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"source condition not understood",
         dropping({{iifname("ovexd"), saddr, dport(set_range), accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"not another interface",
         dropping({{{{"match", {{"op", "!="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", "eth0"}}}},
                    dport(set_range),
                    accept}}),
         {{"inet", "filter", "input", {}, true}}},
        {"not this interface",
         dropping(
             {{{{"match", {{"op", "!="}, {"left", {{"meta", {{"key", "iifname"}}}}}, {"right", "ovexd"}}}}, accept}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"port below",
         dropping(
             {{{{"match",
                 {{"op", "<"}, {"left", {{"payload", {{"protocol", "udp"}, {"field", "dport"}}}}}, {"right", 6005}}}},
               accept}}),
         {{"inet", "filter", "input", {6005}, true}}},
        {"drop verdict",
         dropping({{iifname("ovexd"), dport(set_range), verdict("drop")}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"jump to no chain",
         dropping({{iifname("ovexd"), {{"jump", {{"target", "data"}}}}}}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"goto back to the policy",
         ruleset({chain("inet", "input", "input", "accept"), chain("inet", "g", "", ""),
                  rule("inet", "input", {{{"goto", {{"target", "g"}}}}}), rule("inet", "input", {verdict("drop")})}),
         {}},
        {"jump back to the next rule",
         ruleset({chain("inet", "input", "input", "accept"), chain("inet", "g", "", ""),
                  rule("inet", "input", {{{"jump", {{"target", "g"}}}}}), rule("inet", "input", {verdict("drop")})}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"rule of another chain",
         ruleset({chain("inet", "input", "input", "drop"), rule("inet", "other", {accept})}),
         {{"inet", "filter", "input", {5000, 6005}, true}}},
        {"two chains",
         ruleset({chain("ip", "a", "input", "drop"), chain("inet", "b", "input", "drop"),
                  rule("inet", "b", {iifname("ovexd"), dport(5000), accept}), rule("inet", "b", igmp_rule)}),
         {{"ip", "filter", "a", {5000, 6005}, true}, {"inet", "filter", "b", {6005}, false}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(lacking(row.ruleset, ports), row.want) << row.ruleset.dump();
    }
    // A document without the expected object yields no chains instead of an exception.
    EXPECT_TRUE(lacking(json::parse("[]"), ports).empty());
}

// A ruleset as nft -j list ruleset printed it, loaded from the .nft file beside it.
json nft_listing(const std::string &name) {
    std::ifstream in(std::string(RONDEL_FIXTURES) + "/net/firewall/" + name + ".json");
    // A missing fixture is recorded as a failure here. The parse below does not throw on bad input
    // but gives a discarded value, so the test goes on and reports the file's name.
    EXPECT_TRUE(in) << name;
    return json::parse(in, nullptr, false);
}

// These are the two ports that the expected messages and rules for the fixtures speak of, so they
// cannot be changed here alone.
Wanted two_ports() {
    Wanted w;
    w.address = {0x0A4D0002, 24};
    w.ports = {5000, 5001};
    return w;
}

// The comment is what marks a rule as written by setup; the plan uses it to tell these rules from
// the host's own. The leading blank is there because the text is appended to a finished rule.
const std::string ours = " comment \"varo net setup\"";
const std::string accept_ports = "iifname \"ovexd\" udp dport { 5000, 5001 } accept" + ours;
const std::string accept_igmp = "iifname \"ovexd\" ip protocol igmp accept" + ours;

TEST(NetFirewall, RuleSetsJudgedByTheirRules) {
    // "insert" puts the rule at the head of the chain. Appended at the end, it would come after a
    // reject or drop that already decided the packet.
    const std::string in = "insert rule inet filter input ";
    // Ports and IGMP are judged separately. In "jump_to_drop" port 5000 already passes, so the new
    // rule names 5001 alone; for "firewalld" only the IGMP rule is needed. Where a rule lies
    // beyond the model the answer is "cannot tell", which counts as failed, and the accept rules
    // go in front of it so that it no longer matters.
    const struct {
        const char *file;
        bool ok;
        std::vector<std::string> says;  // in the check's detail
        std::vector<std::string> rules; // what setup inserts (file and live)
    } rows[] = {
        {"reject_at_end",
         false,
         {"chain inet filter input drops UDP port 5000, 5001 and IGMP on ovexd (rule `reject` (handle 6))"},
         {in + accept_ports, in + accept_igmp}},
        {"drop_before_accept",
         false,
         {"chain inet filter input drops UDP port 5000, 5001 and IGMP on ovexd (rule `iifname \"ovexd\" drop` (handle "
          "2))"},
         {in + accept_ports, in + accept_igmp}},
        {"accept_before_drop",
         true,
         {"every nftables base chain on the input hook lets UDP port 5000, 5001 and IGMP on ovexd through"},
         {}},
        {"jump_to_drop",
         false,
         {"chain inet filter input drops UDP port 5001 and IGMP on ovexd (rule `drop` (handle 4) in chain inet filter "
          "data)"},
         {in + "iifname \"ovexd\" udp dport { 5001 } accept" + ours, in + accept_igmp}},
        {"jump_return", true, {}, {}},
        {"ip_family",
         false,
         {"chain ip filter input drops UDP port 5001 and IGMP on ovexd (policy drop)"},
         {"insert rule ip filter input iifname \"ovexd\" udp dport { 5001 } accept" + ours,
          "insert rule ip filter input " + accept_igmp}},
        {"mark",
         false,
         {"cannot tell whether chain inet filter input lets UDP port 5000, 5001 and IGMP on ovexd through: "
          "rule `meta mark 1 accept` (handle 3) is beyond what the check models"},
         {in + accept_ports, in + accept_igmp}},
        {"two_base_chains",
         false,
         {"chain ip late input drops UDP port 5000 and IGMP on ovexd (policy drop)"},
         {"insert rule ip late input iifname \"ovexd\" udp dport { 5000 } accept" + ours,
          "insert rule ip late input " + accept_igmp}},
        {"firewalld",
         false,
         {"chain inet firewalld filter_INPUT drops IGMP on ovexd (rule `reject` (handle 12))"},
         {"insert rule inet firewalld filter_INPUT " + accept_igmp}},
        {"unreadable_set",
         false,
         {"cannot tell whether chain inet filter input lets UDP port 5000, 5001 on ovexd through: "
          "rule `iifname \"ovexd\" udp dport @open accept` (handle 4) is beyond",
          "cannot tell whether chain inet filter input lets IGMP on ovexd through: "
          "rule `ip saddr 192.0.2.0/24 drop` (handle 3) is beyond"},
         {in + accept_ports, in + accept_igmp}},
        {"either_way", true, {}, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        HostState host = ready_host();
        // Only the ruleset is replaced, so the other four conditions still hold and the overall
        // status reflects the firewall alone.
        host.firewall.ruleset = nft_listing(row.file);
        const auto checks = run_checks(host, two_ports());
        const Check &firewall = checks[3];
        // The check is picked by its position, so its name is asserted first; a changed order
        // would otherwise compare the wrong detail.
        ASSERT_EQ(firewall.name, "firewall");
        EXPECT_EQ(firewall.ok, row.ok) << firewall.detail;
        EXPECT_EQ(check_status(checks), row.ok ? 0 : 13);
        for (const std::string &s : row.says) EXPECT_NE(firewall.detail.find(s), std::string::npos) << firewall.detail;
        // The word "every" belongs to the message of a pass. It must not turn up when one chain
        // passes and another does not.
        if (!row.ok) {
            EXPECT_EQ(firewall.detail.find("every"), std::string::npos) << firewall.detail;
        }
        // The dry run's plan and the file agree: no earlier run left rules here.
        const FirewallPlan plan = firewall_plan(host.firewall.ruleset, two_ports());
        // Live rules are those to insert into the running firewall, file rules those the rules
        // file has to hold. They are equal here because the fixtures contain nothing that setup
        // inserted before.
        EXPECT_EQ(plan.live_rules, row.rules);
        EXPECT_EQ(plan.file_rules, row.rules);
        // The hint shown to the user must carry the same rules that setup would insert, so that
        // following it by hand gives the same result.
        for (const std::string &r : row.rules) EXPECT_NE(firewall.fix.find(r), std::string::npos) << firewall.fix;
    }
}

TEST(NetFirewall, RulesOfAnEarlierSetupStayInTheFile) {
    HostState host = ready_host();
    host.firewall.ruleset = nft_listing("earlier_setup");
    const auto checks = run_checks(host, two_ports());
    // The earlier rules already let the data through, so the check passes and nothing is missing
    // in the running firewall.
    EXPECT_TRUE(checks[3].ok) << checks[3].detail;
    const FirewallPlan plan = firewall_plan(host.firewall.ruleset, two_ports());
    const std::string in = "insert rule inet filter input ";
    // The file still lists both rules although nothing is missing. If it were built only from what
    // is missing, running setup a second time would empty it.
    EXPECT_EQ(plan.file_rules, (std::vector<std::string>{in + accept_ports, in + accept_igmp}));
    EXPECT_EQ(plan.live_rules, std::vector<std::string>{});
    // Another port since: the file holds the new set, live only the port missing.
    Wanted more = two_ports();
    // Growing from two ports to three separates the two lists: the file gets one rule with 5000,
    // 5001 and 5002, while the running firewall needs a rule for 5002 only.
    more.ports = {5000, 5001, 5002};
    const FirewallPlan grown = firewall_plan(host.firewall.ruleset, more);
    EXPECT_EQ(grown.file_rules,
              (std::vector<std::string>{in + "iifname \"ovexd\" udp dport { 5000, 5001, 5002 } accept" + ours,
                                        in + accept_igmp}));
    EXPECT_EQ(grown.live_rules, std::vector<std::string>{in + "iifname \"ovexd\" udp dport { 5002 } accept" + ours});

    // Rules without the comment are the host's own, unless the file holds them.
    const json plain = nft_listing("earlier_setup_plain");
    // The rule texts an earlier file held, without the comment. They are the only evidence that
    // the uncommented rules in the firewall came from setup.
    const std::vector<std::string> old_file = {in + "iifname \"ovexd\" udp dport { 5000, 5001 } accept",
                                               in + "iifname \"ovexd\" ip protocol igmp accept"};
    // Once recognised through the old file, the rules are written anew with the comment, so the
    // next run can tell them by that alone.
    EXPECT_EQ(firewall_plan(plain, two_ports(), old_file).file_rules, plan.file_rules);
    EXPECT_EQ(firewall_plan(plain, two_ports(), old_file).live_rules, std::vector<std::string>{});
    // Without the old file the same rules count as the host's own. They already let the data
    // through, so setup has nothing to add and claims none of them.
    EXPECT_EQ(firewall_plan(plain, two_ports()).file_rules, std::vector<std::string>{});
}

TEST(NetFirewall, RulesForWhatIsMissing) {
    Wanted w;
    w.ports = {5000, 6000};
    // The chains are built by hand: one lacks port 6000 but passes IGMP, the other lacks only
    // IGMP. Each gets just the rule it needs, with its own family, table and chain name, and an
    // empty port list produces no port rule.
    const std::vector<DropChain> chains = {{"inet", "filter", "input", {6000}, false}, {"ip", "fw", "in", {}, true}};
    EXPECT_EQ(
        firewall_rules(chains, w),
        (std::vector<std::string>{"insert rule inet filter input iifname \"ovexd\" udp dport { 6000 } accept" + ours,
                                  "insert rule ip fw in iifname \"ovexd\" ip protocol igmp accept" + ours}));
    // An empty rule list still gives a file, with a note instead of rules.
    EXPECT_NE(nft_file({}).find("nothing to let through"), std::string::npos);
}

// ---- conditions -----------------------------------------------------------------------

TEST(NetCheck, EachConditionFailsWithItsOwnStatus) {
    // The statuses 10 to 14 follow the order of the checks. For rp_filter the higher of the "all"
    // and interface values applies: 1 on all with 2 on the interface is loose. Loose filtering
    // needs some route back to the sender, so it passes with a default route and fails without
    // one; strict fails either way.
    const struct {
        const char *what;
        // Each change is applied to a fresh ready host, so the rows do not affect one another and
        // can be reordered.
        std::function<void(HostState &)> change;
        int status;
        const char *failing; // "" when all pass
    } rows[] = {
        {"ready", [](HostState &) {}, 0, ""},
        {"absent", [](HostState &h) { h.present = false; }, 10, "interface"},
        {"down", [](HostState &h) { h.up = false; }, 10, "interface"},
        {"no address", [](HostState &h) { h.addresses.clear(); }, 11, "address"},
        {"other prefix",
         [](HostState &h) {
             h.addresses = {{0x0A4D0002, 16}};
         },
         11, "address"},
        {"strict on all", [](HostState &h) { h.rp_all = 1; }, 12, "rp_filter"},
        {"strict on interface", [](HostState &h) { h.rp_interface = 1; }, 12, "rp_filter"},
        {"loose without default route", [](HostState &h) { h.rp_interface = 2; }, 12, "rp_filter"},
        {"loose with default route",
         [](HostState &h) {
             h.rp_all = 2;
             h.default_route = true;
         },
         0, ""},
        {"the higher applies",
         [](HostState &h) {
             h.rp_all = 1;
             h.rp_interface = 2;
             h.default_route = true;
         },
         0, ""},
        {"strict with default route",
         [](HostState &h) {
             h.rp_all = 1;
             h.default_route = true;
         },
         12, "rp_filter"},
        {"firewall drops", [](HostState &h) { h.firewall.ruleset = dropping({}); }, 13, "firewall"},
        {"firewall unreadable", [](HostState &h) { h.firewall.state = Firewall::State::unreadable; }, 13, "firewall"},
        {"no nft", [](HostState &h) { h.firewall = Firewall{}; }, 0, ""},
        {"buffer one byte short", [](HostState &h) { h.rmem_max = 6249999; }, 14, "rmem_max"},
        {"buffer unreadable", [](HostState &h) { h.rmem_max.reset(); }, 14, "rmem_max"},
        {"first failing decides",
         [](HostState &h) {
             h.addresses.clear();
             h.rmem_max = 1;
             h.rp_all = 1;
         },
         11, "address"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HostState host = ready_host();
        row.change(host);
        const auto checks = run_checks(host, wanted());
        // All five checks are run even when the first fails, so that one run shows the user
        // everything there is to fix.
        ASSERT_EQ(checks.size(), 5u);
        // The status comes from the first failing check in order. In the last row address,
        // rp_filter and buffer all fail, and the result is the address's 11.
        EXPECT_EQ(check_status(checks), row.status);
        const json document = checks_json(checks, "ovexd");
        EXPECT_SCHEMA_DOCUMENT(document.dump(), "varo-net-check");
        EXPECT_EQ(document["ready"], row.status == 0);
        std::vector<std::string> names;
        for (const json &c : document["checks"]) names.push_back(c["name"]);
        // The names and their order are part of the JSON output that other programs read, so
        // renaming or moving a check is a visible change.
        EXPECT_EQ(names, (std::vector<std::string>{"interface", "address", "rp_filter", "firewall", "rmem_max"}));
        const std::string text = checks_text(checks);
        for (const Check &c : checks) {
            // "ok" is padded to the width of "FAIL" plus a blank, so the names line up in a
            // column.
            EXPECT_NE(text.find(std::string(c.ok ? "ok   " : "FAIL ") + c.name + ": "), std::string::npos) << text;
            EXPECT_EQ(c.fix.empty(), c.ok) << c.name << ": a failure says how to fix it, a pass does not";
        }
        // The test is on the first character: an empty string means that the row expects no
        // failing check.
        if (*row.failing) {
            for (const json &c : document["checks"])
                if (c["name"] == row.failing) {
                    EXPECT_EQ(c["ok"], false);
                }
        }
    }
}

// ---- --live -----------------------------------------------------------------------------

std::string fixture_text(const std::string &name) {
    // The counter files are read as plain text, unlike the JSON firewall fixtures, because the
    // tests edit them before they are parsed.
    std::ifstream in(std::string(RONDEL_FIXTURES) + "/net/counters/" + name);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text of /proc/net/snmp or netstat with one counter of a table raised.
std::string raised(const std::string &text, const std::string &table, const std::string &name, long long by) {
    // Each table is a pair of lines that both start with its name: first the counter names, then
    // the values. The function finds the name's column and changes the value in the same column of
    // the next line, leaving the other lines as they are.
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        // The colon and blank are part of the comparison, so that "Udp" does not match the
        // "UdpLite" table.
        if (lines[i].rfind(table + ": ", 0) != 0) continue;
        std::istringstream names(lines[i]), values(lines[i + 1]);
        std::vector<std::string> n, v;
        for (std::string w; names >> w;) n.push_back(w);
        for (std::string w; values >> w;) v.push_back(w);
        // The table name itself is the first word of both lines, so a position in the names is
        // also the right position in the values.
        const auto at = std::find(n.begin(), n.end(), name);
        // An unknown counter or lines of different length end the search and lead to the failure
        // below, so a misspelt name in a row cannot pass as "nothing changed".
        if (at == n.end() || n.size() != v.size()) break;
        auto &value = v[std::size_t(at - n.begin())];
        value = std::to_string(std::stoll(value) + by);
        lines[i + 1].clear();
        for (const std::string &w : v) lines[i + 1] += (lines[i + 1].empty() ? "" : " ") + w;
        std::string out;
        for (const std::string &l : lines) out += l + '\n';
        // The value line starts with the same table name as the heading, so the search has to stop
        // at the first match and not take it for another heading.
        return out;
    }
    ADD_FAILURE() << "no counter " << table << ' ' << name;
    return text;
}

// A directory of counter files, removed at the end.
class CounterFiles {
  public:
    CounterFiles() {
        // mkdtemp writes the final name into its argument, so this has to be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/varo-counters-XXXXXX";
        if (::mkdtemp(pattern)) dir_ = pattern;
        for (const char *f : {"dev", "snmp", "netstat", "udp", "udp6"}) files_[f] = fixture_text(f);
    }
    ~CounterFiles() {
        // The files have to go first, since rmdir removes only an empty directory.
        for (const auto &[name, text] : files_) ::unlink((dir_ + '/' + name).c_str());
        ::rmdir(dir_.c_str());
    }
    // Copying is ruled out because a copy would share the directory and remove it while the other
    // object still needs it.
    CounterFiles(const CounterFiles &) = delete;
    CounterFiles &operator=(const CounterFiles &) = delete;
    // The contents of the files by name, which the tests change between two reads to play the
    // kernel counting on. The text "<missing>" means that the file should not exist.
    std::map<std::string, std::string> files_;
    // Writes the files as they are now (a missing one left out) and reads them.
    Counters read() {
        for (const auto &[name, text] : files_) {
            const std::string path = dir_ + '/' + name;
            ::unlink(path.c_str());
            // The stream is a temporary that is closed at the end of this statement, so the
            // contents are on disk before the read below. Because the old file was removed first,
            // one now marked missing does not linger from an earlier read.
            if (text != "<missing>") std::ofstream(path) << text;
        }
        return read_counters({dir_}, "ovexd", {5000, 5001});
    }

  private:
    std::string dir_;
};

TEST(NetLive, CountersAreReadFromTheKernelsFiles) {
    CounterFiles files;
    const Counters c = files.read();
    // The fixture starts at 1000 packets and zero for the other counters checked here. The rows of
    // the next test search for the text "1000", so a new fixture must keep that value.
    EXPECT_EQ(c.rx_packets, 1000);
    EXPECT_EQ(c.rx_dropped, 0);
    EXPECT_EQ(c.udp_in, 0);
    EXPECT_EQ(c.reverse_path_drops, 0);
    EXPECT_EQ(c.bound_ports, (std::vector<std::uint16_t>{5000, 5001})); // 5001 on a dual-stack socket (udp6)
    EXPECT_EQ(table_counter(raised(files.files_["snmp"], "Udp", "NoPorts", 7), "Udp", "NoPorts"), 7);
    // A counter that is present and zero is 0, while one that is absent gives no value. The
    // difference decides later between "nothing was dropped" and "cannot tell".
    EXPECT_EQ(table_counter(files.files_["snmp"], "UdpLite", "NoPorts"), 0);
    EXPECT_EQ(table_counter(files.files_["snmp"], "Udp", "NoSuchCounter"), std::nullopt);
    EXPECT_EQ(table_counter(files.files_["netstat"], "TcpExt", "IPReversePathFilter"), 0);
    // A name that is only the beginning of the interface's name must not match its line.
    EXPECT_EQ(interface_counters(files.files_["dev"], "ovex"), std::nullopt);
    // The local address is in hexadecimal with the port after the colon: 0x0035 is 53. The heading
    // line has no such field and is passed over.
    EXPECT_EQ(bound_udp_ports("heading\n 1: 0100007F:0035 00000000:0000 07\n"), std::vector<std::uint16_t>{53});
}

// Each row plays one measuring window: the counters are read, changed as the kernel would have
// changed them, and read again. Only the difference counts, so what happened before the window
// does not matter.
TEST(NetLive, EachCauseIsNamedFromItsCounter) {
    const struct {
        const char *what;
        std::function<void(std::map<std::string, std::string> &)> change; // the files after the window
        int status;
        std::vector<std::string> failing;
        const char *says; // in the first failing finding's line
    } rows[] = {
        {"all fine",
         [](auto &f) {
             // The replacement has the same length, so the columns of the file stay in place. 1000
             // becoming 1100 means that 100 packets arrived in the window.
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1100");
             f["snmp"] = raised(f["snmp"], "Udp", "InDatagrams", 100);
         },
         0,
         {},
         ""},
        {"a tenth in no counter",
         [](auto &f) {
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1100");
             // 100 arrived and 90 reached a socket, so 10 are in no counter. Exactly a tenth is
             // still accepted; the next row has 11 missing and fails.
             f["snmp"] = raised(f["snmp"], "Udp", "InDatagrams", 90);
         },
         0,
         {},
         ""},
        {"more than a tenth in no counter",
         [](auto &f) {
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1100");
             f["snmp"] = raised(f["snmp"], "Udp", "InDatagrams", 89);
         },
         13,
         {"unaccounted"},
         "11 packets of the 100 that arrived on ovexd are in no kernel counter"},
        {"dropped by the firewall",
         [](auto &f) { f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1033"); },
         13,
         {"unaccounted"},
         "33 packets of the 33 that arrived on ovexd are in no kernel counter; 0 datagrams reached UDP sockets"},
        {"reverse-path drops",
         [](auto &f) {
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1033");
             f["netstat"] = raised(f["netstat"], "TcpExt", "IPReversePathFilter", 33);
         },
         12,
         {"rp_filter"},
         "33 datagrams dropped by reverse-path filtering (TcpExt IPReversePathFilter)"},
        {"no socket on the port",
         [](auto &f) {
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1033");
             f["snmp"] = raised(f["snmp"], "Udp", "NoPorts", 33);
             // The table is cut off before its entry 5089, which takes the socket on port 5000
             // with it. Port 5001 stays bound through the udp6 file, so the message names 5000
             // alone.
             f["udp"] = f["udp"].substr(0, f["udp"].find(" 5089:"));
         },
         16,
         {"socket"},
         "no socket is bound on UDP port 5000: 33 datagrams found no socket (Udp NoPorts)"},
        {"receive buffer full",
         [](auto &f) {
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1100");
             // The 40 datagrams are raised in both counters because InErrors includes those lost
             // to a full buffer. Together with the 60 delivered they make up the 100 that arrived,
             // so nothing is unaccounted for.
             f["snmp"] = raised(raised(raised(f["snmp"], "Udp", "InDatagrams", 60), "Udp", "InErrors", 40), "Udp",
                                "RcvbufErrors", 40);
         },
         14,
         {"receive_buffer"},
         "40 datagrams dropped for a full receive buffer (Udp RcvbufErrors)"},
        {"bad checksums",
         [](auto &f) {
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1100");
             // The bad checksum is counted in InErrors as well as in its own counter: 99 delivered
             // and 1 in error make 100.
             f["snmp"] = raised(raised(raised(f["snmp"], "Udp", "InDatagrams", 99), "Udp", "InErrors", 1), "Udp",
                                "InCsumErrors", 1);
         },
         14,
         {"receive_buffer"},
         "1 with a bad checksum (Udp InCsumErrors)"},
        {"not this host's address",
         [](auto &f) {
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1033");
             f["snmp"] = raised(f["snmp"], "Ip", "InAddrErrors", 33);
         },
         11,
         {"address"},
         "33 datagrams came to an address this host does not have"},
        {"no data", [](auto &) {}, 15, {"arrived"}, "0 packets arrived on ovexd in 5.0 s"},
        {"interface gone",
         [](auto &f) { f["dev"] = f["dev"].substr(0, f["dev"].find("  ovexd:")); },
         10,
         {"arrived"},
         "interface ovexd is not present"},
        {"reverse-path counter unreadable",
         [](auto &f) {
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1100");
             f["snmp"] = raised(f["snmp"], "Udp", "InDatagrams", 100);
             // All 100 datagrams arrived, yet the check fails: without this file the drops cannot
             // be ruled out, and an unreadable counter is not taken for zero.
             f["netstat"] = "<missing>";
         },
         12,
         {"rp_filter"},
         "cannot tell: TcpExt IPReversePathFilter"},
        {"the first on the path decides",
         [](auto &f) {
             // 50 filtered, 10 delivered and 40 lost to the buffer account for all 100 packets.
             // Two findings fail, and the status is that of the filter, which a packet meets
             // before it gets to a socket.
             f["dev"] = f["dev"].replace(f["dev"].find("1000"), 4, "1100");
             f["netstat"] = raised(f["netstat"], "TcpExt", "IPReversePathFilter", 50);
             f["snmp"] = raised(raised(raised(f["snmp"], "Udp", "InDatagrams", 10), "Udp", "InErrors", 40), "Udp",
                                "RcvbufErrors", 40);
         },
         12,
         {"rp_filter", "receive_buffer"},
         "50 datagrams dropped by reverse-path filtering"},
    };
    Wanted w = wanted();
    // These must be the ports that CounterFiles::read() asks for, or the bound sockets would be
    // compared with the wrong list.
    w.ports = {5000, 5001};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        CounterFiles files;
        const Counters before = files.read();
        row.change(files.files_);
        const Counters after = files.read();
        const auto findings = live_findings(before, after, w, 5);
        EXPECT_EQ(check_status(findings), row.status);
        std::vector<std::string> failing;
        for (const Check &c : findings)
            if (!c.ok) failing.push_back(c.name);
        // The order is compared too, since the first failing finding sets the exit status.
        EXPECT_EQ(failing, row.failing);
        const std::string text = checks_text(findings);
        if (*row.says) {
            EXPECT_NE(text.find("FAIL " + row.failing.front() + ": "), std::string::npos) << text;
            EXPECT_NE(text.find(row.says), std::string::npos) << text;
        }
        // With the interface gone (10) or no packet arrived (15) there is nothing to trace any
        // further, so "arrived" is the only finding. Otherwise all six are reported, passes
        // included.
        const std::size_t expected = row.status == 10 || row.status == 15 ? 1 : 6;
        EXPECT_EQ(findings.size(), expected) << text;
        for (const Check &c : findings) EXPECT_EQ(c.fix.empty(), c.ok) << c.name;
        const json document = live_json(findings, before, after, w, 5);
        EXPECT_SCHEMA_DOCUMENT(document.dump(), "varo-net-check-live");
        EXPECT_EQ(document["ready"], row.status == 0);
    }
}

// ---- files ----------------------------------------------------------------------------

TEST(NetFiles, SysctlsLowerWhatStopsDataAndKeepWhatWasWritten) {
    // The interface's own filter is set to 0 in each row. The "all" value is lowered only where it
    // would stop data: 1, or 2 without a default route. The buffer is raised only if it is too
    // small. A line written earlier is kept, because the live value may look right only thanks to
    // that line.
    const struct {
        const char *what;
        std::function<void(HostState &)> change;
        // What an earlier setup wrote. For the buffer the larger of this and the need applies:
        // 8000000 stays, while 4000000 becomes 6250000.
        std::map<std::string, long long> previous;
        Sysctls want;
    } rows[] = {
        {"ready host", [](HostState &) {}, {}, {{"net.ipv4.conf.ovexd.rp_filter", 0}}},
        {"strict all",
         [](HostState &h) { h.rp_all = 1; },
         {},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.ipv4.conf.all.rp_filter", 0}}},
        {"loose all, no default route",
         [](HostState &h) { h.rp_all = 2; },
         {},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.ipv4.conf.all.rp_filter", 0}}},
        {"loose all, default route",
         [](HostState &h) {
             h.rp_all = 2;
             h.default_route = true;
         },
         {},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}}},
        {"all lowered earlier",
         [](HostState &) {},
         {{"net.ipv4.conf.all.rp_filter", 0}},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.ipv4.conf.all.rp_filter", 0}}},
        {"small buffer",
         [](HostState &h) { h.rmem_max = 212992; },
         {},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.core.rmem_max", 6250000}}},
        {"buffer raised earlier, more then",
         [](HostState &) {},
         {{"net.core.rmem_max", 8000000}},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.core.rmem_max", 8000000}}},
        {"buffer raised earlier, less then",
         [](HostState &) {},
         {{"net.core.rmem_max", 4000000}},
         {{"net.ipv4.conf.ovexd.rp_filter", 0}, {"net.core.rmem_max", 6250000}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        HostState host = ready_host();
        row.change(host);
        const Sysctls got = wanted_sysctls(host, wanted(), row.previous);
        // "ready host" and "all lowered earlier" have the same live state and differ only in the
        // earlier file, which is what brings the second line back.
        EXPECT_EQ(got, row.want);
        // What the file says is what it is read back as.
        const auto read = parse_sysctl_file(sysctl_file(wanted(), got));
        // The list is turned into a map for the comparison because reading a file back gives keys
        // and values without their order.
        const std::map<std::string, long long> written(got.begin(), got.end());
        EXPECT_EQ(read, written);
    }
    // The key is written with slashes, since the dot in eth0.100 would otherwise be taken for a
    // separator between parts of the key.
    EXPECT_EQ(rp_filter_key("eth0.100"), "net/ipv4/conf/eth0.100/rp_filter");
    // Of these lines two count. Comments with "#" or ";", blank lines, a value that is not a
    // number and a line without "=" are passed over; blanks around the "=" and a leading "-" are
    // dropped.
    EXPECT_EQ(parse_sysctl_file("# c\n; c\n\n-net.core.rmem_max = 5\n a.b=7 \nx = y\nz\n"),
              (std::map<std::string, long long>{{"net.core.rmem_max", 5}, {"a.b", 7}}));
}

TEST(NetFiles, NetworkdFileAndPlaces) {
    Wanted w = wanted();
    // Another name than the default, so that a file with the interface name written in as a
    // constant would be noticed.
    w.interface = "dvb0";
    const std::string text = networkd_file(w);
    // The pieces contain their line breaks, so each key is checked to stand directly under its
    // section heading and not merely somewhere in the file.
    for (const char *line :
         {"[Match]\nName=dvb0\n", "[Network]\nAddress=10.77.0.2/24\nDHCP=no\n", "RequiredForOnline=no\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    // The root ends in a slash and the result must not have two. Only the networkd file carries
    // the interface in its name; the sysctl and nft files are the same whichever interface is set
    // up.
    const Paths p = paths_under("/tmp/r/", "dvb0");
    EXPECT_EQ(p.networkd, "/tmp/r/etc/systemd/network/50-rondel-dvb0.network");
    EXPECT_EQ(p.sysctl, "/tmp/r/etc/sysctl.d/60-rondel.conf");
    EXPECT_EQ(p.nft, "/tmp/r/etc/rondel/rondel.nft");
    // An empty root means the real system, so the path has to start at "/" and not become
    // relative.
    EXPECT_EQ(paths_under("", "ovexd").sysctl, "/etc/sysctl.d/60-rondel.conf");
}

} // namespace
