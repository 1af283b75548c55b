// The card-state record on its own: the text round trip, damaged files refused
// naming the line, the stale rules, the holder's liveness and the locked,
// atomic change of the file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include <rondel/unique_fd.h>

#include "card_hold.h"
#include "card_state.h"
#include "fake_daemon.h"
#include "interface_counters.h"

namespace {

namespace st = rondel::state;
namespace fs = std::filesystem;

// The expected texts in these tests spell this moment as 2026-12-16T14:00:00Z, so a stamp of t0 +
// 3 has to come out as 14:00:03Z. Change the number and the literal times in the tests must change
// with it.
const std::time_t t0 = 1797429600; // 2026-12-16T14:00:00Z

// A record with what was told to the card, but without a reading, a lock history or the mark for
// unknown data PIDs; tests that need those add them. The stamps run from t0 to t0 + 6 in
// one-second steps under different setters, so a stamp written to the wrong item changes the text.
// PID 256 is listed twice on purpose: the release test depends on the order mpe, then streaming.
st::Record full_record() {
    st::Record r;
    r.mac_address = "00:0a:5e:21:43:65";
    r.driver_version = "2.10";
    r.boot_id = "f91387b6-5ce5-4fd7-b4e3-bc0988839b47";
    r.written = t0 + 60;
    r.owner = st::Owner{"rondel", 4242};
    r.tuning = st::Tuning{11778000, 27500, 'V', 10600000, "high", {"varo[17]", t0}};
    r.ip_address = st::Address{"192.168.1.2", {"rondel[4242]", t0 + 1}};
    r.filter = st::Filter{"mac", {"varo[18]", t0 + 2}};
    // The name holds a space, a percent sign and a byte outside ASCII, the three kinds of
    // character that have to be escaped in the text form.
    r.program = st::Program{101, "Rondel One 100% \xe4", {"varo[19]", t0 + 3}};
    r.data_pids = {{256, "mpe", {"varo[20]", t0 + 4}},
                   {256, "streaming", {"varo[21]", t0 + 5}},
                   {8191, "sagem", {"rondel[4242]", t0 + 6}}};
    return r;
}

// Reads in binary so that two calls can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Formats the record, parses the text and formats the result again. The fields are compared one by
// one to show which of them is wrong; the final comparison of the two texts also covers what is
// not compared singly, such as the stamps of the address, the filter and the program.
TEST(CardState, TextRoundTripKeepsEveryItem) {
    const st::Record r = full_record();
    const std::string text = st::format(r);
    EXPECT_EQ(text.substr(0, text.find('\n')), "rondel-card-state 1") << "the version line comes first";
    // Spaces separate the fields of a line, so the name must not contain a bare one: the space
    // becomes %20, the percent sign %25 and the byte 0xE4 becomes %E4. The stamp is t0 + 3, hence
    // 14:00:03Z.
    EXPECT_NE(text.find("program varo[19] 2026-12-16T14:00:03Z 101 Rondel%20One%20100%25%20%E4\n"), std::string::npos)
        << text;
    const st::Parsed p = st::parse(text);
    // An ASSERT and not an EXPECT, because the next line dereferences the record; the parser's own
    // message is shown if there is none.
    ASSERT_TRUE(p.record) << p.error;
    const st::Record &b = *p.record;
    EXPECT_EQ(b.mac_address, r.mac_address);
    EXPECT_EQ(b.driver_version, r.driver_version);
    EXPECT_EQ(b.boot_id, r.boot_id);
    EXPECT_EQ(b.written, r.written);
    ASSERT_TRUE(b.owner && b.tuning && b.ip_address && b.filter && b.program);
    EXPECT_EQ(b.owner->program, "rondel");
    EXPECT_EQ(b.owner->pid, 4242);
    EXPECT_EQ(b.tuning->frequency_khz, 11778000u);
    EXPECT_EQ(b.tuning->symbol_rate_ksps, 27500u);
    EXPECT_EQ(b.tuning->polarization, 'V');
    EXPECT_EQ(b.tuning->local_oscillator_khz, 10600000u);
    EXPECT_EQ(b.tuning->band, "high");
    EXPECT_EQ(b.tuning->stamp.set_by, "varo[17]");
    EXPECT_EQ(b.tuning->stamp.since, t0);
    EXPECT_EQ(b.ip_address->text, "192.168.1.2");
    EXPECT_EQ(b.filter->mode, "mac");
    EXPECT_EQ(b.program->number, 101u);
    EXPECT_EQ(b.program->name, "Rondel One 100% \xe4");
    ASSERT_EQ(b.data_pids.size(), 3u);
    EXPECT_EQ(b.data_pids[1].pid, 256);
    EXPECT_EQ(b.data_pids[1].encapsulation, "streaming");
    EXPECT_EQ(b.data_pids[1].stamp.set_by, "varo[21]");
    EXPECT_EQ(b.data_pids[2].pid, 8191);
    EXPECT_EQ(st::format(b), text);

    // An empty record: only the version and the time.
    st::Record empty;
    // The time is the only field set here. The empty MAC address, driver version and boot id must
    // leave no line behind, and the two remaining lines must be enough for the parser.
    empty.written = t0;
    EXPECT_EQ(st::format(empty), "rondel-card-state 1\nwritten 2026-12-16T14:00:00Z\n");
    ASSERT_TRUE(st::parse(st::format(empty)).record);
    // A program without a name keeps its empty name.
    empty.program = st::Program{201, "", {"varo[1]", t0}};
    const st::Parsed unnamed = st::parse(st::format(empty));
    ASSERT_TRUE(unnamed.record && unnamed.record->program) << unnamed.error;
    EXPECT_EQ(unnamed.record->program->name, "");
}

// Each case breaks one rule of the text form and gives the start of the message it must cause. A
// refused text yields no record at all, so a caller never gets the items that stood before the
// damaged line.
TEST(CardState, DamagedRecordsAreRefusedNamingTheLine) {
    const std::string head = "rondel-card-state 1\nwritten 2026-12-16T14:00:00Z\n";
    // The NUL byte case passes the length of its string explicitly, because a std::string built
    // from a plain literal ends at the first NUL and the parser would never see it. The numeric
    // cases sit just outside their ranges: PID 65536 and -1, octet 256, and frequency 4294967296,
    // which would become 0 if it were cut to 32 bits.
    const struct {
        const char *name;
        std::string text;
        std::string error; // the start of the message
    } cases[] = {
        {"empty file", "", "line 1: empty file"},
        {"another version", "rondel-card-state 2\n", "line 1: not \"rondel-card-state 1\""},
        {"another file", "[Rondel]\nFrequency = 11725\n", "line 1: not"},
        {"cut short", head + "filter varo[1] 2026-12-16T14:00:00Z ip", "line 3: no line end"},
        {"no time written", "rondel-card-state 1\nfilter varo[1] 2026-12-16T14:00:00Z ip\n",
         "line 2: the time it was written is missing"},
        {"unknown item", head + "colour blue\n", "line 3: unknown item \"colour\""},
        {"empty line", head + "\n", "line 3: an empty line"},
        {"item twice", head + "filter varo[1] 2026-12-16T14:00:00Z ip\nfilter varo[1] 2026-12-16T14:00:00Z mac\n",
         "line 4: filter given twice"},
        {"bad time", "rondel-card-state 1\nwritten 2026-02-30T14:00:00Z\n", "line 2: bad written"},
        {"time without Z", "rondel-card-state 1\nwritten 2026-12-16T14:00:00\n", "line 2: bad written"},
        {"MAC upper case", head + "mac_address 00:0A:5e:21:43:65\n", "line 3: bad mac_address"},
        {"MAC short", head + "mac_address 00:0a:5e:21:43\n", "line 3: bad mac_address"},
        {"driver version", head + "driver_version 2.1\n", "line 3: bad driver_version"},
        {"owner pid 0", head + "owner rondel 0\n", "line 3: bad owner"},
        {"owner without pid", head + "owner rondel\n", "line 3: bad owner"},
        {"PID 65536", head + "data_pid varo[1] 2026-12-16T14:00:00Z 65536 mpe\n", "line 3: bad data_pid (a PID"},
        {"PID -1", head + "data_pid varo[1] 2026-12-16T14:00:00Z -1 mpe\n", "line 3: bad data_pid (a PID"},
        {"PID 8191 with a bad encapsulation", head + "data_pid varo[1] 2026-12-16T14:00:00Z 8191 mpeg\n",
         "line 3: bad data_pid (encapsulation \"mpeg\")"},
        {"PID without stamp", head + "data_pid 256 mpe\n", "line 3: bad data_pid (time"},
        {"stamp time", head + "data_pid varo[1] yesterday 256 mpe\n", "line 3: bad data_pid (time \"yesterday\")"},
        {"octet 256", head + "ip_address varo[1] 2026-12-16T14:00:00Z 10.0.256.1\n", "line 3: bad ip_address"},
        {"three octets", head + "ip_address varo[1] 2026-12-16T14:00:00Z 10.0.1\n", "line 3: bad ip_address"},
        {"filter", head + "filter varo[1] 2026-12-16T14:00:00Z both\n", "line 3: bad filter"},
        {"polarization", head + "tuning varo[1] 2026-12-16T14:00:00Z 11778000 27500 X 10600000 high\n",
         "line 3: bad tuning (polarization \"X\""},
        {"band", head + "tuning varo[1] 2026-12-16T14:00:00Z 11778000 27500 H 10600000 middle\n",
         "line 3: bad tuning (band \"middle\""},
        {"frequency 0", head + "tuning varo[1] 2026-12-16T14:00:00Z 0 27500 H 10600000 high\n",
         "line 3: bad tuning (frequency"},
        {"frequency above 32 bits", head + "tuning varo[1] 2026-12-16T14:00:00Z 4294967296 27500 H 0 high\n",
         "line 3: bad tuning (frequency"},
        {"tuning short", head + "tuning varo[1] 2026-12-16T14:00:00Z 11778000 27500 H\n", "line 3: bad tuning"},
        {"bad escape", head + "owner ron%2 12\n", "line 3: bad owner"},
        {"NUL byte", head + std::string("filter varo[1] 2026-12-16T14:00:00Z ip\0\n", 41), "line 3: a NUL byte"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const st::Parsed p = st::parse(c.text);
        EXPECT_FALSE(p.record);
        // Only the start of the message is compared, so a case may leave out the rest of the
        // wording. A message shorter than the expected start still fails, since substr then
        // returns just what there is.
        EXPECT_EQ(p.error.substr(0, c.error.size()), c.error) << p.error;
    }
    // The edges that are still good.
    ASSERT_TRUE(st::parse(head + "data_pid varo[1] 2026-12-16T14:00:00Z 65535 carousel\n").record);
    ASSERT_TRUE(st::parse(head + "ip_address varo[1] 2026-12-16T14:00:00Z 255.255.255.255\n").record);
    // The largest value of a signed 32-bit number is still a good pid, while the table above
    // refuses 0.
    ASSERT_TRUE(st::parse(head + "owner rondel 2147483647\n").record);
}

// Takes the reading and the lock history through text and back, first with values in every field,
// then in their barest form. The end of the test sets clear_items, which keeps both, against
// restart, which drops both.
TEST(CardState, ReadingAndLockHistoryRoundTrip) {
    st::Record r;
    r.written = t0;
    // After the time and the overall lock come the flags for tuner, QPSK, Viterbi and frame, here
    // 1 0 1 1. The single 0 shows if the QPSK flag changes places with a neighbour.
    r.reading = st::Reading{t0 + 5, true, true, false, true, true, 200, 3e-6};
    // 12345678901 seconds do not fit into 32 bits, so the count must stay 64 bits wide in the
    // record, the writer and the parser.
    st::LockHistory h{7, 12345678901ull, t0 + 4, {}};
    for (std::size_t i = 0; i < st::LockHistory::kept_changes; ++i)
        h.changes.push_back({t0 + std::time_t(i), i % 2 == 0});
    // The history is filled to its limit, with even entries locked and odd ones unlocked. That is
    // why entry 8 is expected locked and entry 9 unlocked, with the time t0 + 9, after the text is
    // read back.
    r.lock_history = h;
    const std::string text = st::format(r);
    EXPECT_NE(text.find("\nreading 2026-12-16T14:00:05Z locked 1 0 1 1 200 3e-06\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nlock_history 7 12345678901 2026-12-16T14:00:04Z\nlock_change 2026-12-16T14:00:00Z locked\n"
                        "lock_change 2026-12-16T14:00:01Z unlocked\n"),
              std::string::npos)
        << text;
    const st::Parsed p = st::parse(text);
    ASSERT_TRUE(p.record && p.record->reading && p.record->lock_history) << p.error;
    const st::Reading &g = *p.record->reading;
    EXPECT_EQ(g.time, t0 + 5);
    EXPECT_TRUE(g.locked);
    // The four flags are compared as one list, so a failure prints them together and shows an
    // exchange at a glance.
    EXPECT_EQ(std::vector<bool>({g.tuner_lock, g.qpsk_lock, g.viterbi_lock, g.frame_lock}),
              std::vector<bool>({true, false, true, true}));
    EXPECT_EQ(g.agc, 200u);
    ASSERT_TRUE(g.bit_error_rate);
    // Compared for equality, without a tolerance: the text must carry enough digits for the parser
    // to arrive at the same double.
    EXPECT_EQ(*g.bit_error_rate, 3e-6) << "the rate reads back exactly";
    const st::LockHistory &b = *p.record->lock_history;
    EXPECT_EQ(b.losses, 7u);
    EXPECT_EQ(b.unlocked_seconds, 12345678901ull);
    EXPECT_EQ(b.last_change, t0 + 4);
    ASSERT_EQ(b.changes.size(), st::LockHistory::kept_changes);
    EXPECT_EQ(b.changes[9].time, t0 + 9);
    EXPECT_FALSE(b.changes[9].locked);
    EXPECT_TRUE(b.changes[8].locked);
    EXPECT_EQ(st::format(*p.record), text);

    // A rate not measured yet, an unlocked reading and a history without changes.
    r.reading = st::Reading{t0, false, false, false, false, false, 0, std::nullopt};
    r.lock_history = st::LockHistory{0, 0, t0, {}};
    const std::string bare = st::format(r);
    // A rate that was not measured is written as a dash and reads back as no value. It must not
    // turn into 0, which is a good rate of its own and is accepted as such by the parser.
    EXPECT_NE(bare.find("reading 2026-12-16T14:00:00Z unlocked 0 0 0 0 0 -\n"), std::string::npos) << bare;
    const st::Parsed q = st::parse(bare);
    ASSERT_TRUE(q.record && q.record->reading && q.record->lock_history) << q.error;
    EXPECT_FALSE(q.record->reading->locked);
    EXPECT_FALSE(q.record->reading->bit_error_rate);
    EXPECT_TRUE(q.record->lock_history->changes.empty());
    EXPECT_EQ(st::format(*q.record), bare);

    // What the daemon saw is history: forgetting what the card was told keeps it.
    r.clear_items();
    EXPECT_TRUE(r.reading && r.lock_history);
    // A record restarted for another card or boot keeps none of it.
    r.restart(t0);
    EXPECT_FALSE(r.reading);
    EXPECT_FALSE(r.lock_history);
}

// A restarted record does not know the card's data PIDs: it says since when,
// keeps that through the text and through what is registered after, and
// knows them again (none) only once all are released or the card is reset.
TEST(CardState, DataPidsUnknownAfterARestartUntilAllAreReleased) {
    // Starts from a record whose PIDs are known, so that the mark checked below can only come from
    // the restart.
    st::Record r = full_record();
    EXPECT_FALSE(r.data_pids_unknown);
    // The restart empties the list and sets the mark to the time it is given. The empty list alone
    // would read as a card without data PIDs, which nobody can say after a restart.
    r.restart(t0 + 7);
    EXPECT_TRUE(r.data_pids.empty());
    ASSERT_TRUE(r.data_pids_unknown);
    EXPECT_EQ(r.data_pids_unknown->since, t0 + 7);
    r.data_pids.push_back({0x100, "mpe", {"varo[5]", t0 + 8}});
    const std::string text = st::format(r);
    // The mark stands before the data_pid lines, and a PID registered later does not remove it:
    // the list names what is known, the mark says that there may be more.
    EXPECT_NE(text.find("\ndata_pids_unknown 2026-12-16T14:00:07Z\ndata_pid varo[5] "), std::string::npos) << text;
    const st::Parsed back = st::parse(text);
    ASSERT_TRUE(back.record) << back.error;
    ASSERT_TRUE(back.record->data_pids_unknown);
    EXPECT_EQ(back.record->data_pids_unknown->since, t0 + 7);
    EXPECT_EQ(back.record->data_pids.size(), 1u);
    EXPECT_EQ(st::format(*back.record), text);

    // The two ways back to a known state. The lambdas capture nothing, so they convert to plain
    // function pointers.
    const struct {
        const char *name;
        void (*undo)(st::Record &);
    } known_again[] = {
        {"all released", [](st::Record &x) { x.release_all_pids(); }},
        {"the card reset", [](st::Record &x) { x.clear_items(); }},
    };
    for (const auto &c : known_again) {
        SCOPED_TRACE(c.name);
        // Each case works on its own copy, because the undo removes the very mark that the next
        // case needs to start with.
        st::Record k = *back.record;
        c.undo(k);
        EXPECT_FALSE(k.data_pids_unknown);
        EXPECT_TRUE(k.data_pids.empty());
        EXPECT_EQ(st::format(k).find("data_pids_unknown"), std::string::npos);
    }
    // Releasing one PID knows no more than before.
    st::Record one = *back.record;
    // This takes the only listed PID away, and still the mark has to stay: the card may hold PIDs
    // from before the restart that the record never listed. Dropping the mark when the list runs
    // empty would claim too much.
    one.release_pid(0x100);
    EXPECT_TRUE(one.data_pids_unknown);

    const std::string head = "rondel-card-state 1\nwritten 2026-12-16T14:00:00Z\n";
    // In order: no time, a time that cannot be read, a field too many, and the mark given twice.
    for (const char *bad :
         {"data_pids_unknown\n", "data_pids_unknown yesterday\n", "data_pids_unknown 2026-12-16T14:00:00Z 1\n",
          "data_pids_unknown 2026-12-16T14:00:00Z\ndata_pids_unknown 2026-12-16T14:00:00Z\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(st::parse(head + bad).record);
    }
}

// The same kind of table for the two items the daemon records. Besides bad values it checks the
// order of lines, since a lock_change belongs to a lock_history and is refused before one, and the
// limit on the number of changes.
TEST(CardState, DamagedReadingOrLockHistoryIsRefused) {
    const std::string head = "rondel-card-state 1\nwritten 2026-12-16T14:00:00Z\n";
    const std::string history = "lock_history 1 10 2026-12-16T14:00:00Z\n";
    std::string eleven;
    for (int i = 0; i < 11; ++i) eleven += "lock_change 2026-12-16T14:00:00Z locked\n";
    const struct {
        const char *name;
        std::string text;
        std::string error;
    } cases[] = {
        {"lock state", head + "reading 2026-12-16T14:00:00Z on 1 1 1 1 128 -\n", "line 3: bad reading (\"on\""},
        {"lock flag 2", head + "reading 2026-12-16T14:00:00Z locked 1 2 1 1 128 -\n",
         "line 3: bad reading (lock flags"},
        {"AGC 256", head + "reading 2026-12-16T14:00:00Z locked 1 1 1 1 256 -\n", "line 3: bad reading (AGC"},
        {"negative rate", head + "reading 2026-12-16T14:00:00Z locked 1 1 1 1 128 -1e-5\n",
         "line 3: bad reading (bit error rate"},
        {"rate not a number", head + "reading 2026-12-16T14:00:00Z locked 1 1 1 1 128 nan\n",
         "line 3: bad reading (bit error rate"},
        {"rate with junk", head + "reading 2026-12-16T14:00:00Z locked 1 1 1 1 128 1e-5x\n",
         "line 3: bad reading (bit error rate"},
        {"reading short", head + "reading 2026-12-16T14:00:00Z locked 1 1 1 1 128\n", "line 3: bad reading"},
        {"reading time", head + "reading now locked 1 1 1 1 128 -\n", "line 3: bad reading (time"},
        {"reading twice",
         head + "reading 2026-12-16T14:00:00Z locked 1 1 1 1 128 -\n"
                "reading 2026-12-16T14:00:00Z locked 1 1 1 1 128 -\n",
         "line 4: reading given twice"},
        {"losses negative", head + "lock_history -1 10 2026-12-16T14:00:00Z\n", "line 3: bad lock_history"},
        {"history without time", head + "lock_history 1 10\n", "line 3: bad lock_history"},
        {"history twice", head + history + history, "line 4: lock_history given twice"},
        {"change before its history", head + "lock_change 2026-12-16T14:00:00Z locked\n" + history,
         "line 3: lock_change before lock_history"},
        {"change word", head + history + "lock_change 2026-12-16T14:00:00Z up\n", "line 4: bad lock_change"},
        {"eleven changes", head + history + eleven, "line 14: more than 10 lock changes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const st::Parsed p = st::parse(c.text);
        EXPECT_FALSE(p.record);
        // As in the other table, the expected text is only the start of the message.
        EXPECT_EQ(p.error.substr(0, c.error.size()), c.error) << p.error;
    }
    // The edges that are still good.
    ASSERT_TRUE(st::parse(head + "reading 2026-12-16T14:00:00Z unlocked 0 0 0 0 255 0\n").record);
    // Cutting off everything up to the first line end leaves ten changes, which is exactly the
    // limit and has to be accepted.
    ASSERT_TRUE(st::parse(head + history + eleven.substr(eleven.find('\n') + 1)).record);
}

// Starts from a card and boot that match the record and changes one thing per case. The expected
// reason is compared as the whole list, so a second reason that does not belong there fails as
// well.
TEST(CardState, StaleWhenTheCardOrTheBootDiffers) {
    st::Record r = full_record(); // written t0 + 60 on boot f913…
    st::Now same;
    same.boot_id = r.boot_id;
    // The record is written 60 seconds after this boot time. In the case of another boot it is
    // still stale, so a differing boot id decides on its own; the times are compared when the
    // record has no boot id.
    same.boot_time = t0;
    same.mac_address = r.mac_address;
    same.driver_version = r.driver_version;
    const struct {
        const char *name;
        // Takes both sides, because some cases need the record changed along with the present
        // state.
        std::function<void(st::Now &, st::Record &)> change;
        std::string reason; // "" for not stale
    } cases[] = {
        {"the same card and boot", [](st::Now &, st::Record &) {}, ""},
        {"another MAC", [](st::Now &n, st::Record &) { n.mac_address = "00:0a:5e:21:43:66"; },
         "the card's MAC address is 00:0a:5e:21:43:66, the record's 00:0a:5e:21:43:65"},
        {"another driver", [](st::Now &n, st::Record &) { n.driver_version = "2.11"; },
         "the driver's version is 2.11, the record's 2.10"},
        {"another boot", [](st::Now &n, st::Record &) { n.boot_id = "0000"; }, "written before this boot"},
        {"the card not asked",
         [](st::Now &n, st::Record &) {
             // No value means that the card was not asked. An unasked identity cannot contradict
             // the record, so it gives no reason.
             n.mac_address.reset();
             n.driver_version.reset();
         },
         ""},
        {"the record without the card's identity",
         [](st::Now &n, st::Record &rec) {
             // The other way round: the record has no identity to compare. The MAC address set
             // below would differ from the usual one, and it must not count either.
             rec.mac_address.clear();
             rec.driver_version.clear();
             n.mac_address = "11:22:33:44:55:66";
         },
         ""},
        {"no boot id: written before the boot time",
         [](st::Now &n, st::Record &rec) {
             rec.boot_id.clear();
             // One second is enough: booted at written + 1, the record is older than the boot and
             // stale. The last case sets both times equal, and there the record still counts as
             // written on this boot.
             n.boot_time = rec.written + 1;
         },
         "written before this boot"},
        {"no boot id: written at the boot time",
         [](st::Now &n, st::Record &rec) {
             rec.boot_id.clear();
             n.boot_time = rec.written;
         },
         ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        st::Now now = same;
        st::Record rec = r;
        c.change(now, rec);
        const auto reasons = st::stale_reasons(rec, now);
        // The streamed part of an EXPECT is evaluated only when the check fails, and then the list
        // has at least one entry, so front() is not called on an empty list.
        if (c.reason.empty()) EXPECT_TRUE(reasons.empty()) << reasons.front();
        else EXPECT_EQ(reasons, std::vector<std::string>{c.reason});
    }
    // This host's boot id is known, and a record from it is of this boot.
    const st::Now host = st::host_now();
    EXPECT_FALSE(host.boot_id.empty());
    // Only the boot id is taken from the host; the time written and the MAC address remain the
    // fixed ones. The record must come out as not stale all the same, so an equal boot id has to
    // suffice whatever the host's boot time is.
    r.boot_id = host.boot_id;
    EXPECT_TRUE(st::stale_reasons(r, host).empty());
}

// Checks the oscillator and band recorded for a tuning request. With an oscillator of 0 the
// frequency chooses both, whatever SwitchOnOff says: 10700001 kHz gives 9750000 and low although
// the LNB is set to high. With an oscillator given, that one is kept and the band agrees with
// SwitchOnOff, so 11778000 kHz stays low with 9750000.
TEST(CardState, TuningSentIsWhatTheLibraryChose) {
    const struct {
        std::uint32_t oscillator; // the LNB's; 0 for a universal LNB
        LNB_HILOW lnb_band;
        std::uint32_t khz;
        SIGNAL_TYPE polarization;
        std::uint32_t used_oscillator;
        const char *band;
        char shown;
    } cases[] = {
        {0, LNB_LOW, 11778000, SIGNAL_VERTICAL, 10600000, "high", 'V'},
        {0, LNB_LOW, 11500500, SIGNAL_HORIZONTAL, 9750000, "low", 'H'},
        {0, LNB_HIGH, 10700001, SIGNAL_HORIZONTAL, 9750000, "low", 'H'},
        {0, LNB_LOW, 12750000, SIGNAL_HORIZONTAL, 10600000, "high", 'H'},
        {9750000, LNB_LOW, 11778000, SIGNAL_HORIZONTAL, 9750000, "low", 'H'},
        {10600000, LNB_HIGH, 11500500, SIGNAL_VERTICAL, 10600000, "high", 'V'},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.khz);
        // The braces set the members that are not assigned below to zero, so that nothing
        // indeterminate is handed on.
        LNB_STRUCTURE lnb{};
        lnb.LocalOscillator = c.oscillator;
        lnb.SwitchOnOff = c.lnb_band;
        TR_STRUCTURE transponder{};
        transponder.DownlinkFrequency = c.khz;
        transponder.SymbolRate = 27500;
        transponder.SignalType = c.polarization;
        const st::Tuning t = st::tuning_sent(lnb, transponder);
        EXPECT_EQ(t.frequency_khz, c.khz);
        EXPECT_EQ(t.symbol_rate_ksps, 27500u);
        EXPECT_EQ(t.polarization, c.shown);
        EXPECT_EQ(t.local_oscillator_khz, c.used_oscillator);
        EXPECT_EQ(t.band, c.band);
    }
}

// Gives each test a directory of its own under /tmp. The state directory two levels below it is
// not created here: a missing directory is one of the situations tested, and tests that need it
// beforehand make it themselves.
class StateDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the name it has chosen
        // over the X characters.
        char pattern[] = "/tmp/card-state-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        top_ = pattern;
        dir_ = top_ + "/run/rondel";
    }
    void TearDown() override {
        // Gives the owner write and search permission again, since without them nothing inside the
        // directory could be removed. The error_code overload below reports a failed removal
        // there, not as an exception out of the teardown.
        chmod(top_.c_str(), 0755);
        std::error_code ignored;
        fs::remove_all(top_, ignored);
    }
    std::string top_, dir_;
};

// Goes through the life of a hold: nobody, a running daemon, a second one refused, the daemon
// killed, and the hold taken by this process. Between these steps the file gets misleading text,
// to show that who holds the card is answered by the kernel's lock and not by what the file says.
TEST_F(StateDir, TheHoldIsTheLockAndNothingElse) {
    // No hold file: nobody holds the card, and asking is no error.
    st::HoldQuery q = st::holder(dir_);
    EXPECT_FALSE(q.holder);
    EXPECT_EQ(q.error, "");
    {
        FakeDaemon daemon(dir_);
        q = st::holder(dir_);
        ASSERT_TRUE(q.holder);
        EXPECT_EQ(q.holder->pid, daemon.pid) << "the kernel names the holder";
        EXPECT_EQ(q.holder->program, st::process_name(daemon.pid));
        // A second daemon is refused, naming the first.
        const st::HoldAttempt second = st::take_hold(dir_);
        // A refused attempt carries no descriptor but names the present holder, so the caller can
        // tell the user who it is without asking again.
        EXPECT_FALSE(second.fd.valid());
        ASSERT_TRUE(second.holder);
        EXPECT_EQ(second.holder->pid, daemon.pid);
        // The file's text means nothing: garbage in it leaves the hold.
        std::ofstream(st::hold_path(dir_)) << "garbage\n";
        // Opening the stream truncates the same file and does not put a new one in its place, so
        // the daemon's lock on it is untouched.
        EXPECT_EQ(st::holder(dir_).holder->pid, daemon.pid);
        // Killed: the kernel frees the hold, and it can be taken again.
        daemon.end();
        EXPECT_FALSE(st::holder(dir_).holder) << "a killed holder holds nothing";
    }
    // A pid written in the file (this live process's own) is no holder either.
    std::ofstream(st::hold_path(dir_)) << "rondel " << getpid() << "\n";
    // The pid in the file belongs to a running process. A check that read the pid and looked
    // whether the process lives would be taken in here; only asking for the lock gives the right
    // answer.
    EXPECT_FALSE(st::holder(dir_).holder);
    // Text left over from an earlier holder must not stand in the way of a new hold.
    const st::HoldAttempt mine = st::take_hold(dir_);
    EXPECT_TRUE(mine.fd.valid());
    EXPECT_EQ(mine.error, "");
    struct stat made {};
    ASSERT_EQ(stat(st::hold_path(dir_).c_str(), &made), 0);
    // The mask removes the file type from st_mode but keeps the set-id and sticky bits, so the
    // mode has to be exactly 0644.
    EXPECT_EQ(made.st_mode & 07777, 0644u);
}

// The callback gets the record as loaded, together with how the loading went, and edits it in
// place; change then writes it and returns an empty string, or a warning when the file could not
// be updated. The test makes a first change without a file, a second on top of it, and a third
// while the lock is taken.
TEST_F(StateDir, ChangesAreWrittenWholeUnderTheLock) {
    const std::string warning = st::change(dir_, [](st::Record &r, const st::Loaded &loaded) {
        EXPECT_EQ(loaded.kind, st::Loaded::absent);
        r.filter = st::Filter{"ip", {"varo[1]", t0}};
    });
    EXPECT_EQ(warning, "");
    struct stat s {};
    ASSERT_EQ(stat(dir_.c_str(), &s), 0) << "the directory is created";
    EXPECT_EQ(s.st_mode & 07777, 0755u);
    const st::Loaded first = st::load(dir_);
    ASSERT_EQ(first.kind, st::Loaded::ok) << first.message;
    ASSERT_TRUE(first.record.filter);
    // The callback set nothing but the filter, so the boot id and the time written come from
    // change itself. The time is allowed to be five seconds off, since the clock runs on between
    // the write and this check.
    EXPECT_EQ(first.record.boot_id, st::host_now().boot_id) << "the boot it was written on";
    EXPECT_LE(std::abs(first.record.written - std::time(nullptr)), 5);

    EXPECT_EQ(st::change(dir_,
                         [](st::Record &r, const st::Loaded &loaded) {
                             EXPECT_EQ(loaded.kind, st::Loaded::ok);
                             // A failed ASSERT returns from the lambda only, not from the test,
                             // and it needs a function returning void. Here it keeps the PID from
                             // being added to a record that has lost its filter.
                             ASSERT_TRUE(r.filter) << "the change starts from what is there";
                             r.data_pids.push_back({256, "mpe", {"varo[2]", t0}});
                         }),
              "");
    // Compares the full listing, so any further name left in the directory fails the test. The
    // lock file is expected to stay after the change.
    std::set<std::string> names;
    for (const auto &e : fs::directory_iterator(dir_)) names.insert(e.path().filename());
    EXPECT_EQ(names, (std::set<std::string>{"card-state", "card-state.lock"})) << "no temporary file left";
    const st::Loaded second = st::load(dir_);
    ASSERT_EQ(second.kind, st::Loaded::ok);
    EXPECT_TRUE(second.record.filter);
    EXPECT_EQ(second.record.data_pids.size(), 1u);

    // Another program holds the lock: the wait ends, the record stays as it was.
    const rondel::unique_fd held(open((dir_ + "/card-state.lock").c_str(), O_RDWR | O_CLOEXEC));
    // An flock belongs to the open file description, so a second open of the same file conflicts
    // with it even within one process. This lets the test play the other program without starting
    // one.
    ASSERT_EQ(flock(held.get(), LOCK_EX), 0);
    const std::string before = slurp(dir_ + "/card-state");
    bool called = false;
    const auto start = std::chrono::steady_clock::now();
    // The last argument limits the wait for the lock to 200 milliseconds, so the elapsed time must
    // be at least that. The callback runs although the lock was not obtained, but its edit goes no
    // further than the copy in memory.
    const std::string busy = st::change(
        dir_,
        [&](st::Record &r, const st::Loaded &) {
            called = true;
            EXPECT_EQ(r.data_pids.size(), 1u) << "still read, so that the caller can say what it knows";
            // An edit that would be plain to see in the file, had it been written; the comparison
            // of the bytes before and after rules that out.
            r.data_pids.clear();
        },
        200);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_TRUE(called);
    EXPECT_NE(busy.find(dir_ + "/card-state not updated"), std::string::npos) << busy;
    EXPECT_NE(busy.find("card-state.lock"), std::string::npos) << busy;
    EXPECT_EQ(slurp(dir_ + "/card-state"), before);
}

// Covers a record that is there but cannot be parsed, one that is missing, and a directory that
// cannot be created. The first two differ in what they say about the data PIDs: a damaged record
// leaves them unknown, a missing one does not.
TEST_F(StateDir, DamagedOrUnwritableRecords) {
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/card-state") << "rondel-card-state 1\nwritten 2026-12-16T14:00:00Z\nfilter varo[1] x ip\n";
    const st::Loaded damaged = st::load(dir_);
    EXPECT_EQ(damaged.kind, st::Loaded::damaged);
    // The message is the path of the file followed by the parser's own error, so it leads straight
    // to the damaged line.
    EXPECT_EQ(damaged.message, dir_ + "/card-state: line 3: bad filter (time \"x\")");

    // A change starts a damaged record afresh and says what it found.
    st::Loaded::Kind seen = st::Loaded::ok;
    // Damage is no failure of the change, so the warning stays empty; the callback learns of it
    // through the kind it is passed. That variable starts as ok, so a callback that never ran
    // would show below.
    EXPECT_EQ(st::change(dir_,
                         [&](st::Record &r, const st::Loaded &l) {
                             seen = l.kind;
                             // Nothing is saved from the damaged text: the callback starts with a
                             // blank record, even for items whose lines were well formed.
                             EXPECT_FALSE(r.filter);
                             r.filter = st::Filter{"mac", {"varo[3]", t0}};
                         }),
              "");
    EXPECT_EQ(seen, st::Loaded::damaged);
    const st::Loaded restarted = st::load(dir_);
    EXPECT_EQ(restarted.kind, st::Loaded::ok);
    EXPECT_TRUE(restarted.record.data_pids_unknown) << "the damaged record may have listed PIDs the card holds";
    // A missing record is one no program wrote since the boot: nothing unknown.
    fs::remove(dir_ + "/card-state");
    EXPECT_EQ(st::change(dir_, [](st::Record &, const st::Loaded &) {}), "");
    EXPECT_FALSE(st::load(dir_).record.data_pids_unknown);

    // A directory that cannot be made (a file is in the way; root too is refused).
    std::ofstream(top_ + "/file") << "x";
    const std::string nodir = st::change(top_ + "/file/rondel", [](st::Record &, const st::Loaded &) {});
    // The cause stands in parentheses at the end. It is cut off here to compare the fixed part
    // exactly, and looked for on its own below.
    EXPECT_EQ(nodir.substr(0, nodir.find(" (")), "card-state record " + top_ +
                                                     "/file/rondel/card-state not updated: cannot create " + top_ +
                                                     "/file/rondel")
        << nodir;
    EXPECT_NE(nodir.find("Not a directory"), std::string::npos) << nodir;
}

TEST_F(StateDir, ReadOnlyDirectoryLeavesTheRecordAsItWas) {
    if (geteuid() == 0) GTEST_SKIP() << "root writes into a read-only directory";
    fs::create_directories(dir_);
    // The record has to exist before the directory loses its write permission, otherwise there
    // would be nothing to find unchanged at the end.
    ASSERT_EQ(st::change(dir_,
                         [](st::Record &r, const st::Loaded &) {
                             r.filter = st::Filter{"mac", {"varo[3]", t0}};
                         }),
              "");
    // Mode 0555 still allows listing the directory and opening files in it, but not creating,
    // renaming or removing any.
    ASSERT_EQ(chmod(dir_.c_str(), 0555), 0);
    const std::string warning = st::change(dir_, [](st::Record &r, const st::Loaded &) { r.filter.reset(); });
    EXPECT_NE(warning.find(dir_ + "/card-state not updated"), std::string::npos) << warning;
    EXPECT_NE(warning.find("Permission denied"), std::string::npos) << warning;
    // Needed for the teardown too, which could not delete the files in a directory without write
    // permission. The checks before it are EXPECTs, so this line is reached even when one of them
    // fails.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    EXPECT_TRUE(st::load(dir_).record.filter) << "left as it was";
}

// An empty variable counts like one that is not set and gives the default, not an empty path. The
// environment is shared by the whole process, so the variable is removed again and does not reach
// tests that run later.
TEST(CardState, DirectoryFromTheEnvironment) {
    setenv("RONDEL_STATE_DIR", "/tmp/somewhere", 1);
    EXPECT_EQ(st::directory(), "/tmp/somewhere");
    setenv("RONDEL_STATE_DIR", "", 1);
    EXPECT_EQ(st::directory(), "/run/rondel");
    unsetenv("RONDEL_STATE_DIR");
    EXPECT_EQ(st::directory(), "/run/rondel");
    EXPECT_EQ(st::record_path("/run/rondel"), "/run/rondel/card-state");
}

// PID 256 is registered twice, first as mpe and then as streaming. One release takes only the
// first of them and returns it, so two releases are needed to clear the PID. A PID that is not
// listed, here 300, gives no value and leaves the list as it is.
TEST(CardState, ReleaseTakesTheFirstEntryOfThePid) {
    st::Record r = full_record();
    const auto first = r.release_pid(256);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->encapsulation, "mpe");
    ASSERT_EQ(r.data_pids.size(), 2u);
    EXPECT_EQ(r.data_pids[0].encapsulation, "streaming");
    EXPECT_FALSE(r.release_pid(300));
    EXPECT_EQ(r.data_pids.size(), 2u);
}

} // namespace

