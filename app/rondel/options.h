// The daemon's command line: a few options beside Rondel.ini, which holds the
// card's settings. Parsed before anything is printed or the card is touched.
#pragma once

#include <string>

struct DaemonOptions {
    bool help = false;
    bool version = false;
    std::string metrics;       ///< --metrics FILE: the Prometheus textfile; "" when not asked for
    unsigned retune_after = 0; ///< --retune-after SECONDS; 0: never retune
    std::string error;         ///< why the command line is refused; "" when it is not
};

/// The daemon's version: the project's, from the build.
extern const char daemon_version[];

/// sysexits' EX_USAGE: the exit status for a command line that is refused.
inline constexpr int exit_usage = 64;

/// The longest --retune-after accepted: a day.
inline constexpr unsigned max_retune_after = 86400;

/// Reads argv in order; the first fault ends the reading and is the answer,
/// wherever --help or --version stand. Words that do not start with '-' are
/// ignored, as they always were.
DaemonOptions parse_options(int argc, char **argv);

/// Answers --help or --version on standard output when options ask for one:
/// true when it did. Neither touches the card.
bool answered_option(const DaemonOptions &options);
