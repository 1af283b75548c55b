// varo's scans end to end: a transponder's scan, a whole satellite's from an
// initial file, the LNBs of the catalogue, and the progress drawn on a
// terminal.
#include <sys/file.h>

#include <regex>

#include <gtest/gtest.h>

#include "varo_run.h"

namespace {

using namespace varo_run;

// A scan with TV, radio and data programs.
std::string scan_card(const std::string &extra = "") {
    // The extra text is spliced in between two members of the object, so it must be empty or end
    // with a comma. The first number of a stream is its type: type 2 makes the first program TV,
    // type 4 alone makes the second radio, and type 13 makes the third a data channel.
    return R"({"virtual_clock": true, "tuner_status": [[1, 1, 1, 1, 2, 128, 0, 8]],)" + extra + R"(
      "scan": {"transport_stream_id": 1101, "downlink_frequency": 11778000, "symbol_rate": 27500,
        "programs": [
          {"program_number": 101, "pcr_pid": "0x0100", "pmt_pid": "0x0020", "name": "Rondel One",
           "streams": [[2, "0x0100"], [3, "0x0101"], [4, "0x0102"]]},
          {"program_number": 201, "pcr_pid": "0x0300", "pmt_pid": "0x0022", "name": "Rondel Radio",
           "streams": [[4, "0x0301"]]},
          {"program_number": 301, "pcr_pid": "0x1FFF", "pmt_pid": "0x0023", "name": "Rondel Data",
           "streams": [[13, "0x0400"]]}]}})";
}

// ---- scan -------------------------------------------------------------------------------------

