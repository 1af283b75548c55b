// varo align's display without a terminal: the smoothing, peak and seconds of
// the history, the rows drawn for a history and a size, the JSON line, and
// the frame writer's behaviour on a slow terminal.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card/align_display.h"
#include "card/align_terminal.h"
#include "schema_check.h"
#include "vt_screen.h"

namespace {

using namespace cli::align;

// The array runs in the order tuner, QPSK, Viterbi, frame. The error bytes are filled only with
// frame lock: 2 and 5 then read as 2 × 10^-5, which the tests below meet as 2.0e-05, and FEC code
// 2 as 2/3. The AGC goes through a byte, so a value above 255 would wrap.
TUNER_RESULT card(unsigned agc, std::array<int, 4> locks = {0, 0, 0, 0}) {
    TUNER_RESULT r{};
    r.TunerLock = std::uint8_t(locks[0]);
    r.QpskLock = std::uint8_t(locks[1]);
    r.ViterbiLock = std::uint8_t(locks[2]);
    r.FrameLock = std::uint8_t(locks[3]);
    r.FECRate = 2;
    r.AGCValue = std::uint8_t(agc);
    r.Error1 = locks[3] ? 2 : 0;
    r.Error2 = locks[3] ? 5 : 0;
    return r;
}

// The optional figures (signal in dBm, C/N, its threshold, uncorrected blocks) stay unset, as for
// a card that does not give them. Tests that need them set them on the returned value.
Reading reading(double seconds, unsigned agc, std::array<int, 4> locks = {0, 0, 0, 0}) {
    Reading r;
    r.seconds = seconds;
    r.card = card(agc, locks);
    return r;
}

// The two flags are unicode and colour, in that order. Neither of these styles has colour, so rows
// drawn with them can be compared as plain text.
const Style ascii{false, false};
const Style blocks{true, false};

// The rows of the bar: those made of the bar's characters alone.
std::vector<std::string> bar_rows(const std::vector<std::string> &rows) {
    std::vector<std::string> out;
    // Only the plain ASCII bar is recognised, with '#' for the level, '.' for the rest and '|' for
    // the peak. Block characters or colour escapes in a row make it fail the test, so callers use
    // this with the ascii style alone.
    for (const std::string &r : rows)
        if (r.size() > 1 && r[0] == ' ' && r.find_first_not_of(" #.|") == std::string::npos) out.push_back(r);
    return out;
}

// Gives the index of the first row that holds the text, or -1 when none does. Tests of a row's
// absence rely on that negative result.
int row_with(const std::vector<std::string> &rows, const std::string &text) {
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (rows[i].find(text) != std::string::npos) return int(i);
    return -1;
}

TEST(AlignHistory, SmoothingIsAMovingAverageOverHalfASecondAtAnyInterval) {
    // A step from 0 to 200 read at different intervals: after the same time,
    // the same average, 200 × (1 - e^(-t/0.5)).
    for (const double interval : {0.1, 0.25, 0.5, 1.0}) {
        SCOPED_TRACE(interval);
        History h;
        h.add(reading(0, 0));
        // Rounded and not truncated, because 1.0 / interval need not come out as a whole number.
        // The steps are 10, 4, 2 and 1, so each interval ends at exactly one second.
        const int steps = int(std::lround(1.0 / interval));
        for (int i = 1; i <= steps; ++i) h.add(reading(i * interval, 200));
        // At 0.25 s each of four steps keeps e^-0.5 of the distance to 200, at 1 s a single step
        // keeps e^-2. Both leave e^-2 in all, so the level is about 172.9 whatever the interval. A
        // fixed weight for each reading would fail here.
        EXPECT_NEAR(h.smoothed(), 200 * (1 - std::exp(-1.0 / smoothing_seconds)), 1e-9);
        EXPECT_DOUBLE_EQ(h.peak(), h.smoothed()) << "rising: the peak is the level";
    }
    // The first reading is taken as it is.
    History first;
    // The reading comes at second 3, not 0, so a history that climbed from zero or counted the
    // time before its first reading would show a level below 140.
    first.add(reading(3, 140));
    EXPECT_DOUBLE_EQ(first.smoothed(), 140);
    EXPECT_DOUBLE_EQ(first.from_peak(), 0);
}

TEST(AlignHistory, PeakHoldsUntilReset) {
    History h;
    // The smoothed levels run about 50, 179.7, 197.3, 95.9 and 82.1. The reset then drops the peak
    // to 82.1, and the last reading lifts level and peak together to about 114.9, which lies
    // between the 80 and 120 tested at the end.
    const struct {
        double at;
        unsigned agc;
        bool reset; // r pressed after this reading
    } readings[] = {{0, 50, false}, {1, 200, false}, {2, 200, false}, {3, 80, false}, {4, 80, true}, {5, 120, false}};
    double highest = 0;
    for (const auto &r : readings) {
        SCOPED_TRACE(r.at);
        h.add(reading(r.at, r.agc));
        // The test keeps its own running maximum of the smoothed level, not of the raw AGC. The
        // peak therefore stays near 197 and never reaches the 200 that was read.
        highest = std::max(highest, h.smoothed());
        EXPECT_DOUBLE_EQ(h.peak(), highest);
        EXPECT_LE(h.from_peak(), 0);
        EXPECT_DOUBLE_EQ(h.from_peak(), h.smoothed() - h.peak());
        if (r.reset) {
            h.reset_peak();
            EXPECT_DOUBLE_EQ(h.peak(), h.smoothed());
            // The expected maximum has to restart along with the history's, or the next round
            // would still ask for the old peak of about 197.
            highest = h.smoothed();
        }
    }
    EXPECT_GT(h.peak(), 80) << "the level rose after the reset";
    EXPECT_LT(h.peak(), 120);
}

TEST(AlignHistory, SecondsKeepTheMeanOfEachSecondForAMinute) {
    History h;
    // Readings fall into the second that holds them: 0.2 and 0.7 share second 0, whose mean is (10
    // + 30) / 2 = 20. The mean is of the raw readings, as smoothing would have pulled it towards
    // the first one.
    h.add(reading(0.2, 10));
    h.add(reading(0.7, 30));
    h.add(reading(1.1, 100));
    h.add(reading(4.5, 60)); // seconds 2 and 3 had no reading
    // Seconds without a reading get no entry, so the list goes 0, 1, 4. Code that walks it must
    // use the index and not the position as the time.
    ASSERT_EQ(h.seconds().size(), 3u);
    EXPECT_EQ(h.seconds()[0].index, 0);
    EXPECT_DOUBLE_EQ(h.seconds()[0].mean(), 20);
    EXPECT_EQ(h.seconds()[1].index, 1);
    EXPECT_DOUBLE_EQ(h.seconds()[1].mean(), 100);
    EXPECT_EQ(h.seconds()[2].index, 4);
    for (int s = 5; s < 200; ++s) h.add(reading(s + 0.5, unsigned(s % 256)));
    EXPECT_EQ(h.seconds().size(), std::size_t(sparkline_seconds));
    // The oldest seconds are dropped from the front. With 60 kept and 199 the latest, the first
    // one left is 199 - 60 + 1 = 140.
    EXPECT_EQ(h.seconds().front().index, 199 - sparkline_seconds + 1);
    EXPECT_EQ(h.seconds().back().index, 199);
    // The count covers all readings ever added, including those whose seconds have been dropped: 4
    // from the start and 195 from the loop over seconds 5 to 199.
    EXPECT_EQ(h.readings(), 4u + 195u);
}

TEST(AlignDisplay, LadderShowsEachLockAndAllFour) {
    const struct {
        std::array<int, 4> locks;
        const char *ascii; // the ladder row
    } cases[] = {
        {{0, 0, 0, 0}, "[ ] signal   [ ] carrier   [ ] Viterbi   [ ] sync   [ ] lock"},
        {{1, 0, 0, 0}, "[x] signal   [ ] carrier   [ ] Viterbi   [ ] sync   [ ] lock"},
        {{1, 1, 0, 0}, "[x] signal   [x] carrier   [ ] Viterbi   [ ] sync   [ ] lock"},
        {{1, 1, 1, 0}, "[x] signal   [x] carrier   [x] Viterbi   [ ] sync   [ ] lock"},
        {{1, 1, 1, 1}, "[x] signal   [x] carrier   [x] Viterbi   [x] sync   [x] lock"},
        {{0, 0, 0, 1}, "[ ] signal   [ ] carrier   [ ] Viterbi   [x] sync   [ ] lock"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ascii);
        History h;
        h.add(reading(0, 100, c.locks));
        const auto rows = render(h, {}, {24, 80}, ascii);
        const int at = row_with(rows, " LOCK    ");
        ASSERT_GE(at, 0);
        // The whole row is compared, with the three spaces that follow the last rung as they
        // follow the others. The final rung, lock, needs all four flags: the case with sync alone
        // leaves it empty.
        EXPECT_EQ(rows[std::size_t(at)], " LOCK    " + std::string(c.ascii) + "   ");
        const auto blocks_rows = render(h, {}, {24, 80}, blocks);
        const std::string unicode = blocks_rows[std::size_t(row_with(blocks_rows, " LOCK "))];
        // The comparison works both ways: the filled square must be there when the flag is set and
        // must be missing when it is not.
        EXPECT_EQ(unicode.find("■ signal") != std::string::npos, c.locks[0] == 1) << unicode;
        EXPECT_EQ(unicode.find("□ sync") != std::string::npos, c.locks[3] == 0) << unicode;
    }
}

TEST(AlignDisplay, BarFollowsTheLevelAndMarksThePeak) {
    // 80 columns: a bar of 78 cells after a space. The peak cell is where the
    // peak falls, the level fills up to it.
    const struct {
        // The level is rounded to whole cells while the peak is cut down to the cell it falls in.
        // For 200 and 100, 200 × 78 / 255 = 61.2 puts the marker in cell 61, and 100 × 78 / 255 =
        // 30.6 fills 31 cells. A peak of 255 would land on cell 78, so it is held at 77, the last
        // one.
        unsigned peak, now;
        int filled, peak_cell;
    } cases[] = {
        {0, 0, 0, 0},       {255, 255, 78, 77}, // full: the marker takes the last cell
        {128, 128, 39, 39}, {255, 0, 0, 77},    {200, 100, 31, 61}, {51, 51, 16, 15},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.peak) + " " + std::to_string(c.now));
        History h;
        h.add(reading(0, c.peak));
        // After 100 s the old reading weighs e^-200, so the level is the new reading for every
        // purpose here, while the peak keeps the first one.
        h.add(reading(100, c.now)); // long after: the average is the reading
        const auto rows = bar_rows(render(h, {}, {24, 80}, ascii));
        ASSERT_FALSE(rows.empty());
        const std::string &bar = rows.front();
        ASSERT_EQ(bar.size(), 79u) << bar;
        std::string want(78, '.');
        for (int i = 0; i < c.filled; ++i) want[std::size_t(i)] = '#';
        // This must come after the fill. In the 255 case cell 77 is first '#' and then overwritten
        // by the marker.
        want[std::size_t(c.peak_cell)] = '|'; // the marker stands on whatever is there
        EXPECT_EQ(bar, " " + want);
    }
}

