// libdvbv5, loaded when a command first needs it. Only the channel-format
// commands read and write other tools' files; every other command starts
// without mapping libdvbv5 and libudev, which would double a quick query's
// start-up time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <libdvbv5/dvb-fe.h>
#include <libdvbv5/dvb-file.h>
#include <libdvbv5/dvb-sat.h>

namespace cli {

/// A file libdvbv5 read (or one built for its writer), freed with it.
struct DvbFileFree {
    void operator()(dvb_file *f) const { dvb_file_free(f); }
};
using DvbFile = std::unique_ptr<dvb_file, DvbFileFree>;

/// The libdvbv5 functions varo calls, typed as the library's header declares them.
struct Dvbv5 {
    decltype(&::dvb_read_file_format) read_file_format;
    decltype(&::dvb_write_file_format) write_file_format;
    decltype(&::dvb_store_entry_prop) store_entry_prop;
    decltype(&::dvb_retrieve_entry_prop) retrieve_entry_prop;
    decltype(&::dvb_sat_get_lnb) sat_get_lnb;
    decltype(&::dvb_sat_search_lnb) sat_search_lnb;
    decltype(&::dvb_attr_names) attr_names;
    decltype(&::dvb_v5_name) v5_names; ///< the names of the DVBv5 properties, by command
};

/// Loads libdvbv5 on first use and returns its functions; ends the command
/// (exit 1) naming the library when it cannot be loaded or lacks a function.
const Dvbv5 &dvbv5();

/// Ends the command with status, naming the line of shown, when path holds a
/// line on which libdvbv5's dvbv5 reader would overrun its buffer: every file
/// varo hands to that reader goes through this first. consequence ends the
/// message ("nothing imported").
void refuse_values_libdvbv5_overruns(const std::string &path, const std::string &shown, int status,
                                     const std::string &consequence);

/// Whether what libdvbv5's reader printed on refusing the file at path shows
/// it wrote past its message buffer: it ends with "ERROR TEXT while parsing
/// line N of FILE", TEXT built in 80 bytes on its stack, and a TEXT that long
/// was written past them; the reader lived only because nothing caught it (a
/// sanitizer's sprintf in place of the checked one, a build without the check).
bool libdvbv5_overran(const std::string &said, const std::string &path);

/// The file at path as libdvbv5's reader reads it (dvb_read_file_format), read
/// in a child process so that a fault in the library cannot end varo: null
/// when libdvbv5 refused the file (its messages say why, on standard error).
/// A reader that dies, or overran its buffer, ends the command with exit 65,
/// "shown: libdvbv5 could not read it", and consequence.
/// Whether read_dvb_file reads in a child (the default). A fuzz target reads
/// in its own process instead: a fault in the library is then the finding it
/// looks for, and a fork per input would cost most of its time.
extern bool contain_dvbv5_reader;

DvbFile read_dvb_file(const std::string &path, const std::string &shown, std::uint32_t delsys, dvb_file_formats format,
                      const std::string &consequence);

} // namespace cli
