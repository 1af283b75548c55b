// The nftables firewall as varo net sees it (firewall.h): each packet the
// card sends walked through the base chains on the input hook, read from
// nft's JSON listing, and the rules that let it through.
#include "net/firewall.h"

#include <arpa/inet.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>

namespace cli::net {

namespace {

using nlohmann::json;

// ---- the packet ---------------------------------------------------------------------

constexpr int udp_number = 17;
constexpr int igmp_number = 2;

// All that the walk knows of a packet. The sender's address and port are not held, so a match on
// them cannot be decided. For IGMP dport stays 0 and field_of never hands it out.
struct Packet {
    std::string interface;
    int protocol = udp_number;
    std::uint32_t daddr = 0;
    std::uint16_t dport = 0; ///< UDP only
    std::string pkttype;     ///< "host" or "multicast"
};

// Three answers to "does this match": the walk says "cannot tell" on the third.
enum class Tri { no, yes, unknown };

Tri tri(bool b) { return b ? Tri::yes : Tri::no; }

// A field of the packet as a match reads it: its value, absent (a header the
// packet does not have: the match is false either way) or not modelled.
enum class Type { name, protocol, port, address, word, ct_status };
// A default Field is unknown, which unknown_field relies on. The JSON type of value follows type:
// a string for name, word and address, an integer for protocol and port, null for ct_status.
// element_holds reads it accordingly, so a new type needs a case there.
struct Field {
    enum class Kind { known, absent, unknown } kind = Kind::unknown;
    Type type = Type::word;
    json value;
};
Field known(Type t, json v) { return {Field::Kind::known, t, std::move(v)}; }
Field absent() { return {Field::Kind::absent, Type::word, nullptr}; }
Field unknown_field() { return {}; }

// Takes a number or a name, so both spellings of a protocol compare equal. A name outside the
// table gives nothing, which callers treat as cannot tell and not as a mismatch.
std::optional<int> protocol_number(const json &v) {
    if (v.is_number_integer()) return v.get<int>();
    if (!v.is_string()) return std::nullopt;
    static const std::map<std::string, int> names = {
        {"icmp", 1}, {"igmp", 2}, {"tcp", 6},        {"udp", 17},    {"dccp", 33},  {"ipv6", 41},     {"gre", 47},
        {"esp", 50}, {"ah", 51},  {"ipv6-icmp", 58}, {"icmpv6", 58}, {"sctp", 132}, {"udplite", 136}, {"comp", 108},
    };
    const auto found = names.find(v.get<std::string>());
    if (found == names.end()) return std::nullopt;
    return found->second;
}

// The result is in host byte order, which the numeric range comparisons and masks in element_holds
// depend on. Text that is not a dotted IPv4 address gives nothing.
std::optional<std::uint32_t> address_of(const json &v) {
    if (!v.is_string()) return std::nullopt;
    in_addr a{};
    if (inet_pton(AF_INET, v.get<std::string>().c_str(), &a) != 1) return std::nullopt;
    return ntohl(a.s_addr);
}

// The field a match's left side reads, for this packet.
Field field_of(const json &left, const Packet &p) {
    if (!left.is_object() || left.size() != 1) return unknown_field();
    if (left.contains("meta") && left["meta"].is_object()) {
        const std::string key = left["meta"].value("key", "");
        // Both keys are answered with the interface's name, so an index match in the listing is
        // compared by name as well.
        if (key == "iifname" || key == "iif") return known(Type::name, p.interface);
        if (key == "l4proto") return known(Type::protocol, p.protocol);
        // The packets are all IPv4, so these two answers are constants.
        if (key == "nfproto") return known(Type::word, "ipv4");
        if (key == "protocol") return known(Type::word, "ip");
        if (key == "pkttype") return known(Type::word, p.pkttype);
        return unknown_field(); // marks, users, times, interface types...
    }
    if (left.contains("payload") && left["payload"].is_object()) {
        const json &pl = left["payload"];
        if (!pl.contains("protocol")) return unknown_field(); // raw offsets
        const std::string protocol = pl.value("protocol", "");
        const std::string field = pl.value("field", "");
        if (protocol == "ip") {
            if (field == "protocol") return known(Type::protocol, p.protocol);
            // Passed on as dotted text; element_holds turns it back into a number with address_of.
            if (field == "daddr") return known(Type::address, ipv4_dotted(p.daddr));
            return unknown_field(); // the sender's address, lengths, flags
        }
        // An IPv4 packet has none of these headers. Absent, and not unknown, lets the walk skip
        // such a rule for certain.
        if (protocol == "ip6" || protocol == "icmpv6" || protocol == "arp") return absent();
        if (protocol == "th") {
            // The th form names no protocol, so the port can be given for the UDP packets alone;
            // for IGMP the match stays undecided.
            if (p.protocol == udp_number && field == "dport") return known(Type::port, p.dport);
            return unknown_field();
        }
        // Wrapped as JSON because protocol_number takes a listing value. For a UDP packet "tcp
        // dport" gives 6 against 17, hence absent; for the IGMP packet "udp dport" is absent in
        // the same way.
        const json name = protocol;
        const auto number = protocol_number(name);
        if (!number) return unknown_field();
        if (*number != p.protocol) return absent(); // "tcp dport 22" implies TCP
        if (protocol == "udp" && field == "dport") return known(Type::port, p.dport);
        return unknown_field(); // the sender's port, IGMP's fields
    }
    if (left.contains("ct") && left["ct"].is_object()) {
        const json &ct = left["ct"];
        // The data is never answered: every datagram of it is in state new.
        if (ct.value("key", "") == "state" && !ct.contains("dir")) return known(Type::word, "new");
        // ... unanswered, not expected by a helper, and not translated.
        if (ct.value("key", "") == "status" && !ct.contains("dir")) return known(Type::ct_status, nullptr);
        return unknown_field();
    }
    return unknown_field();
}

// Whether one element (a value, a range, a prefix) holds the field's value.
Tri element_holds(const Field &f, const json &e) {
    // nft wraps an element in an elem object when it carries extras such as a comment or a
    // counter; the value itself is in val.
    if (e.is_object() && e.contains("elem") && e["elem"].is_object() && e["elem"].contains("val"))
        return element_holds(f, e["elem"]["val"]);
    switch (f.type) {
    case Type::name:
        if (!e.is_string()) return Tri::unknown;
        {
            const std::string pattern = e.get<std::string>(), name = f.value.get<std::string>();
            // A trailing star is nft's name wildcard: "ovex*" holds every name that starts with
            // "ovex". The rfind from position 0 is a starts-with test.
            if (!pattern.empty() && pattern.back() == '*')
                return tri(name.rfind(pattern.substr(0, pattern.size() - 1), 0) == 0);
            return tri(pattern == name);
        }
    case Type::protocol: {
        const auto n = protocol_number(e);
        return n ? tri(*n == f.value.get<int>()) : Tri::unknown;
    }
    case Type::port: {
        const long long port = f.value.get<long long>();
        if (e.is_number_integer()) return tri(e.get<long long>() == port);
        // Both ends belong to the range: 5000-5010 holds 5000 and 5010. A port given in another
        // form, such as a service name, cannot be told.
        if (e.is_object() && e.contains("range") && e["range"].is_array() && e["range"].size() == 2 &&
            e["range"][0].is_number_integer() && e["range"][1].is_number_integer())
            return tri(e["range"][0].get<long long>() <= port && port <= e["range"][1].get<long long>());
        return Tri::unknown;
    }
    case Type::address: {
        const auto a = address_of(f.value);
        if (!a) return Tri::unknown;
        if (const auto b = address_of(e)) return tri(*a == *b);
        if (e.is_object() && e.contains("prefix") && e["prefix"].is_object()) {
            const auto base = address_of(e["prefix"].value("addr", json()));
            const json len = e["prefix"].value("len", json());
            // The length is checked before netmask sees it; outside 0 to 32 the element counts as
            // unreadable.
            if (!base || !len.is_number_integer() || len.get<int>() < 0 || len.get<int>() > 32) return Tri::unknown;
            // Both sides are masked, so host bits in the listed address do not matter. A length of
            // 24 compares the upper 24 bits.
            return tri((*a & netmask(len.get<int>())) == (*base & netmask(len.get<int>())));
        }
        if (e.is_object() && e.contains("range") && e["range"].is_array() && e["range"].size() == 2) {
            const auto low = address_of(e["range"][0]), high = address_of(e["range"][1]);
            if (!low || !high) return Tri::unknown;
            return tri(*low <= *a && *a <= *high);
        }
        return Tri::unknown;
    }
    case Type::word: return e.is_string() ? tri(e == f.value) : Tri::unknown;
    case Type::ct_status: {
        static const std::set<std::string> unset = {"expected", "seen-reply", "assured", "snat", "dnat", "dying"};
        // The question is reversed here: the packet has no value to compare, but for the listed
        // flags it is known that they are not set. Another flag gives unknown, so the answer is
        // never yes.
        return e.is_string() && unset.count(e.get<std::string>()) ? Tri::no : Tri::unknown;
    }
    }
    return Tri::unknown;
}

// The named sets and maps of the ruleset, by family, table and name.
using Key = std::tuple<std::string, std::string, std::string>;

// Points into the JSON listing instead of copying rules and sets, so the listing must outlive the
// Ruleset. Rules keep the order of the listing, which is the order the walk tries them in.
struct Ruleset {
    struct Chain {
        std::string family, table, name;
        std::vector<const json *> rules;
    };
    std::map<Key, Chain> chains;
    std::map<Key, const json *> sets; ///< "set" and "map" objects
};

// Whether any element of a list holds the value: yes at the first that
// does, unknown when one before it cannot be read.
Tri any_holds(const Field &f, const json &elements) {
    bool doubt = false;
    for (const json &e : elements) {
        const Tri t = element_holds(f, e);
        if (t == Tri::yes) return doubt ? Tri::unknown : Tri::yes;
        if (t == Tri::unknown) doubt = true;
    }
    // Without a hit, a single unreadable element leaves the answer open, since it may have held
    // the value. An empty list gives a plain no.
    return doubt ? Tri::unknown : Tri::no;
}

// The elements of a named set the listing shows in full; nothing when its
// contents change by themselves (timeouts, sets filled from the packet path)
// or its elements are concatenations.
std::optional<json> named_set(const Ruleset &r, const std::string &family, const std::string &table,
                              const std::string &name) {
    // Looked up in the family and table of the rule that names it, because nft sets belong to a
    // table. Returning nothing makes a match unknown.
    const auto found = r.sets.find({family, table, name});
    if (found == r.sets.end()) return std::nullopt;
    const json &s = *found->second;
    // A concatenated type is listed as an array instead of a string, so this test turns such sets
    // away.
    if (!s.contains("type") || !s["type"].is_string()) return std::nullopt;
    if (s.contains("flags") && s["flags"].is_array())
        for (const json &flag : s["flags"])
            if (flag == "dynamic" || flag == "timeout") return std::nullopt;
    // A set listed without elements is empty, which is a definite answer: "in" fails and "!="
    // succeeds.
    if (!s.contains("elem")) return json::array();
    if (!s["elem"].is_array()) return std::nullopt;
    return s["elem"];
}

// ---- the rules as text ----------------------------------------------------------------

std::string value_text(const json &v, bool quote) {
    // Writes a JSON value the way nft's rule syntax does. Messages show it, but is_ours also
    // compares the result with lines from an earlier file, so a change in spacing or quoting stops
    // those rules from being recognised.
    if (v.is_string()) return quote ? '"' + v.get<std::string>() + '"' : v.get<std::string>();
    if (v.is_number()) return v.dump();
    if (v.is_array()) {
        std::string t;
        // Flag lists are joined without a space, as in "established,related", while the members of
        // a set below get a comma and a space.
        for (const json &e : v) t += (t.empty() ? "" : ",") + value_text(e, quote);
        return t;
    }
    if (v.is_object() && v.size() == 1) {
        const std::string key = v.begin().key();
        const json &inner = v.begin().value();
        if (key == "set" && inner.is_array()) {
            std::string t;
            for (const json &e : inner) t += (t.empty() ? "" : ", ") + value_text(e, quote);
            return "{ " + t + " }";
        }
        if (key == "range" && inner.is_array() && inner.size() == 2)
            return value_text(inner[0], quote) + '-' + value_text(inner[1], quote);
        if (key == "prefix" && inner.is_object())
            return value_text(inner.value("addr", json()), false) + '/' + inner.value("len", json()).dump();
        if (key == "elem" && inner.is_object()) return value_text(inner.value("val", json()), quote);
    }
    // A form not handled above is shown as raw JSON, so a message still carries the whole content.
    return v.dump();
}

std::string left_text(const json &left) {
    if (left.is_object() && left.size() == 1) {
        const std::string key = left.begin().key();
        const json &inner = left.begin().value();
        if (key == "meta" && inner.is_object()) {
            const std::string k = inner.value("key", "");
            // Interface keys are written bare and other meta keys with the word meta in front:
            // "iifname" but "meta l4proto".
            return k == "iifname" || k == "iif" || k == "oifname" || k == "oif" ? k : "meta " + k;
        }
        if (key == "payload" && inner.is_object() && inner.contains("protocol"))
            return inner.value("protocol", "") + ' ' + inner.value("field", "");
        if (key == "ct" && inner.is_object()) return "ct " + inner.value("key", "");
    }
    return left.dump();
}

std::string expr_text(const json &e) {
    if (!e.is_object() || e.size() != 1) return e.dump();
    const std::string kind = e.begin().key();
    const json &v = e.begin().value();
    if (kind == "match" && v.is_object()) {
        const json left = v.value("left", json());
        const std::string op = v.value("op", "==");
        // Interface names are quoted in nft's syntax, and firewall_rules writes them so; without
        // the quotes its lines would not compare equal in is_ours.
        const bool quote = left.is_object() && left.contains("meta") && left["meta"].is_object() &&
                           (left["meta"].value("key", "") == "iifname" || left["meta"].value("key", "") == "iif");
        // Equality is implied and not printed: a dport match on 5000 and 5001 becomes "udp dport {
        // 5000, 5001 }", the very form firewall_rules writes. Other operators are shown, as in
        // "udp dport != 5000".
        return left_text(left) + (op == "==" || op == "in" ? " " : ' ' + op + ' ') +
               value_text(v.value("right", json()), quote);
    }
    // A plain verdict such as accept has a null value and is just its name. Counters, logs and
    // rejects lose their details here.
    if (v.is_null() || kind == "counter" || kind == "log" || kind == "reject") return kind;
    if ((kind == "jump" || kind == "goto") && v.is_object()) return kind + ' ' + v.value("target", "");
    return kind + ' ' + v.dump();
}

std::string rule_text(const json &rule) {
    std::string text;
    if (rule.contains("expr") && rule["expr"].is_array())
        for (const json &e : rule["expr"]) text += (text.empty() ? "" : " ") + expr_text(e);
    std::string where = "rule `" + text + '`';
    // The handle is the number nft uses to address a rule, so the message points at one rule even
    // when several read the same.
    if (rule.contains("handle")) where += " (handle " + rule["handle"].dump() + ')';
    return where;
}

// ---- the walk -------------------------------------------------------------------------

struct Outcome {
    enum class Kind { accept, drop, back, unknown } kind = Kind::back; ///< back: the chain returns
    std::string by;
};

// Follows one packet through one base chain. from() steps through expressions and rules by
// recursion and hands verdicts to verdict(), verdict maps to vmap() and undecided matches to
// either(); these call from() again for what comes next. An unmodelled part ends in unknown with
// the rule's text, never in a guess. The ruleset and the packet are held by reference and must
// outlive the walk.
class Walker {
  public:
    Walker(const Ruleset &r, const Packet &p, std::string policy) : rules_(r), packet_(p), policy_(std::move(policy)) {}

