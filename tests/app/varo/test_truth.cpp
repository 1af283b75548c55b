// Every answer true: the figures of an unlocked tuner, one name per figure,
// the card's own universal LNB, the exit status of a file of the wrong kind,
// what a cancelled scan finished, a watch's last line, the words a shell is
// offered, the nearest command and the metrics files. In-process where the
// answer is a function of what it is given; the real varo and rondel under
// the preload library where it is what a user sees.
#include <gtest/gtest.h>

#ifndef VARO_CLI_LIB
TEST(Truth, NotBuilt) { GTEST_SKIP() << "varo is not built here (CLI11, nlohmann-json or libdvbv5 missing)"; }
#else

#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <rondel/unique_fd.h>

#include "card/tuner_report.h"
#include "core/common.h"
#include "core/registration.h"
#include "core/shell.h"
#include "preload_env.h"
#include "run_program.h"
#include "scan/satellite.h"
#include "schema_check.h"
#include "scratch_dir.h"
#include "tuner_reading.h"

namespace {

using namespace cli;
using nlohmann::json;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

Lines lines_of(const std::string &text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

TUNER_RESULT reading(bool tuner, bool qpsk, bool viterbi, bool frame, u8 e1, u8 e2) {
    return TUNER_RESULT{u8(tuner), u8(qpsk), u8(viterbi), u8(frame), 3, 100, e1, e2};
}

// ---- no figure without a lock; one name per figure ----------------------------------------------

// An unlocked tuner's error bytes describe no signal: no rate in JSON (null),
// a dash in the text and the watch line, no gauge. A 0 there would read as a
// perfect signal during an outage.
TEST(Figures, NoBitErrorRateWithoutALock) {
    const struct {
        const char *what;
        TUNER_RESULT r;
        std::optional<double> rate;
        const char *text; // after "BER:" and "ber "
    } rows[] = {
        {"locked and measured", reading(true, true, true, true, 5, 8), 5e-8, "5.0e-08"},
        {"locked, not measured yet", reading(true, true, true, true, 255, 255), std::nullopt, "not measured yet"},
        {"frame lock lost, bytes measured", reading(true, true, true, false, 5, 4), std::nullopt, "\u2014"},
        {"no lock at all, error bytes 0", reading(false, false, false, false, 0, 0), std::nullopt, "\u2014"},
        {"only the frame lock", reading(false, false, false, true, 1, 2), std::nullopt, "\u2014"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        const json j = reading_json(row.r);
        EXPECT_FALSE(j.contains("ber")) << "one name: bit_error_rate";
        EXPECT_EQ(j.at("bit_error_rate"), row.rate ? json(*row.rate) : json(nullptr));
        EXPECT_NE(reading_text(row.r).find(std::string("BER:          ") + row.text + "\n"), std::string::npos)
            << reading_text(row.r);
        EXPECT_NE(watch_line(row.r, nullptr, "T").find(std::string("  ber ") + row.text), std::string::npos)
            << watch_line(row.r, nullptr, "T");
        const std::string p = prometheus_text(row.r);
        EXPECT_EQ(p.find("varo_bit_error_rate") != std::string::npos, row.rate.has_value()) << p;
        EXPECT_SCHEMA(status_json(row.r, std::nullopt).dump(), "varo-status");
        EXPECT_SCHEMA(watch_json(row.r, nullptr, 1700000000).dump(), "varo-status-watch");
    }
    // The one rule the daemon's metrics and record use as well.
    const TUNER_RESULT measured = reading(true, true, true, true, 3, 6);
    EXPECT_EQ(rondel::state::bit_error_rate_figure(measured, true), 3e-6);
    EXPECT_EQ(rondel::state::bit_error_rate_figure(measured, false), std::nullopt);
    EXPECT_EQ(rondel::state::bit_error_rate_figure(reading(true, true, true, true, 255, 6), true), std::nullopt);
    EXPECT_EQ(rondel::state::bit_error_rate_figure(reading(true, true, true, true, 3, 255), true), std::nullopt);
}

json schema(const std::string &name) {
    return json::parse(read_text(std::string(RONDEL_SOURCE_DIR) + "/schema/" + name + ".schema.json"));
}

// Every key of an object anywhere in a schema's properties.
void property_names(const json &j, std::set<std::string> &out) {
    if (j.is_object()) {
        if (j.contains("properties"))
            for (const auto &[key, value] : j.at("properties").items()) out.insert(key);
        for (const auto &[key, value] : j.items()) property_names(value, out);
    } else if (j.is_array()) {
        for (const json &v : j) property_names(v, out);
    }
}

// A figure has one name, one type and one range in every output: the reading
// that show keeps is status's, and no schema knows a second name for it.
TEST(Figures, OneNamePerFigureInEverySchema) {
    const json show_reading = schema("varo-show").at("properties").at("reading").at("oneOf")[0].at("properties");
    const json watch = schema("varo-status-watch").at("oneOf")[0].at("properties");
    for (const char *output : {"varo-status", "varo-tune"}) {
        SCOPED_TRACE(output);
        const json props = schema(output).at("properties");
        for (const auto &[key, value] : show_reading.items()) {
            if (key == "time") continue; // when the daemon read it: status reads now
            ASSERT_TRUE(props.contains(key)) << key;
            EXPECT_EQ(props.at(key), value) << key;
            EXPECT_EQ(watch.at(key), value) << key;
        }
    }
    for (const auto &entry : fs::directory_iterator(std::string(RONDEL_SOURCE_DIR) + "/schema")) {
        std::set<std::string> names;
        property_names(json::parse(read_text(entry.path())), names);
        EXPECT_EQ(names.count("ber"), 0u) << entry.path();
    }
}

// ---- the command line: completion and the nearest command --------------------------------------

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        add_global_options(app_, "varo test", card_address_);
        register_all(app_, dispatch_);
        add_help_command(app_, dispatch_);
        name_values(app_);
    }
    Lines words(const Lines &typed) const {
        Lines out;
        for (const std::string &offer : completions(app_, typed)) out.push_back(offer.substr(0, offer.find('\t')));
        return out;
    }
    static bool has(const Lines &offers, const std::string &word) {
        return std::find(offers.begin(), offers.end(), word) != offers.end();
    }
    CLI::App app_{"varo", "varo"};
    Dispatch dispatch_;
    std::string card_address_;
};

// Walks every command of the definitions: at each, its commands are offered
// for an empty word, its options, varo's own and its parents' for "-".
void every_command(const CLI::App &command, Lines typed,
                   const std::function<void(const CLI::App &, const Lines &)> &visit) {
    visit(command, typed);
    const auto subs = command.get_subcommands([](const CLI::App *) { return true; });
    // channels add CHANNELFILE transponder: a level's own arguments come before its commands.
    if (!subs.empty())
        for (const CLI::Option *o : command.get_options([](const CLI::Option *o) { return o->get_positional(); }))
            typed.push_back("x" + o->get_name());
    for (const CLI::App *sub : subs) {
        Lines deeper = typed;
        deeper.push_back(sub->get_name());
        every_command(*sub, deeper, visit);
    }
}

TEST_F(CommandLine, CompletionOffersEveryCommandAndOptionOfTheDefinitions) {
    std::size_t commands = 0, options = 0;
    every_command(app_, {}, [&](const CLI::App &command, const Lines &typed) {
        SCOPED_TRACE("varo " + ::testing::PrintToString(typed));
        const auto subs = command.get_subcommands([](const CLI::App *) { return true; });
        Lines empty = typed, dash = typed;
        if (!subs.empty()) // the level's own arguments first: channels add CHANNELFILE
            for (const CLI::Option *o : command.get_options([](const CLI::Option *o) { return o->get_positional(); }))
                empty.push_back("x" + o->get_name());
        empty.push_back("");
        dash.push_back("-");
        const Lines offered = words(empty), named = words(dash);
        for (const CLI::App *sub : subs) {
            EXPECT_TRUE(has(offered, sub->get_name())) << sub->get_name();
            ++commands;
        }
        for (const CLI::App *level = &command; level != nullptr; level = level->get_parent())
            for (const CLI::Option *o : level->get_options()) {
                if (o->get_positional()) continue;
                const bool version = o == level->get_version_ptr();
                for (const std::string &s : o->get_snames())
                    EXPECT_EQ(has(named, "-" + s), !version || &command == &app_) << "-" << s;
                for (const std::string &l : o->get_lnames()) {
                    EXPECT_EQ(has(named, "--" + l), !version || &command == &app_) << "--" << l;
                    ++options;
                }
            }
    });
    EXPECT_GT(commands, 30u);
    EXPECT_GT(options, 150u);
    // What the shells used to miss.
    EXPECT_TRUE(has(words({""}), "show"));
    EXPECT_TRUE(has(words({"tune", "--f"}), "--force"));
    EXPECT_TRUE(has(words({"channels", "add", "c.bin", "program", "--no"}), "--no-wait"));
    EXPECT_TRUE(has(words({"help", "channels", ""}), "show"));
}

TEST_F(CommandLine, CompletionOffersTheValuesAnOptionOrArgumentTakes) {
    const struct {
        Lines typed;
        Lines offered;
    } rows[] = {
        {{"tune", "-p", ""}, {"H", "V"}},
        {{"tune", "--polarization", "V"}, {"V"}},
        {{"audio", "-p", ""}, {}}, // a PID there, not a polarization
        {{"tune", "-b", ""}, {"low", "high"}},
        {{"tune", "-t", ""}, {"none", "A", "B"}},
        {{"pid", "add", "256", "-e", ""}, {"piping", "streaming", "mpe", "carousel", "sagem"}},
        {{"channels", "export", "c.bin", "o.conf", "-F", ""}, {"dvbv5", "zap", "vdr"}},
        {{"channels", "import", "i.conf", "c.bin", "-F", ""}, {"dvbv5", "zap"}},
        {{"channels", "show", "c.bin", "--kind", ""}, {"tv", "radio", "data"}},
        {{"channels", "remove", "c.bin", ""}, {"transponder", "program", "data"}},
        {{"filter", ""}, {"ip", "mac"}},
        {{"channels", "show", ""}, {"@files"}},
        {{"firmware", "upgrade", ""}, {"@files"}},
        {{"status", "--log", ""}, {"@files"}},
        {{"net", "setup", "--root", ""}, {"@directories"}},
        {{"tune", "-f", ""}, {}},
        {{"channels", "add", "c.bin", ""}, {"transponder", "program", "data"}},
        {{"channels", ""}, {"show", "add", "remove", "export", "import"}},
        {{"pid", "re"}, {"release", "release-all"}},
        {{"lnb", ""}, {"list"}},
        {{"status", "--watch", ""}, {}},
        {{"status", "--watch", "5", "--u"}, {"--utc"}},
        {{"status", "--watch", "--u"}, {"--utc"}},
        {{"--json", "st"}, {"status", "stop"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.typed));
        EXPECT_EQ(words(row.typed), row.offered);
    }
    // The card's own universal LNB first, then libdvbv5's catalogue.
    const Lines lnbs = words({"tune", "--lnb", ""});
    ASSERT_FALSE(lnbs.empty());
    EXPECT_EQ(lnbs.front(), "UNIVERSAL");
    EXPECT_TRUE(has(lnbs, "OLD-UNIVERSAL"));
    EXPECT_TRUE(has(lnbs, "EXTENDED"));
    EXPECT_EQ(std::count(lnbs.begin(), lnbs.end(), "UNIVERSAL"), 1);
    // Commands come with what they do, for zsh and fish.
    for (const std::string &offer : completions(app_, {"chan"}))
        EXPECT_EQ(offer, "channels\tthe channel file: show, edit, convert");
}

// A command more than two edits from every real one gets no guess: a guess
// there would name an unrelated command.
TEST_F(CommandLine, NoGuessThreeEditsFromARealCommand) {
    Lines names;
    for (const CLI::App *sub : app_.get_subcommands([](const CLI::App *) { return true; }))
        names.push_back(sub->get_name());
    const struct {
        const char *typed;
        const char *guess;
    } rows[] = {
        {"tunexy", "tune"},                     // two more letters
        {"tunexyz", ""},                        // three
        {"stxtxs", "status"},                   // two letters changed
        {"sxxtxs", ""},                         // three
        {"chanels", "channels"}, {"chnls", ""}, // three letters left out
        {"inf", "info"},                        // a beginning
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.typed);
        EXPECT_EQ(nearest(row.typed, names), row.guess);
    }
}

