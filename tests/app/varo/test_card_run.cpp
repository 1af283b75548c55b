// varo's card commands end to end: the real varo binary under the preload
// library (libovexsim.so), a scenario per case; what it printed, its exit
// status and the requests the simulated card saw. Tuning, status and its
// watch, the host's data interface, playing programs, the card-state record
// and the firmware.
#include <sched.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <map>
#include <regex>
#include <utility>

#include <gtest/gtest.h>

#include "data/ip.h"
#include "data/tun.h"
#include "fake_daemon.h"
#include "model/card.h"
#include "varo_run.h"

namespace {

using namespace varo_run;

// One firmware image of two sections; its CRC (XMODEM) covers the first, "abc".
std::string firmware_image() {
    // The brace list of four chars keeps zero bytes, which a C string would end at, so 3 becomes
    // 03 00 00 00. Each char conversion drops the bits above the low byte, hence the shifts by 8,
    // 16 and 24.
    auto u32le = [](unsigned v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // The layout is a count of 2, then two words for each section, the second being its length (3
    // and 2), then the section bytes and the CRC. That makes 4 + 16 + 5 + 2 = 27 bytes, with "abc"
    // at offset 20. The CRC of "abc" is 0x9DD6, stored low byte first, so a change to "abc" needs
    // new CRC bytes, while a change to "xy" does not.
    return u32le(2) + u32le(0) + u32le(3) + u32le(0) + u32le(2) + "abc" + "xy" + "\xD6\x9D";
}
// A firmware file of version 1.05 with that image for both banks.
std::string firmware_file() { return std::string(16, 'H') + "0105" + firmware_image() + firmware_image(); }

// After each change of the card, varo asks which card it changed before it
// writes the card-state record.
const std::vector<std::string> identity = {"GetMACAddress", "GetDriverVersion"};
// The list is taken by value, so the two identity requests are appended to a copy. {"ResetBoard"}
// becomes ResetBoard, GetMACAddress, GetDriverVersion, in the order the request log must show.
std::vector<std::string> then_identity(std::vector<std::string> names) {
    names.insert(names.end(), identity.begin(), identity.end());
    return names;
}

// ---- the card ------------------------------------------------------------------------

TEST_F(VaroTest, CardSubcommandsPrintAndSendWhatTheySay) {
    const struct {
        Lines args;
        Lines requests;      // names, in order
        std::string payload; // of the first request, "" for no check
        std::string stdout_has;
    } cases[] = {
        {{"info"},
         {"GetFirmwareVersion", "GetDriverVersion", "GetMACAddress"},
         "",
         "MAC address:      00:0a:5e:21:43:65"},
        // The signal figures are asked for once; the card refuses them as unknown.
        {{"status"}, {"GetTuner", "unknown"}, "", "BER:          3.0e-06"},
        {{"pid", "add", "0x1ff0", "-e", "sagem", "--pmt-pid", "0x20"},
         then_identity({"SetNetworkPID"}),
         "f0 1f 05 00 00 00 00 00 20 00",
         "Registered data PID 0x1FF0 (sagem)"},
        {{"pid", "add", "8191"}, then_identity({"SetNetworkPID"}), "ff 1f 03 00 00 00 00 00 00 00", "0x1FFF (mpe)"},
        {{"pid", "release-all"}, then_identity({"ReleaseAllNetworkPID"}), "", "Released all"},
        {{"ip", "192.168.1.2"}, then_identity({"SetIPAddress"}), "c0 a8 01 02", "192.168.1.2"},
        {{"filter", "mac"}, then_identity({"SetIPorMACfiltering"}), "01", "MAC"},
        {{"filter", "IP"}, then_identity({"SetIPorMACfiltering"}), "00", "IP"},
        {{"audio", "--pid", "0x101", "--volume", "10", "--mute", "on", "--mode", "2"},
         {"SetAudioPID", "SetAudioControl", "GetVideoMode"},
         "01 01",
         "Video mode: PAL"},
        {{"reset"}, then_identity({"ResetBoard"}), "", "Board reset"},
        // Every range on its edge is accepted.
        {{"tune", "-f", "10000", "-s", "1000", "-p", "H", "-d", "0"},
         {"SetTuner", "GetTuner", "GetTuner", "GetTuner", "GetMACAddress", "GetDriverVersion", "GetTuner"},
         "40 be a1 00 80 96 98 00 e8 03 00 00 02 01 01 00 00",
         "Locked on 10000.000 MHz H 1000 kSym/s"},
        {{"tune", "-f", "13000", "-s", "30000", "-p", "V", "-d", "16"},
         {"SetTuner", "GetTuner", "GetTuner", "GetTuner", "GetMACAddress", "GetDriverVersion", "GetTuner"},
         "40 be a1 00 40 5d c6 00 30 75 00 00 01 01 01 00 10",
         "Locked on 13000.000 MHz V 30000 kSym/s"},
        {{"audio", "--pid", "0x1FFE"}, {"SetAudioPID", "GetVideoMode"}, "fe 1f", "Audio PID:  0x1FFE"},
        {{"audio", "--pid", "1"}, {"SetAudioPID", "GetVideoMode"}, "01 00", "Audio PID:  0x0001"},
        {{"ip", "255.255.255.255"}, then_identity({"SetIPAddress"}), "ff ff ff ff", "255.255.255.255"},
        {{"ip", "0.0.0.0"}, then_identity({"SetIPAddress"}), "00 00 00 00", "0.0.0.0"},
    };
    for (const auto &c : cases) {
        // Rows such as info and reset have a single argument, so the second is added to the trace
        // only after the size check; indexing it unconditionally would read past the end.
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_NE(o.out.find(c.stdout_has), std::string::npos) << o.out;
        EXPECT_EQ(o.names(), c.requests);
        // The name comparison above is an EXPECT and lets the row go on, so an empty request list
        // has to be ruled out before the first element is read. The expected payload is compared
        // as a prefix: the audio row gives "01 01", PID 0x0101, and leaves what follows unchecked.
        if (!c.payload.empty() && !o.requests.empty()) {
            EXPECT_EQ(o.requests[0].payload.substr(0, c.payload.size()), c.payload);
        }
        // The flag is added to a copy because the row's own arguments are const. Equal request
        // lists for both forms mean that the output format never changes what the card is asked.
        Lines with_json = c.args;
        with_json.push_back("--json");
        const Outcome j = run(with_json); // the document checked against its schema in run()
        EXPECT_EQ(j.status, 0) << j.err;
        EXPECT_EQ(j.names(), c.requests);
    }
    // The simulated card refuses to release a PID it does not hold: the
    // request went out as asked, and the failure names the operation.
    const Outcome release = run({"pid", "release", "256", "--encapsulation", "2"});
    EXPECT_EQ(release.status, 1);
    EXPECT_EQ(release.err, "varo: Varo_ReleaseNetworkPID failed\n");
    ASSERT_EQ(release.names(), Lines({"ReleaseNetworkPID"}));
    // PID 256 is 0x0100, sent low byte first as 00 01, and the third byte is the encapsulation
    // number 2. The zeros after it include the PMT PID at the ninth and tenth bytes, where the
    // sagem row above has 20 00.
    EXPECT_EQ(release.requests[0].payload, "00 01 02 00 00 00 00 00 00 00");

    // The table looks at the first request's payload only, so the second one is read from a
    // separate run. Volume 10, mute on and mode 2 travel together in one SetAudioControl as 0a 01
    // 02. The size is asserted first because index 1 is used next.
    const Outcome audio = run({"audio", "--pid", "0x101", "--volume", "10", "--mute", "on", "--mode", "2"});
    ASSERT_EQ(audio.requests.size(), 3u);
    EXPECT_EQ(audio.requests[1].payload, "0a 01 02");
}

TEST_F(VaroTest, JsonOutputHasTheFixedKeys) {
    const Outcome info = run({"info", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    // The values are compared as JSON strings: versions keep their two-digit minor part ("1.05"),
    // and the MAC address is in lower case with colons.
    const json i = info.doc();
    EXPECT_EQ(i.at("firmware_version"), "1.05");
    EXPECT_EQ(i.at("driver_version"), "2.10");
    EXPECT_EQ(i.at("mac_address"), "00:0a:5e:21:43:65");
    EXPECT_EQ(run({"--json", "info"}).doc(), i) << "the flag goes before or after the subcommand";

    // Lock bytes that differ, FEC 3 = 3/4, raw error 0x12 0x34 = 2e-3.
    const Outcome status = run({"status", "--json"}, R"({"virtual_clock": true,
        "tuner_status": [[255, 255, 255, 255, 0, 0, 255, 255], [1, 0, 1, 1, 3, 77, 18, 52]]})");
    ASSERT_EQ(status.status, 0) << status.err;
    const json s = status.doc();
    // The figures come from the scenario's second reading, since the first one's error bytes 255,
    // 255 mean that nothing is measured yet. Its lock bytes 1, 0, 1, 1 are tuner, QPSK, Viterbi
    // and frame in that order. The missing QPSK lock alone is enough to make "locked" false.
    EXPECT_EQ(s.at("tuner_lock"), true);
    EXPECT_EQ(s.at("qpsk_lock"), false);
    EXPECT_EQ(s.at("viterbi_lock"), true);
    EXPECT_EQ(s.at("frame_lock"), true);
    EXPECT_EQ(s.at("locked"), false);
    EXPECT_EQ(s.at("fec_rate"), "3/4");
    EXPECT_EQ(s.at("agc"), 77);
    EXPECT_EQ(s.at("bit_error_rate"), nullptr) << "measured, yet not locked: no figure";
    EXPECT_EQ(s.at("signal"), nullptr) << "the card refuses the figures as unknown";
    EXPECT_EQ(status.names(), Lines({"GetTuner", "GetTuner", "unknown"})) << "a reading not measured yet is read again";
}

// What a DVB adapter's bridge cannot do it refuses with EOPNOTSUPP: varo
// names it, never a silent success nor a bare "failed".
TEST_F(VaroTest, ARequestADvbAdapterCannotServeIsNamed) {
    // The scenario has the simulated card answer SetAudioControl with -95, which is EOPNOTSUPP on
    // Linux. That number is what turns the plain "failed" message into the longer one, so another
    // error value here would not reach the wording under test.
    const Outcome o = run({"audio", "--volume", "40"}, R"({"refuse": [{"command": "SetAudioControl", "error": -95}]})");
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "varo: Varo_SetAudioControl failed: not supported by a DVB adapter\n");
    EXPECT_TRUE(o.out.empty()) << o.out;
}

TEST_F(VaroTest, TuneSendsTheSettingAndExitsByLock) {
    // The setting is three 32-bit words, oscillator and frequency in kHz and the symbol rate, then
    // five single bytes: polarization (1 vertical, 2 horizontal), band (1 high), LNB power, tone
    // burst and DiSEqC port. The second row's 02 00 00 02 03 therefore reads horizontal, low band,
    // power off, burst B, port 3.
    const struct {
        Lines args;
        std::string setting; // the 17 meaningful bytes of the tuner setting
        const char *band;    // what --json reports: the band and oscillator sent
        unsigned oscillator_khz;
    } cases[] = {
        // Universal LNB: 11778 MHz lies in the high band (10600 MHz); vertical = 1.
        {{"tune", "-f", "11778", "-s", "27500", "-p", "V"},
         le32(10600000) + " " + le32(11778000) + " " + le32(27500) + " 01 01 01 00 00",
         "high",
         10600000},
        // 11.5 GHz lies in the low band (9750 MHz).
        {{"tune", "--frequency", "11500.5", "--symbolrate", "22000", "--alignment", "h", "--tone-burst", "B",
          "--diseqc-port", "3", "--lnb-power", "off"},
         le32(9750000) + " " + le32(11500500) + " " + le32(22000) + " 02 00 00 02 03",
         "low",
         9750000},
        // A fixed oscillator with its band as given.
        {{"tune", "-f", "12000", "-s", "27500", "-p", "H", "-l", "10750", "-b", "high"},
         le32(10750000) + " " + le32(12000000) + " " + le32(27500) + " 02 01 01 00 00",
         "high",
         10750000},
        {{"tune", "-f", "12000", "-s", "27500", "-p", "H", "-l", "10750"},
         le32(10750000) + " " + le32(12000000) + " " + le32(27500) + " 02 00 01 00 00",
         "low",
         10750000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_FALSE(o.requests.empty());
        EXPECT_EQ(o.requests[0].name, "SetTuner");
        // Seventeen bytes printed as two hex digits with a space between them take 17 * 3 - 1 = 50
        // characters. Cutting there leaves out whatever follows the meaningful bytes of the
        // payload.
        EXPECT_EQ(o.requests[0].payload.substr(0, 50), c.setting);
        EXPECT_NE(o.out.find("Locked"), std::string::npos);
        Lines json_args = c.args;
        json_args.push_back("--json");
        const Outcome j = run(json_args);
        ASSERT_EQ(j.status, 0) << j.err;
        // The JSON must name the band and oscillator that were really sent. With a fixed
        // oscillator of 10750 MHz and no -b the band is low, while the same oscillator with "-b
        // high" reports high, so the band does not follow from the frequency in that case.
        EXPECT_EQ(j.doc().at("lnb").at("band"), c.band);
        EXPECT_EQ(j.doc().at("lnb").at("local_oscillator_khz"), c.oscillator_khz);
    }

    const Outcome unlocked = run({"tune", "-f", "11778", "-s", "27500", "-p", "V", "--json"},
                                 R"({"virtual_clock": true, "tuner_status": [[1, 1, 0, 0, 2, 10, 0, 8]]})");
    // Status 2 is kept for a setting that went out without a lock: here the tuner and QPSK locks
    // are set while Viterbi and frame are not. The JSON document is still printed, so a caller can
    // read the reason from it.
    EXPECT_EQ(unlocked.status, 2);
    EXPECT_EQ(unlocked.doc().at("locked"), false);

    const Outcome refused = run({"tune", "-f", "11778", "-s", "27500", "-p", "V"},
                                R"({"virtual_clock": true, "refuse": [{"command": "SetTuner"}]})");
    // A card that refuses the setting gives 1, not the 2 of a missing lock, so scripts can tell a
    // failure from a weak signal. The message names the operation varo called, Varo_TunerLockTest,
    // and not the SetTuner request that was refused.
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Varo_TunerLockTest failed"), std::string::npos) << refused.err;
}

TEST_F(VaroTest, TuneReadsRondelIniWithTheDaemonsReader) {
    fs::create_directory(path("etc"));
    write("etc/Rondel.ini", "Frequency = 11725\nSymbolRate = 27500\nLocalOscillator = 10750\nAlignment = H\n"
                            "LNBHigh = 0\nLNBPower = 1\nToneBurst = 2\nDiseqcPort = 0\nDataPID = 1ff0, 3\n"
                            "MACFilter = 1\n");
    // The same text is written outside etc as well, because the third form given in the loop is
    // the bare file name. This copy also stays unchanged, and the fraction case further down
    // builds its edited file from it.
    write("Rondel.ini", read_text(path("etc/Rondel.ini")));
    // A bare name is a file in the current directory (the test's), not beside varo.
    for (const std::string &given : {path("etc/Rondel.ini"), path("etc"), std::string("Rondel.ini")}) {
        const Outcome o = run({"tune", "--config", given});
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_FALSE(o.requests.empty());
        // The file's values appear in the same 17-byte setting as the command line's: 02 for
        // alignment H, 00 for LNBHigh = 0, 01 for LNBPower = 1, 02 for ToneBurst = 2 and 00 for
        // the DiSEqC port. A path to the file, its directory and the bare name must all lead to
        // these bytes.
        EXPECT_EQ(o.requests[0].payload.substr(0, 50),
                  le32(10750000) + " " + le32(11725000) + " " + le32(27500) + " 02 00 01 02 00");
    }
    // The daemon's rule, not a rounding of varo's own: 11725.3 in single
    // precision times 1000, truncated, as rondel sends it.
    write("etc/Rondel.ini", read_text(path("Rondel.ini")).replace(0, 17, "Frequency = 11725.3"));
    // The replacement covers 17 characters, exactly the length of "Frequency = 11725"; another
    // frequency at the top of the file would need another count. Giving the directory makes varo
    // read the copy just edited.
    const Outcome fraction = run({"tune", "--config", path("etc")});
    EXPECT_EQ(fraction.status, 0) << fraction.err;
    ASSERT_FALSE(fraction.requests.empty());
    // The nearest single-precision value to 11725.3 is about 11725.2998. Times 1000 that is just
    // under 11725300, and cutting off the fraction leaves 11725299. Rounding, or reading the
    // number in double precision to the nearest kHz, would give 11725300 and fail here.
    EXPECT_EQ(fraction.requests[0].payload.substr(0, 50),
              le32(10750000) + " " + le32(11725299) + " " + le32(27500) + " 02 00 01 02 00");

    write("etc/Rondel.ini", "Frequency = 9000\n");
    const Outcome bad = run({"tune", "-c", path("etc/Rondel.ini")});
    EXPECT_EQ(bad.status, 1);
    // The message carries the resolved directory, the file name and the line of the bad value, so
    // a user can find it. A value out of limits ends with 1, and the file is judged before the
    // card sees any request.
    EXPECT_EQ(bad.err, "varo: Frequency out of limits in " + path("etc") + "/Rondel.ini line 1\n");
    EXPECT_TRUE(bad.requests.empty());

    const Outcome both = run({"tune", "-c", path("etc/Rondel.ini"), "-f", "11000"});
    EXPECT_EQ(both.status, 64) << "--config excludes the tuning options";
    const Outcome other_name = run({"tune", "-c", path("scenario.json")});
    // A path with another file name is a usage error (64), unlike the 1 for a bad value inside a
    // Rondel.ini.
    EXPECT_EQ(other_name.status, 64);
}

// ---- status: watch and Prometheus -----------------------------------------------------------

TEST_F(VaroTest, WatchPrintsALinePerReadingAndMarksLockChanges) {
    // Four readings are scripted: locked, tuner lock lost, still lost, locked again. That gives
    // one change in each direction, with an unchanged reading after the loss to show that the mark
    // belongs to the change and not to the state.
    const std::string card = R"({"virtual_clock": true, "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8],
        [0, 1, 1, 1, 3, 20, 0, 8], [0, 1, 1, 1, 3, 20, 0, 8], [1, 1, 1, 1, 3, 128, 0, 8]]})";
    const Outcome o = run({"status", "--watch", "0.1", "--count", "4"}, card);
    ASSERT_EQ(o.status, 0) << o.err;
    Lines lines;
    std::istringstream in(o.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    // The lower-case word followed by a space cannot match "NOT LOCKED", so this check tells the
    // two states apart. The first line must carry no mark, because there is no earlier reading to
    // compare it with.
    EXPECT_NE(lines[0].find("locked "), std::string::npos);
    EXPECT_EQ(lines[0].find("<-"), std::string::npos);
    EXPECT_NE(lines[1].find("NOT LOCKED"), std::string::npos);
    EXPECT_NE(lines[1].find("<- lock lost"), std::string::npos);
    EXPECT_EQ(lines[2].find("<-"), std::string::npos);
    EXPECT_NE(lines[3].find("<- lock gained"), std::string::npos);

    const Outcome j = run({"status", "--watch", "0.1", "--count", "4", "--json"}, card);
    std::istringstream jin(j.out);
    std::vector<json> docs;
    // With --json a watch prints one complete document on a line of its own, so the output can be
    // parsed line by line while it is still growing. Parsing the whole text as one document would
    // fail.
    for (std::string l; std::getline(jin, l);) docs.push_back(json::parse(l));
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[1].at("locked"), false);
    EXPECT_EQ(docs[0].at("lock_changed"), false);
    EXPECT_EQ(docs[1].at("lock_changed"), true);
    EXPECT_EQ(docs[2].at("lock_changed"), false);
    // JSON times are UTC, with the T and the Z. The seconds pattern starts with 0 to 6, so a leap
    // second written as 60 also passes.
    EXPECT_TRUE(std::regex_match(docs[0].at("time").get<std::string>(),
                                 std::regex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z)")))
        << docs[0];
    EXPECT_EQ(docs[3].at("locked"), true);

    // A signal ends watching cleanly.
    const Outcome stopped =
        run({"status", "--watch", "0.1"},
            R"({"virtual_clock": true, "signals": [{"command": "GetTuner", "occurrence": 3, "signal": "SIGINT"}]})");
    // The status 130 is 128 plus 2, the number of SIGINT, as a shell reports a command ended by
    // Ctrl-C.
    EXPECT_EQ(stopped.status, 130) << "Ctrl-C ends a watch as it ends every command";
    // The signal arrives with the third reading and no fourth request follows. The list also shows
    // that a watch sends GetTuner alone, without the request for signal figures that a single
    // status adds.
    EXPECT_EQ(stopped.names(), Lines(3, "GetTuner"));
}