TEST(AlignDisplay, BlockBarFillsInEighthsOfACell) {
    const struct {
        double agc; // the level after the readings
        int full;
        const char *part; // the partial cell after the full ones
    } cases[] = {
        {255.0 * 10 / 78, 10, ""},
        {255.0 * 10.5 / 78, 10, "▌"},
        {255.0 * 10.125 / 78, 10, "▏"},
        {255.0 * 10.875 / 78, 10, "▉"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.agc);
        // An AGC reading is a whole number and could not hit an eighth of a cell. The dBm figure
        // is a double, so 255 × 10.5 / 78 gives exactly ten and a half cells, drawn as ten full
        // blocks and a half block.
        History h(Scale{"dBm", 0, 255, true}); // a scale in decibels reads the signal in dBm
        Reading r = reading(0, 0);
        // The first reading puts the peak at the top of the scale, which keeps its marker in the
        // last cell and away from the partial cell under test.
        r.signal_dbm = 255;
        h.add(r);
        h.reset_peak();
        r.seconds = 100;
        r.signal_dbm = c.agc;
        h.add(r);
        const auto rows = render(h, {}, {24, 80}, blocks);
        const int at = row_with(rows, "█");
        ASSERT_GE(at, 0);
        std::string want = " ";
        for (int i = 0; i < c.full; ++i) want += "█";
        want += c.part;
        EXPECT_EQ(rows[std::size_t(at)].rfind(want, 0), 0u) << rows[std::size_t(at)];
        // The prefix test alone would accept a bar that is too long. With an empty partial cell,
        // for instance, an eleventh full block would still start with the ten that are wanted.
        EXPECT_EQ(rows[std::size_t(at)].find(want + "█"), std::string::npos);
        // A block character takes three bytes but one column, so the width is measured in columns.
        // The bar is one space and 78 cells, 79 in all.
        EXPECT_EQ(columns(rows[std::size_t(at)]), 79u);
    }
}

