// The library's records as JSON and as one line of text each; pure functions
// of the record.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

namespace cli {

/// A PID, or null for 0: the records use 0 for "none".
nlohmann::json pid_or_null(unsigned pid);
/// "none", "A" or "B".
const char *tone_burst_name(unsigned tone);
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
