// End to end: the real rondel binary under the preload library
// (libovexsim.so), a Rondel.ini and a scenario per case, each run twice: with
// the card in rondel's own process, and with the card in an emulator process
// (ovexsim) that rondel reaches through its socket. The scenarios run on the
// virtual clock, so the monitor's 5 s waits take no time; a signal raised
// after the Nth status request ends the monitor.
#include <gtest/gtest.h>
#include <rondel/unique_fd.h>

#include "preload_env.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "emulator_process.h"
#include "schema_check.h"

namespace {

using Lines = std::vector<std::string>;

struct Request {
    std::string name;
    std::string payload; // hex bytes as logged, "" without payload
    int result = 0;
};

struct Outcome {
    int status = -1; // exit status, or 128 + signal
    Lines out;       // standard output, line by line
    std::vector<Request> requests;
};

Lines split_lines(const std::string &text) {
    Lines lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// "0x730C SetNetworkPID len=10 45 23 ... -> 0"
Request parse_request(const std::string &line) {
    std::istringstream in(line);
    std::string code, word;
    Request r;
    in >> code >> r.name;
    std::string bytes;
    while (in >> word && word != "->")
        if (word.rfind("len=", 0) != 0 && word != "null") bytes += (bytes.empty() ? "" : " ") + word;
    in >> r.result;
    r.payload = bytes;
    return r;
}

std::vector<std::string> names(const std::vector<Request> &requests) {
    std::vector<std::string> out;
    for (const Request &r : requests) out.push_back(r.name);
    return out;
}

std::string le32(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
    return text;
}

struct Child {
    pid_t pid = -1;
    int out = -1; // read end of its standard output
};

enum class CardAt { in_process, emulator };

class DaemonTest : public ::testing::TestWithParam<CardAt> {
  protected:
    bool emulated() const { return GetParam() == CardAt::emulator; }
    std::string state_dir() const { return dir_ + "/state"; }
    std::string socket() const { return dir_ + "/ovexsim.sock"; }

    void SetUp() override {
        char pattern[] = "/tmp/rondel-daemon-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // A test that stopped halfway leaves no rondel behind.
        for (const Child &c : running_) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, nullptr, 0);
            close(c.out);
        }
        emulator_.reset();
        for (const char *f : {"/Rondel.ini", "/scenario.json", "/ovexd.log", "/ovexsim.sock", "/bin/rondel",
                              "/bin/Rondel.ini", "/state/card-state", "/state/card-state.lock"})
            std::remove((dir_ + f).c_str());
        rmdir(state_dir().c_str());
        rmdir((dir_ + "/bin").c_str());
        rmdir(dir_.c_str());
    }

    void write(const std::string &name, const std::string &text) {
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
    }

    // A copy of rondel in the test's bin/ directory, for starts whose
    // argv[0] does not tell where the executable lies; returns its path.
    std::string copy_daemon() {
        const std::string exe = dir_ + "/bin/rondel";
        mkdir((dir_ + "/bin").c_str(), 0755);
        {
            std::ifstream in(RONDEL_EXE, std::ios::binary);
            std::ofstream out(exe, std::ios::binary);
            out << in.rdbuf();
        }
        EXPECT_EQ(chmod(exe.c_str(), 0755), 0);
        return exe;
    }

    // Starts rondel as if it lay in the test's directory (argv[0]), so that
    // it reads the test's Rondel.ini; no argument vector at all when empty_argv.
    // exe is the file to run, the built daemon unless given. With stdout_path,
    // its standard output goes to that file instead (the pipe then only shows
    // the end of the process).
    Child start(bool empty_argv = false, std::string argv0 = "", const std::string &exe = RONDEL_EXE,
                const char *stdout_path = nullptr) {
        std::remove((dir_ + "/ovexd.log").c_str());
        if (emulated()) {
            // The emulator holds the scenario and logs the requests.
            emulator_ = std::make_unique<EmulatorProcess>();
            EXPECT_TRUE(emulator_->start(socket(), {"--scenario", dir_ + "/scenario.json", "--log",
                                                    dir_ + "/ovexd.log"}))
                << emulator_->errors();
        }
        int pipe_fds[2];
        EXPECT_EQ(pipe(pipe_fds), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (stdout_path) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path, O_WRONLY, 0);
        else posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());

        std::vector<std::string> env = preload_environment(OVEXSIM_LIB);
        // The card-state record of this test alone.
        std::erase_if(env, [](const std::string &e) { return e.rfind("RONDEL_STATE_DIR=", 0) == 0; });
        env.push_back("RONDEL_STATE_DIR=" + state_dir());
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        if (emulated()) {
            env.push_back("OVEXSIM_SOCKET=" + socket());
        } else {
            env.push_back("OVEXSIM_SCENARIO=" + dir_ + "/scenario.json");
            env.push_back("OVEXSIM_LOG=" + dir_ + "/ovexd.log");
        }
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        if (argv0.empty()) argv0 = dir_ + "/rondel";
        char *argv[] = {argv0.data(), nullptr};
        char *no_argv[] = {nullptr};
        Child child;
        EXPECT_EQ(posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, empty_argv ? no_argv : argv,
                              envp.data()),
                  0);
        posix_spawn_file_actions_destroy(&actions);
        close(pipe_fds[1]);
        child.out = pipe_fds[0];
        if (child.pid > 0) running_.push_back(child);
        return child;
    }

    // Once rondel has ended: the emulator stops, its log complete.
    void stop_emulator() {
        if (emulator_ && stop_emulator_) {
            EXPECT_EQ(emulator_->stop(), 0) << emulator_->errors();
            emulator_.reset();
        }
    }

    // Reads the child's output to its end (at most 30 s) and reaps it.
    Outcome finish(Child child, std::string already = "") {
        Outcome o;
        std::string text = std::move(already);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            pollfd p{child.out, POLLIN, 0};
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) {
                ADD_FAILURE() << "rondel did not end";
                kill(child.pid, SIGKILL);
                break;
            }
            char buffer[4096];
            const ssize_t n = read(child.out, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, std::size_t(n));
        }
        close(child.out);
        int status = 0;
        waitpid(child.pid, &status, 0);
        std::erase_if(running_, [&](const Child &c) { return c.pid == child.pid; });
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.out = split_lines(text);
        stop_emulator();
        std::ifstream log(dir_ + "/ovexd.log");
        for (std::string line; std::getline(log, line);) o.requests.push_back(parse_request(line));
        return o;
    }

    // Waits for the child to end (at most 30 s) without reading its output,
    // and reads the request log.
    Outcome reap(Child child) {
        Outcome o;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (waitpid(child.pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "rondel did not end";
                kill(child.pid, SIGKILL);
                waitpid(child.pid, &status, 0);
                break;
            }
            usleep(2000);
        }
        std::erase_if(running_, [&](const Child &c) { return c.pid == child.pid; });
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        stop_emulator();
        std::ifstream log(dir_ + "/ovexd.log");
        for (std::string line; std::getline(log, line);) o.requests.push_back(parse_request(line));
        return o;
    }

    Outcome run(const std::string &ini, const std::string &scenario) {
        if (!ini.empty()) write("Rondel.ini", ini);
        write("scenario.json", scenario);
        return finish(start());
    }

    std::string dir_;
    std::vector<Child> running_;
    std::unique_ptr<EmulatorProcess> emulator_;
    bool stop_emulator_ = true;           // finish() stops the emulator once rondel has ended
    std::vector<std::string> extra_env_;  // more environment for rondel
};

