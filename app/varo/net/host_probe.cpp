// The host as it is now, for varo net (host_probe.h): interface flags and
// addresses from the kernel, /proc/sys and the routes, the nftables ruleset
// from nft; nothing from the command line reaches a shell (nft runs with an
// argument vector).
#include "net/host_probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include <rondel/unique_fd.h>

#include "net/files.h"

// Takes a snapshot of one interface and of the host settings around it, and changes nothing.
// read_host drives it: flags and addresses come from system calls, sysctls and routes from text
// under /proc, and the ruleset from running nft as a child process through find_nft, spawn and
// collect. A source that can't be read leaves its field empty or at its initial value, or for nft
// sets an unreadable state with a message, so one failure doesn't stop the rest.
extern char **environ;

namespace cli::net {
namespace {

// The trailing newline of a /proc file does no harm, since stoll stops at the first character that
// is no digit: "2\n" gives 2. An empty or non-numeric file makes it throw, which ends as nullopt,
// the same as a file that can't be opened.
std::optional<long long> read_number(const std::string &path) {
    const auto text = read_text(path);
    if (!text) return std::nullopt;
    try {
        return std::stoll(*text);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// Reads both outputs of a child until each is closed.
void collect(int out, int err, SpawnResult &result) {
    // Both pipes are polled together because a child blocked on a full stderr pipe would never
    // close stdout, and reading one after the other could then hang.
    bool out_open = true, err_open = true;
    char buffer[4096];
    while (out_open || err_open) {
        // poll ignores a negative descriptor and sets its revents to 0, so a stream that has ended
        // drops out while the other goes on.
        pollfd p[2] = {{out_open ? out : -1, POLLIN, 0}, {err_open ? err : -1, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // Tests for any event, not just POLLIN: a closed pipe may report only POLLHUP, and the
            // read that then returns 0 is what ends the stream.
            if (!p[i].revents) continue;
            const ssize_t n = ::read(p[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                (i == 0 ? out_open : err_open) = false;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
        }
    }
}

} // namespace

// nullopt means the file couldn't be opened; an empty file gives an empty string. Reads to the end
// of the stream and not by file size, which /proc reports as 0.
std::optional<std::string> read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// "net.core.rmem_max" becomes /proc/sys/net/core/rmem_max. A key that already has a slash is kept
// as it is, so a dot inside an interface name survives: net/ipv4/conf/eth0.5/rp_filter.
std::string sysctl_path(const std::string &key) {
    std::string path = key;
    if (key.find('/') == std::string::npos) std::replace(path.begin(), path.end(), '.', '/');
    return "/proc/sys/" + path;
}

// program must be a path, as posix_spawn does not search PATH. If a pipe or the spawn fails,
// status keeps its initial value; a spawn failure also puts its reason in err.
SpawnResult spawn(const std::string &program, const std::vector<std::string> &args) {
    SpawnResult result;
    int out[2], err[2];
    // Close-on-exec keeps the pipe ends themselves out of the child; the copies that dup2 makes on
    // 1 and 2 don't inherit the flag and stay open.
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
    // The pointers lead into words, which must not change until the spawn is done.
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write ends must go before collect runs, or the pipes would never reach their
    // end and it would wait forever.
    out_write.reset();
    err_write.reset();
    if (spawned != 0) {
        // posix_spawn returns the error number itself and does not report through errno.
        result.err = std::strerror(spawned);
        return result;
    }
    collect(out_read.get(), err_read.get(), result);
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {}
    // As in a shell, death by a signal becomes 128 plus its number: signal 9 gives 137.
    result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return result;
}

// nft in the search path, or where Debian installs it (sbin is not always in a user's path).
std::string find_nft() {
    std::vector<std::string> dirs;
    if (const char *path = std::getenv("PATH")) {
        std::string dir;
        // The loop also handles the terminating zero, so the last directory is stored before it
        // breaks. Empty entries are skipped: "/a::/b" gives /a and /b.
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

namespace {

// Without nft the state stays at its initial value, which differs from unreadable, where nft was
// found but failed or gave no JSON.
Firewall read_firewall() {
    Firewall f;
    const auto legacy = read_text("/proc/net/ip_tables_names");
    f.legacy_iptables = legacy && legacy->find_first_not_of(" \n") != std::string::npos;
    const std::string nft = find_nft();
    if (nft.empty()) return f;
    const SpawnResult r = spawn(nft, {"-j", "list", "ruleset"});
    if (r.status != 0) {
        f.state = Firewall::State::unreadable;
        // A negative status means nft never ran, so only err can hold a reason; otherwise stdout
        // stands in when stderr is empty.
        f.error = "nft: " + first_line(r.status < 0 ? r.err : r.err.empty() ? r.out : r.err);
        return f;
    }
    // With exceptions turned off, bad or empty output comes back as a discarded value.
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

} // namespace

// For an interface that doesn't exist, its flags, addresses and own rp_filter are left unset,
// while the host-wide values are still read.
HostState read_host(const std::string &interface) {
    HostState h;
    h.present = if_nametoindex(interface.c_str()) != 0;
    if (h.present) {
        // The socket carries no traffic; the ioctl just needs one to ask through.
        const rondel::unique_fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        ifreq ifr{};
        std::memcpy(ifr.ifr_name, interface.data(), interface.size());
        if (s.valid() && ::ioctl(s.get(), SIOCGIFFLAGS, &ifr) == 0) h.up = (ifr.ifr_flags & IFF_UP) != 0;
        ifaddrs *raw = nullptr;
        if (getifaddrs(&raw) == 0) {
            const std::unique_ptr<ifaddrs, IfAddrsFree> list(raw);
            for (const ifaddrs *a = raw; a; a = a->ifa_next) {
                // getifaddrs lists one entry per address, and an entry's address may be null, so
                // that is tested before the family.
                if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || interface != a->ifa_name) continue;
                sockaddr_in address{}, mask{};
                std::memcpy(&address, a->ifa_addr, sizeof address);
                if (a->ifa_netmask) std::memcpy(&mask, a->ifa_netmask, sizeof mask);
                // The kernel gives both values in network byte order; ntohl lets prefix_of count
                // from the top bit. A missing netmask stays zero and gives prefix 0.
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

} // namespace cli::net
