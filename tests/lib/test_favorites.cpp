// The favorites list: identity by (satellite name up to NUL, program number),
// wrap-around Next/Prev, positions, first-of-duplicates and the copy rule.
#include <cstring>
#include <string>
#include <tuple>

#include <varo/lib.h>

#include "database/favorites.h"
#include "sim_fixture.h"

namespace {

// The name's bytes as given (a literal's bytes after an embedded NUL included).
template <std::size_t N>
FAVORITE_STRUCTURE favorite(const char (&name)[N], u32 program, u16 tag = 0) {
    // Zeroing the record first means that the rest of the name field after a short name is NUL.
    FAVORITE_STRUCTURE f{};
    // N counts the literal's final NUL, so "Astra" copies 6 bytes and "Astra\0QQ" copies 9. The
    // limit of 30 is the size of the field.
    std::memcpy(f.LnbInfo.SatelliteName, name, std::min<std::size_t>(N, 30));
    f.LnbInfo.LocalOscillator = 9750000;
    f.LnbInfo.SwitchOnOff = LNB_LOW;
    f.LnbInfo.LNBPower = LNB_POWER_OFF;
    f.LnbInfo.ToneBurst = 2;
    f.LnbInfo.DiseqcPort = 3;
    f.TrInfo = TR_STRUCTURE{4, 11000000, 27500, SIGNAL_VERTICAL, 77};
    f.TvInfo.ProgramNumber = program;
    // The video PID serves as a label for the entry. It takes no part in identity, so two records
    // can match and still be told apart.
    f.TvInfo.VideoPID = tag;
    f.TvInfo.AudioPIDCount = 1;
    f.TvInfo.AudioPID[0] = 0x44;
    f.TvInfo.pgnumber = 5;
    std::memcpy(f.TvInfo.ProgramName, "News", 5);
    f.TvInfo.ManualAdd = 1;
    return f;
}

// Field by field: the LNB and transponder records have padding.
void expect_same(const FAVORITE_STRUCTURE &a, const FAVORITE_STRUCTURE &b) {
    const LNB_STRUCTURE &x = a.LnbInfo, &y = b.LnbInfo;
    // All bytes of the field are compared, including those after the NUL. This is stricter than
    // the identity rule, because a copy must carry the whole field.
    EXPECT_EQ(0, std::memcmp(x.SatelliteName, y.SatelliteName, sizeof x.SatelliteName));
    EXPECT_EQ(std::tie(x.LocalOscillator, x.SwitchOnOff, x.LNBPower, x.ToneBurst, x.DiseqcPort),
              std::tie(y.LocalOscillator, y.SwitchOnOff, y.LNBPower, y.ToneBurst, y.DiseqcPort));
    const TR_STRUCTURE &t = a.TrInfo, &u = b.TrInfo;
    EXPECT_EQ(std::tie(t.TransponderNumber, t.DownlinkFrequency, t.SymbolRate, t.SignalType, t.TransportID),
              std::tie(u.TransponderNumber, u.DownlinkFrequency, u.SymbolRate, u.SignalType, u.TransportID));
    static_assert(sizeof(TVPROGRAM_STRUCTURE) == 64); // no padding: bytes compare
    EXPECT_EQ(bytes_of(a.TvInfo), bytes_of(b.TvInfo));
}

class Favorites : public ::testing::Test {
  protected:
    // The list is global, so each test starts by emptying it. FA_FreeQueue answers 1 for an empty
    // list too.
    void SetUp() override { ASSERT_EQ(FA_FreeQueue(), 1); }
    void TearDown() override { EXPECT_EQ(FA_FreeQueue(), 1); }