// Tests that only make sense with the card in its own process.
class EmulatedDaemonTest : public DaemonTest {};
// Tests of the daemon alone, run once (where the card lies does not matter).
class InProcessDaemonTest : public DaemonTest {};

// Three data PIDs; 12345 (hex) goes to the card as its low 16 bits.
const std::string ini =
    "# test configuration\n"
    "Frequency = 11725\n"
    "SymbolRate = 27500\n"
    "LocalOscillator = 10750\n"
    "Alignment = H\n"
    "LNBHigh = 0\n"
    "LNBPower = 1\n"
    "ToneBurst = 2\n"
    "DiseqcPort = 0\n"
    "DataPID = 12345, 1\n"
    "DataPID = 1ff0, 3\n"
    "DataPID = 0x0100, 5\n"
    "MACFilter = 0\n"
    "IPAddress = 192.168.1.2\n";

const std::string pid1 = "45 23 01 00 00 00 00 00 00 00";
const std::string pid2 = "f0 1f 03 00 00 00 00 00 00 00";
const std::string pid3 = "00 01 05 00 00 00 00 00 00 00";

// The card: lock byte 2 in the lock test and the status read (locked for the
// test, "Bad" in the report), locked in the monitor; extra is spliced in.
std::string scenario(const std::string &extra = "",
                     const std::string &status = R"([{"status": [2, 1, 1, 1, 3, 128, 0, 8], "times": 4},
                                                    [1, 1, 1, 1, 3, 128, 0, 8]])") {
    return R"({"virtual_clock": true, "firmware_version": [1, 5], "driver_version": [2, 10],
               "mac": [0, 10, 94, 33, 67, 101], "tuner_status": )" +
           status + (extra.empty() ? "" : ", " + extra) + "}";
}

// SIGINT once the nth status request has been answered (4 in the bring-up).
std::string sigint_after_status(int n) {
    return R"("signals": [{"command": "GetTuner", "occurrence": )" + std::to_string(n) +
           R"(, "signal": "SIGINT"}])";
}

const Lines report = {
    "Rondel V.2.01 started.",
    "Lumeotek Firmware Version : 1.05",
    "Lumeotek Driver Version :   2.10",
    "Requested Frequency :       11.725Ghz",
    "Requested Symbol Rate :     27.500MSym/s",
    "Local Oscillator :          10.750Ghz",
    "Alignment :                 Horizontal",
    "LNB Mode :                  Low",
    "LNB Power :                 On",
    "Tone Burst :                SATB",
    "Diseqc Port :               Off",
    "Tuner Lock :                Bad",
    "QPSK Lock :                 Ok",
    "Viterbi Lock :              Ok",
    "Frame Lock :                Ok",
    "FEC Rate :                  3/4",
    "AGC Value :                 128",
    "Error 1 :                   3",
    "Error 2 :                   6",
    "MAC Address :               00:0a:5e:21:43:65",
    "IP Address :                192.168.1.2",
    "Filtering :                 IP Address",
    "Data PID :                  12345 Data Piping",
    "Data PID :                  1FF0 Multiprotocol Encapsulation",
    "Data PID :                  0100 Sagem",
};
// Report lines up to and including each stage.
constexpr std::size_t banner = 1, versions = 3, settings_rows = 11, tuner_rows = 19, network_rows = 22;

Lines report_upto(std::size_t rows, std::initializer_list<std::string> more) {
    Lines out(report.begin(), report.begin() + long(rows));
    out.insert(out.end(), more);
    return out;
}

const Lines bring_up = {"RegisterApp", "GetFirmwareVersion", "GetDriverVersion", "SetTuner", "GetTuner",
                        "GetTuner",    "GetTuner",           "GetTuner",         "GetMACAddress",
                        "SetIPAddress", "SetIPorMACfiltering", "SetNetworkPID", "SetNetworkPID",
                        "SetNetworkPID"};

