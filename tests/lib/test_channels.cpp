// Program and data-channel lists: numbering by position, update/read/delete by
// number, the limit of 99 per transponder and the AudioPIDCount copy rule.
#include <cstring>

#include "database_fixture.h"
#include "sim_fixture.h"

namespace {

constexpr u32 M = 1000000;

// Both lists behave alike: each case runs against programs and data channels.
struct Kind {
    const char *name;
    // Returns the number given to the new entry, or 0 when the list refuses it.
    u32 (*add)(u32 transponder_number, u16 tag);
    u32 (*count)(u32 transponder_number);
    int (*remove)(u32 number);
    // Selects the list under test in a Row of walk(), so the same checks can read either one.
    std::vector<u16> Row::*list;
};

// Only the number is filled in, because deletion finds the entry by it; the result is 1 when an
// entry was removed and 0 otherwise.
int delete_program(u32 number) {
    TVPROGRAM_STRUCTURE p{};
    p.ProgramNumber = number;
    return CH_DeleteQueue(p);
}
int delete_data(u32 number) {
    DATAPROGRAM_STRUCTURE d{};
    d.DataNumber = number;
    return DT_DeleteQueue(d);
}

const Kind kinds[] = {
    {"programs", add_program, TR_GetNumberofProgramChannel, delete_program, &Row::programs},
    {"data channels", add_data, TR_GetNumberofDataChannel, delete_data, &Row::data},
};

// Each test starts with transponders 1 and 2, both with empty lists. They are added in rising
// frequency, so neither add renumbers the other.
class Channels : public Database {
  protected:
    void SetUp() override {
        Database::SetUp();
        ASSERT_EQ(add_transponder(11 * M), 1u);
        ASSERT_EQ(add_transponder(12 * M), 2u);
    }
};

TEST_F(Channels, NumbersFollowPositionsAndDeleteClosesTheGap) {
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        // The previous round left entries in both lists, so each round rebuilds the transponders
        // from nothing.
        ASSERT_EQ(TR_FreeQueue(), 1);
        add_transponder(11 * M);
        add_transponder(12 * M);
        EXPECT_EQ(k.add(1, 99), 101u);
        // A number is the transponder times 100 plus the position, so the four tags get 201 to
        // 204.
        for (u16 tag = 1; tag <= 4; ++tag) EXPECT_EQ(k.add(2, tag), 200u + tag);
        add_program(2, 50); // the other list of transponder 2 when data channels are under test
        add_data(2, 50);
        std::vector<Row> before = walk();
        // Removing 202 drops tag 2; tags 3 and 4 move up to 202 and 203, and tag 50, added last to
        // both lists, moves from 205 to 204.
        EXPECT_EQ(k.remove(202), 1);
        std::vector<Row> after = walk();
        EXPECT_EQ(after[1].*k.list, (std::vector<u16>{1, 3, 4, 50}));
        // Everything else is as it was.
        (after[1].*k.list) = before[1].*k.list;
        EXPECT_EQ(after, before);
    }
}

