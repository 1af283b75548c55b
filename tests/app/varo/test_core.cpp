// varo's core in-process: the command line's value parsers, the lines that
// name a channel's PIDs, a card's result and the library's messages, and the
// area table through which every area adds its subcommands.
#include <cerrno>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli_failure.h"
#include "core/common.h"
#include "core/record_text.h"
#include "core/registration.h"
#include "core/values.h"

namespace {

using namespace cli;

// ---- values -------------------------------------------------------------------------

TEST(Values, Pid) {
    // A row with empty braces expects the text to be refused. 0x1FFF, which is 8191, is the
    // largest 13-bit PID, so 8192 is the first one out. A leading zero does not mean octal: "010"
    // is 10, not 8. Signs, leading blanks and trailing letters are refused too, although the C
    // library's number functions would let them pass.
    check_rows<std::uint16_t>({{"0", 0},
                               {"8191", 8191},
                               {"0x1FFF", 0x1FFF},
                               {"0X10", 16},
                               {"010", 10},
                               {"8192", {}},
                               {"0x2000", {}},
                               {"-1", {}},
                               {"+1", {}},
                               {" 1", {}},
                               {"12a", {}},
                               {"0x", {}},
                               {"", {}}},
                              parse_pid);
}

TEST(Values, NumberWithinItsBounds) {
    // Both bounds belong to the range: 6 and 10 pass, 5 and 11 do not. Hexadecimal is checked by
    // value, so 0xA passes as 10, while "6.0" is refused because only whole numbers count.
    check_rows<std::uint32_t>({{"5", {}}, {"6", 6}, {"10", 10}, {"0xA", 10}, {"11", {}}, {"ten", {}}, {"6.0", {}}},
                              [](const std::string &t) { return parse_number(t, 6, 10, "value"); });
    // The full 32-bit range. One above the maximum must be refused and not wrap round to 0, and
    // the twenty nines do not even fit in 64 bits, so an overflow while converting has to be
    // noticed as well.
    check_rows<std::uint32_t>({{"4294967295", 4294967295u}, {"4294967296", {}}, {"99999999999999999999", {}}},
                              [](const std::string &t) { return parse_number(t, 0, 0xFFFFFFFF, "value"); });
}

TEST(Values, MegahertzToKilohertz) {
    // The result is rounded to the nearest kilohertz: 11778.0004 MHz is 11778000.4 kHz and gives
    // 11778000, while 11778.0006 gives 11778001. The limits themselves pass, and one kilohertz
    // outside either of them fails. "nan" needs its own row because every ordering comparison with
    // it is false, so a plain test for too low or too high would let it through.
    check_rows<std::uint32_t>({{"11778", 11778000},
                               {"11778.5", 11778500},
                               {"11778.0004", 11778000},
                               {"11778.0006", 11778001},
                               {"1.1778e4", 11778000},
                               {"10000", 10000000},
                               {"13000", 13000000},
                               {"9999.999", {}},
                               {"13000.001", {}},
                               {"11778MHz", {}},
                               {"nan", {}},
                               {"inf", {}},
                               {"", {}}},
                              [](const std::string &t) { return parse_mhz(t, 10000, 13000, "frequency"); });
}

TEST(Values, Encapsulation) {
    // Names are taken in either case, two of them also have a long form, and the numbers 1 to 5
    // stand for themselves. Code 0 has no name to ask for, so it is refused like 6.
    check_rows<std::uint16_t>({{"piping", 1},
                               {"streaming", 2},
                               {"MPE", 3},
                               {"multiprotocol-encapsulation", 3},
                               {"carousel", 4},
                               {"data-carousel", 4},
                               {"sagem", 5},
                               {"1", 1},
                               {"5", 5},
                               {"0", {}},
                               {"6", {}},
                               {"dsmcc", {}}},
                              parse_encapsulation);
    // The way back from code to name never fails: a code outside 1 to 5 reads "unknown", and a
    // code with two names gives the short one, so 3 is "mpe".
    const struct {
        unsigned code;
        const char *name;
    } names[] = {{0, "unknown"}, {1, "piping"}, {3, "mpe"}, {5, "sagem"}, {6, "unknown"}};
    for (const auto &n : names) EXPECT_STREQ(encapsulation_name(n.code), n.name) << n.code;
}

TEST(Values, Polarization) {
    // Case is ignored, and either the first letter or the whole word will do.
    check_rows<SIGNAL_TYPE>({{"H", SIGNAL_HORIZONTAL},
                             {"h", SIGNAL_HORIZONTAL},
                             {"Horizontal", SIGNAL_HORIZONTAL},
                             {"v", SIGNAL_VERTICAL},
                             {"VERTICAL", SIGNAL_VERTICAL},
                             {"L", {}},
                             {"", {}}},
                            parse_polarization);
    EXPECT_STREQ(polarization_name(SIGNAL_VERTICAL), "V");
    EXPECT_STREQ(polarization_name(SIGNAL_HORIZONTAL), "H");
}

TEST(Values, Ipv4AndFilter) {
    // Each address goes from text to value and back, so a good one must come out exactly as it
    // went in. Four plain decimal parts of at most 255 are required, with nothing before, between
    // or after them.
    check_rows<std::string>({{"192.168.1.10", "192.168.1.10"},
                             {"0.0.0.0", "0.0.0.0"},
                             {"255.255.255.255", "255.255.255.255"},
                             {"256.1.1.1", {}},
                             {"1.2.3", {}},
                             {"1.2.3.4.5", {}},
                             {"1.2.3.4x", {}},
                             {" 1.2.3.4", {}},
                             {"1.2.3.+4", {}}},
                            [](const std::string &t) { return ipv4_text(parse_ipv4(t)); });
    // The braces in int{} forbid a narrowing conversion, so this compiles only while the parser's
    // result type fits an int.
    check_rows<int>({{"ip", 0}, {"IP", 0}, {"mac", 1}, {"Mac", 1}, {"both", {}}},
                    [](const std::string &t) { return int{parse_filter(t)}; });
}

TEST(Values, Texts) {
    // The second number is padded to two digits, so 3 and 7 give 3.07 and cannot be mistaken for
    // 3.70.
    EXPECT_EQ(version_text(VERSION_NUM{3, 7}), "3.07");
    EXPECT_EQ(mac_text(MAC_ADDRESS{0, 10, 94, 33, 67, 101}), "00:0a:5e:21:43:65");
    EXPECT_EQ(hex_pid(0x1F), "0x001F");
    // The zeros after the point must survive: 11778005 kHz is 11778 MHz and 5 kHz, whereas 11778.5
    // would be 500 kHz.
    EXPECT_EQ(khz_as_mhz(11778005), "11778.005");
    u8 field[4];
    // Six characters go into four bytes, so the text is cut and no terminator is left. Reading it
    // back must stop at the end of the array.
    set_field(field, "abcdef");
    EXPECT_EQ(field_text(field), "abcd") << "a full field has no zero";
    // The shorter text goes over the full field on purpose: unless a zero replaces the old "c",
    // the field would still read "abcd".
    set_field(field, "ab");
    EXPECT_EQ(field[2], 0);
    EXPECT_EQ(field_text(field), "ab");
}

// A channel file's lines name each PID the entry has and say "none" for one
// it has not, as the JSON gives null.
TEST(Records, LinesSayNoneForAbsentPids) {
    // The line must contain the text in has and must not contain the text in lacks.
    struct Row {
        TVPROGRAM_STRUCTURE program;
        const char *has, *lacks;
    };
    // The first entry has every PID, so "none" may not appear. The second has no PIDs, and none of
    // them may be printed as 0x0000. In the third the value before the name is 0 where the others
    // have 1, and its line leaves video out altogether instead of calling it none.
    const Row rows[] = {
        {TVPROGRAM_STRUCTURE{101, 0x100, 1, {0x101}, 0x100, 0, 11, 0x20, 0, 1, {'O', 'n', 'e'}, 0},
         "video 0x0100  audio 0x0101  pcr 0x0100  pmt 0x0020", "none"},
        {TVPROGRAM_STRUCTURE{102, 0, 0, {}, 0, 0, 12, 0, 0, 1, {'T', 'w', 'o'}, 0},
         "video none  audio none  pcr none  pmt none", "0x0000"},
        {TVPROGRAM_STRUCTURE{103, 0, 1, {0x301}, 0x300, 0, 13, 0, 0, 0, {'R'}, 0}, "audio 0x0301  pcr 0x0300  pmt none",
         "video"},
    };
    for (const Row &row : rows) {
        const std::string line = program_line(row.program);
        EXPECT_NE(line.find(row.has), std::string::npos) << line;
        EXPECT_EQ(line.find(row.lacks), std::string::npos) << line;
    }
    // The two data entries differ only in their third value: 0 must read as none, and 0x23 as a
    // padded PID.
    EXPECT_NE(data_line(DATAPROGRAM_STRUCTURE{301, 31, 0, 0x400, 3, 0, 0}).find("pmt none"), std::string::npos)
        << data_line(DATAPROGRAM_STRUCTURE{301, 31, 0, 0x400, 3, 0, 0});
    EXPECT_NE(data_line(DATAPROGRAM_STRUCTURE{301, 31, 0x23, 0x400, 3, 0, 0}).find("pmt 0x0023"), std::string::npos);
}

// ---- card results and library messages ----------------------------------------------------

TEST(Card, FailureByErrno) {
    // ENODEV and ENXIO both mean that the card is missing and have their own exit status. Another
    // error, or none at all, is an ordinary failure that names the call.
    const struct {
        int error;
        int status;
        const char *says;
    } rows[] = {
        {ENODEV, exit_no_card, "no card: network interface ovexd is absent (Varo_X failed)"},
        {ENXIO, exit_no_card, "no card"},
        {EINVAL, exit_failure, "Varo_X failed"},
        {0, exit_failure, "Varo_X failed"},
    };
    for (const auto &row : rows) {
        // Set directly before the call, since any library call in between could change errno.
        errno = row.error;
        const auto failure = failure_of([] { card(1, "Varo_X"); });
        // Stops the test here if nothing failed, because the next lines look inside the failure.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->status, row.status) << row.error;
        // rfind with position 0 can match only at the start, so the result 0 means the message
        // begins with the expected text. Whatever follows is left open.
        EXPECT_EQ(failure->message.rfind(row.says, 0), 0u) << failure->message;
    }
    errno = ENODEV;
    EXPECT_FALSE(failure_of([] { card(0, "Varo_X"); })) << "errno means nothing after a success";
    // call() clears errno first: a stale ENODEV is not a missing card.
    errno = ENODEV;
    // The function returns 1 without touching errno, so the outcome must be the ordinary failure
    // of the row with error 0.
    const auto failure = failure_of([] { call("Varo_X", [] { return 1; }); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, exit_failure);
}

TEST(Messages, LibraryTextGoesToStderrUnchanged) {
    library_messages_to_stderr();
    // Paths that do not exist make the library complain without a card. The first text has no line
    // end and the second has one, so the exact comparison shows a newline that was added or
    // dropped.
    const struct {
        std::function<void()> provoke;
        std::string text;
    } rows[] = {
        {[] { Varo_ChannelFileOpen("/nonexistent/varo-channels.bin"); }, "Channel file open error 1!!"},
        {[] {
             VERSION_NUM v{};
             Varo_GetFirmFileVersion("/nonexistent/card.fw", &v);
         },
         "lumeotek : Can't open firmware file /nonexistent/card.fw\n"},
    };
    for (const auto &row : rows) {
        // Both streams are captured, so text that strays to standard output is noticed too. Both
        // captures end before the expectations run, otherwise a failure report would be swallowed
        // with the rest.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        errno = 0;
        row.provoke();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, row.text);
        EXPECT_EQ(out, "");
    }
    // Ends the redirection so that it does not outlast this test. The expectations above do not
    // abort, so this line is reached even after a mismatch.
    Varo_SetMessageHandler(nullptr, nullptr);
}

// ---- the command line ---------------------------------------------------------------------

TEST(CommandLine, EveryAreaRegistersItsSubcommands) {
    // The arguments come without the program name. Several refused rows sit beside an accepted one
    // to fix a difference: play takes --no-tune and stop does not, and pid needs a further word.
    const struct {
        std::vector<std::string> args;
        bool parses;
    } rows[] = {
        {{"info"}, true},
        {{"tune", "-f", "11778", "-s", "27500", "-p", "H"}, true},
        {{"tune", "-c", "Rondel.ini", "-f", "11778"}, false}, // --config excludes the single options
        {{"status", "--watch", "2", "-n", "3"}, true},
        {{"pid", "add", "0x100", "-e", "mpe"}, true},
        {{"pid"}, false},
        {{"pid", "release-all"}, true},
        {{"ip", "10.0.0.1"}, true},
        {{"filter"}, false},
        {{"scan", "--channels", "c.bin"}, true},
        {{"play", "c.bin", "201", "--no-tune"}, true},
        {{"stop", "c.bin", "201", "--no-tune"}, false},
        {{"audio", "-v", "3"}, true},
        {{"firmware", "upgrade", "card.fw"}, true},
        {{"reset"}, true},
        {{"channels", "add", "c.bin", "program", "-T", "1", "--name", "X"}, true},
        {{"channels", "remove", "c.bin", "channel", "1"}, false},
        {{"channels", "import", "in.conf", "c.bin", "-F", "zap"}, true},
        {{"channels", "export", "c.bin", "out.conf"}, false},
        {{"favorites", "remove", "f.bin", "2"}, true},
        {{"net", "check", "--address", "10.77.0.2/24", "--port", "5000", "--port", "5001"}, true},
        {{"net", "setup", "--port", "5000", "--dry-run"}, false}, // --address is required
        {{"net"}, false},
        {{"nothing"}, false},
    };
    // Each row runs twice, since building only the needed area must accept and refuse the same
    // command lines as building them all.
    for (const auto &row : rows)
        for (const bool only_needed : {false, true}) {
            SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : "") +
                         (only_needed ? " (its area only)" : " (every area)"));
            // The application and the dispatch keep what was registered and parsed, so every pass
            // starts with new ones.
            CLI::App app{"varo", "varo"};
            app.require_subcommand(1);
            Dispatch dispatch;
            std::vector<const char *> argv = {"varo"};
            // The pointers borrow from the strings in the row. Looping by reference matters here:
            // pointers into a copy would dangle after each step.
            for (const std::string &arg : row.args) argv.push_back(arg.c_str());
            // The needed area is picked from the raw command line before parsing, which is why
            // argv starts with the program name while the list given to parse does not.
            if (only_needed) register_needed(app, dispatch, int(argv.size()), argv.data());
            else register_all(app, dispatch);
            std::vector<std::string> reversed(row.args.rbegin(), row.args.rend()); // CLI11 takes them last first
            bool parsed = true;
            try {
                app.parse(reversed);
            } catch (const CLI::ParseError &) {
                parsed = false;
            }
            EXPECT_EQ(parsed, row.parses);
            // This holds in both directions: a refused command line must not leave an action
            // chosen either.
            EXPECT_EQ(dispatch.chosen(), row.parses) << "a parsed command line has its action";
        }
}

