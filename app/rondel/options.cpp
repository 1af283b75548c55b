#include "options.h"

#include <string_view>

namespace {

// "--name VALUE" or "--name=VALUE": the value, advancing i past it; nullptr
// when arg is not this option. missing is set when the value is absent.
const char *value_of(std::string_view name, int argc, char **argv, int &i, bool &missing) {
    const std::string_view arg = argv[i];
    if (arg.size() > name.size() && arg.substr(0, name.size()) == name && arg[name.size()] == '=')
        return argv[i] + name.size() + 1;
    if (arg != name) return nullptr;
    if (i + 1 >= argc) {
        missing = true;
        return "";
    }
    return argv[++i];
}

bool seconds(std::string_view text, unsigned &out) {
    if (text.empty() || text.size() > 5) return false;
    unsigned value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > max_retune_after) return false;
    out = value;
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
