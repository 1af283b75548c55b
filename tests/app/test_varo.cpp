// End to end: the real varo binary under the preload library (libovexsim.so),
// a scenario per case; what it printed, its exit status and the requests the
// simulated card saw. Channel formats go through libdvbv5 and back, and the
// dvbv5 file through dvb-format-convert (Debian dvb-tools).
#include <gtest/gtest.h>

#include "preload_env.h"
#include "schema_check.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <poll.h>
#include <regex>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>


#ifndef VARO_EXE
TEST(Varo, NotBuilt) { GTEST_SKIP() << "varo is not built here (CLI11, nlohmann-json or libdvbv5 missing)"; }
#else

namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

struct Request {
    std::string name;
    std::string payload; // hex bytes as logged
};

struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<Request> requests;

    Lines names() const {
        Lines n;
        for (const Request &r : requests) n.push_back(r.name);
        return n;
    }
    json doc() const { return json::parse(out); }
    const Request *first(const std::string &name) const {
        for (const Request &r : requests)
            if (r.name == name) return &r;
        return nullptr;
    }
};

Request parse_request(const std::string &line) {
    std::istringstream in(line);
    std::string code, word;
    Request r;
    in >> code >> r.name;
    while (in >> word && word != "->")
        if (word.rfind("len=", 0) != 0 && word != "null") r.payload += (r.payload.empty() ? "" : " ") + word;
    return r;
}

std::string le32(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
    return text;
}

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A locked card with known versions and MAC address on the virtual clock.
const std::string locked_card = R"({"virtual_clock": true, "firmware_version": [1, 5], "driver_version": [2, 10],
    "mac": [0, 10, 94, 33, 67, 101], "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]]})";

