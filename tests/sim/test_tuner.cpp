// The time-driven tuner: lock over time (timeline), lock by tuning
// (transponders) and settling after each new setting, on the virtual clock.
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <varo/lib.h>

#include "model/tuner.h"
#include "sim_fixture.h"

namespace {

// Exercises the tuner model from matching a setting up to a full channel search. One test asks the
// model itself whether a setting falls on a transponder; the others load a JSON scenario and go
// through the library, then compare its results with the scenario and, in places, with the
// requests the card recorded. Time is set or read through the fixture's clock. The recorded
// requests accumulate within a test, so later checks count from the start or take the last entry.
class Tuner : public SimTest {
  protected:
    std::string load(const std::string &json) { return sim::load_scenario_text(json, card(), clock()); }
};

// Fills only the three fields that the transponder match is tested on; the rest keep their
// defaults.
sim::TunerSetting setting(std::uint32_t frequency, std::uint32_t symbol_rate, std::uint8_t polarization) {
    sim::TunerSetting s;
    s.downlink_frequency = frequency;
    s.symbol_rate = symbol_rate;
    s.polarization = polarization;
    return s;
}

TEST_F(Tuner, TransponderMatchHasADocumentedTolerance) {
    sim::Clock k;
    sim::TimedTuner t(k);
    // The third member is true for a vertical transponder, so the first entry is horizontal and
    // the second vertical.
    t.transponders = {{11778000, 27500, false, {}, 0, {}}, {12110000, 22000, true, {}, 0, {}}};
    const std::uint8_t horizontal = 2, vertical = 1;
    // Both tolerances include their limit: 2000 off in frequency still matches and 2001 does not;
    // 1 % of 27500 is 275, so 275 off matches and 276 does not. Frequency, symbol rate and
    // polarization must all fit the same entry.
    const struct {
        std::uint32_t frequency, symbol_rate;
        std::uint8_t polarization;
        bool on;
    } cases[] = {
        {11778000, 27500, horizontal, true},
        {11778000 + 2000, 27500, horizontal, true},
        {11778000 - 2000, 27500, horizontal, true},
        {11778000 + 2001, 27500, horizontal, false},
        {11778000, 27500 + 275, horizontal, true}, // 1 %
        {11778000, 27500 - 276, horizontal, false},
        {11778000, 27500, vertical, false},
        {11778000, 27500, 3, true}, // any byte but 1 (vertical) is horizontal
        {12110000, 22000, vertical, true},
        {12110000, 22000, horizontal, false},
        {0, 0, horizontal, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.frequency) + " " + std::to_string(c.symbol_rate) + " " +
                     std::to_string(c.polarization));
        EXPECT_EQ(t.on_transponder(setting(c.frequency, c.symbol_rate, c.polarization)), c.on);
    }
}

TEST_F(Tuner, LockTestWaitsOutTheSettlingReadings) {
    ASSERT_EQ(load(R"({"transponders": [{"downlink_frequency": 11778000, "symbol_rate": 27500,
                       "polarization": "vertical"}], "settle_ms": 300})"),
              "");
    LNB_STRUCTURE lnb{};
    lnb.LocalOscillator = 9750000;
    TR_STRUCTURE tr{};
    tr.DownlinkFrequency = 11778000;
    tr.SymbolRate = 27500;
    tr.SignalType = SIGNAL_VERTICAL;
    EXPECT_EQ(Varo_TunerLockTest(lnb, tr), 1);
    // Not ready at 50..250 ms, usable from 300 ms: five uncounted reads, then three.
    const auto reads = card().requests(0x7308);
    ASSERT_EQ(reads.size(), 8u);
    // A value of 255 in byte 6 marks a reading taken while the tuner is still settling; the lock
    // test polls on without counting it.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(reads[i].payload[6], 255) << i;
    EXPECT_EQ(reads[5].payload[0], 1);
    // The lock test waits 50 ms for each of its eight reads, 400 ms in all: 300 ms to settle, with
    // the sixth read falling on the limit and already usable.
    EXPECT_EQ(clock().waits_us, std::vector<std::uint64_t>(8, 50000));

    tr.DownlinkFrequency = 11800000; // nothing there
    EXPECT_EQ(Varo_TunerLockTest(lnb, tr), 2);
    // The total covers both lock tests. The second also takes eight reads, so a failed lock goes
    // through the same settling as a successful one.
    EXPECT_EQ(card().requests(0x7308).size(), 16u) << "settles again after each new setting";
}

