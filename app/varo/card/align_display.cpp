// varo align's rows: the title, level, bar and ladder drawn from the reading
// history for a terminal's size, and the JSON line of each reading.
#include "card/align_display.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "card/tuner_report.h"
#include "card_state.h"
#include "tuner_reading.h"

namespace cli::align {
namespace {

using nlohmann::json;

// SGR parameters.
constexpr const char *green = "1;32";
constexpr const char *yellow = "1;33";
constexpr const char *red = "1;31";
constexpr const char *bold = "1";
constexpr const char *dim = "2";

// One row, cut at its width in characters; SGR runs around styled pieces.
class Line {
  public:
    // A negative width becomes 0; cast as it is, it would turn into a huge one.
    Line(int width, bool colour) : width_(std::size_t(std::max(width, 0))), colour_(colour) {}

    // used_ never passes width_, so the room cannot wrap below 0: with 8 of 10 columns used,
    // "abcd" is cut to "ab" and later pieces vanish. Styles must come through sgr, not inside the
    // text, because cut counts the characters of an escape sequence.
    Line &add(const std::string &text, const char *sgr = nullptr) {
        const std::size_t room = width_ - used_;
        std::string piece = text;
        std::size_t n = columns(piece);
        if (n > room) {
            piece = cut(piece, room);
            n = room;
        }
        if (n == 0) return *this;
        // Each styled piece ends with its own reset, so a row cut short leaves no colour behind.
        // The sequences take no columns and are not counted in used_.
        if (colour_ && sgr) out_ += std::string("\x1b[") + sgr + "m" + piece + "\x1b[0m";
        else out_ += piece;
        used_ += n;
        return *this;
    }
    /// Text flush with the right edge when it fits after what is there (and a gap).
    Line &right(const std::string &text, const char *sgr = nullptr) {
        const std::size_t n = columns(text);
        // Left out whole rather than cut. In a width of 80 with 40 used, a text of 22 fits (40 + 2
        // + 22) and gets 18 blanks before it.
        if (used_ + 2 + n > width_) return *this;
        add(std::string(width_ - used_ - n, ' '));
        return add(text, sgr);
    }
    std::string str() const { return out_; }

  private:
    // The first n characters of UTF-8 text.
    static std::string cut(const std::string &text, std::size_t n) {
        std::size_t chars = 0, i = 0;
        for (; i < text.size(); ++i) {
            // Bytes of the form 10xxxxxx continue a character, so the cut can only fall before a
            // first byte: one character of "·x" keeps both bytes of the dot.
            if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
            if (chars == n) break;
            ++chars;
        }
        return text.substr(0, i);
    }

