// Firmware upgrade from a file, the file's version and the board reset,
// against the simulated card.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <numeric>
#include <string>

#include <rondel/byte_order.h>

#include "driver/brix.h"
#include "driver/channel.h"
#include "driver/crc.h"
#include "sim_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using sim::Reply;

// The numeric order is not the order of use: GetWriteStatus, 0x7325, is sent after WriteFirmEnd,
// 0x7327, because it asks about a write that has already been handed over.
constexpr std::uint16_t StartUpgrade = 0x7322, GetBank = 0x7323, WriteFirmware = 0x7324, GetWriteStatus = 0x7325,
                        WriteFirmData = 0x7326, WriteFirmEnd = 0x7327;

// A sound image of exactly length bytes (length >= 22): two sections of
// patterned bytes, the CRC over the first, nothing after it.
Bytes image_of(std::size_t length, std::uint8_t seed) {
    Bytes b(length);
    // The 22 fixed bytes are the count word, two 8-byte table entries and the 2-byte CRC. A length
    // of 300 gives two sections of 139 bytes. 10241 leaves 10219, so they get 5109 and 5110, the
    // second taking the odd byte.
    const std::size_t first = (length - 22) / 2, second = length - 22 - first;
    // The table holds the section count at 0 and each section's length in the second word of its
    // entry, at 8 and 16. The first word of each entry stays zero.
    rondel::put_le32(&b[0], 2);
    rondel::put_le32(&b[8], static_cast<std::uint32_t>(first));
    rondel::put_le32(&b[16], static_cast<std::uint32_t>(second));
    // The seed shifts the whole pattern, so images of equal length with different seeds differ in
    // their contents and a test can tell which half was written.
    for (std::size_t i = 20; i < length - 2; ++i) b[i] = static_cast<std::uint8_t>(i * 31 + seed);
    std::uint16_t crc = icrc(b.data() + 20, static_cast<std::uint32_t>(first), 0);
    // The CRC is stored low byte first in the last two bytes, directly behind the second section.
    b[length - 2] = static_cast<std::uint8_t>(crc);
    b[length - 1] = static_cast<std::uint8_t>(crc >> 8);
    return b;
}

// A nested {0x77} in the list is a part of one byte, while Bytes(7, 0) is a part of seven zero
// bytes.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The 20-byte file header: 16 bytes of anything, then the version characters.
Bytes header(const char version[4] = "0105") {
    Bytes h(20, 0xA5);
    // Just the four characters are copied, not the string's terminator, so byte 20 of a file is
    // already the first byte of the body.
    for (int i = 0; i < 4; ++i) h[16 + i] = static_cast<std::uint8_t>(version[i]);
    return h;
}

// Fixture for tests that need files on disk as well as the simulated card. Each test writes into a
// temporary directory of its own, runs the library on the path and then compares the card's log,
// the text on stdout and the result.
class Firmware : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // mkdtemp needs the six trailing X characters and replaces them in place, so the pattern
        // must be a writable string. It becomes dir_ only after the call has succeeded.
        std::string pattern = ::testing::TempDir() + "firmwareXXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // Removes whatever the test left in the directory, including the subdirectory one failure
        // case creates.
        std::filesystem::remove_all(dir_);
        SimTest::TearDown();
    }

    // Writing a name again truncates the earlier file, so a loop that keeps the default name has
    // one file at a time and must finish with a path before asking for the next.
    std::string write_file(const Bytes &bytes, const std::string &name = "image.bin") {
        std::string path = dir_ + "/" + name;
        FILE *f = std::fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        // An empty vector may have a null data pointer, so the write is skipped and a file of
        // length 0 remains, which is what the empty-file case needs.
        if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return path;
    }
    // The body is expected to be two images of equal length, one per bank. The loader splits
    // whatever follows the 20 header bytes in the middle.
    std::string firmware_file(const Bytes &body) { return write_file(concat({header(), body})); }

    // Varo_LoadFirmware with what it printed.
    int load(const std::string &path, std::string &printed) {
        ::testing::internal::CaptureStdout();
        // Nothing between starting and fetching the capture may leave the function: the capture is
        // process-wide, and one left open would swallow the output of later tests.
        int result = Varo_LoadFirmware(path.c_str());
        printed = ::testing::internal::GetCapturedStdout();
        return result;
    }

    // Lists the lengths of the data requests in the order the card logged them. Cases that compare
    // it need a card reset first, or pieces from an earlier upload would be counted too.
    std::vector<std::uint32_t> piece_lengths() {
        std::vector<std::uint32_t> out;
        for (const auto &r : card().requests(WriteFirmData)) out.push_back(r.length);
        return out;
    }

    // Holds no trailing slash, so users add "/" before the file name.
    std::string dir_;
};