Lines concat(Lines a, const Lines &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Lines bring_up_upto(std::size_t n, const Lines &more) {
    return concat(Lines(bring_up.begin(), bring_up.begin() + long(n)), more);
}
const Lines release_all = {"ReleaseNetworkPID", "ReleaseNetworkPID", "ReleaseNetworkPID", "UnRegisterApp"};

TEST_P(DaemonTest, ReportAndRequestsOfAFullRun) {
    const Outcome o = run(ini, scenario(sigint_after_status(5)));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, report_upto(report.size(), {"Signal Caught .... Exiting"}));

    EXPECT_EQ(names(o.requests), concat(bring_up, concat({"GetTuner"}, release_all)));
    ASSERT_EQ(o.requests.size(), bring_up.size() + 1 + release_all.size());
    auto payload = [&](std::size_t i) { return o.requests[i].payload; };
    EXPECT_EQ(payload(0), "03 00 00 00") << "open mode 3";
    // Oscillator and frequency in kHz, symbol rate, horizontal, low band,
    // power on, tone burst B, no DiSEqC (the padding is the library's).
    EXPECT_EQ(payload(3).substr(0, 50),
              le32(10750000) + " " + le32(11725000) + " " + le32(27500) + " 02 00 01 02 00");
    EXPECT_EQ(payload(9), "c0 a8 01 02");
    EXPECT_EQ(payload(10), "00");
    EXPECT_EQ(payload(11), pid1);
    EXPECT_EQ(payload(12), pid2);
    EXPECT_EQ(payload(13), pid3);
    EXPECT_EQ(payload(15), pid1);
    EXPECT_EQ(payload(16), pid2);
    EXPECT_EQ(payload(17), pid3);
    EXPECT_EQ(payload(18), "03 00 00 00");
}

TEST_P(DaemonTest, MonitorPrintsEachChangeOfLock) {
    const std::string lock = "[1, 1, 1, 1, 3, 128, 0, 8]", unlock = "[0, 0, 0, 0, 3, 20, 0, 0]";
    const struct {
        const char *name;
        std::vector<std::string> readings;
        Lines lines;
    } cases[] = {
        {"locked, unlocked, unlocked, locked", {lock, unlock, unlock, lock},
         {"Tuner UnLocked !!!", "Tuner Locked !!!"}},
        {"first reading unlocked", {unlock, unlock}, {"Tuner UnLocked !!!"}},
        {"stays locked", {lock, lock, lock}, {}},
        {"frame lock lost", {"[1, 1, 1, 0, 3, 128, 0, 8]"}, {"Tuner UnLocked !!!"}},
        {"lock bytes whose AND is 0", {"[1, 2, 1, 1, 3, 128, 0, 8]"}, {"Tuner UnLocked !!!"}},
        {"lock bytes whose AND is 3 count as locked", {"[3, 3, 3, 3, 3, 128, 0, 8]", lock}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string status = "[{\"status\": " + lock + ", \"times\": 4}";
        for (const std::string &r : c.readings) status += ", " + r;
        status += "]";
        const int reads = 4 + int(c.readings.size());
        const Outcome o = run(ini, scenario(sigint_after_status(reads), status));
        EXPECT_EQ(o.status, 1);
        Lines want(report.begin() + network_rows, report.end());
        want.insert(want.end(), c.lines.begin(), c.lines.end());
        want.push_back("Signal Caught .... Exiting");
        ASSERT_GE(o.out.size(), std::size_t(network_rows));
        EXPECT_EQ(Lines(o.out.begin() + network_rows, o.out.end()), want);
        EXPECT_EQ(names(o.requests), concat(bring_up, concat(Lines(c.readings.size(), "GetTuner"), release_all)));
    }
}

TEST_P(DaemonTest, EverySignalEndsMonitoringWithFullCleanUp) {
    for (const char *signal : {"SIGINT", "SIGQUIT", "SIGTERM"}) {
        SCOPED_TRACE(signal);
        const Outcome o = run(ini, scenario(std::string(R"("signals": [{"command": "GetTuner", "occurrence": 7, )") +
                                            R"("signal": ")" + signal + "\"}]"));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, report_upto(report.size(), {"Signal Caught .... Exiting"}));
        EXPECT_EQ(names(o.requests), concat(bring_up, concat({"GetTuner", "GetTuner", "GetTuner"}, release_all)));
    }
}