// ---- a cancelled satellite scan --------------------------------------------------------------

PlannedTransponder planned(u32 frequency_khz, Outcome outcome) {
    PlannedTransponder t;
    t.frequency_khz = frequency_khz;
    t.symbol_rate_ksps = 27500;
    t.polarization = 'V';
    t.outcome = outcome;
    if (outcome == Outcome::locked) {
        t.transport_id = 1016;
        t.number = 1;
        t.programs = 3;
        t.data = 1;
        t.added_programs = 2;
        t.added_data = 1;
    }
    return t;
}

TEST(SatelliteReport, ACancelledScanSaysWhatItFinishedAndWhatNot) {
    SatelliteScan s;
    s.file = "initial.conf";
    s.format = "channel";
    s.channels = "c.bin";
    s.lnb = plan_of_record(LNB_STRUCTURE{});
    PlannedTransponder under_way = planned(11200000, Outcome::untried), never = planned(11300000, Outcome::untried);
    under_way.reason = "the scan was cancelled in its search";
    never.reason = "the scan was cancelled before it";
    s.transponders = {planned(11034000, Outcome::locked), planned(11100000, Outcome::not_locked), under_way, never};
    s.cancelled = true;
    for (bool written : {false, true}) {
        SCOPED_TRACE(written ? "--keep-partial" : "left as it was");
        s.written = written;
        const json j = satellite_json(s);
        EXPECT_SCHEMA(j.dump(), "varo-scan-initial");
        EXPECT_EQ(j.at("cancelled"), true);
        EXPECT_EQ(j.at("written"), written);
        EXPECT_EQ(j.at("transponders")[2].at("outcome"), "not tried");
        EXPECT_EQ(j.at("transponders")[3].at("reason"), "the scan was cancelled before it");
        EXPECT_EQ(j.at("transponders")[0].at("programs"), 3);
        EXPECT_EQ(j.at("transponders")[0].at("transponder"), written ? json(1) : json(nullptr));
        EXPECT_EQ(j.at("totals").at("not_tried"), 2);
        EXPECT_EQ(j.at("totals").at("tried"), 2);
        EXPECT_EQ(j.at("totals").at("added_programs"), written ? 2 : 0);
        const std::string text = satellite_text(s);
        EXPECT_NE(text.find("11200.000 MHz V 27500 kSym/s  not tried: the scan was cancelled in its search\n"),
                  std::string::npos)
            << text;
        EXPECT_NE(text.find("Cancelled with 2 of 4 transponders not tried\n"), std::string::npos) << text;
        EXPECT_EQ(text.find("left as it was") != std::string::npos, !written) << text;
    }
    s.cancelled = false;
    s.written = true;
    s.transponders.resize(2);
    EXPECT_EQ(satellite_json(s).at("cancelled"), false);
    EXPECT_EQ(satellite_text(s).find("Cancelled"), std::string::npos);
}

