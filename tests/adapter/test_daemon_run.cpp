// The daemon end to end over a fake adapter, talked to by varo --card unix:PATH:
// it serves, refuses a second bridge, answers -ENODEV while the adapter is
// gone and restores it, and leaves no socket on SIGTERM.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "driver/framing.h"
#include "emulator_process.h"
#include "program_process.h"
#include "scratch_dir.h"

namespace {

// Uses lstat, which does not follow links, so a dangling symlink counts as existing. Any failure
// of the call reads as absent.
bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, not an exception, so the caller's next find
// fails and prints what was read.
std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A rondel-adapter under test (the fake device's unless exe says otherwise).
class Bridge : public Program {
  public:
    // Puts exe in front of the arguments as argv[0], as a program expects, and hides
    // Program::start behind a form that needs only options and environment. The name repeated in
    // argv is the one that is run, so the two cannot differ.
    bool start(const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::string &exe = RONDEL_ADAPTER_FAKE_EXE) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), args.begin(), args.end());
        return Program::start(exe, argv, env);
    }
};

// Gives each test a scratch directory in which an ordinary file stands for the fake adapter's
// frontend. A test takes the adapter away by unlinking that file and brings it back by writing it
// again. The fixture starts no bridge: a test does so itself and waits for its "serving" line
// before it calls varo().
class Daemon : public ScratchDirTest {
  protected:
    Daemon() : ScratchDirTest("rondel-adapter") {}
    void SetUp() override {
        ScratchDirTest::SetUp();
        // mkdir makes one level only, so dev must come before dev/adapter1.
        ASSERT_EQ(::mkdir((dir_ + "/dev").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_ + "/dev/adapter1").c_str(), 0755), 0);
        // The temporary stream closes at the end of the statement, so the file is complete on disk
        // before a bridge can look for it.
        std::ofstream(frontend()).put('\n');
        socket_ = dir_ + "/a.sock";
        // The run directory holds the bridge's lock file. With one in each scratch directory,
        // bridges of different tests never contend for the lock on adapter 1.
        env_ = {"RONDEL_ADAPTER_FAKE_DIR=" + dir_ + "/dev", "RONDEL_ADAPTER_RUN_DIR=" + dir_ + "/run"};
    }
    std::string frontend() const { return dir_ + "/dev/adapter1/frontend0"; }
    std::vector<std::string> args() const { return {"--adapter", "1", "--socket", socket_, "--interface", "none"}; }
    // Takes the arguments by value because it puts the --card option in front of them, ahead of
    // the subcommand. The state directory is in the scratch directory too, so a run neither reads
    // nor changes the state of the user who runs the tests.
    ProgramRun varo(std::vector<std::string> a) {
        a.insert(a.begin(), {"--card", "unix:" + socket_});
        return run_program(VARO_EXE, a, {"RONDEL_STATE_DIR=" + dir_ + "/state"});
    }
    std::string socket_;
    std::vector<std::string> env_;
};