TEST_P(DaemonTest, FailureAtEachStepUndoesExactlyWhatWasDone) {
    const Lines stop_close = {"UnRegisterApp"};
    auto refuse = [](const char *command, int occurrence) {
        return std::string(R"("refuse": [{"command": ")") + command + R"(", "occurrence": )" +
               std::to_string(occurrence) + "}]";
    };
    const std::string unlocked_status = R"([[1, 1, 1, 0, 3, 128, 0, 8]])";
    const struct {
        const char *name;
        std::string extra, status;
        Lines out;
        Lines requests;
    } cases[] = {
        {"registration", refuse("RegisterApp", 1), "", report_upto(banner, {"Varo_OpenSystem Error"}),
         {"RegisterApp"}},
        {"firmware version", refuse("GetFirmwareVersion", 1), "",
         report_upto(banner, {"Varo_GetFirmwareVersion Error"}), bring_up_upto(2, stop_close)},
        {"driver version", refuse("GetDriverVersion", 1), "", report_upto(banner, {"Varo_GetDriverVersion Error"}),
         bring_up_upto(3, stop_close)},
        {"tuner setting refused", refuse("SetTuner", 1), "",
         report_upto(settings_rows, {"Varo_TunerLockTest Error"}), bring_up_upto(4, stop_close)},
        {"tuner does not lock", "", unlocked_status, report_upto(settings_rows, {"Varo_TunerLockTest Error"}),
         bring_up_upto(7, stop_close)},
        {"status read", refuse("GetTuner", 4), "", report_upto(settings_rows, {"Varo_GetTunerInformation Error"}),
         bring_up_upto(8, stop_close)},
        {"MAC address", refuse("GetMACAddress", 1), "", report_upto(tuner_rows, {"Varo_GetMacAddress Error"}),
         bring_up_upto(9, stop_close)},
        {"IP address", refuse("SetIPAddress", 1), "", report_upto(tuner_rows, {"Varo_SetIPAddress Error"}),
         bring_up_upto(10, stop_close)},
        {"filtering", refuse("SetIPorMACfiltering", 1), "",
         report_upto(tuner_rows, {"Varo_SetIPorMACfiltering Error"}), bring_up_upto(11, stop_close)},
        {"first data PID", refuse("SetNetworkPID", 1), "",
         report_upto(network_rows + 1, {"Varo_SetNetworkPID Error"}), bring_up_upto(12, stop_close)},
        // The PIDs registered before the failing one are released again.
        {"second data PID", refuse("SetNetworkPID", 2), "",
         report_upto(network_rows + 2, {"Varo_SetNetworkPID Error"}),
         bring_up_upto(13, {"ReleaseNetworkPID", "UnRegisterApp"})},
        {"third data PID", refuse("SetNetworkPID", 3), "",
         report_upto(network_rows + 3, {"Varo_SetNetworkPID Error"}),
         bring_up_upto(14, {"ReleaseNetworkPID", "ReleaseNetworkPID", "UnRegisterApp"})},
        {"monitor status read", refuse("GetTuner", 6), "",
         report_upto(report.size(), {"Varo_GetTunerInformation Error"}),
         concat(bring_up, concat({"GetTuner", "GetTuner"}, release_all))},
        // A release that fails does not stop the others.
        {"release refused", refuse("ReleaseNetworkPID", 1) + ", " + sigint_after_status(5), "",
         report_upto(report.size(), {"Signal Caught .... Exiting"}), concat(bring_up, concat({"GetTuner"}, release_all))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(ini, c.status.empty() ? scenario(c.extra) : scenario(c.extra, c.status));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(names(o.requests), c.requests);
    }
}

TEST_P(DaemonTest, SignalDuringBringUpActsAtTheNextStepOnce) {
    auto signal_after = [](const char *command, int occurrence) {
        return std::string(R"("signals": [{"command": ")") + command + R"(", "occurrence": )" +
               std::to_string(occurrence) + R"(, "signal": "SIGTERM"}])";
    };
    const struct {
        const char *name;
        std::string extra;
        Lines out;
        Lines requests;
    } cases[] = {
        {"during the registration", signal_after("RegisterApp", 1),
         report_upto(banner, {"Signal Caught .... Exiting"}), {"RegisterApp", "UnRegisterApp"}},
        {"during the status read", signal_after("GetTuner", 4),
         report_upto(settings_rows, {"Signal Caught .... Exiting"}), bring_up_upto(8, {"UnRegisterApp"})},
        {"between data PIDs", signal_after("SetNetworkPID", 2),
         report_upto(network_rows + 2, {"Signal Caught .... Exiting"}),
         bring_up_upto(13, {"ReleaseNetworkPID", "ReleaseNetworkPID", "UnRegisterApp"})},
        {"again during the clean-up", signal_after("ReleaseNetworkPID", 1) + R"(, "refuse": [{"command": "GetTuner", "occurrence": 5}])",
         report_upto(report.size(), {"Varo_GetTunerInformation Error"}),
         concat(bring_up, concat({"GetTuner"}, release_all))},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = run(ini, scenario(c.extra));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(names(o.requests), c.requests);
    }
}

TEST_P(DaemonTest, ConfigurationFaultEndsBeforeTheCard) {
    const struct {
        const char *name;
        std::string ini;
        std::string message; // {F}: the full file name
    } cases[] = {
        {"no file", "", "Cannot open {F}"},
        {"bad value", "Frequency = 11725\nSymbolRate = 9\n", "SymbolRate out of limits in {F} line 2"},
        {"missing key", "Frequency = 11725\n", "SymbolRate does not appear in {F}"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((dir_ + "/Rondel.ini").c_str());
        const Outcome o = run(c.ini, scenario());
        std::string message = c.message;
        message.replace(message.find("{F}"), 3, dir_ + "/Rondel.ini");
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, Lines({"Rondel V.2.01 started.", message}));
        EXPECT_TRUE(o.requests.empty());
    }
}

TEST_P(DaemonTest, RecordsCarryTheTruncatedKilohertz) {
    std::string text = ini;
    text.replace(text.find("Frequency = 11725"), 17, "Frequency = 11725.3");
    const Outcome o = run(text, scenario(sigint_after_status(5)));
    ASSERT_GE(o.requests.size(), 4u);
    ASSERT_EQ(o.requests[3].name, "SetTuner");
    EXPECT_EQ(o.requests[3].payload.substr(12, 11), le32(11725299));
    EXPECT_EQ(o.out[3], "Requested Frequency :       11.725Ghz");
}

TEST_P(DaemonTest, EmptyArgumentVector) {
    write("scenario.json", scenario());
    const std::string exe = copy_daemon();
    const Outcome o = finish(start(true, "", exe));
    ASSERT_GE(o.out.size(), 2u);
    EXPECT_EQ(o.out[0], "Rondel V.2.01 started.");
    // An empty argv[0] is a name without a slash: the executable's directory.
    if (o.out[1] == "Cannot open " + dir_ + "/bin/Rondel.ini")
        GTEST_SKIP() << "this kernel hands a program started without arguments an empty argv[0]";
    EXPECT_EQ(o.out, Lines({"Rondel V.2.01 started.", "Invalid Command Line !"}));
    EXPECT_EQ(o.status, 1);
}

// Started by a bare name found on the search path, rondel reads the
// Rondel.ini beside its executable, never the one in the current directory.
TEST_P(DaemonTest, BareNameReadsTheFileBesideTheExecutable) {
    const std::string exe = copy_daemon();
    std::string elsewhere = ini;
    elsewhere.replace(elsewhere.find("Frequency = 11725"), 17, "Frequency = 12500");
    write("Rondel.ini", elsewhere); // the current directory's
    write("scenario.json", scenario(sigint_after_status(5)));

    const Outcome missing = finish(start(false, "rondel", exe));
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.out, Lines({"Rondel V.2.01 started.", "Cannot open " + dir_ + "/bin/Rondel.ini"}));
    EXPECT_TRUE(missing.requests.empty());

    write("bin/Rondel.ini", ini);
    const Outcome o = finish(start(false, "rondel", exe));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, report_upto(report.size(), {"Signal Caught .... Exiting"}));
    ASSERT_GE(o.requests.size(), 4u);
    ASSERT_EQ(o.requests[3].name, "SetTuner");
    EXPECT_EQ(o.requests[3].payload.substr(12, 11), le32(11725000));
}

// In real time: each line reaches the pipe while rondel runs, and a signal
// ends the monitor's 5 s wait at once.
TEST_P(DaemonTest, LinesArriveAsPrintedAndASignalCutsTheWaitShort) {
    write("Rondel.ini", ini);
    std::string real_time = scenario();
    real_time.replace(real_time.find("true"), 4, "false");
    write("scenario.json", real_time);
    Child child = start();
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto monitoring = [&] {
        std::ifstream log(dir_ + "/ovexd.log");
        int status_reads = 0;
        for (std::string line; std::getline(log, line);) status_reads += line.find(" GetTuner ") != std::string::npos;
        return status_reads >= 5;
    };
    while (!(text.find("0100 Sagem\n") != std::string::npos && monitoring()) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{child.out, POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            char buffer[4096];
            const ssize_t n = read(child.out, buffer, sizeof buffer);
            if (n <= 0) break;
            text.append(buffer, std::size_t(n));
        }
    }
    ASSERT_NE(text.find("Data PID :                  0100 Sagem\n"), std::string::npos) << text;
    int status = 0;
    EXPECT_EQ(waitpid(child.pid, &status, WNOHANG), 0) << "rondel is monitoring";
    usleep(200 * 1000); // well inside its first wait
    const auto sent = std::chrono::steady_clock::now();
    kill(child.pid, SIGTERM);
    const Outcome o = finish(child, text);
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, report_upto(report.size(), {"Signal Caught .... Exiting"}));
    EXPECT_EQ(names(o.requests), concat(bring_up, concat({"GetTuner"}, release_all)));
}