// ---- the real programs ------------------------------------------------------------------------

const std::string locked_card = R"({"virtual_clock": true, "firmware_version": [1, 5], "driver_version": [2, 10],
    "mac": [0, 10, 94, 33, 67, 101], "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]]})";

class Programs : public ScratchDirTest {
  protected:
    Programs() : ScratchDirTest("varo-truth") {}
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    ProgramStart varo_start(const Lines &args, const std::string &scenario) const {
        std::ofstream(path("scenario.json")) << scenario;
        ProgramStart s{VARO_EXE, args, preload_environment(OVEXSIM_LIB), dir_};
        std::erase_if(s.env, [](const std::string &e) { return e.rfind("RONDEL_STATE_DIR=", 0) == 0; });
        s.env.push_back("RONDEL_STATE_DIR=" + path("state"));
        s.env.push_back("OVEXSIM_SCENARIO=" + path("scenario.json"));
        return s;
    }
    ProgramOutcome varo(const Lines &args, const std::string &scenario = locked_card) const {
        const ProgramOutcome o = run_program(varo_start(args, scenario));
        EXPECT_FALSE(o.timed_out) << ::testing::PrintToString(args);
        return o;
    }
    /// Files of the test's directory but the scenario and the record's.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename();
            if (name != "scenario.json" && name != "state") out.insert(name);
        }
        return out;
    }
};