#if defined(RONDEL_ADAPTER_EXE) && defined(OVEXSIM_LIB)
// The shipped bridge on the emulator's DVB adapter 6 (its /dev/dvb through
// the preload library) with the Hotbird scenario, serving socket_.
class OnTheEmulatedAdapter : public Daemon {
  protected:
    // The order matters: the emulator has to be up first, since the bridge's preload library is
    // pointed at its socket, and the wait for the "serving" line keeps varo from connecting too
    // early. A failed ASSERT here makes gtest skip the test body.
    void SetUp() override {
        Daemon::SetUp();
        const std::string card = dir_ + "/card.sock";
        ASSERT_TRUE(emulator.start(
            card, {"--scenario", RONDEL_SOURCE_DIR "/sim/scenarios/hotbird-13.0e.json", "--dvb-adapter", "6"}))
            << emulator.errors();
        // The environment is written out instead of taken from env_, as this bridge has no fake
        // device directory. In a build with AddressSanitizer, verify_asan_link_order=0 lets it
        // start although the preloaded library is loaded ahead of the sanitizer's runtime, and
        // detect_leaks=0 keeps a leak report from changing the exit status the tests check.
        ASSERT_TRUE(
            b.start({"--adapter", "6", "--socket", socket_, "--interface", "none"},
                    {"LD_PRELOAD=" OVEXSIM_LIB, "OVEXSIM_SOCKET=" + card,
                     "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "RONDEL_ADAPTER_RUN_DIR=" + dir_ + "/run"},
                    RONDEL_ADAPTER_EXE));
        ASSERT_TRUE(b.said("serving adapter 6 frontend 0 on " + socket_)) << b.err();
    }
    // Members are destroyed in reverse order, so with the emulator declared first, the bridge goes
    // before the adapter it uses.
    EmulatorProcess emulator;
    Bridge b;
};

// The shipped bridge on the emulator's DVB adapter (its /dev/dvb through the
// preload library): varo tunes the satellite through it and reads the lock
// and the frontend's statistics in the card's own form.
TEST_F(OnTheEmulatedAdapter, TheRealBridgeOnTheEmulatedAdapter) {

    const ProgramRun locked = varo({"tune", "-f", "11785", "-s", "27500", "-p", "H"});
    EXPECT_EQ(locked.status, 0) << locked.out << locked.err;
    // rfind with position 0 can match only at the start, so this is a prefix test: more output may
    // follow the line, none may come before it.
    EXPECT_EQ(locked.out.rfind("Locked on 11785.000 MHz H 27500 kSym/s\n", 0), 0u) << locked.out;
    const ProgramRun status = varo({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    const nlohmann::json s = nlohmann::json::parse(status.out, nullptr, false);
    // The default given to value() here and below is one that the check rejects (false, 0, -1.0),
    // so a missing key fails the test instead of passing as a good reading. That is why post_ber
    // and uncorrected_blocks, whose right answer is 0, default to -1.
    EXPECT_EQ(s.value("locked", false), true) << status.out;
    EXPECT_GT(s.value("agc", 0), 0) << status.out;
    // The frontend counts one error in a million bits: the card's form says
    // its smallest step, never none and never a thousand times more.
    const double ber = s.value("bit_error_rate", -1.0);
    EXPECT_GT(ber, 0.0) << status.out;
    EXPECT_LT(ber, 1e-5) << status.out;
    // The figures beyond the card's status, as the emulated frontend gives
    // them while locked: -42.5 dBm, 12.4 dB C/N on DVB-S, two errors in every
    // two million bits before the outer code and none after it, no lost block.
    const nlohmann::json &signal = s["signal"];
    // value() throws on anything but an object, so a null here has to stop the test first.
    ASSERT_TRUE(signal.is_object()) << status.out;
    EXPECT_DOUBLE_EQ(signal.value("strength_dbm", 0.0), -42.5) << status.out;
    EXPECT_DOUBLE_EQ(signal.value("cnr_db", 0.0), 12.4) << status.out;
    EXPECT_DOUBLE_EQ(signal.value("pre_ber", -1.0), 1e-6) << status.out;
    EXPECT_EQ(signal.value("post_ber", -1.0), 0.0) << status.out;
    EXPECT_EQ(signal.value("uncorrected_blocks", -1), 0) << status.out;
    const ProgramRun text = varo({"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    // One string over three lines also fixes their order and spacing and that nothing comes
    // between them. The 1e-6 of the JSON form appears here as 1.0e-06.
    EXPECT_NE(text.out.find("\nStrength:     -42.5 dBm\nC/N:          12.4 dB\nPre BER:      1.0e-06\n"),
              std::string::npos)
        << text.out;

    // Same frequency and symbol rate as the tune that locked, with only the polarization changed,
    // so the failure shows that polarization reaches the frontend.
    const ProgramRun wrong = varo({"tune", "-f", "11785", "-s", "27500", "-p", "V"});
    EXPECT_EQ(wrong.status, 2) << "no transponder there: " << wrong.out << wrong.err;
    const ProgramRun audio = varo({"audio", "--volume", "40"});
    EXPECT_EQ(audio.status, 1);
    EXPECT_NE(audio.err.find("not supported by a DVB adapter"), std::string::npos) << audio.err;

    // The bridge is stopped and waited for while the emulator still runs, so its exit status
    // reflects an orderly end and not the loss of its adapter.
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0) << b.err();
    EXPECT_FALSE(exists(socket_));
    EXPECT_EQ(emulator.stop(), 0);
}

// What the card's search reports of a scenario program, as the library sorts
// it: TV with MPEG-2 video, radio with MPEG audio alone, a data channel per
// data stream ahead of them.
struct Carried {
    std::vector<nlohmann::json> programs; // name, type, PIDs as varo prints them
    std::vector<nlohmann::json> data;
};
// Accepts a PID as a JSON number or as a string. Base 0 lets stoul go by the prefix: "0x1ff0"
// gives 8176 and "8176" gives the same. A string that does not start with a number throws.
unsigned pid_value(const nlohmann::json &v) {
    return v.is_string() ? unsigned(std::stoul(v.get<std::string>(), nullptr, 0)) : v.get<unsigned>();
}
// Works out from the scenario what a search should report, in one pass over each program's
// streams, so their order counts. Types 6, 2, 3 give a data channel and a TV program; types 2, 3,
// 6 give the TV program alone, because a data stream counts only while no video or audio has been
// seen.
Carried carried(const nlohmann::json &transponder) {
    Carried c;
    for (const nlohmann::json &p : transponder.at("scan").at("programs")) {
        // Null serves both as the "no video yet" mark and as the video_pid expected of a radio
        // program. With several video streams the last one wins, while audio PIDs collect in
        // stream order.
        nlohmann::json video = nullptr, audio = nlohmann::json::array();
        for (const nlohmann::json &s : p.at("streams")) {
            const unsigned type = s[0], pid = pid_value(s[1]);
            if (type == 2) video = pid;
            else if (type == 3 || type == 4) audio.push_back(pid);
            else if (video.is_null() && audio.empty() && (type == 5 || type == 6 || type == 13))
                c.data.push_back({{"pid", pid},
                                  {"encapsulation", type == 6 ? "sagem" : "mpe"},
                                  {"program", p.at("program_number")},
                                  {"pmt_pid", pid_value(p.at("pmt_pid"))}});
        }
        // A program of data streams alone gets no entry, but the channels already added to c.data
        // stay.
        if (video.is_null() && audio.empty()) continue;
        // The scenario's scrambled field is a number, or missing when clear, and becomes the
        // boolean that varo prints.
        c.programs.push_back({{"name", p.at("name")},
                              {"type", video.is_null() ? "radio" : "tv"},
                              {"program", p.at("program_number")},
                              {"video_pid", video},
                              {"audio_pids", audio},
                              {"pcr_pid", pid_value(p.at("pcr_pid"))},
                              {"pmt_pid", pid_value(p.at("pmt_pid"))},
                              {"scrambled", p.value("scrambled", 0) != 0}});
    }
    return c;
}
// Cuts each entry down to the given keys, so further fields in varo's output do not upset the
// comparison. A missing key makes at() throw, which fails the test. The order of the entries is
// kept and so is compared; the order of keys within an object does not matter.
std::vector<nlohmann::json> found(const nlohmann::json &list, std::initializer_list<const char *> keys) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json &e : list) {
        nlohmann::json kept = nlohmann::json::object();
        for (const char *k : keys) kept[k] = e.at(k);
        out.push_back(kept);
    }
    return out;
}
// Must name exactly the keys that carried() writes for a program. A key added on one side only
// makes each comparison fail.
const std::initializer_list<const char *> program_keys = {"name",       "type",    "program", "video_pid",
                                                          "audio_pids", "pcr_pid", "pmt_pid", "scrambled"};
// The same holds for these and the data channels of carried().
const std::initializer_list<const char *> data_keys = {"pid", "encapsulation", "program", "pmt_pid"};

// Reads the very file the emulator is started with, so the expectations follow the scenario when
// it is edited.
nlohmann::json hotbird() {
    return nlohmann::json::parse(read_all(RONDEL_SOURCE_DIR "/sim/scenarios/hotbird-13.0e.json"));
}
// Returns a reference into scenario, so the caller has to keep that document alive; passing the
// result of hotbird() directly would leave it dangling. The default stream of -1 matches only a
// transponder without a stream_id: 11919000 needs stream 1 or 2 to tell its two entries apart. No
// match throws, so a wrong frequency in a test cannot go unnoticed.
const nlohmann::json &transponder_at(const nlohmann::json &scenario, unsigned khz, int stream = -1) {
    for (const nlohmann::json &t : scenario.at("transponders"))
        if (t.at("downlink_frequency") == khz && t.value("stream_id", -1) == stream) return t;
    throw std::runtime_error("no transponder at " + std::to_string(khz));
}

// varo's channel search through the bridge: the PAT, PMTs and SDT the
// emulated adapter sends become the programs and data channels the
// scenario has there, named, typed and with their PIDs.
TEST_F(OnTheEmulatedAdapter, TheRealBridgeSearchesTheTunedTransponder) {
    const nlohmann::json scenario = hotbird();

    const struct {
        const char *mhz, *polarization;
        unsigned khz;
    } where[] = {{"11034", "V", 11034000}, {"11541", "V", 11541000}};
    for (const auto &w : where) {
        SCOPED_TRACE(w.mhz);
        const ProgramRun scan =
            varo({"scan", "-f", w.mhz, "-s", w.khz == 11034000 ? "27500" : "22000", "-p", w.polarization, "--json"});
        ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
        const nlohmann::json doc = nlohmann::json::parse(scan.out, nullptr, false);
        // With exceptions turned off, parse marks bad JSON as discarded. Stopping here shows the
        // raw output instead of a type error from the at() calls below.
        ASSERT_FALSE(doc.is_discarded()) << scan.out;
        const nlohmann::json &t = transponder_at(scenario, w.khz);
        const Carried want = carried(t);
        // Without this, an empty result from varo would equal an empty expectation and pass.
        ASSERT_FALSE(want.programs.empty());
        EXPECT_EQ(doc.at("transport_id"), t.at("scan").at("transport_stream_id"));
        EXPECT_EQ(found(doc.at("programs"), program_keys), want.programs) << scan.out;
        EXPECT_EQ(found(doc.at("data_channels"), data_keys), want.data) << scan.out;
    }
    // 11541 V carries a data service; 11034 V a scrambled TV one and a radio one.
    EXPECT_EQ(carried(transponder_at(scenario, 11541000)).data.size(), 1u);

    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0) << b.err();
    EXPECT_EQ(emulator.stop(), 0);
}

// A whole initial tuning file through the bridge: past the first lock, each
// locked transponder searched, the DVB-S2 multistream ones included.
TEST_F(OnTheEmulatedAdapter, TheRealBridgeScansAnInitialFileWithMultistreamTransponders) {
    const nlohmann::json scenario = hotbird();

    // Entries as dtv-scan-tables' dvb-s/Hotbird-13.0E has them: two DVB-S
    // transponders, one where the scenario has none, and both streams of
    // the DVB-S2 multistream one (the whole file takes minutes of lock tests).
    const std::string initial = dir_ + "/Hotbird-13.0E";
    // Units differ from varo's command line: the file has kHz and symbols per second, so 27500000
    // here is what -s 27500 means there. The unnamed stream is flushed and closed at the end of
    // the statement, before varo reads the file.
    std::ofstream(initial)
        << "[CHANNEL]\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 11034000\n\tPOLARIZATION = VERTICAL\n"
           "\tSYMBOL_RATE = 27500000\n\tINNER_FEC = 3/4\n\tINVERSION = AUTO\n\n"
           "[CHANNEL]\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 11054000\n\tPOLARIZATION = VERTICAL\n"
           "\tSYMBOL_RATE = 27500000\n\tINNER_FEC = 5/6\n\tINVERSION = AUTO\n\n"
           "[CHANNEL]\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 11541000\n\tPOLARIZATION = VERTICAL\n"
           "\tSYMBOL_RATE = 22000000\n\tINNER_FEC = 5/6\n\tINVERSION = AUTO\n\n"
           "[CHANNEL]\n\tDELIVERY_SYSTEM = DVBS2\n\tFREQUENCY = 11919000\n\tPOLARIZATION = VERTICAL\n"
           "\tSYMBOL_RATE = 27500000\n\tINNER_FEC = 2/3\n\tROLLOFF = AUTO\n\tMODULATION = PSK/8\n"
           "\tSTREAM_ID = 1\n\tPLS_CODE = 8\n\tINVERSION = AUTO\n\n"
           "[CHANNEL]\n\tDELIVERY_SYSTEM = DVBS2\n\tFREQUENCY = 11919000\n\tPOLARIZATION = VERTICAL\n"
           "\tSYMBOL_RATE = 27500000\n\tINNER_FEC = 2/3\n\tROLLOFF = AUTO\n\tMODULATION = PSK/8\n"
           "\tSTREAM_ID = 2\n\tPLS_CODE = 8\n\tINVERSION = AUTO\n";
    const std::string channels = dir_ + "/hotbird.bin";
    const ProgramRun scan = varo({"scan", "--initial", initial, "--channels", channels, "--json"});
    // One entry finds no signal, yet the scan as a whole has to succeed.
    ASSERT_EQ(scan.status, 0) << scan.out << scan.err;
    const nlohmann::json doc = nlohmann::json::parse(scan.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << scan.out;
    // In the order of the initial file, since results are matched to it by index.
    const struct {
        unsigned khz;
        int stream; // -1: none
        const char *outcome;
    } want[] = {{11034000, -1, "locked"},
                {11054000, -1, "not locked"},
                {11541000, -1, "locked"},
                {11919000, 1, "locked"},
                {11919000, 2, "locked"}};
    const nlohmann::json &entries = doc.at("transponders");
    // Has to be fatal: the loop below indexes both lists by the same i.
    ASSERT_EQ(entries.size(), std::size(want)) << scan.out;
    std::vector<std::string> names_locked;
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(i);
        const nlohmann::json &e = entries[i];
        EXPECT_EQ(e.at("frequency_khz"), want[i].khz);
        EXPECT_EQ(e.at("outcome"), want[i].outcome) << e;
        // Must come before transponder_at, which throws for 11054000 because the scenario has
        // nothing there.
        if (std::string(want[i].outcome) != "locked") continue;
        const Carried c = carried(transponder_at(scenario, want[i].khz, want[i].stream));
        // In this report programs and data_channels are counts, not the lists that a search of one
        // transponder prints.
        EXPECT_EQ(e.at("programs"), c.programs.size()) << e;
        EXPECT_EQ(e.at("data_channels"), c.data.size()) << e;
        for (const nlohmann::json &p : c.programs) names_locked.push_back(p.at("name"));
    }

    // The channel file holds what was found, the multistream's programs too.
    const ProgramRun shown = varo({"channels", "show", channels, "--json"});
    ASSERT_EQ(shown.status, 0) << shown.err;
    const nlohmann::json file = nlohmann::json::parse(shown.out, nullptr, false);
    ASSERT_FALSE(file.is_discarded()) << shown.out;
    std::vector<std::string> names_filed;
    for (const nlohmann::json &t : file.at("transponders"))
        for (const nlohmann::json &p : t.at("programs")) names_filed.push_back(p.at("name"));
    // Compares order and repeats as well as names: the channel file has to keep the transponders
    // in scan order and the programs in the scenario's order.
    EXPECT_EQ(names_filed, names_locked);
    // Looks for one name outright, as two empty lists would also be equal.
    EXPECT_NE(std::find(names_filed.begin(), names_filed.end(), "Rondel HD Due"), names_filed.end());

    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0) << b.err();
    EXPECT_EQ(emulator.stop(), 0);
}
#endif

