// The persistent files of varo net setup (files.h): their text, the sysctl
// keys they keep, and where they go.
#include "net/files.h"

#include <algorithm>
#include <sstream>

#include "net/checks.h"

namespace cli::net {

// Builds the text of the files that keep the interface's settings across boots, and decides which
// sysctl keys belong in the drop-in. Nothing is written to disk here: callers get strings and the
// paths to put them at. parse_sysctl_file reads an existing drop-in back into a map,
// wanted_sysctls merges that map with the host's state, and sysctl_file prints the result. That
// round trip keeps values set by an earlier run from being lost in the next.
std::string networkd_file(const Wanted &w) {
    // ConfigureWithoutCarrier makes networkd assign the address even while the link has no
    // carrier. LinkLocalAddressing=no keeps it from adding a link-local address beside the static
    // one.
    return "# Written by varo net setup: the card's data interface, created by its driver.\n"
           "# A static IPv4 address and nothing else: no DHCP, no IPv6 autoconfiguration,\n"
           "# and the host does not wait for it to count as online.\n"
           "[Match]\n"
           "Name=" +
           w.interface +
           "\n"
           "\n"
           "[Link]\n"
           "RequiredForOnline=no\n"
           "\n"
           "[Network]\n"
           "Address=" +
           cidr_text(w.address) +
           "\n"
           "DHCP=no\n"
           "LinkLocalAddressing=no\n"
           "IPv6AcceptRA=no\n"
           "ConfigureWithoutCarrier=yes\n";
}

std::string rp_filter_key(const std::string &interface) {
    // In the dotted form a dot separates path parts, so a name like eth0.5 would be split in two.
    // When the first separator is a slash, sysctl takes the dots literally:
    // net/ipv4/conf/eth0.5/rp_filter.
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
    // Asks what would hold once the interface's own key is 0. With all at 1 the mode is still 1,
    // so all must be lowered too; with all at 2 and a default route the datagrams pass and all is
    // left alone.
    interface_lowered.rp_interface = 0;
    if (!rp_filter_passes(interface_lowered) || previous.count(all_rp_filter)) out.emplace_back(all_rp_filter, 0);
    const long long need = receive_buffer_needed(w.bitrate_mbits);
    const auto earlier = previous.find(rmem_max_key);
    // An earlier value is raised if needed but never lowered: 50000000 in the file against a need
    // of 25000000 stays 50000000. Without an earlier value, the key is written if the host's limit
    // is unreadable or too small.
    if (earlier != previous.end()) out.emplace_back(rmem_max_key, std::max(earlier->second, need));
    else if (!host.rmem_max || *host.rmem_max < need) out.emplace_back(rmem_max_key, need);
    return out;
}

std::string sysctl_file(const Wanted &w, const Sysctls &sysctls) {
    std::string text = "# Written by varo net setup: what the card's data interface " + w.interface +
                       " needs.\n"
                       "# Its datagrams come from senders with no route back through it, which reverse-path\n"
                       "# filtering would drop. The kernel applies the higher of 'all' and the interface's\n"
                       "# value, so where 'all' is set here it is lowered for the whole host. The interface\n"
                       "# appears after boot; systemd applies its key when it does.\n";
    for (const auto &[key, value] : sysctls) {
        // The explanation is printed directly above the key it belongs to, and is left out when
        // the key is not set.
        if (key == rmem_max_key)
            text +=
                "# One second of data at " + std::to_string(w.bitrate_mbits) + " Mbit/s fits in a socket's buffer.\n";
        text += key + " = " + std::to_string(value) + '\n';
    }
    return text;
}

std::map<std::string, long long> parse_sysctl_file(const std::string &text) {
    std::map<std::string, long long> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // Skipping a leading '-' as well as blanks drops sysctl's ignore-errors prefix, so
        // "-net.core.rmem_max = 4096" is stored under the plain key that wanted_sysctls looks up.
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
            // The whole value must be a number: "4096" is kept, "4096 8192" is not. Empty or
            // overflowing values make stoll throw and the line is skipped. A key that occurs twice
            // keeps its last numeric value.
            if (used == value.size()) out[key] = number;
        } catch (const std::exception &) {}
    }
    return out;
}

std::string nft_file(const std::vector<std::string> &rules) {
    std::string text = "# Written by varo net setup: lets the card's datagrams (and IGMP) through the chains of\n"
                       "# this host's firewall whose own rules would stop them. A table of our own could not\n"
                       "# do it: a packet must be accepted by every base chain on the hook, so the rules go\n"
                       "# into those chains.\n"
                       "# Loaded after the host's own rules: " +
                       nft_include_line() +
                       "\n"
                       "# at the end of /etc/nftables.conf.\n";
    // Without rules the text holds nothing but comments, which nft loads without changing the
    // ruleset.
    if (rules.empty()) text += "# Every chain let the data through when this was written: nothing to let through.\n";
    for (const std::string &rule : rules) text += rule + '\n';
    return text;
}

Paths paths_under(const std::string &root, const std::string &interface) {
    // Trailing slashes go, so "/" becomes "" and "/mnt/" becomes "/mnt", and the joined paths have
    // no double slash. The interface's name is part of the networkd path alone; the other two
    // files are shared.
    std::string base = root;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return {base + "/etc/systemd/network/50-rondel-" + interface + ".network", base + "/etc/sysctl.d/60-rondel.conf",
            base + "/etc/rondel/rondel.nft"};
}

// Names the same path as the nft entry of paths_under, but without the root, since nft resolves it
// on the running host. The two must change together.
std::string nft_include_line() { return "include \"/etc/rondel/rondel.nft\""; }

} // namespace cli::net
