// varo's files end to end: channel and favorites files edited under their
// lock, and the channel formats through libdvbv5 and back (the dvbv5 file also
// through dvb-format-convert, Debian dvb-tools).
#include <sys/file.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "varo_run.h"

namespace {

using namespace varo_run;

// ---- channel file -------------------------------------------------------------------------------

TEST_F(ChannelFileTest, AddShowRemove) {
    // The numbers checked in this test follow positions: the first program of transponder 2 is
    // 201, the second 202, and the first of transponder 1 is 101. Nothing else identifies an entry
    // on the command line, so a removal changes the numbers of the entries behind it.
    const std::string f = make();
    json j = show(f);
    // The size is asserted before indexing because a failed ASSERT ends the test, while operator[]
    // past the end of a non-const json array would quietly grow it with nulls.
    ASSERT_EQ(j.at("transponders").size(), 2u);
    EXPECT_EQ(j["transponders"][0].at("frequency_khz"), 11362000);
    const json &t2 = j["transponders"][1];
    EXPECT_EQ(t2.at("number"), 2);
    EXPECT_EQ(t2.at("transport_id"), 1101);
    ASSERT_EQ(t2.at("programs").size(), 2u);
    EXPECT_EQ(t2["programs"][0].at("number"), 201);
    EXPECT_EQ(t2["programs"][0].at("name"), "Das Erste");
    // PIDs come out of the JSON as plain numbers, so 0x100 here is the same value that the VDR
    // export further down prints as 256.
    EXPECT_EQ(t2["programs"][0].at("video_pid"), 0x100);
    EXPECT_EQ(t2["programs"][1].at("number"), 202);
    EXPECT_EQ(t2["programs"][1].at("type"), "radio");
    ASSERT_EQ(t2.at("data_channels").size(), 1u);
    // Data channels are numbered apart from programs: 201 is both a program and a data channel on
    // this transponder. That is why the remove command has to be told which kind it takes.
    EXPECT_EQ(t2["data_channels"][0].at("number"), 201);
    EXPECT_EQ(t2["data_channels"][0].at("pid"), 0x1ff0);

    const Outcome human = run({"channels", "show", f});
    EXPECT_NE(human.out.find("  201  TV    \"Das Erste\""), std::string::npos) << human.out;

    // A remove says what it removed; repeated by accident with --name it
    // does not take the entry that moved up into the gap.
    const Outcome removed = run({"channels", "remove", f, "program", "201", "--name", "Das Erste"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed program 201 \"Das Erste\" from " + f + "; the entries after it moved up\n");
    // The same command now points at another entry: with "Das Erste" gone, the former 202 has
    // become 201. Without the name check this repeat would delete "Bayern 3".
    const Outcome again = run({"channels", "remove", f, "program", "201", "--name", "Das Erste"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "varo: program 201 of " + f + " is \"Bayern 3\", not \"Das Erste\"; nothing removed\n");
    // Status 64 marks a command line that is wrong in itself, while status 1 above marks a
    // well-formed request that the file's contents do not allow.
    EXPECT_EQ(run({"channels", "remove", f, "data", "201", "--name", "x"}).status, 64) << "a data channel has no name";
    const Outcome tr = run({"channels", "remove", f, "transponder", "1", "--json"});
    EXPECT_EQ(tr.status, 0) << tr.err;
    // The whole document is compared, so an extra key would fail as well: a removed transponder is
    // reported by its number and has no name key.
    EXPECT_EQ(tr.doc(), (json{{"removed", "transponder"}, {"number", 1}, {"file", f}}));
    // Assigning to j replaces the document that t2 refers into, so t2 must not be used from here
    // on.
    j = show(f);
    ASSERT_EQ(j.at("transponders").size(), 1u);
    EXPECT_EQ(j["transponders"][0].at("number"), 1) << "renumbered";
    ASSERT_EQ(j["transponders"][0].at("programs").size(), 1u);
    // Removing transponder 1 moved transponder 2 into its place, and its programs follow: "Bayern
    // 3" was 202, then 201, and is now 101.
    EXPECT_EQ(j["transponders"][0]["programs"][0].at("number"), 101);
    EXPECT_EQ(j["transponders"][0]["programs"][0].at("name"), "Bayern 3");

    // At this point the file holds one transponder (12188 V, 27500) with one radio program and a
    // data channel on PID 0x1FF0. The rows below are built against exactly that content, so a
    // change to the removals above changes what they hit.
    const std::string kept = read_text(f);
    // Rows with status 1 clash with what the file holds: an entry that is missing or one that is
    // there already. Rows with status 64 lack something the command itself needs, such as a name
    // or the audio PID of a radio program.
    const struct {
        Lines args;
        int status;
        const char *says;
    } refused[] = {
        {{"channels", "remove", f, "program", "105"}, 1, "no program 105"},
        {{"channels", "add", f, "transponder", "-f", "12188", "-s", "27500", "-p", "V"}, 1, "holds that transponder"},
        {{"channels", "add", f, "program", "-T", "7", "--name", "x", "--video-pid", "1"}, 1, "no transponder 7"},
        {{"channels", "add", f, "program", "-T", "1", "--name", "Bayern 3", "--radio", "--audio-pid", "501",
          "--service-id", "28107"},
         1,
         "holds that program already: 101 \"Bayern 3\""},
        {{"channels", "add", f, "data", "-T", "1", "--pid", "0x1ff0"},
         1,
         "data channel on PID 0x1FF0 of transponder 1"},
        {{"channels", "add", f, "program", "-T", "1", "--name", "", "--video-pid", "1"}, 64, "needs a name"},
        {{"channels", "add", f, "program", "-T", "1", "--name", "R", "--radio"}, 64, "radio program needs --audio-pid"},
    };
    for (const auto &row : refused) {
        SCOPED_TRACE(row.says);
        const Outcome o = run(row.args);
        EXPECT_EQ(o.status, row.status);
        EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
        // Comparing the raw bytes, rather than the shown JSON, also catches a refused command that
        // rewrote the file with equal entries.
        EXPECT_EQ(read_text(f), kept);
    }
    // The same program once more, but with another audio PID, is another entry.
    EXPECT_EQ(run({"channels", "add", f, "program", "-T", "1", "--name", "Bayern 3", "--radio", "--audio-pid", "502",
                   "--service-id", "28107"})
                  .status,
              0);
}

TEST_F(ChannelFileTest, ParallelEditsAreAllKeptUnderTheFileLock) {
    // The transponder is added alone and first, so that each parallel add below finds transponder
    // 1 in place and they compete for the programs only.
    const std::string f = path("par.bin");
    ASSERT_EQ(run({"channels", "add", f, "transponder", "-f", "12188", "-s", "27500", "-p", "V"}).status, 0);
    write("scenario.json", locked_card);
    std::vector<pid_t> pids;
    // All twenty are started before the first is waited for, so their edits can overlap. Names P0
    // to P19 and audio PIDs 0x100 to 0x113 differ, so none can be refused as a duplicate, and each
    // process has an error file of its own to be read on failure.
    for (int i = 0; i < 20; ++i)
        pids.push_back(start({"channels", "add", f, "program", "-T", "1", "--name", "P" + std::to_string(i), "--radio",
                              "--audio-pid", std::to_string(0x100 + i)},
                             "err" + std::to_string(i)));
    for (std::size_t i = 0; i < pids.size(); ++i)
        EXPECT_EQ(exit_status(pids[i]), 0) << read_text(path("err" + std::to_string(i)));
    const json shown = show(f);
    ASSERT_EQ(shown.at("transponders").size(), 1u);
    // An edit is lost when two processes read the same old file and the later write replaces the
    // earlier one. Each lost edit would take one name out of this set, leaving fewer than 20.
    std::set<std::string> names;
    for (const json &p : shown["transponders"][0].at("programs")) names.insert(p.at("name").get<std::string>());
    EXPECT_EQ(names.size(), 20u) << "no edit lost";

    // Another program holds the lock: --no-wait fails at once, a wait ends
    // when it is let go, and one that is never let go ends after the wait.
    const std::string before = read_text(f);
    // There is no O_CREAT, so this works only because the edits above left the lock file behind.
    // O_CLOEXEC matters too: a flock belongs to the open file, and a program started below that
    // inherited the descriptor would keep the lock alive after close(held).
    const int held = open((f + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const Lines add_one = {"channels", "add",  f,         "program",     "-T", "1",
                           "--name",   "Late", "--radio", "--audio-pid", "600"};
    Lines no_wait = add_one;
    // The option goes in front of the subcommand, not among the arguments of "add".
    no_wait.insert(no_wait.begin(), "--no-wait");
    const Outcome refused = run(no_wait);
    // Status 75 is the conventional code for a temporary failure: the same command may succeed
    // later, unlike those that end with 1, 64 or 65.
    EXPECT_EQ(refused.status, 75);
    EXPECT_EQ(refused.err, "varo: " + f + " is locked by another program (--no-wait)\n");
    // Only a lower bound is checked, so a slow machine cannot fail the test, and the steady clock
    // keeps a change of the system time out of the measurement.
    const auto start_time = std::chrono::steady_clock::now();
    const Outcome timed_out = run(add_one);
    EXPECT_EQ(timed_out.status, 75);
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(5));
    // Two lines are expected in this order: the notice when the wait begins and the reason when it
    // ends. The --no-wait run above prints a single line because it never waits.
    EXPECT_EQ(timed_out.err, "varo: waiting for the lock on " + f + " held by another program\nvaro: the lock on " + f +
                                 " was not obtained within 5 seconds; another program holds it\n");
    EXPECT_EQ(read_text(f), before);

    // This one is started in the background, because the test itself holds the lock and has to go
    // on to release it.
    const pid_t waiting = start(add_one, "waited");
    // Let go once it waits: its line says it found the lock taken.
    const std::string waits = "varo: waiting for the lock on " + f + " held by another program\n";
    // The 30 seconds only keep the loop from hanging. Normally the notice ends it at once, and a
    // program that gives up after its own 5 seconds ends it through still_running.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (read_text(path("waited")) != waits && still_running(waiting) && std::chrono::steady_clock::now() < deadline)
        usleep(1000);
    EXPECT_EQ(read_text(path("waited")), waits);
    // This has to be compared before the lock is released, since the waiting program may write at
    // any moment after that.
    EXPECT_EQ(read_text(f), before) << "nothing written while the lock is held";
    // Closing the one descriptor of this open file drops the flock. It must happen within the 5
    // seconds the program waits, which is why the loop above polls every millisecond.
    close(held);
    EXPECT_EQ(exit_status(waiting), 0);
    EXPECT_EQ(read_text(path("waited")), "varo: waiting for the lock on " + f + " held by another program\n");
    // The 20 parallel programs and one "Late" make 21. The refused run and the timed-out run asked
    // for the same program, so had either written it, the last add would have met a duplicate.
    EXPECT_EQ(show(f).at("transponders")[0].at("programs").size(), 21u);
}

// Each row gives a command a file it cannot use. It must end with a message on stderr, an empty
// stdout and the file unchanged byte for byte, also for commands that would otherwise write to it.
TEST_F(ChannelFileTest, FilesOfAnotherKindAreRefusedAndLeftAlone) {
    const std::string channels = make();
    ASSERT_EQ(run({"favorites", "add", path("fav.bin"), channels, "201"}).status, 0);
    const std::string favorites = path("fav.bin");
    // Each of the three files breaks at a different point: five bytes are fewer than the six of
    // the signature "VARO71", a hundred x's are long enough but carry no signature, and the third
    // has the signature but only 56 bytes in all.
    write("short.bin", "VARO7");
    write("other.bin", std::string(100, 'x'));
    write("header.bin", std::string("VARO71") + std::string(50, '\0'));
    const struct {
        Lines args;
        // An empty name stands for a file that does not exist. It selects status 1 instead of 65
        // and skips the comparison of contents, as there is nothing to read.
        std::string file;
        std::string says;
    } cases[] = {
        {{"channels", "show", favorites}, favorites, "is a favorites file, not a channel file"},
        {{"channels", "add", favorites, "transponder", "-f", "11000", "-s", "27500", "-p", "H"},
         favorites,
         "is a favorites file"},
        {{"favorites", "show", channels}, channels, "is a channel file, not a favorites file"},
        {{"favorites", "add", channels, channels, "201"}, channels, "is a channel file"},
        {{"channels", "show", path("short.bin")}, path("short.bin"), "not a channel file"},
        {{"channels", "show", path("other.bin")}, path("other.bin"), "no VARO71 signature"},
        {{"channels", "show", path("header.bin")}, path("header.bin"), "too short"},
        {{"favorites", "show", path("other.bin")}, path("other.bin"), "not a favorites file"},
        {{"channels", "show", path("none.bin")}, "", "cannot open channel file"},
        {{"channels", "export", favorites, path("out.conf"), "-F", "dvbv5"}, favorites, "is a favorites file"},
    };
    for (const auto &c : cases) {
        // The trace uses the first three arguments, so a new row needs at least that many.
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const std::string before = c.file.empty() ? "" : read_text(c.file);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.file.empty() ? 1 : 65) << "a file of the wrong kind is a data error";
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        if (!c.file.empty()) {
            EXPECT_EQ(read_text(c.file), before);
        }
    }
    // The export row names out.conf as its target: a refused export must not leave an empty or
    // partial output file there.
    EXPECT_FALSE(fs::exists(path("out.conf")));
}

TEST_F(ChannelFileTest, FavoritesAddShowRemove) {
    const std::string channels = make();
    const std::string fav = path("fav.bin");
    // The order of the adds fixes the numbering used below: 201 becomes favorite 1 and 202 becomes
    // favorite 2.
    for (const char *n : {"201", "202"}) ASSERT_EQ(run({"favorites", "add", fav, channels, n}).status, 0);
    const Outcome twice = run({"favorites", "add", fav, channels, "201"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "varo: " + fav + " holds that program already: favorite 1 \"Das Erste\"\n");
    // The file size is fixed by its entry count: 10 bytes in front and 132 for each favorite, so
    // 274 for two. It also shows that the refused duplicate added nothing.
    EXPECT_EQ(fs::file_size(fav), 10u + 2 * 132);
    json j = run({"favorites", "show", fav, "--json"}).doc();
    ASSERT_EQ(j.at("favorites").size(), 2u);
    EXPECT_EQ(j["favorites"][1].at("name"), "Bayern 3");
    // The show command was given the favorites file alone, so the transponder's data has to be
    // stored with the favorite and not looked up in the channel file.
    EXPECT_EQ(j["favorites"][1].at("transponder").at("frequency_khz"), 12188000);

    // A remove names what it removed; --name keeps a repeated one from
    // taking the favorite that moved up into the gap.
    const Outcome removed = run({"favorites", "remove", fav, "1", "--name", "Das Erste"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed favorite 1 \"Das Erste\" from " + fav + "\n");
    const Outcome again = run({"favorites", "remove", fav, "1", "--name", "Das Erste"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "varo: favorite 1 of " + fav + " is \"Bayern 3\", not \"Das Erste\"; nothing removed\n");
    j = run({"favorites", "show", fav, "--json"}).doc();
    ASSERT_EQ(j.at("favorites").size(), 1u);
    EXPECT_EQ(j["favorites"][0].at("name"), "Bayern 3");
    // One favorite is left, so number 2 no longer exists, though it did before the first removal.
    EXPECT_EQ(run({"favorites", "remove", fav, "2"}).status, 1);
    EXPECT_EQ(run({"favorites", "add", fav, channels, "299"}).status, 1);
}

TEST_F(NamedChannelsTest, ShowFiltersByNameTransponderAndKind) {
    // The expectations depend on what this file holds, as the row without a filter lists it:
    // programs 101 and 102 on transponder 1, 201 and 202 on transponder 2, and one data channel on
    // transponder 2.
    const std::string f = make_named();
    using Entries = std::vector<std::pair<unsigned, std::vector<unsigned>>>; // transponder: program numbers
    // Names match in part and without regard to case. A name filter drops data channels and
    // transponders with no match, so "zdf" gives an empty list and still status 0. A transponder
    // asked for by number stays listed even when empty, as with transponder 1 and kind data.
    // Number 3 does not exist and gives 1; 0, "x" and kind "film" are usage errors.
    const struct {
        Lines filter;
        int status;
        Entries entries;
        std::vector<unsigned> data; // transponders whose data channel is listed
    } rows[] = {
        {{}, 0, {{1, {101, 102}}, {2, {201, 202}}}, {2}},
        {{"--name", "erste"}, 0, {{1, {101}}, {2, {201}}}, {}},
        {{"--name", "ERSTE", "--transponder", "2"}, 0, {{2, {201}}}, {}},
        {{"--name", "rte"}, 0, {{1, {102}}}, {}},
        {{"--kind", "radio"}, 0, {{2, {202}}}, {}},
        {{"--kind", "TV"}, 0, {{1, {101, 102}}, {2, {201}}}, {}},
        {{"--kind", "data"}, 0, {{2, {}}}, {2}},
        {{"-T", "1"}, 0, {{1, {101, 102}}}, {}},
        {{"--transponder", "1", "--kind", "data"}, 0, {{1, {}}}, {}},
        {{"--name", "zdf"}, 0, {}, {}},
        {{"--transponder", "3"}, 1, {}, {}},
        {{"--kind", "film"}, 64, {}, {}},
        {{"--transponder", "x"}, 64, {}, {}},
        {{"--transponder", "0"}, 64, {}, {}},
    };
    for (const auto &row : rows) {
        Lines args = {"channels", "show", f, "--json"};
        args.insert(args.end(), row.filter.begin(), row.filter.end());
        SCOPED_TRACE(::testing::PrintToString(row.filter));
        const Outcome o = run(args);
        ASSERT_EQ(o.status, row.status) << o.err;
        // Refused rows print nothing on stdout even with --json, so there is no document to parse
        // and the row ends here.
        if (row.status != 0) {
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err.rfind("varo: ", 0), 0u) << o.err;
            continue;
        }
        Entries got;
        std::vector<unsigned> data;
        // The document is kept in a variable because the loops hold references into it; a
        // temporary would be gone before the loop body runs.
        const json doc = o.doc();
        for (const json &t : doc.at("transponders")) {
            got.push_back({t.at("number").get<unsigned>(), {}});
            for (const json &p : t.at("programs")) got.back().second.push_back(p.at("number").get<unsigned>());
            if (!t.at("data_channels").empty()) data.push_back(t.at("number").get<unsigned>());
        }
        // These are vectors, so the order of transponders and programs is checked along with their
        // presence.
        EXPECT_EQ(got, row.entries) << o.out;
        EXPECT_EQ(data, row.data);
    }
    // The rows above go through --json; this run checks that the filter applies to the readable
    // listing too.
    const Outcome text = run({"channels", "show", f, "--name", "bayern"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Bayern 3"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Das Erste"), std::string::npos) << text.out;
}

// ---- conversion through libdvbv5 ---------------------------------------------------------------------

bool have_program(const char *name) {
    // The name goes into the shell command unquoted, so it must be a single plain word. "command
    // -v" gives 0 when the shell finds the program, and a failure of system() itself counts as not
    // found.
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The fields a conversion must keep, per program: frequency, symbol rate,
// polarization, service id, video and audio PIDs.
std::set<std::string> kept_fields(const json &shown, bool first_audio_only = false) {
    // Each program becomes one string and the strings go into a set, so two files compare equal
    // whatever their order or numbering. Numbers are left out on purpose: transponder 2 of the
    // original comes back as transponder 1. Transponders without programs add nothing, and a
    // program listed twice would count once.
    std::set<std::string> out;
    for (const json &t : shown.at("transponders"))
        for (const json &p : t.at("programs"))
            out.insert(std::to_string(t.at("frequency_khz").get<unsigned>()) + " " +
                       std::to_string(t.at("symbol_rate_ksps").get<unsigned>()) + " " +
                       t.at("polarization").get<std::string>() + " sid " +
                       std::to_string(p.at("program").get<unsigned>()) + " v " + p.at("video_pid").dump() + " a " +
                       (first_audio_only ? p.at("audio_pids").at(0).dump() : p.at("audio_pids").dump()) + " " +
                       p.at("name").get<std::string>());
    return out;
}

TEST_F(ChannelFileTest, Dvbv5RoundTripThroughDvbFormatConvert) {
    // The test is skipped rather than failed where the tool is absent, so a run without it says
    // nothing about this conversion.
    if (!have_program("dvb-format-convert")) GTEST_SKIP() << "dvb-format-convert (dvb-tools) is not installed";
    const std::string f = make();
    const json original = show(f);
    const Outcome e = run({"channels", "export", f, path("out.conf"), "--format", "dvbv5"});
    ASSERT_EQ(e.status, 0) << e.err;
    // The paths are pasted into a shell command without quotes, so the test directory must not
    // contain spaces or shell characters.
    const std::string convert =
        "dvb-format-convert -I DVBV5 -O DVBV5 " + path("out.conf") + " " + path("back.conf") + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(convert.c_str()), 0);
    const std::string back = read_text(path("back.conf"));
    // The frequency stays in kHz, but the symbol rate is written in symbols per second: 27500
    // kSym/s becomes 27500000. The audio PIDs 257 and 258 are decimal and separated by a space.
    EXPECT_NE(back.find("FREQUENCY = 12188000"), std::string::npos) << back;
    EXPECT_NE(back.find("SYMBOL_RATE = 27500000"), std::string::npos);
    EXPECT_NE(back.find("POLARIZATION = VERTICAL"), std::string::npos);
    EXPECT_NE(back.find("SERVICE_ID = 28106"), std::string::npos);
    EXPECT_NE(back.find("AUDIO_PID = 257 258"), std::string::npos);

    // The import reads what the external tool wrote, not varo's own export, so the two sides
    // cannot merely agree on a shared mistake.
    const Outcome i = run({"channels", "import", path("back.conf"), path("new.bin"), "-F", "dvbv5"});
    ASSERT_EQ(i.status, 0) << i.err;
    const json imported = show(path("new.bin"));
    EXPECT_EQ(kept_fields(imported), kept_fields(original));
    ASSERT_EQ(imported.at("transponders").size(), 1u) << "a transponder without programs has no dvbv5 entry";
    // The data channel has to survive an outside tool that rewrote the file, together with its PID
    // and encapsulation and the transport id of its transponder.
    ASSERT_EQ(imported["transponders"][0].at("data_channels").size(), 1u);
    EXPECT_EQ(imported["transponders"][0]["data_channels"][0].at("pid"), 0x1ff0);
    EXPECT_EQ(imported["transponders"][0]["data_channels"][0].at("encapsulation"), "mpe");
    EXPECT_EQ(imported["transponders"][0].at("transport_id"), 1101);

    // Importing again adds nothing.
    ASSERT_EQ(run({"channels", "import", path("back.conf"), path("new.bin"), "-F", "dvbv5"}).status, 0);
    // An import merges into an existing file. Entries that are there already are passed over with
    // status 0, whereas "channels add" refuses a duplicate with status 1.
    EXPECT_EQ(show(path("new.bin")), imported);

    // - is standard output for export and standard input for import; the report goes to stderr.
    const Outcome piped = run({"channels", "export", f, "-", "--format", "dvbv5"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, read_text(path("out.conf")));
    EXPECT_EQ(piped.err.rfind("Wrote ", 0), 0u) << piped.err;
    EXPECT_NE(piped.err.find(" to - (dvbv5)"), std::string::npos) << piped.err;
    // With "-" the channel data takes stdout, so even the JSON report moves to stderr; mixed into
    // one stream, neither could be parsed.
    const Outcome piped_json = run({"channels", "export", f, "-", "--format", "dvbv5", "--json"});
    EXPECT_EQ(piped_json.out, piped.out);
    EXPECT_SCHEMA(piped_json.err, "varo-channels-export");
    // This setting feeds the file to the runs that follow, so it is cleared right after this one
    // and before an ASSERT could end the test.
    stdin_from_ = path("out.conf");
    const Outcome from_stdin = run({"channels", "import", "-", path("stdin.bin"), "-F", "dvbv5", "--json"});
    stdin_from_.clear();
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(kept_fields(show(path("stdin.bin"))), kept_fields(original));
    EXPECT_EQ(files().count("stdin.bin"), 1u);
}

TEST_F(ChannelFileTest, ZapAndVdrThroughLibdvbv5) {
    const std::string f = make();
    const json original = show(f);
    // The data channel has no place in a zap or VDR line: the count says so.
    for (const char *format : {"zap", "vdr"}) {
        SCOPED_TRACE(format);
        const Outcome x = run({"channels", "export", f, path(std::string("out.") + format), "-F", format, "--json"});
        ASSERT_EQ(x.status, 0) << x.err;
        // The source has two programs and one data channel. The format takes both programs, so the
        // report reads 2 written, 0 data channels and 1 left out.
        EXPECT_EQ(x.doc().at("programs"), 2);
        EXPECT_EQ(x.doc().at("data_channels"), 0);
        EXPECT_EQ(x.doc().at("left_out"), 1);
        const Outcome human = run({"channels", "export", f, path(std::string("out.") + format), "-F", format});
        EXPECT_NE(human.out.find("\n1 data channels left out: the " + std::string(format) + " format has no place"),
                  std::string::npos)
            << human.out;
    }
    ASSERT_EQ(run({"channels", "export", f, path("out.zap"), "-F", "zap"}).status, 0);
    // libdvbv5's zap reader takes no polarization: the import says so and changes nothing ...
    const Outcome refused = run({"channels", "import", path("out.zap"), path("new.bin"), "-F", "zap"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--polarization"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(path("new.bin")));
    // ... and takes it from the command line.
    const Outcome zap = run({"channels", "import", path("out.zap"), path("new.bin"), "-F", "zap", "-p", "V"});
    // Here the polarization comes from -p, not from the file, so it holds for the lines as a
    // group. It fits because both programs are on the same vertical transponder.
    ASSERT_EQ(zap.status, 0) << zap.err;
    // A zap line has room for one audio PID.
    EXPECT_EQ(kept_fields(show(path("new.bin")), true), kept_fields(original, true));

    ASSERT_EQ(run({"channels", "export", f, path("out.vdr"), "-F", "vdr"}).status, 0);
    std::istringstream vdr(read_text(path("out.vdr")));
    std::vector<Lines> rows;
    // Each line is split at its colons. Field 9 is read below, which is why at least 10 fields are
    // asserted first.
    for (std::string line; std::getline(vdr, line);) {
        if (line.empty()) continue;
        Lines fields;
        std::stringstream s(line);
        for (std::string field; std::getline(s, field, ':');) fields.push_back(field);
        rows.push_back(fields);
    }
    ASSERT_EQ(rows.size(), 2u);
    ASSERT_GE(rows[0].size(), 10u);
    EXPECT_EQ(rows[0][0], "Das Erste");
    EXPECT_EQ(rows[0][1], "12188");                     // MHz
    EXPECT_NE(rows[0][2].find('V'), std::string::npos); // vertical
    EXPECT_EQ(rows[0][4], "27500");                     // kSym/s
    EXPECT_EQ(rows[0][5], "256");                       // video
    EXPECT_EQ(rows[0][6], "257,258");                   // audio
    EXPECT_EQ(rows[0][9], "28106");                     // service id
}

TEST_F(VaroTest, ImportSkipsWhatIsNotDvbSAndRefusesPidsPastThirteenBits) {
    // Only the third section is satellite, so one program is imported and two are counted as
    // skipped without failing the import. The units differ as well: the terrestrial and cable
    // frequencies are in Hz, the satellite one is in kHz and arrives unchanged as 12000000.
    write("mixed.conf", "[Terrestrial]\n\tSERVICE_ID = 1\n\tVIDEO_PID = 100\n\tAUDIO_PID = 101\n"
                        "\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 498000000\n\tBANDWIDTH_HZ = 8000000\n\n"
                        "[Cable]\n\tSERVICE_ID = 2\n\tAUDIO_PID = 102\n\tDELIVERY_SYSTEM = DVBC/ANNEX_A\n"
                        "\tFREQUENCY = 346000000\n\tSYMBOL_RATE = 6900000\n\n"
                        "[Sat]\n\tSERVICE_ID = 3\n\tAUDIO_PID = 103\n\tDELIVERY_SYSTEM = DVBS2\n"
                        "\tFREQUENCY = 12000000\n\tSYMBOL_RATE = 22000000\n\tPOLARIZATION = VERTICAL\n");
    const Outcome o = run({"channels", "import", path("mixed.conf"), path("new.bin"), "-F", "dvbv5", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.doc().at("programs"), 1);
    EXPECT_EQ(o.doc().at("skipped"), 2);
    const json shown = run({"channels", "show", path("new.bin"), "--json"}).doc();
    ASSERT_EQ(shown.at("transponders").size(), 1u);
    EXPECT_EQ(shown["transponders"][0].at("frequency_khz"), 12000000);
    EXPECT_EQ(shown["transponders"][0].at("programs")[0].at("program"), 3);

    // libdvbv5 overruns a buffer of its own on a long enumerated value: the
    // import refuses such a line before libdvbv5 reads the file.
    write("long.conf", "[Sat]\n\tAUDIO_PID = 103\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 12000000\n"
                       "\tSYMBOL_RATE = 22000000\n\tPOLARIZATION = " +
                           std::string(64, 'A') + "\n");
    const Outcome long_value = run({"channels", "import", path("long.conf"), path("long.bin"), "-F", "dvbv5"});
    EXPECT_EQ(long_value.status, 65);
    EXPECT_EQ(long_value.err, "varo: " + path("long.conf") +
                                  " line 6: a value of 64 bytes for POLARIZATION is not a "
                                  "dvbv5 value (libdvbv5 would overrun its buffer); nothing imported\n");
    EXPECT_FALSE(fs::exists(path("long.bin")));

    // libdvbv5 reads a PID as any 16-bit number: the import refuses the file.
    for (const std::string line : {"Big:12188000:V:27500:8192:257:1\n", "Big:12188000:V:27500:256:65535:1\n"}) {
        // A PID has 13 bits, so 8191 is the highest. The first line exceeds it by one in the video
        // field, the second puts the largest 16-bit number in the audio field.
        SCOPED_TRACE(line);
        write("big.zap", line);
        // The polarization is given here, so the refusal cannot be the one about a missing
        // polarization that the zap import makes first elsewhere.
        const Outcome big = run({"channels", "import", path("big.zap"), path("big.bin"), "-F", "zap", "-p", "V"});
        EXPECT_EQ(big.status, 1);
        EXPECT_NE(big.err.find("above 8191; nothing imported"), std::string::npos) << big.err;
        EXPECT_FALSE(fs::exists(path("big.bin")));
    }
}

TEST_F(ChannelFileTest, ReplacedFilesKeepTheirMode) {
    const std::string f = make();
    const std::string fav = path("fav.bin");
    ASSERT_EQ(run({"favorites", "add", fav, f, "201"}).status, 0);
    ASSERT_EQ(run({"status", "--prometheus", path("varo.prom")}).status, 0);
    // Each row runs twice, once per mode; the second command differs where a
    // repeat would be refused.
    const struct {
        // The rows share the channel file and build on each other: the second adds two
        // transponders, and the third removes number 1 twice, which works because the entries move
        // up after the first removal.
        std::string file;
        Lines first, second;
    } rows[] = {
        {fav, {"favorites", "add", fav, f, "202"}, {"favorites", "remove", fav, "1"}},
        {f,
         {"channels", "add", f, "transponder", "-f", "10700", "-s", "22000", "-p", "H"},
         {"channels", "add", f, "transponder", "-f", "10800", "-s", "22000", "-p", "H"}},
        {f, {"channels", "remove", f, "transponder", "1"}, {"channels", "remove", f, "transponder", "1"}},
        {path("varo.prom"),
         {"status", "--prometheus", path("varo.prom")},
         {"status", "--prometheus", path("varo.prom")}},
        {path("out.zap"),
         {"channels", "export", f, path("out.zap"), "-F", "zap"},
         {"channels", "export", f, path("out.zap"), "-F", "zap"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first[0] + " " + row.first[1]);
        // The zap file does not exist yet, so an empty one is made to give the export a mode to
        // keep.
        if (!fs::exists(row.file)) write(fs::path(row.file).filename(), "");
        // Both modes are unusual for a new file: under the common umask 022 it would get 0644, and
        // a private temporary file 0600. Finding 0640 or 0604 afterwards therefore means the mode
        // was carried over when the file was replaced.
        for (const fs::perms mode : {fs::perms(0640), fs::perms(0604)}) {
            fs::permissions(row.file, mode);
            const Outcome o = run(mode == fs::perms(0640) ? row.first : row.second);
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(fs::status(row.file).permissions(), mode);
        }
    }
}

} // namespace
