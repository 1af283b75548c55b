// A dish swept through the beam: the AGC follows the scenario's curve over
// time, the lock flags and the error rate follow the AGC.
#include <array>
#include <string>

#include <varo/lib.h>

#include "model/sweep.h"
#include "model/tuner.h"
#include "sim_fixture.h"

namespace {

// Checks the swept signal at two levels. The first tests call the sweep model directly, setting
// its points, thresholds and period by hand and asking for a reading at a given microsecond. The
// later ones load a JSON scenario into the fixture's card, move the fixture's clock and read the
// result back through the library call, so parsing, model and card are covered together. A loader
// result of "" means the scenario was accepted; anything else is the error text. Tests that load a
// second scenario reset the card first.
class Sweep : public SimTest {
  protected:
    std::string load(const std::string &json) { return sim::load_scenario_text(json, card(), clock()); }
    // Sets the clock to an absolute time rather than advancing it, so a test may pick its moments
    // freely; the reading is then taken for exactly that moment.
    TUNER_RESULT at_ms(std::uint64_t ms) {
        clock().now_us = ms * 1000;
        TUNER_RESULT r{};
        EXPECT_EQ(Varo_GetTunerInformation(&r), 0);
        return r;
    }
};

// Between two points the value is interpolated and rounded to the nearest integer: at 3999 ms, 20
// + 200 * 1999 / 2000 = 219.9 gives 220. Outside the points the nearest end value holds, hence 20
// at 0 ms and at 9999 ms.
TEST_F(Sweep, AgcFollowsTheCurveAndRepeats) {
    sim::Sweep s;
    s.points = {{2'000'000, 20}, {4'000'000, 220}, {6'000'000, 20}};
    const struct {
        std::uint64_t at_ms;
        unsigned agc, repeated; // repeated: the same curve with a 10 s period
    } cases[] = {
        {0, 20, 20},      {2000, 20, 20},   {2500, 70, 70},  {3000, 120, 120}, {3999, 220, 220},
        {4000, 220, 220}, {5000, 120, 120}, {6000, 20, 20},  {9999, 20, 20},   {10000, 20, 20},
        {14000, 20, 220}, {13000, 20, 120}, {16000, 20, 20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at_ms);
        // A period of 0 means the curve runs once. With 10 s the time wraps first, so 14000 ms
        // reads as 4000 ms and gives the peak of 220, while the single run has long settled at 20.
        s.repeat_us = 0;
        EXPECT_EQ(s.agc_at(c.at_ms * 1000), c.agc);
        s.repeat_us = 10'000'000;
        EXPECT_EQ(s.agc_at(c.at_ms * 1000), c.repeated);
    }
}

// A threshold is inclusive: 39 locks nothing and 40 sets the first flag. The last two bytes are
// the error rate as mantissa and negative exponent, and stay 0 until the fourth lock. At 210 the
// AGC is 80 above that lock, five decades below 1e-3.
TEST_F(Sweep, LocksAndErrorRateFollowTheAgc) {
    sim::Sweep s;
    s.locks_at = {40, 70, 100, 130};
    s.fec_rate = 3;
    const struct {
        std::uint8_t agc;
        std::array<std::uint8_t, 8> reading;
    } cases[] = {
        {0, {0, 0, 0, 0, 3, 0, 0, 0}},     {39, {0, 0, 0, 0, 3, 39, 0, 0}},   {40, {1, 0, 0, 0, 3, 40, 0, 0}},
        {69, {1, 0, 0, 0, 3, 69, 0, 0}},   {70, {1, 1, 0, 0, 3, 70, 0, 0}},   {100, {1, 1, 1, 0, 3, 100, 0, 0}},
        {129, {1, 1, 1, 0, 3, 129, 0, 0}}, {130, {1, 1, 1, 1, 3, 130, 1, 3}}, // 1e-3 at the frame lock
        {138, {1, 1, 1, 1, 3, 138, 3, 4}},                                    // half a decade lower: 10^-3.5 ~ 3e-4
        {146, {1, 1, 1, 1, 3, 146, 1, 4}},                                    // a decade per 16
        {210, {1, 1, 1, 1, 3, 210, 1, 8}},                                    // 1e-8 at most
        {255, {1, 1, 1, 1, 3, 255, 1, 8}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(unsigned(c.agc));
        // A single point makes the curve flat, so the reading depends on the AGC alone and the
        // time asked for does not matter.
        s.points = {{0, c.agc}};
        EXPECT_EQ(s.reading_at(5'000'000), c.reading);
    }
}

TEST_F(Sweep, ScenarioDrivesTheCardsReadingsOverTime) {
    ASSERT_EQ(load(R"({"virtual_clock": true, "settle_ms": 0,
                       "sweep": {"agc": [[1, 20], [3, 180], [5, 20]], "locks_at": [50, 60, 70, 150]}})"),
              "");
    // Worked from the points: at 1500 ms a quarter of the rise from 20 to 180 is done, giving 60,
    // which just meets the second threshold. At 4500 ms three quarters of the fall is done, giving
    // 60 again.
    const struct {
        std::uint64_t at_ms;
        unsigned agc;
        std::array<std::uint8_t, 4> lock;
    } cases[] = {
        {0, 20, {0, 0, 0, 0}},     {1500, 60, {1, 1, 0, 0}}, {2000, 100, {1, 1, 1, 0}}, {2750, 160, {1, 1, 1, 1}},
        {3000, 180, {1, 1, 1, 1}}, {4500, 60, {1, 1, 0, 0}}, {9000, 20, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at_ms);
        const TUNER_RESULT r = at_ms(c.at_ms);
        EXPECT_EQ(r.AGCValue, c.agc);
        EXPECT_EQ((std::array<std::uint8_t, 4>{r.TunerLock, r.QpskLock, r.ViterbiLock, r.FrameLock}), c.lock);
    }

    // Off the listed transponders the sweep does not lock anything.
    card().reset();
    ASSERT_EQ(load(R"({"virtual_clock": true, "settle_ms": 0, "sweep": {"agc": [[0, 200]]},
                       "transponders": [{"downlink_frequency": 11778000, "symbol_rate": 27500,
                                         "polarization": "vertical"}]})"),
              "");
    LNB_STRUCTURE lnb{};
    TR_STRUCTURE tr{};
    tr.DownlinkFrequency = 11800000;
    tr.SymbolRate = 27500;
    tr.SignalType = SIGNAL_VERTICAL;
    // 11800000 is 22000 away from the only listed transponder, so the lock test answers 2 even
    // though the AGC is at 200; the listed frequency answers 1.
    EXPECT_EQ(Varo_TunerLockTest(lnb, tr), 2);
    tr.DownlinkFrequency = 11778000;
    EXPECT_EQ(Varo_TunerLockTest(lnb, tr), 1);
    // Reads one second on from wherever the lock tests left the clock.
    EXPECT_EQ(at_ms(clock().now_us / 1000 + 1000).AGCValue, 200);
}