// Reads the child's output until it holds text and the request log shows
// min_status_reads status requests (at most 20 s); what was read.
std::string read_until(const Child &child, const std::string &text, const std::string &log, int min_status_reads) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    auto status_reads = [&] {
        std::ifstream in(log);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(" GetTuner ") != std::string::npos;
        return n;
    };
    while (!(out.find(text) != std::string::npos && status_reads() >= min_status_reads) &&
           std::chrono::steady_clock::now() < deadline) {
        pollfd p{child.out, POLLIN, 0};
        if (poll(&p, 1, 20) > 0) {
            char buffer[4096];
            const ssize_t n = read(child.out, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, std::size_t(n));
        }
    }
    return out;
}

// Locked from the start, unlocked from 20 s to 30 s, locked again: the
// monitor reads every 5 s of the virtual clock and prints both changes.
TEST_P(DaemonTest, TimelineDrivesTheMonitorsLines) {
    const Outcome o = run(ini, R"({"virtual_clock": true,
        "timeline": [{"at": 0, "locked": true}, {"at": 20, "locked": false}, {"at": 30, "locked": true}],
        "signals": [{"command": "GetTuner", "occurrence": 16, "signal": "SIGINT"}]})");
    EXPECT_EQ(o.status, 1);
    ASSERT_EQ(o.out.size(), report.size() + 3);
    EXPECT_EQ(o.out[11], "Tuner Lock :                Ok");
    EXPECT_EQ(Lines(o.out.end() - 3, o.out.end()),
              Lines({"Tuner UnLocked !!!", "Tuner Locked !!!", "Signal Caught .... Exiting"}));
    // The lock test waited out the tuner's settling (not-ready readings) first.
    ASSERT_GE(o.requests.size(), 6u);
    EXPECT_EQ(o.requests[4].name, "GetTuner");
    EXPECT_EQ(o.requests[4].payload, "00 00 00 00 02 14 ff ff");
}

// The tuner locks only while set to a transponder of the scenario.
TEST_P(DaemonTest, LockFollowsTuning) {
    const struct {
        const char *name;
        const char *frequency, *symbol_rate, *alignment;
        bool locks;
    } cases[] = {
        {"on the transponder", "11725", "27500", "H", true},
        {"1.5 MHz off, inside the capture range", "11726.5", "27500", "H", true},
        {"3 MHz off", "11728", "27500", "H", false},
        {"another polarization", "11725", "27500", "V", false},
        {"another symbol rate", "11725", "22000", "H", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = ini;
        text.replace(text.find("Frequency = 11725"), 17, std::string("Frequency = ") + c.frequency);
        text.replace(text.find("SymbolRate = 27500"), 18, std::string("SymbolRate = ") + c.symbol_rate);
        text.replace(text.find("Alignment = H"), 13, std::string("Alignment = ") + c.alignment);
        const Outcome o = run(text, R"({"virtual_clock": true, "transponders": [
            {"downlink_frequency": 11725000, "symbol_rate": 27500, "polarization": "horizontal"},
            {"downlink_frequency": 12110000, "symbol_rate": 27500, "polarization": "vertical"}],
            "signals": [{"command": "GetTuner", "occurrence": 12, "signal": "SIGINT"}]})");
        EXPECT_EQ(o.status, 1);
        ASSERT_FALSE(o.out.empty());
        EXPECT_EQ(o.out.back(), c.locks ? "Signal Caught .... Exiting" : "Varo_TunerLockTest Error");
        EXPECT_EQ(o.out.size(), c.locks ? report.size() + 1 : settings_rows + 1);
    }
}