// A file of the wrong kind, too short or damaged is a data error (65), as a
// firmware file that is not one is; only a file that cannot be opened is 1.
TEST_F(Programs, AFileOfTheWrongKindExits65) {
    const std::string channels = path("c.bin"), favorites = path("fav.bin");
    ASSERT_EQ(varo({"channels", "add", channels, "transponder", "-f", "11778", "-s", "27500", "-p", "V"}).status, 0);
    ASSERT_EQ(varo({"channels", "add", channels, "program", "-T", "1", "--name", "News", "--video-pid", "0x100",
                    "--audio-pid", "0x101"})
                  .status,
              0);
    ASSERT_EQ(varo({"favorites", "add", favorites, channels, "101"}).status, 0);
    write("bad.txt", "this is no channel file\n");
    write("damaged.bin", read_text(channels).substr(0, read_text(channels).size() - 7));
    const struct {
        Lines args;
        int status;
        std::string says;
    } rows[] = {
        {{"channels", "show", path("bad.txt")}, 65, "is not a channel file (no VARO71 signature)"},
        {{"channels", "show", favorites}, 65, "is a favorites file, not a channel file"},
        {{"favorites", "show", channels}, 65, "is a channel file, not a favorites file"},
        {{"favorites", "show", path("bad.txt")}, 65, "is not a favorites file"},
        {{"channels", "show", path("damaged.bin")}, 65, "is a damaged channel file"},
        {{"play", favorites, "101"}, 65, "is a favorites file"},
        {{"channels", "show", path("none.bin")}, 1, "cannot open channel file"},
        {{"firmware", "version", path("bad.txt")}, 65, "is not a firmware file"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ProgramOutcome o = varo(row.args);
        EXPECT_EQ(o.status, row.status) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
    }
}

// UNIVERSAL is the card's own universal LNB, what the tuning options give
// without --lnb (10700 to 12750 MHz); libdvbv5's older entry of that alias
// (10800 to 11800 MHz in its low range) goes by OLD-UNIVERSAL.
TEST_F(Programs, LnbUniversalIsTheCardsOwn) {
    const struct {
        const char *lnb;
        const char *mhz;
        int status;
        std::string err_has;
    } rows[] = {
        {"universal", "10700", 0, ""},
        {"UNIVERSAL", "12750", 0, ""},
        {"Universal", "10699", 64, "10699.000 MHz is outside what LNB UNIVERSAL receives"},
        {"universal", "12751", 64, "outside what LNB UNIVERSAL receives"},
        {"OLD-UNIVERSAL", "10799", 64, "10799.000 MHz is outside what LNB OLD-UNIVERSAL receives"},
        {"old-universal", "10800", 0, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.lnb) + " " + row.mhz);
        const ProgramOutcome o = varo({"tune", "-f", row.mhz, "-s", "27500", "-p", "V", "--lnb", row.lnb, "--json"});
        EXPECT_EQ(o.status, row.status) << o.err;
        if (row.status != 0) {
            EXPECT_NE(o.err.find(row.err_has), std::string::npos) << o.err;
            continue;
        }
        EXPECT_EQ(json::parse(o.out).at("lnb").at("universal"), true) << "the 9750/10600 MHz pair, either way";
    }
    const ProgramOutcome list = varo({"lnb", "list", "--json"});
    ASSERT_EQ(list.status, 0) << list.err;
    const json lnbs = json::parse(list.out).at("lnbs");
    ASSERT_FALSE(lnbs.empty());
    EXPECT_EQ(lnbs[0].at("alias"), "UNIVERSAL");
    EXPECT_EQ(lnbs[0].at("use"), "universal");
    EXPECT_EQ(lnbs[0].at("ranges"), json::parse(R"([{"low_khz": 10700000, "high_khz": 12750000}])"));
    std::map<std::string, int> aliases;
    for (const json &l : lnbs) ++aliases[l.at("alias").is_null() ? "" : l.at("alias").get<std::string>()];
    EXPECT_EQ(aliases["UNIVERSAL"], 1);
    EXPECT_EQ(aliases["OLD-UNIVERSAL"], 1);
    for (const json &l : lnbs)
        if (l.at("alias") == "OLD-UNIVERSAL") {
            EXPECT_EQ(l.at("ranges")[0].at("low_khz"), 10800000);
            // Taken by its name too, in any case.
            const ProgramOutcome by_its_name =
                varo({"tune", "-f", "11000", "-s", "27500", "-p", "V", "--lnb", l.at("name").get<std::string>()});
            EXPECT_EQ(by_its_name.status, 0) << by_its_name.err;
        }
    // The default and --lnb universal try the same entries of a satellite.
    write("initial.conf", "S 10719000 V 27500000 3/4\nS 10760000 H 27500000 3/4\nS 12730000 V 27500000 3/4\n");
    const ProgramOutcome by_default = varo({"scan", "--initial", "initial.conf", "--channels", "a.bin", "--json"});
    const ProgramOutcome by_name =
        varo({"scan", "--initial", "initial.conf", "--channels", "b.bin", "--lnb", "universal", "--json"});
    ASSERT_FALSE(by_default.out.empty()) << by_default.err;
    ASSERT_FALSE(by_name.out.empty()) << by_name.err;
    EXPECT_EQ(json::parse(by_default.out).at("totals").at("tried"), 3);
    EXPECT_EQ(json::parse(by_name.out).at("totals"), json::parse(by_default.out).at("totals"));
    EXPECT_EQ(json::parse(by_name.out).at("lnb"), json::parse(by_default.out).at("lnb"));
}

