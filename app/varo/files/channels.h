// The channel file: varo channels show, add, remove (export and import are
// in formats.cpp), and what they print.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "files/database.h"

namespace cli {

/// What channels show keeps: name, a part of a program's name in any case;
/// transponder, its number; kind, tv, radio or data. Empty: no filter.
struct ChannelFilter {
    std::string name, transponder, kind;
    bool given() const { return !name.empty() || !transponder.empty() || !kind.empty(); }
};
/// The entries of db that pass the filter (a data channel has no name: a name
/// filter leaves none). A transponder left without entries by a name or kind
/// filter is left out; one named by number stays. Bad values are usage errors.
std::vector<Transponder> filter_channels(std::vector<Transponder> db, const ChannelFilter &filter);
int run_channels_show(const std::string &path, const ChannelFilter &filter = {});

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
/// kind: "transponder", "program" or "data". A program is removed only when
/// its name is expected_name, if that is given (a repeated remove would
/// otherwise take the entry that moved into the gap).
int run_channels_remove(const std::string &path, const std::string &kind, const std::string &number,
                        const std::string &expected_name = "");
int run_channels_export(const std::string &path, const std::string &out, const std::string &format);
int run_channels_import(const std::string &in, const std::string &path, const std::string &format,
                        const std::string &polarization);

/// The records the fields describe; a bad value is a usage error.
TR_STRUCTURE transponder_record(const TransponderFields &fields);
TVPROGRAM_STRUCTURE program_record(const ProgramFields &fields);
DATAPROGRAM_STRUCTURE data_record(const DataFields &fields);

/// The whole file: its LNB and every transponder with its entries.
nlohmann::json channels_json(const LNB_STRUCTURE &lnb, const std::vector<Transponder> &transponders);
std::string channels_text(const LNB_STRUCTURE &lnb, const std::vector<Transponder> &transponders);

} // namespace cli
