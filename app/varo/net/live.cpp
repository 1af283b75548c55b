// varo net check --live (live.h): the kernel's counters read into values,
// and what their increase over the window says.
#include "net/live.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "net/files.h"
#include "net/firewall.h"
#include "net/host_probe.h"

namespace cli::net {

using nlohmann::json;

// Names and values are paired by position: the first line starting with the table's name gives the
// names, the line under it the numbers. With "Udp: InDatagrams NoPorts" above "Udp: 120 3", asking
// for NoPorts gives 3.
std::optional<long long> table_counter(const std::string &text, const std::string &table, const std::string &name) {
    std::istringstream in(text);
    // The colon belongs to the prefix: without it "Udp" would also match the "UdpLite:" lines, and
    // "Ip" the "IpExt:" ones.
    const std::string head = table + ':';
    for (std::string names; std::getline(in, names);) {
        if (names.rfind(head, 0) != 0) continue;
        std::string values;
        // The values must stand on the very next line under the same prefix; otherwise numbers of
        // another table would be read under these names.
        if (!std::getline(in, values) || values.rfind(head, 0) != 0) return std::nullopt;
        std::istringstream n(names.substr(head.size())), v(values.substr(head.size()));
        std::string key, value;
        // Both lines advance together and the shorter one ends the walk, so a name without a value
        // comes out unset.
        while (n >> key && v >> value) {
            if (key != name) continue;
            try {
                std::size_t used = 0;
                const long long number = std::stoll(value, &used);
                // stoll stops at the first character that is no digit, so "12x" would pass as 12;
                // comparing the length refuses it. A number too large for long long throws and
                // ends up unset as well.
                if (used == value.size()) return number;
            } catch (const std::exception &) {}
            return std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Returns packets first, drops second. For "ovexd: 5000 40 0 2" that is {40, 2}; the bytes and
// errors are read just to get past them.
std::optional<std::pair<long long, long long>> interface_counters(const std::string &dev,
                                                                  const std::string &interface) {
    std::istringstream in(dev);
    for (std::string line; std::getline(in, line);) {
        // The heading lines of /proc/net/dev have no colon and drop out here.
        const auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // The kernel pads names with spaces on the left. The whole trimmed name is compared, so
        // "ovexd" does not match a line for "ovexd1". A colon was found, so start is at most its
        // position.
        const auto start = line.find_first_not_of(' ');
        if (line.substr(start, colon - start) != interface) continue;
        // bytes packets errs drop ... of the receive side.
        std::istringstream fields(line.substr(colon + 1));
        long long bytes = 0, packets = 0, errors = 0, dropped = 0;
        if (!(fields >> bytes >> packets >> errors >> dropped)) return std::nullopt;
        return std::make_pair(packets, dropped);
    }
    return std::nullopt;
}

// The second column holds address:port in hexadecimal, so a local address ending in ":1F90" gives
// 8080. A line that does not parse is skipped, and a port shared by several sockets appears
// several times.
std::vector<std::uint16_t> bound_udp_ports(const std::string &text) {
    std::vector<std::uint16_t> ports;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line); // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local;
        if (!(fields >> slot >> local)) continue;
        // The last colon is the one before the port, whatever the length of the address in front
        // of it.
        const auto colon = local.rfind(':');
        if (colon == std::string::npos) continue;
        try {
            const unsigned long port = std::stoul(local.substr(colon + 1), nullptr, 16);
            if (port > 0 && port <= 0xFFFF) ports.push_back(static_cast<std::uint16_t>(port));
        } catch (const std::exception &) {}
    }
    return ports;
}

// A file that cannot be read leaves its counters unset instead of failing the reading. The files
// are read one after another, so the values are not from exactly the same instant.
Counters read_counters(const CounterSources &sources, const std::string &interface,
                       const std::vector<std::uint16_t> &ports) {
    Counters c;
    if (const auto dev = read_text(sources.proc_net + "/dev"))
        if (const auto rx = interface_counters(*dev, interface)) {
            c.rx_packets = rx->first;
            c.rx_dropped = rx->second;
        }
    // One read serves the Ip and Udp counters, which therefore come from the same text.
    const std::string snmp = read_text(sources.proc_net + "/snmp").value_or("");
    c.ip_in_addr_errors = table_counter(snmp, "Ip", "InAddrErrors");
    c.udp_in = table_counter(snmp, "Udp", "InDatagrams");
    c.udp_no_ports = table_counter(snmp, "Udp", "NoPorts");
    c.udp_in_errors = table_counter(snmp, "Udp", "InErrors");
    c.udp_rcvbuf_errors = table_counter(snmp, "Udp", "RcvbufErrors");
    c.udp_csum_errors = table_counter(snmp, "Udp", "InCsumErrors");
    c.reverse_path_drops =
        table_counter(read_text(sources.proc_net + "/netstat").value_or(""), "TcpExt", "IPReversePathFilter");
    // A socket of either family takes IPv4 datagrams (udp6 holds the dual-stack ones).
    std::vector<std::uint16_t> bound = bound_udp_ports(read_text(sources.proc_net + "/udp").value_or(""));
    for (std::uint16_t p : bound_udp_ports(read_text(sources.proc_net + "/udp6").value_or(""))) bound.push_back(p);
    // Walking the ports asked about, not the bound ones, keeps their order and lists a port once
    // even when several sockets share it.
    for (std::uint16_t p : ports)
        if (std::find(bound.begin(), bound.end(), p) != bound.end()) c.bound_ports.push_back(p);
    return c;
}

namespace {

// The increase of a counter over the window; unset when either reading lacks
// it, and 0 when it went down (the interface came back: its counters restarted).
std::optional<long long> increase(const std::optional<long long> &before, const std::optional<long long> &after) {
    if (!before || !after) return std::nullopt;
    // From 100 to 130 gives 30; from 500 down to 20 gives 0, not -480.
    return std::max(0LL, *after - *before);
}

std::string count(long long n, const std::string &one, const std::string &many) {
    return std::to_string(n) + ' ' + (n == 1 ? one : many);
}

std::string seconds_text(double s) {
    std::ostringstream t;
    t.setf(std::ios::fixed);
    t.precision(1);
    t << s << " s";
    return t.str();
}

// What each counter rose by.
struct Rise {
    // rise() fills these by position. They all have the same type, so a field moved here but not
    // there would compile and swap two counters.
    std::optional<long long> rx, rx_dropped, addr_errors, reverse_path, udp_in, no_ports, in_errors, rcvbuf, csum;
};

Rise rise(const Counters &b, const Counters &a) {
    return {increase(b.rx_packets, a.rx_packets),
            increase(b.rx_dropped, a.rx_dropped),
            increase(b.ip_in_addr_errors, a.ip_in_addr_errors),
            increase(b.reverse_path_drops, a.reverse_path_drops),
            increase(b.udp_in, a.udp_in),
            increase(b.udp_no_ports, a.udp_no_ports),
            increase(b.udp_in_errors, a.udp_in_errors),
            increase(b.udp_rcvbuf_errors, a.udp_rcvbuf_errors),
            increase(b.udp_csum_errors, a.udp_csum_errors)};
}

// An unreadable counter makes a failed check carrying the status of its cause, so that missing
// knowledge does not pass as a good result.
Check unreadable(const std::string &name, const std::string &what, int status) {
    return {name, false, "cannot tell: " + what + " is not in /proc/net", "check that /proc is mounted", status};
}

} // namespace

// Works on the rise between the readings, except for the bound ports, which come from the second
// one. It returns early with a single finding when the interface is missing or nothing arrived,
// since the later checks would have nothing to judge.
std::vector<Check> live_findings(const Counters &before, const Counters &after, const Wanted &w, double seconds) {
    const Rise r = rise(before, after);
    std::vector<Check> found;

    // Starts as a failure for a missing interface; the status changes to exit_no_data below when
    // the interface is there but silent.
    Check arrived{"arrived", false, "", "", exit_interface};
    // The rise is unset when either reading lacks the interface, so one that vanished during the
    // window is reported here too.
    if (!r.rx) {
        arrived.detail = "interface " + w.interface + " is not present (not in /proc/net/dev)";
        arrived.fix = "load the card's driver (or start ovexsim --tun); check the name with --interface";
        return {arrived}; // nothing else is about this interface
    }
    arrived.ok = *r.rx > 0;
    arrived.detail = count(*r.rx, "packet", "packets") + " arrived on " + w.interface + " in " + seconds_text(seconds);
    if (r.rx_dropped && *r.rx_dropped > 0)
        arrived.detail += ", " + std::to_string(*r.rx_dropped) + " of them dropped by the interface";
    // Going on with no packets would mislead: 0 missing out of 0 passes the "unaccounted" test
    // below.
    if (!arrived.ok) {
        arrived.status = exit_no_data;
        arrived.detail += ": no data reached the host, so nothing here can be judged";
        arrived.fix = "varo status (is the tuner locked?), varo pid add (are the data PIDs registered?)";
        return {arrived};
    }
    found.push_back(arrived);

    const long long rx = *r.rx;
    if (!r.addr_errors) {
        found.push_back(unreadable("address", "Ip InAddrErrors (snmp)", exit_address));
    } else {
        // A single such datagram fails the check. The counter covers the whole network namespace,
        // so traffic of other interfaces can raise it too.
        Check c{"address", *r.addr_errors == 0, "", "", exit_address};
        c.detail = c.ok ? "no datagram came to an address this host does not have (Ip InAddrErrors)"
                        : count(*r.addr_errors, "datagram", "datagrams") +
                              " came to an address this host does not have (Ip InAddrErrors)";
        if (!c.ok)
            c.fix = "varo net setup gives " + w.interface + " the address the data is sent to (--address " +
                    cidr_text(w.address) + ")";
        found.push_back(c);
    }
    if (!r.reverse_path) {
        found.push_back(unreadable("rp_filter", "TcpExt IPReversePathFilter (netstat)", exit_rp_filter));
    } else {
        // Like InAddrErrors, this counter is not kept per interface, and a rise of one is enough
        // to fail.
        Check c{"rp_filter", *r.reverse_path == 0, "", "", exit_rp_filter};
        c.detail = c.ok ? "no datagram dropped by reverse-path filtering (TcpExt IPReversePathFilter)"
                        : count(*r.reverse_path, "datagram", "datagrams") +
                              " dropped by reverse-path filtering (TcpExt IPReversePathFilter)";
        if (!c.ok) c.fix = "varo net setup sets " + rp_filter_key(w.interface) + " to 0";
        found.push_back(c);
    }
    // These three are required because they hold most of the sum. The other terms count as 0 when
    // unset, which can only make the missing share larger.
    if (!r.udp_in || !r.no_ports || !r.in_errors) {
        found.push_back(unreadable("unaccounted", "Udp InDatagrams, NoPorts or InErrors (snmp)", exit_firewall));
    } else {
        // Every counter a packet of the interface can end in; the firewall
        // counts its drops nowhere here. A few packets (IGMP, ARP) end in
        // none, hence the tenth allowed.
        const long long counted = *r.udp_in + *r.no_ports + *r.in_errors + r.addr_errors.value_or(0) +
                                  r.reverse_path.value_or(0) + r.rx_dropped.value_or(0);
        // The Ip and Udp counters include other interfaces, so the sum can exceed rx: 1000 arrived
        // and 1200 counted gives 0 missing, not -200.
        const long long missing = std::max(0LL, rx - counted);
        // Multiplying avoids the rounding of an integer division. Of 1000 packets, 100 missing
        // still passes (1000 <= 1000) and 101 fails (1010 > 1000).
        Check c{"unaccounted", missing * 10 <= rx, "", "", exit_firewall};
        c.detail = count(*r.udp_in, "datagram", "datagrams") + " reached UDP sockets (Udp InDatagrams, all interfaces)";
        if (!c.ok) {
            // The right side is built before the assignment, so the sentence about delivered
            // datagrams ends up inside the new text.
            c.detail = count(missing, "packet", "packets") + " of the " + std::to_string(rx) + " that arrived on " +
                       w.interface + " are in no kernel counter; " + c.detail +
                       ": nftables counts its drops nowhere else, so the firewall most likely dropped them";
            c.fix = "varo net check (the firewall's rules), nft list ruleset";
        }
        found.push_back(c);
    }
    {
        // Being bound is a state, not a count, so the second reading alone decides: a program
        // started during the window counts as present.
        std::vector<std::uint16_t> unbound;
        for (std::uint16_t p : w.ports)
            if (std::find(after.bound_ports.begin(), after.bound_ports.end(), p) == after.bound_ports.end())
                unbound.push_back(p);
        Check c{"socket", unbound.empty(), "", "", exit_no_socket};
        // NoPorts is given as information and does not decide the check, because it counts
        // datagrams to whatever unbound port of the host.
        const std::string no_ports =
            r.no_ports ? count(*r.no_ports, "datagram", "datagrams") + " found no socket (Udp NoPorts)"
                       : "Udp NoPorts unreadable";
        if (c.ok) {
            c.detail = "a socket is bound on UDP port " + ports_text(w.ports) + "; " + no_ports;
        } else {
            c.detail = "no socket is bound on UDP port " + ports_text(unbound) + ": " + no_ports;
            c.fix = "start the program that receives the data (on port " + ports_text(unbound) + ')';
        }
        found.push_back(c);
    }
    if (!r.rcvbuf || !r.in_errors) {
        found.push_back(unreadable("receive_buffer", "Udp RcvbufErrors or InErrors (snmp)", exit_rmem));
    } else {
        // InErrors is the total of UDP receive errors and includes the full-buffer and checksum
        // ones. Requiring both to be 0 also catches datagrams lost for reasons other than a full
        // buffer.
        Check c{"receive_buffer", *r.in_errors == 0 && *r.rcvbuf == 0, "", "", exit_rmem};
        // The checksum count explains a failure but does not decide it, so when unset it is simply
        // left out of the text.
        const std::string csum =
            r.csum ? ", " + std::to_string(*r.csum) + " with a bad checksum (Udp InCsumErrors)" : "";
        if (c.ok) {
            c.detail = "no datagram dropped for a full receive buffer (Udp RcvbufErrors)";
        } else {
            c.detail = count(*r.rcvbuf, "datagram", "datagrams") +
                       " dropped for a full receive buffer (Udp RcvbufErrors)" + csum + "; " +
                       std::to_string(*r.in_errors) + " UDP receive errors in all (Udp InErrors)";
            // The advice depends on the cause: with 5 InErrors and 0 RcvbufErrors a larger buffer
            // would not help, so it points to the reception instead.
            c.fix = *r.rcvbuf > 0 ? "varo net setup raises net.core.rmem_max; the program asks for it with SO_RCVBUF "
                                    "and must read as fast as the data comes"
                                  : "datagrams arrive damaged: check the card's reception (varo status)";
        }
        found.push_back(c);
    }
    return found;
}

// Computes the rise again from the same two readings, so the numbers match those the findings were
// judged by.
json live_json(const std::vector<Check> &findings, const Counters &before, const Counters &after, const Wanted &w,
               double seconds) {
    json document = checks_json(findings, w.interface);
    const Rise r = rise(before, after);
    // Keeps "not readable" (null) apart from "did not rise" (0) for whoever reads the JSON.
    const auto value = [](const std::optional<long long> &v) { return v ? json(*v) : json(nullptr); };
    // Rounded to milliseconds: 5.00042 becomes 5.0.
    document["seconds"] = std::round(seconds * 1000) / 1000;
    document["counters"] = {{"rx_packets", value(r.rx)},
                            {"rx_dropped", value(r.rx_dropped)},
                            {"ip_in_addr_errors", value(r.addr_errors)},
                            {"reverse_path_drops", value(r.reverse_path)},
                            {"udp_in_datagrams", value(r.udp_in)},
                            {"udp_no_ports", value(r.no_ports)},
                            {"udp_in_errors", value(r.in_errors)},
                            {"udp_rcvbuf_errors", value(r.rcvbuf)},
                            {"udp_in_csum_errors", value(r.csum)}};
    return document;
}

} // namespace cli::net