// A refused LNB is a usage error with the reason and one hint: where the
// names are (varo lnb list) for a name that is none, --help otherwise.
TEST_F(Programs, ARefusedLnbHintsOnce) {
    const struct {
        Lines args;
        const char *hint;
    } rows[] = {
        {{"tune", "-f", "12300", "-s", "27500", "-p", "V", "--lnb", "DISHPRO"}, "Run 'varo tune --help' for more."},
        {{"tune", "-f", "11778", "-s", "27500", "-p", "V", "--lnb", "no such thing"}, "varo lnb list names them"},
        {{"scan", "--initial", "x.conf", "--channels", "c.bin", "--lnb", "C-BAND"}, "Run 'varo scan --help' for more."},
        {{"scan", "--initial", "x.conf", "--channels", "c.bin", "--lnb", "NONE"}, "varo lnb list names them"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.args.back());
        const ProgramOutcome o = varo(row.args);
        EXPECT_EQ(o.status, 64) << o.err;
        EXPECT_EQ(count_of(o.err, row.hint), 1u) << o.err;
        EXPECT_EQ(count_of(o.err, "--help") + count_of(o.err, "lnb list"), 1u) << "one hint:\n" << o.err;
        EXPECT_EQ(count_of(o.err, "varo: "), 1u) << o.err;
    }
}

