// varo net check and varo net setup: their options, what they are asked for
// read from them (net/wanted.h), and the two commands over the host's state
// (net/host_probe.h, net/checks.h, net/setup.h).
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <set>

#include "core/common.h"
#include "core/registration.h"
#include "core/values.h"
#include "net/checks.h"
#include "net/host_probe.h"
#include "net/live.h"
#include "net/setup.h"

namespace cli {

namespace {

using namespace net;

// One object serves both subcommands: the parser writes into it, and the handler of the chosen
// command reads it afterwards.
struct Options {
    std::string address;
    std::vector<std::string> ports;
    unsigned bitrate = 50;
    std::string interface = "ovexd";
    bool dry_run = false;
    std::string root;
    std::optional<unsigned> live; ///< --live SECONDS
};

// What the options ask for, at least one port among it; a usage error otherwise.
Wanted wanted_from(const Options &o) {
    Wanted w;
    // Checked before anything uses it, because the name later becomes part of file paths, sysctl
    // keys and interface requests.
    check_interface_name(o.interface);
    w.interface = o.interface;
    w.address = parse_cidr(o.address);
    // The set sorts the ports and drops repeats: 5004, 1234, 5004 becomes 1234, 5004.
    std::set<std::uint16_t> ports;
    for (const std::string &p : o.ports) ports.insert(parse_port(p));
    w.ports.assign(ports.begin(), ports.end());
    if (o.bitrate < 1 || o.bitrate > 10000)
        usage_error("bitrate " + std::to_string(o.bitrate) + " Mbit/s is out of range 1 to 10000");
    w.bitrate_mbits = o.bitrate;
    if (w.ports.empty()) usage_error("at least one --port is needed");
    return w;
}

// Reads the counters, waits, reads them again: the window in which data must
// flow. Ctrl-C ends the window early; what was seen until then is reported.
int live_command(const Wanted &w, unsigned seconds) {
    const CounterSources sources;
    // Installed before the first reading, so that a Ctrl-C during the window leads to a report
    // instead of ending the program.
    install_signal_handler();
    const auto start = std::chrono::steady_clock::now();
    // The steady clock does not jump when the system time is set, so the window keeps its length.
    const auto deadline = start + std::chrono::seconds(seconds);
    const Counters before = read_counters(sources, w.interface, w.ports);
    while (before.rx_packets && !caught_signal()) { // no interface: nothing to watch
        // Worked out anew on each pass, because poll can return before the time is up. Less than a
        // millisecond left truncates to 0 and ends the window.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        // A caught signal makes this descriptor readable and wakes poll at once. The result of
        // poll is not needed, as the loop's own conditions decide. The longest window, 3600 s, is
        // 3600000 ms and fits an int.
        pollfd p{signal_fd(), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(left.count()));
    }
    const Counters after = read_counters(sources, w.interface, w.ports);
    // The time really watched, not the time asked for, since Ctrl-C may have cut it short; 0 when
    // there was no interface to watch.
    const double watched =
        before.rx_packets ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() : 0.0;
    const auto findings = live_findings(before, after, w, watched);
    print_result(live_json(findings, before, after, w, watched), checks_text(findings));
    return check_status(findings);
}

// The options are checked before either way is taken, so a usage error comes before the host is
// read.
int check_command(const Options &o) {
    const Wanted w = wanted_from(o);
    if (o.live) return live_command(w, *o.live);
    const auto checks = run_checks(read_host(w.interface), w);
    print_result(checks_json(checks, w.interface), checks_text(checks));
    return check_status(checks);
}

int setup_command(const Options &o) {
    const Wanted w = wanted_from(o);
    // The directory must already exist: setup creates missing parents of the files it writes, so a
    // mistyped root would otherwise become a new tree. stat follows links, so a link to a
    // directory is accepted.
    if (!o.root.empty()) {
        struct stat st {};
        if (::stat(o.root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            usage_error("--root " + o.root + " is not a directory");
    }
    return net::run_setup(w, o.dry_run, o.root);
}

} // namespace

void register_net(CLI::App &app, Dispatch &dispatch) {
    // Shared ownership, because the handlers run after this function has returned while the parser
    // still writes into the object; their copies of the pointer keep it alive.
    auto options = std::make_shared<Options>();
    auto *net =
        app.add_subcommand("net", "the host's side of the data: interface, reverse-path filter, firewall, buffers");
    net->require_subcommand(1);
    // Capturing by reference is fine here because the lambda is called within this function and
    // not kept.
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
    // Kept as text so that a bare --live, which leaves it empty, can be told from one with a
    // number. The handler holds a copy of the pointer, as with the options.
    auto live_text = std::make_shared<std::string>();
    auto *live = check
                     ->add_option("--live", *live_text,
                                  "watch the kernel's counters for SECONDS (default 5, at most 3600) while data "
                                  "flows, and say where the datagrams went")
                     ->type_name("SECONDS")
                     ->expected(0, 1);
    check->footer("Exit status: 0 ready; else the first failing condition's: 10 interface absent or down, "
                  "11 address missing, 12 reverse-path filtering, 13 firewall, 14 net.core.rmem_max; with --live "
                  "also 13 packets no counter accounts for, 14 receive buffer overflows, 15 no data arrived, "
                  "16 no socket on a port; 64 usage.");
    dispatch.on(check, [options, live_text, live] {
        // Empty text alone does not show whether --live was given, so the count decides: absent
        // leaves live unset and runs the ordinary check, "--live" gives 5, "--live 30" gives 30.
        options->live.reset();
        if (live->count() > 0)
            options->live = live_text->empty() ? 5u : parse_number(*live_text, 1, 3600, "--live seconds");
        return check_command(*options);
    });

    // Shares the options object but has no --live, so that field stays unset for setup.
    auto *setup = net->add_subcommand("setup", "make the conditions right now and at boot (files and live state)");
    common(setup);
    setup->add_flag("--dry-run", options->dry_run, "say what would change and change nothing");
    setup->add_option("--root", options->root, "write the files under this directory, and change nothing live")
        ->type_name("DIR");
    setup->footer("Writes /etc/systemd/network/50-rondel-IFACE.network, /etc/sysctl.d/60-rondel.conf and "
                  "/etc/rondel/rondel.nft when their content differs. Exit status: 0 done (or nothing to change), "
                  "1 a change failed, 64 usage.");
    dispatch.on(setup, [options] { return setup_command(*options); });
}

} // namespace cli
