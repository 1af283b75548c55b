// The card-state record's table of items against a golden text that holds
// every item with values that differ from each other, so that a word moved,
// dropped or read into the wrong member shows; the stamp's own refusals; and
// the file's lock message and mode.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <rondel/unique_fd.h>

#include "card_state.h"

namespace {

namespace st = rondel::state;
namespace fs = std::filesystem;

// Checks the card-state record by taking one fully filled record through format and parse and
// comparing it with a fixed text. The golden text and golden_record() describe the same state
// twice, so a change to the record's format or members has to be made in both. Further tests feed
// single bad lines to parse for their exact error, then let change() work on a real file in a
// temporary directory. Times are written as t0 plus a few seconds, which gives the stamps distinct
// values.
const std::time_t t0 = 1797429600; // 2026-12-16T14:00:00Z

// Words are separated by spaces, so the space inside the owner's name is written as %20. In the
// items that carry a stamp, the setter and time come before the values, while the structures below
// take the stamp last.
const char *const golden = "rondel-card-state 1\n"
                           "written 2026-12-16T14:01:00Z\n"
                           "boot_id 0123abcd-ef\n"
                           "mac_address 00:0a:5e:21:43:65\n"
                           "driver_version 2.10\n"
                           "owner ron%20del 4242\n"
                           "tuning varo[17] 2026-12-16T14:00:00Z 11778000 27500 V 10600000 high\n"
                           "ip_address rondel[4242] 2026-12-16T14:00:01Z 192.168.1.2\n"
                           "filter varo[18] 2026-12-16T14:00:02Z mac\n"
                           "program varo[19] 2026-12-16T14:00:03Z 101 One\n"
                           "data_pid varo[20] 2026-12-16T14:00:04Z 256 mpe\n"
                           "data_pid varo[21] 2026-12-16T14:00:05Z 8191 sagem\n"
                           "reading 2026-12-16T14:00:06Z unlocked 1 0 0 1 200 0.5\n"
                           "lock_history 7 18446744073709551615 2026-12-16T14:00:07Z\n"
                           "lock_change 2026-12-16T14:00:08Z locked\n"
                           "lock_change 2026-12-16T14:00:09Z unlocked\n";

st::Record golden_record() {
    st::Record r;
    r.written = t0 + 60;
    r.boot_id = "0123abcd-ef";
    r.mac_address = "00:0a:5e:21:43:65";
    r.driver_version = "2.10";
    r.owner = st::Owner{"ron del", 4242};
    r.tuning = st::Tuning{11778000, 27500, 'V', 10600000, "high", {"varo[17]", t0}};
    r.ip_address = st::Address{"192.168.1.2", {"rondel[4242]", t0 + 1}};
    r.filter = st::Filter{"mac", {"varo[18]", t0 + 2}};
    r.program = st::Program{101, "One", {"varo[19]", t0 + 3}};
    r.data_pids = {{256, "mpe", {"varo[20]", t0 + 4}}, {8191, "sagem", {"varo[21]", t0 + 5}}};
    r.reading = st::Reading{t0 + 6, false, true, false, false, true, 200, 0.5};
    // UINT64_MAX is 18446744073709551615, the largest count the member can hold, so a parser going
    // through a signed or floating type would lose it.
    r.lock_history = st::LockHistory{7, UINT64_MAX, t0 + 7, {{t0 + 8, true}, {t0 + 9, false}}};
    return r;
}

TEST(CardStateRecord, EveryWordHasItsPlace) {
    EXPECT_EQ(st::format(golden_record()), golden);

    const st::Parsed p = st::parse(golden);
    ASSERT_TRUE(p.record) << p.error;
    const st::Record &r = *p.record;
    EXPECT_EQ(r.owner->program, "ron del");
    EXPECT_EQ(r.owner->pid, 4242);
    const st::Reading &g = *r.reading;
    EXPECT_EQ(g.time, t0 + 6);
    EXPECT_FALSE(g.locked);
    EXPECT_TRUE(g.tuner_lock);
    EXPECT_FALSE(g.qpsk_lock);
    EXPECT_FALSE(g.viterbi_lock);
    EXPECT_TRUE(g.frame_lock);
    EXPECT_EQ(g.agc, 200u);
    EXPECT_EQ(g.bit_error_rate, 0.5);
    EXPECT_EQ(r.lock_history->losses, 7u);
    EXPECT_EQ(r.lock_history->unlocked_seconds, UINT64_MAX) << "every count written reads back";
    EXPECT_EQ(r.lock_history->last_change, t0 + 7);
    ASSERT_EQ(r.lock_history->changes.size(), 2u);
    EXPECT_EQ(r.data_pids.at(1).pid, 8191);
    EXPECT_EQ(r.data_pids.at(1).stamp.since, t0 + 5);
    // Formatting the parsed record again covers the members that have no expectation of their own
    // above.
    EXPECT_EQ(st::format(r), golden);
}

TEST(CardStateRecord, StampsAndNumbersAreRefusedByWhatIsWrong) {
    const std::string head = "rondel-card-state 1\nwritten 2026-12-16T14:00:00Z\n";
    // An empty error means the line is accepted. The owner and driver_version pairs show the limit
    // on digits: ten pass, eleven are refused even when the extra ones are leading zeros. The
    // lock_history count is 10^20, which no longer fits 64 bits.
    const struct {
        const char *line;
        const char *error;
    } cases[] = {
        {"filter varo[1]", "line 3: bad filter (who set it and when are missing)"},
        {"data_pid", "line 3: bad data_pid (who set it and when are missing)"},
        {"tuning % 2026-12-16T14:00:00Z 1 1 H 0 low", "line 3: bad tuning (set by \"%\")"},
        {"program varo[1] 2026-12-16T14:00:00Z 101", "line 3: bad program (a program number and name)"},
        {"owner rondel 00000000001", "line 3: bad owner (a program name and its process id)"},
        {"owner rondel 0000000001", ""},
        {"lock_history 1 100000000000000000000 2026-12-16T14:00:00Z",
         "line 3: bad lock_history (losses, unlocked seconds and the last change's time)"},
        {"driver_version 00000000002.10", "line 3: bad driver_version (a version like 2.10)"},
        {"driver_version 0000000002.10", ""},
        {"ip_address varo[1] 2026-12-16T14:00:00Z 010.0.0.1", ""},
        {"mac_address 00-0a-5e-21-43-65", "line 3: bad mac_address (a MAC address like 00:0a:5e:21:43:65)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        const st::Parsed p = st::parse(head + c.line + "\n");
        EXPECT_EQ(p.error, c.error);
        // A record comes back exactly when there is no error text.
        EXPECT_EQ(p.record.has_value(), *c.error == '\0');
    }
}

class RecordFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char pattern[] = "/tmp/card-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string dir_;
};

TEST_F(RecordFile, ReadableByOthersWhateverTheUmask) {
    // Under this umask a plain create with 0644 would end as 0600, so the expected mode shows that
    // change() does not leave it to the umask.
    const mode_t old = umask(077);
    const std::string warning = st::change(dir_, [](st::Record &, const st::Loaded &) {});
    // The umask belongs to the whole process, so it is put back before an expectation can end the
    // test early.
    umask(old);
    EXPECT_EQ(warning, "");
    struct stat s {};
    ASSERT_EQ(stat(st::record_path(dir_).c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 07777, 0644u) << "collectors running as other users read it";
}

TEST_F(RecordFile, ALockHeldTooLongIsNamedInTheWarning) {
    const std::string lock = dir_ + "/card-state.lock";
    // A flock lock belongs to the open file description, so this descriptor blocks change() even
    // though both run in one process.
    const rondel::unique_fd held(open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    // The last argument is the wait in seconds; with 0 the test does not have to sit out a real
    // timeout.
    EXPECT_EQ(st::change(
                  dir_, [](st::Record &, const st::Loaded &) {}, 0),
              "card-state record " + dir_ + "/card-state not updated: another program held " + lock +
                  " for 0 s (Connection timed out)");
}

} // namespace
