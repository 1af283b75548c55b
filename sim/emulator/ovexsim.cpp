// ovexsim: the simulated card as one device for the whole host. Holds one
// card, serves it on a Unix socket to every program linked with libvaro and
// VARO_CARD=unix:SOCKET, or run under libovexsim.so with OVEXSIM_SOCKET set,
// and shows its state with --status. The socket is mode 0660 in its group;
// clients other than root, its own user and that group's members are refused.
//
// Exit status: 0 stopped by SIGINT, SIGTERM or SIGHUP (or --status printed);
// 1 cannot serve (socket in use or not creatable, or not given to its group;
// --status: no emulator answers); 2 bad command line, scenario, log file or
// group.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "data/tun.h"
#include "emulator/data_path.h"
#include "emulator/dvb_server.h"
#include "emulator/emulator.h"
#include "wire/client.h"

namespace {

constexpr int exit_stopped = 0, exit_cannot_serve = 1, exit_bad_input = 2;

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};

std::string default_socket() {
    if (const char *s = std::getenv("OVEXSIM_SOCKET"); s && *s) return s;
    if (const char *d = std::getenv("XDG_RUNTIME_DIR"); d && *d) return std::string(d) + "/ovexsim.sock";
    return "/run/ovexsim.sock";
}

// Tells the service manager (when it started us and asked) how we are, in
// the datagram protocol of sd_notify(3).
void notify(const std::string &state) {
    const char *where = std::getenv("NOTIFY_SOCKET");
    if (!where || (where[0] != '/' && where[0] != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t n = std::strlen(where);
    if (n >= sizeof addr.sun_path) return;
    std::memcpy(addr.sun_path, where, n);
    if (where[0] == '@') addr.sun_path[0] = '\0'; // abstract namespace
    rondel::unique_fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return;
    ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&addr),
             socklen_t(offsetof(sockaddr_un, sun_path) + n));
}

int show_status(const std::string &socket, bool as_json) {
    std::string error;
    auto text = sim::emulator_status(socket, &error);
    if (!text) {
        std::fprintf(stderr, "ovexsim: %s\n", error.c_str());
        return exit_cannot_serve;
    }
    const auto state = nlohmann::json::parse(*text, nullptr, false);
    if (state.is_discarded() || !state.is_object()) {
        std::fprintf(stderr, "ovexsim: the emulator on %s sent a state that is not JSON\n", socket.c_str());
        return exit_cannot_serve;
    }
    std::fputs(as_json ? (state.dump(2) + "\n").c_str() : sim::state_text(state).c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : exit_cannot_serve;
}

// Leaves the terminal: the parent reports readiness and ends, the child
// serves on with its standard streams on /dev/null.
void into_background(const std::string &socket) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        std::fprintf(stderr, "ovexsim: cannot go into the background: %s\n", std::strerror(errno));
        return; // serve in the foreground instead
    }
    if (pid > 0) {
        std::printf("ovexsim: ready on %s (pid %d)\n", socket.c_str(), int(pid));
        std::fflush(stdout);
        ::_exit(0); // the socket belongs to the child now
    }
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
        if (null > 2) ::close(null);
    }
}

// The group --socket-group names, by name or number.
std::optional<gid_t> find_group(const std::string &text) {
    group entry{}, *found = nullptr;
    char buffer[4096];
    if (::getgrnam_r(text.c_str(), &entry, buffer, sizeof buffer, &found) == 0 && found) return found->gr_gid;
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 9)
        return std::nullopt;
    return gid_t(std::stoul(text));
}

using LogFile = std::unique_ptr<std::FILE, FileCloser>;

// Signals arrive as events of the loop, never halfway through a request:
// the stop signals, and SIGUSR1/SIGUSR2 that take the DVB adapter's signal
// away and give it back.
sigset_t block_stop_signals() {
    sigset_t stops;
    sigemptyset(&stops);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2}) sigaddset(&stops, s);
    ::sigprocmask(SIG_BLOCK, &stops, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return stops;
}