// A strict reader of the Prometheus text format: every sample has a TYPE
// before it, names and values are well formed, no name repeats.
std::map<std::string, double> parse_prometheus(const std::string &text, std::string &error) {
    // Samples are keyed by the name plus its label block, as in varo_up or
    // varo_interface_receive_packets_total{interface="ovexd"}, while TYPE and HELP are kept by the
    // bare name. The error goes out through the reference, and the samples read before it are
    // still returned, so callers have to look at the error before they trust the map.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    const std::regex name_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
    std::istringstream in(text);
    std::string line;
    int number = 0;
    if (text.empty() || text.back() != '\n') error = "the text does not end with a line end";
    // The loop stops at the first error, so the message names the earliest bad line. It also does
    // not start when the caller passes in an error that is already set: a string used for several
    // calls must be empty each time, or the result has no samples.
    while (error.empty() && std::getline(in, line)) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        std::smatch m;
        if (std::regex_match(line, m, std::regex("# HELP ([^ ]+) (.+)"))) {
            // A set insert reports whether the name was new, so a second HELP line for the same
            // metric is refused here without a separate lookup.
            if (!std::regex_match(m[1].str(), name_re) || !helped.insert(m[1]).second) error = where + "bad HELP";
        } else if (std::regex_match(line, m, std::regex("# TYPE ([^ ]+) (counter|gauge|histogram|summary|untyped)"))) {
            // A TYPE line must come once and ahead of its samples. A name already known as a type
            // or as a sample is refused, which catches both a repeated declaration and a late one.
            if (!std::regex_match(m[1].str(), name_re) || types.count(m[1]) || samples.count(m[1]))
                error = where + "bad or late TYPE";
            types[m[1]] = m[2];
        } else if (std::regex_match(line, m,
                                    std::regex(R"(([^ {]+)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? ([^ ]+))"))) {
            // The pattern's groups are the name (1), the whole label block (2), the last of the
            // further labels (3) and the value (4), so the value is not group 3. A sample without
            // labels leaves group 2 empty, and its key is then just the name.
            const std::string name = m[1], value_text = m[4];
            char *end = nullptr;
            // The end pointer is how trailing characters are found: for "12x" strtod stops at the
            // x, the character there is not the terminator, and the line is refused. Forms such as
            // NaN and +Inf are read as numbers.
            const double value = std::strtod(value_text.c_str(), &end);
            if (!std::regex_match(name, name_re)) error = where + "bad name";
            else if (*end != '\0' || value_text.empty()) error = where + "bad value";
            else if (!types.count(name)) error = where + "sample without TYPE";
            else if (!samples.emplace(name + m[2].str(), value).second) error = where + "repeated sample";
        } else {
            // Whatever matches none of the three patterns ends up here, including blank lines and
            // free comments. The reader is stricter than the text format on purpose of the checks:
            // such lines are not expected in varo's file.
            error = where + "not a Prometheus line: " + line;
        }
    }
    return samples;
}