TEST_F(VaroTest, ScanAddsWhatItFoundUnderTheTunedTransponder) {
    const std::string channels = path("channels.bin");
    const Outcome o = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--satellite", "Astra 19.2E", "--channels",
                           channels, "--json"},
                          scan_card(R"("scan_status": [0, 0, 1],)"));
    ASSERT_EQ(o.status, 0) << o.err;
    // The three GetScanStatus requests answer to the scenario's [0, 0, 1]: two polls see the
    // search running, the third sees it done, and the results are fetched after that. The GetTuner
    // requests come before ScanProgram because the search starts only on a locked transponder.
    const Lines want = {"SetTuner",      "GetTuner",         "GetTuner",      "GetTuner",
                        "GetMACAddress", "GetDriverVersion", "ScanProgram",   "GetScanStatus",
                        "GetScanStatus", "GetScanStatus",    "GetProgramInfo"};
    EXPECT_EQ(o.names(), want);
    const json found = o.doc();
    ASSERT_EQ(found.at("programs").size(), 2u);
    EXPECT_EQ(found["programs"][0].at("name"), "Rondel One");
    EXPECT_EQ(found["programs"][1].at("type"), "radio");
    ASSERT_EQ(found.at("data_channels").size(), 1u);
    EXPECT_EQ(found["data_channels"][0].at("pid"), 0x400);
    EXPECT_EQ(found["data_channels"][0].at("encapsulation"), "mpe");
    EXPECT_EQ(found.at("added").at("programs"), 2);
    EXPECT_EQ(found.at("transport_id"), 1101);
    EXPECT_EQ(found.at("transponder").dump().find("transport_id"), std::string::npos) << found.dump();

    // The file is read back through a separate command, so this checks what was really stored and
    // not what the scan claimed. The parsed document is kept, because the second scan must leave
    // it equal in full.
    const json shown = run({"channels", "show", channels, "--json"}).doc();
    EXPECT_EQ(shown.at("lnb").at("satellite"), "Astra 19.2E") << "a new file takes the LNB of its first scan";
    EXPECT_EQ(shown.at("lnb").at("universal"), true);
    ASSERT_EQ(shown.at("transponders").size(), 1u);
    const json &t = shown["transponders"][0];
    EXPECT_EQ(t.at("number"), 1);
    EXPECT_EQ(t.at("frequency_khz"), 11778000);
    EXPECT_EQ(t.at("symbol_rate_ksps"), 27500);
    EXPECT_EQ(t.at("polarization"), "V");
    EXPECT_EQ(t.at("transport_id"), 1101);
    ASSERT_EQ(t.at("programs").size(), 2u);
    EXPECT_EQ(t["programs"][0].at("number"), 101);
    EXPECT_EQ(t["programs"][0].at("audio_pids"), json({0x101, 0x102}));
    // The data channel belongs to service 301 but is numbered 101, so the number is the channel
    // file's own and not the service id. Programs and data channels are counted apart, which is
    // why both lists can begin with 101.
    EXPECT_EQ(t["data_channels"][0].at("number"), 101);

    // A second scan of the same transponder finds nothing new to add.
    const Outcome again =
        run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--channels", channels, "--json"}, scan_card());
    ASSERT_EQ(again.status, 0) << again.err;
    // No program is added, though the card reports the same ones again. Comparing the whole shown
    // document also catches a duplicated transponder, a changed LNB or new numbers, which the
    // added count alone would not reveal.
    EXPECT_EQ(again.doc().at("added").at("programs"), 0);
    EXPECT_EQ(run({"channels", "show", channels, "--json"}).doc(), shown);

    // Without tuning options the transponder must be in the file already: a
    // file that holds none is refused before the card is asked to scan.
    const std::string emptied = path("emptied.bin");
    // Adding a transponder and removing it leaves a file that exists but holds none. The loop
    // below pairs it with other.bin, which was never created, so that both ways of having no
    // transponder end in the same refusal.
    ASSERT_EQ(run({"channels", "add", emptied, "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
    ASSERT_EQ(run({"channels", "remove", emptied, "transponder", "1"}).status, 0);
    for (const std::string &file : {path("other.bin"), emptied}) {
        SCOPED_TRACE(file);
        const Outcome untuned = run({"scan", "--channels", file}, scan_card());
        EXPECT_EQ(untuned.status, 1);
        EXPECT_NE(untuned.err.find("give the tuning options"), std::string::npos);
        EXPECT_TRUE(untuned.requests.empty()) << "no scan is started";
    }
    EXPECT_FALSE(fs::exists(path("other.bin")));
    // A file that holds another transponder: the scan finds the card's is not there.
    const Outcome elsewhere = run({"scan", "--channels", channels}, R"({"virtual_clock": true,
        "scan": {"transport_stream_id": 7, "downlink_frequency": 12500000, "symbol_rate": 27500, "programs": []}})");
    EXPECT_EQ(elsewhere.status, 1) << elsewhere.err;
    EXPECT_NE(elsewhere.err.find("is not in"), std::string::npos) << elsewhere.err;

    // Once the card-state record knows the card is tuned elsewhere, the file is
    // checked against it before the card is asked to scan.
    ASSERT_EQ(run({"tune", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
    const Outcome known = run({"scan", "--channels", channels}, scan_card());
    EXPECT_EQ(known.status, 1) << known.err;
    EXPECT_EQ(known.err, "varo: the card's transponder (12000.000 MHz H 27500 kSym/s, as the card-state record has it) "
                         "is not in " +
                             channels + "; give the tuning options so that scan can add it\n");
    EXPECT_EQ(known.first("ScanProgram"), nullptr) << "no scan is started";
    // Tuned back to the file's transponder, the scan runs.
    ASSERT_EQ(run({"tune", "-f", "11778", "-s", "27500", "-p", "V"}).status, 0);
    EXPECT_EQ(run({"scan", "--channels", channels}, scan_card()).status, 0);
}

TEST_F(VaroTest, ScanOnATransponderThatDoesNotLockExits2AndScansNothing) {
    // This tuner status differs from the one in scan_card in three places: the third and fourth
    // values are 0 instead of 1, and the sixth is 10 instead of 128. With it the lock test fails,
    // and the command has to stop before any search.
    const std::string card = R"({"virtual_clock": true, "tuner_status": [[1, 1, 0, 0, 2, 10, 0, 8]]})";
    const Outcome o = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--channels", path("c.bin")}, card);
    // Exit 2 sets a missing lock apart from a failure, which gives 1. The channel file did not
    // exist before, and creating an empty one for a scan that never ran would be wrong, so its
    // absence is checked at the end.
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "varo: not locked; nothing scanned\n");
    const Lines names = o.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "ScanProgram"), 0);
    EXPECT_FALSE(fs::exists(path("c.bin")));
}

TEST_F(VaroTest, CtrlCDuringAScanCancelsItAndLeavesTheChannelFileAsItWas) {
    const std::string channels = path("channels.bin");
    // The file starts with a different transponder, 12000 MHz, so a finished scan would have to
    // change it. Only then does comparing its bytes afterwards show that the cancelled scan wrote
    // nothing.
    ASSERT_EQ(run({"channels", "add", channels, "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
    const std::string before = read_text(channels);
    for (const char *signal : {"SIGINT", "SIGTERM"}) {
        SCOPED_TRACE(signal);
        // The status 0, repeated a million times, keeps the search running, so it can end only
        // through the signal raised at the third poll. The spliced text ends with a comma, as
        // scan_card needs.
        const std::string card = scan_card(R"("scan_status": [{"status": 0, "times": 1000000}],
            "signals": [{"command": "GetScanStatus", "occurrence": 3, "signal": ")" +
                                           std::string(signal) + R"("}],)");
        const Outcome o = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--channels", channels}, card);
        // Both signals end in 130, the usual 128 + 2 of SIGINT, so SIGTERM does not get a status
        // of its own. The card must be told once to cancel, or its search would go on after the
        // command has ended.
        EXPECT_EQ(o.status, 130);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("scan cancelled"), std::string::npos) << o.err;
        const Lines names = o.names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "CancelScanProgram"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "ScanProgram"), 1);
        EXPECT_EQ(read_text(channels), before);
        // Listing the whole directory catches leftovers as well, such as a half-written copy of
        // the channel file. The lock file is expected to stay.
        EXPECT_EQ(files(), std::set<std::string>({"channels.bin", "channels.bin.lock"}));
    }
}

// ---- a whole satellite ------------------------------------------------------------------------

const std::string hotbird_file = "/usr/share/dvb/dvb-s/Hotbird-13.0E";

// The scenario is parsed anew at each call and returned by value, so a test may add signals,
// refusals or statuses to its own copy without touching what another test gets.
json hotbird_scenario() { return json::parse(read_text(RONDEL_SOURCE_DIR "/sim/scenarios/hotbird-13.0e.json")); }

// What the card's search reports of a scenario program: TV or radio when it
// has video or audio, a data channel per data stream ahead of them otherwise.
struct Carried {
    std::vector<std::string> names;
    unsigned data = 0;
};
Carried carried(const json &transponder) {
    Carried c;
    for (const json &p : transponder.at("scan").at("programs")) {
        // The flag starts again with each program, so video or audio in one program has no effect
        // on how the data streams of the next are counted.
        bool audio_video = false;
        for (const json &stream : p.at("streams")) {
            const unsigned type = stream[0];
            // The order of the streams matters. For types 6, 2 the data stream is counted before
            // the video is met, which gives one data channel and a named program. For 2, 6 the
            // flag is already set, so the data stream is passed over and just the name remains.
            if (type == 2 || type == 3 || type == 4) audio_video = true;
            else if (!audio_video && (type == 5 || type == 6 || type == 13)) ++c.data;
        }
        if (audio_video) c.names.push_back(p.at("name"));
    }
    return c;
}

// The frequencies of an initial file's DVB-S2 entries, read here without libdvbv5.
std::multiset<unsigned> dvbs2_frequencies(const std::string &file) {
    // A multiset keeps repeated frequencies, which the file has where two streams share one
    // transponder. The scan reports such entries one by one, so a plain set would hide a missing
    // or doubled one.
    std::multiset<unsigned> out;
    std::ifstream in(file);
    bool s2 = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("[CHANNEL]") != std::string::npos) s2 = false;
        // The flag carries over from the delivery line to the frequency line of the same entry, so
        // this works only while DELIVERY_SYSTEM stands before FREQUENCY. The search is for DVBS2,
        // the longer name, because DVBS is contained in both.
        if (line.find("DELIVERY_SYSTEM") != std::string::npos) s2 = line.find("DVBS2") != std::string::npos;
        if (s2 && line.find("FREQUENCY") != std::string::npos)
            out.insert(unsigned(std::stoul(line.substr(line.find('=') + 1))));
    }
    return out;
}