const std::string hotbird_scenario_file = RONDEL_SOURCE_DIR "/sim/scenarios/hotbird-13.0e.json";

// Ctrl-C in a satellite scan: the report of what was finished, the rest "not
// tried", exit 130; the channel file as it was (or, with --keep-partial, what
// was finished), and no lock file beside a file the scan did not create.
TEST_F(Programs, ACancelledSatelliteScanReportsWhatItFinished) {
    json scenario = json::parse(read_text(hotbird_scenario_file));
    const json &emulated = scenario.at("transponders");
    ASSERT_GE(emulated.size(), 3u);
    std::string initial;
    for (int i = 0; i < 3; ++i)
        initial += "S " + std::to_string(emulated[i].at("downlink_frequency").get<unsigned>()) + " " +
                   (emulated[i].at("polarization") == "vertical" ? "V" : "H") + " " +
                   std::to_string(emulated[i].at("symbol_rate").get<unsigned>() * 1000) + " 3/4\n";
    write("initial.conf", initial);
    // The second search runs until the signal comes at its first poll.
    scenario["signals"] = json::array({{{"command", "GetScanStatus"}, {"occurrence", 2}, {"signal", "SIGINT"}}});
    scenario["scan_status"] = json::array({1, {{"status", 0}, {"times", 1000000}}});
    const struct { bool keep_partial, json_out; } rows[] = {{false, true}, {false, false}, {true, true}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.keep_partial ? "keep partial" : "as it was") + (row.json_out ? ", json" : ""));
        fs::remove(path("c.bin"));
        Lines args = {"scan", "--initial", "initial.conf", "--channels", "c.bin"};
        if (row.keep_partial) args.push_back("--keep-partial");
        if (row.json_out) args.push_back("--json");
        const ProgramOutcome o = varo(args, scenario.dump());
        EXPECT_EQ(o.status, 130) << o.err;
        EXPECT_NE(o.err.find("scan cancelled after 1 of 3 transponders"), std::string::npos) << o.err;
        if (row.keep_partial) {
            EXPECT_EQ(files(), std::set<std::string>({"initial.conf", "c.bin", "c.bin.lock"}));
        } else {
            EXPECT_EQ(files(), std::set<std::string>({"initial.conf"})) << "no c.bin, no c.bin.lock";
        }
        if (!row.json_out) {
            EXPECT_NE(o.out.find("locked: "), std::string::npos) << o.out;
            EXPECT_NE(o.out.find("not tried: the scan was cancelled in its search"), std::string::npos) << o.out;
            EXPECT_NE(o.out.find("Cancelled with 2 of 3 transponders not tried"), std::string::npos) << o.out;
            EXPECT_NE(o.out.find("c.bin left as it was"), std::string::npos) << o.out;
            continue;
        }
        EXPECT_SCHEMA(o.out, "varo-scan-initial");
        const json doc = json::parse(o.out);
        EXPECT_EQ(doc.at("cancelled"), true);
        EXPECT_EQ(doc.at("written"), row.keep_partial);
        const json &t = doc.at("transponders");
        ASSERT_EQ(t.size(), 3u);
        EXPECT_EQ(t[0].at("outcome"), "locked");
        EXPECT_GT(t[0].at("programs").get<unsigned>(), 0u);
        EXPECT_EQ(t[1].at("outcome"), "not tried");
        EXPECT_EQ(t[1].at("reason"), "the scan was cancelled in its search");
        EXPECT_EQ(t[2].at("outcome"), "not tried");
        EXPECT_EQ(t[2].at("reason"), "the scan was cancelled before it");
        EXPECT_EQ(doc.at("totals").at("not_tried"), 2);
        EXPECT_EQ(doc.at("totals").at("locked"), 1);
        EXPECT_EQ(doc.at("totals").at("added_programs").get<unsigned>() > 0, row.keep_partial);
    }
}