TEST_F(Daemon, ServesVaroAndEndsCleanOnSigterm) {
    Bridge b;
    ASSERT_TRUE(b.start(args(), env_));
    ASSERT_TRUE(b.said("serving adapter 1 frontend 0 on " + socket_)) << b.err();
    const ProgramRun info = varo({"info"});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("02:52:4f:00:01:00"), std::string::npos) << info.out;
    const ProgramRun tune = varo({"tune", "-f", "11778", "-s", "27500", "-p", "V"});
    EXPECT_EQ(tune.status, 0) << tune.out << tune.err;
    // The fake device logs what is done to it in this file, which shows what the bridge asked of
    // the hardware and not just what varo printed.
    const std::string calls = read_all(dir_ + "/dev/calls");
    // 13 V is how a receiver selects vertical polarization at the LNB.
    EXPECT_NE(calls.find("voltage 13"), std::string::npos) << calls;
    // The frontend is given the intermediate frequency in kHz: 11778 MHz less the 10600 MHz
    // oscillator of a universal LNB's high band is 1178 MHz, hence 1178000.
    EXPECT_NE(calls.find("FREQUENCY=1178000"), std::string::npos) << calls;
    const ProgramRun play = varo({"audio", "--volume", "40"});
    EXPECT_NE(play.status, 0) << "audio is refused, never pretended: " << play.out;
    b.signal(SIGTERM);
    // Waiting for the exit first makes the check below sound, since the socket may still be there
    // while the bridge shuts down.
    EXPECT_EQ(b.wait(), 0) << b.err();
    EXPECT_FALSE(exists(socket_)) << "the socket is removed";
}