// The card as the scenario says, its requests logged to the file; false
// (said on standard error) when the scenario or the log file will not do.
bool prepare_card(sim::Emulator &emulator, const std::string &scenario, const std::string &log, LogFile &log_file) {
    if (!scenario.empty()) {
        if (std::string error = emulator.load(scenario); !error.empty()) {
            std::fprintf(stderr, "ovexsim: %s\n", error.c_str());
            return false;
        }
    }
    if (log.empty()) return true;
    log_file.reset(std::fopen(log.c_str(), "w"));
    if (!log_file) {
        std::fprintf(stderr, "ovexsim: cannot write %s: %s\n", log.c_str(), std::strerror(errno));
        return false;
    }
    emulator.observe([f = log_file.get()](const sim::LoggedRequest &r) {
        std::fprintf(f, "%s\n", sim::format_request(r).c_str());
        std::fflush(f);
    });
    return true;
}

// The card's interface: the datagrams of the registered PIDs go out on it.
// Without the privilege to make it, the control path is served alone.
std::unique_ptr<sim::data::Tun> open_interface(bool tun) {
    if (!tun) return nullptr;
    std::string error;
    std::unique_ptr<sim::data::Tun> interface = sim::data::Tun::open("ovexd", error);
    if (!interface)
        std::fprintf(stderr, "ovexsim: %s (needs root or CAP_NET_ADMIN); serving the control path alone\n",
                     error.c_str());
    return interface;
}