// FILE.lock goes with a file that was never written; a program that waited
// on it meanwhile takes its lock again on the FILE.lock that is there, so
// that the next one waits for it in turn.
TEST_F(Programs, AStrayLockFileGoesAndTheWaiterLocksTheNewOne) {
    const std::string channels = path("c.bin");
    pid_t waiter = -1;
    {
        const FileLock held(channels); // c.bin is never written under it
        ASSERT_TRUE(fs::exists(channels + ".lock"));
        waiter = start_program(
            varo_start({"channels", "add", channels, "transponder", "-f", "11778", "-s", "27500", "-p", "V"},
                       locked_card),
            path("waiter.err"));
        ASSERT_GT(waiter, 0);
        // Until varo says it waits for the lock held here.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (read_text(path("waiter.err")).find("waiting for the lock") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_NE(read_text(path("waiter.err")).find("waiting for the lock"), std::string::npos);
    }
    EXPECT_EQ(wait_program(waiter), 0) << read_text(path("waiter.err"));
    EXPECT_TRUE(fs::exists(channels));
    // The waiter wrote c.bin under a lock on a c.bin.lock that exists: had it
    // kept the one removed, the name would be gone and exclude nobody.
    EXPECT_TRUE(fs::exists(channels + ".lock"));
    {
        // A lock taken and let go with nothing written and no file: no FILE.lock after it.
        const FileLock nothing(path("other.bin"));
    }
    EXPECT_FALSE(fs::exists(path("other.bin.lock")));
    {
        const FileLock existing(channels); // c.bin exists: its lock file stays
    }
    EXPECT_TRUE(fs::exists(channels + ".lock"));
}

// The card vanishes at the watch's second reading: with --exit-on-loss the
// "card absent" line (or record) is the last one, on stdout and in the log.
TEST_F(Programs, AWatchEndingOnLossWritesItsLastLine) {
    const std::string vanishing = R"({"virtual_clock": true, "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]],
        "refuse": [{"command": "GetTuner", "occurrence": 2, "error": -19}]})";
    for (bool json_out : {false, true}) {
        SCOPED_TRACE(json_out ? "json" : "text");
        const std::string log = path(json_out ? "watch.json.log" : "watch.log");
        Lines args = {"status", "--watch", "0.1", "--exit-on-loss", "--log", log};
        if (json_out) args.push_back("--json");
        const ProgramOutcome o = varo(args, vanishing);
        EXPECT_EQ(o.status, 69) << o.err;
        const Lines lines = lines_of(o.out);
        ASSERT_EQ(lines.size(), 2u) << o.out;
        if (json_out) {
            EXPECT_EQ(json::parse(lines[1]).at("event"), "absent") << lines[1];
        } else {
            EXPECT_NE(lines[1].find("card absent (network interface ovexd is absent"), std::string::npos) << lines[1];
        }
        EXPECT_EQ(read_text(log), o.out) << "the log has every line stdout has, the last included";
        EXPECT_EQ(o.err, "varo: no card: network interface ovexd is absent (Varo_GetTunerInformation failed)\n");
    }
}

// varo's metrics file is readable by node_exporter whatever the umask, as
// the daemon's is; one given another mode keeps it, as every file varo replaces.
TEST_F(Programs, APrometheusFileIsMode0644WhateverTheUmask) {
    write("kept.prom", "");
    ASSERT_EQ(chmod(path("kept.prom").c_str(), 0640), 0);
    const struct {
        const char *name;
        mode_t umask, mode;
    } rows[] = {{"new.prom", 077, 0644}, {"strict.prom", 0277, 0644}, {"open.prom", 0, 0644}, {"kept.prom", 077, 0640}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const mode_t before = umask(row.umask);
        const ProgramOutcome o = varo({"status", "--prometheus", path(row.name)});
        umask(before);
        EXPECT_EQ(o.status, 0) << o.err;
        struct stat st {};
        ASSERT_EQ(stat(path(row.name).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, row.mode);
        EXPECT_NE(read_text(path(row.name)).find("varo_up 1\n"), std::string::npos);
    }
    EXPECT_EQ(files(), std::set<std::string>({"new.prom", "strict.prom", "open.prom", "kept.prom"}))
        << "no temporary file left";
}

// A mistyped command three edits from every real one gets the list, no guess.
TEST_F(Programs, AFarMistypeGetsTheCommandsNotAGuess) {
    const struct {
        const char *typed;
        const char *says;
    } rows[] = {
        {"tunexy", R"(varo: unknown command "tunexy"; did you mean "tune"?)"},
        {"tunexyz", R"(varo: unknown command "tunexyz"; the commands are info, tune, status, align, show, )"},
    };
    for (const auto &row : rows) {
        const ProgramOutcome o = varo({row.typed});
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.err.substr(0, std::string(row.says).size()), row.says) << o.err;
    }
}