// A scan with TV, radio and data programs.
std::string scan_card(const std::string &extra = "") {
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

// The schema of what varo prints for these arguments with --json, or "" without
// --json: the command's words, "varo-channels-show", "varo-status-watch" and the like.
std::string schema_of(const Lines &args) {
    bool json_wanted = false, watch = false;
    Lines words;
    for (const std::string &a : args) {
        if (a == "--json" || a == "-j") json_wanted = true;
        else if (a == "--watch" || a == "-w") watch = true;
        else if (!a.empty() && a[0] != '-' && words.size() < 2) words.push_back(a);
    }
    if (!json_wanted || words.empty()) return "";
    // Channels written to standard output: the report goes to standard error.
    if (words[0] == "channels" && std::find(args.begin(), args.end(), "-") != args.end()) return "";
    std::string name = "varo-" + words[0];
    const bool two_words = words[0] == "channels" || words[0] == "favorites" || words[0] == "firmware" ||
                           (words[0] == "pid" && words.size() > 1 && words[1] == "release-all");
    if (two_words && words.size() > 1) name += "-" + words[1];
    if (watch) name += "-watch";
    return name;
}

class VaroTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/varo-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    /// Files in the test's directory other than the scenario and the log.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename();
            if (name != "scenario.json" && name != "ovexd.log") out.insert(name);
        }
        return out;
    }

    Outcome run(const Lines &args, const std::string &scenario = locked_card) {
        write("scenario.json", scenario);
        std::remove(path("ovexd.log").c_str());
        int out_pipe[2], err_pipe[2];
        EXPECT_EQ(pipe(out_pipe), 0);
        EXPECT_EQ(pipe(err_pipe), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        if (!stdin_from_.empty()) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_from_.c_str(), O_RDONLY, 0);

        std::vector<std::string> env = preload_environment(OVEXSIM_LIB);
        env.push_back("OVEXSIM_SCENARIO=" + path("scenario.json"));
        env.push_back("OVEXSIM_LOG=" + path("ovexd.log"));
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::vector<std::string> argv_text = {"varo"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, VARO_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out_pipe[1]);
        close(err_pipe[1]);

        Outcome o;
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        std::string *into[2] = {&o.out, &o.err};
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int open_fds = 2;
        while (open_fds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(fds, 2, int(left.count())) <= 0) {
                ADD_FAILURE() << "varo did not end";
                kill(pid, SIGKILL);
                break;
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
                if (n > 0) {
                    into[i]->append(buffer, std::size_t(n));
                } else {
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
        for (auto &f : fds)
            if (f.fd >= 0) close(f.fd);
        int status = 0;
        waitpid(pid, &status, 0);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::ifstream log(path("ovexd.log"));
        for (std::string line; std::getline(log, line);) o.requests.push_back(parse_request(line));
        // Every JSON output of every test meets its schema: each key there, none other.
        const std::string schema = schema_of(args);
        if (!schema.empty() && (o.status == 0 || !o.out.empty())) {
            EXPECT_SCHEMA(o.out, schema);
        }
        return o;
    }

    std::string dir_;
    std::string stdin_from_; ///< the file varo reads as standard input, if any
};

// ---- the card ------------------------------------------------------------------------

TEST_F(VaroTest, CardSubcommandsPrintAndSendWhatTheySay) {
    const struct {
        Lines args;
        Lines requests;        // names, in order
        std::string payload;   // of the first request, "" for no check
        std::string stdout_has;
    } cases[] = {
        {{"info"}, {"GetFirmwareVersion", "GetDriverVersion", "GetMACAddress"}, "", "MAC address:      00:0a:5e:21:43:65"},
        {{"status"}, {"GetTuner"}, "", "BER:          3.0e-06"},
        {{"pid", "add", "0x1ff0", "-e", "sagem", "--pmt-pid", "0x20"}, {"SetNetworkPID"}, "f0 1f 05 00 00 00 00 00 20 00",
         "Registered data PID 0x1FF0 (sagem)"},
        {{"pid", "add", "8191"}, {"SetNetworkPID"}, "ff 1f 03 00 00 00 00 00 00 00", "0x1FFF (mpe)"},
        {{"pid", "release-all"}, {"ReleaseAllNetworkPID"}, "", "Released all"},
        {{"ip", "192.168.1.2"}, {"SetIPAddress"}, "c0 a8 01 02", "192.168.1.2"},
        {{"filter", "mac"}, {"SetIPorMACfiltering"}, "01", "MAC"},
        {{"filter", "IP"}, {"SetIPorMACfiltering"}, "00", "IP"},
        {{"audio", "--pid", "0x101", "--volume", "10", "--mute", "on", "--mode", "2"},
         {"SetAudioPID", "SetAudioControl", "GetVideoMode"}, "01 01", "Video mode: PAL"},
        {{"reset"}, {"ResetBoard"}, "", "Board reset"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_NE(o.out.find(c.stdout_has), std::string::npos) << o.out;
        EXPECT_EQ(o.names(), c.requests);
        if (!c.payload.empty() && !o.requests.empty()) {
            EXPECT_EQ(o.requests[0].payload, c.payload);
        }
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
    EXPECT_EQ(release.requests[0].payload, "00 01 02 00 00 00 00 00 00 00");

    const Outcome audio = run({"audio", "--pid", "0x101", "--volume", "10", "--mute", "on", "--mode", "2"});
    ASSERT_EQ(audio.requests.size(), 3u);
    EXPECT_EQ(audio.requests[1].payload, "0a 01 02");
}

TEST_F(VaroTest, JsonOutputHasTheFixedKeys) {
    const Outcome info = run({"info", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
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
    EXPECT_EQ(s.at("tuner_lock"), true);
    EXPECT_EQ(s.at("qpsk_lock"), false);
    EXPECT_EQ(s.at("viterbi_lock"), true);
    EXPECT_EQ(s.at("frame_lock"), true);
    EXPECT_EQ(s.at("locked"), false);
    EXPECT_EQ(s.at("fec_rate"), "3/4");
    EXPECT_EQ(s.at("agc"), 77);
    EXPECT_DOUBLE_EQ(s.at("ber").get<double>(), 2e-3);
    EXPECT_EQ(status.names(), Lines({"GetTuner", "GetTuner"})) << "a reading not measured yet is read again";
}

TEST_F(VaroTest, TuneSendsTheSettingAndExitsByLock) {
    const struct {
        Lines args;
        std::string setting; // the 17 meaningful bytes of the tuner setting
    } cases[] = {
        // Universal LNB: 11778 MHz lies in the high band (10600 MHz); vertical = 1.
        {{"tune", "-f", "11778", "-s", "27500", "-p", "V"},
         le32(10600000) + " " + le32(11778000) + " " + le32(27500) + " 01 01 01 00 00"},
        // 11.5 GHz lies in the low band (9750 MHz).
        {{"tune", "--frequency", "11500.5", "--symbolrate", "22000", "--alignment", "h", "--tone-burst", "B",
          "--diseqc-port", "3", "--lnb-power", "off"},
         le32(9750000) + " " + le32(11500500) + " " + le32(22000) + " 02 00 00 02 03"},
        // A fixed oscillator with its band as given.
        {{"tune", "-f", "12000", "-s", "27500", "-p", "H", "-l", "10750", "-b", "high"},
         le32(10750000) + " " + le32(12000000) + " " + le32(27500) + " 02 01 01 00 00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[2]);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_FALSE(o.requests.empty());
        EXPECT_EQ(o.requests[0].name, "SetTuner");
        EXPECT_EQ(o.requests[0].payload.substr(0, 50), c.setting);
        EXPECT_NE(o.out.find("Locked"), std::string::npos);
    }

    const Outcome unlocked = run({"tune", "-f", "11778", "-s", "27500", "-p", "V", "--json"},
                                 R"({"virtual_clock": true, "tuner_status": [[1, 1, 0, 0, 2, 10, 0, 8]]})");
    EXPECT_EQ(unlocked.status, 2);
    EXPECT_EQ(unlocked.doc().at("locked"), false);

    const Outcome refused = run({"tune", "-f", "11778", "-s", "27500", "-p", "V"},
                                R"({"virtual_clock": true, "refuse": [{"command": "SetTuner"}]})");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Varo_TunerLockTest failed"), std::string::npos) << refused.err;
}

TEST_F(VaroTest, TuneReadsRondelIniWithTheDaemonsReader) {
    fs::create_directory(path("etc"));
    write("etc/Rondel.ini", "Frequency = 11725\nSymbolRate = 27500\nLocalOscillator = 10750\nAlignment = H\n"
                            "LNBHigh = 0\nLNBPower = 1\nToneBurst = 2\nDiseqcPort = 0\nDataPID = 1ff0, 3\n"
                            "MACFilter = 1\n");
    write("Rondel.ini", read_text(path("etc/Rondel.ini")));
    // A bare name is a file in the current directory (the test's), not beside varo.
    for (const std::string &given : {path("etc/Rondel.ini"), path("etc"), std::string("Rondel.ini")}) {
        const Outcome o = run({"tune", "--config", given});
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_FALSE(o.requests.empty());
        EXPECT_EQ(o.requests[0].payload.substr(0, 50),
                  le32(10750000) + " " + le32(11725000) + " " + le32(27500) + " 02 00 01 02 00");
    }
    // The daemon's rule, not a rounding of varo's own: 11725.3 in single
    // precision times 1000, truncated, as rondel sends it.
    write("etc/Rondel.ini", read_text(path("Rondel.ini")).replace(0, 17, "Frequency = 11725.3"));
    const Outcome fraction = run({"tune", "--config", path("etc")});
    EXPECT_EQ(fraction.status, 0) << fraction.err;
    ASSERT_FALSE(fraction.requests.empty());
    EXPECT_EQ(fraction.requests[0].payload.substr(0, 50),
              le32(10750000) + " " + le32(11725299) + " " + le32(27500) + " 02 00 01 02 00");

    write("etc/Rondel.ini", "Frequency = 9000\n");
    const Outcome bad = run({"tune", "-c", path("etc/Rondel.ini")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "varo: Frequency out of limits in " + path("etc") + "/Rondel.ini line 1\n");
    EXPECT_TRUE(bad.requests.empty());

    const Outcome both = run({"tune", "-c", path("etc/Rondel.ini"), "-f", "11000"});
    EXPECT_EQ(both.status, 64) << "--config excludes the tuning options";
    const Outcome other_name = run({"tune", "-c", path("scenario.json")});
    EXPECT_EQ(other_name.status, 64);
}

// ---- bad command lines and an absent card -------------------------------------------------

TEST_F(VaroTest, UsageErrorsExit64AndSendNothing) {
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
        std::string line;
        for (const auto &a : args) line += a + " ";
        SCOPED_TRACE(line);
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.rfind("varo: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find("Usage: varo"), std::string::npos) << o.err;
        EXPECT_TRUE(o.requests.empty());
    }
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "varo " RONDEL_VERSION "\n");
    const Outcome help = run({"channels", "add", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("transponder"), std::string::npos);
}

TEST_F(VaroTest, UsageErrorsAreNamedInVarosOwnWords) {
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
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first_line);
        const Outcome o = run(row.args);
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), row.first_line);
        EXPECT_TRUE(o.requests.empty());
    }
    const Outcome floor = run({"status", "--watch", "0.1", "-n", "2"});
    EXPECT_EQ(floor.status, 0) << floor.err;
    EXPECT_EQ(floor.names(), Lines(2, "GetTuner"));
}

TEST_F(VaroTest, HelpNamesEveryValueAndTheExitStatuses) {
    const Outcome top = run({"help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.out, run({"--help"}).out);
    for (const char *says : {"Exit status: 0 done, 1 failed, 2 not locked, 64 usage, 65 bad file, 69 no card",
                             "130 interrupted", "Ctrl-C", "exits 130", "A second Ctrl-C ends varo at once"})
        EXPECT_NE(top.out.find(says), std::string::npos) << says;
    const Lines commands[] = {
        {"info"}, {"tune"}, {"status"}, {"pid", "add"}, {"pid", "release"}, {"ip"}, {"filter"}, {"scan"},
        {"play"}, {"stop"}, {"audio"}, {"firmware", "version"}, {"firmware", "upgrade"},
        {"channels", "show"}, {"channels", "add"}, {"channels", "add", "program"}, {"channels", "add", "data"},
        {"channels", "add", "transponder"}, {"channels", "remove"}, {"channels", "export"}, {"channels", "import"},
        {"favorites", "add"}, {"favorites", "remove"}, {"favorites", "show"}};
    for (const Lines &words : commands) {
        SCOPED_TRACE(words.back());
        Lines args = {"help"};
        args.insert(args.end(), words.begin(), words.end());
        const Outcome h = run(args);
        EXPECT_EQ(h.status, 0) << h.err;
        Lines with_help = words;
        if (words.size() == 3) with_help.insert(with_help.begin() + 2, "c.bin"); // channels add FILE program
        with_help.push_back("--help");
        EXPECT_EQ(h.out, run(with_help).out) << "varo help X is varo X --help";
        for (const char *parser_word : {" TEXT", " UINT", " INT", " FLOAT", " VALUE"})
            EXPECT_EQ(h.out.find(parser_word), std::string::npos) << parser_word << " in\n" << h.out;
    }
    const std::string tune = run({"help", "tune"}).out;
    for (const char *name : {"--frequency MHZ", "--symbol-rate,--symbolrate KSYMS", "--config FILE"})
        EXPECT_NE(tune.find(name), std::string::npos) << name;
    EXPECT_NE(run({"help", "status"}).out.find("--watch SECONDS"), std::string::npos);
    EXPECT_NE(run({"help", "pid", "add"}).out.find("--pmt-pid PID"), std::string::npos);
}

TEST_F(VaroTest, AbsentCardExits69NamingTheInterface) {
    for (const Lines &args : {Lines{"info"}, Lines{"status", "--json"}, Lines{"tune", "-f", "11000", "-s", "27500", "-p", "H"},
                              Lines{"pid", "add", "100"}, Lines{"reset"}, Lines{"scan"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome o = run(args, R"({"present": false})");
        EXPECT_EQ(o.status, 69);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("ovexd is absent"), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line";
    }
    // A card that is there but refuses is an ordinary failure.
    const Outcome refused = run({"info"}, R"({"refuse": [{"command": "GetDriverVersion"}]})");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "varo: Varo_GetDriverVersion failed\n");
}

// ---- status: watch and Prometheus -----------------------------------------------------------

TEST_F(VaroTest, WatchPrintsALinePerReadingAndMarksLockChanges) {
    const std::string card = R"({"virtual_clock": true, "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8],
        [0, 1, 1, 1, 3, 20, 0, 8], [0, 1, 1, 1, 3, 20, 0, 8], [1, 1, 1, 1, 3, 128, 0, 8]]})";
    const Outcome o = run({"status", "--watch", "0.1", "--count", "4"}, card);
    ASSERT_EQ(o.status, 0) << o.err;
    Lines lines;
    std::istringstream in(o.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    EXPECT_NE(lines[0].find("locked "), std::string::npos);
    EXPECT_EQ(lines[0].find("<-"), std::string::npos);
    EXPECT_NE(lines[1].find("NOT LOCKED"), std::string::npos);
    EXPECT_NE(lines[1].find("<- lock lost"), std::string::npos);
    EXPECT_EQ(lines[2].find("<-"), std::string::npos);
    EXPECT_NE(lines[3].find("<- lock gained"), std::string::npos);

    const Outcome j = run({"status", "--watch", "0.1", "--count", "4", "--json"}, card);
    std::istringstream jin(j.out);
    std::vector<json> docs;
    for (std::string l; std::getline(jin, l);) docs.push_back(json::parse(l));
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[1].at("locked"), false);
    EXPECT_EQ(docs[0].at("lock_changed"), false);
    EXPECT_EQ(docs[1].at("lock_changed"), true);
    EXPECT_EQ(docs[2].at("lock_changed"), false);
    EXPECT_TRUE(std::regex_match(docs[0].at("time").get<std::string>(),
                                 std::regex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z)")))
        << docs[0];
    EXPECT_EQ(docs[3].at("locked"), true);

    // A signal ends watching cleanly.
    const Outcome stopped = run({"status", "--watch", "0.1"},
                                R"({"virtual_clock": true, "signals": [{"command": "GetTuner", "occurrence": 3, "signal": "SIGINT"}]})");
    EXPECT_EQ(stopped.status, 130) << "Ctrl-C ends a watch as it ends every command";
    EXPECT_EQ(stopped.names(), Lines(3, "GetTuner"));
}

// A strict reader of the Prometheus text format: every sample has a TYPE
// before it, names and values are well formed, no name repeats.
std::map<std::string, double> parse_prometheus(const std::string &text, std::string &error) {
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    const std::regex name_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
    std::istringstream in(text);
    std::string line;
    int number = 0;
    if (text.empty() || text.back() != '\n') error = "the text does not end with a line end";
    while (error.empty() && std::getline(in, line)) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        std::smatch m;
        if (std::regex_match(line, m, std::regex("# HELP ([^ ]+) (.+)"))) {
            if (!std::regex_match(m[1].str(), name_re) || !helped.insert(m[1]).second) error = where + "bad HELP";
        } else if (std::regex_match(line, m, std::regex("# TYPE ([^ ]+) (counter|gauge|histogram|summary|untyped)"))) {
            if (!std::regex_match(m[1].str(), name_re) || types.count(m[1]) || samples.count(m[1]))
                error = where + "bad or late TYPE";
            types[m[1]] = m[2];
        } else if (std::regex_match(line, m, std::regex("([^ {]+) ([^ ]+)"))) {
            const std::string name = m[1], value_text = m[2];
            char *end = nullptr;
            const double value = std::strtod(value_text.c_str(), &end);
            if (!std::regex_match(name, name_re)) error = where + "bad name";
            else if (*end != '\0' || value_text.empty()) error = where + "bad value";
            else if (!types.count(name)) error = where + "sample without TYPE";
            else if (!samples.emplace(name, value).second) error = where + "repeated sample";
        } else {
            error = where + "not a Prometheus line: " + line;
        }
    }
    return samples;
}

TEST_F(VaroTest, PrometheusFileIsWellFormedAndReplacedWhole) {
    const std::string prom = path("varo.prom");
    write("varo.prom", "stale content that must go\n");
    const Outcome o = run({"status", "--prometheus", prom});
    ASSERT_EQ(o.status, 0) << o.err;
    std::string error;
    const auto samples = parse_prometheus(read_text(prom), error);
    ASSERT_EQ(error, "") << read_text(prom);
    EXPECT_EQ(samples.at("varo_locked"), 1);
    EXPECT_EQ(samples.at("varo_tuner_lock"), 1);
    EXPECT_EQ(samples.at("varo_frame_lock"), 1);
    EXPECT_DOUBLE_EQ(samples.at("varo_fec_rate_ratio"), 0.75);
    EXPECT_EQ(samples.at("varo_agc"), 128);
    EXPECT_DOUBLE_EQ(samples.at("varo_bit_error_rate"), 3e-6);
    EXPECT_EQ(files(), std::set<std::string>({"varo.prom"})) << "no temporary file left";

    // Unlocked and not yet measured: no error rate sample, locked 0.
    const Outcome u = run({"status", "--prometheus", prom},
                          R"({"virtual_clock": true, "tuner_status": [[0, 0, 0, 0, 1, 3, 255, 255]]})");
    ASSERT_EQ(u.status, 0) << u.err;
    const auto s2 = parse_prometheus(read_text(prom), error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(s2.at("varo_locked"), 0);
    EXPECT_EQ(s2.count("varo_bit_error_rate"), 0u);

    // A directory that cannot take the file: failure, nothing else written.
    const Outcome bad = run({"status", "--prometheus", path("missing/varo.prom")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("missing/varo.prom"), std::string::npos);
}

// ---- scan -------------------------------------------------------------------------------------

TEST_F(VaroTest, ScanAddsWhatItFoundUnderTheTunedTransponder) {
    const std::string channels = path("channels.bin");
    const Outcome o = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--satellite", "Astra 19.2E", "--channels",
                           channels, "--json"},
                          scan_card(R"("scan_status": [0, 0, 1],)"));
    ASSERT_EQ(o.status, 0) << o.err;
    const Lines want = {"SetTuner", "GetTuner", "GetTuner", "GetTuner", "ScanProgram", "GetScanStatus",
                        "GetScanStatus", "GetScanStatus", "GetProgramInfo"};
    EXPECT_EQ(o.names(), want);
    const json found = o.doc();
    ASSERT_EQ(found.at("programs").size(), 2u);
    EXPECT_EQ(found["programs"][0].at("name"), "Rondel One");
    EXPECT_EQ(found["programs"][1].at("type"), "radio");
    ASSERT_EQ(found.at("data_channels").size(), 1u);
    EXPECT_EQ(found["data_channels"][0].at("pid"), 0x400);
    EXPECT_EQ(found["data_channels"][0].at("encapsulation"), "mpe");
    EXPECT_EQ(found.at("added").at("programs"), 2);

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
    EXPECT_EQ(t["data_channels"][0].at("number"), 101);

    // A second scan of the same transponder finds nothing new to add.
    const Outcome again = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--channels", channels, "--json"},
                              scan_card());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.doc().at("added").at("programs"), 0);
    EXPECT_EQ(run({"channels", "show", channels, "--json"}).doc(), shown);

    // Without tuning options the transponder must be in the file already.
    const Outcome untuned = run({"scan", "--channels", path("other.bin")}, scan_card());
    EXPECT_EQ(untuned.status, 1);
    EXPECT_NE(untuned.err.find("give the tuning options"), std::string::npos);
    EXPECT_FALSE(fs::exists(path("other.bin")));
}

