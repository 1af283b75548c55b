// The favorites file: its bytes against golden files, round trips, damaged
// files, and failures of the stream underneath.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "database/favorites.h"
#include "database/transponders.h"
#include "file/channel_file.h"
#include "file/favorite_file.h"
#include "file_records.h"

namespace {

using namespace files;

void add_all(const std::vector<FAVORITE_STRUCTURE> &entries) {
    // Each entry is copied because FA_AddQueue takes a pointer to a non-const record. A failed
    // ASSERT leaves only this helper; the calling test goes on but is marked as failed.
    for (FAVORITE_STRUCTURE f : entries) ASSERT_TRUE(FA_AddQueue(&f));
}

/// The favorites list, entry by entry in list order.
std::vector<std::string> favorites() {
    std::vector<std::string> out;
    u32 n = FA_GetNumberofProgram();
    for (u32 position = 1; position <= n; ++position) {
        FAVORITE_STRUCTURE f{};
        // Positions start at 1. An entry that cannot be fetched still yields a string, so the
        // result keeps its length and a comparison shows which position is affected.
        out.push_back(FA_GetFaInfo(position, &f) ? describe(f) : "<missing>");
    }
    return out;
}

std::vector<std::string> described(const std::vector<FAVORITE_STRUCTURE> &entries) {
    std::vector<std::string> out;
    for (const FAVORITE_STRUCTURE &f : entries) out.push_back(describe(f));
    return out;
}

std::vector<FAVORITE_STRUCTURE> many_favorites(u32 count) {
    std::vector<FAVORITE_STRUCTURE> out;
    // The varying argument 100 + i tells the entries apart, so a lost or reordered entry is
    // visible in the descriptions.
    for (u32 i = 0; i < count; ++i) out.push_back(favorite(astra(), tr_a(1), p_a2(100 + i)));
    return out;
}

class FavoriteFileTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    // The open files and the lists are global and outlive a test, so both ends of a test clean
    // them up. The channel file is closed here as well, in case a test left one open.
    void TearDown() override {
        ChannelFileClose();
        reset();
    }
    static void reset() {
        // The result is ignored, because closing without an open file answers 0 and that is the
        // normal case here.
        FavoriteFileClose();
        FA_FreeQueue();
        TR_FreeQueue();
    }
    // Calls with the same name reuse one path, so a later call replaces the contents that an
    // earlier one put there.
    std::string file_with(const Bytes &bytes, const std::string &name = "favorites.dat") {
        std::string path = dir.path(name);
        put_file(path, bytes);
        return path;
    }
    // As a member it is destroyed after TearDown has run, so the favorites stream is closed before
    // the directory object goes away.
    ScratchDir dir;
};