    std::size_t width_;
    bool colour_;
    std::string out_;
    // Counted in characters on the screen, not in bytes of out_.
    std::size_t used_ = 0;
};

std::string fixed(double value, int decimals) {
    char text[32];
    // Adding 0.0 turns a negative zero into a plain one. A small negative still prints as "-0.0"
    // at one decimal; signed_fixed deals with that.
    std::snprintf(text, sizeof text, "%.*f", decimals, value + 0.0);
    return text;
}

// "+4.6", "-38", and 0 without a sign.
std::string signed_fixed(double value, int decimals) {
    const std::string text = fixed(value, decimals), zero = fixed(0, decimals);
    // Compares the rounded text, not the value: -0.04 at one decimal prints as "-0.0" and becomes
    // "0.0", so no sign is shown for a difference too small to see.
    if (text == zero || text == "-" + zero) return zero;
    return text[0] == '-' ? text : "+" + text;
}

// A level in its unit: "142" of the AGC, "-52.3 dBm".
std::string level_text(const Scale &scale, double value) {
    return scale.decibels ? fixed(value, 1) + " " + scale.unit : fixed(value, 0);
}

// A difference of levels: "-38 AGC", "-4.2 dB".
std::string difference_text(const Scale &scale, double value) {
    // Two levels in dBm differ by dB, so the scale's own unit is used only for the AGC.
    return scale.decibels ? signed_fixed(value, 1) + " dB" : signed_fixed(value, 0) + " " + scale.unit;
}

// Needs a scale whose high is above its low. Values outside it are held at the ends, so the bar
// cannot overrun its row: 142 on 0 to 255 gives 0.557.
double fraction(const Scale &scale, double value) {
    return std::clamp((value - scale.low) / (scale.high - scale.low), 0.0, 1.0);
}

bool any_lock(const TUNER_RESULT &r) { return r.TunerLock || r.QpskLock || r.ViterbiLock || r.FrameLock; }

// Green needs all locks, yellow means at least one, red none.
const char *lock_colour(const TUNER_RESULT &r) { return all_locked(r) ? green : any_lock(r) ? yellow : red; }

std::string title_row(const Context &c, const Size &size, const Style &style) {
    Line line(size.columns, style.colour);
    line.add(" varo align", bold);
    if (!c.tuning.empty()) line.add(style.unicode ? "  ·  " : "  -  ").add(c.tuning);
    line.right("r reset peak   q quit ");
    return line.str();
}

std::string level_row(const History &h, const Size &size, const Style &style) {
    Line line(size.columns, style.colour);
    line.add(" SIGNAL  ", bold);
    // Returns before the levels are asked for, which mean nothing without a reading.
    if (h.empty()) return line.add("waiting for the first reading").str();
    const Scale &s = h.scale();
    if (s.decibels) line.add(level_text(s, h.smoothed()), bold);
    else line.add(s.unit + " ").add(level_text(s, h.smoothed()), bold).add(" of " + level_text(s, s.high));
    line.add("   peak " + level_text(s, h.peak()) + "   ");
    // The distance is negative below the peak: a level of 142 under a peak of 180 reads "-38 AGC
    // from peak".
    line.add(difference_text(s, h.from_peak()) + " from peak", bold);
    return line.str();
}

// The bar: filled to the smoothed level (in eighths of a cell with block
// characters), the peak marked where it was.
std::string bar_row(const History &h, const Size &size, const Style &style) {
    Line line(size.columns, style.colour);
    line.add(" ");
    // One column stays free on each side; a very narrow terminal still gets one cell.
    const int cells = std::max(size.columns - 2, 1);
    const double f = fraction(h.scale(), h.smoothed());
    // The limit matters at the very top, where a fraction of 1 would put the mark one cell past
    // the end.
    const int peak_cell = std::min(cells - 1, int(fraction(h.scale(), h.peak()) * cells));
    int full, part = 0;
    if (style.unicode) {
        // With 78 cells, 142 of 255 comes to 347 eighths: 43 full cells and a partial one of three
        // eighths.
        const long eighths = std::lround(f * cells * 8);
        full = int(eighths / 8);
        part = int(eighths % 8);
    } else {
        full = int(std::lround(f * cells));
    }
    static const char *const partial[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
    const char *colour = lock_colour(h.last().card);
    std::string run;
    const char *run_sgr = nullptr;
    // Gathers neighbouring cells of one style into a run, so that a colour sequence is sent per
    // run and not per cell. Comparing the pointers is enough, since the styles are the constants
    // above.
    auto put = [&](const std::string &cell, const char *sgr) {
        if (sgr != run_sgr && !run.empty()) {
            line.add(run, run_sgr);
            run.clear();
        }
        run_sgr = sgr;
        run += cell;
    };
    for (int i = 0; i < cells; ++i) {
        // Tested first, so the mark stays visible when the bar reaches or covers its cell.
        if (i == peak_cell) put(style.unicode ? "┃" : "|", bold);
        else if (i < full) put(style.unicode ? "█" : "#", colour);
        else if (i == full && part > 0) put(partial[part], colour);
        else put(style.unicode ? "░" : ".", dim);
    }
    // The last run has no change of style after it to send it.
    line.add(run, run_sgr);
    return line.str();
}

std::string ladder_row(const History &h, const Size &size, const Style &style) {
    Line line(size.columns, style.colour);
    line.add(" LOCK    ", bold);
    // Before the first reading an all-zero result draws each rung as off, so the row keeps its
    // place and shape.
    for (const Rung &r : ladder(h.empty() ? TUNER_RESULT{} : h.last().card)) {
        if (style.unicode) line.add(r.on ? "■ " : "□ ", r.on ? green : dim);
        else line.add(r.on ? "[x] " : "[ ] ", r.on ? green : dim);
        line.add(r.name, r.on ? bold : dim).add("   ");
    }
    return line.str();
}

std::string ber_text(const TUNER_RESULT &r) {
    const std::optional<double> ber = ber_figure(r);
    if (!ber) return "--";
    char text[32];
    // A rate of 0.00002 reads "2.0e-05".
    std::snprintf(text, sizeof text, "%.1e", *ber);
    return text;
}

// After lock: what tells the quality of the signal locked on.
std::string quality_row(const History &h, const Size &size, const Style &style) {
    Line line(size.columns, style.colour);
    const bool locked = !h.empty() && all_locked(h.last().card);
    line.add(" BER ", bold).add(locked ? ber_text(h.last().card) : "--");
    // FECRate is the upper number of the code rate: 3 is shown as 3/4.
    line.add("   FEC ", bold)
        .add(locked ? std::to_string(h.last().card.FECRate) + "/" + std::to_string(h.last().card.FECRate + 1) : "--");
    line.add("   C/N ", bold);
    // Null only when there is no reading; locked is false then, and each use below tests locked
    // first.
    const Reading *r = h.empty() ? nullptr : &h.last();
    if (locked && r->cn_db) {
        line.add(fixed(*r->cn_db, 1) + " dB");
        if (r->cn_threshold_db) {
            const double margin = *r->cn_db - *r->cn_threshold_db;
            // A carrier to noise ratio of 9.1 over a threshold of 6.5 reads "(+2.6 dB over 6.5)"
            // in green. A margin of exactly 0 is red.
            line.add(" (" + signed_fixed(margin, 1) + " dB over " + fixed(*r->cn_threshold_db, 1) + ")",
                     margin > 0 ? green : red);
        }
    } else {
        line.add("--");
    }
    // Tests whether a count was given, not its value: a count of 0 is shown as 0.
    line.add("   uncorrected ", bold)
        .add(locked && r->uncorrected_blocks ? std::to_string(*r->uncorrected_blocks) : "--");
    if (!locked) line.add("   (after lock)", dim);
    return line.str();
}

// The last seconds, one column each, scaled between their lowest and highest
// mean (at least a 32nd of the scale apart, so that noise stays flat).
std::string sparkline_row(const History &h, const Size &size, const Style &style) {
    Line line(size.columns, style.colour);
    const std::string label = " last " + std::to_string(sparkline_seconds) + " s  ";
    line.add(label, bold);
    if (h.empty()) return line.str();
    const auto &seconds = h.seconds();
    // Lowest and highest are taken over all seconds held, also those that a narrow terminal leaves
    // no column for.
    double low = seconds.front().mean(), high = low;
    for (const History::Second &s : seconds) {
        low = std::min(low, s.mean());
        high = std::max(high, s.mean());
    }
    const Scale &scale = h.scale();
    const std::string range = "  " + level_text(scale, low) + " to " + level_text(scale, high);
    // The label and the range keep their full width and the graph gets the rest. In 80 columns, "
    // last 60 s  " and "  130 to 142" take 12 each, which leaves the newest 56 seconds.
    const int room = size.columns - int(columns(label)) - int(columns(range));
    const int n = std::min(sparkline_seconds, room);
    if (n <= 0) return line.str();
    // The least span also keeps the division below from being by 0 on a steady signal. On 0 to 255
    // it is about 8, so means of 140 and 142 lie only two steps apart.
    const double span = std::max(high - low, (scale.high - scale.low) / 32);
    static const char *const blocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
    static const char *const ascii[] = {"_", ".", "-", ":", "=", "+", "*", "#"};
    const long long last = seconds.back().index;
    std::string spark;
    auto it = seconds.begin();
    // Goes by second, not by entry: a second without a reading leaves a blank, so that columns
    // keep their distance in time. Both sides rise, so one pass through the deque is enough.
    for (long long i = last - n + 1; i <= last; ++i) {
        while (it != seconds.end() && it->index < i) ++it;
        if (it == seconds.end() || it->index != i) {
            spark += ' ';
            continue;
        }
        // The highest mean can come out as 8, one past the last block; the clamp brings it to 7.
        const int level = std::clamp(int((it->mean() - low) / span * 8), 0, 7);
        spark += style.unicode ? blocks[level] : ascii[level];
    }
    line.add(spark, lock_colour(h.last().card)).add(range, dim);
    return line.str();
}

std::string footer_row(const Context &c, const Size &size, const Style &style) {
    Line line(size.columns, style.colour);
    char tau[16];
    // Printed from the constant the smoothing uses, so the text follows it when it changes.
    std::snprintf(tau, sizeof tau, "%.1f", smoothing_seconds);
    line.add(std::string(" beep ") + (c.beep ? "on " : "off") + "   level: " + tau +
                 " s moving average   sparkline: 1 s means   --: not given",
             dim);
    return line.str();
}

} // namespace

void History::add(const Reading &r) {
    const double level = level_of(r);
    // The first reading sets the level directly; starting from 0 would show a slow climb that the
    // signal never made.
    if (!last_) {
        smoothed_ = level;
        peak_ = level;
    } else {
        const double dt = std::max(0.0, r.seconds - last_->seconds);
        // The weight follows the time passed, so the smoothing acts alike at any interval. With
        // 0.5 s, a reading 0.1 s later has a weight of 0.18: from 100 towards 200 the level goes
        // to about 118.
        smoothed_ += (1 - std::exp(-dt / smoothing_seconds)) * (level - smoothed_);
        // Follows the smoothed level, so a single stray reading does not set a peak that cannot be
        // found again.
        peak_ = std::max(peak_, smoothed_);
    }
    // Replaced only now, because the time step above needs the reading before.
    last_ = r;
    ++count_;
    const auto index = static_cast<long long>(std::floor(r.seconds));
    // A second gets its entry with its first reading; empty seconds get none. The trimming below
    // keeps sparkline_seconds of them: with 60, second 60 drops second 0. It stops at the newest
    // entry at the latest, so the deque is not emptied.
    if (seconds_.empty() || seconds_.back().index != index) seconds_.push_back({index, 0, 0});
    // Sums the level as read, so the graph shows means free of the lag of the smoothing.
    seconds_.back().sum += level;
    ++seconds_.back().count;
    while (seconds_.front().index <= index - sparkline_seconds) seconds_.pop_front();
}

// Down to the present level rather than to 0, so the distance from the peak starts again at
// nothing.
void History::reset_peak() { peak_ = smoothed_; }

double History::level_of(const Reading &r) const {
    if (scale_.decibels && r.signal_dbm) return *r.signal_dbm;
    return r.card.AGCValue;
}

// In the order in which they are drawn. The last rung has no byte of its own: it stands for all
// the others together.
std::vector<Rung> ladder(const TUNER_RESULT &r) {
    return {{"signal", r.TunerLock != 0},
            {"carrier", r.QpskLock != 0},
            {"Viterbi", r.ViterbiLock != 0},
            {"sync", r.FrameLock != 0},
            {"lock", all_locked(r)}};
}

// Falls by a constant factor for equal steps: 2 s at 0, 0.5 s at one half, 1/8 s at 1.
double beep_period(double f) { return 2.0 * std::pow(16.0, -std::clamp(f, 0.0, 1.0)); }

std::size_t columns(const std::string &text) {
    std::size_t n = 0;
    bool escape = false;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (escape) {
            // A letter such as the m of "\x1b[1;32m" ends the sequence. The '[' lies in the same
            // range but opens it, so it must not count as the end.
            if (byte >= 0x40 && byte <= 0x7E && byte != '[') escape = false;
            continue;
        }
        if (byte == 0x1B) escape = true;
        else if ((byte & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::vector<std::string> render(const History &h, const Context &c, Size size, Style style) {
    if (size.rows <= 0 || size.columns <= 0) return {};
    enum Kind { title, level, bar, ladder_line, quality, sparkline, footer, blank };
    // Top to bottom, each with how late it goes when rows are short (blank lines first).
    struct Item {
        // The lowest keep goes first, and all rows of the same keep go together. From 8 up they
        // are not dropped, only cut off at the end.
        Kind kind;
        int keep;
    };
    std::vector<Item> items = {{title, 4}, {blank, 0},   {level, 9}, {bar, 10},      {blank, 0}, {ladder_line, 8},
                               {blank, 0}, {quality, 5}, {blank, 0}, {sparkline, 3}, {footer, 1}};
    constexpr int bar_wanted = 3, bar_most = 12;
    // The rows besides the bar, which is a single item but may fill several rows.
    auto others = [&] { return int(items.size()) - 1; };
    // The level and the ladder stay (a short terminal cuts them last, with the bar at one row).
    for (int keep = 0; keep < 8 && others() + bar_wanted > size.rows; ++keep)
        std::erase_if(items, [&](const Item &i) { return i.keep == keep; });
    // At 24 rows nothing is dropped and the 14 left over are held to 12. At 12 rows the four
    // blanks go, since 10 + 3 would not fit, and the bar grows to 6.
    const int bar_rows = std::clamp(size.rows - others(), 1, bar_most);

    std::vector<std::string> rows;
    for (const Item &i : items) {
        switch (i.kind) {
        case title: rows.push_back(title_row(c, size, style)); break;
        case level: rows.push_back(level_row(h, size, style)); break;
        case bar:
            // Without a reading the bar's rows are blank but still there, so the rows below do not
            // jump when the first one comes.
            for (int n = 0; n < bar_rows; ++n) rows.push_back(h.empty() ? "" : bar_row(h, size, style));
            break;
        case ladder_line: rows.push_back(ladder_row(h, size, style)); break;
        case quality: rows.push_back(quality_row(h, size, style)); break;
        case sparkline: rows.push_back(sparkline_row(h, size, style)); break;
        case footer: rows.push_back(footer_row(c, size, style)); break;
        case blank: rows.push_back(""); break;
        }
    }
    // Only for fewer than three rows: two keep the level and the bar and lose the ladder.
    if (rows.size() > std::size_t(size.rows)) rows.resize(std::size_t(size.rows));
    return rows;
}

json line_json(const History &h, std::int64_t unix_time) {
    // Needs at least one reading in the history; the caller adds one before each line.
    const Reading &r = h.last();
    // Adding 0.0 keeps a negative zero out of the output: -0.04 rounds to 0, not to -0.
    auto tenth = [](double v) { return std::round(v * 10) / 10 + 0.0; };
    // A figure not given is written as null, so its key is there in each line.
    auto or_null = [](const auto &value) { return value ? json(*value) : json(nullptr); };
    json j = cli::reading_json(r.card);
    j["time"] = rondel::state::time_text(static_cast<std::time_t>(unix_time));
    j["elapsed_seconds"] = std::round(r.seconds * 1000) / 1000;
    j["unit"] = h.scale().unit;
    j["level"] = tenth(h.smoothed());
    j["peak"] = tenth(h.peak());
    // Rounded on its own, so it can differ by a tenth from level minus peak: 9.96 under 10.04
    // gives 10, 10 and -0.1. The limit keeps it from rising above 0.
    j["from_peak"] = std::min(0.0, tenth(h.from_peak()));
    j["signal_dbm"] = or_null(r.signal_dbm);
    j["cn_db"] = or_null(r.cn_db);
    // The margin needs both the ratio and its threshold; with either missing it is null.
    j["cn_margin_db"] = r.cn_db && r.cn_threshold_db ? json(*r.cn_db - *r.cn_threshold_db) : json(nullptr);
    j["uncorrected_blocks"] = or_null(r.uncorrected_blocks);
    return j;
}

} // namespace cli::align
