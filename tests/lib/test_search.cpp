// Channel search: scan, status polling, report walk, transponder lookup, cancel.
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "api/tuning.h"
#include "database/transponders.h"
#include "driver/brix.h"
#include "sim_fixture.h"

namespace {

// A marker that is neither zero nor a value the tests expect, so a field still holding it was not
// written. The wider forms are the same byte repeated, as a 16-bit or 32-bit field reads after the
// memset.
constexpr std::uint8_t fill = 0xAB; // what the caller's record holds before a search
constexpr u16 fill16 = 0xABAB;
constexpr u32 fill32 = 0xABABABABu;

// In the order of a waiting search: start the scan, poll its status, fetch the report. CancelScan
// is sent by Varo_SearchCancel alone.
constexpr std::uint16_t ScanProgram = 0x731D, GetScanStatus = 0x731E, GetProgramInfo = 0x731C, CancelScan = 0x7313;

// On the heap and exactly its own size, so ASan sees any write past its tables.
std::unique_ptr<SI_STRUCTURE> filled_result() {
    auto r = std::make_unique<SI_STRUCTURE>();
    std::memset(r.get(), fill, sizeof *r);
    return r;
}

// A name longer than the 31 bytes a program entry keeps.
std::string long_name(int i) {
    // Each added letter depends on its position, so a name cut or copied at the wrong offset does
    // not match. "Program 3 " has 10 characters and goes on with k, l, m up to a length of 35.
    std::string n = "Program " + std::to_string(i) + " ";
    while (n.size() < 35) n += char('a' + n.size() % 26);
    return n;
}

// Field by field: struct copies need not carry padding bytes.
void expect_same_lnb(const LNB_STRUCTURE &got, const LNB_STRUCTURE &want) {
    // Compares the whole array, including the bytes behind the terminator.
    EXPECT_EQ(0, std::memcmp(got.SatelliteName, want.SatelliteName, sizeof got.SatelliteName));
    EXPECT_EQ(got.LocalOscillator, want.LocalOscillator);
    EXPECT_EQ(got.SwitchOnOff, want.SwitchOnOff);
    EXPECT_EQ(got.LNBPower, want.LNBPower);
    EXPECT_EQ(got.ToneBurst, want.ToneBurst);
    EXPECT_EQ(got.DiseqcPort, want.DiseqcPort);
}

// Fixture for the search. Varo_SearchChannel takes the LNB and transponder of its result from
// globals that a lock test sets, and may look the transponder up in a process-wide queue. SetUp
// gives these known values, since a previous test may have changed them.
class Search : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        TR_FreeQueue();
        std::memset(&Currentlnb, 0, sizeof Currentlnb);
        // Copies the 11 characters without a terminator. The memset before it supplies the zero
        // that ends the name, so the order of the two matters.
        std::memcpy(Currentlnb.SatelliteName, "Astra 19.2E", 11);
        Currentlnb.LocalOscillator = 9750000;
        Currentlnb.SwitchOnOff = LNB_LOW;
        Currentlnb.LNBPower = LNB_POWER_ON;
        Currentlnb.ToneBurst = 1;
        Currentlnb.DiseqcPort = 2;
        // Stands for a lock test that has already succeeded. Its transport ID, 0x0001, differs
        // from the 0x044D in the default report, so a test can see which of the two reached the
        // result.
        CurrentTransponder = {7, 11778000, 27500, SIGNAL_HORIZONTAL, 0x0001};
        CancelScanProgram = 0;
    }
    void TearDown() override {
        TR_FreeQueue();
        SimTest::TearDown();
    }

    // The default frequency and symbol rate equal those of CurrentTransponder, so a report built
    // with them is matched to transponder 7.
    void report(const std::vector<sim::ProgramSpec> &programs, std::uint16_t tsid = 0x044D,
                std::uint32_t freq = 11778000, std::uint32_t symbol_rate = 27500) {
        card().scan_report = sim::build_scan_report(tsid, freq, symbol_rate, programs);
    }
};

// ---- the walk of streams --------------------------------------------------