    void add(std::initializer_list<FAVORITE_STRUCTURE> entries) {
        // A copy is passed because the function takes a pointer to a non-const record.
        for (FAVORITE_STRUCTURE f : entries) ASSERT_EQ(Varo_AddFavorite(&f), 0);
    }
    /// The VideoPID tags of the list in order.
    std::vector<u16> tags() {
        std::vector<u16> out;
        // Positions run from 1 up to and including the count.
        for (u32 i = 1; i <= Varo_GetNumOfFavorite(); ++i) {
            FAVORITE_STRUCTURE f{};
            EXPECT_EQ(Varo_GetFavoriteInfo(i, &f), 0);
            out.push_back(f.TvInfo.VideoPID);
        }
        return out;
    }
};

// A and B share the satellite and A and C share the program number, so a lookup that compared only
// one of the two would find the wrong entry. These must be defined before walk_cases, which copies
// them while the file's globals are initialized in order.
const FAVORITE_STRUCTURE A = favorite("Astra", 101, 1), B = favorite("Astra\0QQ", 102, 2),
                         C = favorite("Hotbird", 101, 3);

TEST_F(Favorites, EmptyListFailsEveryLookup) {
    // The record is filled beforehand and compared at the end, so a failing lookup that wrote to
    // the caller's record would be caught.
    FAVORITE_STRUCTURE out = favorite("keep", 9, 9);
    const auto before = bytes_of(out);
    EXPECT_EQ(Varo_GetFirstProgramInFavorite(&out), 1);
    EXPECT_EQ(Varo_GetNextFavorite(A, &out), 1);
    EXPECT_EQ(Varo_GetPrevFavorite(A, &out), 1);
    EXPECT_EQ(Varo_GetFavoriteInfo(1, &out), 1);
    EXPECT_EQ(Varo_DeleteFavorite(A), 1);
    EXPECT_EQ(Varo_UpdateFavorite(1, A), 1);
    EXPECT_EQ(bytes_of(out), before);
    EXPECT_EQ(Varo_GetNumOfFavorite(), 0u);
}

struct WalkCase {
    const char *name;
    std::vector<FAVORITE_STRUCTURE> list;
    bool next; // else prev
    FAVORITE_STRUCTURE from;
    u16 expect; // VideoPID tag; 0 = fails
};

// In the first duplicates row the tags are 1, 7, 2, 3. The search for B stops at 7, which has the
// same identity, so the next entry is 2; starting from B itself would give 3. In the last row the
// tags are 3, 7, 2, and the entry before 7 is 3.
const WalkCase walk_cases[] = {
    {"next from C wraps to A", {A, B, C}, true, C, 1},
    {"prev from A wraps to C", {A, B, C}, false, A, 3},
    {"next from B", {A, B, C}, true, B, 3},
    {"prev from B", {A, B, C}, false, B, 1},
    {"one entry: next is itself", {B}, true, B, 2},
    {"one entry: prev is itself", {B}, false, B, 2},
    {"unknown program number", {A, B, C}, true, favorite("Astra", 103, 1), 0},
    {"unknown satellite", {A, B, C}, false, favorite("Astrb", 101, 1), 0},
    {"name equal up to NUL", {A, B, C}, true, favorite("Astra\0XYZ", 102, 9), 3},
    {"duplicates: next starts from the first", {A, favorite("Astra", 102, 7), B, C}, true, B, 2},
    {"duplicates: prev starts from the first", {C, favorite("Astra", 102, 7), B}, false, B, 3},
};

TEST_F(Favorites, NextAndPrevFindTheFirstMatchAndWrapAround) {
    for (const WalkCase &c : walk_cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(FA_FreeQueue(), 1);
        for (FAVORITE_STRUCTURE f : c.list) ASSERT_EQ(FA_AddQueue(&f), 1);
        FAVORITE_STRUCTURE out{};
        // The label starts at 0, so in the failing rows the same comparison with expect also shows
        // that the output was left alone.
        out.TvInfo.VideoPID = 0;
        int r = c.next ? Varo_GetNextFavorite(c.from, &out) : Varo_GetPrevFavorite(c.from, &out);
        EXPECT_EQ(r, c.expect ? 0 : 1);
        EXPECT_EQ(out.TvInfo.VideoPID, c.expect);
    }
}

TEST_F(Favorites, NamesCompareAsTextWithinThirtyBytes) {
    FAVORITE_STRUCTURE full = favorite("", 101, 1);
    // Without a NUL the comparison has to stop at the end of the field and must not run on into
    // the next one.
    std::memset(full.LnbInfo.SatelliteName, 'S', 30); // no NUL in the field
    add({full});
    FAVORITE_STRUCTURE same = full, other = full, out{};
    // The changed label must not prevent a match, whereas a difference in byte 29, the last of the
    // name, must. With one entry in the list, a match finds that entry again as its own next.
    same.TvInfo.VideoPID = 2;
    other.LnbInfo.SatelliteName[29] = 'T';
    EXPECT_EQ(Varo_GetNextFavorite(same, &out), 0);
    EXPECT_EQ(Varo_GetNextFavorite(other, &out), 1);
}

TEST_F(Favorites, DeleteRemovesTheFirstOfDuplicates) {
    add({A, favorite("Astra", 102, 7), C, B});
    // The tags go from 1, 7, 3, 2 to 1, 3, 2: the entry with 7 comes first and is removed, while B
    // with the same identity stays. The bytes after the NUL in the given name do not matter.
    EXPECT_EQ(Varo_DeleteFavorite(favorite("Astra\0zz", 102)), 0);
    EXPECT_EQ(tags(), (std::vector<u16>{1, 3, 2}));
    EXPECT_EQ(Varo_DeleteFavorite(favorite("Astra", 104)), 1);
    EXPECT_EQ(tags(), (std::vector<u16>{1, 3, 2}));
}

TEST_F(Favorites, UpdateReplacesByPosition) {
    add({A, B, C});
    FAVORITE_STRUCTURE D = favorite("Eutelsat", 201, 4);
    // With three entries the valid positions are 1 to 3, so 0 and 4 are the nearest values outside
    // and must leave the list as it is.
    EXPECT_EQ(Varo_UpdateFavorite(0, D), 1);
    EXPECT_EQ(Varo_UpdateFavorite(4, D), 1);
    EXPECT_EQ(tags(), (std::vector<u16>{1, 2, 3}));
    EXPECT_EQ(Varo_UpdateFavorite(2, D), 0);
    EXPECT_EQ(tags(), (std::vector<u16>{1, 4, 3}));
    FAVORITE_STRUCTURE out{};
    EXPECT_EQ(Varo_GetNextFavorite(D, &out), 0); // its identity is now the new one
    EXPECT_EQ(out.TvInfo.VideoPID, 3);
}

// AudioPID entries at and beyond the count keep what the caller's record held;
// a count above six is clamped to six.
TEST_F(Favorites, CopyRuleKeepsEveryFieldAndAudioPidsUpToTheCount) {
    struct Case {
        u16 count_in, count_out;
    } cases[] = {{2, 2}, {6, 6}, {7, 6}, {0xFFFF, 6}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.count_in);
        ASSERT_EQ(FA_FreeQueue(), 1);
        FAVORITE_STRUCTURE in = favorite("Astra", 101, 1);
        in.TvInfo.AudioPIDCount = c.count_in;
        // Each slot gets its own value, so a copy that stops too early, runs too far or mixes up
        // slots can be seen.
        for (u16 i = 0; i < 6; ++i) in.TvInfo.AudioPID[i] = static_cast<u16>(0x200 + i);
        std::memset(in.TvInfo.ProgramName, 'N', 31);
        in.TvInfo.PcrPID = 0x300;
        add({in});
        FAVORITE_STRUCTURE out{};
        // The marker 0xEEEE shows which slots the copy wrote. With a count of 2, slots 0 and 1
        // receive 0x200 and 0x201 and slots 2 to 5 keep the marker.
        for (u16 &a : out.TvInfo.AudioPID) a = 0xEEEE;
        ASSERT_EQ(Varo_GetFirstProgramInFavorite(&out), 0);
        FAVORITE_STRUCTURE expect = in;
        // For a count of 7 or 0xFFFF the expected count is 6, so a caller looping up to the
        // returned count stays within the array.
        expect.TvInfo.AudioPIDCount = c.count_out;
        for (u16 i = c.count_out; i < 6; ++i) expect.TvInfo.AudioPID[i] = 0xEEEE;
        expect_same(out, expect);
    }
}