TEST(AlignDisplay, LevelRowSaysTheUnitAndTheDistanceFromThePeak) {
    const struct {
        Scale scale;
        double peak, now;
        const char *row;
    } cases[] = {
        {{}, 180, 142, " SIGNAL  AGC 142 of 255   peak 180   -38 AGC from peak"},
        {{}, 142, 142, " SIGNAL  AGC 142 of 255   peak 142   0 AGC from peak"},
        {{"dBm", -90, -10, true}, -48.1, -52.3, " SIGNAL  -52.3 dBm   peak -48.1 dBm   -4.2 dB from peak"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        History h(c.scale);
        // A negative dBm value is lifted to 0 first, since turning a negative double into an
        // unsigned is undefined. In the decibel case the AGC plays no part, and the row comes from
        // signal_dbm set on the next line.
        Reading r = reading(0, unsigned(std::max(0.0, c.peak)));
        r.signal_dbm = c.peak;
        h.add(r);
        r = reading(100, unsigned(std::max(0.0, c.now)));
        r.signal_dbm = c.now;
        h.add(r);
        const auto rows = render(h, {}, {24, 80}, ascii);
        // A distance of none is written as a bare 0 without a sign. On the decibel scale the
        // levels are in dBm but their difference is in dB: -52.3 less -48.1 is -4.2 dB.
        EXPECT_EQ(rows[std::size_t(row_with(rows, " SIGNAL"))], c.row);
    }
    const auto none = render(History{}, {}, {24, 80}, ascii);
    EXPECT_EQ(none[std::size_t(row_with(none, " SIGNAL"))], " SIGNAL  waiting for the first reading");
    EXPECT_TRUE(bar_rows(none).empty());
}

TEST(AlignDisplay, AfterLockTheErrorRateAndWhatTheCardDoesNotGive) {
    // Without all four locks each figure is dashes and the row says why. With lock, a missing
    // figure is still dashes, while an uncorrected count of 0 is printed as 0. The margin is C/N
    // less threshold, 9.1 - 4.5 = +4.6, and goes negative below the threshold; without a threshold
    // it is left out.
    const struct {
        std::array<int, 4> locks;
        std::optional<double> cn, threshold;
        std::optional<std::uint64_t> uncorrected;
        const char *row;
    } cases[] = {
        {{1, 1, 1, 0}, {}, {}, {}, " BER --   FEC --   C/N --   uncorrected --   (after lock)"},
        {{1, 1, 1, 1}, {}, {}, {}, " BER 2.0e-05   FEC 2/3   C/N --   uncorrected --"},
        {{1, 1, 1, 1}, 9.1, 4.5, 12, " BER 2.0e-05   FEC 2/3   C/N 9.1 dB (+4.6 dB over 4.5)   uncorrected 12"},
        {{1, 1, 1, 1}, 4.0, 4.5, 0, " BER 2.0e-05   FEC 2/3   C/N 4.0 dB (-0.5 dB over 4.5)   uncorrected 0"},
        {{1, 1, 1, 1}, 9.1, {}, {}, " BER 2.0e-05   FEC 2/3   C/N 9.1 dB   uncorrected --"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.row);
        History h;
        Reading r = reading(0, 150, c.locks);
        r.cn_db = c.cn;
        r.cn_threshold_db = c.threshold;
        r.uncorrected_blocks = c.uncorrected;
        h.add(r);
        const auto rows = render(h, {}, {24, 100}, ascii);
        EXPECT_EQ(rows[std::size_t(row_with(rows, " BER "))], c.row);
    }
}

TEST(AlignDisplay, SparklineShowsTheMeanOfEachSecondScaledToWhatWasSeen) {
    History h;
    // Seconds 0..9 rising by 10, then a second without readings, then a low one.
    for (int s = 0; s < 10; ++s) h.add(reading(s + 0.5, unsigned(100 + 10 * s)));
    h.add(reading(11.5, 100));
    const auto rows = render(h, {}, {24, 80}, ascii);
    const std::string &row = rows[std::size_t(row_with(rows, " last 60 s"))];
    const std::string label = " last 60 s  ";
    ASSERT_EQ(row.rfind(label, 0), 0u);
    const std::string range = "  100 to 190";
    ASSERT_EQ(row.substr(row.size() - range.size()), range);
    // Label and range take 12 columns each, which leaves 56 of the 80 for the seconds. A narrower
    // terminal would show fewer seconds, not squeezed ones.
    const std::string spark = row.substr(label.size(), row.size() - label.size() - range.size());
    // As many columns as fit, the latest on the right; a second without readings is blank.
    EXPECT_EQ(spark.size(), 80 - label.size() - range.size());
    // Eight characters stand for eight equal steps from the lowest to the highest mean. 120 is
    // 20/90 of the way, times 8 is 1.8, so step 1, a dot; 190 would be step 8 and is held at the
    // last, '#'. The blank is second 10.
    EXPECT_EQ(spark.substr(spark.size() - 12), "__.-:=+*## _");
    EXPECT_EQ(spark.find_first_not_of(' '), spark.size() - 12) << "no readings before the start";
    // A flat signal stays flat: the scale spans at least a 32nd of the AGC.
    History flat;
    // The means differ by 2 only. On a span of about 8, a 32nd of the AGC range, that is step 2 of
    // 8, a dash; scaled to the readings alone it would jump to '#'. The printed range still says
    // what was seen.
    for (int s = 0; s < 5; ++s) flat.add(reading(s + 0.5, s % 2 ? 130 : 128));
    const auto flat_rows = render(flat, {}, {24, 80}, ascii);
    const std::string &flat_row = flat_rows[std::size_t(row_with(flat_rows, " last 60 s"))];
    EXPECT_NE(flat_row.find("_-_-_  128 to 130"), std::string::npos) << flat_row;
}

} // namespace

