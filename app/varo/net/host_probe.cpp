// varo net check and varo net setup: the host's side of the card's data. The
// state is read from the kernel (interface flags and addresses, /proc/sys,
// the nftables ruleset) and changed the same way; nothing from the command
// line reaches a shell (nft runs with an argument vector).
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include <rondel/unique_fd.h>

#include "core/common.h"
#include "net/host_net.h"
#include "core/registration.h"

extern char **environ;

namespace cli {

namespace {

using namespace net;

struct Options {
    std::string address;
    std::vector<std::string> ports;
    unsigned bitrate = 50;
    std::string interface = "ovexd";
    bool dry_run = false;
    std::string root;
};

Wanted wanted_from(const Options &o) {
    Wanted w;
    check_interface_name(o.interface);
    w.interface = o.interface;
    w.address = parse_cidr(o.address);
    std::set<std::uint16_t> ports;
    for (const std::string &p : o.ports) ports.insert(parse_port(p));
    w.ports.assign(ports.begin(), ports.end());
    if (o.bitrate < 1 || o.bitrate > 10000) usage_error("bitrate " + std::to_string(o.bitrate) + " Mbit/s is out of range 1 to 10000");
    w.bitrate_mbits = o.bitrate;
    return w;
}

// ---- reading the host ---------------------------------------------------------------

std::optional<std::string> read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<long long> read_number(const std::string &path) {
    const auto text = read_text(path);
    if (!text) return std::nullopt;
    try {
        return std::stoll(*text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string sysctl_path(const std::string &key) {
    std::string path = key;
    if (key.find('/') == std::string::npos) std::replace(path.begin(), path.end(), '.', '/');
    return "/proc/sys/" + path;
}

struct SpawnResult {
    int status = -1; ///< exit status; -1 when it could not start
    std::string out, err;
};

// Runs program with args (no shell), collecting both outputs.
SpawnResult spawn(const std::string &program, const std::vector<std::string> &args) {
    SpawnResult result;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return result;
    rondel::unique_fd out_read(out[0]), out_write(out[1]);
    if (pipe2(err, O_CLOEXEC) != 0) return result;
    rondel::unique_fd err_read(err[0]), err_write(err[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, err_write.get(), 2);
    std::vector<std::string> words{program};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    out_write.reset();
    err_write.reset();
    if (spawned != 0) {
        result.err = std::strerror(spawned);
        return result;
    }
    bool out_open = true, err_open = true;
    char buffer[4096];
    while (out_open || err_open) {
        pollfd p[2] = {{out_open ? out_read.get() : -1, POLLIN, 0}, {err_open ? err_read.get() : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (!p[i].revents) continue;
            const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        }
    }
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return result;
}

// nft in the search path, or where Debian installs it (sbin is not always in a user's path).
std::string find_nft() {
    std::vector<std::string> dirs;
    if (const char *path = std::getenv("PATH")) {
        std::string dir;
        for (const char *c = path;; ++c) {
            if (*c == ':' || *c == '\0') {
                if (!dir.empty()) dirs.push_back(dir);
                dir.clear();
                if (*c == '\0') break;
            } else {
                dir += *c;
            }
        }
    }
    dirs.insert(dirs.end(), {"/usr/sbin", "/sbin"});
    for (const std::string &dir : dirs) {
        const std::string candidate = dir + "/nft";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string first_line(const std::string &text) {
    std::string line = text.substr(0, text.find('\n'));
    return line.empty() ? "no message" : line;
}

Firewall read_firewall() {
    Firewall f;
    const auto legacy = read_text("/proc/net/ip_tables_names");
    f.legacy_iptables = legacy && legacy->find_first_not_of(" \n") != std::string::npos;
    const std::string nft = find_nft();
    if (nft.empty()) return f;
    const SpawnResult r = spawn(nft, {"-j", "list", "ruleset"});
    if (r.status != 0) {
        f.state = Firewall::State::unreadable;
        f.error = "nft: " + first_line(r.status < 0 ? r.err : r.err.empty() ? r.out : r.err);
        return f;
    }
    f.ruleset = nlohmann::json::parse(r.out, nullptr, false);
    if (f.ruleset.is_discarded()) {
        f.state = Firewall::State::unreadable;
        f.error = "nft gave no JSON";
        return f;
    }
    f.state = Firewall::State::listed;
    return f;
}

struct IfAddrsFree {
    void operator()(ifaddrs *list) const { freeifaddrs(list); }
};

int prefix_of(std::uint32_t mask) {
    int n = 0;
    while (mask & 0x80000000u) {
        ++n;
        mask <<= 1;
    }
    return n;
}

HostState read_host(const std::string &interface) {
    HostState h;
    h.present = if_nametoindex(interface.c_str()) != 0;
    if (h.present) {
        const rondel::unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, interface.data(), interface.size());
        if (s.valid() && ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) == 0) h.up = (ifr.ifr_flags & IFF_UP) != 0;
        ifaddrs *raw = nullptr;
        if (getifaddrs(&raw) == 0) {
            const std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
            for (const ifaddrs *a = raw; a; a = a->ifa_next) {
                if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || interface != a->ifa_name) continue;
                sockaddr_in address{}, mask{};
                std::memcpy(&address, a->ifa_addr, sizeof address);
                if (a->ifa_netmask) std::memcpy(&mask, a->ifa_netmask, sizeof mask);
                h.addresses.push_back({ntohl(address.sin_addr.s_addr), prefix_of(ntohl(mask.sin_addr.s_addr))});
            }
        }
        h.rp_interface = read_number(sysctl_path(rp_filter_key(interface)));
    }
    h.rp_all = read_number("/proc/sys/net/ipv4/conf/all/rp_filter");
    if (const auto routes = read_text("/proc/net/route")) {
        std::istringstream in(*routes);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string name, destination, gateway, flags, refcnt, use, metric, mask;
            fields >> name >> destination >> gateway >> flags >> refcnt >> use >> metric >> mask;
            if (destination == "00000000" && mask == "00000000") h.default_route = true;
        }
    }
    h.rmem_max = read_number("/proc/sys/net/core/rmem_max");
    h.firewall = read_firewall();
    return h;
}

// ---- check ----------------------------------------------------------------------------

int run_check(const Options &o) {
    const Wanted w = wanted_from(o);
    if (w.ports.empty()) usage_error("at least one --port is needed");
    const auto checks = run_checks(read_host(w.interface), w);
    print_result(checks_json(checks, w.interface), checks_text(checks));
    return check_status(checks);
}

// ---- setup ----------------------------------------------------------------------------

// One change setup makes: what it says, and how it is done.
struct Change {
    std::string text;
    std::function<std::string()> apply; ///< "" when done, else what failed
};

std::string make_directories(const std::string &path) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
        if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return "cannot create " + dir + ": " + std::strerror(errno);
    }
    return "";
}

void file_change(std::vector<Change> &changes, const std::string &path, const std::string &content) {
    if (read_text(path) == content) return;
    changes.push_back({"write " + path, [path, content] {
                           const std::string made = make_directories(path);
                           if (!made.empty()) return made;
                           try {
                               write_file_atomically(path, content);
                           } catch (const Failure &f) {
                               return f.message; // the other changes are still made
                           }
                           return std::string();
                       }});
}

std::string interface_request(const std::string &interface, unsigned long request, ifreq &ifr, const char *what) {
    const rondel::unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    std::memcpy(ifr.ifr_name, interface.data(), interface.size());
    if (!s.valid() || ::ioctl(s.get(), request, &ifr) != 0)
        return std::string("cannot ") + what + " on " + interface + ": " + std::strerror(errno);
    return "";
}

std::string set_address(const std::string &interface, const Cidr &cidr) {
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
}

std::string bring_up(const std::string &interface) {
    ifreq ifr{};
    std::string error = interface_request(interface, SIOCGIFFLAGS, ifr, "read the flags");
    if (!error.empty()) return error;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    return interface_request(interface, SIOCSIFFLAGS, ifr, "bring the interface up");
}

std::string write_sysctl(const std::string &key, long long value) {
    const std::string path = sysctl_path(key);
    const rondel::unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    const std::string text = std::to_string(value) + '\n';
    if (!fd.valid() || ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        return "cannot set " + key + " (" + path + "): " + std::strerror(errno);
    return "";
}

int run_setup(const Options &o) {
    const Wanted w = wanted_from(o);
    if (w.ports.empty()) usage_error("at least one --port is needed");
    if (!o.root.empty()) {
        struct stat st {};
        if (::stat(o.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) usage_error("--root " + o.root + " is not a directory");
    }
    const bool live = o.root.empty();
    // Tests change the live state of a network namespace of their own, with the
    // files under a directory of their own.
    const char *test_root = std::getenv("RONDEL_NET_ROOT");
    const HostState host = read_host(w.interface);
    const Paths paths = paths_under(live && test_root ? test_root : o.root, w.interface);

    const auto previous = parse_sysctl_file(read_text(paths.sysctl).value_or(""));
    const Sysctls sysctls = wanted_sysctls(host, w, previous);
    std::vector<DropChain> chains;
    if (host.firewall.state == Firewall::State::listed) chains = drop_chains(host.firewall.ruleset, w.interface, w.ports);
    const auto all_rules = firewall_rules(chains, w, false);

    std::vector<Change> changes;
    file_change(changes, paths.networkd, networkd_file(w));
    file_change(changes, paths.sysctl, sysctl_file(w, sysctls));
    std::vector<std::string> notes;
    // A ruleset that could not be listed says nothing about the chains: the
    // file written from it would drop rules an earlier run found needed.
    const std::size_t nft_file_change = changes.size();
    if (host.firewall.state != Firewall::State::unreadable) file_change(changes, paths.nft, nft_file(all_rules));
    const bool nft_written = changes.size() > nft_file_change;

    bool rules_inserted = false;
    if (live) {
        if (!host.present) {
            notes.push_back("interface " + w.interface + " is not present: its address and " + rp_filter_key(w.interface) +
                            " apply when it appears");
        } else {
            if (!host.up) changes.push_back({"bring " + w.interface + " up", [w] { return bring_up(w.interface); }});
            if (std::find(host.addresses.begin(), host.addresses.end(), w.address) == host.addresses.end())
                changes.push_back({"set address " + cidr_text(w.address) + " on " + w.interface,
                                   [w] { return set_address(w.interface, w.address); }});
        }
        for (const auto &[key, value] : sysctls) {
            std::optional<long long> now;
            if (key == "net.core.rmem_max") {
                now = host.rmem_max;
                if (now && *now >= value) continue;
            } else if (key == "net.ipv4.conf.all.rp_filter") {
                now = host.rp_all;
                if (now == value) continue;
            } else {
                if (!host.present) continue;
                now = host.rp_interface;
                if (now == value) continue;
            }
            changes.push_back({"set " + key + " = " + std::to_string(value) +
                                   (now ? " (was " + std::to_string(*now) + ")" : std::string()),
                               [key = key, value = value] { return write_sysctl(key, value); }});
        }
        const std::string nft = find_nft();
        for (const std::string &rule : firewall_rules(chains, w, true)) {
            rules_inserted = true;
            changes.push_back({"nft " + rule, [nft, rule] {
                                   // nft joins its arguments into one command: each word is one argument.
                                   std::vector<std::string> words;
                                   std::istringstream in(rule);
                                   for (std::string word; in >> word;) words.push_back(word);
                                   const SpawnResult r = spawn(nft, words);
                                   return r.status == 0 ? std::string()
                                                        : "nft " + rule + " failed: " + first_line(r.err.empty() ? r.out : r.err);
                               }});
        }
    }
    if (host.firewall.state == Firewall::State::unreadable)
        notes.push_back("the firewall and " + paths.nft + " were left alone: cannot list the nftables ruleset (" +
                        host.firewall.error + ")");

    std::vector<std::string> done, failed;
    for (const Change &c : changes) {
        if (o.dry_run) {
            done.push_back("would " + c.text);
            continue;
        }
        const std::string error = c.apply();
        if (error.empty())
            done.push_back(c.text);
        else
            failed.push_back(error);
    }
    if ((nft_written || rules_inserted) && !all_rules.empty())
        notes.push_back("to load the firewall rules at boot, add this line at the end of /etc/nftables.conf: " +
                        nft_include_line());

    nlohmann::json document = {{"dry_run", o.dry_run}, {"changes", done}, {"failed", failed}, {"notes", notes}};
    std::string text;
    if (changes.empty()) text = "nothing to change\n";
    for (const std::string &line : done) text += line + '\n';
    for (const std::string &line : notes) text += "note: " + line + '\n';
    print_result(document, text);
    for (const std::string &line : failed) std::cerr << "varo: " << line << '\n';
    return failed.empty() ? exit_ok : exit_failure;
}

} // namespace

void register_net(CLI::App &app, Dispatch &dispatch) {
    auto options = std::make_shared<Options>();
    auto *net = app.add_subcommand("net", "the host's side of the data: interface, reverse-path filter, firewall, buffers");
    net->require_subcommand(1);
    const auto common = [&](CLI::App *sub) {
        sub->add_option("--address", options->address, "the interface's IPv4 address with prefix length (10.77.0.2/24)")
            ->type_name("CIDR")
            ->required();
        sub->add_option("--port", options->ports, "a UDP port the data comes to (repeat for more)")
            ->type_name("PORT")
            ->required();
        sub->add_option("--bitrate", options->bitrate, "the data's rate in Mbit/s (default 50)")->type_name("MBITS");
        sub->add_option("--interface", options->interface, "the data interface (default ovexd)")->type_name("NAME");
    };
    auto *check = net->add_subcommand("check", "say for each condition whether datagrams reach applications");
    common(check);
    check->footer("Exit status: 0 ready; else the first failing condition's: 10 interface absent or down, "
                  "11 address missing, 12 reverse-path filtering, 13 firewall, 14 net.core.rmem_max; 64 usage.");
    dispatch.on(check, [options] { return run_check(*options); });

    auto *setup = net->add_subcommand("setup", "make the conditions right now and at boot (files and live state)");
    common(setup);
    setup->add_flag("--dry-run", options->dry_run, "say what would change and change nothing");
    setup->add_option("--root", options->root, "write the files under this directory, and change nothing live")
        ->type_name("DIR");
    setup->footer("Writes /etc/systemd/network/50-rondel-IFACE.network, /etc/sysctl.d/60-rondel.conf and "
                  "/etc/rondel/rondel.nft when their content differs. Exit status: 0 done (or nothing to change), "
                  "1 a change failed, 64 usage.");
    dispatch.on(setup, [options] { return run_setup(*options); });
}

} // namespace cli