// /proc/net/dev as the kernel writes it: two header lines, then one line per
// interface, the name right-aligned before its colon, the receive counters
// (bytes, packets, errs, drop, ...) before the transmit ones.
TEST(InterfaceCounters, ReadsTheReceiveHalfOfTheNamedInterfaceOnly) {
    // The receive and transmit counters of ovexd differ, with errors 3 against 9 and drops 4
    // against 9, so reading the wrong half shows. The byte count is the largest 64-bit value, and
    // in the row its name is followed by a colon and a space.
    const std::string table =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n"
        "    lo:     960      12    0    0    0     0          0         0      960      12    0    0    0     0 "
        "      0          0\n"
        " ovexd: 18446744073709551615 70000 3 4    5     6          7         8      100       2    9    9    9     9 "
        "      9          9\n"
        "ovexd0:       1       2    3    4    0     0          0         0        0       0    0    0    0     0 "
        "      0          0\n";
    // ovexd is also the beginning of ovexd0, so the name must match up to the colon. A match on
    // the beginning alone could return the counters of the wrong interface.
    const auto c = st::parse_net_dev(table, "ovexd");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->name, "ovexd");
    EXPECT_EQ(c->rx_bytes, 18446744073709551615u); // 64-bit, not truncated
    EXPECT_EQ(c->rx_packets, 70000u);
    EXPECT_EQ(c->rx_errors, 3u);
    EXPECT_EQ(c->rx_dropped, 4u);

    const auto lo = st::parse_net_dev(table, "lo");
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->rx_packets, 12u);

    struct Row {
        const char *what, *text;
    };
    // A line that is not fully sound gives no result, not one with zeros in it. The short row has
    // 15 counters where 16 are due: only a transmit counter is missing, and it is refused all the
    // same. 18446744073709551616 is one above the largest 64-bit value and must not wrap to 0.
    for (const Row &row : {Row{"absent", "  eth0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
                           Row{"a prefix of another name", "ovexd0: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
                           Row{"too few counters", " ovexd: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15\n"},
                           Row{"not a number", " ovexd: 1 x 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
                           Row{"beyond 64 bits", " ovexd: 1 18446744073709551616 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"},
                           Row{"empty", ""}})
        EXPECT_FALSE(st::parse_net_dev(row.text, "ovexd")) << row.what;
}

// Reads the table of the running kernel, so only the presence of the interface and its name can be
// checked, not the counters. A table that cannot be opened and an interface that is not in it both
// give an empty result.
TEST(InterfaceCounters, ReadsTheKernelTableAndSaysWhenItCannot) {
    // Every namespace has lo.
    const auto lo = st::read_interface_counters("lo");
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->name, "lo");
    EXPECT_FALSE(st::read_interface_counters("ovexd", "/nonexistent/net/dev"));
    EXPECT_FALSE(st::read_interface_counters("no-such-interface-here"));
}