struct AudioVideo {
    u16 video;
    std::vector<u16> audio;
    // 1 when the program has a video stream, 0 when it has audio alone.
    u16 tv_or_radio;
};
struct DataEntry {
    u16 pid;
    // 5 for private data, stream type 0x06, and 3 for sections, types 0x05 and 0x0D.
    u16 encapsulation;
};
// The streams of one program and the entries the walk should make of them.
struct WalkCase {
    const char *name;
    std::vector<sim::StreamSpec> streams;
    std::optional<AudioVideo> program; // the TvInfo entry, if any
    std::vector<DataEntry> data;       // its DataInfo entries, in order
};

// The rules behind these cases: type 0x02 sets the video PID and a later one replaces it, 0x03 and
// 0x04 add audio, and 0x05, 0x06 and 0x0D make data entries as long as the program has had no
// video or audio. Other types are skipped and do not end that phase.
const WalkCase walk_cases[] = {
    {"video and two audio", {{0x02, 0x100}, {0x03, 0x101}, {0x04, 0x102}}, AudioVideo{0x100, {0x101, 0x102}, 1}, {}},
    {"audio only is radio", {{0x03, 0x201}}, AudioVideo{0, {0x201}, 0}, {}},
    {"private data before video", {{0x06, 0x300}, {0x02, 0x301}}, AudioVideo{0x301, {}, 1}, {{0x300, 5}}},
    {"private data after video", {{0x02, 0x401}, {0x06, 0x400}}, AudioVideo{0x401, {}, 1}, {}},
    {"private sections only", {{0x05, 0x500}}, std::nullopt, {{0x500, 3}}},
    {"DSM-CC sections only", {{0x0D, 0x600}}, std::nullopt, {{0x600, 3}}},
    {"other types skipped", {{0x01, 0x700}, {0x0B, 0x701}, {0x1B, 0x702}, {0x81, 0x703}}, std::nullopt, {}},
    {"data after audio", {{0x04, 0x801}, {0x05, 0x800}}, AudioVideo{0, {0x801}, 0}, {}},
    {"later video overwrites", {{0x02, 0x900}, {0x03, 0x902}, {0x02, 0x901}}, AudioVideo{0x901, {0x902}, 1}, {}},
    {"data around a skipped type, then audio",
     {{0x05, 0xA00}, {0x01, 0xA0F}, {0x06, 0xA01}, {0x04, 0xA02}, {0x0D, 0xA03}},
     AudioVideo{0, {0xA02}, 0},
     {{0xA00, 3}, {0xA01, 5}}},
    {"no streams", {}, std::nullopt, {}},
};

// Each number starts from its own base, so fields that were swapped would show. Program 2 gets
// number 0x12, PCR PID 0x1002, PMT PID 0x22 and scrambled 2.
sim::ProgramSpec program_for(int i, const std::vector<sim::StreamSpec> &streams) {
    sim::ProgramSpec p;
    p.program_number = std::uint16_t(0x10 + i);
    p.pcr_pid = std::uint16_t(0x1000 + i);
    p.pmt_pid = std::uint16_t(0x20 + i);
    p.scrambled = std::uint16_t(i % 3);
    p.name = long_name(i);
    p.streams = streams;
    return p;
}

