// The daemon's settings: returned by the configuration reader, kept by the run
// sequence for itself and for the fatal-error routine.
#pragma once

#include <cstddef>

/// Largest number of data PIDs the configuration may list.
inline constexpr int max_data_pids = 30;
/// Longest start path get_paths accepts (the file name must fit 1024 bytes).
inline constexpr std::size_t max_start_path = 1013;
/// A configuration line holds at most this many characters before its line end.
inline constexpr std::size_t max_line_length = 1023;

/// What the configuration gives the run sequence: get_paths and load_config
/// return it, the daemon keeps it program-wide.
struct Settings {
    char program_path[1024] = "";     ///< directory of the executable, no trailing slash
    float frequency = 0;              ///< transponder downlink frequency, MHz
    float symbolrate = 0;             ///< kSym/s
    float localoscillator = 0;        ///< LNB local oscillator, MHz
    int alignment = 0;                ///< SIGNAL_TYPE: 0 vertical, 1 horizontal
    int lnbmode = 0;                  ///< LNB_HILOW: 0 LNB_HIGH, 1 LNB_LOW
    int lnbpower = 0;                 ///< LNB_POWER: 0 LNB_POWER_ON, 1 LNB_POWER_OFF
    int toneburst = 0;                ///< 0 none, 1 satellite A, 2 satellite B
    int diseqcport = 0;               ///< 1..16, 0 none
    int datapid[max_data_pids] = {};  ///< in file order
    int datamode[max_data_pids] = {}; ///< encapsulation of each, 1..5
    int pid_count = 0;                ///< entries used in datapid/datamode
    int macfilter = 0;                ///< 0 filter by IP address, 1 by MAC address
    int ipaddr[4] = {10, 10, 10, 10}; ///< most significant field first
};