TEST_F(VaroTest, ScanOfAWholeSatelliteLocksExactlyWhereTheCardHasTransponders) {
    if (!fs::exists(hotbird_file)) GTEST_SKIP() << hotbird_file << " is absent (Debian package dtv-scan-tables)";
    const json scenario = hotbird_scenario();
    const std::string channels = path("hotbird.bin");
    const Outcome o = run({"scan", "--initial", hotbird_file, "--channels", channels, "--json"}, scenario.dump());
    ASSERT_EQ(o.status, 0) << o.err;
    const json doc = o.doc();
    EXPECT_EQ(doc.at("format"), "dvbv5");
    EXPECT_EQ(doc.at("lnb").at("use"), "universal");
    const json &entries = doc.at("transponders");
    // The 95 entries are those of the installed scan table: 91 DVB-S entries that are tried and 4
    // DVB-S2 entries that are skipped. The three numbers appear again further down and have to
    // change together if the table does.
    ASSERT_EQ(entries.size(), 95u);

    std::map<unsigned, json> emulated; // by frequency: the DVB-S ones, which the card can receive
    std::set<unsigned> emulated_dvbs2;
    for (const json &t : scenario.at("transponders")) {
        // A scenario transponder without a delivery system counts as DVB-S. Keying the map by
        // frequency alone assumes that no two DVB-S transponders of the scenario share one, since
        // the later would replace the earlier.
        if (t.value("delivery_system", "DVB-S") == "DVB-S") emulated[t.at("downlink_frequency")] = t;
        else emulated_dvbs2.insert(t.at("downlink_frequency").get<unsigned>());
    }
    const std::multiset<unsigned> dvbs2 = dvbs2_frequencies(hotbird_file);
    // The scenario's DVB-S2 transponders are the file's, which the card skips.
    ASSERT_FALSE(emulated_dvbs2.empty());
    for (unsigned f : emulated_dvbs2) EXPECT_EQ(dvbs2.count(f), 2u) << f << ": two streams in the file";
    ASSERT_EQ(dvbs2.size(), 4u);
    std::multiset<unsigned> skipped;
    std::set<unsigned> locked;
    for (const json &e : entries) {
        const unsigned f = e.at("frequency_khz");
        SCOPED_TRACE(f);
        if (e.at("outcome") == "skipped") {
            skipped.insert(f);
            EXPECT_EQ(e.at("reason"), "DVB-S2: the card receives DVB-S only");
            EXPECT_EQ(e.at("programs"), nullptr);
        } else if (e.at("outcome") == "locked") {
            locked.insert(f);
            // The assertion has to come before emulated[f], because indexing a std::map with a
            // missing key inserts an empty entry. That would raise emulated.size(), which the
            // totals and request counts below are compared with.
            ASSERT_TRUE(emulated.count(f));
            EXPECT_EQ(e.at("symbol_rate_ksps"), emulated[f].at("symbol_rate"));
            EXPECT_EQ(e.at("polarization"), emulated[f].at("polarization") == "vertical" ? "V" : "H");
            EXPECT_EQ(e.at("programs"), carried(emulated[f]).names.size());
            EXPECT_EQ(e.at("data_channels"), carried(emulated[f]).data);
            EXPECT_EQ(e.at("reason"), nullptr);
        } else {
            EXPECT_EQ(e.at("outcome"), "not locked");
            EXPECT_FALSE(emulated.count(f));
            EXPECT_NE(e.at("reason"), nullptr);
        }
    }
    EXPECT_EQ(skipped, dvbs2);
    std::set<unsigned> want_locked;
    for (const auto &[f, t] : emulated) want_locked.insert(f);
    // Equal sets work both ways: every DVB-S transponder of the scenario was found, and nothing
    // locked elsewhere. The loop alone could not show the first, as it looks only at what the scan
    // reported.
    EXPECT_EQ(locked, want_locked);
    const json &totals = doc.at("totals");
    EXPECT_EQ(totals.at("tried"), 91);
    EXPECT_EQ(totals.at("skipped"), 4);
    EXPECT_EQ(totals.at("locked"), emulated.size());
    EXPECT_EQ(totals.at("not_locked"), 91 - emulated.size());
    // The card was tuned to each DVB-S entry once and searched where it locked.
    const Lines names = o.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "SetTuner"), 91);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ScanProgram"), long(emulated.size()));
    // The DVB-S2 delivery was offered once, at the first such entry, and
    // refused by the card as a command it does not know; the rest not asked.
    ASSERT_EQ(std::count(names.begin(), names.end(), "unknown"), 1) << "the delivery request";
    const auto offered = std::find(names.begin(), names.end(), "unknown");
    // The count of SetTuner requests before the offer must equal the position of the first DVB-S2
    // entry. This holds because every entry ahead of it is DVB-S and is tuned once: if that entry
    // were the fifth, four settings would come before the offer.
    EXPECT_EQ(std::count(names.begin(), offered, "SetTuner"),
              long(std::distance(
                  entries.begin(),
                  std::find_if(entries.begin(), entries.end(),
                               [&](const json &e) { return dvbs2.count(e.at("frequency_khz").get<unsigned>()) > 0; }))))
        << "offered at the first DVB-S2 entry, after the DVB-S entries before it";

    // The channel file: one transponder per locked one, numbered in scan
    // order, each with the programs that transponder carries.
    const json shown = run({"channels", "show", channels, "--json"}).doc();
    ASSERT_EQ(shown.at("transponders").size(), emulated.size());
    unsigned number = 0, programs = 0;
    for (const json &t : shown.at("transponders")) {
        ++number;
        EXPECT_EQ(t.at("number"), number);
        const unsigned f = t.at("frequency_khz");
        ASSERT_TRUE(emulated.count(f)) << f;
        const json &e = emulated[f];
        EXPECT_EQ(t.at("transport_id"), e.at("scan").at("transport_stream_id"));
        std::vector<std::string> names_there;
        for (const json &p : t.at("programs")) names_there.push_back(p.at("name"));
        // Comparing the vectors checks the order of the names as well as the names, so programs
        // must be stored in the order in which the scenario lists them.
        EXPECT_EQ(names_there, carried(e).names) << f;
        EXPECT_EQ(t.at("data_channels").size(), carried(e).data) << f;
        programs += unsigned(names_there.size());
    }
    // The found and the added totals agree because the channel file was new and had room for
    // everything. The second scan below finds the same programs again but must add none, and so
    // must leave the file byte for byte the same.
    EXPECT_EQ(totals.at("programs"), programs);
    EXPECT_EQ(totals.at("added_programs"), programs);

    // Scanned again, nothing is new and the file keeps its bytes.
    const std::string before = read_text(channels);
    const Outcome again = run({"scan", "--initial", hotbird_file, "--channels", channels, "--json"}, scenario.dump());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.doc().at("totals").at("added_programs"), 0);
    EXPECT_EQ(again.doc().at("totals").at("added_data_channels"), 0);
    EXPECT_EQ(read_text(channels), before);
}