TEST_F(VaroTest, PrometheusFileIsWellFormedAndReplacedWhole) {
    const std::string prom = path("varo.prom");
    // Old text is put in place first, so a file that was appended to, or overwritten only in part,
    // would leave a line the strict reader refuses.
    write("varo.prom", "stale content that must go\n");
    const Outcome o = run({"status", "--prometheus", prom});
    ASSERT_EQ(o.status, 0) << o.err;
    std::string error;
    const auto samples = parse_prometheus(read_text(prom), error);
    ASSERT_EQ(error, "") << read_text(prom);
    EXPECT_EQ(samples.at("varo_up"), 1);
    EXPECT_EQ(samples.at("varo_locked"), 1);
    EXPECT_EQ(samples.at("varo_tuner_lock"), 1);
    EXPECT_EQ(samples.at("varo_frame_lock"), 1);
    // The rate of 3/4 is exported as the number 0.75, and the error rate as a plain fraction. Both
    // are compared with the few-ulp tolerance of EXPECT_DOUBLE_EQ because they went through text.
    EXPECT_DOUBLE_EQ(samples.at("varo_fec_rate_ratio"), 0.75);
    EXPECT_EQ(samples.at("varo_agc"), 128);
    EXPECT_DOUBLE_EQ(samples.at("varo_bit_error_rate"), 3e-6);
    EXPECT_EQ(files(), std::set<std::string>({"varo.prom"})) << "no temporary file left";

    // Unlocked and not yet measured: no error rate sample, locked 0.
    const Outcome u = run({"status", "--prometheus", prom},
                          R"({"virtual_clock": true, "tuner_status": [[0, 0, 0, 0, 1, 3, 255, 255]]})");
    // No lock is still a successful reading, so status ends with 0 here, where tune would end with
    // 2.
    ASSERT_EQ(u.status, 0) << u.err;
    const auto s2 = parse_prometheus(read_text(prom), error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(s2.at("varo_locked"), 0);
    // The error bytes 255, 255 mean not measured. The sample is then left out altogether: a 0
    // would look like perfect reception to whoever reads the file.
    EXPECT_EQ(s2.count("varo_bit_error_rate"), 0u);

    // The card vanishes at the second reading of a watch: the file says so
    // (varo_up 0) and keeps no reading of before; with --exit-on-loss varo
    // ends with 69 there, without it the count ends while the card is away.
    const std::string vanishing = R"({"virtual_clock": true, "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]],
        "refuse": [{"command": "GetTuner", "occurrence": 2, "error": -19}, {"command": "GetTuner", "occurrence": 3, "error": -19}]})";
    // The four rows combine the two ways to end, by loss or by count, with the two output forms.
    // Error -19 is ENODEV on Linux. With --count 3 the readings are one good and two refused, so
    // the count runs out while the card is away and the status is 69 there too.
    for (const Lines &args : {Lines{"status", "--watch", "0.1", "--exit-on-loss", "--prometheus", prom},
                              Lines{"status", "--watch", "0.1", "--exit-on-loss", "--prometheus", prom, "--json"},
                              Lines{"status", "--watch", "0.1", "--count", "3", "--prometheus", prom},
                              Lines{"status", "--watch", "0.1", "--count", "3", "--prometheus", prom, "--json"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Emptying the file first keeps a row from passing on what the row before it left there.
        write("varo.prom", "");
        const Outcome gone = run(args, vanishing);
        EXPECT_EQ(gone.status, 69) << gone.err;
        const auto s3 = parse_prometheus(read_text(prom), error);
        ASSERT_EQ(error, "") << read_text(prom);
        // The whole map is compared, not just varo_up, so a lock or AGC sample left over from the
        // first, good reading would fail the check.
        EXPECT_EQ(s3, (std::map<std::string, double>{{"varo_up", 0}})) << read_text(prom);
    }
    // Here the card is missing from the start and there is no watch. The file is written all the
    // same, so a collector sees varo_up 0 instead of old figures.
    const Outcome absent = run({"status", "--prometheus", prom}, R"({"present": false})");
    EXPECT_EQ(absent.status, 69);
    EXPECT_EQ(read_text(prom).find("varo_locked"), std::string::npos);
    EXPECT_NE(read_text(prom).find("varo_up 0\n"), std::string::npos);

    // A directory that cannot take the file: failure, nothing else written.
    const Outcome bad = run({"status", "--prometheus", path("missing/varo.prom")});
    // A file that cannot be written is an ordinary failure with status 1, which keeps it apart
    // from the 69 of an absent card.
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("missing/varo.prom"), std::string::npos);
}

// The lines of a watch's standard output.
Lines lines_of(const std::string &text) {
    // The text is split with getline, so a final line counts with or without its line end, and an
    // empty text gives no lines at all.
    Lines lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A card that answers, is gone for two readings (the interface vanished) and answers again.
const std::string away_and_back = R"({"virtual_clock": true, "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]],
    "refuse": [{"command": "GetTuner", "occurrence": 2, "error": -19},
               {"command": "GetTuner", "occurrence": 3, "error": -19}]})";

TEST_F(VaroTest, WatchOutlivesTheCardsAbsence) {
    const std::string log = path("watch.log");
    // The log starts with a line of its own, so that appending can be told from truncating when
    // the file is compared below.
    write("watch.log", "an older line\n");
    const std::string prom = path("varo.prom");
    const Outcome o =
        run({"status", "--watch", "0.1", "--count", "5", "--utc", "--log", log, "--prometheus", prom}, away_and_back);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const Lines lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 5u) << o.out;
    const std::string utc = R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z  )";
    // Five readings happen to give five lines, but not one for one. The first is good, the second
    // is refused and prints the absence, the third is refused as well and prints nothing, the
    // fourth prints the return and then its reading, and the fifth prints a reading. The
    // parentheses in the absence line are escaped because these are regular expressions.
    const std::vector<std::string> wanted = {
        utc + "locked .*",
        utc + R"(card absent \(network interface ovexd is absent \(Varo_GetTunerInformation failed\)\))",
        utc + R"(card back after [0-9]+\.[0-9] s)",
        utc + "locked .*",
        utc + "locked .*",
    };
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(wanted[i]))) << i << ": " << lines[i];
    EXPECT_EQ(o.names(), Lines(5, "GetTuner")) << "a reading every period, the card there or not";
    // The log must equal standard output byte for byte after the old line, so the absence and
    // return events are logged in the same form as the readings.
    EXPECT_EQ(read_text(log), "an older line\n" + o.out) << "the log gets every line, after what it held";
    std::string error;
    EXPECT_EQ(parse_prometheus(read_text(prom), error).at("varo_up"), 1) << read_text(prom);

    // JSON: the two events between readings, the gap covers the two missed
    // periods and lies within the time the whole watch took.
    const auto began = std::chrono::steady_clock::now();
    const Outcome j = run({"status", "--watch", "0.1", "--count", "5", "--json"}, away_and_back);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(j.status, 0) << j.err;
    const Lines records = lines_of(j.out);
    ASSERT_EQ(records.size(), 5u) << j.out;
    // By the order of lines traced above, index 1 is the absence, index 2 the return, and index 3
    // the reading made in the same period as the return.
    const json absent = json::parse(records[1]), back = json::parse(records[2]);
    EXPECT_FALSE(json::parse(records[0]).contains("event"));
    EXPECT_EQ(absent.at("event"), "absent");
    EXPECT_NE(absent.at("reason").get<std::string>().find("ovexd"), std::string::npos);
    // When the card goes, nobody knows yet for how long, so the gap is null here and gets its
    // number in the event for the return.
    EXPECT_EQ(absent.at("gap_seconds"), nullptr);
    EXPECT_EQ(back.at("event"), "back");
    // The absence is noticed at the second reading and ends at the fourth, two waits of 0.1 s
    // apart, hence at least 0.2. The upper bound is the measured run time, which holds on a slow
    // machine where a fixed limit might not.
    EXPECT_GE(back.at("gap_seconds").get<double>(), 0.2);
    EXPECT_LT(back.at("gap_seconds").get<double>(), took);
    EXPECT_EQ(json::parse(records[3]).at("locked"), true);

    // Local time without --utc: the form watch lines always had.
    const Outcome local = run({"status", "--watch", "0.1", "--count", "2"});
    for (const std::string &line : lines_of(local.out))
        EXPECT_TRUE(std::regex_match(
            line, std::regex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]  locked .*)")))
            << line;

    // Still away when the count ends: 69, and the file says the card is down.
    const Outcome away = run({"status", "--watch", "0.1", "--count", "2", "--prometheus", prom}, away_and_back);
    // Two readings with the second refused leave the card away at the end, which gives 69. The
    // five-reading run with the same scenario ends with 0, so the status follows the last state
    // and not whether the card was ever lost.
    EXPECT_EQ(away.status, 69) << away.err;
    ASSERT_EQ(lines_of(away.out).size(), 2u) << away.out;
    EXPECT_NE(lines_of(away.out)[1].find("card absent"), std::string::npos);
    EXPECT_EQ(parse_prometheus(read_text(prom), error).at("varo_up"), 0) << read_text(prom);
}