// A first report byte of 1 selects the second half for bank 2. The other values tried, 0, 2 and
// 255, select the first half for bank 1.
TEST_F(Firmware, BankReportChoosesTheHalfAndTheBank) {
    const Bytes first = image_of(300, 1), second = image_of(300, 2);
    struct Case {
        std::uint8_t report;
        bool odd_body;
        std::uint8_t bank;
    } cases[] = {{1, false, 2}, {0, false, 1}, {2, false, 1}, {255, false, 1}, {1, true, 2}, {0, true, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << "report " << int{c.report} << (c.odd_body ? ", odd body" : ""));
        card().reset();
        // The other seven bytes are 1 in each case, so code that looked at the wrong byte would
        // choose bank 2 and fail the cases that expect bank 1.
        card().bank_report = {c.report, 1, 1, 1, 1, 1, 1, 1};
        // The odd last byte would spoil the second image if it were ever written.
        Bytes body = c.odd_body ? concat({first, second, {0x77}}) : concat({first, second});
        std::string printed;
        EXPECT_EQ(load(firmware_file(body), printed), 0);
        EXPECT_EQ(printed, "");

        const auto writes = card().requests(WriteFirmware);
        // Must stop the test on failure, since writes[0] is read next.
        ASSERT_EQ(writes.size(), 1u);
        EXPECT_EQ(writes[0].length, sizeof(FIRMWARE_IMAGE));
        const Bytes &record = writes[0].payload;
        ASSERT_EQ(record.size(), sizeof(FIRMWARE_IMAGE));
        // The record starts with the image length, low byte first, then the bank in byte 4. For
        // 300, or 0x012C, the first bytes are 0x2C, 0x01, 0 and 0. An odd body of 601 bytes still
        // gives 300, as the half is rounded down.
        EXPECT_EQ(record[0] | record[1] << 8 | record[2] << 16 | record[3] << 24, 300);
        EXPECT_EQ(record[4], c.bank);
        EXPECT_EQ(card().firmware_bank, c.bank);
        EXPECT_EQ(card().firmware_length, 300u);
        // The seeds 1 and 2 make the halves differ, so this proves that the right half was sent
        // and not merely one of the right length.
        EXPECT_EQ(card().firmware_received, c.bank == 2 ? second : first);
        EXPECT_TRUE(card().firmware_ended);
    }
}

// The lengths sit on both sides of each multiple of 10240. An exact multiple must not end in an
// empty piece, and one byte more must give a last piece of 1.
TEST_F(Firmware, ImageGoesInPiecesOfAtMost10240) {
    struct Case {
        std::size_t length;
        std::vector<std::uint32_t> pieces;
    } cases[] = {
        {22, {22}}, {10240, {10240}}, {10241, {10240, 1}}, {20480, {10240, 10240}}, {20481, {10240, 10240, 1}}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.length);
        card().reset();
        const Bytes image = image_of(c.length, 9);
        std::string printed;
        EXPECT_EQ(load(firmware_file(concat({image, image_of(c.length, 10)})), printed), 0);
        EXPECT_EQ(piece_lengths(), c.pieces);
        EXPECT_EQ(card().firmware_received, image);

        // The full request order: start, bank query, the record, one data request per piece, the
        // end request and then a single status poll. A reordered or repeated request fails here
        // even if the card received the right bytes.
        std::vector<std::uint16_t> expected{StartUpgrade, GetBank, WriteFirmware};
        expected.insert(expected.end(), c.pieces.size(), WriteFirmData);
        expected.insert(expected.end(), {WriteFirmEnd, GetWriteStatus});
        EXPECT_EQ(codes(), expected);
    }
}