    /// The base chain's end for the packet, its policy applied.
    Outcome base(const Ruleset::Chain &c) { return from(c, 0, 0, 0); }

  private:
    static constexpr int max_depth = 16;   // nft's own limit on nested jumps
    static constexpr long budget = 100000; // branches over unknown rules double the walk

    const Ruleset &rules_;
    const Packet &packet_;
    const std::string policy_;
    // Counts over the whole walk, across branches and nested chains, so the budget bounds the
    // total work and not each path.
    long steps_ = 0;

    // The end of a chain: the base chain's policy, or back to the rule after the jump.
    Outcome back(int depth) const {
        // At depth 0 there is no caller to return to, so the policy decides. This is why base()
        // never yields back. A policy other than drop accepts.
        if (depth > 0) return {Outcome::Kind::back, ""};
        if (policy_ == "drop") return {Outcome::Kind::drop, "policy drop"};
        return {Outcome::Kind::accept, "policy accept"};
    }

    static std::string in_chain(const Ruleset::Chain &c, int depth) {
        // Empty for the base chain, which chain_findings already names; in a nested chain the
        // reader needs to know where the rule is.
        return depth == 0 ? "" : " in chain " + c.family + ' ' + c.table + ' ' + c.name;
    }
    static Outcome unknown(const Ruleset::Chain &c, const json &rule, int depth) {
        return {Outcome::Kind::unknown, rule_text(rule) + in_chain(c, depth)};
    }

