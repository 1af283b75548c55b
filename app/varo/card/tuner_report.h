// What varo info, tune and status print: pure functions of what the card
// answered, as text for people, JSON and the Prometheus text format.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "card/tuning.h"
#include "interface_counters.h"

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
/// The bit error rate as a figure: while all four locks hold and once
/// measured (the card gives 255/255 until it is); nothing otherwise.
std::optional<double> ber_figure(const TUNER_RESULT &reading);

nlohmann::json reading_json(const TUNER_RESULT &reading);
std::string reading_text(const TUNER_RESULT &reading); ///< one line per value

/// The data interface's counters as the host's kernel keeps them; nullopt
/// when the interface does not exist (in this network namespace).
using Counters = std::optional<rondel::state::InterfaceCounters>;

/// Per-second rates between two readings of the counters.
struct InterfaceRates {
    double packets = 0;
    double bytes = 0;
    double errors = 0;
};
/// The rates from before to now over seconds; nullopt when seconds is not
/// positive or a counter went down (the interface was made anew).
std::optional<InterfaceRates> interface_rates(const rondel::state::InterfaceCounters &before,
                                              const rondel::state::InterfaceCounters &now, double seconds);
/// A byte rate as bits per second for people: "840 bit/s", "96.0 kbit/s", "12.5 Mbit/s".
std::string bit_rate_text(double bytes_per_second);

/// {name, rx_packets, rx_bytes, rx_errors, rx_dropped}, or null when absent.
nlohmann::json interface_json(const Counters &counters);
/// "Interface:    ovexd, 1234 packets (56789 bytes) received, 0 errors, 0 dropped" or "... ovexd absent".
std::string interface_text(const Counters &counters);
/// The signal figures a card server gave beyond the card's status; nullopt
/// when the card refused to be asked (a card has none).
using Figures = std::optional<SIGNAL_FIGURES>;
/// {strength_dbm, cnr_db, pre_ber, post_ber, uncorrected_blocks}, a figure
/// the server does not have (or a ratio of no bits yet) null; null without figures.
nlohmann::json signal_json(const Figures &figures);
/// One line per figure the server has; nothing without figures.
std::string signal_text(const Figures &figures);

/// What varo status prints: the reading, the interface and the figures.
nlohmann::json status_json(const TUNER_RESULT &reading, const Counters &counters, const Figures &figures = {});
std::string status_text(const TUNER_RESULT &reading, const Counters &counters, const Figures &figures = {});

/// Gauges for node_exporter's textfile collector; the error rate only while
/// locked and measured; the interface's counters while it exists.
std::string prometheus_text(const TUNER_RESULT &reading, const Counters &counters = std::nullopt);
/// The file for a reading that failed: varo_up 0 and no reading, so that no
/// reading of before is taken for a current one (the host's counters are
/// current and stay).
std::string prometheus_down_text(const Counters &counters = std::nullopt);

struct TuneResult {
    Tuning tuning;
    u32 local_oscillator = 0; ///< what the library sent the card (kHz)
    LNB_HILOW band = LNB_LOW; ///< likewise
    bool locked = false;
    TUNER_RESULT reading{};
};
nlohmann::json tune_json(const TuneResult &result);
std::string tune_text(const TuneResult &result);

/// One reading of watch mode; previous is the reading before (null for the
/// first), which tells whether the lock changed; rates are those of the
/// interface since the reading before (nullopt on the first or after a gap).
std::string watch_line(const TUNER_RESULT &reading, const TUNER_RESULT *previous, const std::string &time,
                       const Counters &counters = std::nullopt,
                       const std::optional<InterfaceRates> &rates = std::nullopt);
nlohmann::json watch_json(const TUNER_RESULT &reading, const TUNER_RESULT *previous, std::time_t time,
                          const Counters &counters = std::nullopt,
                          const std::optional<InterfaceRates> &rates = std::nullopt);

/// The watch's line and record when the card stops answering (reason: what failed).
std::string absent_line(const std::string &time, const std::string &reason);
nlohmann::json absent_json(std::time_t time, const std::string &reason);
/// ... and when it answers again after gap_seconds.
std::string back_line(const std::string &time, double gap_seconds);
nlohmann::json back_json(std::time_t time, double gap_seconds);

} // namespace cli
