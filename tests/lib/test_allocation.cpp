// Allocation failures in the channel database, the favorites list and their
// files: every allocation an operation makes is failed in turn, through the
// node allocation hook (one node each) and through operator new (the slabs
// the nodes come from, the index by number). A failed allocation is the
// operation's failure result, and the database stays consistent.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/channels.h"
#include "database/favorites.h"
#include "database/nodes.h"
#include "database/transponders.h"
#include "file/channel_file.h"
#include "file/favorite_file.h"
#include "file_records.h"

namespace {

// Successes left before allocations fail; -1: they never do. What counts is
// either every node (through the hook) or every heap allocation.
long allocations_left = -1;
bool counting_heap = false;

bool allowed() {
    if (allocations_left == 0) return false;
    if (allocations_left > 0) --allocations_left;
    return true;
}

bool heap_allowed() { return !counting_heap || allowed(); }

bool node_allowed() { return counting_heap || allowed(); }

} // namespace

void *operator new(std::size_t size) {
    if (!heap_allowed()) throw std::bad_alloc();
    if (void *p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    return heap_allowed() ? std::malloc(size == 0 ? 1 : size) : nullptr;
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace files;

// Runs op with allocations failing after `successes` of them; the rest of the
// test allocates freely.
template <class Op>
int with_allocations(long successes, Op op) {
    allocations_left = successes;
    int result = op();
    allocations_left = -1;
    return result;
}

// The database keeps its rules: transponders 1..N in frequency order, entries
// numbered transponder * 100 + position. Empty when it holds, else what broke.
std::string broken_rules() {
    std::ostringstream out;
    u32 previous = 0, position = 0;
    for (const TR_NODE *t = tr_queue; t != nullptr; t = t->Next) {
        ++position;
        if (t->Info.TransponderNumber != position)
            out << "transponder " << position << " numbered " << t->Info.TransponderNumber << "; ";
        if (t->Info.DownlinkFrequency < previous) out << "transponder " << position << " out of order; ";
        previous = t->Info.DownlinkFrequency;
        u32 j = 0;
        for (const TV_NODE *e = t->TvQueue; e != nullptr; e = e->Next)
            if (e->Info.ProgramNumber != position * 100 + ++j) out << "program " << e->Info.ProgramNumber << "; ";
        j = 0;
        for (const DATA_NODE *e = t->DataQueue; e != nullptr; e = e->Next)
            if (e->Info.DataNumber != position * 100 + ++j) out << "data channel " << e->Info.DataNumber << "; ";
    }
    if (TR_GetNumberofTransponder() != position) out << "count " << TR_GetNumberofTransponder() << " of " << position;
    return out.str();
}

// The database in the order Read adds it: each transponder's frequency, then
// the tags (pgnumber) of its programs, then of its data channels. What a
// failed Read leaves is the start of what a whole one gives.
std::vector<std::uint64_t> flatten() {
    std::vector<std::uint64_t> out;
    for (const TR_NODE *t = tr_queue; t != nullptr; t = t->Next) {
        out.push_back(1ull << 32 | t->Info.DownlinkFrequency);
        for (const TV_NODE *e = t->TvQueue; e != nullptr; e = e->Next) out.push_back(2ull << 32 | e->Info.pgnumber);
        for (const DATA_NODE *e = t->DataQueue; e != nullptr; e = e->Next) out.push_back(3ull << 32 | e->Info.pgnumber);
    }
    return out;
}

class Allocation : public ::testing::Test {
  protected:
    void SetUp() override {
        reset();
        count_nodes();
    }
    void TearDown() override {
        allocations_left = -1;
        reset();
    }
    static void count_nodes() {
        counting_heap = false;
        nodes::allocation_hook = node_allowed;
    }
    static void count_heap() {
        counting_heap = true;
        nodes::allocation_hook = nullptr;
    }
    static void reset() {
        ChannelFileClose();
        FavoriteFileClose();
        TR_FreeQueue();
        FA_FreeQueue();
    }
    ScratchDir dir;
};

// Each add, in a database that holds entries already, fails without a node
// and changes nothing, the caller's number included; given memory it succeeds.
TEST_F(Allocation, AnAddWithoutANodeFailsAndChangesNothing) {
    const u32 frequencies[] = {12000000, 11000000, 13000000, 11500000};
    for (u32 f : frequencies) {
        SCOPED_TRACE(f);
        const std::string before = describe_database();
        TR_STRUCTURE t = transponder(77, f, 27500, SIGNAL_HORIZONTAL, 1);
        EXPECT_EQ(with_allocations(0, [&] { return TR_AddQueue(&t); }), 0);
        EXPECT_EQ(t.TransponderNumber, 77u);
        EXPECT_EQ(describe_database(), before);
        ASSERT_EQ(TR_AddQueue(&t), 1);

        const u32 number = t.TransponderNumber;
        for (int round = 0; round < 3; ++round) {
            const std::string filled = describe_database();
            TVPROGRAM_STRUCTURE p = p_a1(77);
            DATAPROGRAM_STRUCTURE d = d_a1(77);
            EXPECT_EQ(with_allocations(0, [&] { return CH_AddQueue(number, &p); }), 0);
            EXPECT_EQ(with_allocations(0, [&] { return DT_AddQueue(number, &d); }), 0);
            EXPECT_EQ(p.ProgramNumber, 77u);
            EXPECT_EQ(d.DataNumber, 77u);
            EXPECT_EQ(describe_database(), filled);
            ASSERT_EQ(CH_AddQueue(number, &p), 1);
            ASSERT_EQ(DT_AddQueue(number, &d), 1);
        }
        EXPECT_EQ(broken_rules(), "");
    }

    FAVORITE_STRUCTURE f = favorite(astra(), tr_a(1), p_a1(101));
    ASSERT_EQ(FA_AddQueue(&f), 1);
    EXPECT_EQ(with_allocations(0, [&] { return FA_AddQueue(&f); }), 0);
    EXPECT_EQ(FA_GetNumberofProgram(), 1u);
    EXPECT_EQ(FA_AddQueue(&f), 1);
    EXPECT_EQ(FA_GetNumberofProgram(), 2u);
}

// Without the hook only the heap can fail: the slabs behind the nodes and the
// index by number. Adding transponders until one needs memory that is not
// there, that add fails and leaves the database as it was.
TEST_F(Allocation, AnAddWithoutHeapFailsAndChangesNothing) {
    count_heap();
    for (u32 k = 0; k < 3; ++k) {
        TR_STRUCTURE t = transponder(0, 11000000 + k, 27500, SIGNAL_HORIZONTAL, 1);
        ASSERT_EQ(TR_AddQueue(&t), 1);
    }
    bool failed = false;
    for (u32 k = 0; k < 2000 && !failed; ++k) {
        const std::string before = describe_database();
        // Descending frequencies: each goes first and renumbers every other one.
        TR_STRUCTURE t = transponder(55, 10999999 - k, 27500, SIGNAL_VERTICAL, 2);
        if (with_allocations(0, [&] { return TR_AddQueue(&t); }) == 0) {
            failed = true;
            EXPECT_EQ(t.TransponderNumber, 55u);
            EXPECT_EQ(describe_database(), before);
        }
    }
    EXPECT_TRUE(failed) << "no add ever needed memory";
    EXPECT_EQ(broken_rules(), "");
    TR_STRUCTURE t = transponder(0, 10000000, 27500, SIGNAL_VERTICAL, 2);
    EXPECT_EQ(TR_AddQueue(&t), 1);
    EXPECT_EQ(t.TransponderNumber, 1u);
    EXPECT_EQ(broken_rules(), "");
}

// A channel file of many transponders without programs or data channels,
// made byte by byte: more transponders than any test builds, so that reading
// it needs heap beyond what the node pool keeps.
Bytes many_transponders_file(u32 count) {
    Bytes bytes = {'V', 'A', 'R', 'O', '7', '1', 0, 0, 0, 0};
    bytes.resize(58 + 4 + 28 * std::size_t{count});
    put_u32(bytes, 58, count);
    for (u32 i = 0; i < count; ++i) {
        const std::size_t at = 62 + 28 * std::size_t{i};
        put_u32(bytes, at, i + 1);
        put_u32(bytes, at + 4, 10700000 + i);
        put_u32(bytes, at + 8, 27500);
    }
    return bytes;
}

// Read with the n-th allocation failing, for every n: Read fails, and what it
// added is the start of the file's database under the right numbers. Node
// allocations (the full database) and heap allocations (the slabs behind the
// nodes, the index by number) are swept apart.
TEST_F(Allocation, EveryFailedAllocationOfAReadEndsItWithAConsistentDatabase) {
    build_full_database();
    if (HasFatalFailure()) return;
    const std::string full = dir.path("full.dat"), many = dir.path("many.dat");
    ASSERT_EQ(ChannelFileCreate(full.c_str()), 1);
    ASSERT_EQ(ChannelFileWrite(), 1);
    ASSERT_EQ(ChannelFileClose(), 1);
    put_file(many, many_transponders_file(5000));

    for (bool through_hook : {true, false}) {
        SCOPED_TRACE(through_hook ? "node allocations" : "heap allocations");
        const std::string &path = through_hook ? full : many;
        // The whole database of the file; for the heap, without reading the
        // file first (the pool would keep the memory that Read needs).
        std::vector<std::uint64_t> all;
        if (through_hook) {
            all = flatten();
        } else {
            for (u32 i = 0; i < 5000; ++i) all.push_back(1ull << 32 | (10700000 + i));
        }
        if (through_hook) count_nodes();
        else count_heap();
        int failures = 0;
        // Every heap allocation; every one of the first node allocations,
        // then a sample of the 100 + 2 * 9900.
        for (long n = 0;; n = !through_hook || n < 50 ? n + 1 : n + 2477) {
            TR_FreeQueue();
            ASSERT_EQ(ChannelFileOpen(path.c_str()), 2);
            const int read = with_allocations(n, [] { return ChannelFileRead(); });
            ASSERT_EQ(ChannelFileClose(), 1);
            if (read == 1) break;
            ++failures;
            const std::vector<std::uint64_t> partial = flatten();
            ASSERT_LT(partial.size(), all.size());
            ASSERT_TRUE(std::equal(partial.begin(), partial.end(), all.begin())) << "after " << n << " allocations";
            ASSERT_EQ(broken_rules(), "") << "after " << n << " allocations";
            ASSERT_LT(n, 100000) << "Read never succeeded";
        }
        EXPECT_GT(failures, through_hook ? 50 : 5);
        EXPECT_EQ(flatten(), all);
        EXPECT_EQ(broken_rules(), "");
    }
}

// Read of a favorites file likewise: the list holds the file's first entries.
TEST_F(Allocation, EveryFailedAllocationOfAFavoritesReadKeepsTheFirstEntries) {
    for (u32 i = 0; i < 600; ++i) {
        FAVORITE_STRUCTURE f = favorite(astra(), tr_a(1), p_a2(100 + i));
        ASSERT_EQ(FA_AddQueue(&f), 1);
    }
    const std::string path = dir.path("favorites.dat");
    ASSERT_EQ(FavoriteFileCreate(path.c_str()), 1);
    ASSERT_EQ(WriteFavoriteChannel(), 1);
    ASSERT_EQ(FavoriteFileClose(), 1);
    for (long n : {0L, 1L, 255L, 256L, 257L, 599L, 600L}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(FavoriteFileOpen(path.c_str()), 2);
        const int read = with_allocations(n, [] { return ReadFavoriteChannel(); });
        ASSERT_EQ(FavoriteFileClose(), 1);
        EXPECT_EQ(read, n == 600 ? 1 : 0);
        ASSERT_EQ(FA_GetNumberofProgram(), static_cast<u32>(n));
        for (u32 position = 1; position <= n; ++position) {
            FAVORITE_STRUCTURE f{};
            ASSERT_EQ(FA_GetFaInfo(position, &f), 1);
            ASSERT_EQ(f.TvInfo.ProgramNumber, 99 + position);
        }
    }
}

} // namespace
