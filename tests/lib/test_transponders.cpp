// The transponder list: sorted numbering that carries programs and data
// channels, the duplicate test, the public limit, update, delete and free.
#include <cstring>
#include <new>

#include "database/nodes.h"
#include "database_fixture.h"

// Lets a test make the node allocation fail: the node allocation hook says no
// once allocations_left successes are used up (-1: never fails).
static int allocations_left = -1;
// With 2 left, two calls succeed and bring the counter to 0, after which each call is refused
// until a test sets it again. A negative counter is not decremented.
static bool node_allocation_allowed() {
    if (allocations_left == 0) return false;
    if (allocations_left > 0) --allocations_left;
    return true;
}
// The comma expression assigns the hook during static initialization; the constant exists to give
// that assignment a place to run.
[[maybe_unused]] static const bool hook_installed = (nodes::allocation_hook = node_allocation_allowed, true);

namespace {

// Each scenario: transponders added by frequency in that order, after each add
// one program (tagged with its frequency / 1000) added under its number; then
// the database as read back by number.
struct AddCase {
    const char *name;
    std::vector<u32> frequencies;
    // The number each add returned at that moment. A later add with a lower frequency may push
    // that transponder further up.
    std::vector<u32> numbers_given;
    std::vector<u32> order;
};

// In "F3 F1 F2", 13000000 gets 1, then 11000000 takes 1 and pushes it to 2, then 12000000 takes 2
// and pushes it to 3.
const AddCase add_cases[] = {
    {"ascending", {11000000, 12000000, 13000000}, {1, 2, 3}, {11000000, 12000000, 13000000}},
    {"F3 F1 F2", {13000000, 11000000, 12000000}, {1, 1, 2}, {11000000, 12000000, 13000000}},
    {"descending", {13000000, 12000000, 11000000}, {1, 1, 1}, {11000000, 12000000, 13000000}},
    {"equal frequency goes last",
     {12000000, 11000000, 12000000 /*other rate*/},
     {1, 1, 3},
     {11000000, 12000000, 12000000}},
};

TEST_F(Database, AddKeepsFrequencyOrderAndProgramsFollowTheirTransponder) {
    for (const AddCase &c : add_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TR_FreeQueue(), 1);
        std::vector<u32> given;
        u32 rate = 27500;
        for (u32 f : c.frequencies) {
            // A rate of its own keeps equal frequencies from being refused as duplicates: in the
            // last scenario 12000000 comes first with 27500 and again with 27502.
            u32 n = add_transponder(f, rate++);
            given.push_back(n);
            // A program number is the transponder number times 100 plus the position within it.
            // The transponder is new and has no programs, so the position is 1.
            EXPECT_EQ(add_program(n, static_cast<u16>(rate)), n * 100 + 1);
        }
        EXPECT_EQ(given, c.numbers_given);
        std::vector<Row> rows = walk();
        ASSERT_EQ(rows.size(), c.order.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].frequency, c.order[i]);
            // One program in each row shows that renumbering neither lost a program nor gathered
            // two under one transponder.
            EXPECT_EQ(rows[i].programs.size(), 1u);
        }
    }
}

// F3 starts as number 1 and is pushed to 2 by F1 and to 3 by F2. Its programs 101 and 102
// therefore become 201 and 202, then 301 and 302, without being touched by the caller.
TEST_F(Database, ProgramsAddedUnderF3WhileNumberOneEndAs301And302) {
    const u32 F1 = 11000000, F2 = 11500000, F3 = 12000000;
    ASSERT_EQ(add_transponder(F3), 1u);
    ASSERT_EQ(add_program(1, 31), 101u);
    ASSERT_EQ(add_program(1, 32), 102u);
    // Data channels are counted apart from programs, so the first one is 101 although program 101
    // exists.
    ASSERT_EQ(add_data(1, 33), 101u);
    ASSERT_EQ(add_transponder(F1), 1u);
    ASSERT_EQ(add_program(1, 11), 101u);
    ASSERT_EQ(add_transponder(F2), 2u);
    EXPECT_EQ(walk(), (std::vector<Row>{{F1, {11}, {}}, {F2, {}, {}}, {F3, {31, 32}, {33}}}));
    TVPROGRAM_STRUCTURE p{};
    p.ProgramNumber = 302;
    ASSERT_EQ(CH_GetInfo(&p), 1);
    EXPECT_EQ(p.pgnumber, 32);
}