TEST_F(Firmware, WriteStatusIsPolledEveryMillisecondAfterThree) {
    // A Reply pairs the driver's result with the bytes it returns. Results 2 and 7 both mean that
    // the write is still running, and 1 means it has finished.
    card().write_status = {Reply{2, {0}}, Reply{7, {0}}, Reply{1, {0}}};
    std::string printed;
    EXPECT_EQ(load(firmware_file(concat({image_of(64, 1), image_of(64, 2)})), printed), 0);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(card().requests(GetWriteStatus).size(), 3u);
    // The first wait comes before the first poll, and no wait follows the poll that finds the
    // write done. Three polls therefore cost 3 + 1 + 1 ms.
    EXPECT_EQ(clock().waits_us, (std::vector<std::uint64_t>{3000, 1000, 1000}));
}

TEST_F(Firmware, WriteFinishingWithinSixtySecondsOfPollingSucceeds) {
    // 3 ms, then 59997 waits of 1 ms: the last poll allowed finds the write done.
    clock().waits_us.set_limit(100'000); // every one of them is summed below
    // One poll follows the 3 ms wait and one follows each of the 59997 waits of 1 ms, 59998 in
    // all. That is 59997 unfinished replies and then the finished one, after exactly 60000 ms.
    card().write_status.assign(59997, Reply{2, {0}});
    card().write_status.push_back(Reply{1, {0}});
    std::string printed;
    EXPECT_EQ(load(firmware_file(concat({image_of(64, 1), image_of(64, 2)})), printed), 0);
    EXPECT_EQ(printed, "");
    const auto &w = clock().waits_us;
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), std::uint64_t{0}), 60'000'000u);
}