TEST_F(FavoriteFileTest, WriteGivesTheGoldenBytes) {
    const struct {
        const char *fixture;
        std::vector<FAVORITE_STRUCTURE> entries;
    } cases[] = {{"favorites_empty.bin", {}}, {"favorites_three.bin", three_favorites()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        reset();
        add_all(c.entries);
        std::string path = dir.path("golden.dat");
        ASSERT_EQ(Varo_FavoriteFileCreate(path.c_str()), 0);
        EXPECT_EQ(Varo_FavoriteWriteFile(), 0);
        EXPECT_EQ(Varo_FavoriteFileClose(), 0);
        EXPECT_EQ(FavoriteFile, nullptr);
        // The bytes are compared only after Close, when nothing can remain in the stream's buffer.
        EXPECT_TRUE(same_bytes(file_bytes(path), fixture(c.fixture)));
    }
}

// Read rebuilds the list in file order, duplicates included, and replaces
// what the list held before.
TEST_F(FavoriteFileTest, GoldenFilesReadBackIntoTheList) {
    const struct {
        const char *fixture;
        std::vector<FAVORITE_STRUCTURE> entries;
    } cases[] = {{"favorites_empty.bin", {}}, {"favorites_three.bin", three_favorites()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        reset();
        // Two unrelated entries are put in first, so that a Read that appended to the list instead
        // of replacing it would fail the comparison, even for the empty file.
        add_all(many_favorites(2));
        // The inner functions have their own success values: Open answers 2, while Create, Read,
        // Write and Close answer 1. The Varo_ wrappers turn these into 0, and a failure into 1.
        ASSERT_EQ(FavoriteFileOpen(file_with(fixture(c.fixture)).c_str()), 2);
        EXPECT_EQ(ReadFavoriteChannel(), 1);
        EXPECT_EQ(favorites(), described(c.entries));
        EXPECT_EQ(FavoriteFileClose(), 1);
    }
}

TEST_F(FavoriteFileTest, RoundTripThroughWriteCloseOpenRead) {
    const std::vector<FAVORITE_STRUCTURE> entries = many_favorites(40);
    add_all(entries);
    std::string path = dir.path("round.dat");
    ASSERT_EQ(Varo_FavoriteFileCreate(path.c_str()), 0);
    ASSERT_EQ(Varo_FavoriteWriteFile(), 0);
    ASSERT_EQ(Varo_FavoriteFileClose(), 0);
    // The file has a 10-byte header, whose last four bytes are the count at offset 6, followed by
    // 132 bytes per entry. Forty entries give 10 + 5280 = 5290 bytes.
    EXPECT_EQ(file_bytes(path).size(), 10u + 132u * entries.size());
    // The list is emptied so that the entries found later can only have come from the file.
    FA_FreeQueue();

    ASSERT_EQ(Varo_FavoriteFileOpen(path.c_str()), 0);
    EXPECT_EQ(Varo_FavoriteReadFile(), 0);
    EXPECT_EQ(Varo_FavoriteReadFile(), 0) << "a second Read replaces, not doubles";
    EXPECT_EQ(favorites(), described(entries));
    EXPECT_EQ(Varo_FavoriteFileClose(), 0);
}

TEST_F(FavoriteFileTest, OpenFailsOnAMissingFileOrAnotherSignatureAndPrintsNothing) {
    const struct {
        const char *name;
        Bytes content; // empty: the file does not exist
    } cases[] = {
        {"missing file", {}},
        {"other signature", {'V', 'A', 'R', 'O', '7', '0', 0, 0, 0, 0}},
        {"shorter than the signature", {'V', 'A', 'R'}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path("open.dat");
        // The rows share one path, so the file is removed first; otherwise the missing-file row
        // would depend on its place in the table.
        std::remove(path.c_str());
        if (!c.content.empty()) put_file(path, c.content);
        testing::internal::CaptureStdout();
        int result = Varo_FavoriteFileOpen(path.c_str());
        // Capturing ends before the next expectations, so that their own failure messages are not
        // swallowed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(result, 1);
        EXPECT_EQ(FavoriteFile, nullptr);
    }
}

TEST_F(FavoriteFileTest, OperationsWithoutAnOpenFileFailAndChangeNothing) {
    add_all(three_favorites());
    EXPECT_EQ(WriteFavoriteChannel(), 0);
    EXPECT_EQ(ReadFavoriteChannel(), 0);
    EXPECT_EQ(FavoriteFileClose(), 0);
    EXPECT_EQ(Varo_FavoriteReadFile(), 1);
    // Without an open file, Read gives up before it touches the list. With a file open, a failing
    // Read may already have emptied it, as the next test shows.
    EXPECT_EQ(favorites(), described(three_favorites()));
}

TEST_F(FavoriteFileTest, FilesOfSixToNineBytesFailAfterEmptyingTheList) {
    const Bytes whole = fixture("favorites_three.bin");
    // Six bytes are enough for the signature, so Open succeeds, but the count needs bytes 6 to 9
    // and is incomplete until the file has 10.
    for (std::size_t size : {6, 7, 8, 9}) {
        SCOPED_TRACE(size);
        reset();
        add_all(three_favorites());
        ASSERT_EQ(FavoriteFileOpen(file_with(Bytes(whole.begin(), whole.begin() + static_cast<long>(size))).c_str()),
                  2);
        EXPECT_EQ(ReadFavoriteChannel(), 0);
        EXPECT_EQ(FA_GetNumberofProgram(), 0u);
    }
}

TEST_F(FavoriteFileTest, ShorterWriteOverALongerFileReadsBackTheShorterList) {
    std::string path = file_with(fixture("favorites_three.bin"));
    const std::vector<FAVORITE_STRUCTURE> one = {three_favorites()[1]};
    add_all(one);
    ASSERT_EQ(FavoriteFileOpen(path.c_str()), 2);
    ASSERT_EQ(WriteFavoriteChannel(), 1);
    ASSERT_EQ(FavoriteFileClose(), 1);
    // Three entries take 10 + 3 * 132 = 406 bytes. The new list uses only the first 142, and the
    // count of 1 in the header keeps Read from taking up the two old records behind it.
    EXPECT_EQ(file_bytes(path).size(), 406u) << "Write never shortens the file";

    FA_FreeQueue();
    ASSERT_EQ(FavoriteFileOpen(path.c_str()), 2);
    EXPECT_EQ(ReadFavoriteChannel(), 1);
    EXPECT_EQ(favorites(), described(one));
}

TEST_F(FavoriteFileTest, ACountFarBeyondTheFileStopsAtItsEnd) {
    // 131 extra bytes are one short of a record, so the loop must stop at a partial record as well
    // as at a clean end.
    for (std::size_t extra : {0, 131}) {
        SCOPED_TRACE(extra);
        reset();
        Bytes bytes = fixture("favorites_three.bin");
        bytes.resize(bytes.size() + extra, 0xEE); // not enough for a fourth record
        put_u32(bytes, 6, 0xFFFFFFFF);
        ASSERT_EQ(FavoriteFileOpen(file_with(bytes).c_str()), 2);
        // Read reports failure because the count was not reached, yet the three complete records
        // stay in the list.
        EXPECT_EQ(ReadFavoriteChannel(), 0);
        EXPECT_EQ(favorites(), described(three_favorites()));
    }
}

// Enumeration fields hold whatever 32 bits a file brings and are written back unchanged.
TEST_F(FavoriteFileTest, EnumerationValuesOutsideTheirRangeComeBackUnchanged) {
    Bytes bytes = fixture("favorites_three.bin");
    // The first entry starts right after the 10-byte header, so its fields are at 10 plus their
    // offset in the record.
    put_u32(bytes, 10 + 36, 7);          // LnbInfo.SwitchOnOff of the first entry
    put_u32(bytes, 10 + 40, 0xFFFFFFFF); // LnbInfo.LNBPower
    put_u32(bytes, 10 + 60, 9);          // TrInfo.SignalType
    std::string path = file_with(bytes);
    ASSERT_EQ(FavoriteFileOpen(path.c_str()), 2);
    ASSERT_EQ(ReadFavoriteChannel(), 1);
    FAVORITE_STRUCTURE first{};
    ASSERT_TRUE(FA_GetFaInfo(1, &first));
    EXPECT_EQ(bits(first.LnbInfo.SwitchOnOff), 7u);
    EXPECT_EQ(bits(first.TrInfo.SignalType), 9u);

    std::string copy = dir.path("copy.dat");
    // Create closes the file that was just read, so no separate Close is needed before writing the
    // copy. Comparing whole files then also covers LNBPower, which is not looked at above.
    ASSERT_EQ(FavoriteFileCreate(copy.c_str()), 1);
    ASSERT_EQ(WriteFavoriteChannel(), 1);
    ASSERT_EQ(FavoriteFileClose(), 1);
    EXPECT_TRUE(same_bytes(file_bytes(copy), bytes));
}

// A channel file passes the signature test; its open-mode field, 0 after
// Close, reads as an empty list.
TEST_F(FavoriteFileTest, AChannelFileReadsAsAnEmptyFavoritesList) {
    // The list starts with three entries, so the count of 0 below shows that Read succeeded and
    // cleared it, not that it was empty from the start.
    add_all(three_favorites());
    ASSERT_EQ(FavoriteFileOpen(file_with(fixture("channel_small.bin")).c_str()), 2);
    EXPECT_EQ(ReadFavoriteChannel(), 1);
    EXPECT_EQ(FA_GetNumberofProgram(), 0u);
}

TEST_F(FavoriteFileTest, OpenOrCreateWhileOpenClosesThePreviousFileFirst) {
    const struct {
        const char *name;
        int (*open)(const char *);
        int result;
    } cases[] = {{"Open", FavoriteFileOpen, 2}, {"Create", FavoriteFileCreate, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        add_all(three_favorites());
        std::string first = dir.path("first.dat"), second = file_with(fixture("favorites_empty.bin"), "second.dat");
        ASSERT_EQ(FavoriteFileCreate(first.c_str()), 1);
        ASSERT_EQ(WriteFavoriteChannel(), 1);
        ASSERT_EQ(c.open(second.c_str()), c.result);
        // The first file is compared while the second is open, so it must be complete by then
        // without any further call from the test.
        EXPECT_TRUE(same_bytes(file_bytes(first), fixture("favorites_three.bin")));
        ASSERT_NE(FavoriteFile, nullptr);
        EXPECT_EQ(FavoriteFileClose(), 1);
    }
}

TEST_F(FavoriteFileTest, AFileOpenedByCreateCannotBeRead) {
    add_all(three_favorites());
    ASSERT_EQ(FavoriteFileCreate(file_with(fixture("favorites_three.bin")).c_str()), 1);
    // Read fails on this stream but has already cleared the list. The stream stays open, so Close
    // still answers 1.
    EXPECT_EQ(ReadFavoriteChannel(), 0);
    EXPECT_EQ(FA_GetNumberofProgram(), 0u);
    EXPECT_EQ(FavoriteFileClose(), 1);
}

// A full disk: Write hands what it wrote on to the system before it answers,
// so it fails whether the file fits the stream's buffer or not, on /dev/full
// and on a full file system alike; Close releases the stream either way.
TEST_F(FavoriteFileTest, AWriteToAFullDiskIsReportedAsFailure) {
    const FullTmpfs full(dir.path("full"));
    const struct {
        const char *name;
        std::string path;
        // An empty path marks a disk that cannot be used here, and skip then holds the reason to
        // print.
        std::string skip;
    } disks[] = {
        {"/dev/full", have_full_device() ? "/dev/full" : "", "no /dev/full"},
        {"full tmpfs", full.path().empty() ? "" : full.path() + "/favorites.dat", full.why()},
    };
    const struct {
        // Three entries make 406 bytes, which can stay in the buffer until it is flushed. Two
        // thousand make 264010, so the writing itself runs into the full disk.
        const char *name;
        u32 entries;
    } lists[] = {{"fits the stream buffer", 3}, {"spills every buffer", 2000}};
    int tried = 0;
    for (const auto &disk : disks) {
        SCOPED_TRACE(disk.name);
        if (disk.path.empty()) {
            std::printf("skipped on %s: %s\n", disk.name, disk.skip.c_str());
            continue;
        }
        for (const auto &list : lists) {
            SCOPED_TRACE(list.name);
            reset();
            add_all(many_favorites(list.entries));
            // Creating the file must still succeed on the full disk, so that the failure is seen
            // in Write.
            ASSERT_EQ(Varo_FavoriteFileCreate(disk.path.c_str()), 0);
            EXPECT_EQ(Varo_FavoriteWriteFile(), 1);
            Varo_FavoriteFileClose();
            EXPECT_EQ(FavoriteFile, nullptr);
            ++tried;
        }
    }
    // One usable disk is enough for the test to count; it is skipped only when neither could be
    // tried.
    if (tried == 0) GTEST_SKIP() << "neither /dev/full nor a full tmpfs: " << full.why();
}

} // namespace