    // The rest of the chain from expression k of rule i, when the expression
    // may or may not match: the same end both ways is an answer.
    Outcome either(const Ruleset::Chain &c, std::size_t i, std::size_t k, int depth) {
        // Explores both possibilities. An undecided match with accept, under an accepting policy,
        // is accept either way. Under a dropping policy the ends differ, and the result is
        // unknown, naming this rule.
        const Outcome matched = from(c, i, k + 1, depth);
        const Outcome passed = from(c, i + 1, 0, depth);
        // The same end may have two causes, and both are then named, joined by "or".
        if (matched.kind == passed.kind && matched.kind != Outcome::Kind::unknown)
            return {matched.kind, matched.by == passed.by ? matched.by : matched.by + " or " + passed.by};
        // A branch that is itself undecided is passed up as it is, so the message names the rule
        // that could not be read further down and not this one.
        if (matched.kind == Outcome::Kind::unknown) return matched;
        if (passed.kind == Outcome::Kind::unknown) return passed;
        return unknown(c, *c.rules[i], depth);
    }

    Tri match(const json &m, const Ruleset::Chain &c) {
        if (!m.is_object() || !m.contains("left") || !m.contains("right")) return Tri::unknown;
        const Field f = field_of(m["left"], packet_);
        // Tested before the operator, because a missing header fails a negated match too: "tcp
        // dport != 22" does not match a UDP packet.
        if (f.kind == Field::Kind::absent) return Tri::no;
        if (f.kind == Field::Kind::unknown) return Tri::unknown;
        const std::string op = m.value("op", "");
        const json &right = m["right"];
        if (op == "<" || op == ">" || op == "<=" || op == ">=") {
            // An ordering is evaluated for ports against a plain integer; other fields stay
            // undecided.
            if (f.type != Type::port || !right.is_number_integer()) return Tri::unknown;
            const long long a = f.value.get<long long>(), b = right.get<long long>();
            return tri(op == "<" ? a < b : op == ">" ? a > b : op == "<=" ? a <= b : a >= b);
        }
        if (op != "==" && op != "in" && op != "!=") return Tri::unknown;
        Tri held;
        if (right.is_string() && right.get<std::string>().rfind('@', 0) == 0) {
            // The name follows the '@' sign. A set whose contents cannot be relied on gives
            // nothing and leaves the match unknown.
            const auto elements = named_set(rules_, c.family, c.table, right.get<std::string>().substr(1));
            held = elements ? any_holds(f, *elements) : Tri::unknown;
        } else if (right.is_object() && right.contains("set") && right["set"].is_array()) {
            held = any_holds(f, right["set"]);
        } else if (right.is_array()) {
            held = any_holds(f, right); // a list of flags, as "ct state established,related"
        } else {
            held = element_holds(f, right);
        }
        // Negation is applied after the whole list is judged: for port 5000, "!= { 5000, 5001 }"
        // finds the value held and so does not match. Unknown stays unknown when negated.
        if (op != "!=" || held == Tri::unknown) return held;
        return held == Tri::yes ? Tri::no : Tri::yes;
    }