TEST_F(VaroTest, WatchFollowsACardPulledAndPutBackInRealTime) {
    // The interface goes at 1.0 s and comes back at 2.0 s of varo's own card:
    // room for a slow start before it goes, and for a slow reading while it is away.
    const std::string pulled = R"({"tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]],
        "presence": [{"at": 1.0, "present": false}, {"at": 2.0, "present": true}]})";
    const auto began = std::chrono::steady_clock::now();
    // Twenty-six readings 0.1 s apart span at least 2.5 s, past the return at 2.0 s. A smaller
    // count could end while the card is still away, and the status would then be 69.
    const Outcome o = run({"status", "--watch", "0.1", "--count", "26", "--json"}, pulled);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> kinds; // "r" a reading, else the event
    double gap = -1;
    for (const std::string &line : lines_of(o.out)) {
        const json j = json::parse(line);
        kinds.push_back(j.contains("event") ? j.at("event").get<std::string>() : "r");
        // The gap starts at -1, so a return that carried no number could not pass the lower bound
        // below. The counts asserted after the loop make sure that the value comes from a single
        // event.
        if (kinds.back() == "back") gap = j.at("gap_seconds").get<double>();
    }
    ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "absent"), 1) << o.out;
    ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "back"), 1) << o.out;
    const auto absent = std::find(kinds.begin(), kinds.end(), "absent");
    const auto back = std::find(kinds.begin(), kinds.end(), "back");
    EXPECT_GT(absent - kinds.begin(), 1) << "readings before the card went";
    // The readings missed during the second of absence print nothing, so the return is the very
    // next line after the absence, although about ten periods lie between them.
    EXPECT_EQ(back - absent, 1) << "nothing between the two events";
    // The distance counts the return event itself, so more than 2 means at least two readings
    // after it.
    EXPECT_GT(kinds.end() - back, 2) << "readings after it came back";
    // Away for 1 s, seen at the period's grain (a slow machine's may take
    // part of it): more than half of it, less than the whole watch.
    EXPECT_GE(gap, 0.5);
    EXPECT_LE(gap, took);
}

TEST_F(VaroTest, WatchWithExitOnLossStopsAtOnce) {
    const std::string prom = path("varo.prom");
    for (const Lines &args : {Lines{"status", "--watch", "0.1", "--exit-on-loss", "--prometheus", prom},
                              Lines{"status", "--watch", "0.1", "--exit-on-loss", "--prometheus", prom, "--json"}}) {
        SCOPED_TRACE(args.back());
        // The scenario would refuse the third reading and answer the fourth, but with
        // --exit-on-loss varo stops at the second. The two requests in the log show that it did
        // not wait for the card.
        const Outcome o = run(args, away_and_back);
        EXPECT_EQ(o.status, 69) << o.err;
        EXPECT_EQ(lines_of(o.out).size(), 2u) << o.out << "a reading, then the absence: the last line";
        // The loss is reported twice, once on each stream: standard output ends with the absence
        // record, for whoever reads the watch, and standard error has the reason for the exit
        // status.
        EXPECT_EQ(o.err, "varo: no card: network interface ovexd is absent (Varo_GetTunerInformation failed)\n");
        EXPECT_EQ(o.names(), Lines(2, "GetTuner"));
        EXPECT_NE(read_text(prom).find("varo_up 0\n"), std::string::npos);
    }
    // A log that cannot be opened ends the watch before the first reading.
    const Outcome bad = run({"status", "--watch", "0.1", "--count", "2", "--log", path("missing/watch.log")});
    // The log is opened ahead of the first request. A bad path thus costs nothing on the card and
    // prints no reading that would be missing from the log.
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("missing/watch.log"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.requests.empty());
}

// ---- the host's side: the data interface's counters ----------------------------------------

