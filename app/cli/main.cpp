// varo: the data-receiver card from the shell, one subcommand per job, over
// the library's public Varo_ operations. Human output on stdout by default,
// --json for scripts; errors on stderr; sysexits-style exit statuses.
#include <CLI/CLI.hpp>

#include <iostream>

#include "common.h"
#include "registration.h"

namespace {

using namespace cli;

// The innermost subcommand the command line reached, and its full name.
std::pair<const CLI::App *, std::string> innermost(const CLI::App &app) {
    const CLI::App *at = &app;
    std::string name = app.get_name();
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App *sub : at->get_subcommands()) {
            at = sub;
            name += " " + sub->get_name();
            deeper = true;
            break;
        }
    }
    return {at, name};
}

int usage(const CLI::App &app, const std::string &message) {
    const auto [at, name] = innermost(app);
    std::cerr << "varo: " << message << '\n' << CLI::Formatter().make_usage(at, name);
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
    app.add_flag("-j,--json", global().json, "print one JSON document (one per line with --watch)");
    app.add_flag("--no-wait", global().no_wait,
                 "fail at once (exit 75) when another program holds a channel or favorites file's lock");
    app.set_version_flag("--version", "varo " VARO_VERSION);
    Dispatch dispatch;
    register_needed(app, dispatch, argc, argv);

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage(app, e.what());
    } catch (const Failure &f) {
        return usage(app, f.message);
    }

    try {
        install_signal_handler();
        const int status = dispatch.chosen() ? dispatch.run() : exit_usage;
        std::cout.flush();
        return status;
    } catch (const Failure &f) {
        std::cout.flush();
        if (f.status == exit_usage) return usage(app, f.message);
        std::cerr << "varo: " << f.message << '\n';
        return f.status;
    } catch (const std::exception &e) {
        std::cerr << "varo: " << e.what() << '\n';
        return exit_failure;
    }
}