TEST_F(Sweep, FaultsNameTheKey) {
    const struct {
        const char *scenario;
        const char *error;
    } faults[] = {
        {R"({"sweep": [1, 2]})", "\"sweep\": expected an object"},
        {R"({"sweep": {}})", "\"sweep\": \"agc\": expected a list"},
        {R"({"sweep": {"agc": []}})", "\"sweep\": \"agc\": expected a list"},
        {R"({"sweep": {"agc": [[0, 10], [0, 20]]}})", "\"sweep\": \"agc\": times must rise"},
        {R"({"sweep": {"agc": [[1, 10], [0.5, 20]]}})", "\"sweep\": \"agc\": times must rise"},
        {R"({"sweep": {"agc": [[0, 256]]}})", "\"sweep\": \"agc\" AGC: expected 0 to 255"},
        {R"({"sweep": {"agc": [[-1, 20]]}})", "\"sweep\": \"agc\" seconds: out of range"},
        {R"({"sweep": {"agc": [[0]]}})", "\"sweep\": \"agc\": each point is [seconds, AGC]"},
        {R"({"sweep": {"agc": [[0, 20], [5, 30]], "repeat": 4}})", "\"sweep\": \"repeat\": a period after"},
        {R"({"sweep": {"agc": [[0, 20]], "repeat": 0}})", "\"sweep\": \"repeat\": a period after"},
        {R"({"sweep": {"agc": [[0, 20]], "locks_at": [1, 2, 3]}})", "\"sweep\": \"locks_at\": expected four"},
        {R"({"sweep": {"agc": [[0, 20]], "locks_at": [10, 30, 20, 40]}})", "each lock needs the one before"},
        {R"({"sweep": {"agc": [[0, 20]], "fec_rate": "x"}})", "\"sweep\": \"fec_rate\": expected 0 to 255"},
        {R"({"sweep": {"agc": [[0, 20]], "width": 3}})", "\"sweep\": unknown key \"width\""},
        {R"({"sweep": {"agc": [[0, 20]]}, "timeline": [{"at": 1, "locked": false}]})",
         "\"sweep\": cannot be combined with \"timeline\""},
        {R"({"sweep": {"agc": [[0, 20]]}, "tuner_status": [[1, 1, 1, 1, 2, 128, 0, 8]]})",
         "\"tuner_status\": cannot be combined with \"timeline\", \"sweep\""},
    };
    // The reset keeps one row's scenario from affecting the next. Rows hold only a part of the
    // message, enough to show which key was refused and why.
    for (const auto &f : faults) {
        card().reset();
        const std::string error = load(f.scenario);
        EXPECT_NE(error.find(f.error), std::string::npos) << f.scenario << ": " << error;
    }
}

} // namespace
