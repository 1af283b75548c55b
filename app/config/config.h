// The reader of the daemon's configuration file Rondel.ini, which lies in the
// directory of the executable, and the one rule that turns its settings into
// the library's records. Pure: nothing here prints, ends the process or
// touches the card; the caller decides what a fault means.
#pragma once

#include <optional>
#include <string>

#include <varo/lib.h>

#include "settings.h"

/// The first fault found, as the daemon reports it.
struct ConfigError {
    std::string file;    ///< the configuration file; empty for a fault of the start path
    int line = 0;        ///< 1-based line of the fault; 0 when it is the whole file's
    std::string message; ///< the daemon's text, naming the file (and the line)
};

/// Settings, or the first fault that stopped the reading.
struct ConfigResult {
    Settings settings;                ///< complete only when there is no error
    std::optional<ConfigError> error; ///< set on a fault
    bool ok() const { return !error.has_value(); }
};

/// Removes blanks and tabs (only those) at both ends of text, in place.
void remove_spaces(char *text);

/// Settings with only program_path filled: the directory of start_path (argv[0]),
/// the part before its last slash. A start path without a slash (a name found
/// on the search path) gives the directory of the running executable
/// (/proc/self/exe), never the current directory. A start path, or executable
/// path, longer than max_start_path is a fault.
ConfigResult get_paths(const char *start_path);

/// Reads start.program_path/Rondel.ini: the settings it gives (program_path
/// kept), or the first fault with a message naming the file (and the line).
ConfigResult load_config(const Settings &start);

/// get_paths then load_config: what the daemon reads when started as start_path.
ConfigResult read_config(const char *start_path);

/// The report's name of a DataPID mode: "Data Piping" (1) to "Sagem" (5),
/// "Unknown" for any other value.
const char *encapsulation_name(int mode);

/// What the settings ask of the card, as the library's records.
struct CardRecords {
    LNB_STRUCTURE lnb{};                             ///< satellite "Rondel"
    TR_STRUCTURE transponder{};                      ///< number 0: the database assigns it
    int data_count = 0;                              ///< entries used below, in the file's order
    DATAPROGRAM_STRUCTURE data[max_data_pids]{};     ///< data channel i, numbered i
    SETDATA_STRUCTURE registration[max_data_pids]{}; ///< what registers data PID i
};

/// The one rule from settings to records. MHz become kHz as the single-precision
/// value times 1000, truncated (11725.3 gives 11725299); the symbol rate is
/// truncated to whole kSym/s.
CardRecords settings_records(const Settings &settings);