TEST_F(Tuner, TimelineChangesTheReadingsOverTime) {
    // Times are in seconds, given as a number or as a decimal string such as "29.5". An entry sets
    // either all lock flags through "locked" or the full reading through "status".
    ASSERT_EQ(load(R"({"timeline": [{"at": 0, "locked": true}, {"at": 20, "locked": false},
                       {"at": "29.5", "status": [1, 1, 1, 0, 2, 60, 0, 16]}, {"at": 30, "locked": true}]})"),
              "");
    // Each entry holds until the next one starts, with no blending between them: 19999 ms is still
    // locked and 20000 ms is not. The last entry holds from then on.
    const struct {
        std::uint64_t at_ms;
        std::array<std::uint8_t, 4> lock;
    } cases[] = {
        {0, {1, 1, 1, 1}},     {19999, {1, 1, 1, 1}}, {20000, {0, 0, 0, 0}}, {29499, {0, 0, 0, 0}},
        {29500, {1, 1, 1, 0}}, {30000, {1, 1, 1, 1}}, {99000, {1, 1, 1, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at_ms);
        clock().now_us = c.at_ms * 1000;
        TUNER_RESULT r{};
        ASSERT_EQ(Varo_GetTunerInformation(&r), 0);
        EXPECT_EQ((std::array<std::uint8_t, 4>{r.TunerLock, r.QpskLock, r.ViterbiLock, r.FrameLock}), c.lock);
    }
}

// Until the first entry takes effect the card is present. The switch happens at the exact time of
// an entry, so 4999 ms is present and 5000 ms is absent.
TEST_F(Tuner, PresenceOverTimeTakesTheInterfaceAwayAndBack) {
    ASSERT_EQ(
        load(R"({"virtual_clock": true, "presence": [{"at": 5, "present": false}, {"at": "8.5", "present": true}]})"),
        "");
    const struct {
        std::uint64_t at_ms;
        bool there;
    } cases[] = {{0, true}, {4999, true}, {5000, false}, {8499, false}, {8500, true}, {99000, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.at_ms);
        clock().now_us = c.at_ms * 1000;
        EXPECT_EQ(card().is_present(), c.there);
        TUNER_RESULT r{};
        // Cleared for each row, so that an ENODEV left by an earlier row cannot satisfy the check
        // below.
        errno = 0;
        const int result = Varo_GetTunerInformation(&r);
        EXPECT_EQ(result == 0, c.there);
        if (!c.there) {
            EXPECT_EQ(errno, ENODEV);
        }
    }
    // "present": false wins over any timeline.
    card().reset();
    ASSERT_EQ(load(R"({"virtual_clock": true, "present": false, "presence": [{"at": 0, "present": true}]})"), "");
    EXPECT_FALSE(card().is_present());

    const struct {
        const char *scenario;
        const char *error;
    } faults[] = {
        {R"({"presence": [{"at": 5, "present": false}, {"at": 5, "present": true}]})", "\"presence\": times must rise"},
        {R"({"presence": [{"at": 5}]})", "\"presence\""},
        {R"({"presence": [{"at": 5, "present": "no"}]})", "\"presence\""},
        {R"({"presence": [{"at": 5, "present": true, "why": 1}]})", "\"presence\""},
        {R"({"presence": [{"at": -1, "present": true}]})", "\"presence\""},
    };
    // The rows cover equal times, a missing, mistyped or unknown member, and a negative time.
    // Apart from the first, they require only that the error names the key.
    for (const auto &f : faults) {
        card().reset();
        const std::string error = load(f.scenario);
        EXPECT_NE(error.find(f.error), std::string::npos) << f.scenario << ": " << error;
    }
}

