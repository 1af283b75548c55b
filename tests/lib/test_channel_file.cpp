// The channel file: its bytes against golden files, round trips, damaged and
// hand-edited files, and failures of the stream underneath.
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/tuning.h"
#include "database/channels.h"
#include "database/favorites.h"
#include "database/transponders.h"
#include "driver/system.h"
#include "file/channel_file.h"
#include "file/favorite_file.h"
#include "file_records.h"

namespace {

using namespace files;

constexpr std::size_t open_mode_offset = 6;
constexpr std::size_t count_offset = 58;
// Fingerprint of the channel file of build_full_database() with OpenFlag 3,
// as first written by the field-by-field writer.
constexpr std::uint64_t full_database_fingerprint = 15955313577229010958ull;

void build_empty() { lnbdata = astra(); }

// Two transponders, the higher frequency added first so that the list has to
// renumber; then their programs and data channels under the final numbers.
void build_small() {
    lnbdata = astra();
    TR_STRUCTURE b = tr_b(0), a = tr_a(0);
    ASSERT_TRUE(TR_AddQueue(&b));
    ASSERT_TRUE(TR_AddQueue(&a));
    ASSERT_EQ(a.TransponderNumber, 1u);
    TVPROGRAM_STRUCTURE p1 = p_a1(0), p2 = p_a2(0), p3 = p_b1(0);
    DATAPROGRAM_STRUCTURE d1 = d_a1(0), d2 = d_b1(0), d3 = d_b2(0);
    ASSERT_TRUE(CH_AddQueue(1, &p1));
    ASSERT_TRUE(CH_AddQueue(1, &p2));
    ASSERT_TRUE(DT_AddQueue(1, &d1));
    ASSERT_TRUE(CH_AddQueue(2, &p3));
    ASSERT_TRUE(DT_AddQueue(2, &d2));
    ASSERT_TRUE(DT_AddQueue(2, &d3));
}

std::string small_database() {
    return describe(tr_a(1)) + "\n  " + describe(p_a1(101)) + "\n  " + describe(p_a2(102)) + "\n  " +
           describe(d_a1(101)) + "\n" + describe(tr_b(2)) + "\n  " + describe(p_b1(201)) + "\n  " +
           describe(d_b1(201)) + "\n  " + describe(d_b2(202)) + "\n";
}

class ChannelFileTest : public ::testing::Test {
  protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        ChannelFileClose();
        FavoriteFileClose();
        reset();
    }
    static void reset() {
        ChannelFileClose();
        TR_FreeQueue();
        FA_FreeQueue();
        lnbdata = LNB_STRUCTURE{};
        OpenFlag = 0;
    }
    // Puts a fixture (or any bytes) into the scratch directory.
    std::string file_with(const Bytes &bytes, const std::string &name = "channels.dat") {
        std::string path = dir.path(name);
        put_file(path, bytes);
        return path;
    }
    ScratchDir dir;
};

struct GoldenCase {
    const char *name;
    void (*build)();
    const char *fixture;
};

const GoldenCase golden_cases[] = {
    {"empty database", build_empty, "channel_empty.bin"},
    {"two transponders", build_small, "channel_small.bin"},
};

TEST_F(ChannelFileTest, WriteGivesTheGoldenBytesAndCloseClearsTheOpenMode) {
    for (const GoldenCase &c : golden_cases) {
        SCOPED_TRACE(c.name);
        reset();
        c.build();
        OpenFlag = 3;
        std::string path = dir.path("golden.dat");
        ASSERT_EQ(Varo_ChannelFileCreate(path.c_str()), 0);
        ASSERT_EQ(Varo_ChannelFileWrite(), 0);

        Bytes expected = fixture(c.fixture);
        ASSERT_EQ(std::fflush(ChannelFile), 0);
        Bytes with_mode = expected;
        with_mode[open_mode_offset] = 3;
        EXPECT_TRUE(same_bytes(file_bytes(path), with_mode)) << "before Close the field holds the open mode";

        ASSERT_EQ(Varo_ChannelFileClose(), 0);
        EXPECT_EQ(ChannelFile, nullptr);
        EXPECT_TRUE(same_bytes(file_bytes(path), expected));
    }
}