    // A verdict statement (accept, drop, jump ...) ending rule i.
    std::optional<Outcome> verdict(const json &e, const Ruleset::Chain &c, std::size_t i, int depth) {
        // The caller must pass an object with exactly one key; from() and vmap() both check this
        // first. Nothing is returned for a statement that is not a verdict, so from() can try
        // other kinds.
        const std::string kind = e.begin().key();
        const json &v = e.begin().value();
        const json &rule = *c.rules[i];
        if (kind == "accept") return Outcome{Outcome::Kind::accept, rule_text(rule) + in_chain(c, depth)};
        // A reject stops the packet just as a drop does; the answer sent to the sender makes no
        // difference here.
        if (kind == "drop" || kind == "reject")
            return Outcome{Outcome::Kind::drop, rule_text(rule) + in_chain(c, depth)};
        // In the base chain this applies the policy; in a nested chain it resumes the caller.
        if (kind == "return") return back(depth);
        if (kind == "continue") return from(c, i + 1, 0, depth);
        if (kind == "jump" || kind == "goto") {
            // The depth test also ends chains that jump to each other in a circle, with unknown as
            // the answer.
            if (!v.is_object() || !v.contains("target") || depth + 1 >= max_depth) return unknown(c, rule, depth);
            // Jump targets live in the same table, so the key takes family and table from the
            // current chain.
            const auto target = rules_.chains.find({c.family, c.table, v.value("target", "")});
            if (target == rules_.chains.end()) return unknown(c, rule, depth);
            const Outcome o = from(target->second, 0, 0, depth + 1);
            // Accept, drop and unknown end the walk at every level; back alone lets this chain go
            // on.
            if (o.kind != Outcome::Kind::back) return o;
            // Back from a jump: the next rule; back from a goto: this chain returns too.
            return kind == "jump" ? from(c, i + 1, 0, depth) : back(depth);
        }
        return std::nullopt;
    }