// Each transponder may carry what the card's search finds there; one without
// its own findings reports the card's (the top-level "scan").
TEST_F(Tuner, SearchReportsWhatTheTunedTransponderCarries) {
    ASSERT_EQ(load(R"({"transponders": [
        {"downlink_frequency": 11778000, "symbol_rate": 27500, "polarization": "vertical",
         "scan": {"transport_stream_id": 1101, "programs": [
            {"program_number": 11, "pcr_pid": "0x0100", "name": "First", "streams": [[2, "0x0100"], [3, "0x0101"]]}]}},
        {"downlink_frequency": 12110000, "symbol_rate": 22000, "polarization": "horizontal",
         "scan": {"transport_stream_id": 1202, "downlink_frequency": 12111000, "programs": [
            {"program_number": 21, "name": "Second", "streams": [[4, "0x0201"]]},
            {"program_number": 22, "name": "Data", "streams": [[13, "0x0300"]]}]}},
        {"downlink_frequency": 12500000, "symbol_rate": 27500, "polarization": "horizontal"}],
      "scan_status": [1],
      "scan": {"transport_stream_id": 9, "programs": []}})"),
              "");
    // Program 22 has only a stream of type 13 and is counted as data, so the second transponder
    // gives one program and one data channel. The frequency reported is the search's own if it
    // names one (12111000), otherwise that of the transponder. The third row falls back to the
    // top-level scan, which names none, hence 0.
    const struct {
        std::uint32_t frequency, symbol_rate;
        SIGNAL_TYPE polarization;
        unsigned transport_id, programs, data;
        std::string first_name;
        std::uint32_t reported_frequency; // 0: the report names none
    } cases[] = {
        {11778000, 27500, SIGNAL_VERTICAL, 1101, 1, 0, "First", 11778000},
        {12110000, 22000, SIGNAL_HORIZONTAL, 1202, 1, 1, "Second", 12111000},
        {12500000, 27500, SIGNAL_HORIZONTAL, 9, 0, 0, "", 0},
        {11778000, 27500, SIGNAL_VERTICAL, 1101, 1, 0, "First", 11778000}, // back again
    };
    LNB_STRUCTURE lnb{};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.frequency);
        TR_STRUCTURE tr{};
        tr.DownlinkFrequency = c.frequency;
        tr.SymbolRate = c.symbol_rate;
        tr.SignalType = c.polarization;
        // Tuning has to come first, because the search answers for the transponder the card is
        // tuned to. Returning to the first one in the last row shows that its findings are not
        // replaced by those searched in between.
        ASSERT_EQ(Varo_TunerLockTest(lnb, tr), 1);
        // A new zeroed structure for each row, so no count or name from the previous search can
        // pass for a result of this one.
        auto found = std::make_unique<SI_STRUCTURE>();
        ASSERT_EQ(Varo_SearchChannel(_WAIT, found.get()), 0);
        EXPECT_EQ(found->TrInfo.TransportID, c.transport_id);
        EXPECT_EQ(found->NumOfProgram, c.programs);
        EXPECT_EQ(found->NumOfData, c.data);
        if (c.programs > 0) {
            EXPECT_STREQ(reinterpret_cast<const char *>(found->TvInfo[0].ProgramName), c.first_name.c_str());
        }
        // The list holds the reports of all rows so far; the last one belongs to the search just
        // made.
        const auto reports = card().requests(0x731C);
        ASSERT_FALSE(reports.empty());
        const auto &bytes = reports.back().payload;
        std::uint32_t reported = 0;
        // The frequency is read from the raw report, where it takes four bytes at offset 44160.
        // Copying them avoids reading an integer through a byte pointer.
        std::memcpy(&reported, &bytes[44160], 4);
        EXPECT_EQ(reported, c.reported_frequency);
    }
}

// A search nested in a transponder must be refused with two things in the message: the outer key
// "transponders", to say where it is, and the specific complaint about the search itself. For
// instance, 70000 is refused because a transport stream id has 16 bits and ends at 65535.
TEST_F(Tuner, ATransponderSearchIsCheckedAsTheCardsIs) {
    const struct {
        const char *scan;
        const char *error_has;
    } cases[] = {
        {R"({"programs": [], "tsid": 1})", "unknown key \"tsid\""},
        {R"({"programs": {}})", "programs: expected a list"},
        {R"({"transport_stream_id": 70000})", "transport_stream_id: out of range"},
        {R"([])", "expected an object"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scan);
        // The row's text is inserted as raw JSON, not as a quoted string, so a row can also supply
        // a value of the wrong type, such as a list.
        const std::string error = load(std::string(R"({"transponders": [{"downlink_frequency": 11778000,
            "symbol_rate": 27500, "polarization": "vertical", "scan": )") +
                                       c.scan + "}]}");
        EXPECT_NE(error.find("\"transponders\""), std::string::npos) << error;
        EXPECT_NE(error.find(c.error_has), std::string::npos) << error;
    }
}

} // namespace