TEST_F(VaroTest, ScanOfAnInitialFileInTheChannelFormatAndThroughACatalogueLnb) {
    const json scenario = hotbird_scenario();
    // The older channel format; an LNB of one oscillator receives 11700 to 12200 MHz.
    write("initial.conf", "# frequency polarization symbol-rate FEC\n"
                          "S 10723000 H 29900000 3/4\n"
                          "S 11785000 H 27500000 3/4\n"
                          "S 12111000 V 27500000 3/4\n"
                          "S 12190000 V 27500000 3/4\n"
                          "S 12692000 H 27500000 3/4\n"
                          "S2 11919000 V 27500000 2/3 35 8PSK\n");
    // The alias is given in lower case and has to be found all the same. The result then reports
    // it in the catalogue's own spelling, L10750.
    const Outcome o =
        run({"scan", "--initial", "initial.conf", "--channels", "c.bin", "--lnb", "l10750", "--json"}, scenario.dump());
    ASSERT_EQ(o.status, 0) << o.err;
    const json doc = o.doc();
    EXPECT_EQ(doc.at("format"), "channel");
    EXPECT_EQ(doc.at("lnb").at("alias"), "L10750");
    // Results keep the order of the file. 12190 MHz is within the LNB's range but has no
    // transponder in the scenario, so it is tried and not locked. 11919 MHz is within the range
    // too, which leaves DVB-S2 as the reason for skipping it.
    const struct {
        unsigned frequency;
        const char *outcome;
        const char *reason; // nullptr: null
    } want[] = {
        {10723000, "skipped", "outside the LNB's range (11700.000 to 12200.000 MHz)"},
        {11785000, "locked", nullptr},
        {12111000, "locked", nullptr},
        {12190000, "not locked", "the lock test found no signal"},
        {12692000, "skipped", "outside the LNB's range (11700.000 to 12200.000 MHz)"},
        {11919000, "skipped", "DVB-S2: the card receives DVB-S only"},
    };
    ASSERT_EQ(doc.at("transponders").size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const json &t = doc["transponders"][i];
        SCOPED_TRACE(want[i].frequency);
        EXPECT_EQ(t.at("frequency_khz"), want[i].frequency);
        EXPECT_EQ(t.at("outcome"), want[i].outcome);
        EXPECT_EQ(t.at("reason"), want[i].reason ? json(want[i].reason) : json(nullptr));
    }
    // The fixed oscillator went to the card with each setting: 10750 MHz, low band.
    for (const Request &r : o.requests) {
        if (r.name == "SetTuner") {
            // The payload is text, and its first 11 characters hold the oscillator: four bytes of
            // two digits with three separators between them, in the form le32 gives.
            EXPECT_EQ(r.payload.substr(0, 11), le32(10750000)) << r.payload;
        }
    }
    const json shown = run({"channels", "show", "c.bin", "--json"}).doc();
    EXPECT_EQ(shown.at("lnb").at("local_oscillator_khz"), 10750000) << "a new file takes the LNB of its scan";
    // The card-state record holds the last tuning sent, locked or not.
    EXPECT_EQ(run({"show", "--json"}).doc().at("tuning"), json::parse(R"({"frequency_khz": 12190000,
        "symbol_rate_ksps": 27500, "polarization": "V", "local_oscillator_khz": 10750000, "band": "low"})"));

    // Where nothing locks: every entry tried, the summary printed, exit 2.
    write("empty.conf", "S 10719000 V 27500000 3/4\nS 12190000 V 27500000 3/4\n");
    const Outcome none = run({"scan", "--initial", "empty.conf", "--channels", "none.bin", "--json"}, scenario.dump());
    // Exit 2 means that nothing locked, as it does for a scan of one transponder. The document is
    // still printed in full, since the entries were tried and their outcomes are the result.
    EXPECT_EQ(none.status, 2) << none.err;
    EXPECT_EQ(none.doc().at("totals").at("not_locked"), 2);
    EXPECT_EQ(none.doc().at("totals").at("tried"), 2);
}