    // A verdict map: the verdict of the element that holds the key's value;
    // on to the next rule when none does.
    Outcome vmap(const json &v, const Ruleset::Chain &c, std::size_t i, int depth) {
        const json &rule = *c.rules[i];
        if (!v.is_object() || !v.contains("key") || !v.contains("data")) return unknown(c, rule, depth);
        const Field f = field_of(v["key"], packet_);
        // Without the header no element can match, so the packet goes on to the next rule.
        if (f.kind == Field::Kind::absent) return from(c, i + 1, 0, depth);
        // A map has many possible verdicts, so there is no single matched branch that either()
        // could compare with the rest; the rule as a whole is undecided.
        if (f.kind == Field::Kind::unknown) return unknown(c, rule, depth);
        json pairs;
        const json &data = v["data"];
        if (data.is_object() && data.contains("set") && data["set"].is_array()) {
            pairs = data["set"];
        } else if (data.is_string() && data.get<std::string>().rfind('@', 0) == 0) {
            const auto elements = named_set(rules_, c.family, c.table, data.get<std::string>().substr(1));
            if (!elements) return unknown(c, rule, depth);
            pairs = *elements;
        } else {
            return unknown(c, rule, depth);
        }
        for (const json &pair : pairs) {
            // Each entry must be a pair of a key and an object holding one verdict, which also
            // meets verdict()'s precondition.
            if (!pair.is_array() || pair.size() != 2 || !pair[1].is_object() || pair[1].size() != 1)
                return unknown(c, rule, depth);
            const Tri t = element_holds(f, pair[0]);
            // An unreadable key might be the one that holds the value, so later entries are not
            // tried.
            if (t == Tri::unknown) return unknown(c, rule, depth);
            if (t == Tri::no) continue;
            // Runs at the same depth and rule, so a jump from the map comes back to the rule after
            // this one, like a plain jump.
            const auto o = verdict(pair[1], c, i, depth);
            return o ? *o : unknown(c, rule, depth);
        }
        return from(c, i + 1, 0, depth);
    }