TEST_F(Daemon, SecondBridgeOnTheAdapterIsRefusedInOneLine) {
    Bridge first;
    ASSERT_TRUE(first.start(args(), env_));
    // Waits until the first bridge serves and so holds the lock. Started together, either of the
    // two could win.
    ASSERT_TRUE(first.said("serving"));
    Bridge second;
    // Has a socket path of its own, so the adapter is all that the two bridges can clash over.
    ASSERT_TRUE(second.start({"--adapter", "1", "--socket", dir_ + "/b.sock", "--interface", "none"}, env_));
    EXPECT_EQ(second.wait(), 75);
    // Compares the whole of stderr, so an additional line of output fails the test too.
    EXPECT_EQ(second.err(), "rondel-adapter: adapter 1 frontend 0 is already served by another rondel-adapter (lock " +
                                dir_ + "/run/adapter1.lock)\n");
    EXPECT_FALSE(exists(dir_ + "/b.sock"));
}

TEST_F(Daemon, BusyFrontendIsRefused) {
    // The fake device takes this file as a sign that another program holds the frontend. It must
    // exist before the bridge starts.
    std::ofstream(dir_ + "/dev/adapter1/busy").put('\n');
    Bridge b;
    ASSERT_TRUE(b.start(args(), env_));
    EXPECT_EQ(b.wait(), 75);
    EXPECT_NE(b.err().find("is in use by another program"), std::string::npos) << b.err();
    EXPECT_FALSE(exists(socket_));
}