TEST_F(VaroTest, CtrlCDuringAScanCancelsItAndLeavesTheChannelFileAsItWas) {
    const std::string channels = path("channels.bin");
    ASSERT_EQ(run({"channels", "add", channels, "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
    const std::string before = read_text(channels);
    for (const char *signal : {"SIGINT", "SIGTERM"}) {
        SCOPED_TRACE(signal);
        const std::string card = scan_card(R"("scan_status": [{"status": 0, "times": 1000000}],
            "signals": [{"command": "GetScanStatus", "occurrence": 3, "signal": ")" + std::string(signal) + R"("}],)");
        const Outcome o = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--channels", channels}, card);
        EXPECT_EQ(o.status, 130);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("scan cancelled"), std::string::npos) << o.err;
        const Lines names = o.names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "CancelScanProgram"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "ScanProgram"), 1);
        EXPECT_EQ(read_text(channels), before);
        EXPECT_EQ(files(), std::set<std::string>({"channels.bin"}));
    }
}

// ---- channel file -------------------------------------------------------------------------------

class ChannelFileTest : public VaroTest {
  protected:
    // Two transponders; the second (by frequency) holds a TV and a radio program and a data channel.
    std::string make() {
        const std::string f = path("channels.bin");
        const std::vector<Lines> steps = {
            {"channels", "add", f, "transponder", "-f", "12188", "-s", "27500", "-p", "V", "--transport-id", "1101"},
            {"channels", "add", f, "transponder", "-f", "11362", "-s", "22000", "-p", "H"},
            {"channels", "add", f, "program", "-T", "2", "--name", "Das Erste", "--video-pid", "0x0100", "--audio-pid",
             "0x0101", "--audio-pid", "0x0102", "--service-id", "28106", "--pmt-pid", "0x20"},
            {"channels", "add", f, "program", "-T", "2", "--name", "Bayern 3", "--radio", "--audio-pid", "501",
             "--service-id", "28107"},
            {"channels", "add", f, "data", "-T", "2", "--pid", "0x1ff0", "-e", "mpe", "--service-id", "300"},
        };
        for (const Lines &s : steps) {
            const Outcome o = run(s);
            EXPECT_EQ(o.status, 0) << o.err;
            EXPECT_TRUE(o.requests.empty()) << "files need no card";
        }
        return f;
    }
    json show(const std::string &f) {
        const Outcome o = run({"channels", "show", f, "--json"});
        EXPECT_EQ(o.status, 0) << o.err;
        return o.doc();
    }
};