// A null record is refused with the failure result and changes nothing.
TEST_F(Channels, NullRecordsFailAndChangeNothing) {
    add_program(2, 7);
    add_data(2, 8);
    const std::vector<Row> before = walk();
    struct Case {
        const char *name;
        int (*call)();
    } cases[] = {
        {"Varo_AddTransponder", [] { return Varo_AddTransponder(nullptr); }},
        {"Varo_GetInfoTransponder", [] { return Varo_GetInfoTransponder(1, nullptr); }},
        {"Varo_AddProgram", [] { return Varo_AddProgram(2, nullptr); }},
        {"Varo_GetInfoProgram", [] { return Varo_GetInfoProgram(nullptr); }},
        {"Varo_AddData", [] { return Varo_AddData(2, nullptr); }},
        {"Varo_GetInfoData", [] { return Varo_GetInfoData(nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The Varo functions answer 1 for failure, the reverse of the CH, DT and TR functions,
        // where 1 is success.
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(walk(), before);
    }
}

TEST_F(Channels, MissingNumbersFailOrSucceedAsTheOperationSays) {
    for (u16 tag = 1; tag <= 4; ++tag) add_program(2, tag);
    const std::vector<Row> before = walk();
    struct Case {
        u32 number;
        // Expected results of the program calls. The transponder is number / 100: 205 leads to 2,
        // which exists, so update and read answer 1 although there is no fifth entry, while delete
        // answers 0. 99 and 301 lead to 0 and 3, which do not exist, and all three calls fail.
        int update, read, remove;
    } cases[] = {
        {205, 1, 1, 0}, // transponder 2 exists, no entry 205
        {99, 0, 0, 0},  // transponder 0
        {301, 0, 0, 0}, // transponder 3 does not exist
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        TVPROGRAM_STRUCTURE p{};
        p.ProgramNumber = c.number;
        p.pgnumber = 0x4242;
        EXPECT_EQ(CH_UpdateQueue(p), c.update);
        EXPECT_EQ(CH_GetInfo(&p), c.read);
        // Even where the read answered 1, the caller's field is untouched, so that result does not
        // prove an entry was found.
        EXPECT_EQ(p.pgnumber, 0x4242);
        EXPECT_EQ(CH_DeleteQueue(p), c.remove);
        DATAPROGRAM_STRUCTURE d{};
        d.DataNumber = c.number;
        EXPECT_EQ(DT_UpdateQueue(d), c.number == 205 ? 1 : 0);
        EXPECT_EQ(DT_DeleteQueue(d), 0); // data list of 2 is empty
    }
    EXPECT_EQ(walk(), before);
}

TEST_F(Channels, AddUnderMissingTransponderFailsAndKeepsTheNumber) {
    TVPROGRAM_STRUCTURE p{};
    p.ProgramNumber = 7;
    EXPECT_EQ(Varo_AddProgram(3, &p), 1);
    EXPECT_EQ(p.ProgramNumber, 7u);
    DATAPROGRAM_STRUCTURE d{};
    d.DataNumber = 7;
    EXPECT_EQ(Varo_AddData(0, &d), 1);
    EXPECT_EQ(d.DataNumber, 7u);
}

TEST_F(Channels, SameRecordTwiceGetsConsecutiveNumbers) {
    TVPROGRAM_STRUCTURE p{};
    ASSERT_EQ(Varo_AddProgram(2, &p), 0);
    EXPECT_EQ(p.ProgramNumber, 201u);
    // The record now carries 201 from the first add; the incoming number is ignored and
    // overwritten with the next free one.
    ASSERT_EQ(Varo_AddProgram(2, &p), 0);
    EXPECT_EQ(p.ProgramNumber, 202u);
}

TEST_F(Channels, HundredthEntryUnderOneTransponderIsRefused) {
    for (const Kind &k : kinds) {
        SCOPED_TRACE(k.name);
        for (u16 i = 1; i <= 99; ++i) ASSERT_EQ(k.add(1, i), 100u + i);
        // A hundredth entry would be 1 * 100 + 100 = 200, which already belongs to the range of
        // transponder 2.
        EXPECT_EQ(k.add(1, 100), 0u);
        EXPECT_EQ(k.count(1), 99u);
        EXPECT_EQ(k.count(2), 0u);
        EXPECT_EQ(k.add(2, 1), 201u); // transponder 2 is still its own
    }
    TVPROGRAM_STRUCTURE p{};
    p.ProgramNumber = 5;
    // The program list filled in the first round is still full, and the refused add must leave the
    // caller's number alone.
    EXPECT_EQ(Varo_AddProgram(1, &p), 1);
    EXPECT_EQ(p.ProgramNumber, 5u);
}

// Gives the fields distinct values where it can, so that a mixed-up copy shows. The count is
// stored as passed, even above six, but only six PIDs are filled in.
TVPROGRAM_STRUCTURE full_program(u16 audio_count) {
    TVPROGRAM_STRUCTURE p{};
    p.VideoPID = 0x100;
    p.AudioPIDCount = audio_count;
    for (u16 i = 0; i < 6; ++i) p.AudioPID[i] = static_cast<u16>(0x200 + i);
    p.PcrPID = 0x300;
    p.TTxtPID = 0x301;
    p.pgnumber = 0x302;
    p.PmtPID = 0x303;
    p.Scrambled = 1;
    p.TVorRadio = 1;
    std::memset(p.ProgramName, 'N', sizeof p.ProgramName); // no terminator
    p.ManualAdd = 1;
    return p;
}

// Stored count -> what a read hands back; AudioPID entries past the count keep
// the caller's 0xEEEE. A count above six is clamped to six.
struct AudioCase {
    u16 count_in, count_out;
};
const AudioCase audio_cases[] = {{0, 0}, {2, 2}, {6, 6}, {7, 6}, {0xFFFF, 6}};

TEST_F(Channels, AudioPidsCopiedUpToTheCountAndNeverPastSix) {
    for (const AudioCase &c : audio_cases) {
        SCOPED_TRACE(c.count_in);
        // Add and update both store a record, so the clamp has to hold on either path.
        for (bool by_update : {false, true}) {
            ASSERT_EQ(TR_FreeQueue(), 1);
            add_transponder(11 * M);
            TVPROGRAM_STRUCTURE in = full_program(c.count_in);
            if (by_update) {
                // Update needs an existing entry, so a blank one takes number 101 first.
                TVPROGRAM_STRUCTURE blank{};
                ASSERT_EQ(CH_AddQueue(1, &blank), 1);
                in.ProgramNumber = 101;
                ASSERT_EQ(CH_UpdateQueue(in), 1);
            } else {
                ASSERT_EQ(CH_AddQueue(1, &in), 1);
            }
            TVPROGRAM_STRUCTURE out{};
            out.ProgramNumber = 101;
            for (u16 &a : out.AudioPID) a = 0xEEEE;
            ASSERT_EQ(CH_GetInfo(&out), 1);
            EXPECT_EQ(out.AudioPIDCount, c.count_out);
            // With a count of 2, slots 0 and 1 read 0x200 and 0x201 and slots 2 to 5 keep 0xEEEE.
            for (u16 i = 0; i < 6; ++i) EXPECT_EQ(out.AudioPID[i], i < c.count_out ? 0x200 + i : 0xEEEE) << i;
            TVPROGRAM_STRUCTURE expect = full_program(c.count_out);
            expect.ProgramNumber = 101;
            // The PIDs were checked slot by slot above; copying them over lets the byte comparison
            // cover the rest of the record, including the unterminated name.
            std::memcpy(expect.AudioPID, out.AudioPID, sizeof expect.AudioPID);
            EXPECT_EQ(bytes_of(out), bytes_of(expect));
        }
    }
}

TEST_F(Channels, DataChannelFieldsRoundTripAndKeepTheirNumber) {
    DATAPROGRAM_STRUCTURE in{0, 1, 2, 3, 4, 0xDEADBEEF, 1};
    ASSERT_EQ(Varo_AddData(2, &in), 0);
    // Every field except the number differs from the record added, so a field that update missed
    // would show its old value.
    DATAPROGRAM_STRUCTURE changed{201, 11, 12, 13, 3, 5, 0};
    ASSERT_EQ(Varo_UpdateData(changed), 0);
    DATAPROGRAM_STRUCTURE out{};
    out.DataNumber = 201;
    ASSERT_EQ(Varo_GetInfoData(&out), 0);
    EXPECT_EQ(out.DataNumber, 201u);
    EXPECT_EQ(out.pgnumber, 11);
    EXPECT_EQ(out.PmtPID, 12);
    EXPECT_EQ(out.DataPID, 13);
    EXPECT_EQ(out.Encapsulation, 3);
    EXPECT_EQ(out.SetFlag, 5u);
    EXPECT_EQ(out.ManualAdd, 0);
    EXPECT_EQ(Varo_DeleteData(out), 0);
    EXPECT_EQ(Varo_GetNumOfData(2), 0u);
}

} // namespace