// --bitrate takes 1 to 10000 Mbit/s: one past it is a usage error, the
// limit itself is checked as any other value.
TEST_F(Programs, BitrateOnePastItsLimit) {
    const struct {
        const char *bitrate;
        bool refused;
    } rows[] = {{"10001", true}, {"10000", false}, {"0", true}, {"1", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.bitrate);
        const ProgramOutcome o = varo({"net", "check", "--address", "10.77.0.2/24", "--port", "5000", "--bitrate",
                                       row.bitrate, "--interface", "rondeltest0"});
        EXPECT_EQ(o.status == 64, row.refused) << o.status << " " << o.err;
        EXPECT_EQ(o.err.find("is out of range 1 to 10000") != std::string::npos, row.refused) << o.err;
    }
}

// A dvbv5 file of n programs under one transponder (service ids from 1001:
// none of them what the card finds there).
std::string programs_file(int n) {
    std::string text;
    for (int i = 1; i <= n; ++i)
        text += "[Program " + std::to_string(i) + "]\n\tSERVICE_ID = " + std::to_string(1000 + i) +
                "\n\tVIDEO_PID = 256\n\tAUDIO_PID = 257\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 10723000\n"
                "\tPOLARIZATION = HORIZONTAL\n\tSYMBOL_RATE = 29900000\n\n";
    return text;
}

// A transponder holds 99 programs: the 99th goes in, one more does not,
// whether added by hand or found by a scan (which goes on with the next).
TEST_F(Programs, ATransponderTakesItsCapAndNotOneMore) {
    const struct {
        int already;
        int added;        // of the scan's two at 10723 MHz
        bool refused_one; // "not all added"
    } rows[] = {{97, 2, false}, {98, 1, true}, {99, 0, true}};
    const std::string scenario = read_text(hotbird_scenario_file);
    write("two.conf", "S 10723000 H 29900000 3/4\n");
    for (const auto &row : rows) {
        SCOPED_TRACE(row.already);
        fs::remove(path("c.bin"));
        write("full.conf", programs_file(row.already));
        ASSERT_EQ(varo({"channels", "import", "full.conf", "c.bin", "--format", "dvbv5"}).status, 0);
        const ProgramOutcome o = varo({"scan", "--initial", "two.conf", "--channels", "c.bin", "--json"}, scenario);
        ASSERT_EQ(o.status, 0) << o.err;
        const json doc = json::parse(o.out);
        EXPECT_EQ(doc.at("totals").at("added_programs"), row.added);
        const json reason = doc.at("transponders")[0].at("reason");
        EXPECT_EQ(reason,
                  row.refused_one ? json("not all added: transponder 1 holds 99 programs already") : json(nullptr));
    }
    // By hand: the 99th, then the 100th.
    fs::remove(path("c.bin"));
    write("full.conf", programs_file(98));
    ASSERT_EQ(varo({"channels", "import", "full.conf", "c.bin", "--format", "dvbv5"}).status, 0);
    const Lines add = {"channels", "add", "c.bin", "program", "-T", "1", "--name", "One more", "--video-pid", "0x200"};
    EXPECT_EQ(varo(add).status, 0);
    const ProgramOutcome full =
        varo({"channels", "add", "c.bin", "program", "-T", "1", "--name", "Two more", "--video-pid", "0x300"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("transponder 1 holds 99 programs already"), std::string::npos) << full.err;
}

// ---- rondel's command line ---------------------------------------------------------------------

// --help and --version answer only a command line that is taken whole: a
// fault anywhere on it is a usage error (64), before the card is touched.
TEST(DaemonCommandLine, AFaultAnywhereIsAUsageError) {
    const struct {
        Lines args;
        int status;
        const char *out_has, *err;
    } rows[] = {
        {{"--version", "--bogus"}, 64, "", "rondel: unknown option --bogus (see rondel --help)\n"},
        {{"--bogus", "--version"}, 64, "", "rondel: unknown option --bogus (see rondel --help)\n"},
        {{"-V", "--retune-after", "0"},
         64,
         "",
         "rondel: --retune-after needs a whole number of seconds from 1 to 86400, not \"0\" (see rondel --help)\n"},
        {{"--help", "--metrics"}, 64, "", "rondel: --metrics needs a file name (see rondel --help)\n"},
        {{"--version"}, 0, "rondel " RONDEL_VERSION "\n", ""},
        {{"--version", "--metrics", "m.prom"}, 0, "rondel " RONDEL_VERSION "\n", ""},
        {{"--help", "--retune-after", "30"}, 0, "Usage: rondel", ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.args));
        const ProgramOutcome o = run_program({RONDEL_EXE, row.args, {}, ""});
        EXPECT_EQ(o.status, row.status);
        EXPECT_EQ(o.err, row.err);
        if (*row.out_has == '\0') {
            EXPECT_EQ(o.out, "");
        } else {
            EXPECT_EQ(o.out.rfind(row.out_has, 0), 0u) << o.out;
        }
    }
}

} // namespace

#endif