// The number in the record is output of an add, not a wish: 77 is overwritten with the place the
// transponder got.
TEST_F(Database, AddToEmptyGivesOneWhateverTheRecordCarried) {
    TR_STRUCTURE t = transponder(11000000);
    t.TransponderNumber = 77;
    ASSERT_EQ(Varo_AddTransponder(&t), 0);
    EXPECT_EQ(t.TransponderNumber, 1u);
}

struct DuplicateCase {
    const char *name;
    TR_STRUCTURE second;
    int list_result;
    // A refused add leaves the 9 it came with; an accepted one writes 2, the place after the
    // transponder at 12000000 and before the one at 12500000.
    u32 number; // what the record holds afterwards
};

// TransportID takes no part in the duplicate test, while a difference in one of the other three
// fields is enough to be accepted.
const DuplicateCase duplicate_cases[] = {
    {"same three, other TransportID", {9, 12000000, 27500, SIGNAL_HORIZONTAL, 2}, 0, 9},
    {"other polarization", {9, 12000000, 27500, SIGNAL_VERTICAL, 1}, 1, 2},
    {"other symbol rate", {9, 12000000, 22000, SIGNAL_HORIZONTAL, 1}, 1, 2},
    {"other frequency", {9, 12000001, 27500, SIGNAL_HORIZONTAL, 1}, 1, 2},
};

TEST_F(Database, DuplicateOfFrequencyRateAndSignalIsRefused) {
    for (const DuplicateCase &c : duplicate_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TR_FreeQueue(), 1);
        ASSERT_EQ(add_transponder(12000000), 1u);
        ASSERT_EQ(add_transponder(12500000), 2u);
        TR_STRUCTURE t = c.second;
        EXPECT_EQ(TR_AddQueue(&t), c.list_result);
        EXPECT_EQ(t.TransponderNumber, c.number);
        EXPECT_EQ(TR_GetNumberofTransponder(), c.list_result ? 3u : 2u);
        TR_STRUCTURE last{};
        ASSERT_EQ(TR_GetInfo(TR_GetNumberofTransponder(), &last), 1);
        EXPECT_EQ(last.DownlinkFrequency, 12500000u); // the new one went directly after its twin
    }
}

// The limit of 100 belongs to the public call. TR_AddQueue accepts one more, so code that uses the
// list layer directly must not count on at most 100 entries.
TEST_F(Database, PublicAddRefusesTheHundredFirstButTheListLayerDoesNot) {
    for (u32 i = 0; i < 100; ++i) {
        TR_STRUCTURE t = transponder(10000000 + i * 1000);
        ASSERT_EQ(Varo_AddTransponder(&t), 0);
    }
    // Lower than the frequencies already stored, so the list layer has to insert it at the front
    // and renumber all the others.
    TR_STRUCTURE t = transponder(9000000);
    t.TransponderNumber = 555;
    EXPECT_EQ(Varo_AddTransponder(&t), 1);
    // The record's number is untouched by the refusal, so a caller can't take it for a new one.
    EXPECT_EQ(t.TransponderNumber, 555u);
    EXPECT_EQ(Varo_GetNumOfTransponder(), 100u);
    EXPECT_EQ(TR_AddQueue(&t), 1);
    EXPECT_EQ(t.TransponderNumber, 1u);
    EXPECT_EQ(Varo_GetNumOfTransponder(), 101u);
}

