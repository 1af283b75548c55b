// libdvbv5, loaded when a command first needs it. Only the channel-format
// commands read and write other tools' files; every other command starts
// without mapping libdvbv5 and libudev, which would double a quick query's
// start-up time.
#pragma once

#include <libdvbv5/dvb-file.h>

namespace cli {

/// The libdvbv5 functions varo calls, typed as the library's header declares them.
struct Dvbv5 {
    decltype(&::dvb_read_file_format) read_file_format;
    decltype(&::dvb_write_file_format) write_file_format;
    decltype(&::dvb_store_entry_prop) store_entry_prop;
    decltype(&::dvb_retrieve_entry_prop) retrieve_entry_prop;
};

/// Loads libdvbv5 on first use and returns its functions; ends the command
/// (exit 1) naming the library when it cannot be loaded or lacks a function.
const Dvbv5 &dvbv5();

} // namespace cli
