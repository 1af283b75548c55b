// varo: the data-receiver card from the shell, one subcommand per job, over
// the library's public Varo_ operations. Human output on stdout by default,
// --json for scripts; errors on stderr; sysexits-style exit statuses.
#include <CLI/CLI.hpp>

#include <iostream>

#include "core/common.h"
#include "core/registration.h"
#include "core/shell.h"

namespace {

using namespace cli;

// The innermost subcommand the command line reached.
const CLI::App &innermost(const CLI::App &app) {
    const CLI::App *at = &app;
    for (auto subs = at->get_subcommands(); !subs.empty(); subs = at->get_subcommands()) at = subs.front();
    return *at;
}

int usage(const CLI::App &at, const std::string &message) {
    const std::string name = command_path(at);
    std::cerr << "varo: " << message << '\n' << CLI::Formatter().make_usage(&at, name);
    std::cerr << "Run '" << name << " --help' for more.\n";
    return exit_usage;
}

} // namespace

int main(int argc, char **argv) {
    // Standard output is for results: the library's few messages go to stderr.
    library_messages_to_stderr();
    CLI::App app{"varo: the data-receiver card from the shell (firmware, tuning, data PIDs, programs, scan, files)",
                 "varo"};
    app.fallthrough();
    app.require_subcommand(1);
    app.add_flag("-j,--json", global().json, "print one JSON document (one per line with --watch and align)");
    std::string card_address;
    app.add_option("--card", card_address,
                   "reach the card through the card server on this Unix socket (ovexsim, rondel-adapter) "
                   "instead of the driver's interface ovexd; sets VARO_CARD for the library")
        ->type_name("unix:PATH");
    app.add_flag("--no-wait", global().no_wait,
                 "fail at once (exit 75) when another program holds a channel or favorites file's lock");
    app.set_version_flag("--version", "varo " VARO_VERSION);
    app.footer(std::string("Exit status: 0 done, 1 failed, 2 not locked, 10 to 14 a condition net check found "
                           "failing, 64 usage, 65 bad file, 69 no card, 75 busy (card held by the daemon, file "
                           "locked), 130 interrupted.\n") +
               interrupt_text + "\nEnvironment: VARO_CARD=unix:PATH does what --card does.\n"
                                "Run 'varo help COMMAND' for a command's options.");
    Dispatch dispatch;
    register_needed(app, dispatch, argc, argv);
    add_help_command(app, dispatch);
    name_values(app);

    try {
        check_command_words(app, std::vector<std::string>(argv + 1, argv + argc));
    } catch (const Failure &f) {
        return usage(app, f.message);
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage(innermost(app), parse_error_text(e, innermost(app)));
    } catch (const Failure &f) {
        return usage(innermost(app), f.message);
    }

    try {
        // Before the first library call: every request goes where it says.
        name_card(card_address);
    } catch (const Failure &f) {
        return usage(innermost(app), f.message);
    }
    try {
        install_signal_handler();
        int status = dispatch.chosen() ? dispatch.run() : exit_usage;
        std::cout.flush();
        // Ctrl-C has one meaning everywhere: what was under way was finished and reported; the status says it came.
        if (caught_signal() && status != exit_usage) status = exit_signal;
        return status;
    } catch (const Failure &f) {
        std::cout.flush();
        if (f.status == exit_usage) return usage(innermost(app), f.message);
        std::cerr << "varo: " << f.message << '\n';
        return f.status;
    } catch (const std::exception &e) {
        std::cerr << "varo: " << e.what() << '\n';
        return exit_failure;
    }
}