    // The position is rule i and expression k within it. A failed match moves to the next rule
    // with k at 0; a passed one moves to k + 1. Running off the end of the rules applies back().
    Outcome from(const Ruleset::Chain &c, std::size_t i, std::size_t k, int depth) {
        if (i >= c.rules.size()) return back(depth);
        const json &rule = *c.rules[i];
        // Once over budget, each branch still open ends at its next rule as well, because the
        // count is not reset. The walk then answers unknown instead of running on.
        if (++steps_ > budget) return unknown(c, rule, depth);
        if (!rule.contains("expr") || !rule["expr"].is_array()) return unknown(c, rule, depth);
        const json &exprs = rule["expr"];
        if (k >= exprs.size()) return from(c, i + 1, 0, depth); // no verdict: on to the next rule
        const json &e = exprs[k];
        if (!e.is_object() || e.size() != 1) return unknown(c, rule, depth);
        const std::string kind = e.begin().key();
        if (kind == "match") {
            switch (match(e["match"], c)) {
            case Tri::yes: return from(c, i, k + 1, depth);
            case Tri::no: return from(c, i + 1, 0, depth);
            // A match that cannot be decided is not the end yet: the rest of the walk may come out
            // the same both ways.
            case Tri::unknown: return either(c, i, k, depth);
            }
        }
        if (kind == "vmap") return vmap(e["vmap"], c, i, depth);
        // Tried for every other kind of statement; an empty result means it is not a verdict.
        if (const auto o = verdict(e, c, i, depth)) return *o;
        // Statements that change nothing the walk reads.
        static const std::set<std::string> harmless = {"counter", "log", "mangle", "notrack", "set"};
        if (harmless.count(kind)) return from(c, i, k + 1, depth);
        return unknown(c, rule, depth); // limits, quotas, queues, xt matches...
    }
};

// ---- varo net setup's own rules -------------------------------------------------------

// Rules setup inserts carry this comment; rules of its file from before it
// did are known by their text.
const char *const our_comment = "varo net setup";

// With an empty list of earlier lines the comment alone decides.
bool is_ours(const json &rule, const std::vector<std::string> &earlier) {
    if (rule.value("comment", "") == our_comment) return true;
    if (earlier.empty() || !rule.contains("expr") || !rule["expr"].is_array()) return false;
    std::string text;
    for (const json &e : rule["expr"]) text += (text.empty() ? "" : " ") + expr_text(e);
    // Rebuilt in the same form as firewall_rules writes, without the comment. The comparison is
    // exact, so head, spacing and set layout must agree in both places.
    const std::string line = "insert rule " + rule.value("family", "") + ' ' + rule.value("table", "") + ' ' +
                             rule.value("chain", "") + ' ' + text;
    return std::find(earlier.begin(), earlier.end(), line) != earlier.end();
}

Ruleset read_ruleset(const json &listing, const std::optional<std::vector<std::string>> &ours) {
    Ruleset r;
    // Expects nftables to be present as an array; walk_firewall checks that before calling.
    for (const json &item : listing["nftables"]) {
        if (!item.is_object() || item.size() != 1) continue;
        const std::string kind = item.begin().key();
        const json &o = item.begin().value();
        if (!o.is_object()) continue;
        const Key key{o.value("family", ""), o.value("table", ""), o.value("name", "")};
        if (kind == "chain") {
            // Indexing creates the entry, here and for rules below, so a chain may be listed
            // before or after its rules, and a chain without rules still gets an entry.
            auto &c = r.chains[key];
            std::tie(c.family, c.table, c.name) = key;
        } else if (kind == "set" || kind == "map") {
            r.sets[key] = &o;
        } else if (kind == "rule") {
            // Leaving setup's own rules out shows how the host's firewall would treat the packets
            // without them.
            if (ours && is_ours(o, *ours)) continue;
            // A rule names its chain in "chain", not in "name", so the key above does not fit it.
            const Key chain{o.value("family", ""), o.value("table", ""), o.value("chain", "")};
            auto &c = r.chains[chain];
            std::tie(c.family, c.table, c.name) = chain;
            c.rules.push_back(&o);
        }
    }
    return r;
}

Fate fate_of(const Outcome &o) {
    switch (o.kind) {
    case Outcome::Kind::drop: return {Fate::Kind::dropped, o.by};
    case Outcome::Kind::unknown: return {Fate::Kind::unknown, o.by};
    case Outcome::Kind::accept:
    case Outcome::Kind::back: break;
    }
    // Accept ends here; back cannot reach this from base(). It relies on a default Fate meaning
    // accepted.
    return {};
}

} // namespace

std::vector<WalkedChain> walk_firewall(const json &listing, const Wanted &w,
                                       const std::optional<std::vector<std::string>> &ours) {
    std::vector<WalkedChain> walked;
    // A listing of another shape gives an empty result, which looks the same as a ruleset without
    // input chains.
    if (!listing.is_object() || !listing.contains("nftables") || !listing["nftables"].is_array()) return walked;
    const Ruleset r = read_ruleset(listing, ours);
    struct Base {
        const json *chain;
        long long priority;
    };
    std::vector<Base> bases;
    for (const json &item : listing["nftables"]) {
        if (!item.is_object() || !item.contains("chain") || !item["chain"].is_object()) continue;
        const json &c = item["chain"];
        const std::string family = c.value("family", "");
        // Chains without a hook are reached by jumps and are not walked on their own. Of the
        // families, ip and inet are the ones taken, since their input hook sees IPv4 packets.
        if (c.value("hook", "") != "input" || (family != "ip" && family != "inet")) continue;
        const json prio = c.value("prio", json(0));
        bases.push_back({&c, prio.is_number_integer() ? prio.get<long long>() : 0});
    }
    // The kernel runs the base chains on a hook from the lowest priority up.
    std::stable_sort(bases.begin(), bases.end(), [](const Base &a, const Base &b) { return a.priority < b.priority; });

    std::vector<Packet> packets;
    // The UDP packets come first, in the order of w.ports, and IGMP last. The loop below tells
    // them apart by index, so this order must hold.
    for (std::uint16_t port : w.ports) packets.push_back({w.interface, udp_number, w.address.address, port, "host"});
    packets.push_back({w.interface, igmp_number, 0xE0000001u, 0, "multicast"}); // the general query, to 224.0.0.1

    for (const Base &b : bases) {
        const json &c = *b.chain;
        WalkedChain out{c.value("family", ""), c.value("table", ""), c.value("name", ""), b.priority, {}, {}};
        // The entry was made by read_ruleset from the same listing under the same key; at() throws
        // if it is missing.
        const auto &chain = r.chains.at({out.family, out.table, out.chain});
        for (std::size_t n = 0; n < packets.size(); ++n) {
            // Each pair of chain and packet gets its own Walker, so every walk starts with a full
            // budget. An accept in one chain does not spare the packet the others: each base chain
            // on the hook must let it through.
            const Fate fate = fate_of(Walker(r, packets[n], c.value("policy", "accept")).base(chain));
            if (n < w.ports.size()) out.ports.push_back(fate);
            else out.igmp = fate;
        }
        walked.push_back(out);
    }
    return walked;
}

std::vector<DropChain> drop_chains(const std::vector<WalkedChain> &walked, const Wanted &w) {
    std::vector<DropChain> chains;
    for (const WalkedChain &c : walked) {
        // A fate the walk could not decide counts as missing just like a drop, so an accept rule
        // is planned for both. With 5000 accepted and 5001 undecided, missing_ports holds 5001
        // alone. Chains that let everything through are left out.
        DropChain d{c.family, c.table, c.chain, {}, c.igmp.kind != Fate::Kind::accepted};
        for (std::size_t n = 0; n < c.ports.size() && n < w.ports.size(); ++n)
            if (c.ports[n].kind != Fate::Kind::accepted) d.missing_ports.push_back(w.ports[n]);
        if (!d.missing_ports.empty() || d.igmp_missing) chains.push_back(d);
    }
    return chains;
}

std::string ports_text(const std::vector<std::uint16_t> &ports) {
    std::string text;
    // Used both in messages and inside the set of a planned rule, so the separator must stay valid
    // nft syntax.
    for (std::size_t i = 0; i < ports.size(); ++i) text += (i ? ", " : "") + std::to_string(ports[i]);
    return text;
}

std::vector<std::string> firewall_rules(const std::vector<DropChain> &chains, const Wanted &w) {
    std::vector<std::string> rules;
    for (const DropChain &c : chains) {
        // "insert" puts the rule at the head of the chain, ahead of the host's rule that would
        // stop the packet. The iifname match confines it to this interface, so traffic on others
        // is judged as before.
        const std::string head =
            "insert rule " + c.family + ' ' + c.table + ' ' + c.chain + " iifname \"" + w.interface + "\" ";
        // is_ours looks for this comment to recognise the rule in a later listing.
        const std::string mark = std::string(" comment \"") + our_comment + '"';
        if (!c.missing_ports.empty())
            rules.push_back(head + "udp dport { " + ports_text(c.missing_ports) + " } accept" + mark);
        // A chain can get one rule or both, depending on what it lacks.
        if (c.igmp_missing) rules.push_back(head + "ip protocol igmp accept" + mark);
    }
    return rules;
}

FirewallPlan firewall_plan(const json &ruleset, const Wanted &w, const std::vector<std::string> &earlier) {
    // The first list is planned as if setup's own rules were absent, so it stays complete on a
    // repeated run. The second is planned on the ruleset as it stands and names just what is still
    // lacking, so it is empty once the inserted rules do their work.
    return {firewall_rules(drop_chains(walk_firewall(ruleset, w, earlier), w), w),
            firewall_rules(drop_chains(walk_firewall(ruleset, w), w), w)};
}

} // namespace cli::net