namespace {

TEST(AlignDisplay, SmallTerminalsDropWhatMattersLeastFirst) {
    History h;
    h.add(reading(0.5, 120, {1, 1, 0, 0}));
    // The list goes from roomy to nothing. The bar stops at 12 rows, and 10 more make the 22 drawn
    // at most. From 13 to 12 rows the bar grows from 3 to 6, as four rows outside it go at once
    // while title, sparkline, footer and ladder stay. Then the footer goes, then title and
    // sparkline, then the ladder, and last the bar, so one row holds the level alone.
    const struct {
        int rows, columns;
        std::size_t drawn;
        int bar;
        bool title, sparkline, footer, ladder;
    } cases[] = {
        {24, 80, 22, 12, true, true, true, true},  {40, 120, 22, 12, true, true, true, true},
        {18, 80, 18, 8, true, true, true, true},   {13, 80, 13, 3, true, true, true, true},
        {12, 80, 12, 6, true, true, true, true},   {8, 60, 8, 3, true, true, false, true},
        {5, 40, 5, 3, false, false, false, true},  {3, 20, 3, 1, false, false, false, true},
        {2, 20, 2, 1, false, false, false, false}, {1, 10, 1, 0, false, false, false, false},
        {0, 80, 0, 0, false, false, false, false}, {24, 0, 0, 0, false, false, false, false},
    };
    // The same rows must survive in every style. With colour the escapes add bytes but no columns,
    // so the width check below has to go by columns.
    for (const Style style : {ascii, blocks, Style{true, true}}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.columns) + (style.unicode ? " blocks" : "") +
                         (style.colour ? " colour" : ""));
            const auto rows = render(h, {"11778.000 MHz V 27500 kSym/s", false}, {c.rows, c.columns}, style);
            EXPECT_EQ(rows.size(), c.drawn);
            for (const std::string &r : rows) EXPECT_LE(columns(r), std::size_t(c.columns)) << r;
            const auto has = [&](const std::string &text) { return row_with(rows, text) >= 0; };
            EXPECT_EQ(has("varo align"), c.title);
            EXPECT_EQ(has(" last 60 s"), c.sparkline);
            EXPECT_EQ(has("moving average"), c.footer);
            EXPECT_EQ(has(" LOCK"), c.ladder);
            if (c.drawn > 0) {
                EXPECT_GE(row_with(rows, "SIGNAL"), 0) << "the level stays";
            }
            if (!style.unicode && !style.colour) {
                EXPECT_EQ(int(bar_rows(rows).size()), c.bar);
            }
        }
    }
    const auto rows = render(h, {"11778.000 MHz V 27500 kSym/s", true}, {24, 80}, ascii);
    // The keys are pushed to the right edge: 44 columns of title, 14 spaces and 22 columns of keys
    // fill the 80 exactly.
    EXPECT_EQ(rows[0],
              " varo align  -  11778.000 MHz V 27500 kSym/s" + std::string(14, ' ') + "r reset peak   q quit ");
    EXPECT_EQ(rows.back(), " beep on    level: 0.5 s moving average   sparkline: 1 s means   --: not given");
}

