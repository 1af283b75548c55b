// The small rules of util/rondel/, each against a table: digit-only numbers,
// the encapsulation names, IPv4 and MAC address text, replacing a file whole,
// reading one whole and a lock waited for a bounded time.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <rondel/addresses.h>
#include <rondel/bounded_lock.h>
#include <rondel/encapsulation.h>
#include <rondel/numbers.h>
#include <rondel/read_file.h>
#include <rondel/replace_file.h>
#include <rondel/unique_fd.h>

namespace {

namespace fs = std::filesystem;
using rondel::LeadingZeros;

// ---- numbers ----------------------------------------------------------------------

TEST(Numbers, DigitsAloneWithinTheRange) {
    // Both bounds are inclusive: with 0 to 10 the text "10" gives 10 and "11" is refused, and with
    // 5 to 10 "5" passes while "4" does not. A lone "0" is not a leading zero, so it passes even
    // where leading zeros are refused.
    const struct {
        const char *text;
        std::uint32_t low, high;
        LeadingZeros zeros;
        // Empty means the text must be refused, which keeps a refusal apart from the valid number
        // 0.
        std::optional<std::uint32_t> value;
    } cases[] = {
        {"0", 0, 10, LeadingZeros::allowed, 0},
        {"10", 0, 10, LeadingZeros::allowed, 10},
        {"11", 0, 10, LeadingZeros::allowed, std::nullopt},
        {"4", 5, 10, LeadingZeros::allowed, std::nullopt},
        {"5", 5, 10, LeadingZeros::allowed, 5},
        {"007", 0, 10, LeadingZeros::allowed, 7},
        {"007", 0, 10, LeadingZeros::refused, std::nullopt},
        {"07", 0, 10, LeadingZeros::refused, std::nullopt},
        {"07", 0, 10, LeadingZeros::allowed, 7},
        {"0", 0, 10, LeadingZeros::refused, 0},
        {"70", 0, 100, LeadingZeros::refused, 70},
        {"", 0, 10, LeadingZeros::allowed, std::nullopt},
        {"+1", 0, 10, LeadingZeros::allowed, std::nullopt},
        {"-1", 0, 10, LeadingZeros::allowed, std::nullopt},
        {" 1", 0, 10, LeadingZeros::allowed, std::nullopt},
        {"1 ", 0, 10, LeadingZeros::allowed, std::nullopt},
        {"0x1", 0, 10, LeadingZeros::allowed, std::nullopt},
        {"1.0", 0, 10, LeadingZeros::allowed, std::nullopt},
        {"4294967295", 0, 0xFFFFFFFF, LeadingZeros::allowed, 0xFFFFFFFFu},
        {"4294967296", 0, 0xFFFFFFFF, LeadingZeros::allowed, std::nullopt},
        {"99999999999999999999999", 0, 0xFFFFFFFF, LeadingZeros::allowed, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Two optionals are compared, so a refusal where a number is due fails as well as a wrong
        // number. 4294967296 is one past the 32-bit maximum and would wrap to 0; the row of 23
        // nines would not fit 64 bits either, so overflow must be caught while the digits are
        // read.
        EXPECT_EQ(rondel::digits_number<std::uint32_t>(c.text, c.low, c.high, c.zeros), c.value);
    }
    // The whole range of the type by default; a small type refuses what does not fit it.
    EXPECT_EQ(rondel::digits_number<std::uint64_t>("18446744073709551615"), UINT64_MAX);
    // One past the largest 64-bit value. There is no wider standard type to hold the sum, and
    // unchecked arithmetic would wrap to 0 and look like a valid result.
    EXPECT_EQ(rondel::digits_number<std::uint64_t>("18446744073709551616"), std::nullopt);
    EXPECT_EQ(rondel::digits_number<std::uint8_t>("255"), 255);
    // 256 cut to eight bits would be 0, so the range check has to come before the value is
    // narrowed.
    EXPECT_EQ(rondel::digits_number<std::uint8_t>("256"), std::nullopt);
    EXPECT_EQ(rondel::digits_number<int>("-5"), std::nullopt) << "a signed type still takes digits alone";

    EXPECT_TRUE(rondel::all_digits("0123456789"));
    // An empty text has no digits and counts as a refusal. The last entry is two bytes outside
    // ASCII, which are negative where char is signed and must still not pass for digits.
    for (const char *not_digits : {"", "12a", "a12", "1-2", "\xd9\xa3"})
        EXPECT_FALSE(rondel::all_digits(not_digits)) << not_digits;
}

// ---- encapsulation names ------------------------------------------------------------

TEST(Encapsulation, EveryCodeHasItsWordAndName) {
    const struct {
        unsigned code;
        const char *word, *name;
    } cases[] = {
        {1, "piping", "Data Piping"},
        {2, "streaming", "Data Streaming"},
        {3, "mpe", "Multiprotocol Encapsulation"},
        {4, "carousel", "Data Carousel"},
        {5, "sagem", "Sagem"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // The assertion ends the test at the first code without a word, so the comparisons below
        // run on a word that exists.
        ASSERT_NE(rondel::encapsulation_word(c.code), nullptr);
        EXPECT_STREQ(rondel::encapsulation_word(c.code), c.word);
        EXPECT_STREQ(rondel::encapsulation_name(c.code), c.name);
        // The way back from word to code must land on the same number, so a row added to one
        // direction alone fails here.
        EXPECT_EQ(rondel::encapsulation_code(c.word), c.code);
    }
    // 0 and 6 are the neighbours of the known codes 1 to 5. An unknown code gives a null pointer,
    // not an empty string, so callers must test the result before printing it.
    for (unsigned unknown : {0u, 6u, 255u}) {
        EXPECT_EQ(rondel::encapsulation_word(unknown), nullptr) << unknown;
        EXPECT_EQ(rondel::encapsulation_name(unknown), nullptr) << unknown;
    }
    // 0 is the answer for an unknown word, which works because no encapsulation has code 0. The
    // match is exact: upper case, a trailing blank, the long name and the code's own digit are all
    // refused.
    for (const char *word : {"", "MPE", "mpe ", "Data Piping", "3"})
        EXPECT_EQ(rondel::encapsulation_code(word), 0u) << word;
}

// ---- addresses ----------------------------------------------------------------------

TEST(Addresses, DottedIpv4) {
    using rondel::Ipv4;
    // An address is four numbers of one to three digits, 0 to 255, with nothing before, between or
    // after them but the dots. Allowing leading zeros does not lift the limit of three digits:
    // "004" gives 4, but "0004" is refused.
    const struct {
        const char *text;
        LeadingZeros zeros;
        std::optional<Ipv4> address;
    } cases[] = {
        {"192.168.1.10", LeadingZeros::refused, Ipv4{192, 168, 1, 10}},
        {"0.0.0.0", LeadingZeros::refused, Ipv4{0, 0, 0, 0}},
        {"255.255.255.255", LeadingZeros::refused, Ipv4{255, 255, 255, 255}},
        {"10.0.256.1", LeadingZeros::refused, std::nullopt},
        {"10.0.1", LeadingZeros::refused, std::nullopt},
        {"10.0.1.2.3", LeadingZeros::refused, std::nullopt},
        {"10.0.1.", LeadingZeros::refused, std::nullopt},
        {".10.0.1", LeadingZeros::refused, std::nullopt},
        {"10..0.1", LeadingZeros::refused, std::nullopt},
        {"10.0.1.2 ", LeadingZeros::refused, std::nullopt},
        {" 10.0.1.2", LeadingZeros::refused, std::nullopt},
        {"10.+0.1.2", LeadingZeros::refused, std::nullopt},
        {"10.0.1.2/24", LeadingZeros::refused, std::nullopt},
        {"", LeadingZeros::refused, std::nullopt},
        {"010.0.0.1", LeadingZeros::refused, std::nullopt},
        {"010.0.0.1", LeadingZeros::allowed, Ipv4{10, 0, 0, 1}},
        {"1.2.3.004", LeadingZeros::allowed, Ipv4{1, 2, 3, 4}},
        {"1.2.3.0004", LeadingZeros::allowed, std::nullopt},
        {"0001.2.3.4", LeadingZeros::allowed, std::nullopt},
        {"1.2.3.256", LeadingZeros::allowed, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rondel::parse_ipv4(c.text, c.zeros), c.address);
        if (c.address && c.zeros == LeadingZeros::refused) {
            EXPECT_EQ(rondel::ipv4_text(*c.address), c.text);
        }
    }
    // The highest byte of the number is the first part of the address: 0xC0, 0xA8, 0x01, 0x0A
    // become 192, 168, 1, 10.
    EXPECT_EQ(rondel::ipv4_of(0xC0A8010Au), (Ipv4{192, 168, 1, 10}));
    EXPECT_EQ(rondel::ipv4_text(rondel::ipv4_of(0xFF000001u)), "255.0.0.1");
}

TEST(Addresses, MacText) {
    using rondel::Mac;
    const Mac card{0x00, 0x0a, 0x5e, 0x21, 0x43, 0x65};
    // Six groups of exactly two hex digits in either case, with a colon or a hyphen at each gap,
    // even mixed. "0:00a:5e:21:43:65" is as long as a valid address, 17 characters, so checking
    // the length alone would not refuse it; a blank or a plus sign in place of a digit must not
    // pass either.
    const struct {
        const char *text;
        std::optional<Mac> address;
    } cases[] = {
        {"00:0a:5e:21:43:65", card},
        {"00:0A:5E:21:43:65", card},
        {"00-0a-5e-21-43-65", card},
        {"00:0a-5e:21-43:65", card},
        {"ff:ff:ff:ff:ff:ff", Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        {"00:0a:5e:21:43", std::nullopt},
        {"00:0a:5e:21:43:65:77", std::nullopt},
        {"00:0a:5e:21:43:6g", std::nullopt},
        {"00.0a.5e.21.43.65", std::nullopt},
        {"000a5e214365", std::nullopt},
        {" 0:0a:5e:21:43:65", std::nullopt},
        {"+0:0a:5e:21:43:65", std::nullopt},
        {"0:00a:5e:21:43:65", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(rondel::parse_mac(c.text), c.address);
    }
    // Printing has one form whatever was read: lower case, colons, and two digits per byte, so
    // 0x01 below stays "01".
    EXPECT_EQ(rondel::mac_text(card), "00:0a:5e:21:43:65");
    EXPECT_EQ(rondel::mac_text(Mac{0xAB, 0xCD, 0xEF, 0x01, 0x90, 0xff}), "ab:cd:ef:01:90:ff");
}

// ---- replacing a file whole ---------------------------------------------------------

class Files : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "rondel-rules-XXXXXX").string();
        // mkdtemp writes the final name over the X's in place, so dir_ is taken from the pattern
        // only afterwards. A failed assertion in SetUp keeps the test body from running.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // A file that cannot be opened reads as an empty string, so a comparison with expected content
    // fails without a separate check.
    static std::string slurp(const std::string &p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky.
    // If stat fails, the test is marked failed and the result is 0.
    static mode_t mode_of(const std::string &p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    // A set makes the comparison independent of the order in which the directory lists its
    // entries. Any temporary file left behind shows up as an extra name.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
        return out;
    }

    std::string dir_;
};

// Sets the umask for one scope.
struct Umask {
    // umask returns the mask it replaces, which is kept for the destructor. The mask belongs to
    // the whole process, so it must be put back even when an assertion leaves the test early.
    explicit Umask(mode_t mask) : old(::umask(mask)) {}
    ~Umask() { ::umask(old); }
    mode_t old;
};

TEST_F(Files, TheNewFileTakesTheModeAskedFor) {
    // With this mask a plainly created file gets 0666 without 022, which is 0644. The row that
    // asks for a fixed 0666 therefore shows that a fixed mode is set in spite of the umask.
    const Umask mask(022);
    const struct {
        const char *name;
        rondel::FileMode mode;
        std::optional<mode_t> existing; // the target's mode before, none when absent
        mode_t expected;
    } cases[] = {
        {"fixed, over nothing", rondel::FileMode::fixed(0644), std::nullopt, 0644},
        {"fixed, over a private file", rondel::FileMode::fixed(0644), 0600, 0644},
        {"fixed, wider than the umask", rondel::FileMode::fixed(0666), std::nullopt, 0666},
        {"the target's, kept", rondel::FileMode::of_target(), 0640, 0640},
        {"the target's, none: a new file's", rondel::FileMode::of_target(), std::nullopt, 0644},
        {"a new file's, over a private file", rondel::FileMode::fresh(), 0600, 0644},
        {"the target's or one given, kept", rondel::FileMode::of_target_or(0664), 0640, 0640},
        {"the target's or one given, none: the one given", rondel::FileMode::of_target_or(0604), std::nullopt, 0604},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = path("target");
        // Each row starts without a target, so the mode left by the row before cannot leak into
        // one that expects none.
        fs::remove(target);
        if (c.existing) {
            std::ofstream(target) << "old";
            // The mode is set after creation because the umask limits what creating a file can
            // give, while chmod sets the bits exactly.
            ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
        }
        // The second pass replaces the file the first one made, so its target always exists. For
        // the row with 0604, the first pass uses the given mode and the second keeps it from the
        // target.
        for (const auto durability : {rondel::Durability::buffered, rondel::Durability::synced}) {
            // The result converts to true when something failed, so EXPECT_FALSE means success.
            const rondel::ReplaceFailure failed = rondel::replace_file(target, "new\n", c.mode, durability);
            EXPECT_FALSE(failed) << failed.text();
            EXPECT_EQ(slurp(target), "new\n");
            EXPECT_EQ(mode_of(target), c.expected);
        }
        EXPECT_EQ(names(), std::set<std::string>{"target"}) << "no new file left beside it";
    }
}

TEST_F(Files, AFailedReplaceLeavesTheTargetAsItWas) {
    // A directory is in the target's place: the rename fails.
    fs::create_directory(path("busy"));
    std::ofstream(path("busy/inside")) << "kept";
    // The new file can be created beside the directory, so the failure comes at the last step,
    // when a plain file cannot be renamed over a directory.
    const rondel::ReplaceFailure renamed =
        rondel::replace_file(path("busy"), "x", rondel::FileMode::fixed(0644), rondel::Durability::synced);
    EXPECT_EQ(renamed.step, rondel::ReplaceFailure::Step::rename);
    EXPECT_EQ(renamed.error, EISDIR);
    EXPECT_EQ(renamed.text(), "cannot replace it (Is a directory)");
    EXPECT_EQ(slurp(path("busy/inside")), "kept");

    // No directory to put the new file in.
    const rondel::ReplaceFailure created =
        rondel::replace_file(path("none/target"), "x", rondel::FileMode::of_target(), rondel::Durability::buffered);
    // What is missing here is the parent directory. A missing target alone is no error, as the
    // mode table above shows.
    EXPECT_EQ(created.step, rondel::ReplaceFailure::Step::create);
    EXPECT_EQ(created.text(), "cannot create a file beside it (No such file or directory)");
    // The check covers both failures: the file made for "busy" would have stood next to it in this
    // directory.
    EXPECT_EQ(names(), std::set<std::string>{"busy"}) << "nothing left beside it";

    EXPECT_EQ(rondel::ReplaceFailure{}.text(), "") << "nothing failed";
    EXPECT_EQ((rondel::ReplaceFailure{rondel::ReplaceFailure::Step::sync, ENOSPC}.text()),
              "cannot write it (No space left on device)");
    EXPECT_EQ((rondel::ReplaceFailure{rondel::ReplaceFailure::Step::mode, EPERM}.text()),
              "cannot set its mode (Operation not permitted)");
}

TEST_F(Files, AReplacementIsWrittenByNameOrDroppedUncommitted) {
    const std::string target = path("target");
    std::ofstream(target) << "old";
    {
        // Not committed: the target stays, the new file goes.
        rondel::ReplacementFile dropped(target, rondel::FileMode::of_target());
        ASSERT_FALSE(dropped.failure());
        // The new file's name is the target's with a dot and more after it, so both are in one
        // directory and the rename stays within one file system.
        EXPECT_EQ(dropped.path().rfind(target + ".", 0), 0u) << dropped.path();
        EXPECT_FALSE(dropped.write("half"));
        // The target and the uncommitted file exist side by side until the scope ends, where the
        // destructor removes the latter.
        EXPECT_EQ(names().size(), 2u);
    }
    EXPECT_EQ(slurp(target), "old");
    EXPECT_EQ(names(), std::set<std::string>{"target"});

    // Another writer fills the new file by its name; commit syncs and renames it.
    rondel::ReplacementFile named(target, rondel::FileMode::of_target());
    ASSERT_FALSE(named.failure());
    // The stream is a temporary, closed at the end of this statement, so its bytes have left the
    // buffer before commit renames the file.
    std::ofstream(named.path(), std::ios::binary | std::ios::trunc) << "written by name";
    EXPECT_FALSE(named.commit(rondel::Durability::synced));
    EXPECT_EQ(slurp(target), "written by name");
    EXPECT_EQ(names(), std::set<std::string>{"target"});
}

// ---- reading a file whole -------------------------------------------------------------

TEST_F(Files, AFileIsReadWholeOrUntilPastItsLimit) {
    constexpr std::size_t none = std::numeric_limits<std::size_t>::max();
    const struct {
        std::size_t size, limit;
    } cases[] = {
        {0, none}, {5, none}, {40000, none}, {100, 100}, {100, 99}, {40000, 16384}, {40000, 20000}, {300000, 1000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
        std::string content(c.size, '\0');
        // The letters repeat every 23 bytes, which does not divide a power of two. A block of 4096
        // bytes lost or read twice would shift the letters by 2 and fail the comparison below.
        for (std::size_t i = 0; i < c.size; ++i) content[i] = char('a' + i % 23);
        std::ofstream(path("file"), std::ios::binary | std::ios::trunc) << content;
        const std::optional<std::string> read = rondel::read_whole_file(path("file"), c.limit);
        ASSERT_TRUE(read);
        EXPECT_EQ(content.compare(0, read->size(), *read), 0) << "what is read is the file's start";
        if (c.size <= c.limit) {
            EXPECT_EQ(read->size(), c.size) << "a file within the limit is read whole";
        } else {
            // Exceeding the limit is not an error of the read: the caller gets the file's start
            // and must compare its size with the limit.
            EXPECT_GT(read->size(), c.limit) << "enough is read to see it is too large";
        }
        // Reading may overshoot the limit by some buffer, so the check needs a file far larger.
        // Only the row of 300000 bytes with limit 1000 qualifies.
        if (c.size > c.limit + 100000) {
            EXPECT_LT(read->size(), c.size) << "reading stops past the limit";
        }
    }

    // Cleared first so that an error number left by an earlier call cannot satisfy the check.
    errno = 0;
    EXPECT_FALSE(rondel::read_whole_file(path("missing")));
    EXPECT_EQ(errno, ENOENT);
    fs::create_directory(path("folder"));
    errno = 0;
    EXPECT_FALSE(rondel::read_whole_file(path("folder")));
    EXPECT_EQ(errno, EISDIR);
}

// ---- a lock waited for a bounded time -------------------------------------------------

TEST_F(Files, TheLockIsWaitedForAsLongAsAsked) {
    const std::string lock_path = path("file.lock");
    const rondel::unique_fd mine(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    // flock ties a lock to the open file description, so opening the file a second time makes a
    // rival within the same process. A duplicate of the first descriptor would share its lock and
    // never conflict.
    rondel::unique_fd other(::open(lock_path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(mine.valid() && other.valid());
    using ms = std::chrono::milliseconds;
    const struct {
        const char *name;
        bool held; // another description holds the lock when the wait starts
        ms wait;
        int stop_at, free_at; // busy() returns false, or the holder lets go, at this call (0: never)
        rondel::LockWait result;
        // The callback runs after a failed try, so a free lock needs 0 calls and a held one with
        // no wait needs 1. When the holder lets go during call 2, the next try succeeds and the
        // count stays at 2.
        int busy_calls;
    } cases[] = {
        {"free", false, ms(0), 0, 0, rondel::LockWait::taken, 0},
        {"held, no wait: one try", true, ms(0), 0, 0, rondel::LockWait::timed_out, 1},
        {"held for the whole wait: a try per retry and one at the end", true, ms(30), 0, 0, rondel::LockWait::timed_out,
         4},
        {"let go while waiting", true, ms(1000), 0, 2, rondel::LockWait::taken, 2},
        {"the caller stops waiting", true, ms(1000), 3, 0, rondel::LockWait::stopped, 3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A row that took the lock leaves it held by this descriptor, and the next row's holder
        // could not get it without this release.
        ASSERT_EQ(::flock(mine.get(), LOCK_UN), 0);
        if (c.held) {
            ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0);
        }
        int calls = 0;
        const rondel::LockWait result = rondel::lock_within(mine.get(), c.wait, [&] {
            ++calls;
            // The holder lets go from inside the callback, so the moment is fixed by the call
            // number and needs no second thread. Calls count from 1, so 0 in the table never
            // matches.
            if (calls == c.free_at) ::flock(other.get(), LOCK_UN);
            return calls != c.stop_at;
        });
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(calls, c.busy_calls);
        // Whether this descriptor holds the lock now: the other cannot take it.
        const bool mine_holds = ::flock(other.get(), LOCK_EX | LOCK_NB) != 0;
        // Where the wait failed, the other descriptor still holds the lock, and asking again for a
        // lock it already has succeeds, so mine_holds is false as expected.
        EXPECT_EQ(mine_holds, c.result == rondel::LockWait::taken);
        ::flock(other.get(), LOCK_UN);
    }
    // A descriptor that is not open fails at once, errno saying why.
    errno = 0;
    // The callback may be left out. A bad descriptor is reported as failed, not as timed out, so
    // callers can tell a broken lock from a busy one.
    EXPECT_EQ(rondel::lock_within(-1, ms(1000)), rondel::LockWait::failed);
    EXPECT_EQ(errno, EBADF);
}

} // namespace