TEST_F(Search, StreamWalkBuildsProgramAndDataEntriesInReportOrder) {
    std::vector<sim::ProgramSpec> programs;
    // All cases go into one report, so entry i of programs belongs to walk case i, and the
    // position of each entry in the result is checked as well.
    for (const WalkCase &c : walk_cases) programs.push_back(program_for(int(programs.size()), c.streams));
    report(programs);
    auto r = filled_result();
    ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);

    // Two separate positions, because the tables are packed: a report program without video or
    // audio takes no TvInfo entry. "data after audio" is the eighth program in the report but
    // lands in TvInfo[4].
    u32 p = 0, d = 0;
    for (std::size_t i = 0; i < std::size(walk_cases); ++i) {
        const WalkCase &c = walk_cases[i];
        const sim::ProgramSpec &wanted = programs[i];
        SCOPED_TRACE(c.name);
        if (c.program) {
            ASSERT_LT(p, r->NumOfProgram);
            const TVPROGRAM_STRUCTURE &tv = r->TvInfo[p++];
            EXPECT_EQ(tv.VideoPID, c.program->video);
            ASSERT_EQ(tv.AudioPIDCount, c.program->audio.size());
            // Slots past the count must keep the marker, so the unused ones are neither cleared
            // nor written.
            for (std::size_t a = 0; a < 6; ++a)
                EXPECT_EQ(tv.AudioPID[a], a < c.program->audio.size() ? c.program->audio[a] : fill16) << a;
            EXPECT_EQ(tv.TVorRadio, c.program->tv_or_radio);
            EXPECT_EQ(tv.PcrPID, wanted.pcr_pid);
            EXPECT_EQ(tv.PmtPID, wanted.pmt_pid);
            EXPECT_EQ(tv.pgnumber, wanted.program_number);
            EXPECT_EQ(tv.Scrambled, wanted.scrambled);
            EXPECT_EQ(tv.ManualAdd, 0);
            // Compares exactly 31 bytes and relies on no terminator, as each name is longer than
            // the field.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(tv.ProgramName), 31), wanted.name.substr(0, 31));
            EXPECT_EQ(tv.ProgramNumber, fill32); // numbers are given when stored
            EXPECT_EQ(tv.TTxtPID, fill16);
        }
        for (const DataEntry &e : c.data) {
            ASSERT_LT(d, r->NumOfData);
            const DATAPROGRAM_STRUCTURE &data = r->DataInfo[d++];
            EXPECT_EQ(data.DataPID, e.pid);
            EXPECT_EQ(data.Encapsulation, e.encapsulation);
            EXPECT_EQ(data.pgnumber, wanted.program_number);
            EXPECT_EQ(data.PmtPID, wanted.pmt_pid);
            EXPECT_EQ(data.SetFlag, 0u);
            EXPECT_EQ(data.ManualAdd, 0);
            EXPECT_EQ(data.DataNumber, fill32);
        }
    }
    // The cases add up to 7 programs and 5 data entries out of 11 programs in the report.
    EXPECT_EQ(r->NumOfProgram, p);
    EXPECT_EQ(r->NumOfData, d);
    // Entries past the counts are not written.
    for (u32 i = p; i < 80; ++i)
        EXPECT_EQ(bytes_of(r->TvInfo[i]), std::vector<std::uint8_t>(sizeof r->TvInfo[i], fill));
    for (u32 i = d; i < 80; ++i)
        EXPECT_EQ(bytes_of(r->DataInfo[i]), std::vector<std::uint8_t>(sizeof r->DataInfo[i], fill));
}

// A scan that finds no program still succeeds, sets both counts to 0 and tells where it looked.
TEST_F(Search, EmptyReportStillFillsLnbAndTransponder) {
    report({});
    auto r = filled_result();
    ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
    EXPECT_EQ(r->NumOfProgram, 0u);
    EXPECT_EQ(r->NumOfData, 0u);
    expect_same_lnb(r->LnbInfo, Currentlnb);
    EXPECT_EQ(r->TrInfo.TransponderNumber, 7u);
    EXPECT_EQ(r->TrInfo.TransportID, 0x044D);
}

// ---- the transponder -------------------------------------------------------

struct IdentifyCase {
    const char *name;
    std::uint32_t freq, symbol_rate;
    u32 number;         // expected TransponderNumber
    SIGNAL_TYPE signal; // expected SignalType (the caller's when nothing matches)
};

