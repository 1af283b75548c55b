// varo align's display: what a reading history looks like on a terminal of
// a given size, and as a JSON line. Pure functions of the history (no clock,
// no terminal), so tests assert rows without a terminal.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

namespace cli::align {

/// The scale of the signal level: the card gives its AGC (0 to 255, no unit
/// of power); an adapter giving dBm would give a scale in decibels.
struct Scale {
    std::string unit = "AGC";
    double low = 0;
    double high = 255;
    bool decibels = false;
};

/// One reading as the display takes it: the card's record, and what only an
/// adapter gives (nothing from this card).
struct Reading {
    double seconds = 0; ///< since the display started (a steady clock)
    TUNER_RESULT card{};
    std::optional<double> signal_dbm;      ///< signal strength, where given
    std::optional<double> cn_db;           ///< carrier to noise, where given
    std::optional<double> cn_threshold_db; ///< the C/N the current modulation needs, where known
    std::optional<std::uint64_t> uncorrected_blocks;
};

/// The smoothing of the level: an exponential moving average with this time
/// constant, weighted by the time between readings (so the same at any
/// --interval): each reading moves the average by 1 - e^(-dt/tau) of the way.
inline constexpr double smoothing_seconds = 0.5;
/// The sparkline's span: one column a second, each the mean of that second's readings.
inline constexpr int sparkline_seconds = 60;

/// What has been read since the start: the last reading, the smoothed level,
/// its peak (since the start or the last reset) and a mean per second for the
/// sparkline. Readings come in rising time.
class History {
  public:
    explicit History(Scale scale = {}) : scale_(std::move(scale)) {}

    void add(const Reading &reading);
    /// r: the peak starts again from the current smoothed level.
    void reset_peak();

    const Scale &scale() const { return scale_; }
    bool empty() const { return !last_; }
    const Reading &last() const { return *last_; }
    /// The raw level of a reading in the scale's unit (AGC, or dBm where given).
    double level_of(const Reading &reading) const;
    double smoothed() const { return smoothed_; }
    double peak() const { return peak_; }
    /// smoothed - peak: 0 at the peak, negative below it.
    double from_peak() const { return smoothed_ - peak_; }
    std::uint64_t readings() const { return count_; }

    /// A second of readings: its number since the start and the mean level.
    struct Second {
        long long index = 0;
        double sum = 0;
        int count = 0;
        double mean() const { return sum / count; }
    };
    /// The last seconds, oldest first, the one still running last; at most
    /// sparkline_seconds. Seconds without a reading are absent.
    const std::deque<Second> &seconds() const { return seconds_; }

  private:
    Scale scale_;
    std::optional<Reading> last_;
    double smoothed_ = 0;
    double peak_ = 0;
    std::uint64_t count_ = 0;
    std::deque<Second> seconds_;
};

/// How the frame is drawn.
struct Style {
    bool unicode = true; ///< block characters; else ASCII only
    bool colour = true;  ///< SGR colours; else plain text
};

struct Size {
    int rows = 24;
    int columns = 80;
};

/// What the display shows besides the history.
struct Context {
    std::string tuning; ///< "11778.000 MHz V 27500 kSym/s", or what is known of it
    bool beep = false;
};

/// The rows of the display, at most size.rows, each at most size.columns
/// wide (in characters; with colour, SGR sequences besides). The bar takes
/// what height is left, up to 12 rows; on a small terminal the lines that
/// matter least go first (blank lines, the footer, the sparkline, the title,
/// the line after lock), the level, bar and ladder last.
std::vector<std::string> render(const History &history, const Context &context, Size size, Style style);

/// The lock ladder, signal to lock: the card's tuner, QPSK, Viterbi and
/// frame locks, and all four.
struct Rung {
    const char *name;
    bool on;
};
std::vector<Rung> ladder(const TUNER_RESULT &reading);

/// Seconds between two bells with --beep at this fraction (0..1) of the
/// scale: 2 s at the bottom, halving for every quarter up, 1/8 s at the top.
double beep_period(double fraction);

/// The JSON line of the last reading (schema varo-align): the reading as
/// varo status gives it, the level, its peak and the distance from it, and
/// what this card does not give as null.
nlohmann::json line_json(const History &history, std::int64_t unix_time);

/// The number of characters (not bytes) of UTF-8 text without escape sequences.
std::size_t columns(const std::string &text);

} // namespace cli::align