TEST(AlignDisplay, ColoursTellTheLockAndPlainTextHasNone) {
    const struct {
        std::array<int, 4> locks;
        const char *bar_colour;
    } cases[] = {{{0, 0, 0, 0}, "\x1b[1;31m"},
                 {{1, 0, 0, 0}, "\x1b[1;33m"},
                 {{1, 1, 1, 0}, "\x1b[1;33m"},
                 {{1, 1, 1, 1}, "\x1b[1;32m"}};
    for (const auto &c : cases) {
        // The escape character is skipped so that a failure prints the colour code as text and
        // does not colour the output.
        SCOPED_TRACE(c.bar_colour + 1);
        History h;
        h.add(reading(0, 200, c.locks));
        h.add(reading(100, 100, c.locks));
        const auto coloured = render(h, {}, {24, 80}, Style{true, true});
        const int at = row_with(coloured, "█");
        ASSERT_GE(at, 0);
        // Red stands for no lock at all, yellow for some but not all, green for all four. The
        // colour must come right before the first block, after the leading space.
        EXPECT_EQ(coloured[std::size_t(at)].rfind(std::string(" ") + c.bar_colour + "█", 0), 0u);
        for (const Style plain : {ascii, blocks})
            for (const std::string &r : render(h, {}, {24, 80}, plain))
                EXPECT_EQ(r.find('\x1b'), std::string::npos) << r;
    }
}

