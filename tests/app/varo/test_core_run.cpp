// varo's core end to end (the real program under the preload library): bad
// command lines, --help, and an absent card.
#include <gtest/gtest.h>

#include "varo_run.h"

namespace {

using namespace varo_run;

// ---- bad command lines and an absent card -------------------------------------------------

TEST_F(VaroTest, UsageErrorsExit64AndSendNothing) {
    // The rows with numbers sit close to a limit, so a check that is off by one shows up here:
    // 0x2000 is one above 0x1FFF, the largest 13-bit PID, 13000.001 is a thousandth over 13000,
    // and 256 is tried in each of the four parts of an address. The other rows cover missing
    // words, unknown words and options, and malformed values.
    const std::vector<Lines> cases = {
        {},
        {"frobnicate"},
        {"info", "--no-such-option"},
        {"pid"},
        {"pid", "add"},
        {"pid", "add", "0x2000"},
        {"pid", "add", "8192"},
        {"pid", "add", "12ab"},
        {"pid", "add", "100", "-e", "teletext"},
        {"pid", "add", "100", "-e", "6"},
        {"tune", "-f", "9999.9", "-s", "27500", "-p", "H"},
        {"tune", "-f", "9999.999", "-s", "27500", "-p", "H"},
        {"tune", "-f", "13000.001", "-s", "27500", "-p", "H"},
        {"tune", "-f", "11000", "-s", "999", "-p", "H"},
        {"tune", "-f", "11000", "-s", "30001", "-p", "H"},
        {"channels", "add", "x.bin", "transponder", "-f", "13000.001", "-s", "27500", "-p", "H"},
        {"channels", "add", "x.bin", "transponder", "-f", "9999.999", "-s", "27500", "-p", "H"},
        {"audio", "--pid", "0x1FFF"},
        {"ip", "256.0.0.1"},
        {"ip", "1.256.0.1"},
        {"ip", "1.0.256.1"},
        {"ip", "1.0.0.256"},
        {"tune", "-f", "11000", "-s", "27500"},
        {"tune", "-f", "11000", "-s", "40000", "-p", "H"},
        {"tune", "-f", "11000", "-s", "27500", "-p", "X"},
        {"tune", "-f", "11000", "-s", "27500", "-p", "H", "-d", "17"},
        {"tune", "-f", "11000", "-s", "27500", "-p", "H", "-b", "high"},
        {"ip", "192.168.1.300"},
        {"ip", "1.2.3"},
        {"filter", "both"},
        {"status", "--watch", "soon"},
        {"audio", "--pid", "0"},
        {"audio", "--mute", "on"},
        {"channels", "export", "a", "b", "-F", "m3u"},
        {"channels", "import", "a", "b", "-F", "vdr"},
        {"channels", "remove", "a", "bouquet", "1"},
    };
    for (const Lines &args : cases) {
        // The joined words only label a failing row. The row without words gives an empty label,
        // which stands for varo run with no arguments.
        std::string line;
        for (const auto &a : args) line += a + " ";
        SCOPED_TRACE(line);
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.out, "");
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // prefix test. Text printed before "varo: " would fail it.
        EXPECT_EQ(o.err.rfind("varo: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find("Usage: varo"), std::string::npos) << o.err;
        // A bad command line has to be refused before the card is asked for anything, so the
        // record of requests must be empty and not merely free of changes.
        EXPECT_TRUE(o.requests.empty());
    }
    // The calls that ask for information are no errors: they exit 0 and print to standard output.
    // RONDEL_VERSION must be a string literal, because it is joined to its neighbours at compile
    // time.
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "varo " RONDEL_VERSION "\n");
    // "channels add" lacks its file and kind here, yet --help still wins over the missing
    // arguments and the exit status is 0.
    const Outcome help = run({"channels", "add", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("transponder"), std::string::npos);
}

TEST_F(VaroTest, UsageErrorsAreNamedInVarosOwnWords) {
    // The expected text is the whole first line of standard error, compared exactly, so rewording
    // a message means changing its row. Raw strings keep the quotation marks in the messages
    // readable.
    const struct {
        Lines args;
        std::string first_line;
    } rows[] = {
        {{"inf"}, R"(varo: unknown command "inf"; did you mean "info"?)"},
        {{"--json", "stauts"}, R"(varo: unknown command "stauts"; did you mean "status"?)"},
        {{"channels", "shwo", "c.bin"}, R"(varo: unknown command "channels shwo"; did you mean "channels show"?)"},
        {{"pid", "relase", "256"}, R"(varo: unknown command "pid relase"; did you mean "pid release"?)"},
        {{"help", "chanels"}, R"(varo: unknown command "chanels"; did you mean "channels"?)"},
        {{"pid"}, "varo: varo pid needs a command: add, release, release-all"},
        {{"info", "status"}, R"(varo: unexpected argument "status" for varo info)"},
        {{"channels", "remove", "c.bin", "bouquet", "1"},
         R"(varo: KIND must be transponder, program or data, not "bouquet")"},
        {{"status", "--watch", "1", "--watch", "2"}, "varo: --watch is given once at most, not 2 times"},
        {{"status", "--watch", "1", "-n", "abc"}, R"(varo: --count takes N, not "abc")"},
        {{"tune", "-f"}, "varo: --frequency needs a value (MHZ)"},
        {{"tune", "-c", "Rondel.ini", "-f", "11778"}, "varo: --config and --frequency do not go together"},
        // The watch's floor, on its edge; a count needs a watch.
        {{"status", "--watch", "0"}, "varo: --watch takes at least 0.1 seconds, not 0"},
        {{"status", "--watch", "0.099"}, "varo: --watch takes at least 0.1 seconds, not 0.099"},
        {{"status", "--watch", "-1"}, "varo: --watch takes at least 0.1 seconds, not -1"},
        {{"status", "-n", "3"}, "varo: --count goes with --watch"},
        {{"status", "--watch", "1", "-n", "0"}, "varo: --count takes 1 or more readings"},
        {{"status", "--utc"}, "varo: --utc goes with --watch"},
        {{"status", "--log", "x.log"}, "varo: --log goes with --watch"},
        {{"status", "--exit-on-loss"}, "varo: --exit-on-loss goes with --watch"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first_line);
        const Outcome o = run(row.args);
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.out, "");
        // Only the first line is compared, since usage text may follow it. Without a line feed,
        // find gives npos and substr returns the whole text, so a one-line message compares just
        // as well.
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), row.first_line);
        EXPECT_TRUE(o.requests.empty());
    }
    // This is the accepted side of the floor tested above: 0.1 passes where 0.099 is refused. Two
    // readings must send GetTuner twice and nothing else, which also shows that --count ends the
    // watch.
    const Outcome floor = run({"status", "--watch", "0.1", "-n", "2"});
    EXPECT_EQ(floor.status, 0) << floor.err;
    EXPECT_EQ(floor.names(), Lines(2, "GetTuner"));
}