TEST_P(EmulatedDaemonTest, OtherProgramsSeeTheCardItSetUp) {
    write("Rondel.ini", ini);
    write("scenario.json", R"({"mac": [0, 10, 94, 33, 67, 101]})"); // real time: rondel waits 5 s per reading
    stop_emulator_ = false;
    Child child = start();
    const std::string text = read_until(child, "0100 Sagem\n", dir_ + "/ovexd.log", 5);
    ASSERT_NE(text.find("Data PID :                  0100 Sagem\n"), std::string::npos) << text;

    auto state = [&] {
        const ProgramRun r = run_program(OVEXSIM_EXE, {"--status", "--json", "--socket", socket()});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_SCHEMA_DOCUMENT(r.out, "ovexsim-status");
        return nlohmann::json::parse(r.out, nullptr, false);
    };
    nlohmann::json s = state();
    EXPECT_EQ(s["registered"], true);
    EXPECT_EQ(s["open_mode"], 3);
    EXPECT_EQ(s["locked"], true);
    EXPECT_EQ(s["ip_address"], "192.168.1.2");
    EXPECT_EQ(s["filter"], "ip");
    EXPECT_EQ(s["tuner"]["frequency_khz"], 11725000);
    EXPECT_EQ(s["data_pids"], nlohmann::json::parse(R"([
        {"pid": 9029, "encapsulation": "piping", "transport_id": 0, "program": 0, "pmt_pid": null},
        {"pid": 8176, "encapsulation": "mpe", "transport_id": 0, "program": 0, "pmt_pid": null},
        {"pid": 256, "encapsulation": "sagem", "transport_id": 0, "program": 0, "pmt_pid": null}])"));

    kill(child.pid, SIGTERM);
    const Outcome o = finish(child, text);
    EXPECT_EQ(o.out.back(), "Signal Caught .... Exiting");
    s = state();
    EXPECT_EQ(s["registered"], false) << "rondel's clean-up reached the shared card";
    EXPECT_EQ(s["data_pids"], nlohmann::json::array());
    EXPECT_EQ(emulator_->stop(), 0);
}

// The card-state record's lines that start with key.
Lines record_lines(const std::string &dir, const std::string &key) {
    Lines out;
    std::ifstream in(dir + "/card-state");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + " ", 0) == 0) out.push_back(line);
    return out;
}

// "data_pid rondel[17] 2026-12-16T15:20:00Z 256 mpe" without who and when.
Lines pid_entries(const std::string &dir) {
    Lines out;
    for (const std::string &line : record_lines(dir, "data_pid")) {
        std::istringstream in(line);
        std::string key, by, since, pid, encapsulation;
        in >> key >> by >> since >> pid >> encapsulation;
        out.push_back(by.substr(0, by.find('[')) + " " + pid + " " + encapsulation);
    }
    return out;
}

std::string utc_now() {
    const std::time_t now = std::time(nullptr);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    return text;
}

