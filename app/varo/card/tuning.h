// Tuning, the lock test and the tuner's readings: varo info, tune, status.
#pragma once

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include <varo/lib.h>

namespace cli {

/// Tuning parameters as the command line gives them (text, checked when used).
struct TuneOptions {
    std::string config;           ///< a Rondel.ini, read by the daemon's reader
    std::string frequency;        ///< MHz
    std::string symbol_rate;      ///< kSym/s
    std::string polarization;     ///< H or V
    std::string local_oscillator; ///< MHz, or "universal"
    std::string band;             ///< high or low (with a fixed oscillator)
    std::string lnb_power;        ///< on or off
    std::string tone_burst;       ///< none, A, B (or 0, 1, 2)
    std::string diseqc_port;      ///< 0 to 16
    std::string satellite;        ///< satellite name kept with the LNB record
    std::string lnb;              ///< an LNB of libdvbv5's catalogue, by name or alias

    bool given() const { return !config.empty() || !frequency.empty(); }
};
/// Adds the tuning options (named after Rondel.ini's keys) to a subcommand.
void add_tune_options(CLI::App &sub, TuneOptions &options);

/// The LNB and transponder records the options describe.
struct Tuning {
    LNB_STRUCTURE lnb{};
    TR_STRUCTURE transponder{};
};
/// Checks the options and makes the records; a bad value is a usage error.
/// With --lnb, the catalogue's LNB sets the oscillator and band for the
/// transponder (one it does not receive is a usage error).
Tuning tuning_from(const TuneOptions &options);
/// The LNB record of the options alone (--config's, or the LNB options'), for
/// commands that take their transponders from elsewhere; without --lnb the
/// oscillator is the options' (default: the card's universal LNB).
LNB_STRUCTURE lnb_from(const TuneOptions &options);
/// Runs the lock test; true when locked. Ends the command on an error.
bool lock(const Tuning &tuning);

struct StatusOptions {
    std::optional<double> watch; ///< seconds between readings
    unsigned count = 0;          ///< readings in watch mode, 0 for no end
    std::string prometheus;      ///< textfile collector file
    bool count_given = false;    ///< --count on the command line
    std::string watch_text;      ///< --watch's value as given, for messages
    bool utc = false;            ///< watch lines stamped in RFC 3339 UTC, not local time
    std::string log;             ///< every watch line appended to this file as well
    bool exit_on_loss = false;   ///< a watch ends (69) when the card goes, instead of waiting for it
};

int run_info();
int run_tune(const TuneOptions &options);
int run_status(const StatusOptions &options);

} // namespace cli