TEST_F(VaroTest, HelpNamesEveryValueAndTheExitStatuses) {
    const Outcome top = run({"help"});
    EXPECT_EQ(top.status, 0);
    // Both spellings must print the same text, so the phrases looked for below hold for --help as
    // well.
    EXPECT_EQ(top.out, run({"--help"}).out);
    // Each phrase must appear unbroken in the output. A line break moved into the middle of one
    // makes the search fail even though the words are still there.
    for (const char *says : {"Exit status: 0 done, 1 failed, 2 not locked, 10 to 14 a condition net check found",
                             "64 usage, 65 bad file, 69 no card", "130 interrupted", "Ctrl-C", "exits 130",
                             "A second Ctrl-C ends varo at once"})
        EXPECT_NE(top.out.find(says), std::string::npos) << says;
    const Lines commands[] = {{"info"},
                              {"tune"},
                              {"status"},
                              {"pid", "add"},
                              {"pid", "release"},
                              {"ip"},
                              {"filter"},
                              {"scan"},
                              {"play"},
                              {"stop"},
                              {"audio"},
                              {"firmware", "version"},
                              {"firmware", "upgrade"},
                              {"channels", "show"},
                              {"channels", "add"},
                              {"channels", "add", "program"},
                              {"channels", "add", "data"},
                              {"channels", "add", "transponder"},
                              {"channels", "remove"},
                              {"channels", "export"},
                              {"channels", "import"},
                              {"favorites", "add"},
                              {"favorites", "remove"},
                              {"favorites", "show"},
                              {"lnb", "list"}};
    // Every command is asked for its help in two ways, "varo help X" and "varo X --help", and the
    // two outputs must be identical.
    for (const Lines &words : commands) {
        SCOPED_TRACE(words.back());
        Lines args = {"help"};
        args.insert(args.end(), words.begin(), words.end());
        const Outcome h = run(args);
        EXPECT_EQ(h.status, 0) << h.err;
        Lines with_help = words;
        // The help form leaves out the file, but the real command line has it before the kind.
        // {"channels", "add", "program"} becomes "channels add c.bin program --help". This relies
        // on the three-word rows all starting with "channels add"; another three-word command
        // would need its own rule.
        if (words.size() == 3) with_help.insert(with_help.begin() + 2, "c.bin"); // channels add FILE program
        with_help.push_back("--help");
        EXPECT_EQ(h.out, run(with_help).out) << "varo help X is varo X --help";
        // These are generic type names where the help should name the value itself, as in MHZ or
        // SECONDS. The leading blank keeps matches to the start of a word, but " INT" would also
        // hit a capitalised word such as INTERFACE.
        for (const char *parser_word : {" TEXT", " UINT", " INT", " FLOAT", " VALUE"})
            EXPECT_EQ(h.out.find(parser_word), std::string::npos) << parser_word << " in\n" << h.out;
    }
    const std::string tune = run({"help", "tune"}).out;
    // The symbol rate has two spellings, and the help must show both in one entry with a single
    // value name.
    for (const char *name : {"--frequency MHZ", "--symbol-rate,--symbolrate KSYMS", "--config FILE"})
        EXPECT_NE(tune.find(name), std::string::npos) << name;
    EXPECT_NE(run({"help", "status"}).out.find("--watch SECONDS"), std::string::npos);
    EXPECT_NE(run({"help", "pid", "add"}).out.find("--pmt-pid PID"), std::string::npos);
    const std::string scan = run({"help", "scan"}).out;
    for (const char *name : {"--lnb NAME", "--initial FILE", "--keep-partial"})
        EXPECT_NE(scan.find(name), std::string::npos) << name;
}

TEST_F(VaroTest, AbsentCardExits69NamingTheInterface) {
    // The elements are written as Lines{...} because a loop over a braced list has to deduce one
    // element type from them.
    for (const Lines &args :
         {Lines{"info"}, Lines{"status", "--json"}, Lines{"tune", "-f", "11000", "-s", "27500", "-p", "H"},
          Lines{"pid", "add", "100"}, Lines{"reset"}, Lines{"scan"}}) {
        SCOPED_TRACE(args[0]);
        // The second argument describes the card that the run will meet, as JSON. Here there is
        // none.
        const Outcome o = run(args, R"({"present": false})");
        EXPECT_EQ(o.status, 69);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("ovexd is absent"), std::string::npos) << o.err;
        // Exactly one line feed means that no usage text follows, unlike the exit 64 cases.
        // Standard output stays empty too, even for "status --json".
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line";
    }
    // A card that is there but refuses is an ordinary failure.
    const Outcome refused = run({"info"}, R"({"refuse": [{"command": "GetDriverVersion"}]})");
    // The status tells the two cases apart: 69 when there is no card, 1 when the card is there and
    // a command fails. The message names the call that failed.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "varo: Varo_GetDriverVersion failed\n");
}

} // namespace
