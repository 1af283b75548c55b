// What varo info, tune and status print: pure functions of what the card
// answered, as text for people, JSON and the Prometheus text format.
#pragma once

#include <ctime>
#include <string>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "tuning.h"

namespace cli {

struct CardInfo {
    VERSION_NUM firmware{};
    VERSION_NUM driver{};
    MAC_ADDRESS mac{};
};
nlohmann::json info_json(const CardInfo &info);
std::string info_text(const CardInfo &info);

/// All four locks hold.
bool all_locked(const TUNER_RESULT &reading);
/// The error rate is measured (the card gives 255/255 until it is).
bool ber_ready(const TUNER_RESULT &reading);

nlohmann::json reading_json(const TUNER_RESULT &reading);
std::string reading_text(const TUNER_RESULT &reading); ///< one line per value
/// Gauges for node_exporter's textfile collector; the error rate only once measured.
std::string prometheus_text(const TUNER_RESULT &reading);
/// The file for a reading that failed: varo_up 0 and nothing else, so that
/// no reading of before is taken for a current one.
std::string prometheus_down_text();

struct TuneResult {
    Tuning tuning;
    u32 local_oscillator = 0;  ///< what the library sent the card (kHz)
    LNB_HILOW band = LNB_LOW;  ///< likewise
    bool locked = false;
    TUNER_RESULT reading{};
};
nlohmann::json tune_json(const TuneResult &result);
std::string tune_text(const TuneResult &result);

/// One reading of watch mode; previous is the reading before (null for the
/// first), which tells whether the lock changed.
std::string watch_line(const TUNER_RESULT &reading, const TUNER_RESULT *previous, const std::string &time);
nlohmann::json watch_json(const TUNER_RESULT &reading, const TUNER_RESULT *previous, std::time_t time);

} // namespace cli