// Deleting 2 turns F3 from 3 into 2, and its programs 301 and 302 into 201 and 202. Program 202
// must therefore carry tag 32, not the 22 that was deleted.
TEST_F(Database, DeleteClosesTheGapAndMovesProgramsDownByHundred) {
    const u32 F1 = 11000000, F2 = 11500000, F3 = 12000000;
    for (u32 f : {F1, F2, F3}) {
        u32 n = add_transponder(f);
        add_program(n, static_cast<u16>(n * 10 + 1));
        add_program(n, static_cast<u16>(n * 10 + 2));
        add_data(n, static_cast<u16>(n * 10 + 5));
    }
    ASSERT_EQ(Varo_DeleteTransponder(2), 0);
    EXPECT_EQ(walk(), (std::vector<Row>{{F1, {11, 12}, {15}}, {F3, {31, 32}, {35}}}));
    TVPROGRAM_STRUCTURE p{};
    p.ProgramNumber = 202;
    ASSERT_EQ(Varo_GetInfoProgram(&p), 0);
    EXPECT_EQ(p.pgnumber, 32);
}

// Valid numbers run from 1 to the count, here 2. Zero, the first number past the end and the
// largest value cover both edges and the case where arithmetic on the number could wrap.
TEST_F(Database, NumberZeroOrAboveTheCountFailsAndChangesNothing) {
    add_transponder(11000000);
    add_transponder(12000000);
    const std::vector<Row> before = walk();
    for (u32 n : {0u, 3u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(n);
        TR_STRUCTURE t = transponder(13000000);
        t.TransponderNumber = n;
        EXPECT_EQ(Varo_UpdateTransponder(t), 1);
        EXPECT_EQ(Varo_DeleteTransponder(n), 1);
        // The frequency of 1 is a marker: it must still be there after the failed read, which
        // shows that the output record was not written.
        TR_STRUCTURE out = transponder(1);
        EXPECT_EQ(Varo_GetInfoTransponder(n, &out), 1);
        EXPECT_EQ(out.DownlinkFrequency, 1u);
        // The counting calls have no error result, so a bad number looks the same as a transponder
        // without channels.
        EXPECT_EQ(Varo_GetNumOfProgram(n), 0u);
        EXPECT_EQ(Varo_GetNumOfData(n), 0u);
    }
    EXPECT_EQ(walk(), before);
}

TEST_F(Database, EmptyDatabaseFailsLookupsAndFreesFine) {
    TR_STRUCTURE t = transponder(11000000);
    t.TransponderNumber = 1;
    // The two layers report in opposite ways: the TR_ functions return 1 for success and 0 for
    // failure, the Varo_ functions 0 for success and 1 for failure.
    EXPECT_EQ(TR_UpdateQueue(t), 0);
    EXPECT_EQ(TR_DeleteQueue(1), 0);
    EXPECT_EQ(TR_GetInfo(1, &t), 0);
    EXPECT_EQ(Varo_GetNumOfTransponder(), 0u);
    // Freeing an empty list counts as success, so callers need not check for entries first.
    EXPECT_EQ(Varo_FreeTransponderStructure(), 0);
}

// Updates: each starts from F1=11, F2=12, F3=13 (MHz) with two programs and a
// data channel each (tags k1, k2, k5 for the transponder first numbered k).
struct UpdateCase {
    const char *name;
    TR_STRUCTURE update;
    // In the list layer's sense: 1 for stored, 0 for refused.
    int list_result;
    // Rows hold frequency, program tags and data tags. They don't show rate, signal or
    // TransportID, so a row that stays equal says nothing about those fields.
    std::vector<Row> after;
};

constexpr u32 M = 1000000;
const std::vector<Row> initial = {{11 * M, {11, 12}, {15}}, {12 * M, {21, 22}, {25}}, {13 * M, {31, 32}, {35}}};

// The sorted place is found as if the moved transponder came last among equals. The vertical
// update to 13 MHz is accepted because the signal differs from that of transponder 3; the
// horizontal one matches it in all three compared fields. The last case would keep its place, so
// the duplicate test must not depend on a move.
const UpdateCase update_cases[] = {
    {"same frequency, other rate stays", {2, 12 * M, 22000, SIGNAL_HORIZONTAL, 9}, 1, initial},
    {"1 moves to the end",
     {1, 14 * M, 27500, SIGNAL_HORIZONTAL, 1},
     1,
     {{12 * M, {21, 22}, {25}}, {13 * M, {31, 32}, {35}}, {14 * M, {11, 12}, {15}}}},
    {"3 moves to the front",
     {3, 10 * M, 27500, SIGNAL_HORIZONTAL, 1},
     1,
     {{10 * M, {31, 32}, {35}}, {11 * M, {11, 12}, {15}}, {12 * M, {21, 22}, {25}}}},
    {"1 moves between 2 and 3",
     {1, 12 * M + 5, 27500, SIGNAL_HORIZONTAL, 1},
     1,
     {{12 * M, {21, 22}, {25}}, {12 * M + 5, {11, 12}, {15}}, {13 * M, {31, 32}, {35}}}},
    {"to another's frequency goes after it",
     {1, 13 * M, 27500, SIGNAL_VERTICAL, 1},
     1,
     {{12 * M, {21, 22}, {25}}, {13 * M, {31, 32}, {35}}, {13 * M, {11, 12}, {15}}}},
    {"would duplicate 3", {1, 13 * M, 27500, SIGNAL_HORIZONTAL, 7}, 0, initial},
    {"would duplicate 1 without moving", {2, 11 * M, 27500, SIGNAL_HORIZONTAL, 7}, 0, initial},
};

TEST_F(Database, UpdateMovesToTheSortedPlaceAndRefusesDuplicates) {
    for (const UpdateCase &c : update_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(TR_FreeQueue(), 1);
        // Added in ascending order, so n is also the final number and the tags come out as 11, 12,
        // 15 for the first, 21, 22, 25 for the second and so on.
        for (u32 f : {11 * M, 12 * M, 13 * M}) {
            u32 n = add_transponder(f);
            for (u16 tag : {u16{1}, u16{2}}) add_program(n, static_cast<u16>(n * 10 + tag));
            add_data(n, static_cast<u16>(n * 10 + 5));
        }
        EXPECT_EQ(TR_UpdateQueue(c.update), c.list_result);
        EXPECT_EQ(walk(), c.after);
    }
}

TEST_F(Database, AddAfterAFrequencyUpdateGivesEveryTransponderItsOwnNumber) {
    // The update used to leave 1 = 14 MHz ahead of 2 = 12 MHz; the next add then
    // numbered itself like one of them and the walk lost a transponder.
    add_transponder(11 * M);
    add_transponder(12 * M);
    // The update moves 14 MHz behind 12 MHz, which makes them 2 and 1. The add of 13 MHz then
    // takes 2 and pushes 14 MHz to 3.
    ASSERT_EQ(TR_UpdateQueue(TR_STRUCTURE{1, 14 * M, 27500, SIGNAL_HORIZONTAL, 1}), 1);
    ASSERT_EQ(add_transponder(13 * M), 2u);
    std::vector<u32> frequencies;
    for (const Row &r : walk()) frequencies.push_back(r.frequency);
    EXPECT_EQ(frequencies, (std::vector<u32>{12 * M, 13 * M, 14 * M}));
}

// TransponderNumber selects the entry to update and is not a stored choice; the other four fields
// are. The frequency stays the same here, so the entry keeps number 1.
TEST_F(Database, UpdateStoresTheFourFieldsAndReadHandsBackAllFive) {
    add_transponder(11 * M);
    ASSERT_EQ(Varo_UpdateTransponder(TR_STRUCTURE{1, 11 * M, 30000, SIGNAL_VERTICAL, 0x1234}), 0);
    TR_STRUCTURE out{};
    ASSERT_EQ(Varo_GetInfoTransponder(1, &out), 0);
    EXPECT_EQ(out.TransponderNumber, 1u);
    EXPECT_EQ(out.DownlinkFrequency, 11 * M);
    EXPECT_EQ(out.SymbolRate, 30000u);
    EXPECT_EQ(out.SignalType, SIGNAL_VERTICAL);
    EXPECT_EQ(out.TransportID, 0x1234);
}

// A C caller (or a channel file) may store any int in SignalType: it is kept,
// handed back and compared as that int.
TEST_F(Database, SignalTypeOfAnyValueIsKeptAndComparedAsStored) {
    // Copying the bytes puts any int into the enumeration field without converting an out-of-range
    // value to the enumeration type.
    auto with_signal = [](u32 frequency, std::int32_t signal) {
        TR_STRUCTURE t = transponder(frequency);
        std::memcpy(&t.SignalType, &signal, sizeof signal);
        return t;
    };
    // Reads the bytes back the same way, so the comparison is made on ints and not on enumeration
    // values.
    auto signal_of = [](const TR_STRUCTURE &t) {
        std::int32_t signal;
        std::memcpy(&signal, &t.SignalType, sizeof signal);
        return signal;
    };
    struct Case {
        // The pair 0x7FFFFFFF and 1 would collide if unknown values were folded into a known one;
        // the pair 5 and 5 would be accepted twice if unknown values were left out of the
        // duplicate test.
        std::int32_t stored, second;
        int second_result; // adding the same frequency and rate with the second signal
    } cases[] = {{5, 5, 0}, {5, 6, 1}, {-1, -1, 0}, {0x7FFFFFFF, 1, 1}, {1, 1, 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.stored);
        ASSERT_EQ(TR_FreeQueue(), 1);
        TR_STRUCTURE first = with_signal(11 * M, c.stored);
        ASSERT_EQ(TR_AddQueue(&first), 1);
        TR_STRUCTURE second = with_signal(11 * M, c.second);
        EXPECT_EQ(TR_AddQueue(&second), c.second_result);
        TR_STRUCTURE out{};
        ASSERT_EQ(TR_GetInfo(1, &out), 1);
        EXPECT_EQ(signal_of(out), c.stored);
        // The update's duplicate test and its store read it the same way.
        if (c.second_result) {
            // Possible only when the second add was accepted, since number 2 must exist. Giving it
            // the signal of number 1 makes the two equal in frequency, rate and signal, so the
            // update is refused.
            TR_STRUCTURE twin = with_signal(11 * M, c.stored);
            twin.TransponderNumber = 2;
            EXPECT_EQ(TR_UpdateQueue(twin), 0);
        }
        TR_STRUCTURE moved = with_signal(12 * M, c.stored);
        moved.TransponderNumber = 1;
        EXPECT_EQ(TR_UpdateQueue(moved), 1);
        // The higher frequency puts the moved entry last, whether the list holds one transponder
        // or two.
        ASSERT_EQ(TR_GetInfo(TR_GetNumberofTransponder(), &out), 1);
        EXPECT_EQ(signal_of(out), c.stored);
    }
}

TEST_F(Database, InitializeFreesWhatItFinds) {
    // Under the leak checker, dropped nodes would show at exit.
    u32 n = add_transponder(11 * M);
    add_program(n, 1);
    add_data(n, 2);
    EXPECT_EQ(TR_InitializeQueue(), 1);
    // The head pointer is checked besides the count, so that no pointer to a freed node stays
    // behind.
    EXPECT_EQ(tr_queue, nullptr);
    EXPECT_EQ(TR_GetNumberofTransponder(), 0u);
}

TEST_F(Database, NoMemoryFailsTheAddAndChangesNothing) {
    add_transponder(12 * M);
    add_program(1, 7);
    const std::vector<Row> before = walk();
    // From here on no node can be allocated, which makes all three kinds of add fail.
    allocations_left = 0;
    TR_STRUCTURE t = transponder(11 * M);
    t.TransponderNumber = 42;
    int tr = Varo_AddTransponder(&t);
    TVPROGRAM_STRUCTURE p{};
    p.ProgramNumber = 42;
    int ch = Varo_AddProgram(1, &p);
    DATAPROGRAM_STRUCTURE d{};
    d.DataNumber = 42;
    int dt = Varo_AddData(1, &d);
    // Restored before the first check, and the results are kept in variables until then, so that
    // nothing between here and the failure setting can leave later code without memory.
    allocations_left = -1;
    EXPECT_EQ(tr, 1);
    EXPECT_EQ(ch, 1);
    EXPECT_EQ(dt, 1);
    // The numbers of 42 survive, so the records are written only after the allocation has
    // succeeded.
    EXPECT_EQ(t.TransponderNumber, 42u);
    EXPECT_EQ(p.ProgramNumber, 42u);
    EXPECT_EQ(d.DataNumber, 42u);
    EXPECT_EQ(walk(), before);
}

} // namespace