TEST_F(ChannelFileTest, GoldenFilesReadBackIntoTheDatabase) {
    const struct {
        const char *fixture;
        std::string database;
    } cases[] = {{"channel_empty.bin", ""}, {"channel_small.bin", small_database()}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.fixture);
        reset();
        build_small(); // Read replaces whatever was there
        lnbdata = hotbird();
        ASSERT_EQ(ChannelFileOpen(file_with(fixture(c.fixture)).c_str()), 2);
        EXPECT_EQ(ChannelFileRead(), 1);
        EXPECT_EQ(describe_database(), c.database);
        EXPECT_EQ(describe(lnbdata), describe(astra()));
        EXPECT_EQ(ChannelFileClose(), 1);
    }
}

TEST_F(ChannelFileTest, RoundTripThroughWriteCloseOpenRead) {
    build_small();
    std::string path = dir.path("round.dat");
    ASSERT_EQ(Varo_ChannelFileCreate(path.c_str()), 0);
    ASSERT_EQ(Varo_ChannelFileWrite(), 0);
    ASSERT_EQ(Varo_ChannelFileClose(), 0);
    reset();

    ASSERT_EQ(Varo_ChannelFileOpen(path.c_str()), 0);
    EXPECT_EQ(Varo_ChannelFileRead(), 0);
    EXPECT_EQ(describe_database(), small_database());
    EXPECT_EQ(describe(lnbdata), describe(astra()));
    // Read again from the same open file: the database is replaced, not doubled.
    EXPECT_EQ(Varo_ChannelFileRead(), 0);
    EXPECT_EQ(describe_database(), small_database());
    EXPECT_EQ(Varo_ChannelFileClose(), 0);
}

TEST_F(ChannelFileTest, OpenWriteCloseLeavesZeroInTheOpenModeField) {
    for (u8 mode : std::initializer_list<u8>{1, 2, 3, 0xFF}) {
        SCOPED_TRACE(+mode);
        std::string path = file_with(fixture("channel_small.bin"));
        OpenFlag = mode;
        ASSERT_EQ(ChannelFileOpen(path.c_str()), 2);
        ASSERT_EQ(ChannelFileWrite(), 1);
        ASSERT_EQ(std::fflush(ChannelFile), 0);
        EXPECT_EQ(file_bytes(path)[open_mode_offset], mode);
        ASSERT_EQ(ChannelFileClose(), 1);
        Bytes after = file_bytes(path);
        EXPECT_EQ(Bytes(after.begin() + 6, after.begin() + 10), Bytes(4, 0));
    }
}

TEST_F(ChannelFileTest, OpenFailuresPrintTheirMessageAndLeaveNoFileOpen) {
    const struct {
        const char *name;
        Bytes content; // empty: the file does not exist
        const char *message;
    } cases[] = {
        {"missing file", {}, "Channel file open error 1!!"},
        {"other signature", {'V', 'A', 'R', 'O', '7', '2', 0, 0, 0, 0}, "Channel file open error 2 !!"},
        {"shorter than the signature", {'V', 'A', 'R', 'O', '7'}, "Channel file open error 2 !!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.path("open.dat");
        std::remove(path.c_str());
        if (!c.content.empty()) put_file(path, c.content);
        testing::internal::CaptureStdout();
        int result = Varo_ChannelFileOpen(path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.message);
        EXPECT_EQ(result, 1);
        EXPECT_EQ(ChannelFile, nullptr);
        EXPECT_EQ(ChannelFileClose(), 0);

        // The same text through the application's handler, and nothing on stdout.
        std::vector<std::pair<VARO_MESSAGE_LEVEL, std::string>> heard;
        Varo_SetMessageHandler(
            [](VARO_MESSAGE_LEVEL level, const char *text, void *context) {
                static_cast<decltype(heard) *>(context)->emplace_back(level, text);
                errno = EBADMSG; // a handler's errno does not reach the caller
            },
            &heard);
        testing::internal::CaptureStdout();
        errno = 0;
        result = Varo_ChannelFileOpen(path.c_str());
        const int error = errno;
        Varo_SetMessageHandler(nullptr, nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(result, 1);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].first, VARO_MESSAGE_ERROR);
        EXPECT_EQ(heard[0].second, c.message);
        EXPECT_NE(error, EBADMSG);
        if (c.content.empty()) {
            EXPECT_EQ(error, ENOENT);
        }
    }
}