TEST(AlignDisplay, BellComesFasterAsTheSignalRises) {
    const struct {
        double fraction, period;
    } cases[] = {{-1, 2}, {0, 2}, {0.25, 1}, {0.5, 0.5}, {0.75, 0.25}, {1, 0.125}, {3, 0.125}};
    // The period halves with each quarter of the scale, 2 × 2^(-4 × fraction), so 0.75 gives 0.25.
    // Fractions outside 0 to 1 are held at the ends, which keeps the period between 2 and 0.125.
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(beep_period(c.fraction), c.period) << c.fraction;
}

TEST(AlignJson, ALineHoldsTheReadingTheLevelAndWhatTheCardDoesNotGive) {
    History h;
    h.add(reading(0.0, 20));
    h.add(reading(0.25, 180, {1, 1, 1, 1}));
    const nlohmann::json j = line_json(h, 1'800'000'000);
    EXPECT_EQ(j.at("time"), "2027-01-15T08:00:00Z");
    EXPECT_EQ(j.at("elapsed_seconds"), 0.25);
    EXPECT_EQ(j.at("agc"), 180);
    EXPECT_EQ(j.at("locked"), true);
    EXPECT_DOUBLE_EQ(j.at("bit_error_rate").get<double>(), 2e-5);
    EXPECT_EQ(j.at("unit"), "AGC");
    // A quarter of a second over the half second of smoothing gives e^-0.5. The level is 20 + 160
    // × 0.393, about 82.96, and the line carries it rounded to one decimal as 83.0.
    const double smoothed = 20 + 160 * (1 - std::exp(-0.5));
    EXPECT_EQ(j.at("level"), std::round(smoothed * 10) / 10);
    EXPECT_EQ(j.at("peak"), j.at("level"));
    EXPECT_EQ(j.at("from_peak"), 0.0);
    for (const char *key : {"signal_dbm", "cn_db", "cn_margin_db", "uncorrected_blocks"})
        EXPECT_EQ(j.at(key), nullptr) << key;
    EXPECT_SCHEMA(j.dump(), "varo-align");

    // Falling: below the peak. An adapter's values where it gives them.
    Reading r = reading(2, 40);
    r.signal_dbm = -61.25;
    r.cn_db = 7.5;
    r.cn_threshold_db = 4.5;
    r.uncorrected_blocks = 3;
    h.add(r);
    const nlohmann::json k = line_json(h, 1'800'000'002);
    EXPECT_LT(k.at("from_peak").get<double>(), 0);
    // The distance is rounded once from the exact values, about 41.30 - 82.96 = -41.7. The signal
    // in dBm does not move the level here, as this history runs on the default AGC scale.
    EXPECT_EQ(k.at("from_peak"), std::round((h.smoothed() - h.peak()) * 10) / 10);
    EXPECT_EQ(k.at("signal_dbm"), -61.25);
    EXPECT_EQ(k.at("cn_margin_db"), 3.0);
    EXPECT_EQ(k.at("uncorrected_blocks"), 3);
    EXPECT_SCHEMA(k.dump(), "varo-align");
}

// ---- the frame writer --------------------------------------------------------

std::vector<std::string> frame(int n, int rows = 24) {
    std::vector<std::string> out;
    // The frame number is in each row, so two different frames share no row and every change of
    // frame has to send all of them. Up to frame 1000 the rows stay under 80 columns.
    for (int r = 0; r < rows; ++r)
        out.push_back("frame " + std::to_string(n) + " row " + std::to_string(r) + std::string(60, '='));
    return out;
}

TEST(AlignWriter, OnlyChangedRowsAreSent) {
    const std::vector<std::string> a = {"one", "two", "three"};
    const struct {
        const char *name;
        std::vector<std::string> rows;
        Size size;
        std::string bytes;
    } cases[] = {
        {"the same", a, {24, 80}, ""},
        {"one row changed", {"one", "TWO", "three"}, {24, 80}, "\x1b[2;1H\x1b[KTWO"},
        {"a row gone", {"one", "two"}, {24, 80}, "\x1b[3;1H\x1b[K"},
        {"a row more", {"one", "two", "three", "four"}, {24, 80}, "\x1b[4;1H\x1b[Kfour"},
        {"a row emptied", {"one", "", "three"}, {24, 80}, "\x1b[2;1H\x1b[K"},
        {"another size", a, {25, 80}, "\x1b[H\x1b[2J\x1b[1;1H\x1b[Kone\x1b[2;1H\x1b[Ktwo\x1b[3;1H\x1b[Kthree"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The arguments are what the screen shows and its size, then what it should show and its
        // size. Each changed row becomes a move to its line, counted from 1, an erase to the
        // line's end and the text; the erase removes the tail of a longer old row. A new size
        // makes the old contents worthless, so everything is cleared and sent again.
        EXPECT_EQ(FrameWriter::difference(a, Size{24, 80}, c.rows, c.size), c.bytes);
    }
    EXPECT_EQ(FrameWriter::difference({}, std::nullopt, {"", "x"}, {24, 80}), "\x1b[H\x1b[2J\x1b[2;1H\x1b[Kx")
        << "the first frame clears the screen; empty rows need nothing more";
}

// Owns both ends and closes them when it goes out of scope, so it must not be copied. Both ends
// are non-blocking: a full pipe makes the write fail at once and does not hang the test, and an
// empty one ends a drain.
struct Pipe {
    int read_end = -1, write_end = -1;
    Pipe() {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_end = fds[0];
        write_end = fds[1];
        // The call returns the size really set, which the kernel may round up, hence a lower bound
        // and not an equality.
        EXPECT_GE(fcntl(write_end, F_SETPIPE_SZ, 4096), 4096);
        fcntl(write_end, F_SETFL, O_NONBLOCK);
        fcntl(read_end, F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        close(read_end);
        close(write_end);
    }
    std::string drain() const {
        std::string out;
        char buffer[4096];
        // With the pipe empty, read returns -1 and not 0, since the write end is still open;
        // either ends the loop.
        for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;) out.append(buffer, std::size_t(n));
        return out;
    }
};

TEST(AlignWriter, ASlowTerminalGetsTheLatestFrameNotAQueue) {
    Pipe pipe; // a terminal that reads nothing until the end: 4 KiB, then full
    FrameWriter writer(pipe.write_end);
    const int offered = 1000;
    // A whole frame is about 2,000 bytes, so two fit in the pipe and the third gets stuck. From
    // then on each offer only replaces the frame that waits.
    for (int n = 1; n <= offered; ++n) {
        writer.offer(frame(n), {24, 80});
        writer.bell();
    }
    const FrameWriter::Counts during = writer.counts();
    EXPECT_TRUE(writer.busy());
    EXPECT_LE(during.bytes, 4096u) << "nothing blocked: the writer took what the pipe took";
    EXPECT_LE(during.frames, 3u) << "no frame started while one was under way";
    // The 1 is the last frame, still waiting and so counted neither as started nor as replaced.
    EXPECT_EQ(during.frames + during.replaced + 1, std::uint64_t(offered))
        << "every other frame waited and was replaced";
    EXPECT_LE(during.bells, during.frames) << "no bell while a frame is under way";

    VtScreen screen(24, 80);
    std::string all;
    // Each round empties the pipe and lets the writer go on from where it stopped. The limit of
    // 1000 rounds turns a writer that never finishes into a failure and not a hang.
    for (int i = 0; i < 1000 && (i == 0 || writer.busy()); ++i) {
        all += pipe.drain();
        EXPECT_TRUE(writer.pump());
    }
    // The last pump may have written after the last drain, so the pipe is emptied once more before
    // the screen is fed.
    all += pipe.drain();
    EXPECT_FALSE(writer.busy());
    screen.feed(all);
    EXPECT_EQ(screen.rows(), [] {
        auto want = frame(offered);
        for (std::string &r : want) r = r.substr(0, 80);
        return want;
    }()) << "the terminal caught up with the last frame";
    // At most three frames were started while nothing was read; the waiting one makes four.
    EXPECT_LE(writer.counts().frames, 4u);
    EXPECT_LE(all.size(),
              writer.counts().frames * FrameWriter::difference({}, std::nullopt, frame(offered), {24, 80}).size() +
                  writer.counts().bells)
        << "whole frames at most, each started once";

    // Caught up: the same frame again sends nothing, a bell goes out.
    const auto bytes = writer.counts().bytes;
    // The writer compares with what it sent last, so this offer is counted as unchanged and leaves
    // the pipe empty. The drain below can then expect the bell's single byte.
    writer.offer(frame(offered), {24, 80});
    EXPECT_EQ(writer.counts().bytes, bytes);
    EXPECT_EQ(writer.counts().unchanged, 1u);
    writer.bell();
    EXPECT_EQ(pipe.drain(), "\a");
}

} // namespace