TEST_F(Search, TransponderIsTheLockTestsThenTheLowestNumberedMatchElseZero) {
    // 12000000/22000 twice, differing only in polarization; a lower frequency
    // added last moves them to numbers 3 and 4. The lock test's transponder is
    // also in the database, under another number and polarization.
    TR_STRUCTURE add[] = {{0, 12000000, 22000, SIGNAL_HORIZONTAL, 0x11},
                          {0, 12000000, 22000, SIGNAL_VERTICAL, 0x12},
                          {0, 11778000, 27500, SIGNAL_VERTICAL, 0x13},
                          {0, 10700000, 22000, SIGNAL_VERTICAL, 0x14}};
    // The queue numbers its entries by frequency and not by the order of adding: 10700000 becomes
    // 1, 11778000 becomes 2 and the two at 12000000 become 3 and 4.
    for (TR_STRUCTURE &t : add) ASSERT_NE(TR_AddQueue(&t), 0);
    ASSERT_EQ(TR_GetNumberofTransponder(), 4u);
    TR_STRUCTURE third{}, fourth{};
    ASSERT_NE(TR_GetInfo(3, &third), 0);
    ASSERT_NE(TR_GetInfo(4, &fourth), 0);
    ASSERT_EQ(third.DownlinkFrequency, 12000000u);
    ASSERT_EQ(fourth.DownlinkFrequency, 12000000u);
    // Which twin is number 3 is not assumed. It is read back, and the two must differ in
    // polarization or the second case below could not tell them apart.
    ASSERT_NE(third.SignalType, fourth.SignalType);

    const IdentifyCase cases[] = {
        {"lock test's transponder first", 11778000, 27500, 7, SIGNAL_HORIZONTAL},
        {"lower-numbered of two matches", 12000000, 22000, 3, third.SignalType},
        {"only the frequency matches", 11778000, 22000, 0, SIGNAL_LIMIT},
        {"nothing matches", 12500000, 27500, 0, SIGNAL_LIMIT},
    };
    for (const IdentifyCase &c : cases) {
        SCOPED_TRACE(c.name);
        card().reset();
        report({program_for(0, {{0x02, 0x100}})}, 0x0BEE, c.freq, c.symbol_rate);
        auto r = filled_result();
        // Distinct starting values show what a failed match leaves alone: frequency 1, symbol rate
        // 2 and the signal type stay, while the number becomes 0 and the transport ID is taken
        // from the report.
        r->TrInfo = {99, 1, 2, SIGNAL_LIMIT, 0x5555};
        ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
        // In the first case the queue also has a match, number 2 with vertical polarization.
        // Getting 7 and horizontal proves that the lock test's transponder is tried first.
        EXPECT_EQ(r->TrInfo.TransponderNumber, c.number);
        EXPECT_EQ(r->TrInfo.SignalType, c.signal);
        EXPECT_EQ(r->TrInfo.TransportID, 0x0BEE);
        if (c.number == 0) {
            EXPECT_EQ(r->TrInfo.DownlinkFrequency, 1u);
            EXPECT_EQ(r->TrInfo.SymbolRate, 2u);
        } else {
            EXPECT_EQ(r->TrInfo.DownlinkFrequency, c.freq);
            EXPECT_EQ(r->TrInfo.SymbolRate, c.symbol_rate);
        }
        EXPECT_EQ(r->NumOfProgram, 1u);
    }
}

// A real lock test replaces the globals from SetUp, so the result must show transponder 42 and the
// new LNB and not transponder 7.
TEST_F(Search, ReportsTheLnbAndTransponderOfTheLastLockTest) {
    LNB_STRUCTURE lnb{};
    std::memcpy(lnb.SatelliteName, "Hot Bird 13E", 12);
    lnb.LocalOscillator = 10600000;
    lnb.SwitchOnOff = LNB_HIGH;
    lnb.DiseqcPort = 3;
    const TR_STRUCTURE tuned{42, 12111000, 27500, SIGNAL_VERTICAL, 0x0007};
    ASSERT_EQ(Varo_TunerLockTest(lnb, tuned), 1);
    // The report has to repeat the tuned frequency and symbol rate, as the match needs both.
    report({}, 0x0321, tuned.DownlinkFrequency, tuned.SymbolRate);
    auto r = filled_result();
    ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
    expect_same_lnb(r->LnbInfo, lnb);
    EXPECT_EQ(r->TrInfo.TransponderNumber, 42u);
    EXPECT_EQ(r->TrInfo.DownlinkFrequency, tuned.DownlinkFrequency);
    EXPECT_EQ(r->TrInfo.SymbolRate, tuned.SymbolRate);
    EXPECT_EQ(r->TrInfo.SignalType, SIGNAL_VERTICAL);
    EXPECT_EQ(r->TrInfo.TransportID, 0x0321);
}