TEST_F(Daemon, VanishedAdapterIsNoCardUntilBack) {
    Bridge b;
    ASSERT_TRUE(b.start(args(), env_));
    ASSERT_TRUE(b.said("serving"));
    // This tune and the PID added next are the state that the bridge has to bring back by itself
    // later; varo does not send them again.
    ASSERT_EQ(varo({"tune", "-f", "11778", "-s", "27500", "-p", "V"}).status, 0);
    ASSERT_EQ(varo({"pid", "add", "0x1ff0", "-e", "mpe"}).status, 0);
    ASSERT_EQ(::unlink(frontend().c_str()), 0);
    const ProgramRun gone = varo({"status"});
    EXPECT_EQ(gone.status, 69) << gone.out << gone.err;
    std::ofstream(frontend()).put('\n');
    // The log is read only after this line has appeared, as the restoring runs in the bridge's own
    // time.
    ASSERT_TRUE(b.said("is back: tuning and data PIDs restored")) << b.err();
    const std::string calls = read_all(dir_ + "/dev/calls");
    // Takes the last opening of the frontend and searches from there, so the entries left by the
    // first tune and the first filter cannot satisfy the checks.
    const auto reopened = calls.rfind("open frontend");
    ASSERT_NE(reopened, std::string::npos);
    EXPECT_NE(calls.find("FREQUENCY=1178000", reopened), std::string::npos) << calls;
    // 8176 is the 0x1ff0 added above, and 3E is the table id of the sections that carry MPE
    // datagrams.
    EXPECT_NE(calls.find("filter 8176 table 3E", reopened), std::string::npos) << calls;
    EXPECT_EQ(varo({"status"}).status, 0);
    // Ends with SIGINT where the other tests use SIGTERM, so both signals are shown to remove the
    // socket and exit with 0.
    b.signal(SIGINT);
    EXPECT_EQ(b.wait(), 0);
    EXPECT_FALSE(exists(socket_));
}