TEST_F(ChannelFileTest, AddShowRemove) {
    const std::string f = make();
    json j = show(f);
    ASSERT_EQ(j.at("transponders").size(), 2u);
    EXPECT_EQ(j["transponders"][0].at("frequency_khz"), 11362000);
    const json &t2 = j["transponders"][1];
    EXPECT_EQ(t2.at("number"), 2);
    EXPECT_EQ(t2.at("transport_id"), 1101);
    ASSERT_EQ(t2.at("programs").size(), 2u);
    EXPECT_EQ(t2["programs"][0].at("number"), 201);
    EXPECT_EQ(t2["programs"][0].at("name"), "Das Erste");
    EXPECT_EQ(t2["programs"][0].at("video_pid"), 0x100);
    EXPECT_EQ(t2["programs"][1].at("number"), 202);
    EXPECT_EQ(t2["programs"][1].at("type"), "radio");
    ASSERT_EQ(t2.at("data_channels").size(), 1u);
    EXPECT_EQ(t2["data_channels"][0].at("number"), 201);
    EXPECT_EQ(t2["data_channels"][0].at("pid"), 0x1ff0);

    const Outcome human = run({"channels", "show", f});
    EXPECT_NE(human.out.find("  201  TV    \"Das Erste\""), std::string::npos) << human.out;

    EXPECT_EQ(run({"channels", "remove", f, "program", "201"}).status, 0);
    EXPECT_EQ(run({"channels", "remove", f, "transponder", "1"}).status, 0);
    j = show(f);
    ASSERT_EQ(j.at("transponders").size(), 1u);
    EXPECT_EQ(j["transponders"][0].at("number"), 1) << "renumbered";
    ASSERT_EQ(j["transponders"][0].at("programs").size(), 1u);
    EXPECT_EQ(j["transponders"][0]["programs"][0].at("number"), 101);
    EXPECT_EQ(j["transponders"][0]["programs"][0].at("name"), "Bayern 3");

    const std::string kept = read_text(f);
    for (const Lines &bad : {Lines{"channels", "remove", f, "program", "105"},
                             Lines{"channels", "add", f, "transponder", "-f", "12188", "-s", "27500", "-p", "V"},
                             Lines{"channels", "add", f, "program", "-T", "7", "--name", "x", "--video-pid", "1"}}) {
        const Outcome o = run(bad);
        EXPECT_EQ(o.status, 1) << bad[2];
        EXPECT_EQ(read_text(f), kept);
    }
}