// A C caller may store any int in the enumeration fields; the copy rule
// carries it over as it is.
TEST_F(Favorites, EnumerationFieldsOfAnyValueAreCopiedAsStored) {
    const std::int32_t values[] = {0, 2, 7, -1, 0x7FFFFFFF};
    for (std::int32_t v : values) {
        SCOPED_TRACE(v);
        ASSERT_EQ(FA_FreeQueue(), 1);
        FAVORITE_STRUCTURE in = favorite("Astra", 101, 1);
        // The bits are stored with memcpy because converting a value outside an enumeration's
        // range to that type can be undefined in C++. They are taken out the same way below.
        std::memcpy(&in.LnbInfo.SwitchOnOff, &v, sizeof v);
        std::memcpy(&in.LnbInfo.LNBPower, &v, sizeof v);
        std::memcpy(&in.TrInfo.SignalType, &v, sizeof v);
        add({in});
        // Updating the entry with the same record sends the values through the replacing path as
        // well as the adding one.
        ASSERT_EQ(Varo_UpdateFavorite(1, in), 0);
        FAVORITE_STRUCTURE out{};
        ASSERT_EQ(Varo_GetFavoriteInfo(1, &out), 0);
        std::int32_t band, power, signal;
        std::memcpy(&band, &out.LnbInfo.SwitchOnOff, sizeof band);
        std::memcpy(&power, &out.LnbInfo.LNBPower, sizeof power);
        std::memcpy(&signal, &out.TrInfo.SignalType, sizeof signal);
        EXPECT_EQ(band, v);
        EXPECT_EQ(power, v);
        EXPECT_EQ(signal, v);
    }
}