TEST_F(ChannelFileTest, OperationsWithoutAnOpenFileFailAndChangeNothing) {
    build_small();
    EXPECT_EQ(ChannelFileWrite(), 0);
    EXPECT_EQ(ChannelFileRead(), 0);
    EXPECT_EQ(ChannelFileClose(), 0);
    EXPECT_EQ(Varo_ChannelFileRead(), 1);
    EXPECT_EQ(describe_database(), small_database());
}

// Short files: the list is emptied first; lnbdata is loaded once 58 bytes are there.
TEST_F(ChannelFileTest, TruncatedFilesFailAfterEmptyingTheDatabase) {
    const Bytes whole = fixture("channel_small.bin");
    const struct {
        std::size_t size;
        bool lnb_loaded;
    } cases[] = {{6, false}, {9, false}, {10, false}, {57, false}, {58, true}, {59, true}, {60, true}, {61, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        reset();
        build_small();
        lnbdata = hotbird();
        std::string path = file_with(Bytes(whole.begin(), whole.begin() + static_cast<long>(c.size)));
        ASSERT_EQ(ChannelFileOpen(path.c_str()), 2);
        EXPECT_EQ(ChannelFileRead(), 0);
        EXPECT_EQ(TR_GetNumberofTransponder(), 0u);
        EXPECT_EQ(describe(lnbdata), describe(c.lnb_loaded ? astra() : hotbird()));
        EXPECT_EQ(ChannelFileClose(), 1);
        EXPECT_EQ(file_bytes(path).size(), c.size) << "Close adds nothing to a file without the field";
    }
}

TEST_F(ChannelFileTest, SmallerWriteOverALargerFileReadsBackTheSmallerDatabase) {
    std::string path = file_with(fixture("channel_small.bin"));
    build_empty();
    ASSERT_EQ(ChannelFileOpen(path.c_str()), 2);
    ASSERT_EQ(ChannelFileWrite(), 1);
    ASSERT_EQ(ChannelFileClose(), 1);

    Bytes after = file_bytes(path), empty = fixture("channel_empty.bin");
    EXPECT_EQ(after.size(), fixture("channel_small.bin").size()) << "Write never shortens the file";
    EXPECT_TRUE(same_bytes(Bytes(after.begin(), after.begin() + 62), empty));

    build_small();
    ASSERT_EQ(ChannelFileOpen(path.c_str()), 2);
    EXPECT_EQ(ChannelFileRead(), 1);
    EXPECT_EQ(describe_database(), "");
}

TEST_F(ChannelFileTest, ADuplicateTransponderEndsReadAndKeepsWhatCameBefore) {
    ASSERT_EQ(ChannelFileOpen(file_with(fixture("channel_duplicate.bin")).c_str()), 2);
    EXPECT_EQ(ChannelFileRead(), 0);
    EXPECT_EQ(describe_database(),
              describe(tr_a(1)) + "\n  " + describe(p_a1(101)) + "\n  " + describe(d_a1(101)) + "\n");
}

// The stored numbers are out of order and follow no scheme: the list numbers
// everything afresh, and writing it back gives the regular file.
TEST_F(ChannelFileTest, HandEditedNumbersAreRenumbered) {
    ASSERT_EQ(ChannelFileOpen(file_with(fixture("channel_handedited.bin")).c_str()), 2);
    ASSERT_EQ(ChannelFileRead(), 1);
    EXPECT_EQ(describe_database(), small_database());

    std::string path = dir.path("rewritten.dat");
    ASSERT_EQ(ChannelFileCreate(path.c_str()), 1);
    ASSERT_EQ(ChannelFileWrite(), 1);
    ASSERT_EQ(ChannelFileClose(), 1);
    EXPECT_TRUE(same_bytes(file_bytes(path), fixture("channel_small.bin")));
}

// Enumeration fields hold whatever 32 bits a file brings: they are loaded and
// stored again unchanged, and nothing on the way treats them as undefined.
TEST_F(ChannelFileTest, EnumerationValuesOutsideTheirRangeComeBackUnchanged) {
    Bytes bytes = fixture("channel_small.bin");
    put_u32(bytes, 10 + 36, 7);          // SwitchOnOff
    put_u32(bytes, 10 + 40, 0xFFFFFFFF); // LNBPower
    put_u32(bytes, 62 + 12, 9);          // SignalType of the first transponder
    ASSERT_EQ(ChannelFileOpen(file_with(bytes).c_str()), 2);
    ASSERT_EQ(ChannelFileRead(), 1);
    EXPECT_EQ(bits(lnbdata.SwitchOnOff), 7u);
    EXPECT_EQ(bits(lnbdata.LNBPower), 0xFFFFFFFFu);
    TR_STRUCTURE first{};
    ASSERT_TRUE(TR_GetInfo(1, &first));
    EXPECT_EQ(bits(first.SignalType), 9u);

    std::string path = dir.path("rewritten.dat");
    ASSERT_EQ(ChannelFileCreate(path.c_str()), 1);
    ASSERT_EQ(ChannelFileWrite(), 1);
    ASSERT_EQ(ChannelFileClose(), 1);
    EXPECT_TRUE(same_bytes(file_bytes(path), bytes));
}

// Counts the file cannot hold: Read adds what is there and stops at the end.
TEST_F(ChannelFileTest, CountsFarBeyondTheFileStopAtItsEnd) {
    const struct {
        const char *name;
        std::size_t offset;
        u32 transponders;
        u32 programs_under_first;
    } cases[] = {
        {"transponder count", count_offset, 2, 2},
        // 370 - 86 bytes after the first program count hold four whole records
        {"program count", 62 + 20, 1, (370 - 86) / 64},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        Bytes bytes = fixture("channel_small.bin");
        put_u32(bytes, c.offset, 0xFFFFFFFF);
        ASSERT_EQ(ChannelFileOpen(file_with(bytes).c_str()), 2);
        EXPECT_EQ(ChannelFileRead(), 0);
        EXPECT_EQ(TR_GetNumberofTransponder(), c.transponders);
        EXPECT_EQ(TR_GetNumberofProgramChannel(1), c.programs_under_first);
        if (c.transponders == 2) {
            EXPECT_EQ(describe_database(), small_database());
        }
        EXPECT_EQ(ChannelFileClose(), 1);
    }
}

// Both files start with the same signature, so a favorites file opens; Read
// then takes its first record's LNB part as lnbdata and fails further on.
TEST_F(ChannelFileTest, AFavoritesFileOpensAndFailsToReadAsAChannelFile) {
    ASSERT_EQ(ChannelFileOpen(file_with(fixture("favorites_empty.bin")).c_str()), 2);
    build_small();
    lnbdata = hotbird();
    EXPECT_EQ(ChannelFileRead(), 0);
    EXPECT_EQ(TR_GetNumberofTransponder(), 0u);
    EXPECT_EQ(describe(lnbdata), describe(hotbird()));

    // One favorite whose transponder part reads as a sound transponder record.
    FAVORITE_STRUCTURE f = favorite(astra(), transponder(1, 11362000, 22000, SIGNAL_HORIZONTAL, 1), p_a1(101));
    ASSERT_TRUE(FA_AddQueue(&f));
    std::string path = dir.path("favorites.dat");
    ASSERT_EQ(FavoriteFileCreate(path.c_str()), 1);
    ASSERT_EQ(WriteFavoriteChannel(), 1);
    ASSERT_EQ(FavoriteFileClose(), 1);
    ASSERT_EQ(ChannelFileOpen(path.c_str()), 2);
    EXPECT_EQ(ChannelFileRead(), 0);
    EXPECT_EQ(describe(lnbdata), describe(astra()));
    EXPECT_EQ(TR_GetNumberofTransponder(), 1u);
}

// Opening or creating while a channel file is open closes it first, as Close
// would: its buffered bytes reach the disk and its open-mode field is cleared.
TEST_F(ChannelFileTest, OpenOrCreateWhileOpenClosesThePreviousFileFirst) {
    const struct {
        const char *name;
        int (*open)(const char *);
        int result;
    } cases[] = {{"Open", ChannelFileOpen, 2}, {"Create", ChannelFileCreate, 1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        build_small();
        OpenFlag = 3;
        std::string first = dir.path("first.dat"), second = file_with(fixture("channel_empty.bin"), "second.dat");
        ASSERT_EQ(ChannelFileCreate(first.c_str()), 1);
        ASSERT_EQ(ChannelFileWrite(), 1);
        ASSERT_EQ(c.open(second.c_str()), c.result);
        EXPECT_TRUE(same_bytes(file_bytes(first), fixture("channel_small.bin")));
        ASSERT_NE(ChannelFile, nullptr);
        EXPECT_EQ(ChannelFileClose(), 1);
    }
}

TEST_F(ChannelFileTest, AFileOpenedByCreateCannotBeRead) {
    build_small();
    ASSERT_EQ(ChannelFileCreate(file_with(fixture("channel_small.bin")).c_str()), 1);
    EXPECT_EQ(ChannelFileRead(), 0);
    EXPECT_EQ(TR_GetNumberofTransponder(), 0u);
    EXPECT_EQ(ChannelFileClose(), 1);
}

// A full disk: Write hands what it wrote on to the system before it answers,
// so it fails whether the file fits the stream's buffer or not, on /dev/full
// and on a full file system alike; Close releases the stream either way.
TEST_F(ChannelFileTest, AWriteToAFullDiskIsReportedAsFailure) {
    const FullTmpfs full(dir.path("full"));
    const struct {
        const char *name;
        std::string path;
        std::string skip;
    } disks[] = {
        {"/dev/full", have_full_device() ? "/dev/full" : "", "no /dev/full"},
        {"full tmpfs", full.path().empty() ? "" : full.path() + "/channels.dat", full.why()},
    };
    const struct {
        const char *name;
        void (*build)();
    } databases[] = {{"fits the stream buffer", build_small}, {"spills every buffer", build_full_database}};
    int tried = 0;
    for (const auto &disk : disks) {
        SCOPED_TRACE(disk.name);
        if (disk.path.empty()) {
            std::printf("skipped on %s: %s\n", disk.name, disk.skip.c_str());
            continue;
        }
        for (const auto &database : databases) {
            SCOPED_TRACE(database.name);
            reset();
            database.build();
            OpenFlag = 1;
            ASSERT_EQ(Varo_ChannelFileCreate(disk.path.c_str()), 0);
            EXPECT_EQ(Varo_ChannelFileWrite(), 1);
            Varo_ChannelFileClose();
            EXPECT_EQ(ChannelFile, nullptr);
            ++tried;
        }
    }
    if (tried == 0) GTEST_SKIP() << "neither /dev/full nor a full tmpfs: " << full.why();
}

// The full database, built out of order with deletions, gives a file of the
// expected size and fingerprint (the bytes this library has always written
// for it); reading it back gives the same database, and writing that again
// the same bytes.
TEST_F(ChannelFileTest, TheFullDatabaseMakesAByteIdenticalRoundTrip) {
    build_full_database();
    if (HasFatalFailure()) return;
    OpenFlag = 3;
    const std::string before = describe_database();
    const std::string first = dir.path("first.dat"), second = dir.path("second.dat");
    ASSERT_EQ(ChannelFileCreate(first.c_str()), 1);
    ASSERT_EQ(ChannelFileWrite(), 1);
    ASSERT_EQ(ChannelFileClose(), 1);
    const Bytes written = file_bytes(first);
    ASSERT_EQ(written.size(), full_database_file_size);
    EXPECT_EQ(fingerprint(written), full_database_fingerprint);

    lnbdata = hotbird();
    ASSERT_EQ(ChannelFileOpen(first.c_str()), 2);
    ASSERT_EQ(ChannelFileRead(), 1);
    ASSERT_EQ(ChannelFileClose(), 1);
    EXPECT_EQ(describe_database(), before);
    EXPECT_EQ(describe(lnbdata), describe(astra()));

    ASSERT_EQ(ChannelFileCreate(second.c_str()), 1);
    ASSERT_EQ(ChannelFileWrite(), 1);
    ASSERT_EQ(ChannelFileClose(), 1);
    EXPECT_TRUE(same_bytes(file_bytes(second), written));
}

} // namespace