TEST_F(Daemon, BadFrameDropsTheClientAsTheEmulatorDoes) {
    Bridge b;
    ASSERT_TRUE(b.start(args(), env_));
    ASSERT_TRUE(b.said("serving"));
    rondel::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // snprintf always terminates the path, but cuts one that is too long for sun_path; the connect
    // below would then fail.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // The text has 14 characters and the array zeroes the other two, so 16 bytes go out.
    const char junk[16] = "not a frame at";
    // MSG_NOSIGNAL turns a connection already closed by the daemon into an error return; otherwise
    // SIGPIPE would kill the test program.
    ASSERT_EQ(::send(fd.get(), junk, sizeof junk, MSG_NOSIGNAL), ssize_t(sizeof junk));
    char reply[16];
    // recv returns 0 only when the peer has closed the stream with nothing left to read.
    EXPECT_EQ(::recv(fd.get(), reply, sizeof reply, 0), 0) << "closed without a reply";
    // The number is 1 because no varo ran before this connection.
    EXPECT_TRUE(b.said("client 1 dropped: ")) << b.err();
}

// A client that starts a search and asks nothing more: the daemon reads the
// search's filters on its own beat and ends it at its time (the fake adapter
// sends no tables), closing the filters.
TEST_F(Daemon, ASearchEndsOnTheDaemonsBeatWithoutStatusRequests) {
    Bridge b;
    ASSERT_TRUE(b.start(args(), env_));
    ASSERT_TRUE(b.said("serving"));
    ASSERT_EQ(varo({"tune", "-f", "11778", "-s", "27500", "-p", "V"}).status, 0);
    // This connection stays open to the end of the test but sends only one request, so it cannot
    // be what moves the search along.
    rondel::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const auto head = framing::encode(framing::request_header(0x731D, 0, true));
    ASSERT_TRUE(framing::send_frame(fd.get(), head, nullptr, 0));
    std::uint8_t reply[framing::header_size];
    // A stream socket may deliver the header in pieces; MSG_WAITALL waits for all of it.
    ASSERT_EQ(::recv(fd.get(), reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
    const auto answer = framing::decode_reply(reply);
    // Must be fatal, since answer is dereferenced next.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, 0);
    // The search's time is 10 s; waited for at most twice that.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(25);
    std::string calls;
    // Reads the whole log again on each turn. When the time runs out the loop just ends, and the
    // checks below fail and show the last log read.
    while (std::chrono::steady_clock::now() < deadline) {
        calls = read_all(dir_ + "/dev/calls");
        if (calls.find("close filter 17") != std::string::npos) break;
        // poll ignores a negative descriptor, so this is a plain sleep of 100 ms.
        pollfd none{-1, 0, 0};
        ::poll(&none, 1, 100);
    }
    // PID 0 with table 00 is the PAT, where a search has to begin.
    EXPECT_NE(calls.find("filter 0 table 00"), std::string::npos) << calls;
    // Checked on the same copy of the log that ended the loop, so filter 0 has to be closed by the
    // time filter 17 is.
    EXPECT_NE(calls.find("close filter 0"), std::string::npos) << calls;
    EXPECT_NE(calls.find("close filter 17"), std::string::npos) << calls;
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0) << b.err();
}

// Who may talk to the adapter, as ovexsim's socket: root, the group's members
// (by the group they run as or a supplementary one); a stranger who reaches
// the file is refused with EACCES and a line naming it.
TEST_F(Daemon, PeersAreServedOrRefusedByTheirCredentials) {
    if (::getuid() != 0) GTEST_SKIP() << "runs clients as other users: needs root";
    constexpr gid_t card_group = 65534;
    constexpr uid_t stranger = 65533;
    // The clients run as other users and have to be able to pass through this directory to reach
    // the socket.
    ASSERT_EQ(::chmod(dir_.c_str(), 0755), 0);
    std::vector<std::string> a = args();
    a.insert(a.end(), {"--socket-group", std::to_string(card_group)});
    Bridge b;
    ASSERT_TRUE(b.start(a, env_));
    ASSERT_TRUE(b.said("serving")) << b.err();
    const struct {
        const char *name;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        mode_t mode;
        int error; // 0: served
    } cases[] = {
        {"root", 0, 0, {0}, 0660, 0},
        {"a member by the group it runs as", stranger, card_group, {}, 0660, 0},
        {"a member by a supplementary group", stranger, stranger, {card_group}, 0660, 0},
        {"a stranger at a socket opened to all", stranger, stranger, {}, 0666, EACCES},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The 0666 of the last case matters: with 0660 the kernel itself would refuse the
        // stranger's connect with EACCES, and the bridge's own check of credentials would never
        // run.
        ASSERT_EQ(::chmod(socket_.c_str(), c.mode), 0);
        // Each client is a child of its own, because a process that has given up root cannot take
        // it back for the next case.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The user id has to go last: once it is no longer root, the process may not change
            // its groups. An empty list also drops the supplementary groups inherited from the
            // test.
            if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(c.gid) != 0 || ::setuid(c.uid) != 0)
                ::_exit(100);
            ::setenv("VARO_CARD", ("unix:" + socket_).c_str(), 1);
            MAC_ADDRESS mac{};
            // Cleared so that the value passed on as exit status comes from the call below. The
            // child exits with 0 when served, the errno when refused, 101 when there is none, and
            // 100 if it could not change its identity. _exit skips the destructors and exit
            // handlers, which belong to the parent's copy of the test.
            errno = 0;
            const int result = Varo_GetMacAddress(&mac);
            ::_exit(result == 0 && mac.Macaddress1 == 0x02 ? 0 : errno != 0 ? errno : 101);
        }
        int raw = 0;
        ASSERT_EQ(::waitpid(child, &raw, 0), child);
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.error);
        if (c.error) {
            // The pid in the message has to be that of this very child, which ties the refusal to
            // the case at hand.
            EXPECT_TRUE(b.said("rondel-adapter: refused a client (pid " + std::to_string(child) + ", uid " +
                               std::to_string(c.uid) + ", gid " + std::to_string(c.gid) +
                               "): not root, the bridge's user or in group "))
                << b.err();
        }
    }
}

