// varo: the data-receiver card from the shell, one subcommand per job, over
// the library's public Varo_ operations. Human output on stdout by default,
// --json for scripts; errors on stderr; sysexits-style exit statuses.
#include <iostream>
#include <optional>

#include <CLI/CLI.hpp>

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

// hinted: the message says itself where to look; one hint is enough.
int usage(const CLI::App &at, const std::string &message, bool hinted = false) {
    const std::string name = command_path(at);
    std::cerr << "varo: " << message << '\n' << CLI::Formatter().make_usage(&at, name);
    if (!hinted) std::cerr << "Run '" << name << " --help' for more.\n";
    return exit_usage;
}

// Parses the command line: the status to end with when it says to stop there
// (help, the version, a usage error), nothing when a command is to run.
std::optional<int> parse(CLI::App &app, int argc, char **argv) {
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
        return usage(innermost(app), f.message, f.hinted);
    }
    return std::nullopt;
}

} // namespace

int main(int argc, char **argv) {
    // Standard output is for results: the library's few messages go to stderr.
    library_messages_to_stderr();
    CLI::App app{"varo: the data-receiver card from the shell (firmware, tuning, data PIDs, programs, scan, files)",
                 "varo"};
    std::string card_address;
    add_global_options(app, "varo " VARO_VERSION, card_address);
    Dispatch dispatch;
    // The completion scripts ask which words come next: every command is there to be offered.
    const bool completing = argc >= 2 && std::string(argv[1]) == complete_flag;
    if (completing) register_all(app, dispatch);
    else register_needed(app, dispatch, argc, argv);
    add_help_command(app, dispatch);
    name_values(app);
    if (completing) {
        for (const std::string &offer : completions(app, std::vector<std::string>(argv + 2, argv + argc)))
            std::cout << offer << '\n';
        return std::cout.flush() ? exit_ok : exit_failure;
    }

    if (const std::optional<int> stop = parse(app, argc, argv)) return *stop;

    try {
        // Before the first library call: every request goes where it says.
        name_card(card_address);
    } catch (const Failure &f) {
        return usage(innermost(app), f.message, f.hinted);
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
        if (f.status == exit_usage) return usage(innermost(app), f.message, f.hinted);
        std::cerr << "varo: " << f.message << '\n';
        return f.status;
    } catch (const std::exception &e) {
        std::cerr << "varo: " << e.what() << '\n';
        return exit_failure;
    }
}