// ---- waiting for the card ---------------------------------------------------

struct PollCase {
    // The status bytes the card returns, one for each read.
    std::vector<std::uint8_t> statuses;
    // How many reads it takes to reach the first byte that is not 0, counting that one.
    std::size_t reads;
};

// 0 means still scanning. The other values tried, 1, 2 and 255, all end the polling, so the loop
// must test for non-zero and not for a particular code.
const PollCase poll_cases[] = {
    {{1}, 1},
    {{0, 0, 0, 2}, 4},
    {{0, 255}, 2},
};

TEST_F(Search, PollsAtOnceThenEvery100msAndLeavesAfterTheWaitThatFollowsTheEnd) {
    for (const PollCase &c : poll_cases) {
        SCOPED_TRACE(c.reads);
        card().reset();
        // The waits belong to the clock and not to the card, so they are cleared separately for
        // each case.
        clock().waits_us.clear();
        card().scan_status.assign(c.statuses.begin(), c.statuses.end());
        report({});
        std::vector<std::size_t> reads_at_wait;
        // Runs at each wait and notes how many status reads the card has seen by then, which
        // records how reads and waits interleave.
        clock().on_wait = [&](std::uint64_t) { reads_at_wait.push_back(card().requests(GetScanStatus).size()); };

        auto r = filled_result();
        EXPECT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
        // The hook refers to the local reads_at_wait and must be removed before that vector is
        // destroyed at the end of the round.
        clock().on_wait = nullptr;

        std::vector<std::uint16_t> expected{ScanProgram};
        expected.insert(expected.end(), c.reads, GetScanStatus);
        expected.push_back(GetProgramInfo);
        EXPECT_EQ(codes(), expected);
        // As many waits as reads, so the search also waits 100 ms after the read that ended it,
        // before it fetches the report.
        EXPECT_EQ(clock().waits_us, std::vector<std::uint64_t>(c.reads, 100000));
        std::vector<std::size_t> one_read_per_wait;
        for (std::size_t i = 1; i <= c.reads; ++i) one_read_per_wait.push_back(i);
        // The sequence 1, 2, 3 and so on means one new read before each wait. In particular the
        // first read happens without waiting.
        EXPECT_EQ(reads_at_wait, one_read_per_wait);
        EXPECT_EQ(card().requests(GetProgramInfo).at(0).length, 44168u);
    }
}

// Just _WAIT polls. The other flag values tried, including the unnamed 3, start the scan and
// return at once, leaving it running on the card.
TEST_F(Search, NoWaitOnlyStartsTheScan) {
    for (WAIT_FLAG flag : {_NO_WAIT, _WAIT_LIMIT, WAIT_FLAG(3)}) {
        SCOPED_TRACE(flag);
        card().reset();
        // Set beforehand to show that a scan which starts clears a cancel mark left from earlier.
        CancelScanProgram = 1;
        auto r = filled_result();
        EXPECT_EQ(Varo_SearchChannel(flag, r.get()), 0);
        EXPECT_EQ(codes(), std::vector<std::uint16_t>{ScanProgram});
        EXPECT_EQ(card().log[0].length, 0u);
        EXPECT_TRUE(card().log[0].null_buffer);
        EXPECT_TRUE(card().scanning);
        EXPECT_EQ(CancelScanProgram, 0);
        EXPECT_EQ(bytes_of(*r), bytes_of(*filled_result()));
    }
    // No record is needed here, because without waiting there is no result to store.
    EXPECT_EQ(Varo_SearchChannel(_NO_WAIT, nullptr), 0);
    EXPECT_TRUE(clock().waits_us.empty());
}

struct FailureCase {
    const char *name;
    std::uint16_t refused;
    // Which request of that code the card refuses, counted from 1.
    unsigned occurrence;
    std::vector<std::uint16_t> sent;
    int cancel_flag_after; // CancelScanProgram was 1 before
};

