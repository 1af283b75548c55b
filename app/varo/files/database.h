// The channel and favorites files through the library's database: load a
// file into the database, write the database back atomically, walk it.
#pragma once

#include <string>
#include <vector>

#include <varo/lib.h>

namespace cli {

/// Loads a channel file into the (empty) database. A missing file is an empty
/// database when missing_ok, else a failure; a file that is not a channel file
/// (too short, wrong signature, a favorites file, damaged) ends the command.
/// Returns whether the file existed.
bool load_channels(const std::string &path, bool missing_ok);
/// Writes the database to path through a temporary file beside it.
void save_channels(const std::string &path);

/// Loads a favorites file into the favorites list, likewise.
bool load_favorites(const std::string &path, bool missing_ok);
void save_favorites(const std::string &path);

struct Transponder {
    TR_STRUCTURE record;
    std::vector<TVPROGRAM_STRUCTURE> programs;
    std::vector<DATAPROGRAM_STRUCTURE> data;
};
/// The whole database in number order.
std::vector<Transponder> database();
/// One transponder with its programs and data channels (number 1..N).
Transponder transponder_entries(u32 number);

/// Number of the transponder with these values, 0 when none.
u32 find_transponder(u32 frequency_khz, u32 symbol_rate, SIGNAL_TYPE polarization);

/// Whether the database holds the program (data channel) with this number: a
/// number naming no entry under an existing transponder reads as success in the
/// library, so the count decides.
bool program_exists(u32 number);
bool data_exists(u32 number);

/// Entries per transponder list that stay reachable by their number.
inline constexpr u32 max_entries = 99;

/// Number of the transponder with t's frequency, symbol rate and polarization;
/// adds t when there is none. Ends the command when the library refuses.
u32 find_or_add_transponder(TR_STRUCTURE t);

/// Adds a program (data channel) under transponder `number`, which exists.
/// With skip_present, one that is there already (a program with the same
/// service id, a data channel with the same PID) is left out: false. Ends the
/// command when the transponder holds max_entries of its kind already, or the
/// library refuses it. On success the record holds its number.
/// Whether two programs are the same entry in all but their number.
bool same_program(const TVPROGRAM_STRUCTURE &a, const TVPROGRAM_STRUCTURE &b);
bool add_entry(u32 number, TVPROGRAM_STRUCTURE &program, bool skip_present);
bool add_entry(u32 number, DATAPROGRAM_STRUCTURE &data, bool skip_present);

} // namespace cli