std::set<std::string> subcommand_names(const CLI::App &app) {
    std::set<std::string> names;
    // With an empty filter CLI11 returns every subcommand that was defined. Called without an
    // argument it would return only those seen in a parse, which is none here.
    for (const CLI::App *sub : app.get_subcommands({})) names.insert(sub->get_name());
    return names;
}

// A quick command builds only its own area's subcommands: the table that says
// which area adds which top-level subcommand must match what each area adds.
TEST(CommandLine, AreaTableMatchesWhatEachAreaAdds) {
    std::set<std::string> listed;
    for (const Area &area : areas()) {
        CLI::App app{"varo", "varo"};
        Dispatch dispatch;
        // Each area is built alone in an empty application, so whatever is found there came from
        // this area.
        area.add(app, dispatch);
        std::set<std::string> named;
        // Null entries in an area's list are skipped; they name no command.
        for (const char *command : area.commands)
            if (command) named.insert(command);
        // Comparing whole sets catches both a command missing from the table and one listed there
        // that the area does not add.
        EXPECT_EQ(subcommand_names(app), named);
        listed.insert(named.begin(), named.end());
    }
    CLI::App all{"varo", "varo"};
    Dispatch dispatch;
    register_all(all, dispatch);
    EXPECT_EQ(subcommand_names(all), listed);

    // A known command builds its area only, even behind an option such as --json, and reset gives
    // 2 because its area adds two commands. With no command, with --help or with an unknown word
    // such as "inf", which is not completed to info, all areas are built.
    const struct {
        std::vector<const char *> argv;
        std::size_t subcommands; // how many top-level subcommands were built
    } rows[] = {
        {{"varo", "status"}, 1},
        {{"varo", "--json", "status", "--watch", "1"}, 1},
        {{"varo", "channels", "show", "c.bin"}, 1},
        {{"varo", "reset"}, 2},
        {{"varo", "net", "setup", "--dry-run"}, 1},
        {{"varo"}, listed.size()},
        {{"varo", "--help"}, listed.size()},
        {{"varo", "inf"}, listed.size()},
    };
    for (const auto &row : rows) {
        CLI::App app{"varo", "varo"};
        Dispatch d;
        register_needed(app, d, int(row.argv.size()), row.argv.data());
        EXPECT_EQ(app.get_subcommands({}).size(), row.subcommands) << row.argv.back();
    }
}

} // namespace