// The cancel flag is cleared once the card has accepted the scan. A refused scan leaves it at 1,
// and failures after that point find it already 0.
const FailureCase failure_cases[] = {
    {"scan refused", ScanProgram, 1, {ScanProgram}, 1},
    {"first status refused", GetScanStatus, 1, {ScanProgram, GetScanStatus}, 0},
    {"later status refused", GetScanStatus, 2, {ScanProgram, GetScanStatus, GetScanStatus}, 0},
    {"report refused",
     GetProgramInfo,
     1,
     {ScanProgram, GetScanStatus, GetScanStatus, GetScanStatus, GetProgramInfo},
     0},
};

TEST_F(Search, FailedRequestEndsTheSearchWithoutTouchingTheRecordOrCancelling) {
    for (const FailureCase &c : failure_cases) {
        SCOPED_TRACE(c.name);
        card().reset();
        // Two reads find the scan running and the third finds it done, so the report case sends
        // three status requests first.
        card().scan_status = {0, 0, 1};
        report({program_for(0, {{0x02, 0x100}})});
        card().refuse(c.refused, c.occurrence);
        CancelScanProgram = 1;
        auto r = filled_result();
        EXPECT_EQ(Varo_SearchChannel(_WAIT, r.get()), 1);
        EXPECT_EQ(codes(), c.sent);
        EXPECT_EQ(CancelScanProgram, c.cancel_flag_after);
        // The whole record must still hold the marker. No LNB, transponder or count may be stored
        // before the report has arrived.
        EXPECT_EQ(bytes_of(*r), bytes_of(*filled_result()));
    }

    card().reset();
    // With the card absent the search fails in the same way, again leaving the record alone.
    card().present = false;
    auto r = filled_result();
    EXPECT_EQ(Varo_SearchChannel(_WAIT, r.get()), 1);
    EXPECT_EQ(bytes_of(*r), bytes_of(*filled_result()));
}

TEST_F(Search, WaitingSearchWithoutARecordSendsNothing) {
    // The missing record is noticed before the scan is requested, so no scan is left running whose
    // result nobody could fetch.
    EXPECT_EQ(Varo_SearchChannel(_WAIT, nullptr), 1);
    EXPECT_TRUE(card().log.empty());
}

// ---- cancel ----------------------------------------------------------------

TEST_F(Search, CancelWithoutAScanIsStillSent) {
    EXPECT_EQ(Varo_SearchCancel(), 0);
    EXPECT_EQ(CancelScanProgram, 1);
    ASSERT_EQ(codes(), std::vector<std::uint16_t>{CancelScan});
    EXPECT_EQ(card().log[0].length, 0u);
    EXPECT_TRUE(card().log[0].null_buffer);
    EXPECT_EQ(card().scan_cancels, 1u);
}

TEST_F(Search, RefusedCancelLeavesTheFlag) {
    card().refuse(CancelScan, 1);
    EXPECT_EQ(Varo_SearchCancel(), 1);
    // The flag is set only after the card has accepted the cancel. A refused cancel, or one to an
    // absent card, leaves it at 0.
    EXPECT_EQ(CancelScanProgram, 0);
    card().present = false;
    EXPECT_EQ(Varo_SearchCancel(), 1);
    EXPECT_EQ(CancelScanProgram, 0);
}

TEST_F(Search, CancelFromAnotherUserEndsAPollingSearchThroughTheStatus) {
    card().scan_status = {0}; // would scan for ever
    report({program_for(0, {{0x03, 0x101}})});
    clock().on_wait = [&](std::uint64_t) {
        // The count includes the wait in progress, so this runs during the third wait, when three
        // statuses have been read. The fourth read then sees the end of the scan, which is why
        // four are expected below.
        if (clock().waits_us.size() == 3) {
            EXPECT_EQ(Varo_SearchCancel(), 0);
        }
    };
    auto r = filled_result();
    // The cancelled search still succeeds: it fetches the report and fills the record. The loop
    // ends through the card's status, and the flag that the cancel set stays at 1.
    EXPECT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
    clock().on_wait = nullptr;
    EXPECT_EQ(card().requests(GetScanStatus).size(), 4u);
    EXPECT_EQ(CancelScanProgram, 1);
    EXPECT_EQ(r->NumOfProgram, 1u);
}

// ---- reports larger than the result ----------------------------------------

