// The channel and favorites files through the library's database: load a
// file into the database, write the database back atomically, walk it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

nlohmann::json program_json(const TVPROGRAM_STRUCTURE &program);
nlohmann::json data_json(const DATAPROGRAM_STRUCTURE &data);
nlohmann::json transponder_json(const TR_STRUCTURE &transponder);
nlohmann::json lnb_json(const LNB_STRUCTURE &lnb);
/// One line each, for human output.
std::string program_line(const TVPROGRAM_STRUCTURE &program);
std::string data_line(const DATAPROGRAM_STRUCTURE &data);
std::string transponder_line(const TR_STRUCTURE &transponder);
std::string lnb_line(const LNB_STRUCTURE &lnb);

} // namespace cli
