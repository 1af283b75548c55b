// The daemon's run: one poll loop over the signals, the card socket, its
// clients and the data PIDs' section filters.
#include "daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include <rondel/card_server.h>
#include <rondel/unique_fd.h>

#include "data/tun.h"
#include "frames.h"
#include "notify.h"

namespace rondel::adapter {
namespace {

using steady = std::chrono::steady_clock;

// Runs the adapter's server from one poll loop. parse_options turns the arguments into Options;
// run takes the lock, opens the frontend, the optional TUN interface and the listening socket in
// that order, then reports ready and loops. Bytes gather per client, answer_frames passes requests
// to the Bridge, and the replies go out before the next client is served. Sections read from the
// bridge's filters leave through its sink to the TUN interface. A slow step in the loop holds up
// the rest of it, so the waits on clients are bounded by timeouts.
constexpr std::chrono::milliseconds stall_timeout{5000};
constexpr std::chrono::milliseconds idle_timeout{60000};
constexpr std::chrono::milliseconds retry_period{1000}; // a vanished adapter looked for again
constexpr std::chrono::milliseconds read_beat{100};     // filters without a descriptor to poll

void say(const std::string &line) { std::fprintf(stderr, "rondel-adapter: %s\n", line.c_str()); }

std::string errno_text(int e) { return std::strerror(e); }

// Digits alone, at most max_digits of them.
std::optional<unsigned long> number(const std::string &text, std::size_t max_digits = 4) {
    // The length limit also keeps stoul from overflowing, and the digit test rejects the signs and
    // spaces stoul would accept: "12" passes, "+12" and "12a" do not.
    if (text.empty() || text.size() > max_digits || text.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoul(text);
}

std::optional<gid_t> group_id(const std::string &name) {
    group entry{}, *found = nullptr;
    char text[4096];
    // The name is looked up first, so a group whose name is all digits wins over the group with
    // that number. Just the id is returned, as the entry's strings live in the local buffer.
    if (::getgrnam_r(name.c_str(), &entry, text, sizeof text, &found) == 0 && found) return found->gr_gid;
    // A group by number, as ovexsim takes it (a gid below 2^32 - 1).
    if (auto n = number(name, 10); n && *n < 0xFFFFFFFFul) return gid_t(*n);
    return std::nullopt;
}

std::string run_dir() {
    const char *dir = std::getenv("RONDEL_ADAPTER_RUN_DIR");
    return dir && *dir ? dir : "/run/rondel-adapter";
}

// fd owns the socket, so erasing a client from the map closes it. in holds bytes that do not yet
// make a whole frame. answered counts the frames served and decides whether dropping an idle
// client is logged.
struct Client {
    unique_fd fd;
    unsigned id = 0;
    std::vector<std::uint8_t> in;
    steady::time_point since; // of the frame begun, or of the last answer
    unsigned answered = 0;
};

// Root, the bridge's own user and the socket group's members are served;
// who is refused, named.
bool admitted(int fd, gid_t group, std::string &who) {
    const std::optional<rondel::Peer> peer = rondel::peer_of(fd);
    if (!peer) {
        who = "its credentials are unknown (" + errno_text(errno) + ")";
        return false;
    }
    if (rondel::peer_allowed(*peer, ::geteuid(), group)) return true;
    who = "(pid " + std::to_string(peer->pid) + ", uid " + std::to_string(peer->uid) + ", gid " +
          std::to_string(peer->gid) + "): not root, the bridge's user or in group " + rondel::group_name(group);
    return false;
}

} // namespace

std::string usage_text() {
    return "usage: rondel-adapter [--adapter N] [--frontend M] [--socket PATH] [--interface NAME|none]\n"
           "                      [--delivery auto|dvbs|dvbs2] [--socket-group GROUP] [--help] [--version]\n"
           "Serves the card's requests from /dev/dvb/adapterN/frontendM (and demuxM) on the Unix socket\n"
           "PATH (default /run/rondel-adapter/adapterN.sock), for VARO_CARD=unix:PATH; the data PIDs'\n"
           "datagrams go to the TUN interface NAME (default ovexd; none: decoded and counted only).\n"
           "Exit status: 0 stopped by SIGTERM or SIGINT, 1 failure, 64 usage, 75 adapter busy.\n";
}

std::optional<Options> parse_options(const std::vector<std::string> &args, std::string &error) {
    Options o;
    bool socket_given = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string name = args[i], value;
        bool has_value = false;
        // Both --name=value and --name value are taken. The split is at the first =, so a value
        // may contain more of them.
        if (auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name = name.substr(0, eq);
            has_value = true;
        }
        if (name == "--help" || name == "-h") {
            o.help = true;
            continue;
        }
        if (name == "--version") {
            o.version = true;
            continue;
        }
        static const char *const valued[] = {"--adapter",   "--frontend", "--socket",
                                             "--interface", "--delivery", "--socket-group"};
        // Unknown names are refused before a value is looked for, so the message blames the option
        // and not a missing value.
        if (std::find_if(std::begin(valued), std::end(valued), [&](const char *v) { return name == v; }) ==
            std::end(valued)) {
            error = "unknown option " + args[i];
            return std::nullopt;
        }
        if (!has_value) {
            if (i + 1 >= args.size()) {
                error = name + " needs a value";
                return std::nullopt;
            }
            value = args[++i];
        }
        if (name == "--adapter" || name == "--frontend") {
            // Up to 255 each number fits its single byte in adapter_mac, so different adapters get
            // different addresses.
            const auto n = number(value);
            if (!n || *n > 255) {
                error = name + ": not a number from 0 to 255: " + value;
                return std::nullopt;
            }
            (name == "--adapter" ? o.adapter : o.frontend) = unsigned(*n);
        } else if (name == "--socket") {
            o.socket = value;
            socket_given = true;
        } else if (name == "--interface") {
            // A kernel interface name has 16 bytes including the closing null, which leaves 15.
            if (value.empty() || value.size() > 15) {
                error = "--interface: an interface name is 1 to 15 bytes: " + value;
                return std::nullopt;
            }
            o.interface = value;
        } else if (name == "--delivery") {
            if (value == "auto") o.delivery = Delivery::automatic;
            else if (value == "dvbs") o.delivery = Delivery::dvbs;
            else if (value == "dvbs2") o.delivery = Delivery::dvbs2;
            else {
                error = "--delivery: auto, dvbs or dvbs2, not " + value;
                return std::nullopt;
            }
        } else if (name == "--socket-group") {
            o.socket_group = group_id(value);
            if (!o.socket_group) {
                error = "--socket-group: no group " + value;
                return std::nullopt;
            }
        }
    }
    // Built after the loop because it depends on --adapter, which may come after other options:
    // --adapter 2 gives adapter2.sock in the run directory.
    if (!socket_given) o.socket = run_dir() + "/adapter" + std::to_string(o.adapter) + ".sock";
    return o;
}

int run(const Options &o) {
    const std::string name = "adapter " + std::to_string(o.adapter) + " frontend " + std::to_string(o.frontend);

    // The signals come as readable bytes, so no request is cut short by one.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGPIPE);
    // With SIGPIPE blocked as well, a write to a closed peer comes back as an error instead of
    // ending the process.
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    unique_fd signal_fd(::signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signal_fd.valid()) {
        say("cannot receive signals: " + errno_text(errno));
        return exit_failure;
    }

    // One bridge per adapter: a lock held while this process lives.
    const std::string dir = run_dir();
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        say("cannot create " + dir + ": " + errno_text(errno));
        return exit_failure;
    }
    // The name carries the adapter alone, so a second process for another frontend of the same
    // adapter is refused too.
    const std::string lock_path = dir + "/adapter" + std::to_string(o.adapter) + ".lock";
    unique_fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.valid()) {
        say("cannot open " + lock_path + ": " + errno_text(errno));
        return exit_failure;
    }
    // LOCK_NB makes a held lock fail at once instead of waiting. The kernel releases the lock when
    // the process ends, even by a crash, so a file left behind blocks nobody.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        say(name + " is already served by another rondel-adapter (lock " + lock_path + ")");
        return exit_busy;
    }

    std::unique_ptr<Device> device = make_device(o.adapter, o.frontend);
    if (const int r = device->open_frontend(); r != 0) {
        if (r == -EBUSY) {
            say(name + " is in use by another program (the frontend is busy)");
            return exit_busy;
        }
        say("cannot open " + name + ": " + errno_text(-r));
        return exit_failure;
    }

    std::unique_ptr<data::Tun> tun;
    if (o.interface != "none") {
        std::string error;
        tun = data::Tun::open(o.interface, error);
        if (!tun) {
            say(error);
            return exit_failure;
        }
    }

    Bridge::Options bo;
    bo.delivery = o.delivery;
    bo.mac = adapter_mac(o.adapter, o.frontend);
    // The sink uses tun by reference. tun and the device are declared before the bridge, so they
    // are destroyed after it.
    Bridge bridge(*device, bo, [&](const std::uint8_t *d, std::size_t n) {
        if (tun) tun->write(d, n);
    });
    const FrameHandlers handlers{[&](std::uint16_t code, std::uint32_t length, std::uint8_t *buffer) {
                                     return bridge.request(code, length, buffer);
                                 },
                                 [&] { return bridge.state_json(); }};

    rondel::ServedSocket listener;
    const gid_t group = o.socket_group.value_or(::getegid());
    if (std::string error = listener.open(o.socket, group, SOCK_STREAM, "card server"); !error.empty()) {
        say(error);
        return exit_failure;
    }

    std::map<int, Client> clients;
    unsigned next_client = 1;
    // The message is built before the erase, which destroys the Client; callers must not touch
    // their reference to it afterwards. An empty why drops the client without a log line.
    auto drop = [&](int fd, const std::string &why) {
        auto it = clients.find(fd);
        if (it == clients.end()) return;
        if (!why.empty()) say("client " + std::to_string(it->second.id) + " dropped: " + why);
        clients.erase(it);
    };

    std::uint64_t watchdog_usec = 0;
    if (const char *w = std::getenv("WATCHDOG_USEC")) watchdog_usec = std::strtoull(w, nullptr, 10);
    // Half the watchdog interval, turned from microseconds into milliseconds: 30000000 gives
    // 15000. Zero leaves the beat off.
    const auto beat = watchdog_usec ? std::chrono::milliseconds(watchdog_usec / 2000) : std::chrono::milliseconds(0);
    auto next_beat = steady::now() + beat;
    notify("READY=1\nSTATUS=Serving " + name + " on " + o.socket);
    std::fprintf(stderr, "rondel-adapter: serving %s on %s\n", name.c_str(), o.socket.c_str());

    int status = exit_stopped;
    for (bool running = true; running;) {
        // The code below relies on this order: 0 signals, 1 listener, then the clients up to
        // first_filter, the data filters up to first_search, and the search's filters last. The
        // set is rebuilt each turn because requests open and close filters.
        std::vector<pollfd> fds{{signal_fd.get(), POLLIN, 0}, {listener.get(), POLLIN, 0}};
        for (const auto &[fd, c] : clients) fds.push_back({fd, POLLIN, 0});
        const std::size_t first_filter = fds.size();
        std::vector<std::uint16_t> filter_pids;
        bool beat_filters = false;
        for (const auto &[pid, fd] : bridge.filter_descriptors()) {
            if (fd < 0) {
                beat_filters = true;
                continue;
            }
            fds.push_back({fd, POLLIN, 0});
            // Runs parallel to the filter part of fds: entry first_filter + k belongs to
            // filter_pids[k].
            filter_pids.push_back(pid);
        }
        // The search's filters: polled where they can be, and a beat while
        // it runs, so that its deadline is kept on a silent transponder.
        const std::size_t first_search = fds.size();
        const bool searching = bridge.searching();
        for (const int fd : bridge.search_descriptors())
            if (fd >= 0) fds.push_back({fd, POLLIN, 0});
        // The shortest need sets the wait. With a client connected and the adapter gone, it is the
        // least of 60000, 5000 and 1000 ms, so 1000.
        auto timeout = idle_timeout;
        if (!clients.empty()) timeout = std::min(timeout, stall_timeout);
        if (!bridge.present()) timeout = std::min(timeout, retry_period);
        if (beat_filters || searching) timeout = std::min(timeout, read_beat);
        if (beat.count()) timeout = std::min(timeout, beat);
        const int n = ::poll(fds.data(), fds.size(), int(timeout.count()));
        if (n < 0 && errno != EINTR) {
            say("poll failed: " + errno_text(errno));
            status = exit_failure;
            break;
        }
        const auto now = steady::now();
        if (beat.count() && now >= next_beat) {
            notify("WATCHDOG=1");
            next_beat = now + beat;
        }
        if (!bridge.present() && bridge.try_restore()) say(name + " is back: tuning and data PIDs restored");

        if (fds[0].revents & POLLIN) {
            signalfd_siginfo info{};
            // Drains the pending signals; a SIGPIPE is taken here and ignored. The turn still
            // finishes, since running is tested at the top of the loop.
            while (::read(signal_fd.get(), &info, sizeof info) == sizeof info)
                if (info.ssi_signo == SIGTERM || info.ssi_signo == SIGINT) running = false;
        }
        if (fds[1].revents & POLLIN) {
            for (;;) {
                unique_fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!fd.valid()) break;
                std::string who;
                if (!admitted(fd.get(), group, who)) {
                    say("refused a client " + who);
                    // The refused client gets a proper reply header with -EACCES. MSG_DONTWAIT
                    // keeps it from holding up the loop, and fd closes the connection on continue.
                    const framing::Header refusal = framing::encode(framing::ReplyHeader{-EACCES, 0, 0});
                    [[maybe_unused]] const ssize_t sent =
                        ::send(fd.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    continue;
                }
                // Replies are sent with blocking calls, so this bounds the wait on a client that
                // does not read: a send that gets nowhere for five seconds fails, and the client
                // is dropped.
                const timeval send_timeout{5, 0};
                ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
                const int key = fd.get();
                clients[key] = Client{std::move(fd), next_client++, {}, now, 0};
                // Take the next one on the next turn: the listener is non-blocking.
                struct pollfd again {
                    listener.get(), POLLIN, 0
                };
                if (::poll(&again, 1, 0) <= 0) break;
            }
        }
        for (std::size_t i = 2; i < first_filter; ++i) {
            const int fd = fds[i].fd;
            auto it = clients.find(fd);
            if (it == clients.end()) continue;
            Client &c = it->second;
            if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
                std::uint8_t chunk[64 * 1024];
                // At most 64 KiB per client and turn. poll reports what is left again, so one busy
                // client does not shut out the others.
                const ssize_t r = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
                if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                if (r <= 0) {
                    drop(fd, c.in.empty()
                                 ? ""
                                 : "disconnected mid-request (" + std::to_string(c.in.size()) + " bytes of a frame)");
                    continue;
                }
                // The clock starts with the first bytes of a frame and later bytes do not move it,
                // so a client sending one byte at a time still runs into stall_timeout.
                if (c.in.empty()) c.since = now;
                c.in.insert(c.in.end(), chunk, chunk + r);
                FramesAnswered a = answer_frames(c.in.data(), c.in.size(), handlers);
                if (!a.out.empty()) {
                    std::size_t at = 0;
                    while (at < a.out.size()) {
                        const ssize_t w = ::send(fd, a.out.data() + at, a.out.size() - at, MSG_NOSIGNAL);
                        if (w < 0 && errno == EINTR) continue;
                        if (w <= 0) break;
                        at += std::size_t(w);
                    }
                    if (at < a.out.size()) {
                        drop(fd, "went away before reading its reply");
                        continue;
                    }
                }
                // What remains is the part not consumed, and it stays in front of the next bytes
                // read.
                c.in.erase(c.in.begin(), c.in.begin() + std::ptrdiff_t(a.consumed));
                c.answered += a.frames;
                if (a.frames) c.since = now;
                // This comes last because drop destroys c; replies to the frames answered before
                // the error have been sent by now.
                if (!a.error.empty()) drop(fd, a.error);
            }
        }
        // A request answered above may have closed one of these filters; pump looks the PID up
        // again and returns when it is gone.
        for (std::size_t i = first_filter; i < first_search; ++i)
            if (fds[i].revents & POLLIN) bridge.pump(filter_pids[i - first_filter]);
        // filter_descriptors returns a copy, so the loop stays valid when pump finds the adapter
        // gone and the bridge's own map is emptied.
        if (beat_filters)
            for (const auto &[pid, fd] : bridge.filter_descriptors())
                if (fd < 0) bridge.pump(pid);
        if (searching) bridge.pump_search();
        // Stalled and silent clients go, so that they cannot use up descriptors.
        for (auto it = clients.begin(); it != clients.end();) {
            Client &c = it->second;
            const int fd = it->first;
            // Advanced before drop can erase the entry, since erasing from a map invalidates just
            // the iterator to that entry.
            ++it;
            // A begun frame has 5 seconds to complete, while a client with an empty buffer may
            // stay quiet for 60 seconds after connecting or after its last answer.
            if (!c.in.empty() && now - c.since >= stall_timeout)
                drop(fd, "stalled mid-request (" + std::to_string(c.in.size()) + " bytes of a frame)");
            else if (c.in.empty() && now - c.since >= idle_timeout)
                drop(fd, c.answered ? "" : "sent nothing for " + std::to_string(idle_timeout.count()) + " ms");
        }
    }
    notify("STOPPING=1");
    clients.clear();
    listener.close();
    return status;
}

} // namespace rondel::adapter
