// The subcommands of varo: each takes what its command line gave and either
// returns its exit status or ends by throwing cli::Failure.
#pragma once

#include <optional>
#include <string>
#include <vector>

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

    bool given() const { return !config.empty() || !frequency.empty(); }
};

/// The LNB and transponder records the options describe.
struct Tuning {
    LNB_STRUCTURE lnb{};
    TR_STRUCTURE transponder{};
};
Tuning tuning_from(const TuneOptions &options);
/// Runs the lock test; true when locked. Ends the command on an error.
bool lock(const Tuning &tuning);

int run_info();
int run_tune(const TuneOptions &options);

struct StatusOptions {
    std::optional<double> watch; ///< seconds between readings
    unsigned count = 0;          ///< readings in watch mode, 0 for no end
    std::string prometheus;      ///< textfile collector file
};
int run_status(const StatusOptions &options);

struct PidOptions {
    std::string pid;
    std::string encapsulation = "mpe";
    std::string transport_id = "0";
    std::string program_number = "0";
    std::string pmt_pid = "0";
};
int run_pid(const PidOptions &options, bool add);
int run_pid_release_all();
int run_ip(const std::string &address);
int run_filter(const std::string &mode);

struct ScanOptions {
    TuneOptions tune;
    std::string channels; ///< channel file to add the findings to
};
int run_scan(const ScanOptions &options);

struct PlayOptions {
    std::string channels;
    std::string number;
    std::string audio;  ///< audio PID, or the index #N of the program's audio PIDs
    bool no_tune = false;
};
int run_play(const PlayOptions &options);
int run_stop(const PlayOptions &options);

struct AudioOptions {
    std::string pid;
    std::string volume;
    std::string mute;
    std::string mode;
};
int run_audio(const AudioOptions &options);

int run_firmware_version(const std::string &path);
int run_firmware_upgrade(const std::string &path);
int run_reset();

// ---- channel and favorites files ------------------------------------------------

int run_channels_show(const std::string &path);
struct TransponderFields {
    std::string frequency, symbol_rate, polarization, transport_id = "0";
};
int run_channels_add_transponder(const std::string &path, const TransponderFields &fields);
struct ProgramFields {
    std::string transponder, name, video_pid = "0", pcr_pid, teletext_pid = "0", service_id = "0", pmt_pid = "0";
    std::vector<std::string> audio_pids;
    bool scrambled = false;
    bool radio = false;
};
int run_channels_add_program(const std::string &path, const ProgramFields &fields);
struct DataFields {
    std::string transponder, pid, encapsulation = "mpe", service_id = "0", pmt_pid = "0";
};
int run_channels_add_data(const std::string &path, const DataFields &fields);
/// kind: "transponder", "program" or "data".
int run_channels_remove(const std::string &path, const std::string &kind, const std::string &number);
int run_channels_export(const std::string &path, const std::string &out, const std::string &format);
int run_channels_import(const std::string &in, const std::string &path, const std::string &format,
                        const std::string &polarization);

int run_favorites_show(const std::string &path);
int run_favorites_add(const std::string &path, const std::string &channels, const std::string &number);
int run_favorites_remove(const std::string &path, const std::string &position);

} // namespace cli