TEST_F(ChannelFileTest, FilesOfAnotherKindAreRefusedAndLeftAlone) {
    const std::string channels = make();
    ASSERT_EQ(run({"favorites", "add", path("fav.bin"), channels, "201"}).status, 0);
    const std::string favorites = path("fav.bin");
    write("short.bin", "VARO7");
    write("other.bin", std::string(100, 'x'));
    write("header.bin", std::string("VARO71") + std::string(50, '\0'));
    const struct {
        Lines args;
        std::string file;
        std::string says;
    } cases[] = {
        {{"channels", "show", favorites}, favorites, "is a favorites file, not a channel file"},
        {{"channels", "add", favorites, "transponder", "-f", "11000", "-s", "27500", "-p", "H"}, favorites,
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
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
        const std::string before = c.file.empty() ? "" : read_text(c.file);
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        if (!c.file.empty()) {
            EXPECT_EQ(read_text(c.file), before);
        }
    }
    EXPECT_FALSE(fs::exists(path("out.conf")));
}

TEST_F(ChannelFileTest, FavoritesAddShowRemove) {
    const std::string channels = make();
    const std::string fav = path("fav.bin");
    for (const char *n : {"201", "202", "201"}) ASSERT_EQ(run({"favorites", "add", fav, channels, n}).status, 0);
    EXPECT_EQ(fs::file_size(fav), 10u + 3 * 132);
    json j = run({"favorites", "show", fav, "--json"}).doc();
    ASSERT_EQ(j.at("favorites").size(), 3u);
    EXPECT_EQ(j["favorites"][1].at("name"), "Bayern 3");
    EXPECT_EQ(j["favorites"][1].at("transponder").at("frequency_khz"), 12188000);

    // The third entry shares the first one's identity: removing it takes exactly it.
    ASSERT_EQ(run({"favorites", "remove", fav, "3"}).status, 0);
    j = run({"favorites", "show", fav, "--json"}).doc();
    ASSERT_EQ(j.at("favorites").size(), 2u);
    EXPECT_EQ(j["favorites"][0].at("name"), "Das Erste");
    EXPECT_EQ(j["favorites"][1].at("name"), "Bayern 3");
    EXPECT_EQ(run({"favorites", "remove", fav, "3"}).status, 1);
    EXPECT_EQ(run({"favorites", "add", fav, channels, "299"}).status, 1);
}

TEST_F(ChannelFileTest, PlayTunesAndSelectsTheProgram) {
    const std::string f = make();
    const Outcome o = run({"play", f, "201", "--audio", "#2", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const Lines want = {"SetTuner", "GetTuner", "GetTuner", "GetTuner", "SetProgramPID"};
    EXPECT_EQ(o.names(), want);
    // Transponder 2: 12188 MHz vertical, universal LNB -> high band.
    EXPECT_EQ(o.requests[0].payload.substr(0, 50),
              le32(10600000) + " " + le32(12188000) + " " + le32(27500) + " 01 01 01 00 00");
    // video, audio #2, PCR (the video PID), transport id, service id, PMT.
    EXPECT_EQ(o.requests[4].payload, "00 01 02 01 00 01 4d 04 ca 6d 20 00");
    EXPECT_EQ(o.doc().at("audio_pid"), 0x102);

    const Outcome radio = run({"play", f, "202", "--no-tune"});
    ASSERT_EQ(radio.status, 0) << radio.err;
    EXPECT_EQ(radio.names(), Lines({"SetProgramPID"}));
    EXPECT_EQ(radio.requests[0].payload.substr(0, 11), "ff ff f5 01") << "no video goes out as 0xFFFF";

    const Outcome stop = run({"stop", f, "201"});
    EXPECT_EQ(stop.names(), Lines({"ReleaseProgramPID"}));
    EXPECT_EQ(run({"play", f, "299"}).status, 1);
    EXPECT_EQ(run({"play", f, "201", "--audio", "#3"}).status, 64);
}

// ---- conversion through libdvbv5 ---------------------------------------------------------------------

bool have_program(const char *name) {
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The fields a conversion must keep, per program: frequency, symbol rate,
// polarization, service id, video and audio PIDs.
std::set<std::string> kept_fields(const json &shown, bool first_audio_only = false) {
    std::set<std::string> out;
    for (const json &t : shown.at("transponders"))
        for (const json &p : t.at("programs"))
            out.insert(std::to_string(t.at("frequency_khz").get<unsigned>()) + " " +
                       std::to_string(t.at("symbol_rate_ksps").get<unsigned>()) + " " + t.at("polarization").get<std::string>() +
                       " sid " + std::to_string(p.at("program").get<unsigned>()) + " v " +
                       p.at("video_pid").dump() + " a " +
                       (first_audio_only ? p.at("audio_pids").at(0).dump() : p.at("audio_pids").dump()) + " " +
                       p.at("name").get<std::string>());
    return out;
}

TEST_F(ChannelFileTest, Dvbv5RoundTripThroughDvbFormatConvert) {
    if (!have_program("dvb-format-convert")) GTEST_SKIP() << "dvb-format-convert (dvb-tools) is not installed";
    const std::string f = make();
    const json original = show(f);
    const Outcome e = run({"channels", "export", f, path("out.conf"), "--format", "dvbv5"});
    ASSERT_EQ(e.status, 0) << e.err;
    const std::string convert = "dvb-format-convert -I DVBV5 -O DVBV5 " + path("out.conf") + " " + path("back.conf") +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(convert.c_str()), 0);
    const std::string back = read_text(path("back.conf"));
    EXPECT_NE(back.find("FREQUENCY = 12188000"), std::string::npos) << back;
    EXPECT_NE(back.find("SYMBOL_RATE = 27500000"), std::string::npos);
    EXPECT_NE(back.find("POLARIZATION = VERTICAL"), std::string::npos);
    EXPECT_NE(back.find("SERVICE_ID = 28106"), std::string::npos);
    EXPECT_NE(back.find("AUDIO_PID = 257 258"), std::string::npos);

    const Outcome i = run({"channels", "import", path("back.conf"), path("new.bin"), "-F", "dvbv5"});
    ASSERT_EQ(i.status, 0) << i.err;
    const json imported = show(path("new.bin"));
    EXPECT_EQ(kept_fields(imported), kept_fields(original));
    ASSERT_EQ(imported.at("transponders").size(), 1u) << "a transponder without programs has no dvbv5 entry";
    ASSERT_EQ(imported["transponders"][0].at("data_channels").size(), 1u);
    EXPECT_EQ(imported["transponders"][0]["data_channels"][0].at("pid"), 0x1ff0);
    EXPECT_EQ(imported["transponders"][0]["data_channels"][0].at("encapsulation"), "mpe");
    EXPECT_EQ(imported["transponders"][0].at("transport_id"), 1101);

    // Importing again adds nothing.
    ASSERT_EQ(run({"channels", "import", path("back.conf"), path("new.bin"), "-F", "dvbv5"}).status, 0);
    EXPECT_EQ(show(path("new.bin")), imported);

    // - is standard output for export and standard input for import; the report goes to stderr.
    const Outcome piped = run({"channels", "export", f, "-", "--format", "dvbv5"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, read_text(path("out.conf")));
    EXPECT_EQ(piped.err.rfind("Wrote ", 0), 0u) << piped.err;
    EXPECT_NE(piped.err.find(" to - (dvbv5)"), std::string::npos) << piped.err;
    const Outcome piped_json = run({"channels", "export", f, "-", "--format", "dvbv5", "--json"});
    EXPECT_EQ(piped_json.out, piped.out);
    EXPECT_SCHEMA(piped_json.err, "varo-channels-export");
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
    ASSERT_EQ(run({"channels", "export", f, path("out.zap"), "-F", "zap"}).status, 0);
    // libdvbv5's zap reader takes no polarization: the import says so and changes nothing ...
    const Outcome refused = run({"channels", "import", path("out.zap"), path("new.bin"), "-F", "zap"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--polarization"), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(path("new.bin")));
    // ... and takes it from the command line.
    const Outcome zap = run({"channels", "import", path("out.zap"), path("new.bin"), "-F", "zap", "-p", "V"});
    ASSERT_EQ(zap.status, 0) << zap.err;
    // A zap line has room for one audio PID.
    EXPECT_EQ(kept_fields(show(path("new.bin")), true), kept_fields(original, true));

    ASSERT_EQ(run({"channels", "export", f, path("out.vdr"), "-F", "vdr"}).status, 0);
    std::istringstream vdr(read_text(path("out.vdr")));
    std::vector<Lines> rows;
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
    EXPECT_EQ(rows[0][1], "12188");                        // MHz
    EXPECT_NE(rows[0][2].find('V'), std::string::npos);    // vertical
    EXPECT_EQ(rows[0][4], "27500");                        // kSym/s
    EXPECT_EQ(rows[0][5], "256");                          // video
    EXPECT_EQ(rows[0][6], "257,258");                      // audio
    EXPECT_EQ(rows[0][9], "28106");                        // service id
}

TEST_F(VaroTest, FirmwareVersionAndUpgradeWithItsRequests) {
    // One image of two sections; the CRC (XMODEM) covers the first, "abc".
    std::string image;
    auto u32le = [](unsigned v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    image += u32le(2) + u32le(0) + u32le(3) + u32le(0) + u32le(2) + "abc" + "xy" + "\xD6\x9D";
    const std::string body = image + image; // bank 1 and bank 2
    write("card.fw", std::string(16, 'H') + "0105" + body);
    const Outcome v = run({"firmware", "version", path("card.fw"), "--json"});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.doc().at("firmware_version"), "1.05");
    EXPECT_TRUE(v.requests.empty());

    const Outcome up = run({"firmware", "upgrade", path("card.fw")}, R"({"virtual_clock": true,
        "bank_report": [1, 0, 0, 0, 0, 0, 0, 0], "write_status": [[2, 0], [1, 0]]})");
    ASSERT_EQ(up.status, 0) << up.err;
    const Lines want = {"StartUpgrade", "GetBank", "WriteFirmware", "WriteFirmData", "WriteFirmEnd", "GetWriteStatus",
                        "GetWriteStatus"};
    EXPECT_EQ(up.names(), want);
    EXPECT_EQ(up.requests[2].payload.substr(0, 14), le32(unsigned(image.size())) + " 02");

    const Outcome failed = run({"firmware", "upgrade", path("card.fw")}, R"({"virtual_clock": true,
        "write_status": [[1, 7]]})");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");

    write("small.fw", std::string(20, '0'));
    const Outcome small = run({"firmware", "upgrade", path("small.fw")});
    EXPECT_EQ(small.status, 1);
    EXPECT_NE(small.err.find("not a firmware file"), std::string::npos);
    EXPECT_TRUE(small.requests.empty()) << "checked before the card is told anything";
    EXPECT_EQ(run({"firmware", "version", path("none.fw")}).status, 1);
}

} // namespace

#endif