// The stop signals watched on the loop, each ending it with exit_stopped,
// and the dish's signal switched for the DVB adapter (none: said and
// ignored); an invalid descriptor (said on standard error) when they cannot be.
rondel::unique_fd watch_stop_signals(sim::EventLoop &loop, const sigset_t &stops, sim::DvbServer *adapter) {
    rondel::unique_fd signals(::signalfd(-1, &stops, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!signals.valid()) {
        std::fprintf(stderr, "ovexsim: cannot watch for signals: %s\n", std::strerror(errno));
        return signals;
    }
    loop.watch(signals.get(), POLLIN, [&loop, fd = signals.get(), adapter](short) {
        signalfd_siginfo info{};
        if (::read(fd, &info, sizeof info) != ssize_t(sizeof info)) return;
        const int signo = int(info.ssi_signo);
        if (signo == SIGUSR1 || signo == SIGUSR2) {
            const bool present = signo == SIGUSR2;
            if (adapter) adapter->set_signal(present);
            std::fprintf(stderr, "ovexsim: %s: %s\n", ::strsignal(signo),
                         !adapter  ? "no DVB adapter, ignored"
                         : present ? "the DVB adapter's signal is back"
                                   : "the DVB adapter's signal is lost");
            return;
        }
        std::fprintf(stderr, "ovexsim: %s: stopping\n", ::strsignal(signo));
        loop.stop(exit_stopped);
    });
    return signals;
}

// Serving: the ready line in the foreground (in the background the parent
// printed it), and readiness to the service manager.
void announce_ready(const std::string &socket, bool foreground) {
    if (foreground) {
        std::printf("ovexsim: ready on %s\n", socket.c_str());
        std::fflush(stdout);
    }
    notify("READY=1\nSTATUS=serving the simulated card on " + socket + "\nMAINPID=" + std::to_string(::getpid()));
}

// The loop until a stop signal, then the card's clients let go.
int run_until_stopped(sim::EventLoop &loop, sim::Emulator &emulator) {
    int status = loop.run();
    notify("STOPPING=1");
    emulator.shut();
    if (status < 0) {
        std::fprintf(stderr, "ovexsim: waiting for events failed: %s\n", std::strerror(errno));
        return exit_cannot_serve;
    }
    return status;
}

int serve(const std::string &socket, const std::string &scenario, const std::string &log, bool foreground, bool tun,
          std::optional<gid_t> socket_group, std::optional<unsigned> dvb_adapter) {
    const sigset_t stops = block_stop_signals();
    sim::EventLoop loop;
    sim::Emulator emulator(loop);
    emulator.socket_group = socket_group;
    LogFile log_file;
    if (!prepare_card(emulator, scenario, log, log_file)) return exit_bad_input;
    sim::DataPath data_path(emulator, loop, open_interface(tun));
    emulator.on_state = [&](nlohmann::json &s) { data_path.describe(s); };

    if (std::string error = emulator.listen(socket); !error.empty()) {
        std::fprintf(stderr, "ovexsim: %s\n", error.c_str());
        return exit_cannot_serve;
    }

    // Parts that serve the card's data beside its requests register their
    // descriptors and timers on `loop` here and read the card through `emulator`.
    std::unique_ptr<sim::DvbServer> adapter;
    if (dvb_adapter) {
        adapter = std::make_unique<sim::DvbServer>(emulator, loop, *dvb_adapter);
        const std::string path = sim::dvb::wire::socket_path(socket);
        if (std::string error = adapter->listen(path, socket_group.value_or(::getegid())); !error.empty()) {
            std::fprintf(stderr, "ovexsim: %s\n", error.c_str());
            emulator.shut();
            return exit_cannot_serve;
        }
    }

    if (!foreground) into_background(socket);
    const rondel::unique_fd signals = watch_stop_signals(loop, stops, adapter.get());
    if (!signals.valid()) return exit_cannot_serve;
    announce_ready(socket, foreground);
    const int status = run_until_stopped(loop, emulator);
    if (adapter) adapter->shut();
    return status;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"ovexsim: the simulated card, one device shared by every program on this host.\n"
                 "Programs reach it with VARO_CARD=unix:SOCKET (varo --card unix:SOCKET), or through\n"
                 "libovexsim.so (LD_PRELOAD) with OVEXSIM_SOCKET set."};
    std::string scenario, socket, log, group;
    bool foreground = false, status = false, as_json = false, tun = false;
    auto *scenario_option =
        app.add_option("--scenario", scenario, "JSON scenario of the card (default: a card that locks)")
            ->type_name("FILE");
    app.add_option("--socket", socket,
                   "socket path (default: $OVEXSIM_SOCKET, else $XDG_RUNTIME_DIR/ovexsim.sock, "
                   "else /run/ovexsim.sock)")
        ->type_name("PATH");
    auto *group_option =
        app.add_option("--socket-group", group,
                       "the socket's group (mode 0660): its members may use the card, beside root and the "
                       "emulator's user; others are refused (default: the emulator's own group)")
            ->type_name("GROUP");
    auto *log_option = app.add_option("--log", log, "write one line per request to this file")->type_name("FILE");
    auto *foreground_flag =
        app.add_flag("--foreground", foreground,
                     "stay in the foreground (print the ready line when serving; tell systemd through "
                     "$NOTIFY_SOCKET); without it, ovexsim goes into the background once it serves");
    auto *tun_flag = app.add_flag("--tun", tun,
                                  "create the card's network interface ovexd (TUN, brought up, removed at exit) "
                                  "and deliver the datagrams of the registered data PIDs on it; addressing it is "
                                  "the host's business (ip addr add ... dev ovexd)");
    std::optional<unsigned> dvb_adapter;
    auto *dvb_option =
        app.add_option("--dvb-adapter", dvb_adapter,
                       "also present the satellite as the Linux DVB adapter /dev/dvb/adapterN (frontend0, demux0, "
                       "dvr0) to programs run under libovexsim.so with OVEXSIM_SOCKET naming this emulator")
            ->type_name("N")
            ->check(CLI::Range(0u, 255u));
    auto *status_flag =
        app.add_flag("--status", status, "print the state of the running emulator's card")
            ->excludes(scenario_option, log_option, foreground_flag, tun_flag, group_option, dvb_option);
    app.add_flag("--json", as_json, "with --status: one JSON document")->needs(status_flag);
    app.set_version_flag("--version", "ovexsim " OVEXSIM_VERSION);
    app.footer("With --dvb-adapter, SIGUSR1 takes the adapter's signal away (nothing locks) and SIGUSR2 gives it "
               "back.\n"
               "Exit status: 0 stopped by SIGINT/SIGTERM/SIGHUP, or state printed; 1 cannot serve "
               "(socket in use, not creatable or not given to its group) or no emulator answers; 2 bad "
               "command line, scenario, log file or group.");
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return app.exit(e) == 0 ? 0 : exit_bad_input;
    }
    if (socket.empty()) socket = default_socket();
    if (status) return show_status(socket, as_json);
    std::optional<gid_t> socket_group;
    if (!group.empty()) {
        socket_group = find_group(group);
        if (!socket_group) {
            std::fprintf(stderr, "ovexsim: --socket-group: no group %s\n", group.c_str());
            return exit_bad_input;
        }
    }
    return serve(socket, scenario, log, foreground, tun, socket_group, dvb_adapter);
}