TEST_F(Firmware, WriteThatNeverFinishesGivesUpAfterSixtySeconds) {
    clock().waits_us.set_limit(100'000); // every one of the waits is summed below
    // One entry is enough, because the card goes on giving its last reply when the list has run
    // out.
    card().write_status = {Reply{2, {0}}};
    std::string printed;
    EXPECT_EQ(load(firmware_file(concat({image_of(64, 1), image_of(64, 2)})), printed), 1);
    EXPECT_EQ(printed, "get write status error");
    const auto &w = clock().waits_us;
    // The total equals that of the latest success above, so the limit is on the time waited.
    // Giving up adds no wait.
    EXPECT_EQ(std::accumulate(w.begin(), w.end(), std::uint64_t{0}), 60'000'000u);
    // The last request is still a poll: the loader sends nothing to abort the write.
    EXPECT_EQ(card().log.back().code, GetWriteStatus);
}

// One way for an upgrade to fail. The setup runs on a freshly reset card, and each case expects
// the loader to return 1.
struct FailureCase {
    const char *name;
    std::function<void(sim::Card &)> setup;
    const char *printed; // "%s" stands for the path
    // The complete list of requests, ending with the one that failed if it was a request that
    // failed.
    std::vector<std::uint16_t> requests;
};

// Checks that each failure ends the upgrade at once, with its exact text, no later request and no
// descriptor left open.
TEST_F(Firmware, EachFailureSaysWhatTheDocumentedMessageSaysAndStopsThere) {
    // Halves of 15000 bytes go out as pieces of 10240 and 4760, so there is a second piece for the
    // card to refuse.
    const Bytes sound = concat({header(), image_of(15000, 1), image_of(15000, 2)});
    Bytes bad_crc = sound;
    // The file header takes 20 bytes and the image's count and table another 20, so index 40 is
    // the first byte the CRC covers.
    bad_crc[20 + 20] ^= 1; // first byte of the first image's first section
    Bytes hostile = sound;
    rondel::put_le32(&hostile[20], 0xFFFFFFFF); // section count far past the half

    // The inner lambda copies code and nth, since it runs after refuse has returned. nth counts
    // requests of that code from 1.
    auto refuse = [](std::uint16_t code, unsigned nth) { return [=](sim::Card &c) { c.refuse(code, nth); }; };
    auto none = [](sim::Card &) {};
    // The card is asked for its bank before the size and contents are judged, so a file that is
    // too small or damaged still costs these two requests. A file that cannot be opened costs
    // none.
    const std::vector<std::uint16_t> host_side{StartUpgrade, GetBank};
    const std::vector<std::uint16_t> written{StartUpgrade,  GetBank,       WriteFirmware,
                                             WriteFirmData, WriteFirmData, WriteFirmEnd};
    // Fills a list one longer than written with the code and then copies written over its front,
    // which leaves the code as the last entry.
    auto then = [&](std::uint16_t code) {
        std::vector<std::uint16_t> v(written.size() + 1, code);
        std::copy(written.begin(), written.end(), v.begin());
        return v;
    };

    struct FileCase {
        FailureCase c;
        Bytes file;
        // missing leaves the path without a file. directory points it at a directory, which can be
        // opened for reading but fails when it is read.
        bool missing = false, directory = false;
    };
    const FileCase cases[] = {
        {{"missing file", none, "lumeotek : Can't open firmware file %s\n", {}}, {}, true},
        {{"start refused", refuse(StartUpgrade, 1), "", {StartUpgrade}}, sound},
        {{"bank report refused", refuse(GetBank, 1), "", host_side}, sound},
        {{"20-byte file", none, "Firmware file is too small = 20", host_side}, header()},
        {{"empty file", none, "Firmware file is too small = 0", host_side}, {}},
        {{"body unreadable", none, "", host_side}, {}, false, true},
        {{"CRC mismatch", none, "", host_side}, bad_crc},
        {{"section count past the half", none, "", host_side}, hostile},
        {{"first write refused",
          refuse(WriteFirmware, 1),
          "ioctl OVEX_IOCSWRITEFIRMWARE error\n",
          {StartUpgrade, GetBank, WriteFirmware}},
         sound},
        {{"second piece refused",
          refuse(WriteFirmData, 2),
          "ioctl OVEX_IOCSWRITEFIRMDATA error\n",
          {StartUpgrade, GetBank, WriteFirmware, WriteFirmData, WriteFirmData}},
         sound},
        {{"end refused", refuse(WriteFirmEnd, 1), "ioctl OVEX_IOCSWRITEFIRMEND error\n", written}, sound},
        {{"status request refused", refuse(GetWriteStatus, 1), "get write status error", then(GetWriteStatus)}, sound},
        {{"status result 0",
          [](sim::Card &c) {
              // A result of 0 ends the polling at the first answer, unlike 2 or 7, which mean wait
              // longer.
              c.write_status = {Reply{0, {0}}};
          },
          "get write status error", then(GetWriteStatus)},
         sound},
        {{"finished with status 1",
          [](sim::Card &c) {
              // The write is over, but its status byte is not 0. That counts as a failure too,
              // although nothing is printed.
              c.write_status = {Reply{1, {1}}};
          },
          "", then(GetWriteStatus)},
         sound},
    };
    for (const FileCase &fc : cases) {
        const FailureCase &c = fc.c;
        SCOPED_TRACE(c.name);
        card().reset();
        c.setup(card());
        std::string path = dir_ + "/missing.bin";
        if (fc.directory) {
            path = dir_ + "/a-directory";
            std::filesystem::create_directory(path);
        } else if (!fc.missing) {
            path = write_file(fc.file);
        }
        // Counted after the test's own file has been closed and before the load, so a difference
        // afterwards comes from the loader.
        const int descriptors = open_descriptors();

        std::string printed;
        EXPECT_EQ(load(path, printed), 1);
        std::string expected = c.printed;
        if (auto at = expected.find("%s"); at != std::string::npos) expected.replace(at, 2, path);
        EXPECT_EQ(printed, expected);
        EXPECT_EQ(codes(), c.requests);
        EXPECT_EQ(open_descriptors(), descriptors);
    }
}

// Brix_LoadFirmware returns 1 for success and 0 for failure, the reverse of Varo_LoadFirmware. A
// finished write with status byte 3 and a null path both give 0.
TEST_F(Firmware, BrixLoadFirmwareIsTheInverse) {
    const std::string path = firmware_file(concat({image_of(64, 1), image_of(64, 2)}));
    EXPECT_EQ(Brix_LoadFirmware(path.c_str()), 1);
    card().write_status = {Reply{1, {3}}};
    EXPECT_EQ(Brix_LoadFirmware(path.c_str()), 0);
    EXPECT_EQ(Brix_LoadFirmware(nullptr), 0);
}

TEST_F(Firmware, WriteStatusPassesTheDriversResultOn) {
    const int h = varo_open(ovexnode, 0);
    struct Case {
        Reply reply;
        int result;
        std::uint8_t status;
    } cases[] = {{{1, {0}}, 1, 0}, {{1, {9}}, 1, 9}, {{5, {7}}, 5, 7}, {{0, {4}}, 0, 4}};
    for (const Case &c : cases) {
        // The result and the status byte travel separately: {0, {4}} must return 0 and still
        // deliver the 4.
        card().queue_reply(GetWriteStatus, c.reply);
        std::uint8_t status = 0xEE;
        EXPECT_EQ(Brix_GetWriteStatus(h, &status), c.result);
        EXPECT_EQ(status, c.status);
    }
    // The four cases above used up requests 1 to 4, so the refusal has to name the fifth. Its -16
    // comes back to the caller as 0.
    card().refuse(GetWriteStatus, 5, -16);
    std::uint8_t status = 0xEE;
    EXPECT_EQ(Brix_GetWriteStatus(h, &status), 0);
    EXPECT_EQ(card().log.back().length, 1u);
}

// Characters 16 and 17 give the high number and 18 and 19 the low one, each pair read as a signed
// decimal up to the first non-digit. "AB" gives 0, "1x" gives 1, and "-3" becomes 253 when stored
// in a byte.
TEST_F(Firmware, FileVersionIsReadAsDecimalDigits) {
    struct Case {
        const char *chars;
        std::uint8_t high, low;
    } cases[] = {{"0105", 1, 5}, {"AB12", 0, 12}, {"9999", 99, 99}, {"+4 1", 4, 1}, {" 7-3", 7, 253}, {"1x2y", 1, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chars);
        // The extra byte matters: a file of just the 20 header bytes is refused, as
        // FileVersionFailures shows.
        const std::string path = write_file(concat({header(c.chars), {0}}));
        VERSION_NUM v{0xEE, 0xEE};
        EXPECT_EQ(Varo_GetFirmFileVersion(path.c_str(), &v), 0);
        EXPECT_EQ(v.HighVersion, c.high);
        EXPECT_EQ(v.LowVersion, c.low);
    }
    EXPECT_TRUE(card().log.empty());
}

TEST_F(Firmware, FileVersionFailures) {
    const std::string small = write_file(header("0105"), "small.bin");
    const std::string missing = dir_ + "/missing.bin";
    struct Case {
        const char *name;
        std::string path;
        std::string printed;
    } cases[] = {
        {"20-byte file", small, ""},
        {"missing file", missing, "lumeotek : Can't open firmware file " + missing + "\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const int descriptors = open_descriptors();
        // 0xEE is a marker. Finding it unchanged afterwards shows that a failed read leaves the
        // caller's record alone.
        VERSION_NUM v{0xEE, 0xEE};
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Varo_GetFirmFileVersion(c.path.c_str(), &v), 1);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
        EXPECT_EQ(v.HighVersion, 0xEE);
        EXPECT_EQ(v.LowVersion, 0xEE);
        EXPECT_EQ(open_descriptors(), descriptors);
    }
    EXPECT_EQ(Varo_GetFirmFileVersion(small.c_str(), nullptr), 1);
    EXPECT_TRUE(card().log.empty());
}

// The progress callback hears of each piece after it reached the card, and
// registering one changes nothing that goes to the card.
struct Heard {
    std::vector<std::pair<u32, u32>> calls;
    // Overwritten at each call, so after an upload it tells how many data requests the card had
    // logged when the last piece was announced.
    std::size_t pieces_on_card_at_last_call = 0;
};
// Has C linkage to match the library's callback type, and gets its Heard back through the context
// pointer given at registration.
extern "C" void hear(u32 done, u32 total, void *context) {
    auto *heard = static_cast<Heard *>(context);
    heard->calls.emplace_back(done, total);
    heard->pieces_on_card_at_last_call = sim::card().requests(WriteFirmData).size();
}

TEST_F(Firmware, ProgressCallbackHearsEachPieceAndChangesNothing) {
    const std::string path = firmware_file(concat({image_of(20481, 3), image_of(20481, 4)}));
    std::string printed;
    ASSERT_EQ(load(path, printed), 0);
    // A copy, because the reset below empties the card's own log before the second run.
    const auto quiet_log = card().log;

    card().reset();
    Heard heard;
    Varo_SetFirmwareProgress(hear, &heard);
    EXPECT_EQ(load(path, printed), 0);
    // The registration outlives the call and holds a pointer to the local heard, so it must be
    // withdrawn before heard goes out of scope.
    Varo_SetFirmwareProgress(nullptr, nullptr);
    // The first number is the running total and not the size of the piece: 10240, then 20480, then
    // the last single byte makes 20481.
    const std::vector<std::pair<u32, u32>> want = {{10240, 20481}, {20480, 20481}, {20481, 20481}};
    EXPECT_EQ(heard.calls, want);
    EXPECT_EQ(heard.pieces_on_card_at_last_call, 3u);
    ASSERT_EQ(card().log.size(), quiet_log.size());
    for (std::size_t i = 0; i < quiet_log.size(); ++i) {
        EXPECT_EQ(card().log[i].code, quiet_log[i].code);
        EXPECT_EQ(card().log[i].length, quiet_log[i].length);
    }

    // Unregistered, nothing more is heard.
    card().reset();
    EXPECT_EQ(load(path, printed), 0);
    EXPECT_EQ(heard.calls.size(), 3u);
}

TEST_F(Firmware, FileCheckLooksAtBothImagesAndTellsTheFirstFault) {
    const Bytes one = image_of(300, 1), two = image_of(300, 2);
    // Takes the image by value, so one and two stay intact for the other cases.
    auto changed = [](Bytes b, std::size_t at, std::uint8_t bits) {
        b[at] ^= bits;
        return b;
    };
    Bytes empty_image(300, 0); // N = 0 and a stored CRC of 0: calc_crc accepts it
    Bytes empty_nonzero_crc = empty_image;
    // With no sections the CRC would follow the count word, at offset 4. The wrong value there
    // must still be reported as an image without sections, so the count is judged before the CRC.
    empty_nonzero_crc[4] = 1;
    Bytes long_section = two;
    rondel::put_le32(&long_section[16], 4000);
    Bytes long_table = two;
    // Forty entries of 8 bytes and the count word need 324 bytes, more than the 300 of the half.
    rondel::put_le32(&long_table[0], 40);
    // Four lines of 32 characters make 128 bytes, so each half has 54. The count word is read from
    // the characters "t:/b", a number whose table cannot fit.
    std::string text;
    for (int i = 0; i < 4; ++i) text += "root:x:0:0:root:/root:/bin/bash\n";
    // The bank is 1 or 2 for the image at fault, and 0 when the file is sound or too small to hold
    // two images. The truncated file has halves of 280 bytes, so the first image, which needs 300,
    // is already reported although the cut was made in the second.
    struct Case {
        const char *name;
        Bytes file;
        FIRMWARE_FAULT fault;
        int bank;
    } cases[] = {
        {"sound", concat({header(), one, two}), FIRMWARE_SOUND, 0},
        {"sound, odd body", concat({header(), one, two, {7}}), FIRMWARE_SOUND, 0},
        {"text", Bytes(text.begin(), text.end()), FIRMWARE_TABLE_OUTSIDE, 1},
        {"header only", header(), FIRMWARE_TOO_SMALL, 0},
        {"halves of 3 bytes", concat({header(), Bytes(7, 0)}), FIRMWARE_TOO_SMALL, 0},
        {"halves of 4 bytes, N = 0", concat({header(), Bytes(8, 0)}), FIRMWARE_NO_SECTIONS, 1},
        {"CRC wrong in the first", concat({header(), changed(one, 20, 1), two}), FIRMWARE_CRC_MISMATCH, 1},
        {"CRC wrong in the second", concat({header(), one, changed(two, 299, 0x80)}), FIRMWARE_CRC_MISMATCH, 2},
        {"first holds no section", concat({header(), empty_image, two}), FIRMWARE_NO_SECTIONS, 1},
        {"second holds no section", concat({header(), one, empty_image}), FIRMWARE_NO_SECTIONS, 2},
        {"no section, CRC 1", concat({header(), one, empty_nonzero_crc}), FIRMWARE_NO_SECTIONS, 2},
        {"section past the half", concat({header(), one, long_section}), FIRMWARE_CONTENTS_OUTSIDE, 2},
        {"table past the half", concat({header(), one, long_table}), FIRMWARE_TABLE_OUTSIDE, 2},
        {"truncated", concat({header(), one, Bytes(two.begin(), two.end() - 40)}), FIRMWARE_CONTENTS_OUTSIDE, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        card().reset();
        const std::string path = write_file(c.file);
        // Starts at -1, so that an expected 0 proves the function wrote it.
        int bank = -1;
        ::testing::internal::CaptureStdout();
        EXPECT_EQ(Varo_CheckFirmFile(path.c_str(), &bank), c.fault);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(bank, c.bank);
        EXPECT_TRUE(card().log.empty());
    }
    int bank = -1;
    EXPECT_EQ(Varo_CheckFirmFile((dir_ + "/none.bin").c_str(), &bank), FIRMWARE_UNREADABLE);
    EXPECT_EQ(bank, 0);
    EXPECT_EQ(Varo_CheckFirmFile(nullptr, nullptr), FIRMWARE_UNREADABLE);
    // The upgrade itself keeps to its one-half check: an empty image is written.
    EXPECT_EQ(calc_crc(empty_image.data(), 300), 1);
}

TEST_F(Firmware, VaroResetBoardIsTheInverse) {
    EXPECT_EQ(Varo_ResetBoard(), 0);
    EXPECT_EQ(codes(), std::vector<std::uint16_t>({0x731F}));
    // Refuses the second reset, as the first has already gone through. The count of resets stays
    // at 1 because a refused request does not reset the board.
    card().refuse(0x731F, 2);
    EXPECT_EQ(Varo_ResetBoard(), 1);
    EXPECT_EQ(card().resets, 1u);
}

TEST_F(Firmware, ResetBoardSendsOneBareRequest) {
    EXPECT_EQ(Brix_ResetBoard(), 1);
    ASSERT_EQ(card().log.size(), 1u);
    EXPECT_EQ(card().log[0].code, 0x731F);
    // The request carries no data at all, neither a length nor a buffer.
    EXPECT_EQ(card().log[0].length, 0u);
    EXPECT_TRUE(card().log[0].null_buffer);
    EXPECT_EQ(card().resets, 1u);

    card().refuse(0x731F, 2);
    EXPECT_EQ(Brix_ResetBoard(), 0);
    card().present = false;
    EXPECT_EQ(Brix_ResetBoard(), 0);
    EXPECT_EQ(card().resets, 1u);
}

} // namespace