TEST_F(VaroTest, ScanOfAnInitialFileRefusesWhatItCannotRead) {
    write("garbage.conf", "this is no tuning file\n");
    write("overrun.conf", "[CHANNEL]\n\tDELIVERY_SYSTEM = DVBS\n\tMODULATION = " + std::string(200, 'Q') + "\n");
    // Exit 65 is for contents that cannot be read, 64 for wrong usage and 1 for a file that does
    // not open. Several usage rows name garbage.conf and still expect 64, which shows that the
    // options and the LNB are checked before the tuning file is read.
    const struct {
        Lines args;
        int status;
        std::string err_has;
    } cases[] = {
        {{"scan", "--initial", "garbage.conf", "--channels", "c.bin"},
         65,
         "garbage.conf is not an initial tuning file"},
        {{"scan", "--initial", "overrun.conf", "--channels", "c.bin"},
         65,
         "line 3: a value of 200 bytes for MODULATION"},
        {{"scan", "--initial", "missing.conf", "--channels", "c.bin"}, 1, "cannot open missing.conf"},
        {{"scan", "--initial", "garbage.conf"}, 64, "--initial needs --channels"},
        {{"scan", "--initial", "garbage.conf", "--channels", "c.bin", "-f", "11778"}, 64, "no --frequency"},
        {{"scan", "--keep-partial"}, 64, "--keep-partial goes with --initial"},
        {{"scan", "--lnb", "EXTENDED"}, 64, "--lnb goes with the tuning options or --initial"},
        {{"scan", "--initial", "garbage.conf", "--channels", "c.bin", "--lnb", "DISHPRO"}, 64, "band-stacked"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.err_has);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
        // The first and the last occurrence of the prefix are the same, so it appears no more than
        // once. Together with the check above, which needs some text to be there, this rules out a
        // second message about the same mistake.
        EXPECT_EQ(o.err.find("varo: "), o.err.rfind("varo: ")) << "one message: " << o.err;
        EXPECT_EQ(o.first("SetTuner"), nullptr);
        EXPECT_FALSE(fs::exists(path("c.bin")));
    }
    // The channel file's lock is taken before the card is touched.
    write("one.conf", "S 11778000 V 27500000 3/4\n");
    // The test takes the lock on the very file the command uses, standing in for another running
    // command. O_CLOEXEC keeps the descriptor out of programs that are started: an inherited copy
    // would share the flock and keep it held after close.
    const int held = open(path("c.bin.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    // With --no-wait the command gives up at once with 75, the customary status for a passing
    // failure. The empty request list proves the order: were the card tuned first, a SetTuner
    // would have been logged before the lock was refused.
    const Outcome locked = run({"scan", "--initial", "one.conf", "--channels", "c.bin", "--no-wait"});
    close(held);
    EXPECT_EQ(locked.status, 75) << locked.err;
    EXPECT_TRUE(locked.requests.empty());
    EXPECT_FALSE(fs::exists(path("c.bin")));
}

// A tuning file libdvbv5 1.22 would overrun its buffer on (a value padded with
// carriage returns, trailing blanks), or one it dies on otherwise: both
// commands end with one line and exit 65, the channel file as it was, no lock
// file left behind, the card untouched.
TEST_F(VaroTest, TuningFilesLibdvbv5DiesOnLeaveTheChannelFileAsItWas) {
    ASSERT_EQ(run({"channels", "add", "c.bin", "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
    // Creating the channel file leaves a lock file behind. It is removed here so that finding one
    // after a row can only mean that the command under test left it.
    fs::remove(path("c.bin.lock"));
    const std::string before = read_text(path("c.bin"));
    const std::string entry = "[Sat]\n\tSERVICE_ID = 3\n\tAUDIO_PID = 103\n\tDELIVERY_SYSTEM = DVBS\n"
                              "\tFREQUENCY = 12000000\n\tSYMBOL_RATE = 22000000\n";
    write("cr.conf", entry + "\tPOLARIZATION = " + std::string(60, '\r') + "HORIZONTAL\n");
    write("blanks.conf", entry + "\tPOLARIZATION = HORIZONTAL" + std::string(39, ' ') + "\n");
    // No dvbv5 entry libdvbv5 takes, so the channel format next, where a first
    // word of 41 bytes overruns the buffer of that reader.
    write("word.conf", "[" + std::string(40, 'X') + "]\n\tPOLARIZATION = SIDEWAYS\n");
    const std::string overrun = " is not a dvbv5 value (libdvbv5 would overrun its buffer); ";
    const struct {
        Lines args;
        std::string stdin_from, last_line; // the whole of it, or how it starts
    } rows[] = {
        {{"channels", "import", "--format", "dvbv5", "cr.conf", "c.bin"},
         "",
         "varo: cr.conf line 7: a value of 70 bytes for POLARIZATION" + overrun + "nothing imported\n"},
        {{"channels", "import", "--format", "dvbv5", "-", "c.bin"},
         "cr.conf",
         "varo: standard input line 7: a value of 70 bytes for POLARIZATION" + overrun + "nothing imported\n"},
        {{"scan", "--initial", "cr.conf", "--channels", "c.bin"},
         "",
         "varo: cr.conf line 7: a value of 70 bytes for POLARIZATION" + overrun + "nothing scanned\n"},
        {{"channels", "import", "--format", "dvbv5", "blanks.conf", "c.bin"},
         "",
         "varo: blanks.conf line 7: a value of 49 bytes for POLARIZATION" + overrun + "nothing imported\n"},
        {{"scan", "--initial", "blanks.conf", "--channels", "c.bin"},
         "",
         "varo: blanks.conf line 7: a value of 49 bytes for POLARIZATION" + overrun + "nothing scanned\n"},
        {{"scan", "--initial", "word.conf", "--channels", "c.bin"},
         "",
         "varo: word.conf: libdvbv5 could not read it (its reader "},
    };
    for (const auto &row : rows) {
        // The file's name is the third argument of a scan but the fifth of an import, after
        // --format and its value. A new row of another shape would need this index adjusted.
        SCOPED_TRACE(row.args[0] + " " + row.args[row.args[0] == "scan" ? 2 : 4]);
        stdin_from_ = row.stdin_from.empty() ? "" : path(row.stdin_from);
        const Outcome o = run(row.args);
        // The redirection is a member of the fixture and would apply to later runs as well, so it
        // is cleared as soon as the command has ended and before any check.
        stdin_from_.clear();
        EXPECT_EQ(o.status, 65) << o.err;
        EXPECT_EQ(o.out, "");
        // The reader may print warnings ahead of the command's own message, so just the last line
        // is compared. The row may give no more than its beginning, as word.conf does, and the
        // ending is then checked on its own two lines down.
        const std::string last_line = o.err.substr(o.err.rfind('\n', o.err.size() - 2) + 1);
        EXPECT_EQ(last_line.substr(0, row.last_line.size()), row.last_line) << o.err;
        EXPECT_TRUE(last_line.ends_with(row.args[0] == "scan" ? "; nothing scanned\n" : "; nothing imported\n"));
        EXPECT_EQ(o.err.find("varo: "), o.err.rfind("varo: ")) << "one message: " << o.err;
        EXPECT_EQ(o.err.find("***"), std::string::npos) << "what the dying reader printed is left out: " << o.err;
        EXPECT_TRUE(o.requests.empty());
        EXPECT_EQ(read_text(path("c.bin")), before);
        EXPECT_FALSE(fs::exists(path("c.bin.lock")));
    }
}

TEST_F(VaroTest, ASatelliteScanIntoAFullTransponderSaysWhatWasNotAdded) {
    // 99 programs under 10723 MHz H already: the card's two there find no room.
    std::string full;
    // All 99 entries share frequency, polarization and symbol rate, so the import gathers them
    // under one transponder. They differ in service id, which keeps them apart as programs.
    for (int i = 1; i <= 99; ++i)
        full += "[Program " + std::to_string(i) + "]\n\tSERVICE_ID = " + std::to_string(i) +
                "\n\tVIDEO_PID = 256\n\tAUDIO_PID = 257\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 10723000\n"
                "\tPOLARIZATION = HORIZONTAL\n\tSYMBOL_RATE = 29900000\n\n";
    write("full.conf", full);
    ASSERT_EQ(run({"channels", "import", "full.conf", "c.bin", "--format", "dvbv5"}).status, 0);
    write("two.conf", "S 10723000 H 29900000 3/4\nS 11034000 V 27500000 3/4\n");
    const Outcome o =
        run({"scan", "--initial", "two.conf", "--channels", "c.bin", "--json"}, hotbird_scenario().dump());
    ASSERT_EQ(o.status, 0) << o.err;
    const json doc = o.doc();
    const json &t = doc.at("transponders");
    // The entry still counts as locked and the exit status is 0, because the search itself
    // succeeded. The reason field, null for other locked entries, is where the user learns that
    // programs were left out.
    EXPECT_EQ(t[0].at("outcome"), "locked");
    EXPECT_EQ(t[0].at("reason"), "not all added: transponder 1 holds 99 programs already");
    EXPECT_EQ(t[1].at("reason"), nullptr) << "the scan goes on";
    // The three added programs are those of the second transponder. The first one adds none of its
    // own, and its 99 stored programs must remain as they were.
    EXPECT_EQ(doc.at("totals").at("added_programs"), 3);
    const json shown = run({"channels", "show", "c.bin", "--json"}).doc();
    ASSERT_EQ(shown.at("transponders").size(), 2u);
    EXPECT_EQ(shown["transponders"][0].at("programs").size(), 99u);
    EXPECT_EQ(shown["transponders"][1].at("programs").size(), 3u);
}

TEST_F(VaroTest, CtrlCDuringASatelliteScanLeavesTheFileOrKeepsWhatWasFinished) {
    if (!fs::exists(hotbird_file)) GTEST_SKIP() << hotbird_file << " is absent (Debian package dtv-scan-tables)";
    json scenario = hotbird_scenario();
    // This refers into the scenario while the loop goes on setting other members of it. That is
    // sound because the JSON library keeps an object in a std::map by default, where adding a key
    // does not move the other values.
    const json &emulated = scenario.at("transponders");
    const struct {
        const char *what;
        bool keep_partial;
        json signal; // the scenario's signals entry
        json scan_status;
        // The statuses are used up across searches, not afresh for each one. With [1, 1, 0...] the
        // first two searches end at their first poll, so the third poll belongs to the third
        // search and two are finished. With [1, 1, 1, 0, 0...] the fifth poll is the second of the
        // fourth search, and three are finished.
        unsigned finished; // emulated transponders finished before the signal
        unsigned cancels;
    } cases[] = {
        // The third search runs until the signal comes at its first poll.
        {"in a search",
         false,
         {{"command", "GetScanStatus"}, {"occurrence", 3}, {"signal", "SIGINT"}},
         json::array({1, 1, {{"status", 0}, {"times", 1000000}}}),
         2,
         1},
        {"in a search, keep partial",
         true,
         {{"command", "GetScanStatus"}, {"occurrence", 3}, {"signal", "SIGINT"}},
         json::array({1, 1, {{"status", 0}, {"times", 1000000}}}),
         2,
         1},
        // SIGTERM in the fourth search's second poll.
        {"in a later search, keep partial",
         true,
         {{"command", "GetScanStatus"}, {"occurrence", 5}, {"signal", "SIGTERM"}},
         json::array({1, 1, 1, 0, {{"status", 0}, {"times", 1000000}}}),
         3,
         1},
        // In a lock test: no search runs, none is cancelled.
        {"in a lock test, keep partial",
         true,
         {{"command", "GetTuner"}, {"occurrence", 2}, {"signal", "SIGINT"}},
         json::array({1}),
         0,
         0},
    };
    const std::string channels = path("channels.bin");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a channel file made anew, because the cases that keep partial
        // results write to it. Otherwise the programs kept by one case would be found again in the
        // next.
        fs::remove(channels);
        ASSERT_EQ(run({"channels", "add", channels, "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
        const std::string before = read_text(channels);
        scenario["signals"] = json::array({c.signal});
        scenario["scan_status"] = c.scan_status;
        Lines args = {"scan", "--initial", hotbird_file, "--channels", channels};
        if (c.keep_partial) args.push_back("--keep-partial");
        const Outcome o = run(args, scenario.dump());
        EXPECT_EQ(o.status, 130) << o.err;
        // A cancelled satellite scan prints its summary, unlike the scan of a single transponder,
        // whose output stays empty. This holds whether the results were kept in the file or not.
        EXPECT_NE(o.out, "") << "what was finished is reported";
        const Lines names = o.names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "CancelScanProgram"), long(c.cancels));
        EXPECT_EQ(files(), std::set<std::string>({"channels.bin", "channels.bin.lock"}));
        // Without --keep-partial even the transponders that were searched to the end are dropped,
        // two of them in this case. The file's bytes must match, and the message has to say so.
        if (!c.keep_partial) {
            EXPECT_NE(o.err.find("left as it was"), std::string::npos) << o.err;
            EXPECT_EQ(read_text(channels), before);
            continue;
        }
        EXPECT_NE(o.err.find("holds what they found"), std::string::npos) << o.err;
        const json shown = run({"channels", "show", channels, "--json"}).doc();
        // The database numbers transponders in frequency order.
        std::map<unsigned, std::size_t> programs_at;
        // The comparison goes by frequency, since the position of a transponder in the file does
        // not tell when it was scanned.
        for (const json &t : shown.at("transponders")) programs_at[t.at("frequency_khz")] = t.at("programs").size();
        // The transponder that was in the file before, with no programs, must still be there. The
        // others come from the start of the scenario's list, so this relies on the scan reaching
        // those transponders first and in the same order.
        std::map<unsigned, std::size_t> want = {{12000000, 0}};
        for (unsigned i = 0; i < c.finished; ++i)
            want[emulated[i].at("downlink_frequency")] = carried(emulated[i]).names.size();
        EXPECT_EQ(programs_at, want);
    }
}

TEST_F(VaroTest, ACardFailureInASatelliteScanLeavesTheFileAndRecordsWhatTheCardTook) {
    json scenario = hotbird_scenario();
    // The card refuses the third SetTuner, and three.conf has three entries, so two transponders
    // are finished when the scan fails. That gives --keep-partial something it could have written,
    // which is what makes the unchanged file worth checking.
    scenario["refuse"] = json::parse(R"([{"command": "SetTuner", "occurrence": 3}])");
    write("three.conf", "S 10723000 H 29900000 3/4\nS 11034000 V 27500000 3/4\nS 11541000 V 22000000 3/4\n");
    const std::string channels = path("channels.bin");
    ASSERT_EQ(run({"channels", "add", channels, "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
    const std::string before = read_text(channels);
    const Outcome o =
        run({"scan", "--initial", "three.conf", "--channels", channels, "--keep-partial"}, scenario.dump());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("Varo_TunerLockTest"), std::string::npos) << o.err;
    EXPECT_EQ(read_text(channels), before) << "a failure writes nothing, --keep-partial or not";
    // The record holds 11034 MHz, the second entry, and not the refused third. It is therefore
    // updated when the card accepts a setting and not when one is sent, while the channel file is
    // left alone by the failure.
    EXPECT_EQ(run({"show", "--json"}).doc().at("tuning").at("frequency_khz"), 11034000)
        << "the last tuning the card took";
}

// ---- LNBs of the catalogue ---------------------------------------------------------------------

TEST_F(VaroTest, CatalogueLnbsAreMappedOntoTheCardsLnbOrRefusedWithTheReason) {
    // The oscillator is the one that reaches the card. For the universal LNB the plan itself
    // leaves it at 0, and the choice falls later: 11778 MHz goes through 10600 MHz in the high
    // band, 10800 MHz through 9750 MHz in the low one.
    const struct {
        Lines lnb_args;
        std::string frequency;
        int status;
        unsigned oscillator_khz; // sent to the card (0: refused)
        const char *band;
        std::string err_has;
    } cases[] = {
        // The universal pair: the library's own band choice.
        {{"--lnb", "EXTENDED"}, "11778", 0, 10600000, "high", ""},
        {{"--lnb", "extended"}, "10800", 0, 9750000, "low", ""},
        {{"--lnb", "Astra 19.2E, European Universal Ku (extended)"}, "11778", 0, 10600000, "high", ""},
        {{"--lnb", "universal"}, "11000", 0, 9750000, "low", ""}, // the card's own
        // One oscillator; its band as --band gives it.
        {{"--lnb", "L10750"}, "11778", 0, 10750000, "low", ""},
        {{"--lnb", "L10750", "--band", "high"}, "12199", 0, 10750000, "high", ""},
        // Two oscillators switched at 12200 MHz: per transponder.
        {{"--lnb", "QPH031"}, "12199", 0, 10750000, "low", ""},
        {{"--lnb", "QPH031"}, "12200", 0, 11250000, "high", ""},
        // Refused, with the reason.
        {{"--lnb", "OLD-UNIVERSAL"}, "10799", 64, 0, "", "10799.000 MHz is outside what LNB OLD-UNIVERSAL receives"},
        {{"--lnb", "L10750"}, "12201", 64, 0, "", "outside what LNB L10750 receives (11700.000 to 12200.000 MHz)"},
        {{"--lnb", "EXTENDED", "--band", "high"}, "11778", 64, 0, "", "--band goes with an LNB of one oscillator"},
        {{"--lnb", "C-MULT"}, "11778", 64, 0, "", "multi-point C band"},
        {{"--lnb", "C-BAND"}, "11778", 64, 0, "", "C band (3700.000 to 4200.000 MHz)"},
        {{"--lnb", "DISHPRO"}, "12300", 64, 0, "", "band-stacked"},
        {{"--lnb", "AMAZONAS"}, "11100", 64, 0, "", "more than two frequency ranges"},
        {{"--lnb", "GVT-BRASILSAT"}, "11100", 64, 0, "", "more than two frequency ranges"},
        {{"--lnb", "no such thing"}, "11778", 64, 0, "", "no LNB \"no such thing\"; varo lnb list names them"},
        {{"--lnb", "EXTENDED", "-l", "10600"}, "11778", 64, 0, "", "--local-oscillator and --lnb do not go together"},
    };
    for (const auto &c : cases) {
        Lines args = {"tune", "-f", c.frequency, "-s", "27500", "-p", "V", "--json"};
        args.insert(args.end(), c.lnb_args.begin(), c.lnb_args.end());
        // Every row starts with --lnb, so the second argument is the LNB's name. With the
        // frequency it tells apart the rows that try the same LNB on either side of a limit.
        SCOPED_TRACE(c.lnb_args[1] + " " + c.frequency);
        const Outcome o = run(args);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.status != 0) {
            EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
            // The refusal must come before anything is sent, or the card would be left on a
            // setting that the command has just called impossible.
            EXPECT_EQ(o.first("SetTuner"), nullptr);
            continue;
        }
        const json lnb = o.doc().at("lnb");
        EXPECT_EQ(lnb.at("local_oscillator_khz"), c.oscillator_khz);
        EXPECT_EQ(lnb.at("band"), c.band);
        ASSERT_NE(o.first("SetTuner"), nullptr);
        // The report and the request are checked against the same number, so a command that prints
        // one oscillator and sends another fails here.
        EXPECT_EQ(o.first("SetTuner")->payload.substr(0, 11), le32(c.oscillator_khz));
    }
}

TEST_F(VaroTest, LnbListNamesEveryCatalogueEntryAndWhetherTheCardCanUseIt) {
    const Outcome o = run({"lnb", "list", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::map<std::string, json> by_alias;
    const json doc = o.doc();
    // emplace keeps the first entry when an alias occurs twice, so a repeated alias would not
    // replace what the checks below look at.
    for (const json &l : doc.at("lnbs")) by_alias.emplace(l.at("alias").get<std::string>(), l);
    const struct {
        const char *alias;
        const char *use; // nullptr: refused
    } cases[] = {{"EXTENDED", "universal"}, {"OLD-UNIVERSAL", "universal"},
                 {"L10750", "fixed"},       {"QPH031", "switched"},
                 {"C-BAND", nullptr},       {"C-MULT", nullptr},
                 {"DISHPRO", nullptr},      {"AMAZONAS", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alias);
        // Asserting first matters, since by_alias[c.alias] would otherwise insert a null value for
        // an unknown alias, and at() on that would throw instead of naming the missing LNB.
        ASSERT_TRUE(by_alias.count(c.alias));
        const json &l = by_alias[c.alias];
        EXPECT_EQ(l.at("usable"), c.use != nullptr);
        EXPECT_EQ(l.at("use"), c.use ? json(c.use) : json(nullptr));
        // Both sides are true or both are false: a usable LNB has a null reason and a refused one
        // has a reason. Neither a silent refusal nor a usable entry with a complaint gets through.
        EXPECT_EQ(l.at("reason") == nullptr, c.use != nullptr);
    }
    EXPECT_EQ(
        by_alias["EXTENDED"].at("ranges"),
        json::parse(R"([{"low_khz": 10700000, "high_khz": 11700000}, {"low_khz": 11700000, "high_khz": 12750000}])"));
    EXPECT_EQ(by_alias["EXTENDED"].at("switch_khz"), 11700000);
    EXPECT_EQ(by_alias["L10750"].at("local_oscillators_khz"), json({10750000}));
    const Outcome text = run({"lnb", "list"});
    EXPECT_NE(
        text.out.find("C-MULT: Big Dish - Multipoint LNBf\n    3700.000 to 4200.000 MHz; oscillators 5150.000 and "
                      "5750.000 MHz\n    refused: multi-point C band"),
        std::string::npos)
        << text.out;
    EXPECT_TRUE(text.requests.empty()) << "the catalogue needs no card";
}

// ---- progress on a terminal ----------------------------------------------------------------

// Redraws of a progress line in what a terminal received: each starts with a carriage return.
std::size_t redraws(const std::string &terminal, const std::string &line_start) {
    // The search resumes one character after the last match, so nothing is counted twice. Looking
    // for the carriage return together with the start of the line leaves out the same words
    // printed anywhere else.
    std::size_t n = 0;
    for (std::size_t at = terminal.find("\r" + line_start); at != std::string::npos;
         at = terminal.find("\r" + line_start, at + 1))
        ++n;
    return n;
}

TEST_F(VaroTest, SatelliteScanProgressNamesEachTransponderAndIsPaced) {
    // This has the command write its errors to a terminal, where progress is drawn, so the control
    // sequences end up in the captured err along with any messages.
    stderr_terminal_ = true;
    write("two.conf", "S 10719000 V 27500000 3/4\nS 11785000 H 27500000 3/4\n");
    const Outcome two = run({"scan", "--initial", "two.conf", "--channels", "c.bin"}, hotbird_scenario().dump());
    ASSERT_EQ(two.status, 0) << two.err;
    EXPECT_EQ(two.err.find("\r\033[K1/2 10719.000 MHz V 27500 kSym/s: tuning"), 0u) << two.err;
    EXPECT_NE(two.err.find("\r\033[K2/2 11785.000 MHz H 27500 kSym/s: locked, 4 programs; about 0 s left"),
              std::string::npos)
        << two.err;
    // The sequence is four bytes long: carriage return, escape, bracket and K. It comes last, so
    // the terminal is left with an empty line and not with the remains of the progress.
    EXPECT_EQ(two.err.substr(two.err.size() - 4), "\r\033[K") << "the line is cleared at the end";
    EXPECT_NE(two.out.find("Tried 2, locked 1"), std::string::npos) << two.out;

    if (!fs::exists(hotbird_file)) GTEST_SKIP() << hotbird_file << " is absent (Debian package dtv-scan-tables)";
    const auto start = std::chrono::steady_clock::now();
    const Outcome all = run({"scan", "--initial", hotbird_file, "--channels", "h.bin"}, hotbird_scenario().dump());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(all.status, 0) << all.err;
    // Every drawing of this line starts with the clearing sequence, and so does the final
    // clearing, which draws nothing and is taken off the count.
    const std::size_t draws = redraws(all.err, "\033[K") - 1; // the last clears the line
    EXPECT_LE(double(draws), 10 * took + 2) << draws << " redraws in " << took << " s";
    // The count runs to 91 and not to the 95 entries of the file, since the 4 skipped DVB-S2
    // entries take no time on the card and are left out of the progress.
    EXPECT_NE(all.err.find("\r\033[K91/91 12731.000 MHz H 27500 kSym/s: not locked; about 0 s left"), std::string::npos)
        << all.err;
}

TEST_F(VaroTest, ProgressIsRedrawnAtMostTenTimesASecond) {
    stderr_terminal_ = true;
    using clock = std::chrono::steady_clock;
    auto seconds_since = [](clock::time_point start) {
        return std::chrono::duration<double>(clock::now() - start).count();
    };

    // A scan in real time, Ctrl-C at its third status poll: the cancel leaves
    // the signal pipe readable, which must not turn into a redraw per poll().
    std::string card = scan_card(R"("scan_status": [{"status": 0, "times": 1000000}],
        "signals": [{"command": "GetScanStatus", "occurrence": 3, "signal": "SIGINT"}],)");
    // The replaced text is 21 characters long: 15 for the quoted name, 2 for the colon and blank,
    // 4 for true. The clock has to be real here because the number of redraws is measured against
    // time that really passes.
    card.replace(card.find("\"virtual_clock\": true"), 21, "\"virtual_clock\": false");
    auto start = clock::now();
    const Outcome scan = run({"scan"}, card);
    double took = seconds_since(start);
    EXPECT_EQ(scan.status, 130) << scan.err;
    // The line changes its wording once the signal has arrived, so both forms are added up.
    // Counting just one would miss a flood of redraws during the cancelling.
    const std::size_t scan_draws = redraws(scan.err, "scanning") + redraws(scan.err, "cancelling");
    EXPECT_GE(scan_draws, 1u) << scan.err;
    // The bound is ten redraws a second plus two for the first and the last. A scan of half a
    // second may thus draw 7 times, while one redraw per wakeup of poll() would soon exceed that.
    EXPECT_LE(double(scan_draws), 10 * took + 2) << scan_draws << " redraws in " << took << " s";

    // A firmware image of 100 pieces, written at once by the simulated card:
    // the bar follows the pieces (the first drawn is not 100 %) and is paced.
    auto u32le = [](unsigned v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // The 22 bytes taken off are the five 4-byte numbers and the 2-byte CRC that surround the
    // content. The image is thus 100 x 10240 = 1024000 bytes, which gives exactly 100 full pieces.
    const unsigned length = 100 * 10240 - 22;
    const std::string image = u32le(2) + u32le(0) + u32le(0) + u32le(0) + u32le(length) + std::string(length, 'x') +
                              std::string(2, '\0'); // the CRC over the empty first section
    // The image is in the file twice, yet 100 writes and a total of 1024000 bytes are expected, so
    // one of the two copies goes to the card.
    write("big.fw", std::string(16, 'H') + "0105" + image + image);
    start = clock::now();
    const Outcome up = run({"firmware", "upgrade", path("big.fw")});
    took = seconds_since(start);
    ASSERT_EQ(up.status, 0) << up.err;
    const Lines names = up.names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "WriteFirmData"), 100);
    const std::size_t bar_draws = redraws(up.err, "writing firmware [");
    EXPECT_GE(bar_draws, 2u) << up.err;
    EXPECT_LE(double(bar_draws), 10 * took + 2) << bar_draws << " redraws in " << took << " s";
    const std::size_t first = up.err.find("\rwriting firmware [");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(up.err.find("100%"), up.err.rfind("100%")) << "100 % once, at the end";
    // The next carriage return after the first bar marks where the second drawing begins. If 100%
    // appears only beyond it, the first bar showed less, so the bar did not jump straight to its
    // end.
    EXPECT_GT(up.err.find("100%"), up.err.find("\r", first + 1)) << "the first bar drawn is not the last";
    EXPECT_NE(up.err.find(" 100% 1024000/1024000 bytes"), std::string::npos) << up.err;
}

} // namespace