// systemd's word: READY=1 once serving, WATCHDOG=1 on the beat WATCHDOG_USEC
// asks for, STOPPING=1 at the end.
TEST_F(Daemon, TellsSystemdReadyWatchdogStopping) {
#ifndef RONDEL_NOTIFY
    // The macro returns from the test, so the rest is compiled in both builds but runs only with
    // libsystemd.
    GTEST_SKIP() << "built without libsystemd";
#endif
    const std::string path = dir_ + "/notify";
    rondel::unique_fd listener(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    // Bound before the bridge starts, since a datagram sent to a path without a socket would be
    // lost.
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::vector<std::string> env = env_;
    env.push_back("NOTIFY_SOCKET=" + path);
    // In microseconds, so the daemon has to report well within 0.2 s each time, and the test gets
    // a beat quickly.
    env.push_back("WATCHDOG_USEC=200000");
    Bridge b;
    ASSERT_TRUE(b.start(args(), env));
    std::string heard;
    // Collects datagrams in heard, one to a line, until the text turns up or 20 s have passed.
    // Nothing is removed, so a message that came early is still found by a later call; the order
    // of messages is not checked.
    auto hear = [&](const std::string &what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (heard.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{listener.get(), POLLIN, 0};
            // A timeout or an interrupted poll goes back to the loop condition, so the deadline is
            // looked at about ten times a second even in silence.
            if (::poll(&p, 1, 100) <= 0) continue;
            char text[512];
            const ssize_t n = ::recv(listener.get(), text, sizeof text, 0);
            if (n > 0) heard.append(text, std::size_t(n)).push_back('\n');
        }
        return heard.find(what) != std::string::npos;
    };
    EXPECT_TRUE(hear("READY=1")) << heard;
    EXPECT_TRUE(hear("WATCHDOG=1")) << heard;
    b.signal(SIGTERM);
    EXPECT_TRUE(hear("STOPPING=1")) << heard;
    EXPECT_EQ(b.wait(), 0);
}

// The cases are an unsupported value, a number that is none, an unknown option, an option without
// its value and a number out of range.
TEST(Options, UsageErrorsAreExit64WithOneLine) {
    for (const std::vector<std::string> &a : std::vector<std::vector<std::string>>{
             {"--delivery", "dvbt"}, {"--adapter", "x"}, {"--frobnicate"}, {"--socket"}, {"--adapter", "256"}}) {
        const ProgramRun r = run_program(RONDEL_ADAPTER_FAKE_EXE, a);
        EXPECT_EQ(r.status, 64) << a[0];
        // As a prefix test this requires the message to be the first thing on stderr.
        EXPECT_EQ(r.err.rfind("rondel-adapter: ", 0), 0u) << r.err;
    }
    const ProgramRun help = run_program(RONDEL_ADAPTER_FAKE_EXE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--delivery auto|dvbs|dvbs2"), std::string::npos);
    const ProgramRun version = run_program(RONDEL_ADAPTER_FAKE_EXE, {"--version"});
    // Adjacent literals join at compile time, so the version compared is the one the test was
    // built with.
    EXPECT_EQ(version.out, "rondel-adapter " RONDEL_VERSION "\n");
}

} // namespace