// A null record is refused with the failure result and changes nothing.
TEST_F(Favorites, NullRecordsFailAndChangeNothing) {
    add({A, B});
    struct Case {
        const char *name;
        int (*call)();
    } cases[] = {
        {"Varo_AddFavorite", [] { return Varo_AddFavorite(nullptr); }},
        {"Varo_GetFirstProgramInFavorite", [] { return Varo_GetFirstProgramInFavorite(nullptr); }},
        {"Varo_GetNextFavorite", [] { return Varo_GetNextFavorite(A, nullptr); }},
        {"Varo_GetPrevFavorite", [] { return Varo_GetPrevFavorite(A, nullptr); }},
        {"Varo_GetFavoriteInfo", [] { return Varo_GetFavoriteInfo(1, nullptr); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), 1);
        // The list is checked after each call, so a change is blamed on the function that made it.
        EXPECT_EQ(tags(), (std::vector<u16>{1, 2}));
    }
}

TEST_F(Favorites, InitializeKeepsTheListAndFreeEmptiesIt) {
    add({A, B});
    // Initializing a list that is already in use must not drop its entries; only FA_FreeQueue does
    // that.
    EXPECT_EQ(FA_InitializeQueue(), 1);
    EXPECT_EQ(Varo_GetNumOfFavorite(), 2u);
    EXPECT_EQ(FA_FreeQueue(), 1);
    EXPECT_EQ(fa_queue, nullptr);
    // A second call finds the null queue pointer and must still succeed, which TearDown relies on
    // when it frees the list again.
    EXPECT_EQ(FA_FreeQueue(), 1);
}

} // namespace