TEST_F(Search, ProgramCountAbove99ReadsOnlyTheTableAndKeepsTheFirst80) {
    std::vector<sim::ProgramSpec> programs;
    // Each program has its data stream before its video stream, so it makes one entry in each
    // table and both reach their limit of 80 together.
    for (int i = 0; i < 255; ++i)
        programs.push_back(program_for(i, {{0x05, std::uint16_t(0x800 + i)}, {0x02, std::uint16_t(0x100 + i)}}));
    report(programs); // count byte 255, 99 entries in the table
    // Byte 2 of the report is the program count. Checking it makes sure that the report claims
    // more programs than its table has room for.
    ASSERT_EQ(card().scan_report[2], 255);
    auto r = filled_result();
    ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
    ASSERT_EQ(r->NumOfProgram, 80u);
    ASSERT_EQ(r->NumOfData, 80u);
    for (u32 i = 0; i < 80; ++i) {
        EXPECT_EQ(r->TvInfo[i].VideoPID, 0x100 + i);
        EXPECT_EQ(r->TvInfo[i].pgnumber, 0x10 + i);
        EXPECT_EQ(r->DataInfo[i].DataPID, 0x800 + i);
    }
}

TEST_F(Search, StreamCountAbove99ReadsOnlyTheProgramsOwnStreams) {
    // Past its 99 streams an entry holds program_number 2 and the PCR PID: read
    // as a stream they would look like a video stream.
    std::vector<sim::ProgramSpec> programs;
    for (int i = 0; i < 99; ++i) {
        sim::ProgramSpec p;
        p.program_number = 0x0002;
        p.pcr_pid = 0x0123;
        // Type 0x01 is skipped by the walk, so these programs should make no entry. An entry in
        // the result would have come from reading beyond a program's own streams.
        p.streams.assign(255, sim::StreamSpec{0x01, 0x0050});
        programs.push_back(p);
    }
    report(programs);
    ASSERT_EQ(card().scan_report[4], 255);
    auto r = filled_result();
    ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
    EXPECT_EQ(r->NumOfProgram, 0u);
    EXPECT_EQ(r->NumOfData, 0u);
}

TEST_F(Search, DataEntriesPast80AreDropped) {
    std::vector<sim::StreamSpec> first, second;
    // The first program makes 60 data entries and the second would add 40, so the table is full
    // after 20 of those. The video stream comes last and is reached only if the walk goes on after
    // the data has been dropped.
    for (int i = 0; i < 60; ++i) first.push_back({0x05, std::uint16_t(0x1000 + i)});
    for (int i = 0; i < 40; ++i) second.push_back({0x06, std::uint16_t(0x2000 + i)});
    second.push_back({0x02, 0x0300});
    report({program_for(0, first), program_for(1, second)});
    auto r = filled_result();
    ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
    ASSERT_EQ(r->NumOfData, 80u);
    EXPECT_EQ(r->DataInfo[59].DataPID, 0x1000 + 59);
    EXPECT_EQ(r->DataInfo[60].DataPID, 0x2000);
    EXPECT_EQ(r->DataInfo[60].Encapsulation, 5);
    // The last slot holds the second program's twentieth data stream: 60 + 20 = 80, with PIDs
    // counted from 0x2000.
    EXPECT_EQ(r->DataInfo[79].DataPID, 0x2000 + 19);
    // The program behind the dropped data still counts.
    ASSERT_EQ(r->NumOfProgram, 1u);
    EXPECT_EQ(r->TvInfo[0].VideoPID, 0x0300);
}