// --help and --version answer and end without touching the card: here no
// simulated card is loaded at all.
TEST(DaemonOptions, HelpAndVersionAnswerWithoutTheCard) {
    const struct {
        const char *arg;
        const char *starts;
    } cases[] = {{"--help", "Usage: rondel [--help] [--version]\n"}, {"-h", "Usage: rondel"},
                 {"--version", "rondel 2.01\n"}, {"-V", "rondel 2.01\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addclose(&actions, out[1]);
        std::string exe = RONDEL_EXE, arg = c.arg;
        char *argv[] = {exe.data(), arg.data(), nullptr};
        char *envp[] = {nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, RONDEL_EXE, &actions, nullptr, argv, envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        std::string text;
        char buffer[1024];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
        close(out[0]);
        int status = -1;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
        EXPECT_EQ(text.find("started"), std::string::npos) << text;
    }
}

// What the daemon tells a notify service manager: ready once in service with
// the lock state, then the state and a watchdog beat after every reading, and
// that it stops.
TEST_P(DaemonTest, TellsTheServiceManagerReadinessLockStateAndLife) {
#ifndef RONDEL_NOTIFY
    GTEST_SKIP() << "rondel is built without libsystemd here";
#else
    const std::string lock = "[1, 1, 1, 1, 3, 128, 0, 8]", unlock = "[0, 0, 0, 0, 3, 20, 0, 0]";
    const std::string socket_path = dir_ + "/notify.sock";
    rondel::unique_fd manager(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(manager.valid());
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(bind(manager.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    extra_env_ = {"NOTIFY_SOCKET=" + socket_path};

    const std::string status = "[{\"status\": " + lock + ", \"times\": 4}, " + unlock + ", " + lock + "]";
    const Outcome o = run(ini, scenario(sigint_after_status(6), status));
    EXPECT_EQ(o.status, 1);
    Lines told;
    char buffer[512];
    for (ssize_t n; (n = recv(manager.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        told.emplace_back(buffer, std::size_t(n));
    EXPECT_EQ(told, Lines({"READY=1\nSTATUS=Tuner locked", "STATUS=Tuner unlocked", "WATCHDOG=1",
                           "STATUS=Tuner locked", "WATCHDOG=1", "STOPPING=1"}));
    unlink(socket_path.c_str());

    // A failed bring-up is never ready: the manager hears only that it stops.
    rondel::unique_fd again(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(bind(again.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address), 0);
    const Outcome failed = run(ini, scenario("", "[" + unlock + "]"));
    EXPECT_EQ(failed.status, 1);
    told.clear();
    for (ssize_t n; (n = recv(again.get(), buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
        told.emplace_back(buffer, std::size_t(n));
    EXPECT_EQ(told, Lines({"STOPPING=1"}));
#endif
}

TEST_P(EmulatedDaemonTest, RecordsItsHoldAndWhatItSetWhileItRuns) {
    write("Rondel.ini", ini);
    write("scenario.json", R"({"mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 10]})"); // real time
    // A PID another program registered before the daemon came stays recorded.
    mkdir(state_dir().c_str(), 0755);
    write("state/card-state", "rondel-card-state 1\nwritten " + utc_now() + "\ndata_pid varo[1] " + utc_now() +
                                  " 768 carousel\n");
    stop_emulator_ = false;
    Child child = start();
    const std::string text = read_until(child, "0100 Sagem\n", dir_ + "/ovexd.log", 5);
    ASSERT_NE(text.find("Data PID :                  0100 Sagem\n"), std::string::npos) << text;
    const std::string me = "rondel[" + std::to_string(child.pid) + "]";
    EXPECT_EQ(record_lines(state_dir(), "owner"), Lines({"owner rondel " + std::to_string(child.pid)}));
    EXPECT_EQ(pid_entries(state_dir()),
              Lines({"varo 768 carousel", "rondel 9029 piping", "rondel 8176 mpe", "rondel 256 sagem"}));
    const Lines tuning = record_lines(state_dir(), "tuning");
    ASSERT_EQ(tuning.size(), 1u);
    EXPECT_EQ(tuning[0].substr(0, 7 + me.size()), "tuning " + me);
    EXPECT_EQ(tuning[0].substr(tuning[0].size() - 30), " 11725000 27500 H 10750000 low");
    ASSERT_EQ(record_lines(state_dir(), "ip_address").size(), 1u);
    EXPECT_NE(record_lines(state_dir(), "ip_address")[0].find(" 192.168.1.2"), std::string::npos);
    EXPECT_EQ(record_lines(state_dir(), "mac_address"), Lines({"mac_address 00:0a:5e:21:43:65"}));
    EXPECT_EQ(record_lines(state_dir(), "driver_version"), Lines({"driver_version 2.10"}));

    kill(child.pid, SIGTERM);
    const Outcome o = finish(child, text);
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), "Signal Caught .... Exiting");
    EXPECT_EQ(emulator_->stop(), 0);
    // The clean-up takes its PIDs and its hold out; what the card keeps stays.
    EXPECT_EQ(record_lines(state_dir(), "owner"), Lines());
    EXPECT_EQ(pid_entries(state_dir()), Lines({"varo 768 carousel"}));
    EXPECT_EQ(record_lines(state_dir(), "tuning").size(), 1u);
    EXPECT_EQ(record_lines(state_dir(), "filter").size(), 1u);
}

TEST_P(DaemonTest, CleanUpAfterAFailureLeavesNoHoldAndNoPidsInTheRecord) {
    const struct {
        const char *name;
        std::string extra;
        Lines pids; // recorded after the end
        bool tuning;
    } cases[] = {
        {"the second PID refused", R"("refuse": [{"command": "SetNetworkPID", "occurrence": 2}])", {}, true},
        {"a signal while monitoring", sigint_after_status(5), {}, true},
        {"the tuner setting refused", R"("refuse": [{"command": "SetTuner", "occurrence": 1}])", {}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((state_dir() + "/card-state").c_str());
        const Outcome o = run(ini, scenario(c.extra));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(record_lines(state_dir(), "written").size(), 1u) << "the daemon wrote the record";
        EXPECT_EQ(record_lines(state_dir(), "owner"), Lines());
        EXPECT_EQ(pid_entries(state_dir()), c.pids);
        EXPECT_EQ(record_lines(state_dir(), "tuning").size(), c.tuning ? 1u : 0u);
    }
}

TEST_P(EmulatedDaemonTest, EmulatorGoneEndsTheDaemonThroughItsCleanUp) {
    write("Rondel.ini", ini);
    write("scenario.json", scenario()); // virtual clock: rondel reads the status without pause
    extra_env_ = {"OVEXSIM_LOG=" + dir_ + "/client.log"}; // rondel's own view of its requests
    Child child = start();
    const std::string text = read_until(child, "0100 Sagem\n", dir_ + "/ovexd.log", 8);
    ASSERT_NE(text.find("0100 Sagem\n"), std::string::npos) << text;
    EXPECT_EQ(emulator_->stop(SIGKILL), 128 + SIGKILL);
    emulator_.reset();

    const Outcome o = finish(child, text);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out.back(), "Varo_GetTunerInformation Error");
    std::ifstream log(dir_ + "/client.log");
    std::vector<Request> seen;
    for (std::string line; std::getline(log, line);) seen.push_back(parse_request(line));
    std::remove((dir_ + "/client.log").c_str());
    ASSERT_GE(seen.size(), 5u);
    const std::vector<Request> tail(seen.end() - 5, seen.end());
    EXPECT_EQ(names(tail), concat({"GetTuner"}, release_all));
    for (const Request &r : tail) EXPECT_EQ(r.result, -ENODEV) << r.name << ": an absent card";
}

// The clean-up a run owes the card, judged from its request log alone: every
// data PID it registered released once, in order, then its registration
// undone, and nothing after that.
void expect_undone_what_was_set_up(const std::vector<Request> &requests) {
    std::size_t cleanup = 0;
    while (cleanup < requests.size() && requests[cleanup].name != "ReleaseNetworkPID" &&
           requests[cleanup].name != "UnRegisterApp")
        ++cleanup;
    std::vector<std::string> want, got;
    for (std::size_t i = 0; i < cleanup; ++i)
        if (requests[i].name == "SetNetworkPID" && requests[i].result >= 0)
            want.push_back("ReleaseNetworkPID " + requests[i].payload);
    if (cleanup > 0 && requests[0].name == "RegisterApp" && requests[0].result >= 0)
        want.push_back("UnRegisterApp " + requests[0].payload);
    for (std::size_t i = cleanup; i < requests.size(); ++i) got.push_back(requests[i].name + " " + requests[i].payload);
    EXPECT_EQ(got, want);
}

// Signal storms: in each run one of the five ending signals arrives right
// after a request picked at random from the bring-up and the monitor, and in
// some runs a second one arrives during the clean-up. Whatever the moment,
// the run must print one message, exit with 1, and undo on the card exactly
// what it had set up: each registered data PID released once, in order, then
// the registration, and nothing after it.
TEST_P(InProcessDaemonTest, SignalStormsAlwaysUndoExactlyWhatWasSetUp) {
    // As JSON values: SIGPIPE goes by its number.
    const char *const signals[] = {"\"SIGINT\"", "\"SIGTERM\"", "\"SIGQUIT\"", "\"SIGHUP\"", "13"};
    const int monitor_reads = 4;
    Lines sequence = concat(bring_up, Lines(monitor_reads, "GetTuner"));
    const unsigned seed = 16;
    std::mt19937 random(seed);
    const int runs = 200;
    for (int round = 0; round < runs; ++round) {
        const std::size_t at = random() % sequence.size();
        int occurrence = 0;
        for (std::size_t i = 0; i <= at; ++i) occurrence += sequence[i] == sequence[at];
        const std::string signal = signals[random() % 5];
        std::string storm = R"({"command": ")" + sequence[at] + R"(", "occurrence": )" +
                            std::to_string(occurrence) + R"(, "signal": )" + signal + "}";
        const int second = int(random() % 3); // 0 none, 1 during the releases, 2 during the unregistration
        const std::string again = signals[random() % 5];
        if (second == 1) storm += R"(, {"command": "ReleaseNetworkPID", "occurrence": 1, "signal": )" + again + "}";
        if (second == 2) storm += R"(, {"command": "UnRegisterApp", "occurrence": 1, "signal": )" + again + "}";
        SCOPED_TRACE("seed " + std::to_string(seed) + " run " + std::to_string(round) + ": " + signal + " after " +
                     sequence[at] + " #" + std::to_string(occurrence) + (second ? ", then " + again : ""));

        const Outcome o = run(ini, scenario(R"("signals": [)" + storm + "]"));
        EXPECT_EQ(o.status, 1);
        ASSERT_FALSE(o.out.empty());
        EXPECT_EQ(o.out.back(), "Signal Caught .... Exiting");
        EXPECT_EQ(std::count(o.out.begin(), o.out.end(), o.out.back()), 1);
        for (std::size_t i = 0; i + 1 < o.out.size(); ++i)
            EXPECT_TRUE(std::find(report.begin(), report.end(), o.out[i]) != report.end() ||
                        o.out[i].rfind("Tuner ", 0) == 0)
                << "unexpected line " << o.out[i];

        // What was set up (the requests before the first undoing one) follows the bring-up.
        std::size_t setup = 0;
        while (setup < o.requests.size() && o.requests[setup].name != "ReleaseNetworkPID" &&
               o.requests[setup].name != "UnRegisterApp")
            ++setup;
        ASSERT_LE(setup, sequence.size());
        EXPECT_EQ(names(std::vector<Request>(o.requests.begin(), o.requests.begin() + long(setup))),
                  Lines(sequence.begin(), sequence.begin() + long(setup)));
        EXPECT_GT(setup, at) << "ended before the signal";
        expect_undone_what_was_set_up(o.requests);
        if (HasFailure()) break; // one failing run tells the story
    }
}

// The reader of its output goes away (rondel | head -1): the next line it
// prints raises SIGPIPE, wherever it has got to, and it ends through its
// clean-up. The monitor's lock flips at every reading, so it keeps printing.
TEST_P(DaemonTest, ReaderGoneEndsThroughTheCleanUp) {
    std::string flips = R"([{"status": [2, 1, 1, 1, 3, 128, 0, 8], "times": 4})";
    for (int i = 0; i < 2500; ++i) flips += R"(, [0, 0, 0, 0, 3, 20, 0, 0], [1, 1, 1, 1, 3, 128, 0, 8])";
    flips += "]";
    write("Rondel.ini", ini);
    write("scenario.json", scenario("", flips));
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("run " + std::to_string(round));
        Child child = start();
        char first[64];
        std::size_t got = 0;
        const std::string banner_line = "Rondel V.2.01 started.\n";
        while (got < banner_line.size()) {
            const ssize_t n = read(child.out, first + got, banner_line.size() - got);
            if (n <= 0) break;
            got += std::size_t(n);
        }
        EXPECT_EQ(std::string(first, got), banner_line);
        close(child.out); // as head -1 does once it has its line
        const Outcome o = reap(child);
        EXPECT_EQ(o.status, 1);
        ASSERT_FALSE(o.requests.empty());
        EXPECT_EQ(o.requests.back().name, "UnRegisterApp");
        expect_undone_what_was_set_up(o.requests);
        if (HasFailure()) break;
    }
}

// Standard output on a full device: every line fails to be written, and the
// daemon still brings the card up, monitors it, and undoes it all on a signal.
TEST_P(DaemonTest, FullOutputDeviceKeepsDutiesAndCleanUp) {
    write("Rondel.ini", ini);
    write("scenario.json", scenario(sigint_after_status(7)));
    const Outcome o = finish(start(false, "", RONDEL_EXE, "/dev/full"));
    EXPECT_EQ(o.status, 1);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(names(o.requests), concat(bring_up, concat({"GetTuner", "GetTuner", "GetTuner"}, release_all)));
}

// A Rondel.ini that is not a regular file gets the "cannot open" message at
// once: a FIFO would otherwise block the daemon in open() beyond the reach of
// SIGTERM, and a directory would read as an empty file.
TEST_P(DaemonTest, ConfigurationThatIsNoRegularFileCannotBeOpened) {
    const std::string path = dir_ + "/Rondel.ini";
    const struct {
        const char *name;
        int (*make)(const char *);
    } cases[] = {
        {"FIFO", [](const char *p) { return mkfifo(p, 0600); }},
        {"directory", [](const char *p) { return mkdir(p, 0700); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.make(path.c_str()), 0);
        write("scenario.json", scenario());
        const auto started = std::chrono::steady_clock::now();
        const Outcome o = finish(start());
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.out, Lines({"Rondel V.2.01 started.", "Cannot open " + path}));
        EXPECT_TRUE(o.requests.empty());
        std::remove(path.c_str());
    }
}


INSTANTIATE_TEST_SUITE_P(Card, EmulatedDaemonTest, ::testing::Values(CardAt::emulator),
                         [](const auto &) { return std::string("Emulator"); });

INSTANTIATE_TEST_SUITE_P(Card, InProcessDaemonTest, ::testing::Values(CardAt::in_process),
                         [](const auto &) { return std::string("InProcess"); });

INSTANTIATE_TEST_SUITE_P(Card, DaemonTest, ::testing::Values(CardAt::in_process, CardAt::emulator),
                         [](const auto &param_info) {
                             return std::string(param_info.param == CardAt::emulator ? "Emulator" : "InProcess");
                         });

} // namespace