TEST_F(VaroTest, InterfaceCountersAreTheKernelsInThisNamespace) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN interface";
    // The new network namespace starts without an ovexd interface, whatever the host has, and the
    // varo processes started from here inherit it. Both conditions skip the test instead of
    // failing it, since an ordinary user or a restricted container cannot create one.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    // Before the interface exists: said so, null in JSON, no counters in the file.
    const Outcome none = run({"status", "--json"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.doc().at("interface"), nullptr);
    EXPECT_NE(run({"status"}).out.find("Interface:    ovexd absent\n"), std::string::npos);

    // This process's own requests on ovexd are the kernel's: no card answers them here.
    sim::set_interposer(false);
    std::string error;
    // A packet written to a TUN device by its owner is one the kernel receives on that interface.
    // That is why the writes below show up in the receive counters that varo reports.
    auto tun = sim::data::Tun::open("ovexd", error);
    ASSERT_TRUE(tun) << error;
    std::size_t bytes = 0;
    auto send = [&](int n) {
        // The payload grows by one byte with each datagram, so packets and bytes are not in a
        // fixed ratio. With 28 bytes of IP and UDP header, send(3) adds 38 + 39 + 40 = 117 bytes.
        // A failed assertion returns from this lambda only, not from the test.
        for (int i = 0; i < n; ++i) {
            const auto d = sim::data::udp_datagram({10, 77, 0, 1}, 4000, {10, 77, 0, 2}, 5000,
                                                   std::vector<std::uint8_t>(std::size_t(10 + i), 'x'));
            ASSERT_TRUE(tun->write(d.data(), d.size()));
            bytes += d.size();
        }
    };
    send(3);
    const Outcome o = run({"status", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json i = o.doc().at("interface");
    EXPECT_EQ(i.at("name"), "ovexd");
    EXPECT_EQ(i.at("rx_packets"), 3u) << i;
    EXPECT_EQ(i.at("rx_bytes"), bytes) << i;
    EXPECT_EQ(i.at("rx_errors"), 0u);

    // The counters are totals: after two more datagrams of 38 and 39 bytes the text must say 5
    // packets and 194 bytes, not the difference since the last status.
    send(2);
    const Outcome text = run({"status"});
    EXPECT_NE(
        text.out.find("Interface:    ovexd, 5 packets (" + std::to_string(bytes) + " bytes) received, 0 errors, "),
        std::string::npos)
        << text.out;
    const std::string prom = path("varo.prom");
    ASSERT_EQ(run({"status", "--prometheus", prom}).status, 0);
    const auto samples = parse_prometheus(read_text(prom), error);
    ASSERT_EQ(error, "") << read_text(prom);
    EXPECT_EQ(samples.at(R"(varo_interface_receive_packets_total{interface="ovexd"})"), 5);
    EXPECT_EQ(samples.at(R"(varo_interface_receive_bytes_total{interface="ovexd"})"), double(bytes));
    EXPECT_EQ(samples.at(R"(varo_interface_receive_errors_total{interface="ovexd"})"), 0);
    // The dropped counter has to be there, but its value is left open, while errors must be
    // exactly 0.
    EXPECT_EQ(samples.count(R"(varo_interface_receive_dropped_total{interface="ovexd"})"), 1u);

    // A watch while datagrams arrive: the count first, then rates over the
    // real time between readings. What the kernel counted decides, not how
    // fast it came: a batch goes out once the first reading is printed, and
    // the watch is stopped one reading after the one that holds all of it.
    int out_pipe[2];
    // Both ends are close-on-exec, so the child does not inherit them under their own numbers. The
    // copy that dup2 makes as its standard output loses the flag and stays open there.
    ASSERT_EQ(pipe2(out_pipe, O_CLOEXEC), 0);
    const rondel::unique_fd watch_out(out_pipe[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, path("watch.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    const auto started = std::chrono::steady_clock::now();
    struct Watcher {
        pid_t pid;
        // The test sets the pid to 0 once it has collected the process, so this does nothing on
        // the normal way out. After a failed assertion it kills the watch, which has no count and
        // would go on running, and waits for it so that no zombie stays.
        ~Watcher() { // only when the test ends early
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } watcher{spawn(actions, {"status", "--watch", "0.2", "--json"}, false)};
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go: while it is open, the read end never reports the
    // end of the output, and a watch that died would be noticed only after the 30 s limit.
    close(out_pipe[1]);
    std::string pending;
    auto next_record = [&]() -> json { // null once the output ends or 30 s pass
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            // A read may bring half a line or several lines at once. Whatever lies behind the
            // first line end stays in the pending text for the next call, and the pipe is read
            // again only when no whole line is left there.
            if (const std::size_t end = pending.find('\n'); end != std::string::npos) {
                const std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                return json::parse(line);
            }
            // The time left is worked out anew on each round, so a line that arrives in small
            // pieces cannot stretch the total wait beyond the deadline.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd p{watch_out.get(), POLLIN, 0};
            char buffer[4096];
            const ssize_t n = left.count() > 0 && poll(&p, 1, int(left.count())) > 0
                                  ? read(watch_out.get(), buffer, sizeof buffer)
                                  : 0;
            // End of output, a read error, a failed poll and the timeout all come back as JSON
            // null. Callers therefore test is_object before they look inside a record.
            if (n <= 0) return nullptr;
            pending.append(buffer, std::size_t(n));
        }
    };
    std::vector<json> records{next_record()};
    ASSERT_TRUE(records[0].is_object()) << read_text(path("watch.err"));
    // A rate needs two readings, so the first record has null there and not 0, which would claim
    // that nothing is arriving.
    EXPECT_EQ(records[0].at("interface").at("rx_packets_per_second"), nullptr);
    const std::uint64_t first = records[0].at("interface").at("rx_packets").get<std::uint64_t>();
    // The first record must be in hand before the batch is sent: its 5 packets are the baseline,
    // and the 40 new ones then have to appear as differences between later records.
    EXPECT_EQ(first, 5u);
    constexpr std::uint64_t batch = 40, datagram_size = 128; // 100 bytes of payload, UDP and IP
    for (std::uint64_t sent = 0; sent < batch; ++sent) {
        const auto d =
            sim::data::udp_datagram({10, 77, 0, 1}, 4000, {10, 77, 0, 2}, 5000, std::vector<std::uint8_t>(100, 'x'));
        ASSERT_EQ(d.size(), datagram_size);
        ASSERT_TRUE(tun->write(d.data(), d.size()));
    }
    // The counter is cumulative, so the loop ends once it reaches 5 + 40 = 45, however many
    // readings the batch was spread over. A null record ends it too, and the assertion after it
    // tells the two endings apart.
    while (records.back().is_object() &&
           records.back().at("interface").at("rx_packets").get<std::uint64_t>() < first + batch)
        records.push_back(next_record());
    ASSERT_TRUE(records.back().is_object()) << "no reading counted the batch";
    records.push_back(next_record()); // and one with nothing new
    ASSERT_TRUE(records.back().is_object());
    EXPECT_EQ(kill(watcher.pid, SIGINT), 0);
    // The exchange hands the pid to exit_status and leaves 0 behind in one step, so the destructor
    // cannot signal a process that is already collected, or a new one that got the same number.
    EXPECT_EQ(exit_status(std::exchange(watcher.pid, 0)), 130) << "Ctrl-C ends a watch as it ends every command";
    const double ran = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::uint64_t counted = 0;
    // Starting at 1 skips the record without rates. Each later record is compared with the one
    // before it, and the packet differences are summed, so a datagram that was missed or counted
    // twice would change the total.
    for (std::size_t n = 1; n < records.size(); ++n) {
        SCOPED_TRACE(records[n].dump());
        const json &was = records[n - 1].at("interface"), &r = records[n].at("interface");
        const std::uint64_t packets =
            r.at("rx_packets").get<std::uint64_t>() - was.at("rx_packets").get<std::uint64_t>();
        EXPECT_EQ(r.at("rx_bytes").get<std::uint64_t>() - was.at("rx_bytes").get<std::uint64_t>(),
                  datagram_size * packets);
        counted += packets;
        const double rate = r.at("rx_packets_per_second").get<double>();
        // The tolerance grows with the rate, to allow for rounding in the printed numbers. In a
        // period without packets it is 0, and then the byte rate has to be exactly 0 as well.
        EXPECT_NEAR(r.at("rx_bytes_per_second").get<double>(), double(datagram_size) * rate, 1e-6 * rate);
        EXPECT_EQ(r.at("rx_errors_per_second"), 0.0);
        if (packets == 0) {
            EXPECT_EQ(rate, 0.0);
            continue;
        }
        // The packets over the real time between the two readings: at least
        // the period varo waits, at most the time the whole watch ran.
        ASSERT_GT(rate, 0.0);
        // Packets divided by the rate give back the time varo used: 40 packets at 200 per second
        // mean 0.2 s. The bound is 0.19 rather than 0.2 to leave a little room, and the upper one
        // is the measured life of the watch.
        EXPECT_GE(double(packets) / rate, 0.19);
        EXPECT_LE(double(packets) / rate, ran);
    }
    EXPECT_EQ(counted, batch) << "every datagram counted once, nothing else";
    const Outcome wt = run({"status", "--watch", "0.2", "--count", "2"});
    ASSERT_EQ(lines_of(wt.out).size(), 2u) << wt.out;
    // The first text line has totals because there is nothing to take a rate from, and the second
    // has rates. Both patterns are anchored at the end, so the interface must be the last thing on
    // the line.
    EXPECT_TRUE(std::regex_search(lines_of(wt.out)[0], std::regex(R"(  ovexd [0-9]+ packets 0 errors$)"))) << wt.out;
    EXPECT_TRUE(std::regex_search(lines_of(wt.out)[1],
                                  std::regex(R"(  ovexd [0-9]+\.[0-9] packets/s [0-9.]+ (k|M)?bit/s 0\.0 errors/s$)")))
        << wt.out;
}

TEST_F(ChannelFileTest, PlayTunesAndSelectsTheProgram) {
    const std::string f = make();
    const Outcome o = run({"play", f, "201", "--audio", "#2", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const Lines want = then_identity({"SetTuner", "GetTuner", "GetTuner", "GetTuner", "SetProgramPID"});
    // Playing tunes first and waits for the lock, and only then selects the program. The identity
    // requests follow once at the very end, not after the tuning as well, so the record is brought
    // up to date for both changes together.
    EXPECT_EQ(o.names(), want);
    // Transponder 2: 12188 MHz vertical, universal LNB -> high band.
    EXPECT_EQ(o.requests[0].payload.substr(0, 50),
              le32(10600000) + " " + le32(12188000) + " " + le32(27500) + " 01 01 01 00 00");
    // video, audio #2, PCR (the video PID), transport id, service id, PMT.
    EXPECT_EQ(o.requests[4].payload, "00 01 02 01 00 01 4d 04 ca 6d 20 00");
    // The twelve bytes are six 16-bit numbers, low byte first: video 0x0100, audio 0x0102, PCR
    // 0x0100, transport id 0x044D, service id 0x6DCA (28106) and PMT 0x0020. The JSON must report
    // the audio PID that #2 stands for, not the 2.
    EXPECT_EQ(o.doc().at("audio_pid"), 0x102);

    const Outcome radio = run({"play", f, "202", "--no-tune"});
    ASSERT_EQ(radio.status, 0) << radio.err;
    // With --no-tune the program selection is the first request, so its payload is at index 0 here
    // and at index 4 above. Four bytes take 4 * 3 - 1 = 11 characters: video 0xFFFF, then audio
    // 0x01F5.
    EXPECT_EQ(radio.names(), then_identity({"SetProgramPID"}));
    EXPECT_EQ(radio.requests[0].payload.substr(0, 11), "ff ff f5 01") << "no video goes out as 0xFFFF";

    const Outcome stop = run({"stop", f, "201"});
    EXPECT_EQ(stop.names(), then_identity({"ReleaseProgramPID"}));
    // A program number that the file does not have gives 1, while an audio index beyond the
    // program's list is a usage error with 64.
    EXPECT_EQ(run({"play", f, "299"}).status, 1);
    EXPECT_EQ(run({"play", f, "201", "--audio", "#3"}).status, 64);
    // An audio PID must be one of the program's, unless forced.
    const Outcome foreign = run({"play", f, "201", "--audio", "0x0103"});
    EXPECT_EQ(foreign.status, 64);
    EXPECT_NE(foreign.err.find("audio PID 0x0103 is not one of program 201's audio PIDs"), std::string::npos)
        << foreign.err;
    EXPECT_TRUE(foreign.requests.empty());
    // The two runs that follow show both ways past the refusal: a PID from the program's own list
    // needs nothing more, and a foreign one needs --force and is then reported as given.
    const Outcome listed = run({"play", f, "201", "--audio", "0x0102", "--no-tune"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    const Outcome forced = run({"play", f, "201", "--audio", "0x0103", "--force", "--no-tune", "--json"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.doc().at("audio_pid"), 0x103);
}

TEST_F(NamedChannelsTest, PlayByNumberNameOrServiceId) {
    const std::string f = make_named();
    // Names match without regard to case, and a prefix will do when it fits one program. A whole
    // name wins over longer names that begin with it. More than one match is a usage error (64)
    // that lists the candidates with their numbers, and no match is 1. Service ids follow the same
    // two statuses, and 70000 is refused because it does not fit into 16 bits.
    const struct {
        std::string choice;
        int status;
        unsigned number;     // the program played, with status 0
        std::string message; // in the error, otherwise
    } rows[] = {
        {"202", 0, 202, ""},
        {"bay", 0, 202, ""},
        {"BAYERN 3", 0, 202, ""},
        {"das erste", 0, 201, ""}, // a whole name, though "Das Erste HD" begins with it
        {"das erste h", 0, 101, ""},
        {"a", 0, 102, ""},
        {"sid:28107", 0, 202, ""},
        {"SID:28110", 0, 101, ""},
        {"das", 64, 0, R"(varo: 2 programs with name "das" in )" + f + R"(: 101 "Das Erste HD", 201 "Das Erste")"},
        {"sid:28106", 64, 0, R"(varo: 2 programs with service id 28106 in )" + f + R"(: 102 "Arte", 201 "Das Erste")"},
        {"zdf", 1, 0, R"(varo: no program with name "zdf" in )" + f},
        {"sid:999", 1, 0, "varo: no program with service id 999 in " + f},
        {"sid:", 64, 0, "service id"},
        {"sid:70000", 64, 0, "service id"},
        {"299", 1, 0, "varo: no program 299 in " + f},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.choice);
        const Outcome o = run({"play", f, row.choice, "--no-tune", "--json"});
        EXPECT_EQ(o.status, row.status) << o.err;
        if (row.status == 0) {
            // The number shows which program the text was resolved to. The request names alone
            // would be the same for a wrong match.
            EXPECT_EQ(o.doc().at("number"), row.number);
            EXPECT_EQ(o.names(), then_identity({"SetProgramPID"}));
        } else {
            // The first line says it (a usage error adds the usage after it).
            EXPECT_NE(o.err.substr(0, o.err.find('\n')).find(row.message), std::string::npos) << o.err;
            if (row.status == 1) {
                // The first line end has to be the last character, so nothing may follow the
                // message. Status 64 is exempt because the usage text comes after it.
                EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line";
            }
            EXPECT_TRUE(o.requests.empty());
        }
    }
    // The same lookup serves stop: "arte" in lower case finds the program here as well.
    const Outcome stop = run({"stop", f, "arte"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.names(), then_identity({"ReleaseProgramPID"}));
}

TEST_F(VaroTest, ARadioProgramWithoutAnAudioPidIsNotPlayed) {
    // Such entries come from other tools: the channel file is built here
    // through an import of a zap line whose audio PID is 0.
    write("radio.zap", "Quiet:12188000:V:27500:0:0:28107\n");
    const std::string f = path("radio.bin");
    // The transponder is added before the import, with the frequency, symbol rate and polarization
    // that the zap line has, and the imported program is then looked for under it.
    ASSERT_EQ(run({"channels", "add", f, "transponder", "-f", "12188", "-s", "27500", "-p", "V"}).status, 0);
    const Outcome imported = run({"channels", "import", path("radio.zap"), f, "-F", "zap", "-p", "V"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const json shown = run({"channels", "show", f, "--json"}).doc();
    ASSERT_EQ(shown.at("transponders")[0].at("programs").size(), 1u) << shown.dump();
    // The entry must really be of type radio before play is tried. Otherwise the refusal below
    // could have another cause than the missing audio PID.
    ASSERT_EQ(shown["transponders"][0]["programs"][0].at("type"), "radio");
    const Outcome o = run({"play", f, "101", "--no-tune"});
    // Status 65 stands for bad data: the command line is correct and the program exists, but its
    // entry cannot be played. The check comes before any request, so the card keeps what it was
    // doing.
    EXPECT_EQ(o.status, 65);
    EXPECT_EQ(o.err, "varo: program 101 of " + f + " is a radio program without an audio PID\n");
    EXPECT_TRUE(o.requests.empty());
}

// ---- the card-state record -------------------------------------------------------------------

// Validates a JSON document against a schema of schema/ with the Debian
// python3-jsonschema module; "" when valid, else what the validator said.
std::string schema_errors(const std::string &schema, const std::string &document, const std::string &dir) {
    const std::string file = dir + "/instance.json";
    // The stream is a temporary that is closed at the end of this statement, so the whole document
    // is on disk before the validator opens it.
    std::ofstream(file) << document;
    const std::string command =
        "python3 -c 'import json, sys, jsonschema; jsonschema.validate(json.load(open(sys.argv[2])), "
        "json.load(open(sys.argv[1])))' " RONDEL_SOURCE_DIR "/schema/" +
        schema + " " + file + " 2>&1";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        // The exit status decides, not the output: a warning printed by a successful run is
        // dropped. A failure without any output gets a text of its own, because an empty string
        // means valid to the callers.
        if (pclose(p) == 0) out.clear();
        else if (out.empty()) out = "the validator failed";
    }
    std::remove(file.c_str());
    return out;
}

class RecordTest : public ChannelFileTest {
  protected:
    std::string record() const { return read_text(state_dir() + "/card-state"); }
    // The output is checked against the schema on each call, so the tests below can look at single
    // keys. The parser is told not to throw: broken output gives a discarded value, after the
    // failures above have already shown the text.
    json show_json(const std::string &scenario = locked_card) {
        const Outcome o = run({"show", "--json"}, scenario);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(schema_errors("varo-show.schema.json", o.out, dir_), "") << o.out;
        return json::parse(o.out, nullptr, false);
    }
    // The card of an emulator process, shared by the runs that follow.
    void share_card(const std::string &scenario = locked_card) {
        // Tests that register a PID in one run and release it in another need this, because the
        // card has to remember the PID in between. The socket path is set before the emulator
        // starts, as the emulator is given the same path.
        write("shared.json", scenario);
        socket_ = path("ovexsim.sock");
        ASSERT_TRUE(emulator_.start(socket_, {"--scenario", path("shared.json")})) << emulator_.errors();
    }
    EmulatorProcess emulator_;
};

TEST_F(RecordTest, ShowWithoutARecordAndAfterTune) {
    const Outcome none = run({"show"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("No card-state record (" + state_dir() + "/card-state)"), std::string::npos) << none.out;
    EXPECT_TRUE(none.requests.empty()) << "no record: nothing to compare with the card";
    // With no record the keys are all still there, with null for what is unknown and an empty list
    // for the PIDs. "stale" is false, since there is nothing that could be out of date.
    EXPECT_EQ(
        show_json(),
        json::parse(R"({"data_pids": [], "data_pids_unknown": null, "ip_address": null, "filter": null, "tuning": null,
                                           "program": null, "owner": null, "stale": false, "reading": null,
                                           "lock_history": null})"));

    // The tuning is read back from the record by a separate show run, so it has to have reached
    // the file and not just varo's memory.
    ASSERT_EQ(run({"tune", "-f", "11778", "-s", "27500", "-p", "V"}).status, 0);
    const json j = show_json();
    EXPECT_EQ(j.at("tuning"), json::parse(R"({"frequency_khz": 11778000, "symbol_rate_ksps": 27500,
        "polarization": "V", "local_oscillator_khz": 10600000, "band": "high"})"))
        << "the universal LNB's choice, not 0";
    EXPECT_EQ(j.at("stale"), false);
    // A fixed oscillator with its band; a tuning that did not lock was still sent.
    ASSERT_EQ(run({"tune", "-f", "11500", "-s", "22000", "-p", "h", "-l", "10750", "-b", "high"},
                  R"({"virtual_clock": true, "mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 10],
                      "tuner_status": [[1, 1, 0, 0, 2, 10, 0, 8]]})")
                  .status,
              2);
    // The run above ended with 2 for want of a lock, yet its values replace those of the first
    // tuning. Its scenario spells out the MAC address and driver version of the default card (94
    // is 0x5e, 101 is 0x65), so the record stays that of the same card.
    EXPECT_EQ(show_json().at("tuning"), json::parse(R"({"frequency_khz": 11500000, "symbol_rate_ksps": 22000,
        "polarization": "H", "local_oscillator_khz": 10750000, "band": "high"})"));

    const Outcome shown = run({"show"});
    EXPECT_EQ(shown.names(), identity) << "show compares the record with the card";
    for (const char *line :
         {"Card:         MAC 00:0a:5e:21:43:65, driver 2.10, as the card answered\n", "Stale:        no\n",
          "Held by:      nobody\n",
          "Tuning:       11500.000 MHz, 22000 kSym/s, H, oscillator 10750.000 MHz (high band)  (varo[",
          "IP address:   unknown\n", "Program:      none known\n", "Data PIDs:    none\n"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
}

// What the daemon saw, as the daemon wrote it: its last reading and the lock
// history, in the schema's words and on human lines.
TEST_F(RecordTest, ShowsTheDaemonsLastReadingAndLockHistory) {
    char written[32];
    // The written time is the present, and the head carries the MAC address and driver version
    // that the default card answers with. The fixed 2026 times in the lines below are plain data
    // to be shown back unchanged.
    const std::time_t now = std::time(nullptr);
    std::strftime(written, sizeof written, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    const std::string head = std::string("rondel-card-state 1\nwritten ") + written +
                             "\nmac_address 00:0a:5e:21:43:65\ndriver_version 2.10\n";
    fs::create_directories(state_dir());
    std::ofstream(state_dir() + "/card-state") << head + "reading 2026-12-16T15:20:05Z unlocked 1 0 1 0 20 0.00025\n"
                                                         "lock_history 2 35 2026-12-16T15:20:00Z\n"
                                                         "lock_change 2026-12-16T15:00:00Z locked\n"
                                                         "lock_change 2026-12-16T15:10:00Z unlocked\n"
                                                         "lock_change 2026-12-16T15:15:00Z locked\n"
                                                         "lock_change 2026-12-16T15:20:00Z unlocked\n";
    // After its time and state the reading line has the tuner, QPSK, Viterbi and frame locks, then
    // the AGC and the error rate: "1 0 1 0 20 0.00025". The history line holds the losses, the
    // unlocked seconds and the time of the last change, and the changes keep the order in which
    // they stand in the file.
    const json j = show_json();
    EXPECT_EQ(j.at("reading"), json::parse(R"({"locked": false, "tuner_lock": true, "qpsk_lock": false,
        "viterbi_lock": true, "frame_lock": false, "agc": 20, "bit_error_rate": null,
        "time": "2026-12-16T15:20:05Z"})"))
        << "a rate kept with an unlocked reading is no figure";
    EXPECT_EQ(j.at("lock_history"), json::parse(R"({"losses": 2, "unlocked_seconds": 35,
        "last_change": "2026-12-16T15:20:00Z", "changes": [
        {"time": "2026-12-16T15:00:00Z", "locked": true}, {"time": "2026-12-16T15:10:00Z", "locked": false},
        {"time": "2026-12-16T15:15:00Z", "locked": true}, {"time": "2026-12-16T15:20:00Z", "locked": false}]})"));
    const Outcome shown = run({"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    for (const char *line :
         {"Last reading: not locked (tuner yes, QPSK no, Viterbi yes, frame no), AGC 20, BER \u2014, at "
          "2026-12-16T15:20:05Z\n",
          "Lock history: 2 losses, 35 s unlocked, last change 2026-12-16T15:20:00Z\n"
          "Lock changes: 2026-12-16T15:00:00Z locked\n"
          "              2026-12-16T15:10:00Z unlocked\n"
          "              2026-12-16T15:15:00Z locked\n"
          "              2026-12-16T15:20:00Z unlocked\n"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;

    // A rate not measured yet is null; no history yet, one loss, no changes.
    std::ofstream(state_dir() + "/card-state")
        << head + "reading 2026-12-16T15:20:05Z locked 1 1 1 1 200 -\nlock_history 1 0 2026-12-16T15:20:00Z\n";
    const json bare = show_json();
    // A "-" in the record means a rate that was not measured. Null is also what an unlocked
    // reading gives, so in JSON the "locked" key is needed to tell the two apart, while the text
    // has different words for them.
    EXPECT_EQ(bare.at("reading").at("bit_error_rate"), nullptr);
    EXPECT_EQ(bare.at("reading").at("locked"), true);
    EXPECT_EQ(bare.at("lock_history").at("changes"), json::array());
    const Outcome human = run({"show"});
    EXPECT_NE(human.out.find("BER not measured yet"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Lock history: 1 loss, 0 s unlocked"), std::string::npos) << human.out;
    EXPECT_EQ(human.out.find("Lock changes:"), std::string::npos) << human.out;
    // Without either.
    std::ofstream(state_dir() + "/card-state") << head;
    const Outcome none = run({"show"});
    EXPECT_NE(none.out.find("Last reading: none (the daemon has not read the tuner)\nLock history: none\n"),
              std::string::npos)
        << none.out;
}

TEST_F(RecordTest, PidReleaseSaysWhatWasReleasedAndWhatRemains) {
    share_card();
    ASSERT_EQ(run({"pid", "add", "256"}).status, 0);
    ASSERT_EQ(run({"pid", "add", "256", "-e", "streaming"}).status, 0);
    ASSERT_EQ(run({"pid", "add", "0x1ff0", "-e", "sagem"}).status, 0);
    json j = show_json();
    // PID 256 is on the list twice, as mpe (the default) and as streaming, because entries differ
    // by encapsulation too. The releases below depend on this order: the card gives up the earlier
    // one first.
    ASSERT_EQ(j.at("data_pids").size(), 3u);
    EXPECT_EQ(j["data_pids"][1].at("encapsulation"), "streaming");
    // Searching backwards from position 0 can match at the start only, so this asks whether the
    // text begins with "varo[", the setter's name with its process id after it.
    EXPECT_EQ(j["data_pids"][0].at("set_by").get<std::string>().rfind("varo[", 0), 0u);

    // Told carousel: the card releases its first 0x0100, registered as mpe.
    const Outcome first = run({"pid", "release", "256", "-e", "carousel"});
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "Released data PID 0x0100 (mpe)\nStill registered: 0x0100 (streaming), 0x1FF0 (sagem)\n");
    const Outcome second = run({"pid", "release", "256", "--json"});
    EXPECT_EQ(second.status, 0) << second.err;
    // The request named no encapsulation, and the answer still says streaming: it is taken from
    // the record's entry. What remains is 8176, which is 0x1FF0.
    EXPECT_EQ(second.doc(), json::parse(R"({"pid": 256, "encapsulation": "streaming", "registered": false,
        "listed": true, "remaining": [{"pid": 8176, "encapsulation": "sagem"}]})"));
    EXPECT_EQ(run({"pid", "release", "256"}).status, 1) << "the card holds it no more";
    const Outcome last = run({"pid", "release", "0x1ff0"});
    EXPECT_EQ(last.out, "Released data PID 0x1FF0 (sagem)\nNo data PIDs remain registered\n");
    EXPECT_EQ(show_json().at("data_pids"), json::array());

    // The card holds a PID the record does not list (registered before it knew).
    ASSERT_EQ(run({"pid", "add", "300"}).status, 0);
    std::string text = record();
    // Cutting from the first data_pid line to the end drops the entry for PID 300, while the card
    // itself keeps the PID. The record stays readable, so this is a gap in the list and not a
    // damaged file.
    text.erase(text.find("data_pid "));
    std::ofstream(state_dir() + "/card-state") << text;
    const Outcome unlisted = run({"pid", "release", "300", "--json"});
    // The card accepted the release, so the command succeeds, and "listed" false tells that the
    // record had no such entry. In the next case the file is gone altogether, and then even the
    // remaining PIDs cannot be named.
    EXPECT_EQ(unlisted.status, 0) << unlisted.err;
    EXPECT_EQ(unlisted.doc(), json::parse(R"({"pid": 300, "encapsulation": "mpe", "registered": false,
        "listed": false, "remaining": []})"));
    // Without a record nobody knows what remains.
    ASSERT_EQ(run({"pid", "add", "301"}).status, 0);
    fs::remove(state_dir() + "/card-state");
    EXPECT_EQ(run({"pid", "release", "301"}).out,
              "Released data PID 0x012D: the card held it, though the card-state record did not list it\n"
              "What remains registered is not known (no card-state record of this card and boot)\n");

    // release-all empties the list.
    ASSERT_EQ(run({"pid", "add", "302"}).status, 0);
    ASSERT_EQ(run({"pid", "release-all"}).status, 0);
    EXPECT_EQ(show_json().at("data_pids"), json::array());
}

// A record that restarted does not know what the card holds: the PIDs are
// unknown (null), never "none", in show and in what a release says remains,
// until release-all leaves the card with none.
TEST_F(RecordTest, AfterARestartTheDataPidsAreUnknownNotNone) {
    share_card();
    ASSERT_EQ(run({"pid", "add", "0x1ff0"}).status, 0);
    ASSERT_EQ(run({"pid", "add", "256"}).status, 0);
    // One line that cannot be read is enough to give up the whole record. The next change starts a
    // new one with a warning and still succeeds, because the card has done what it was told.
    std::ofstream(state_dir() + "/card-state", std::ios::app) << "garbage that is no item\n";
    const Outcome added = run({"pid", "add", "300"});
    ASSERT_EQ(added.status, 0) << added.err;
    EXPECT_NE(added.err.find("starting a new card-state record"), std::string::npos) << added.err;

    const json j = show_json();
    EXPECT_EQ(j.at("data_pids"), nullptr) << "the card still holds 0x1FF0 and 0x0100";
    ASSERT_TRUE(j.at("data_pids_unknown").is_object());
    ASSERT_EQ(j["data_pids_unknown"].at("registered_since").size(), 1u);
    // A new record can vouch only for what was registered after it began, so PID 300 is listed
    // apart from the unknown rest. Reporting it in data_pids would suggest that the card holds
    // nothing else.
    EXPECT_EQ(j["data_pids_unknown"]["registered_since"][0].at("pid"), 300);
    const std::string text = run({"show"}).out;
    EXPECT_NE(text.find("Data PIDs:    unknown since "), std::string::npos) << text;
    EXPECT_NE(text.find("; registered since:\n              0x012C (mpe)"), std::string::npos) << text;
    EXPECT_EQ(text.find("Data PIDs:    none"), std::string::npos) << text;

    const Outcome released = run({"pid", "release", "300"});
    EXPECT_EQ(released.status, 0) << released.err;
    // The release itself is certain and stands on the first line; the text is cut after its line
    // end to compare that alone. The uncertainty belongs to the second line, which names the time
    // since which the list has been incomplete.
    EXPECT_EQ(released.out.substr(0, released.out.find('\n') + 1), "Released data PID 0x012C (mpe)\n");
    EXPECT_NE(released.out.find("What remains registered is not known (the card-state record has not known all "
                                "the card's data PIDs since "),
              std::string::npos)
        << released.out;
    ASSERT_EQ(run({"pid", "add", "301"}).status, 0);
    EXPECT_EQ(run({"pid", "release", "301", "--json"}).doc().at("remaining"), nullptr);
    // Adding and releasing PIDs one at a time never makes the list complete again, however often
    // it is done, since the old entries are still unaccounted for.
    EXPECT_EQ(show_json().at("data_pids"), nullptr);

    ASSERT_EQ(run({"pid", "release-all"}).status, 0);
    const json known = show_json();
    EXPECT_EQ(known.at("data_pids"), json::array());
    // After release-all the card holds no data PID, so an empty list is knowledge again. The add
    // and release that follow end with a plain "No data PIDs remain".
    EXPECT_EQ(known.at("data_pids_unknown"), nullptr);
    EXPECT_NE(run({"show"}).out.find("Data PIDs:    none\n"), std::string::npos);
    ASSERT_EQ(run({"pid", "add", "302"}).status, 0);
    EXPECT_EQ(run({"pid", "release", "302"}).out, "Released data PID 0x012E (mpe)\nNo data PIDs remain registered\n");
}

TEST_F(RecordTest, StopNamesTheProgramOnlyWhenTheRecordKnowsIt) {
    const std::string f = make();
    const Outcome unknown = run({"stop", f, "202", "--json"});
    EXPECT_EQ(unknown.status, 0) << unknown.err;
    // Stop is sent and succeeds although no record exists, and "known" false keeps that apart from
    // a program that was found. The second run finds the record but no program in it, hence its
    // different sentence.
    EXPECT_EQ(unknown.doc(), json::parse(R"({"known": false, "program": null, "name": null})"));
    EXPECT_EQ(run({"stop", f, "202"}).out, "Stop sent; the card-state record knows of no program playing\n")
        << "the first stop wrote a record of this card";

    ASSERT_EQ(run({"play", f, "201"}).status, 0);
    EXPECT_EQ(show_json().at("program"), 201);
    const Outcome other = run({"stop", f, "202"});
    EXPECT_EQ(other.status, 0) << other.err;
    // The file and number given do not choose what is stopped. The name comes from the record of
    // what was played, 201, and the 202 from the command line is mentioned only as the one that
    // was not stopped.
    EXPECT_EQ(other.out, "Stopped the program playing: 201 \"Das Erste\" (the card stops whatever plays, not 202)\n");
    EXPECT_EQ(show_json().at("program"), nullptr);

    ASSERT_EQ(run({"play", f, "202", "--no-tune"}).status, 0);
    const Outcome same = run({"stop", f, "202", "--json"});
    EXPECT_EQ(same.doc(), json::parse(R"({"known": true, "program": 202, "name": "Bayern 3"})"));

    // Without a record: which program stopped is not known.
    ASSERT_EQ(run({"play", f, "201"}).status, 0);
    fs::remove(state_dir() + "/card-state");
    EXPECT_EQ(run({"stop", f, "201"}).out,
              "Stopped the program playing (which one is not known: no card-state record of this card and boot)\n");
}

TEST_F(RecordTest, ALiveDaemonHoldsTheCardAgainstChanges) {
    const std::string f = make();
    write("firmware.bin", firmware_file());
    // The hold has two parts: this process, started on the state directory, and the owner line
    // with its pid, written into the record below. Later the process ends while the line stays, to
    // show that the line alone does not hold the card.
    FakeDaemon daemon(state_dir());
    ASSERT_GT(daemon.pid, 0);
    const std::string pid = std::to_string(daemon.pid);
    fs::create_directories(state_dir());
    {
        const std::time_t now = std::time(nullptr);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        std::ofstream(state_dir() + "/card-state")
            << "rondel-card-state 1\nwritten " << when << "\nowner rondel " << pid << "\ndata_pid rondel[" << pid
            << "] " << when << " 256 mpe\n";
    }
    const std::vector<Lines> changes = {
        {"tune", "-f", "11778", "-s", "27500", "-p", "V"},
        {"tune", "-c", path("Rondel.ini")},
        {"pid", "add", "256"},
        {"pid", "release", "256"},
        {"pid", "release-all"},
        {"ip", "10.0.0.1"},
        {"filter", "mac"},
        {"play", f, "201"},
        {"stop", f, "201"},
        {"scan"},
        {"scan", "--initial", path("initial.conf"), "--channels", path("held.bin")},
        {"reset"},
        {"firmware", "upgrade", path("firmware.bin")},
    };
    // The firmware, channel, scan and Rondel.ini files in the table exist and are well formed. A
    // missing or bad one could end a command with another status before the hold is looked at.
    write("initial.conf", "S 11778000 V 27500000 3/4\n");
    write("Rondel.ini", "Frequency = 11725\nSymbolRate = 27500\nLocalOscillator = 10750\nAlignment = H\n"
                        "LNBHigh = 0\nLNBPower = 1\nToneBurst = 2\nDiseqcPort = 0\nDataPID = 1ff0, 3\n"
                        "MACFilter = 0\nIPAddress = 192.168.1.2\n");
    for (const Lines &args : changes) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const Outcome o = run(args);
        // Status 75 is the one for a temporary failure: the same command can work once the daemon
        // has stopped.
        EXPECT_EQ(o.status, 75);
        EXPECT_EQ(o.err, "varo: the card is held by rondel (pid " + pid +
                             "); stop it first, or give --force to change the card under it\n");
        EXPECT_TRUE(o.requests.empty()) << "nothing went to the card";
        EXPECT_EQ(o.out, "");
    }
    // Commands that only read go through while the card is held, even info and status, which do
    // send requests.
    for (const Lines &args : std::vector<Lines>{{"info"}, {"status"}, {"show"}, {"channels", "show", f}}) {
        SCOPED_TRACE(args[0]);
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 0) << o.err;
    }
    json j = show_json();
    EXPECT_EQ(j.at("owner"), json::parse(R"({"program": "rondel", "pid": )" + pid + "}"));
    EXPECT_NE(run({"show"}).out.find("Held by:      rondel (pid " + pid + ")\n"), std::string::npos);

    // --force changes the card under it, and keeps the daemon's hold and PIDs.
    const Outcome forced = run({"ip", "10.0.0.1", "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // Under --force the request and the identity check are the same as without a daemon. The
    // record is then updated in place: the new address is added, and the owner and its one data
    // PID stay.
    EXPECT_EQ(forced.names(), then_identity({"SetIPAddress"}));
    j = show_json();
    EXPECT_EQ(j.at("ip_address"), "10.0.0.1");
    EXPECT_EQ(j.at("owner").at("pid"), daemon.pid);
    EXPECT_EQ(j.at("data_pids").size(), 1u);

    // A daemon that died without its clean-up holds nothing.
    daemon.end();
    // The record still has its owner line at this point, and show reports nobody because the
    // process no longer holds its lock. Looking comes before the change below, since that change
    // rewrites the record without the line.
    EXPECT_EQ(show_json().at("owner"), nullptr);
    EXPECT_NE(run({"show"}).out.find("Held by:      nobody (the record names rondel, pid " + pid +
                                     ", which holds no lock: it ended without its clean-up)\n"),
              std::string::npos);
    const Outcome after = run({"filter", "mac"});
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(record().find("owner "), std::string::npos) << "the gone holder leaves the record";
}

// A record that restarts for another boot or another card keeps nothing of
// before: neither what the card was told nor the daemon's reading and lock history.
TEST_F(RecordTest, ARestartedRecordKeepsNoReadingNorLockHistory) {
    char written[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(written, sizeof written, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    // The first row keeps the default card's MAC address and differs in the boot id. The second
    // has no boot id and an address that ends in 66 where the card answers 65. Either difference
    // alone must be enough.
    const struct {
        const char *name;
        std::string identity;
    } rows[] = {
        {"another boot", "boot_id 00000000-0000-0000-0000-000000000000\nmac_address 00:0a:5e:21:43:65\n"},
        {"another card", "mac_address 00:0a:5e:21:43:66\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        fs::create_directories(state_dir());
        std::ofstream(state_dir() + "/card-state")
            << std::string("rondel-card-state 1\nwritten ") + written + "\n" + row.identity +
                   "driver_version 2.10\nreading 2026-12-16T09:37:00Z locked 1 1 1 1 200 3e-06\n"
                   "lock_history 1 10 2026-12-16T09:37:00Z\nlock_change 2026-12-16T09:37:00Z locked\n";
        // Showing a stale record marks it and leaves the file as it is; the filter command after
        // it is what replaces it.
        EXPECT_EQ(show_json().at("stale"), true);
        const Outcome change = run({"filter", "mac"});
        EXPECT_EQ(change.status, 0) << change.err;
        const json j = show_json();
        EXPECT_EQ(j.at("stale"), false);
        // The filter just set is the one thing the new record may claim. The rest is null, the
        // PIDs included, because the card was not asked to release any.
        EXPECT_EQ(j.at("filter"), "mac");
        EXPECT_EQ(j.at("reading"), nullptr) << "the reading of before is not this card's now";
        EXPECT_EQ(j.at("data_pids"), nullptr) << "the card may hold PIDs of before";
        EXPECT_EQ(j.at("lock_history"), nullptr);
        const std::string text = run({"show"}).out;
        EXPECT_NE(text.find("Last reading: none"), std::string::npos) << text;
        EXPECT_NE(text.find("Lock history: none\n"), std::string::npos) << text;
        fs::remove(state_dir() + "/card-state");
    }
}

TEST_F(RecordTest, AnotherCardOrDriverMakesTheRecordStale) {
    ASSERT_EQ(run({"ip", "192.168.1.2"}).status, 0);
    // The last byte, 102, is 0x66 against the 0x65 of the default card, and the other scenario
    // changes only the driver version, 2.11 for 2.10. Each differs in one value, so both are shown
    // to count.
    const std::string other_mac = R"({"mac": [0, 10, 94, 33, 67, 102], "driver_version": [2, 10]})";
    const std::string other_driver = R"({"mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 11]})";
    EXPECT_EQ(show_json(other_mac).at("stale"), true);
    EXPECT_EQ(show_json(other_driver).at("stale"), true);
    // The record comes out as current again when the matching card answers, so the two stale
    // answers before it changed nothing in the file.
    EXPECT_EQ(show_json(R"({"mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 10]})").at("stale"), false);
    EXPECT_NE(run({"show"}, other_mac)
                  .out.find("Stale:        yes: the card's MAC address is 00:0a:5e:21:43:66, the record's "
                            "00:0a:5e:21:43:65; the card may hold none of this\n"),
              std::string::npos);

    // Absent card: shown, compared with the boot only.
    const Outcome absent = run({"show", "--json"}, R"({"present": false})");
    EXPECT_EQ(absent.status, 0) << absent.err;
    EXPECT_EQ(absent.doc().at("ip_address"), "192.168.1.2");
    EXPECT_EQ(absent.doc().at("stale"), nullptr) << "not known, never \"not stale\"";
    const std::string absent_text = run({"show"}, R"({"present": false})").out;
    EXPECT_NE(absent_text.find("Stale:        not known: the card did not answer"), std::string::npos);
    EXPECT_NE(absent_text.find("Card:         did not answer (absent?); the record describes MAC "
                               "00:0a:5e:21:43:65, driver 2.10\n"),
              std::string::npos)
        << absent_text;
    // The card's own answer, where it differs from what the record describes.
    EXPECT_NE(run({"show"}, other_mac)
                  .out.find("Card:         MAC 00:0a:5e:21:43:66, driver 2.10, as the card "
                            "answered\n"),
              std::string::npos);

    // A change on the other card starts the record afresh and says so.
    const Outcome change = run({"filter", "mac"}, other_mac);
    EXPECT_EQ(change.status, 0);
    EXPECT_EQ(change.err, "varo: warning: the card-state record was stale (the card's MAC address is "
                          "00:0a:5e:21:43:66, the record's 00:0a:5e:21:43:65); what it listed is dropped\n");
    // The address set on the first card is gone and the filter set on this one is there, so the
    // new record was not built on top of the old entries.
    const json j = show_json(other_mac);
    EXPECT_EQ(j.at("stale"), false);
    EXPECT_EQ(j.at("ip_address"), nullptr);
    EXPECT_EQ(j.at("filter"), "mac");
}

TEST_F(RecordTest, DamagedOrUnwritableRecord) {
    fs::create_directories(state_dir());
    std::ofstream(state_dir() + "/card-state") << "rondel-card-state 1\nwritten 2026-12-16T14:00:00Z\nfilter x\n";
    const Outcome shown = run({"show"});
    // A damaged record ends show with 65, naming the file, the line and what is missing: the
    // filter line has a value but neither setter nor time. A change, tried next, gets by with a
    // warning, since it writes the record anew.
    EXPECT_EQ(shown.status, 65);
    EXPECT_EQ(shown.err,
              "varo: " + state_dir() + "/card-state: line 3: bad filter (who set it and when are missing)\n");
    // A change replaces it, saying what it found.
    const Outcome change = run({"ip", "10.1.2.3"});
    EXPECT_EQ(change.status, 0);
    EXPECT_EQ(change.err, "varo: warning: " + state_dir() +
                              "/card-state: line 3: bad filter (who set it and when are missing); starting a new "
                              "card-state record\n");
    EXPECT_EQ(show_json().at("ip_address"), "10.1.2.3");

    // A record that cannot be written does not undo the card's change.
    fs::remove_all(state_dir());
    write("state", "a file where the directory should be");
    // A plain file now stands where the state directory belongs, so it cannot be created. The card
    // has already taken the address at that point, hence status 0 with the normal output and the
    // trouble as a warning on standard error.
    const Outcome unwritable = run({"ip", "10.1.2.4"});
    EXPECT_EQ(unwritable.status, 0);
    EXPECT_EQ(unwritable.out, "IP address set to 10.1.2.4\n");
    EXPECT_EQ(unwritable.err, "varo: warning: card-state record " + state_dir() +
                                  "/card-state not updated: cannot create " + state_dir() + " (Not a directory)\n");
    fs::remove(state_dir());
}

TEST_F(VaroTest, FirmwareVersionAndUpgradeWithItsRequests) {
    const std::string image = firmware_image();
    write("card.fw", firmware_file());
    const Outcome v = run({"firmware", "version", path("card.fw"), "--json"});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.doc().at("firmware_version"), "1.05");
    EXPECT_TRUE(v.requests.empty());

    const Outcome up = run({"firmware", "upgrade", path("card.fw")}, R"({"virtual_clock": true,
        "bank_report": [1, 0, 0, 0, 0, 0, 0, 0], "write_status": [[2, 0], [1, 0]]})");
    ASSERT_EQ(up.status, 0) << up.err;
    const Lines want = {"StartUpgrade", "GetBank",        "WriteFirmware", "WriteFirmData",
                        "WriteFirmEnd", "GetWriteStatus", "GetWriteStatus"};
    // The write status is asked for twice because the first scripted answer, 2, means still busy
    // and the second, 1 with 0, means finished without an error. Bank 1 is reported, and the
    // header sent names bank 2.
    EXPECT_EQ(up.names(), want);
    // The image size takes four bytes, 11 characters, and " 02" makes it 14. The size is that of
    // one image, 27 bytes, and not of the file with its header and both banks.
    EXPECT_EQ(up.requests[2].payload.substr(0, 14), le32(unsigned(image.size())) + " 02");

    const Outcome failed = run({"firmware", "upgrade", path("card.fw")}, R"({"virtual_clock": true,
        "write_status": [[1, 7]]})");
    // Here the writing is finished too, but with a second value of 7 instead of 0. That is a
    // failure, and nothing may appear on standard output that could be taken for success.
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");

    // A file that cannot be opened gives 1, in contrast to the 65 for a file that opens but holds
    // no firmware.
    EXPECT_EQ(run({"firmware", "version", path("none.fw")}).status, 1);
}

TEST_F(VaroTest, FilesThatAreNoFirmwareAreRefusedBeforeAnythingIsSaidOrSent) {
    auto u32le = [](unsigned v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const std::string good = u32le(2) + u32le(0) + u32le(3) + u32le(0) + u32le(2) + "abc" + "xy" + "\xD6\x9D";
    std::string bad_crc = good;
    // The count and the two section entries take 4 + 16 = 20 bytes, so index 20 is the "a".
    // Flipping one bit there leaves the layout valid and the CRC wrong; in "xy" the same flip
    // would go unnoticed.
    bad_crc[20] ^= 1;                                                        // "abc" is covered by the CRC
    // The image has the same length as the good one, so the missing sections are the only thing
    // wrong with it. The stored CRC of 0 matches that of no data, so the CRC check cannot be what
    // refuses it.
    const std::string empty = u32le(0) + std::string(good.size() - 4, '\0'); // no section, CRC 0
    const std::string header = std::string(16, 'H') + "0105";
    struct Row {
        const char *name;
        std::string file;
        const char *reason;
    } rows[] = {
        {"passwd", "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n",
         "section table runs past"},
        {"channel file", read_text(RONDEL_FIXTURES "/channel_small.bin"), "section table runs past"},
        {"header only", std::string(20, '0'), "too small"},
        {"truncated", header + good + good.substr(0, good.size() - 3),
         "run past the end of the image (image for bank 1)"},
        {"bad CRC, bank 1", header + bad_crc + good, "stored CRC does not match the sections (image for bank 1)"},
        {"bad CRC, bank 2", header + good + bad_crc, "stored CRC does not match the sections (image for bank 2)"},
        {"no section, bank 2", header + good + empty, "holds no section (image for bank 2)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        write("card.fw", row.file);
        // Both verbs must refuse the same files with the same words, so version never shows a
        // number from a file that upgrade would turn down.
        for (const char *verb : {"version", "upgrade"}) {
            SCOPED_TRACE(verb);
            const Outcome o = run({"firmware", verb, path("card.fw")});
            EXPECT_EQ(o.status, 65);
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err.rfind("varo: " + path("card.fw") + " is not a firmware file: ", 0), 0u) << o.err;
            EXPECT_NE(o.err.find(row.reason), std::string::npos) << o.err;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            EXPECT_TRUE(o.requests.empty()) << "checked before the card is told anything";
        }
    }
    // One extra byte after the second image is accepted: what counts is that both images are
    // complete and their CRCs match, not the exact file length.
    write("card.fw", header + good + good + "z");
    const Outcome accepted = run({"firmware", "upgrade", path("card.fw")});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(accepted.names().front(), "StartUpgrade");
}

} // namespace