TEST_F(Search, AudioPastSixIsIgnoredAndTheProgramStillCounts) {
    std::vector<sim::StreamSpec> tv{{0x02, 0x100}}, radio;
    for (int i = 0; i < 10; ++i) {
        // The two audio types alternate, beginning with 0x03 here and with 0x04 for the radio
        // program, so the limit of six has to cover both types together.
        tv.push_back({std::uint16_t(0x03 + i % 2), std::uint16_t(0x110 + i)});
        radio.push_back({std::uint16_t(0x04 - i % 2), std::uint16_t(0x210 + i)});
    }
    radio.push_back({0x05, 0x0299}); // after audio: not data
    report({program_for(0, tv), program_for(1, radio)});
    auto r = filled_result();
    ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
    ASSERT_EQ(r->NumOfProgram, 2u);
    EXPECT_EQ(r->NumOfData, 0u);
    const u16 bases[] = {0x110, 0x210};
    for (int p = 0; p < 2; ++p) {
        SCOPED_TRACE(p);
        const TVPROGRAM_STRUCTURE &e = r->TvInfo[p];
        EXPECT_EQ(e.TVorRadio, p == 0 ? 1 : 0);
        EXPECT_EQ(e.VideoPID, p == 0 ? 0x100 : 0);
        ASSERT_EQ(e.AudioPIDCount, 6);
        // The first six PIDs are kept in order, 0x110 to 0x115 and 0x210 to 0x215. The later four
        // do not replace them.
        for (int a = 0; a < 6; ++a) EXPECT_EQ(e.AudioPID[a], bases[p] + a);
        EXPECT_EQ(e.PcrPID, 0x1000 + p);
        // Still the marker, so a seventh audio PID was not written into this field either.
        EXPECT_EQ(e.TTxtPID, fill16);
    }
}

TEST_F(Search, HostileReportBytesNeverOverrunTheResult) {
    // A fixed seed gives the same 20 reports on each run, so a failing round can be repeated.
    std::mt19937 random(6);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        card().reset();
        sim::Bytes bytes(44168);
        for (auto &b : bytes) b = std::uint8_t(random() % 16); // small values hit the stream types often
        // 99 + 0 to 156 gives a program count from 99 to 255, at or above the number of entries
        // the table holds.
        bytes[2] = std::uint8_t(99 + random() % 157);
        // Byte 4 + p * 446 is the stream count of program p, as each program entry takes 446
        // bytes. These get the same range, from 99 to 255, so both loops of the walk are driven to
        // their limits.
        for (int p = 0; p < 99; ++p) bytes[4 + p * 446] = std::uint8_t(99 + random() % 157);
        card().scan_report = bytes;
        auto r = filled_result();
        ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
        EXPECT_LE(r->NumOfProgram, 80u);
        EXPECT_LE(r->NumOfData, 80u);
        // Nothing is known about which entries random bytes produce, so only the limits can be
        // checked here. The exactly sized heap record lets ASan catch a stray write.
        for (u32 i = 0; i < r->NumOfProgram; ++i) EXPECT_LE(r->TvInfo[i].AudioPIDCount, 6);
    }
}

// ---- the shipped scenario ---------------------------------------------------

TEST_F(Search, ShippedScanScenarioFindsTvRadioAndData) {
    ASSERT_EQ(sim::load_scenario(RONDEL_SOURCE_DIR "/sim/scenarios/scan.json", card(), clock()), "");
    clock().virtual_time = true;
    auto r = filled_result();
    ASSERT_EQ(Varo_SearchChannel(_WAIT, r.get()), 0);
    // The search waits once after each status read, so four waits mean that the scan was seen to
    // end at the fourth read.
    EXPECT_EQ(clock().waits_us.size(), 4u);
    ASSERT_EQ(r->NumOfProgram, 3u);
    EXPECT_EQ(r->TvInfo[0].TVorRadio, 1);
    EXPECT_EQ(r->TvInfo[0].AudioPIDCount, 2);
    EXPECT_EQ(r->TvInfo[1].TVorRadio, 1);
    EXPECT_EQ(r->TvInfo[1].Scrambled, 1);
    EXPECT_EQ(r->TvInfo[2].TVorRadio, 0);
    ASSERT_EQ(r->NumOfData, 3u);
    EXPECT_EQ(r->DataInfo[0].Encapsulation, 3);
    EXPECT_EQ(r->DataInfo[1].Encapsulation, 3);
    EXPECT_EQ(r->DataInfo[2].Encapsulation, 5);
    EXPECT_EQ(r->TrInfo.TransponderNumber, 7u); // the lock test's transponder
    EXPECT_EQ(r->TrInfo.TransportID, 0x044D);
}

} // namespace
