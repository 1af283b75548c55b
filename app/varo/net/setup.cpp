// varo net setup (setup.h): what the host needs is planned first, one change
// per difference (a file, the interface, a sysctl, a firewall rule), then each
// is made, or only said with --dry-run.
#include "net/setup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <sstream>

#include <rondel/unique_fd.h>

#include "core/common.h"
#include "net/files.h"
#include "net/firewall.h"
#include "net/host_probe.h"

namespace cli::net {
namespace {

// One change setup makes: what it says, and how it is done.
struct Change {
    std::string text;
    std::function<std::string()> apply; ///< "" when done, else what failed
};

// What setup found and what it will do.
struct Plan {
    Wanted wanted;
    bool live = false; ///< the live state is changed (no --root)
    HostState host;
    Paths paths;
    Sysctls sysctls;
    FirewallPlan firewall; ///< the rules of the nftables file, and those inserted live
    std::vector<Change> changes;
    std::vector<std::string> notes;
    bool firewall_changed = false; ///< the nftables file is written or a rule inserted
};

// ---- the changes, one function each ---------------------------------------------------

std::string make_directories(const std::string &path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
            return "cannot create " + dir + ": " + std::strerror(errno);
    }
    return "";
}

Change write_file(const std::string &path, const std::string &content) {
    return {"write " + path, [path, content] {
                const std::string made = make_directories(path);
                if (!made.empty()) return made;
                try {
                    write_file_atomically(path, content);
                } catch (const Failure &f) {
                    return f.message; // the other changes are still made
                }
                return std::string();
            }};
}

std::string interface_request(const std::string &interface, unsigned long request, ifreq &ifr, const char *what) {
    const rondel::unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::memcpy(ifr.ifr_name, interface.data(), interface.size());
    if (!s.valid() || ::ioctl(s.get(), request, &ifr) != 0)
        return std::string("cannot ") + what + " on " + interface + ": " + std::strerror(errno);
    return "";
}

Change bring_up(const std::string &interface) {
    return {"bring " + interface + " up", [interface] {
                ifreq ifr{};
                std::string error = interface_request(interface, SIOCGIFFLAGS, ifr, "read the flags");
                if (!error.empty()) return error;
                ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
                return interface_request(interface, SIOCSIFFLAGS, ifr, "bring the interface up");
            }};
}

Change set_address(const std::string &interface, const Cidr &cidr) {
    return {"set address " + cidr_text(cidr) + " on " + interface, [interface, cidr] {
                ifreq ifr{};
                sockaddr_in sin{};
                sin.sin_family = AF_INET;
                sin.sin_addr.s_addr = htonl(cidr.address);
                std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
                std::string error = interface_request(interface, SIOCSIFADDR, ifr, "set the address");
                if (!error.empty()) return error;
                sin.sin_addr.s_addr = htonl(netmask(cidr.prefix));
                std::memcpy(&ifr.ifr_netmask, &sin, sizeof sin);
                return interface_request(interface, SIOCSIFNETMASK, ifr, "set the netmask");
            }};
}

Change set_sysctl(const std::string &key, long long value, std::optional<long long> now) {
    return {"set " + key + " = " + std::to_string(value) +
                (now ? " (was " + std::to_string(*now) + ")" : std::string()),
            [key, value] {
                const std::string path = sysctl_path(key);
                const rondel::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
                const std::string text = std::to_string(value) + '\n';
                if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
                    return "cannot set " + key + " (" + path + "): " + std::strerror(errno);
                return std::string();
            }};
}

Change insert_rule(const std::string &nft, const std::string &rule) {
    return {"nft " + rule, [nft, rule] {
                // nft joins its arguments into one command: each word is one argument.
                std::vector<std::string> words;
                std::istringstream in(rule);
                for (std::string word; in >> word;) words.push_back(word);
                const SpawnResult r = spawn(nft, words);
                return r.status == 0 ? std::string()
                                     : "nft " + rule + " failed: " + first_line(r.err.empty() ? r.out : r.err);
            }};
}

// ---- what changes ---------------------------------------------------------------------

Plan plan_for(const Wanted &w, const std::string &root) {
    Plan p;
    p.wanted = w;
    p.live = root.empty();
    // Tests change the live state of a network namespace of their own, with the
    // files under a directory of their own.
    const char *test_root = std::getenv("RONDEL_NET_ROOT");
    p.host = read_host(w.interface);
    p.paths = paths_under(p.live && test_root ? test_root : root, w.interface);
    p.sysctls = wanted_sysctls(p.host, w, parse_sysctl_file(read_text(p.paths.sysctl).value_or("")));
    if (p.host.firewall.state == Firewall::State::listed) {
        // The rules an earlier run wrote are ours, with or without the comment that marks them live.
        std::vector<std::string> earlier;
        std::istringstream file(read_text(p.paths.nft).value_or(""));
        for (std::string line; std::getline(file, line);)
            if (line.rfind("insert rule ", 0) == 0) earlier.push_back(line);
        p.firewall = firewall_plan(p.host.firewall.ruleset, w, earlier);
    }
    return p;
}

// A file whose content differs.
void plan_file(Plan &p, const std::string &path, const std::string &content, bool *written = nullptr) {
    if (read_text(path) == content) return;
    p.changes.push_back(write_file(path, content));
    if (written) *written = true;
}

void plan_files(Plan &p) {
    plan_file(p, p.paths.networkd, networkd_file(p.wanted));
    plan_file(p, p.paths.sysctl, sysctl_file(p.wanted, p.sysctls));
    // A ruleset that could not be listed says nothing about the chains: the
    // file written from it would drop rules an earlier run found needed.
    if (p.host.firewall.state != Firewall::State::unreadable)
        plan_file(p, p.paths.nft, nft_file(p.firewall.file_rules), &p.firewall_changed);
}

void plan_interface(Plan &p) {
    const Wanted &w = p.wanted;
    if (!p.host.present) {
        p.notes.push_back("interface " + w.interface + " is not present: its address and " +
                          rp_filter_key(w.interface) + " apply when it appears");
        return;
    }
    if (!p.host.up) p.changes.push_back(bring_up(w.interface));
    if (std::find(p.host.addresses.begin(), p.host.addresses.end(), w.address) == p.host.addresses.end())
        p.changes.push_back(set_address(w.interface, w.address));
}

// The live value of a sysctl key, and whether it already is as wanted.
std::pair<std::optional<long long>, bool> live_sysctl(const HostState &host, const std::string &key, long long value) {
    if (key == "net.core.rmem_max") return {host.rmem_max, host.rmem_max && *host.rmem_max >= value};
    if (key == "net.ipv4.conf.all.rp_filter") return {host.rp_all, host.rp_all == value};
    // The interface's own key: nothing to set while the interface is absent.
    return {host.rp_interface, !host.present || host.rp_interface == value};
}

void plan_sysctls(Plan &p) {
    for (const auto &[key, value] : p.sysctls) {
        const auto [now, already] = live_sysctl(p.host, key, value);
        if (!already) p.changes.push_back(set_sysctl(key, value, now));
    }
}

void plan_firewall_rules(Plan &p) {
    const std::string nft = find_nft();
    for (const std::string &rule : p.firewall.live_rules) {
        p.firewall_changed = true;
        p.changes.push_back(insert_rule(nft, rule));
    }
}

// ---- making them ----------------------------------------------------------------------

int make_changes(Plan &p, bool dry_run) {
    std::vector<std::string> done, failed;
    for (const Change &c : p.changes) {
        if (dry_run) {
            done.push_back("would " + c.text);
            continue;
        }
        const std::string error = c.apply();
        if (error.empty()) done.push_back(c.text);
        else failed.push_back(error);
    }
    if (p.firewall_changed && !p.firewall.file_rules.empty())
        p.notes.push_back("to load the firewall rules at boot, add this line at the end of /etc/nftables.conf: " +
                          nft_include_line());

    nlohmann::json document = {{"dry_run", dry_run}, {"changes", done}, {"failed", failed}, {"notes", p.notes}};
    std::string text;
    if (p.changes.empty()) text = "nothing to change\n";
    for (const std::string &line : done) text += line + '\n';
    for (const std::string &line : p.notes) text += "note: " + line + '\n';
    print_result(document, text);
    for (const std::string &line : failed) std::cerr << "varo: " << line << '\n';
    return failed.empty() ? exit_ok : exit_failure;
}

} // namespace

int run_setup(const Wanted &w, bool dry_run, const std::string &root) {
    Plan plan = plan_for(w, root);
    plan_files(plan);
    if (plan.live) {
        plan_interface(plan);
        plan_sysctls(plan);
        plan_firewall_rules(plan);
    }
    if (plan.host.firewall.state == Firewall::State::unreadable)
        plan.notes.push_back("the firewall and " + plan.paths.nft +
                             " were left alone: cannot list the nftables ruleset (" + plan.host.firewall.error + ")");
    return make_changes(plan, dry_run);
}

} // namespace cli::net
