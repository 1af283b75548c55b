// The daemon's command line: its parser and the two options that answer
// without the card (--help, --version).
#include "options.h"

#include <cstdio>
#include <optional>
#include <string_view>

#include <rondel/numbers.h>

// Turns argv into a DaemonOptions in one pass from left to right: each known option fills its
// field, and the first fault fills error and ends the pass. The caller has to look at error before
// it calls answered_option, because "--help --bogus" sets both help and error and the fault must
// win. answered_option then either prints an answer and returns true, or returns false and the
// daemon goes on.
const char daemon_version[] = RONDEL_VERSION;

namespace {

// "--name VALUE" or "--name=VALUE": the value, advancing i past it; nullptr
// when arg is not this option. missing is set when the value is absent.
const char *value_of(std::string_view name, int argc, char **argv, int &i, bool &missing) {
    const std::string_view arg = argv[i];
    // The length test comes first so that arg[name.size()] stays inside the word. Only the first
    // '=' after the name separates, so "--metrics=a=b" gives "a=b".
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
        return argv[i] + name.size() + 1;
    if (arg != name) return nullptr;
    if (i + 1 >= argc) {
        // An empty string, not nullptr, is returned with missing set: nullptr would make the
        // caller go on to the later tests and report an unknown option.
        missing = true;
        return "";
    }
    // The next word is taken whatever it looks like: "--metrics --help" names a file called
    // --help.
    return argv[++i];
}

bool seconds(std::string_view text, unsigned &out) {
    // The largest value, 86400, has five digits, so longer text is refused before any conversion,
    // even "000001". On a refusal out keeps its value.
    const auto value = text.size() <= 5 ? rondel::digits_number<unsigned>(text, 1, max_retune_after) : std::nullopt;
    if (!value) return false;
    out = *value;
    return true;
}

} // namespace

DaemonOptions parse_options(int argc, char **argv) {
    DaemonOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        bool missing = false;
        // They answer once the whole line is read: a fault after them is still a fault.
        if (arg == "--help" || arg == "-h") {
            o.help = true;
        } else if (arg == "--version" || arg == "-V") {
            o.version = true;
        } else if (const char *file = value_of("--metrics", argc, argv, i, missing)) {
            // "--metrics=" is refused too, since an empty path would mean that no file was asked
            // for.
            if (missing || *file == '\0') {
                o.error = "--metrics needs a file name";
                return o;
            }
            o.metrics = file;
        } else if (const char *value = value_of("--retune-after", argc, argv, i, missing)) {
            if (missing || !seconds(value, o.retune_after)) {
                o.error = "--retune-after needs a whole number of seconds from 1 to " +
                          std::to_string(max_retune_after) + (missing ? "" : ", not \"" + std::string(value) + "\"");
                return o;
            }
        } else if (!arg.empty() && arg[0] == '-') {
            o.error = "unknown option " + std::string(arg);
            return o;
        }
    }
    return o;
}

bool answered_option(const DaemonOptions &options) {
    // Help comes first when both options were given, and the version is then not printed.
    if (options.help) {
        std::printf("Usage: rondel [--metrics FILE] [--retune-after SECONDS]\n"
                    "       rondel --help | --version\n"
                    "Puts the DVB-S data-receiver card into service from Rondel.ini (beside the\n"
                    "program), prints its status report, then reports every loss and regain of\n"
                    "the tuner lock until SIGINT, SIGTERM, SIGQUIT or SIGHUP ends it.\n"
                    "  --metrics FILE            after every reading, replace FILE with the readings\n"
                    "                            and counters in Prometheus's text format\n"
                    "  --retune-after SECONDS    when the lock has been lost that long, tune again,\n"
                    "                            then after pauses that double up to 600 s\n"
                    "Exit status: 1 for every end of the daemon (a stop included), 64 for a\n"
                    "command line it does not take, 0 for --help and --version.\n"
                    "See rondel(8) and Rondel.ini(5).\n");
        return true;
    }
    if (options.version) {
        std::printf("rondel %s\n", daemon_version);
        return true;
    }
    return false;
}
