// varo's files in-process: the fields of a channel file's entries turned into
// records, empty listings, and the one helper that adds entries to the
// channel database (as a scan's findings use it).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "card/reception.h"
#include "cli_failure.h"
#include "core/common.h"
#include "files/channels.h"
#include "files/database.h"
#include "files/favorites.h"
#include "scan/scan.h"
#include "schema_check.h"

namespace {

using namespace cli;
using nlohmann::json;

TEST(Records, FieldsToRecords) {
    PidOptions pid;
    pid.pid = "0x100";
    pid.encapsulation = "carousel";
    pid.transport_id = "1101";
    pid.program_number = "28106";
    pid.pmt_pid = "32";
    const SETDATA_STRUCTURE d = pid_record(pid);
    EXPECT_EQ(d.DataPID, 0x100);
    EXPECT_EQ(d.Encapsulation, 4);
    EXPECT_EQ(d.TransportID, 1101);
    EXPECT_EQ(d.pgnumber, 28106);
    EXPECT_EQ(d.PmtPID, 32);
    pid.transport_id = "65536";
    EXPECT_TRUE(failure_of([&] { pid_record(pid); }));

    ProgramFields f;
    f.name = "Das Erste";
    f.video_pid = "0x100";
    f.audio_pids = {"257", "258"};
    TVPROGRAM_STRUCTURE p = program_record(f);
    EXPECT_EQ(p.PcrPID, 0x100) << "the PCR PID defaults to the video PID";
    EXPECT_EQ(p.AudioPIDCount, 2);
    EXPECT_EQ(p.AudioPID[1], 258);
    EXPECT_EQ(p.TVorRadio, 1);
    EXPECT_EQ(p.ManualAdd, 1);
    f.radio = true;
    f.video_pid = "0";
    EXPECT_EQ(program_record(f).TVorRadio, 0);

    const struct {
        std::function<void(ProgramFields &)> set;
        const char *says;
    } refused[] = {
        {[](ProgramFields &g) { g.video_pid = "0"; }, "needs --video-pid"},
        {[](ProgramFields &g) { g.name = std::string(32, 'n'); }, "at most 31 bytes"},
        {[](ProgramFields &g) { g.audio_pids.assign(7, "1"); }, "at most 6 audio PIDs"},
        {[](ProgramFields &g) { g.teletext_pid = "0x2000"; }, "above 0x1FFF"},
    };
    for (const auto &r : refused) {
        ProgramFields g;
        g.name = std::string(31, 'n');
        g.video_pid = "256";
        g.audio_pids.assign(6, "1");
        EXPECT_FALSE(failure_of([&] { program_record(g); })) << "the row's base is accepted";
        r.set(g);
        const auto failure = failure_of([&] { program_record(g); });
        ASSERT_TRUE(failure) << r.says;
        EXPECT_NE(failure->message.find(r.says), std::string::npos) << failure->message;
    }

    TransponderFields t{"12188", "27500", "v", "1101"};
    const TR_STRUCTURE tr = transponder_record(t);
    EXPECT_EQ(tr.DownlinkFrequency, 12188000u);
    EXPECT_EQ(tr.SignalType, SIGNAL_VERTICAL);
    EXPECT_EQ(tr.TransportID, 1101);
    DataFields df;
    df.pid = "0x400";
    EXPECT_EQ(data_record(df).Encapsulation, 3) << "mpe by default";
}

TEST(Files, EmptyListings) {
    const LNB_STRUCTURE lnb{};
    EXPECT_EQ(channels_text(lnb, {}).substr(channels_text(lnb, {}).find('\n') + 1), "No transponders\n");
    EXPECT_EQ(channels_json(lnb, {}).at("transponders"), json::array());
    EXPECT_EQ(favorites_text({}), "No favorites\n");
    EXPECT_EQ(favorites_json({}), (json{{"favorites", json::array()}}));

    Transponder t{};
    t.record = TR_STRUCTURE{1, 12188000, 27500, SIGNAL_HORIZONTAL, 1101};
    t.programs.resize(1);
    t.programs[0].ProgramNumber = 101;
    const json j = channels_json(lnb, {t});
    ASSERT_EQ(j.at("transponders").size(), 1u);
    EXPECT_EQ(j["transponders"][0].at("programs")[0].at("number"), 101);
    EXPECT_EQ(j["transponders"][0].at("data_channels"), json::array());
    FAVORITE_STRUCTURE f{};
    f.TvInfo.ProgramNumber = 101;
    const std::string fav = favorites_text({f, f});
    EXPECT_EQ(fav.rfind("2. Transponder", std::string::npos), fav.find('\n', fav.find('\n') + 1) + 1) << fav;
    EXPECT_EQ(favorites_json({f, f}).at("favorites")[1].at("position"), 2);
}

// ---- the channel database ------------------------------------------------------------

class Database : public ::testing::Test {
  protected:
    void SetUp() override { Varo_FreeTransponderStructure(); }
    void TearDown() override { Varo_FreeTransponderStructure(); }
    static u32 transponder(u32 khz) { return find_or_add_transponder(TR_STRUCTURE{0, khz, 27500, SIGNAL_HORIZONTAL, 0}); }
};

TEST_F(Database, FindOrAddTransponder) {
    const u32 first = transponder(12000000);
    EXPECT_EQ(transponder(12000000), first) << "found, not added again";
    EXPECT_EQ(Varo_GetNumOfTransponder(), 1u);
    EXPECT_EQ(find_or_add_transponder(TR_STRUCTURE{0, 12000000, 27500, SIGNAL_VERTICAL, 0}), 2u)
        << "another polarization is another transponder";
    EXPECT_EQ(find_or_add_transponder(TR_STRUCTURE{0, 12000000, 22000, SIGNAL_HORIZONTAL, 0}), 3u);
}

TEST_F(Database, AddEntryUnlessPresentWithinTheLimit) {
    const u32 number = transponder(12000000);
    struct Case {
        const char *name;
        std::function<bool(u16 key, bool skip)> add; // key: service id or PID
        std::function<u32()> count;
        const char *plural;
    };
    const Case cases[] = {
        {"programs",
         [&](u16 key, bool skip) {
             TVPROGRAM_STRUCTURE p{};
             p.pgnumber = key;
             return add_entry(number, p, skip);
         },
         [&] { return Varo_GetNumOfProgram(number); }, "programs"},
        {"data channels",
         [&](u16 key, bool skip) {
             DATAPROGRAM_STRUCTURE d{};
             d.DataPID = key;
             d.Encapsulation = 3;
             return add_entry(number, d, skip);
         },
         [&] { return Varo_GetNumOfData(number); }, "data channels"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.add(7, true));
        EXPECT_FALSE(c.add(7, true)) << "there already";
        EXPECT_EQ(c.count(), 1u);
        EXPECT_TRUE(c.add(7, false)) << "added all the same when asked";
        EXPECT_TRUE(c.add(8, true));
        EXPECT_EQ(c.count(), 3u);
        for (u16 key = 100; c.count() < max_entries; ++key) ASSERT_TRUE(c.add(key, true));
        EXPECT_FALSE(c.add(7, true)) << "present is no failure, even when full";
        for (bool skip : {true, false}) {
            const auto failure = failure_of([&] { c.add(999, skip); });
            ASSERT_TRUE(failure) << "the 100th";
            EXPECT_EQ(failure->status, exit_failure);
            EXPECT_EQ(failure->message, std::string("transponder 1 holds 99 ") + c.plural + " already");
        }
        EXPECT_EQ(c.count(), max_entries);
    }
}

TEST_F(Database, FindingsAddedOnce) {
    const u32 number = transponder(12000000);
    auto si = std::make_unique<SI_STRUCTURE>();
    si->NumOfProgram = 3;
    for (u32 i = 0; i < 3; ++i) {
        si->TvInfo[i].pgnumber = static_cast<u16>(10 + i);
        si->TvInfo[i].TTxtPID = 0x30;
        si->TvInfo[i].AudioPIDCount = 1;
        si->TvInfo[i].AudioPID[0] = 0x101;
        si->TvInfo[i].AudioPID[3] = 0x999; // past the count: not kept
    }
    si->NumOfData = 2;
    si->DataInfo[0].DataPID = 0x400;
    si->DataInfo[1].DataPID = 0x401;
    const ScanAdded first = add_findings(number, *si);
    EXPECT_EQ(first.programs, 3u);
    EXPECT_EQ(first.data, 2u);
    EXPECT_EQ(first.transponder, number);
    TVPROGRAM_STRUCTURE p{};
    p.ProgramNumber = number * 100 + 2;
    ASSERT_EQ(Varo_GetInfoProgram(&p), 0);
    EXPECT_EQ(p.pgnumber, 11);
    EXPECT_EQ(p.TTxtPID, 0);
    EXPECT_EQ(p.AudioPID[3], 0);

    si->NumOfProgram = 4;
    si->TvInfo[3].pgnumber = 99;
    const ScanAdded again = add_findings(number, *si);
    EXPECT_EQ(again.programs, 1u) << "only the new one";
    EXPECT_EQ(again.data, 0u);
    EXPECT_EQ(Varo_GetNumOfProgram(number), 4u);
    EXPECT_EQ(Varo_GetNumOfData(number), 2u);
}

} // namespace
