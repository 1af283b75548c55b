// End to end: the real rondel binary under the preload library
// (libovexsim.so), a Rondel.ini and a scenario per case, each run twice: with
// the card in rondel's own process, and with the card in an emulator process
// (ovexsim) that rondel reaches through its socket. The scenarios run on the
// virtual clock, so the monitor's 5 s waits take no time; a signal raised
// after the Nth status request ends the monitor.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rondel/unique_fd.h>

#include "card_state.h"
#include "emulator_process.h"
#include "metrics.h"
#include "preload_env.h"
#include "schema_check.h"
#include "watch.h"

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
    Lines err;       // standard error, line by line
    std::vector<Request> requests;
};

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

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

// Where rondel's card is: the simulated card in its own process (the preload
// library), the emulator process reached through the preload library's ioctl,
// or the emulator reached natively with VARO_CARD=unix:PATH (no preload).
enum class CardAt { in_process, emulator, varo_card };

class DaemonTest : public ::testing::TestWithParam<CardAt> {
  protected:
    bool emulated() const { return GetParam() != CardAt::in_process; }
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
        for (const char *f :
             {"/Rondel.ini", "/scenario.json", "/ovexd.log", "/ovexsim.sock", "/bin/rondel", "/stderr", "/rondel.prom",
              "/notify.sock", "/bin/Rondel.ini", "/state/card-state", "/state/card-state.lock", "/state/card-hold"})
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

    // rondel on the card the scenario makes, in real time, read until its
    // report has listed the last data PID of ini (the caller checks it did).
    Child start_reported(const std::string &card, std::string &text);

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
            EXPECT_TRUE(
                emulator_->start(socket(), {"--scenario", dir_ + "/scenario.json", "--log", dir_ + "/ovexd.log"}))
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
        const std::string err_path = dir_ + "/stderr";
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());

        std::vector<std::string> env = preload_environment(OVEXSIM_LIB);
        // The card-state record of this test alone.
        std::erase_if(env, [](const std::string &e) { return e.rfind("RONDEL_STATE_DIR=", 0) == 0; });
        env.push_back("RONDEL_STATE_DIR=" + state_dir());
        env.insert(env.end(), extra_env_.begin(), extra_env_.end());
        if (GetParam() == CardAt::varo_card) {
            std::erase_if(env, [](const std::string &e) { return e.rfind("LD_PRELOAD=", 0) == 0; });
            env.push_back("VARO_CARD=unix:" + socket());
        } else if (emulated()) {
            env.push_back("OVEXSIM_SOCKET=" + socket());
        } else {
            env.push_back("OVEXSIM_SCENARIO=" + dir_ + "/scenario.json");
            env.push_back("OVEXSIM_LOG=" + dir_ + "/ovexd.log");
        }
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);

        if (argv0.empty()) argv0 = dir_ + "/rondel";
        std::vector<char *> argv = {argv0.data()};
        for (std::string &a : args_) argv.push_back(a.data());
        argv.push_back(nullptr);
        char *no_argv[] = {nullptr};
        Child child;
        EXPECT_EQ(
            posix_spawn(&child.pid, exe.c_str(), &actions, nullptr, empty_argv ? no_argv : argv.data(), envp.data()),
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
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
        o.err = split_lines(slurp(dir_ + "/stderr"));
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
        o.err = split_lines(slurp(dir_ + "/stderr"));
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
    bool stop_emulator_ = true;          // finish() stops the emulator once rondel has ended
    std::vector<std::string> extra_env_; // more environment for rondel
    std::vector<std::string> args_;      // rondel's arguments after argv[0]
};

// Tests that only make sense with the card in a process of its own: run with
// the card reached through the preload library and through VARO_CARD.
class EmulatedDaemonTest : public DaemonTest {};
// Tests that need the preload library in front of the emulator: its virtual
// clock, or its own log of the requests rondel made.
class PreloadedEmulatorDaemonTest : public DaemonTest {};
// Tests of the daemon alone, run once (where the card lies does not matter).
class InProcessDaemonTest : public DaemonTest {};

// Three data PIDs; 12345 (hex) goes to the card as its low 16 bits.
const std::string ini = "# test configuration\n"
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

// The report's line for the last of ini's data PIDs.
const std::string last_pid_reported = "Data PID :                  0100 Sagem\n";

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
    return R"("signals": [{"command": "GetTuner", "occurrence": )" + std::to_string(n) + R"(, "signal": "SIGINT"}])";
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

const Lines bring_up = {"RegisterApp",
                        "GetFirmwareVersion",
                        "GetDriverVersion",
                        "SetTuner",
                        "GetTuner",
                        "GetTuner",
                        "GetTuner",
                        "GetTuner",
                        "GetMACAddress",
                        "SetIPAddress",
                        "SetIPorMACfiltering",
                        "SetNetworkPID",
                        "SetNetworkPID",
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
    EXPECT_EQ(payload(3).substr(0, 50), le32(10750000) + " " + le32(11725000) + " " + le32(27500) + " 02 00 01 02 00");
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
        {"locked, unlocked, unlocked, locked",
         {lock, unlock, unlock, lock},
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
        {"registration", refuse("RegisterApp", 1), "", report_upto(banner, {"Varo_OpenSystem Error"}), {"RegisterApp"}},
        {"firmware version", refuse("GetFirmwareVersion", 1), "",
         report_upto(banner, {"Varo_GetFirmwareVersion Error"}), bring_up_upto(2, stop_close)},
        {"driver version", refuse("GetDriverVersion", 1), "", report_upto(banner, {"Varo_GetDriverVersion Error"}),
         bring_up_upto(3, stop_close)},
        {"tuner setting refused", refuse("SetTuner", 1), "", report_upto(settings_rows, {"Varo_TunerLockTest Error"}),
         bring_up_upto(4, stop_close)},
        {"tuner does not lock", "", unlocked_status, report_upto(settings_rows, {"Varo_TunerLockTest Error"}),
         bring_up_upto(7, stop_close)},
        {"status read", refuse("GetTuner", 4), "", report_upto(settings_rows, {"Varo_GetTunerInformation Error"}),
         bring_up_upto(8, stop_close)},
        {"MAC address", refuse("GetMACAddress", 1), "", report_upto(tuner_rows, {"Varo_GetMacAddress Error"}),
         bring_up_upto(9, stop_close)},
        {"IP address", refuse("SetIPAddress", 1), "", report_upto(tuner_rows, {"Varo_SetIPAddress Error"}),
         bring_up_upto(10, stop_close)},
        {"filtering", refuse("SetIPorMACfiltering", 1), "", report_upto(tuner_rows, {"Varo_SetIPorMACfiltering Error"}),
         bring_up_upto(11, stop_close)},
        {"first data PID", refuse("SetNetworkPID", 1), "", report_upto(network_rows + 1, {"Varo_SetNetworkPID Error"}),
         bring_up_upto(12, stop_close)},
        // The PIDs registered before the failing one are released again.
        {"second data PID", refuse("SetNetworkPID", 2), "", report_upto(network_rows + 2, {"Varo_SetNetworkPID Error"}),
         bring_up_upto(13, {"ReleaseNetworkPID", "UnRegisterApp"})},
        {"third data PID", refuse("SetNetworkPID", 3), "", report_upto(network_rows + 3, {"Varo_SetNetworkPID Error"}),
         bring_up_upto(14, {"ReleaseNetworkPID", "ReleaseNetworkPID", "UnRegisterApp"})},
        {"monitor status read", refuse("GetTuner", 6), "",
         report_upto(report.size(), {"Varo_GetTunerInformation Error"}),
         concat(bring_up, concat({"GetTuner", "GetTuner"}, release_all))},
        // A release that fails does not stop the others.
        {"release refused", refuse("ReleaseNetworkPID", 1) + ", " + sigint_after_status(5), "",
         report_upto(report.size(), {"Signal Caught .... Exiting"}),
         concat(bring_up, concat({"GetTuner"}, release_all))},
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
        {"during the registration",
         signal_after("RegisterApp", 1),
         report_upto(banner, {"Signal Caught .... Exiting"}),
         {"RegisterApp", "UnRegisterApp"}},
        {"during the status read", signal_after("GetTuner", 4),
         report_upto(settings_rows, {"Signal Caught .... Exiting"}), bring_up_upto(8, {"UnRegisterApp"})},
        {"between data PIDs", signal_after("SetNetworkPID", 2),
         report_upto(network_rows + 2, {"Signal Caught .... Exiting"}),
         bring_up_upto(13, {"ReleaseNetworkPID", "ReleaseNetworkPID", "UnRegisterApp"})},
        {"again during the clean-up",
         signal_after("ReleaseNetworkPID", 1) + R"(, "refuse": [{"command": "GetTuner", "occurrence": 5}])",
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

// Whether the main thread of pid sleeps in nanosleep or clock_nanosleep, as
// /proc/PID/syscall shows while it waits there ("running" or another call else).
bool sleeping(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/syscall");
    long call = -1;
    return in >> call && (call == SYS_nanosleep || call == SYS_clock_nanosleep);
}

// Whether this kernel shows a process's system call (it needs the arch's trace hooks).
bool sleep_visible() {
    std::ifstream in("/proc/self/syscall");
    std::string first;
    return static_cast<bool>(in >> first);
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
    // Signalled once it is seen asleep in the monitor's wait, it ends at once:
    // within 3 s, a wide margin on a busy machine that still tells the 5 s
    // wait cut short from one slept out or restarted (4 whole seconds left).
    if (!sleep_visible()) GTEST_SKIP() << "/proc/PID/syscall cannot be read here";
    const auto asleep_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!sleeping(child.pid) && std::chrono::steady_clock::now() < asleep_by) usleep(1000);
    ASSERT_TRUE(sleeping(child.pid)) << "rondel never slept in its monitor's wait";
    const auto seen = std::chrono::steady_clock::now();
    kill(child.pid, SIGTERM);
    while (still_running(child.pid) && std::chrono::steady_clock::now() < seen + std::chrono::seconds(30)) usleep(1000);
    EXPECT_LT(std::chrono::steady_clock::now() - seen, std::chrono::seconds(3));
    const Outcome o = finish(child, text);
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

Child DaemonTest::start_reported(const std::string &card, std::string &text) {
    write("Rondel.ini", ini);
    write("scenario.json", card);
    stop_emulator_ = false;
    Child child = start();
    text = read_until(child, "0100 Sagem\n", dir_ + "/ovexd.log", 5);
    return child;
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
    std::string text; // real time: rondel waits 5 s per reading

    Child child = start_reported(R"({"mac": [0, 10, 94, 33, 67, 101]})", text);
    ASSERT_NE(text.find(last_pid_reported), std::string::npos) << text;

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
    } cases[] = {{"--help", "Usage: rondel [--metrics FILE] [--retune-after SECONDS]\n"},
                 {"-h", "Usage: rondel"},
                 {"--version", "rondel 2.01\n"},
                 {"-V", "rondel 2.01\n"}};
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
    EXPECT_EQ(told, Lines({"READY=1\nSTATUS=Tuner locked", "STATUS=Tuner unlocked", "WATCHDOG=1", "STATUS=Tuner locked",
                           "WATCHDOG=1", "STOPPING=1"}));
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
    write("state/card-state",
          "rondel-card-state 1\nwritten " + utc_now() + "\ndata_pid varo[1] " + utc_now() + " 768 carousel\n");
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

#ifdef VARO_EXE
// varo beside the daemon: the same card (the emulator's socket) and the same state directory.
ProgramRun varo_beside(const std::string &socket, const std::string &state_dir, std::vector<std::string> args) {
    return run_program(VARO_EXE, std::move(args), {"VARO_CARD=unix:" + socket, "RONDEL_STATE_DIR=" + state_dir});
}

// The card changes varo refuses while a daemon holds the card (exit 75).
const std::vector<std::vector<std::string>> card_changes = {
    {"tune", "-f", "11778", "-s", "27500", "-p", "V", "-l", "10600"}, {"ip", "10.1.2.3"}, {"filter", "mac"}};

// Waits (at most 20 s) for the record in dir to read whole again; whether it does.
bool record_reads_again(const std::string &dir) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (rondel::state::load(dir).kind != rondel::state::Loaded::ok) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        usleep(20000);
    }
    return true;
}

// The hold is the daemon's lock: a garbage line appended to the record, or
// the record removed, does not free the card for varo, and rondel puts its
// own entries back at its next write (here the lock lost at its second
// monitor reading). What others registered went with the lost lines: the
// card's data PIDs are unknown from then on, not rondel's three.
TEST_P(EmulatedDaemonTest, ADamagedOrRemovedRecordNeverDropsTheHold) {
    write("Rondel.ini", ini);
    write("scenario.json", R"({"mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 10], "tuner_status": [
        {"status": [2, 1, 1, 1, 3, 128, 0, 8], "times": 4}, {"status": [1, 1, 1, 1, 3, 128, 0, 8], "times": 1},
        [0, 0, 0, 0, 3, 20, 0, 0]]})"); // real time: the second monitor reading 5 s after the first
    stop_emulator_ = false;
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed" : "damaged");
        Child child = start();
        const std::string text = read_until(child, "0100 Sagem\n", dir_ + "/ovexd.log", 5);
        ASSERT_NE(text.find("Data PID :                  0100 Sagem\n"), std::string::npos) << text;
        const std::string held = "the card is held by rondel (pid " + std::to_string(child.pid) + ")";
        if (removed) {
            ASSERT_EQ(std::remove((state_dir() + "/card-state").c_str()), 0);
        } else {
            std::ofstream(state_dir() + "/card-state", std::ios::app) << "garbage that is no item\n";
            ASSERT_EQ(rondel::state::load(state_dir()).kind, rondel::state::Loaded::damaged);
        }
        for (const auto &args : card_changes) {
            SCOPED_TRACE(args[0]);
            const ProgramRun o = varo_beside(socket(), state_dir(), args);
            EXPECT_EQ(o.status, 75) << o.err;
            EXPECT_NE(o.err.find(held), std::string::npos) << o.err;
            EXPECT_EQ(o.err.find("starting a new card-state record"), std::string::npos) << o.err;
        }
        ASSERT_TRUE(record_reads_again(state_dir())) << "rondel rewrote the record";
        EXPECT_EQ(record_lines(state_dir(), "owner"), Lines({"owner rondel " + std::to_string(child.pid)}));
        EXPECT_EQ(pid_entries(state_dir()), Lines({"rondel 9029 piping", "rondel 8176 mpe", "rondel 256 sagem"}));
        EXPECT_EQ(record_lines(state_dir(), "tuning").size(), 1u);
        const Lines address = record_lines(state_dir(), "ip_address");
        ASSERT_EQ(address.size(), 1u);
        EXPECT_NE(address[0].find(" 192.168.1.2"), std::string::npos);
        const ProgramRun shown = varo_beside(socket(), state_dir(), {"show"});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find("Held by:      rondel (pid " + std::to_string(child.pid) + ")\n"), std::string::npos)
            << shown.out;
        const ProgramRun as_json = varo_beside(socket(), state_dir(), {"show", "--json"});
        const nlohmann::json j = nlohmann::json::parse(as_json.out, nullptr, false);
        EXPECT_EQ(j.value("data_pids", nlohmann::json(0)), nullptr) << as_json.out;
        EXPECT_EQ(j.value("data_pids_unknown", nlohmann::json()).value("registered_since", nlohmann::json()).size(), 3u)
            << as_json.out;
        kill(child.pid, SIGTERM);
        const Outcome o = finish(child, text);
        EXPECT_EQ(o.out.back(), "Signal Caught .... Exiting");
        const Lines &lines = o.err;
        EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                               [](const std::string &l) {
                                   return l.find("starting a new card-state record") != std::string::npos;
                               }) != lines.end(),
                  !removed)
            << "rondel says when it wrote a damaged record anew";
        EXPECT_EQ(emulator_->stop(), 0);
        std::remove((state_dir() + "/card-state").c_str());
    }
}

// kill -9 leaves the record naming rondel, but the kernel freed the lock:
// varo changes the card, and show says the record's holder holds nothing.
TEST_P(EmulatedDaemonTest, AKilledDaemonHoldsNothing) {
    std::string text;
    Child child = start_reported(R"({"mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 10]})", text);
    ASSERT_NE(text.find(last_pid_reported), std::string::npos) << text;
    const ProgramRun refused = varo_beside(socket(), state_dir(), {"filter", "mac"});
    EXPECT_EQ(refused.status, 75) << "held while it runs: " << refused.err;
    const pid_t pid = child.pid;
    kill(pid, SIGKILL);
    const Outcome o = reap(child);
    EXPECT_EQ(o.status, 128 + SIGKILL);
    EXPECT_EQ(record_lines(state_dir(), "owner"), Lines({"owner rondel " + std::to_string(pid)})) << "no clean-up ran";
    const ProgramRun shown = varo_beside(socket(), state_dir(), {"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Held by:      nobody (the record names rondel, pid " + std::to_string(pid) +
                             ", which holds no lock"),
              std::string::npos)
        << shown.out;
    const ProgramRun json = varo_beside(socket(), state_dir(), {"show", "--json"});
    EXPECT_EQ(nlohmann::json::parse(json.out).at("owner"), nullptr);
    const ProgramRun changed = varo_beside(socket(), state_dir(), {"filter", "mac"});
    EXPECT_EQ(changed.status, 0) << changed.err;
    EXPECT_EQ(record_lines(state_dir(), "owner"), Lines()) << "the freed hold leaves the record";
    EXPECT_EQ(emulator_->stop(), 0);
}

// A second rondel on a held card ends at once with the holder named, before
// it touches the card; the first keeps the card and its hold.
TEST_P(EmulatedDaemonTest, ASecondDaemonIsRefusedAndTheFirstKeepsTheCard) {
    std::string text;
    Child child = start_reported(R"({"mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 10]})", text);
    ASSERT_NE(text.find(last_pid_reported), std::string::npos) << text;
    const std::string exe = copy_daemon();
    write("bin/Rondel.ini", ini);
    const std::size_t requests = split_lines(slurp(dir_ + "/ovexd.log")).size();
    const ProgramRun second = run_program(exe, {}, {"VARO_CARD=unix:" + socket(), "RONDEL_STATE_DIR=" + state_dir()});
    EXPECT_EQ(second.status, 1) << second.err;
    const Lines said = split_lines(second.out);
    ASSERT_EQ(said.size(), 2u) << second.out;
    EXPECT_EQ(said[0].rfind("Rondel V.", 0), 0u) << said[0];
    EXPECT_EQ(said[1], "The card is held by rondel (pid " + std::to_string(child.pid) + ") .... Exiting");
    EXPECT_EQ(split_lines(slurp(dir_ + "/ovexd.log")).size(), requests) << "the second never reached the card";
    EXPECT_EQ(record_lines(state_dir(), "owner"), Lines({"owner rondel " + std::to_string(child.pid)}));
    EXPECT_EQ(pid_entries(state_dir()), Lines({"rondel 9029 piping", "rondel 8176 mpe", "rondel 256 sagem"}));
    const ProgramRun refused = varo_beside(socket(), state_dir(), {"filter", "mac"});
    EXPECT_EQ(refused.status, 75) << "still held: " << refused.err;
    kill(child.pid, SIGTERM);
    const Outcome o = finish(child, text);
    EXPECT_EQ(o.out.back(), "Signal Caught .... Exiting");
    EXPECT_EQ(emulator_->stop(), 0);
}

// A record naming a live process that is no daemon (this test, by its own
// name or as rondel) holds nothing: no lock, no hold.
TEST_P(EmulatedDaemonTest, AReusedPidInTheRecordHoldsNothing) {
    write("scenario.json", R"({"mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 10]})");
    emulator_ = std::make_unique<EmulatorProcess>();
    ASSERT_TRUE(emulator_->start(socket(), {"--scenario", dir_ + "/scenario.json"})) << emulator_->errors();
    mkdir(state_dir().c_str(), 0755);
    const std::string me = rondel::state::process_name(getpid());
    ASSERT_FALSE(me.empty());
    for (const std::string &name : {me, std::string("rondel")}) {
        SCOPED_TRACE(name);
        write("state/card-state",
              "rondel-card-state 1\nwritten " + utc_now() + "\nowner " + name + " " + std::to_string(getpid()) + "\n");
        const ProgramRun shown = varo_beside(socket(), state_dir(), {"show"});
        EXPECT_EQ(shown.status, 0) << shown.err;
        EXPECT_NE(shown.out.find("Held by:      nobody (the record names " + name), std::string::npos) << shown.out;
        const ProgramRun changed = varo_beside(socket(), state_dir(), {"filter", "ip"});
        EXPECT_EQ(changed.status, 0) << changed.err;
    }
    EXPECT_EQ(emulator_->stop(), 0);
}
#endif

TEST_P(DaemonTest, CleanUpAfterAFailureLeavesNoHoldAndNoPidsInTheRecord) {
    const struct {
        const char *name;
        std::string extra;
        Lines pids; // recorded after the end
        bool tuning;
        std::string status = ""; // the tuner's readings; "" for the usual ones
    } cases[] = {
        {"the second PID refused", R"("refuse": [{"command": "SetNetworkPID", "occurrence": 2}])", {}, true},
        {"a signal while monitoring", sigint_after_status(5), {}, true},
        // A release the card refused leaves the PID on the card: it stays listed.
        {"the second release refused",
         sigint_after_status(5) + R"(, "refuse": [{"command": "ReleaseNetworkPID", "occurrence": 2}])",
         {"rondel 8176 mpe"},
         true},
        {"the tuner setting refused", R"("refuse": [{"command": "SetTuner", "occurrence": 1}])", {}, false},
        // The lock test sent the tuning: the card holds it, locked or not.
        {"the tuner never locks", "", {}, true, R"([[1, 1, 1, 0, 3, 128, 0, 8]])"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::remove((state_dir() + "/card-state").c_str());
        const Outcome o = run(ini, c.status.empty() ? scenario(c.extra) : scenario(c.extra, c.status));
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(record_lines(state_dir(), "written").size(), 1u) << "the daemon wrote the record";
        EXPECT_EQ(record_lines(state_dir(), "owner"), Lines());
        EXPECT_EQ(pid_entries(state_dir()), c.pids);
        EXPECT_EQ(record_lines(state_dir(), "tuning").size(), c.tuning ? 1u : 0u);
    }
}

TEST_P(PreloadedEmulatorDaemonTest, EmulatorGoneEndsTheDaemonThroughItsCleanUp) {
    write("Rondel.ini", ini);
    write("scenario.json", scenario());                   // virtual clock: rondel reads the status without pause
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
        std::string storm = R"({"command": ")" + sequence[at] + R"(", "occurrence": )" + std::to_string(occurrence) +
                            R"(, "signal": )" + signal + "}";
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

// ---- the lock's history, the metrics file and retuning ----

// "name{labels}" -> value, from a Prometheus text; comments left out.
std::map<std::string, std::string> samples(const std::string &text) {
    std::map<std::string, std::string> out;
    for (const std::string &line : split_lines(text)) {
        if (line.empty() || line[0] == '#') continue;
        const auto space = line.rfind(' ');
        out[line.substr(0, space)] = line.substr(space + 1);
    }
    return out;
}

TUNER_RESULT tuner_reading(u8 tuner, u8 qpsk, u8 viterbi, u8 frame, u8 agc = 128, u8 e1 = 3, u8 e2 = 6) {
    TUNER_RESULT r{};
    r.TunerLock = tuner;
    r.QpskLock = qpsk;
    r.ViterbiLock = viterbi;
    r.FrameLock = frame;
    r.AGCValue = agc;
    r.Error1 = e1;
    r.Error2 = e2;
    return r;
}

TEST(LockWatch, CountsLossesAndTheTimeUnlocked) {
    const TUNER_RESULT lock = tuner_reading(1, 1, 1, 1), unlock = tuner_reading(1, 1, 1, 0),
                       odd = tuner_reading(1, 2, 1, 1); // each byte set, their AND 0
    const struct {
        const char *name;
        std::vector<std::pair<TUNER_RESULT, unsigned>> readings; // reading, seconds slept before it
        std::uint64_t losses, unlocked_seconds, unlocked_for;
        std::size_t changes;
    } cases[] = {
        {"stays locked", {{lock, 5}, {lock, 5}}, 0, 0, 0, 1},
        {"lost, then back", {{unlock, 5}, {unlock, 5}, {unlock, 5}, {lock, 5}}, 1, 15, 0, 3},
        {"lost and still lost", {{unlock, 5}, {unlock, 5}, {unlock, 3}}, 1, 8, 8, 2},
        {"the wait before a loss is locked time", {{lock, 5}, {unlock, 5}}, 1, 0, 0, 2},
        {"bytes whose AND is 0", {{odd, 5}, {lock, 5}}, 1, 5, 0, 3},
        {"two losses", {{unlock, 5}, {lock, 5}, {unlock, 5}, {unlock, 5}}, 2, 10, 5, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        LockWatch w;
        w.start(lock, 1000);
        std::time_t now = 1000;
        std::size_t changed = 1;
        for (const auto &[r, slept] : c.readings) changed += w.read(r, slept, now += slept);
        EXPECT_EQ(w.losses(), c.losses);
        EXPECT_EQ(w.unlocked_seconds(), c.unlocked_seconds);
        EXPECT_EQ(w.unlocked_for(), c.unlocked_for);
        EXPECT_EQ(w.changes().size(), c.changes);
        EXPECT_EQ(changed, c.changes) << "read() says when the state changed";
        EXPECT_EQ(w.last_change(), w.changes().back().time);
        EXPECT_EQ(w.last_time(), now);
    }
    // Only the newest changes are kept.
    LockWatch w;
    w.start(lock, 0);
    for (int i = 1; i <= 25; ++i) w.read(i % 2 ? unlock : lock, 5, i);
    ASSERT_EQ(w.changes().size(), LockWatch::kept_changes);
    EXPECT_EQ(w.changes().front().time, 16);
    EXPECT_EQ(w.changes().back().time, 25);
    EXPECT_FALSE(w.changes().back().locked);
    EXPECT_EQ(w.losses(), 13u);
}

TEST(RetunePlan, PausesDoubleUpToTheCapAndStartOverOnceLocked) {
    const struct {
        unsigned after;
        std::vector<std::uint64_t> attempts_at; // seconds unlocked at each attempt
        std::vector<std::uint64_t> pauses;
    } cases[] = {
        {30, {30, 90, 210, 450, 930, 1530, 2130}, {60, 120, 240, 480, 600, 600, 600}},
        {1, {1, 3, 7, 15}, {2, 4, 8, 16}},
        {600, {600, 1200, 1800}, {600, 600, 600}},
        {1000, {1000, 2000}, {1000, 1000}}, // a wait longer than the cap is the pause
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.after);
        RetunePlan plan(c.after);
        for (std::size_t i = 0; i < c.attempts_at.size(); ++i) {
            EXPECT_FALSE(plan.due(c.attempts_at[i] - 1)) << "attempt " << i + 1;
            EXPECT_TRUE(plan.due(c.attempts_at[i])) << "attempt " << i + 1;
            const RetunePlan::Attempt a = plan.attempted();
            EXPECT_EQ(a.number, i + 1);
            EXPECT_EQ(a.pause, c.pauses[i]);
        }
        plan.regained();
        EXPECT_FALSE(plan.due(c.after - 1));
        EXPECT_TRUE(plan.due(c.after));
        EXPECT_EQ(plan.attempted().number, 1u);
    }
    EXPECT_FALSE(RetunePlan(0).due(1'000'000)) << "never without --retune-after";
}

TEST(MetricsText, EveryFamilyWithHelpTypeAndItsSamples) {
    LockWatch w;
    w.start(tuner_reading(2, 1, 1, 1, 128, 3, 6), 1797429600);
    w.read(tuner_reading(1, 1, 0, 0, 20, 5, 4), 5, 1797429605);
    w.read(tuner_reading(1, 1, 0, 0, 21, 5, 4), 5, 1797429610);
    w.retuned();
    const rondel::state::InterfaceCounters ovexd{"ovexd", 12, 3400, 5, 6};
    const std::string text = metrics_text(w, ovexd);
    const std::map<std::string, std::string> want = {
        {"rondel_up", "1"},
        {"rondel_locked", "0"},
        {"rondel_lock_flags{lock=\"tuner\"}", "1"},
        {"rondel_lock_flags{lock=\"qpsk\"}", "1"},
        {"rondel_lock_flags{lock=\"viterbi\"}", "0"},
        {"rondel_lock_flags{lock=\"frame\"}", "0"},
        {"rondel_agc", "21"},
        // Unlocked: its error bytes (5, 4) give no rate, which would read as a signal.
        {"rondel_last_change_timestamp_seconds", "1797429605"},
        {"rondel_lock_losses_total", "1"},
        {"rondel_unlocked_seconds_total", "5"},
        {"rondel_retunes_total", "1"},
        {"rondel_interface_receive_packets_total{interface=\"ovexd\"}", "12"},
        {"rondel_interface_receive_bytes_total{interface=\"ovexd\"}", "3400"},
        {"rondel_interface_receive_errors_total{interface=\"ovexd\"}", "5"},
        {"rondel_interface_receive_dropped_total{interface=\"ovexd\"}", "6"},
    };
    EXPECT_EQ(samples(text), want) << text;
    // Each family once, its help and type first.
    const std::map<std::string, std::string> types = {{"rondel_up", "gauge"},
                                                      {"rondel_locked", "gauge"},
                                                      {"rondel_lock_flags", "gauge"},
                                                      {"rondel_agc", "gauge"},
                                                      {"rondel_last_change_timestamp_seconds", "gauge"},
                                                      {"rondel_lock_losses_total", "counter"},
                                                      {"rondel_unlocked_seconds_total", "counter"},
                                                      {"rondel_retunes_total", "counter"},
                                                      {"rondel_interface_receive_packets_total", "counter"},
                                                      {"rondel_interface_receive_bytes_total", "counter"},
                                                      {"rondel_interface_receive_errors_total", "counter"},
                                                      {"rondel_interface_receive_dropped_total", "counter"}};
    for (const auto &[name, type] : types) {
        SCOPED_TRACE(name);
        const auto help = text.find("# HELP " + name + " ");
        const auto typed = text.find("# TYPE " + name + " " + type + "\n");
        ASSERT_NE(help, std::string::npos);
        ASSERT_NE(typed, std::string::npos);
        EXPECT_LT(help, typed);
        EXPECT_LT(typed, text.find("\n" + name, typed));
        EXPECT_EQ(text.find("# TYPE " + name + " ", typed + 1), std::string::npos);
    }
    // Without the interface its four counters are left out; a rate not
    // measured yet has no sample.
    w.read(tuner_reading(1, 1, 1, 1, 200, 255, 255), 5, 1797429615);
    const auto bare = samples(metrics_text(w, std::nullopt));
    EXPECT_EQ(bare.count("rondel_bit_error_rate"), 0u);
    EXPECT_EQ(bare.at("rondel_locked"), "1");
    EXPECT_EQ(bare.at("rondel_unlocked_seconds_total"), "10");
    EXPECT_EQ(bare.size(), want.size() - 4);
    // Locked and measured: the rate, its help and type first.
    w.read(tuner_reading(1, 1, 1, 1, 200, 5, 4), 5, 1797429620);
    const std::string measured = metrics_text(w, std::nullopt);
    EXPECT_EQ(samples(measured).at("rondel_bit_error_rate"), "0.0005");
    EXPECT_LT(measured.find("# HELP rondel_bit_error_rate "), measured.find("# TYPE rondel_bit_error_rate gauge\n"));

    // Once ended: up 0, whether a signal asked for it, the counters, nothing about the lock.
    for (bool stopped : {true, false})
        EXPECT_EQ(samples(ended_metrics_text(w, stopped)),
                  (std::map<std::string, std::string>{{"rondel_up", "0"},
                                                      {"rondel_stopped", stopped ? "1" : "0"},
                                                      {"rondel_lock_losses_total", "1"},
                                                      {"rondel_unlocked_seconds_total", "10"},
                                                      {"rondel_retunes_total", "1"}}));
}

// The signal figures of a card server: each family only when the figure is
// there, a ratio only once bits were counted; none at all without figures.
TEST(MetricsText, SignalFiguresOnlyWhenGiven) {
    LockWatch w;
    w.start(tuner_reading(1, 1, 1, 1), 1797429600);
    using Samples = std::map<std::string, std::string>;
    const Samples none = samples(metrics_text(w, std::nullopt));
    const std::string pre = "rondel_bit_error_ratio{stage=\"pre\"}", post = "rondel_bit_error_ratio{stage=\"post\"}";
    const struct {
        const char *name;
        SIGNAL_FIGURES figures;
        Samples added;
    } cases[] = {
        {"every figure",
         {0x1F, -48250, 9800, 0, 25, 1000000, 3, 100000000, 4},
         {{"rondel_signal_strength_dbm", "-48.25"},
          {"rondel_signal_cnr_db", "9.8"},
          {pre, "2.5e-05"},
          {post, "3e-08"},
          {"rondel_uncorrected_blocks_total", "4"}}},
        {"strength alone",
         {VARO_FIGURE_STRENGTH, -70000, 0, 0, 0, 0, 0, 0, 0},
         {{"rondel_signal_strength_dbm", "-70"}}},
        {"no bits counted yet", {VARO_FIGURE_PRE_BITS | VARO_FIGURE_POST_BITS, 0, 0, 0, 0, 0, 0, 5, 0}, {{post, "0"}}},
        {"blocks alone", {VARO_FIGURE_UNCORRECTED, 0, 0, 0, 0, 0, 0, 0, 7}, {{"rondel_uncorrected_blocks_total", "7"}}},
        {"figures bits clear", {0, -48250, 9800, 0, 25, 1000000, 3, 100000000, 4}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = metrics_text(w, std::nullopt, c.figures);
        Samples want = none;
        want.insert(c.added.begin(), c.added.end());
        EXPECT_EQ(samples(text), want) << text;
        for (const auto &[key, value] : c.added) {
            const std::string name = key.substr(0, key.find('{'));
            const auto help = text.find("# HELP " + name + " "), type = text.find("# TYPE " + name + " ");
            ASSERT_NE(help, std::string::npos) << name;
            EXPECT_LT(help, type);
            EXPECT_EQ(text.find("# TYPE " + name + " ", type + 1), std::string::npos) << "one family";
            EXPECT_NE(text.find("# TYPE " + name + (name.ends_with("_total") ? " counter\n" : " gauge\n")),
                      std::string::npos);
        }
    }
    EXPECT_EQ(samples(ended_metrics_text(w, true)).count("rondel_signal_strength_dbm"), 0u);
}

// promtool's verdict on a metrics text ("" when promtool is not installed).
std::string promtool_check(const std::string &path) {
#ifdef PROMTOOL_EXE
    const std::string command = std::string(PROMTOOL_EXE) + " check metrics < '" + path + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buffer[512];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0;) out.append(buffer, n);
    const int status = pclose(pipe.release());
    return status == 0 ? "ok" : "refused: " + out;
#else
    (void)path;
    return "";
#endif
}

// promtool accepts each text the daemon writes: running with the interface's
// counters and without a measured rate, and once ended.
TEST(MetricsText, PromtoolAcceptsEveryText) {
#ifndef PROMTOOL_EXE
    GTEST_SKIP() << "promtool is not installed (Debian's prometheus package has it)";
#else
    LockWatch w;
    w.start(tuner_reading(1, 1, 1, 1), 1797429600);
    w.read(tuner_reading(0, 0, 0, 0, 20, 255, 255), 5, 1797429605);
    char pattern[] = "/tmp/rondel-metrics-XXXXXX";
    const rondel::unique_fd fd(mkstemp(pattern));
    ASSERT_TRUE(fd.valid());
    const struct {
        const char *name;
        std::string text;
    } texts[] = {
        {"running", metrics_text(w, rondel::state::InterfaceCounters{"ovexd", 1, 2, 3, 4})},
        {"running without the interface", metrics_text(w, std::nullopt)},
        {"running with signal figures",
         metrics_text(w, std::nullopt, SIGNAL_FIGURES{0x1F, -48250, 9800, 0, 25, 1000000, 3, 100000000, 4})},
        {"ended by a stop", ended_metrics_text(w, true)},
        {"ended by a failure", ended_metrics_text(w, false)},
    };
    for (const auto &t : texts) {
        SCOPED_TRACE(t.name);
        std::ofstream(pattern, std::ios::trunc) << t.text;
        EXPECT_EQ(promtool_check(pattern), "ok") << t.text;
    }
    // A text it refuses shows that the check can fail.
    std::ofstream(pattern, std::ios::trunc) << "# TYPE rondel_up gauge\nrondel_up one\n";
    EXPECT_NE(promtool_check(pattern), "ok");
    std::remove(pattern);
#endif
}

// Waits until child has stopped itself (SIGSTOP from the scenario); false
// when it ended instead or did not stop within 30 s.
bool stopped(pid_t pid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        int status = 0;
        const pid_t got = waitpid(pid, &status, WUNTRACED | WNOHANG);
        if (got == pid) return WIFSTOPPED(status);
        if (got < 0 || std::chrono::steady_clock::now() > deadline) return false;
        usleep(1000);
    }
}

std::string stop_at(std::initializer_list<int> occurrences, int sigint) {
    std::string s = R"("signals": [)";
    for (int n : occurrences)
        s += R"({"command": "GetTuner", "occurrence": )" + std::to_string(n) + R"(, "signal": "SIGSTOP"}, )";
    return s + R"({"command": "GetTuner", "occurrence": )" + std::to_string(sigint) + R"(, "signal": "SIGINT"}])";
}

// The metrics file after each reading, stopped right after the next status
// request: the readings, the counters on the monitor's time, promtool's
// approval, and rondel_up 0 at the end; stdout as without the file.
TEST_P(DaemonTest, MetricsFileFollowsEveryReading) {
    // The card's error bytes: 0, 8 read as 3 × 10^-6 (the report's "Error 1 : 3",
    // "Error 2 : 6"), 5, 4 as 6 × 10^-4; 255, 255 as not measured yet.
    const std::string lock = "[1, 1, 1, 1, 3, 128, 0, 8]", half = "[1, 1, 0, 0, 3, 20, 5, 4]",
                      unlock = "[0, 0, 0, 0, 3, 21, 255, 255]";
    const std::string status = R"([{"status": [2, 1, 1, 1, 3, 128, 0, 8], "times": 4}, )" + lock + ", " + half + ", " +
                               unlock + ", " + lock + "]";
    write("Rondel.ini", ini);
    write("scenario.json", scenario(stop_at({6, 7, 8, 9}, 10), status));
    const std::string file = dir_ + "/rondel.prom";
    args_ = {"--metrics", file};
    const std::time_t before = std::time(nullptr);
    Child child = start();
    using Samples = std::map<std::string, std::string>;
    auto flags = [](const char *t, const char *q, const char *v, const char *f) {
        return Samples{{"rondel_lock_flags{lock=\"tuner\"}", t},
                       {"rondel_lock_flags{lock=\"qpsk\"}", q},
                       {"rondel_lock_flags{lock=\"viterbi\"}", v},
                       {"rondel_lock_flags{lock=\"frame\"}", f}};
    };
    const struct {
        const char *locked, *agc, *ber, *losses, *unlocked;
        Samples flags;
    } after[] = {
        {"1", "128", "3e-06", "0", "0", flags("1", "1", "1", "1")},
        {"0", "20", nullptr, "1", "0", flags("1", "1", "0", "0")}, // no rate without the lock
        {"0", "21", nullptr, "1", "5", flags("0", "0", "0", "0")},
        {"1", "128", "3e-06", "1", "10", flags("1", "1", "1", "1")},
    };
    std::string changed_at;
    for (std::size_t i = 0; i < std::size(after); ++i) {
        SCOPED_TRACE("reading " + std::to_string(i + 1));
        ASSERT_TRUE(stopped(child.pid));
        const std::string text = slurp(file);
        Samples s = samples(text);
        EXPECT_EQ(s["rondel_up"], "1");
        EXPECT_EQ(s["rondel_locked"], after[i].locked);
        EXPECT_EQ(s["rondel_agc"], after[i].agc);
        EXPECT_EQ(s.count("rondel_bit_error_rate"), after[i].ber ? 1u : 0u);
        if (after[i].ber) {
            EXPECT_EQ(s["rondel_bit_error_rate"], after[i].ber);
        }
        EXPECT_EQ(s["rondel_lock_losses_total"], after[i].losses);
        EXPECT_EQ(s["rondel_unlocked_seconds_total"], after[i].unlocked);
        EXPECT_EQ(s["rondel_retunes_total"], "0");
        for (const auto &[key, value] : after[i].flags) EXPECT_EQ(s[key], value) << key;
        for (const char *figure : {"rondel_signal_strength_dbm", "rondel_signal_cnr_db",
                                   "rondel_uncorrected_blocks_total", "rondel_bit_error_ratio{stage=\"pre\"}"})
            EXPECT_EQ(s.count(figure), 0u) << figure << ": the card has no signal figures";
        const long change = std::atol(s["rondel_last_change_timestamp_seconds"].c_str());
        EXPECT_GE(change, before);
        EXPECT_LE(change, std::time(nullptr));
        if (i == 2) {
            EXPECT_EQ(s["rondel_last_change_timestamp_seconds"], changed_at) << "no change: the same time";
        }
        changed_at = s["rondel_last_change_timestamp_seconds"];
        const std::string verdict = promtool_check(file);
        if (!verdict.empty()) {
            EXPECT_EQ(verdict, "ok") << text;
        }
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        kill(child.pid, SIGCONT);
    }
    const Outcome o = finish(child);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out,
              report_upto(report.size(), {"Tuner UnLocked !!!", "Tuner Locked !!!", "Signal Caught .... Exiting"}));
    EXPECT_EQ(o.err, Lines{});
    const Lines asked = names(o.requests);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "unknown"), 1) << "one refused request for the figures";
    EXPECT_EQ(samples(slurp(file)), (Samples{{"rondel_up", "0"},
                                             {"rondel_stopped", "1"}, // SIGINT: a stop asked for
                                             {"rondel_lock_losses_total", "1"},
                                             {"rondel_unlocked_seconds_total", "10"},
                                             {"rondel_retunes_total", "0"}}));
    const std::string verdict = promtool_check(file);
    if (!verdict.empty()) {
        EXPECT_EQ(verdict, "ok");
    }
    // Nothing left beside it.
    std::size_t entries = 0;
    for (const auto &e : std::filesystem::directory_iterator(dir_))
        entries += e.path().filename().string().rfind("rondel.prom", 0) == 0;
    EXPECT_EQ(entries, 1u);
}

// Every end says rondel_up 0, a failure or a fault in the configuration
// included; a file that cannot be written costs one warning, not the work.
TEST_P(InProcessDaemonTest, MetricsFileOnEveryEndAndWhenItCannotBeWritten) {
    const std::string file = dir_ + "/rondel.prom";
    const struct {
        const char *name;
        std::string ini, scenario;
    } ends[] = {
        {"configuration fault", "Frequency = 11725\n", scenario()},
        {"tuner does not lock", ini, scenario("", R"([[1, 1, 1, 0, 3, 128, 0, 8]])")},
        {"monitor read refused", ini, scenario(R"("refuse": [{"command": "GetTuner", "occurrence": 7}])")},
    };
    for (const auto &e : ends) {
        SCOPED_TRACE(e.name);
        args_ = {"--metrics=" + file};
        std::remove(file.c_str());
        const Outcome o = run(e.ini, e.scenario);
        EXPECT_EQ(o.status, 1);
        const auto s = samples(slurp(file));
        EXPECT_EQ(s.count("rondel_up") ? s.at("rondel_up") : "", "0");
        EXPECT_EQ(s.count("rondel_stopped") ? s.at("rondel_stopped") : "", "0") << "a failure, not a stop";
        EXPECT_EQ(s.count("rondel_locked"), 0u);
    }

    args_ = {"--metrics", dir_ + "/no-such-directory/rondel.prom"};
    const Outcome o = run(ini, scenario(sigint_after_status(8)));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, report_upto(report.size(), {"Signal Caught .... Exiting"}));
    EXPECT_EQ(o.err, Lines({"rondel: warning: metrics file " + dir_ +
                            "/no-such-directory/rondel.prom not written: cannot create a file beside it (No such "
                            "file or directory)"}));
    // With a metrics file the signal figures are asked for once; the card
    // refuses them as unknown and is never asked again.
    EXPECT_EQ(names(o.requests), concat(bring_up, concat(Lines{"unknown"}, concat(Lines(4, "GetTuner"), release_all))));
}

// The record keeps the last reading and the lock history once the daemon has
// ended (only its hold goes), and varo show would read it back.
TEST_P(DaemonTest, RecordKeepsTheLastReadingAndTheLockHistory) {
    const std::string lock = "[1, 1, 1, 1, 3, 128, 0, 8]", unlock = "[1, 0, 1, 0, 3, 20, 255, 255]";
    const std::string status =
        "[{\"status\": " + lock + ", \"times\": 4}, " + unlock + ", " + unlock + ", " + lock + ", " + unlock + "]";
    const std::time_t before = std::time(nullptr);
    const Outcome o = run(ini, scenario(sigint_after_status(9), status));
    EXPECT_EQ(o.status, 1);
    const rondel::state::Loaded loaded = rondel::state::load(state_dir());
    ASSERT_EQ(loaded.kind, rondel::state::Loaded::ok) << loaded.message;
    const rondel::state::Record &r = loaded.record;
    EXPECT_FALSE(r.owner);
    ASSERT_TRUE(r.reading && r.lock_history);
    // Written at the last change: the fourth monitor reading.
    EXPECT_FALSE(r.reading->locked);
    EXPECT_EQ(std::vector<bool>(
                  {r.reading->tuner_lock, r.reading->qpsk_lock, r.reading->viterbi_lock, r.reading->frame_lock}),
              std::vector<bool>({true, false, true, false}));
    EXPECT_EQ(r.reading->agc, 20u);
    EXPECT_FALSE(r.reading->bit_error_rate);
    EXPECT_EQ(r.lock_history->losses, 2u);
    EXPECT_EQ(r.lock_history->unlocked_seconds, 10u);
    ASSERT_EQ(r.lock_history->changes.size(), 4u);
    std::vector<bool> states;
    for (const auto &c : r.lock_history->changes) {
        states.push_back(c.locked);
        EXPECT_GE(c.time, before);
    }
    EXPECT_EQ(states, std::vector<bool>({true, false, true, false}));
    EXPECT_EQ(r.lock_history->last_change, r.lock_history->changes.back().time);
    EXPECT_GE(r.reading->time, r.lock_history->last_change);
}

// The card keeps refusing the lock: attempts after 10 s unlocked, then after
// pauses of 20, 40 and 80 s on the monitor's clock, each on standard error
// and counted; the daemon goes on and standard output is today's.
TEST_P(DaemonTest, RetunesALostLockWithGrowingPauses) {
    const std::string stays_lost = R"("timeline": [{"at": 0, "locked": true}, {"at": 20, "locked": false}])";
    const struct {
        const char *name;
        std::string extra;
        Lines err;
        bool lock_test_samples; // every attempt's lock test reads the status
    } cases[] = {
        {"not locked",
         stays_lost + R"(, "signals": [{"command": "SetTuner", "occurrence": 5, "signal": "SIGINT"}])",
         {"rondel: lock lost for 10 s, retuning (attempt 1)",
          "rondel: retune attempt 1: not locked, next attempt in 20 s",
          "rondel: lock lost for 30 s, retuning (attempt 2)",
          "rondel: retune attempt 2: not locked, next attempt in 40 s",
          "rondel: lock lost for 70 s, retuning (attempt 3)",
          "rondel: retune attempt 3: not locked, next attempt in 80 s",
          "rondel: lock lost for 150 s, retuning (attempt 4)",
          "rondel: retune attempt 4: not locked, next attempt in 160 s"},
         true},
        {"tuner setting refused",
         stays_lost + R"(, "refuse": [{"command": "SetTuner", "occurrence": 2}], )" +
             R"("signals": [{"command": "SetTuner", "occurrence": 3, "signal": "SIGINT"}])",
         {"rondel: lock lost for 10 s, retuning (attempt 1)",
          "rondel: retune attempt 1: the tuner could not be set, next attempt in 20 s",
          "rondel: lock lost for 30 s, retuning (attempt 2)",
          "rondel: retune attempt 2: not locked, next attempt in 40 s"},
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        args_ = {"--retune-after", "10", "--metrics", dir_ + "/rondel.prom"};
        write("Rondel.ini", ini);
        write("scenario.json", R"({"virtual_clock": true, "firmware_version": [1, 5], "driver_version": [2, 10],
                                   "mac": [0, 10, 94, 33, 67, 101], )" +
                                   c.extra + "}");
        const Outcome o = finish(start());
        EXPECT_EQ(o.status, 1);
        // The report as the timeline's reading has it, then the one line of the loss.
        ASSERT_EQ(o.out.size(), report.size() + 2);
        EXPECT_EQ(Lines(o.out.begin() + long(report.size()), o.out.end()),
                  Lines({"Tuner UnLocked !!!", "Signal Caught .... Exiting"}));
        EXPECT_EQ(o.err, c.err);
        std::vector<std::string> settings;
        for (const Request &r : o.requests)
            if (r.name == "SetTuner") settings.push_back(r.payload);
        ASSERT_EQ(settings.size(), c.err.size() / 2 + 1);
        for (const std::string &s : settings) EXPECT_EQ(s, settings[0]) << "the same tuning each time";
        // From the card's log: status requests between one attempt's setting
        // and the next (the lock test's samples, then a reading every 5 s),
        // growing by the pause's doubling: 4 readings more, then 8.
        std::vector<long> between;
        for (const Request &r : o.requests) {
            if (r.name == "SetTuner") between.push_back(0);
            else if (r.name == "GetTuner" && !between.empty()) ++between.back();
        }
        if (c.lock_test_samples) {
            ASSERT_EQ(between.size(), 5u);
            EXPECT_EQ(between[2] - between[1], 4) << "20 s, then 40 s";
            EXPECT_EQ(between[3] - between[2], 8) << "40 s, then 80 s";
        }
        ASSERT_GE(o.requests.size(), release_all.size());
        EXPECT_EQ(names(std::vector<Request>(o.requests.end() - long(release_all.size()), o.requests.end())),
                  release_all);
        EXPECT_EQ(samples(slurp(dir_ + "/rondel.prom"))["rondel_retunes_total"], std::to_string(c.err.size() / 2));
    }
}

// A retune that finds the lock: the next reading prints the regain as the
// monitor always did; a later loss starts the attempts and pauses over.
TEST_P(DaemonTest, RetuneThatLocksStartsTheNextLossOver) {
    const std::string L = "[1, 1, 1, 1, 3, 128, 0, 8]", U = "[0, 0, 0, 0, 3, 20, 0, 0]";
    std::string status = "[{\"status\": [2, 1, 1, 1, 3, 128, 0, 8], \"times\": 4}";
    // Three unlocked readings, the retune's three lock samples locked, a
    // locked reading, then three unlocked readings and a retune that is not.
    for (const std::string &r : {U, U, U, L, L, L, L, U, U, U, U, U, U}) status += ", " + r;
    status += "]";
    args_ = {"--retune-after=10"};
    const Outcome o = run(ini, scenario(sigint_after_status(17), status));
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, report_upto(report.size(), {"Tuner UnLocked !!!", "Tuner Locked !!!", "Tuner UnLocked !!!",
                                                 "Signal Caught .... Exiting"}));
    EXPECT_EQ(o.err, Lines({"rondel: lock lost for 10 s, retuning (attempt 1)", "rondel: retune attempt 1: locked",
                            "rondel: lock lost for 10 s, retuning (attempt 1)",
                            "rondel: retune attempt 1: not locked, next attempt in 20 s"}));
    const Lines retune = {"SetTuner", "GetTuner", "GetTuner", "GetTuner"};
    EXPECT_EQ(names(o.requests),
              concat(bring_up, concat(Lines(3, "GetTuner"),
                                      concat(retune, concat(Lines(4, "GetTuner"), concat(retune, release_all))))));
}

// A command line the daemon does not take ends it with status 64 and one
// line on stderr, before the banner and without the card (none is loaded);
// the edges it takes let a --version after them answer.
TEST(DaemonOptions, RefusedCommandLinesEndBeforeTheCard) {
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "rondel: unknown option --bogus (see rondel --help)"},
        {{"-x", "--help"}, "rondel: unknown option -x (see rondel --help)"},
        {{"--metrics"}, "rondel: --metrics needs a file name (see rondel --help)"},
        {{"--metrics="}, "rondel: --metrics needs a file name (see rondel --help)"},
        {{"--retune-after", "0"},
         "rondel: --retune-after needs a whole number of seconds from 1 to 86400, not \"0\" (see rondel --help)"},
        {{"--retune-after=86401"},
         "rondel: --retune-after needs a whole number of seconds from 1 to 86400, not \"86401\" (see rondel --help)"},
        {{"--retune-after", "-5"},
         "rondel: --retune-after needs a whole number of seconds from 1 to 86400, not \"-5\" (see rondel --help)"},
        {{"--retune-after", "30s"},
         "rondel: --retune-after needs a whole number of seconds from 1 to 86400, not \"30s\" (see rondel --help)"},
        {{"--metrics", "m.prom", "--retune-after"},
         "rondel: --retune-after needs a whole number of seconds from 1 to 86400 (see rondel --help)"},
        {{"--metricsx=m.prom"}, "rondel: unknown option --metricsx=m.prom (see rondel --help)"},
        // The edges that are taken: --version after them answers.
        {{"--retune-after", "86400", "--version"}, ""},
        {{"--retune-after=1", "--metrics=m.prom", "--version"}, ""},
        {{"word", "--metrics", "-", "--version"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        int out[2], err[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe(err), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        std::string exe = RONDEL_EXE;
        std::vector<std::string> args = c.args;
        std::vector<char *> argv = {exe.data()};
        for (std::string &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char *envp[] = {nullptr};
        pid_t pid = -1;
        ASSERT_EQ(posix_spawn(&pid, RONDEL_EXE, &actions, nullptr, argv.data(), envp), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        int status = -1;
        waitpid(pid, &status, 0);
        std::string text, message;
        char buffer[1024];
        for (ssize_t n; (n = read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, std::size_t(n));
        for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;) message.append(buffer, std::size_t(n));
        close(out[0]);
        close(err[0]);
        if (c.message.empty()) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            EXPECT_EQ(text, "rondel 2.01\n");
            EXPECT_EQ(message, "");
            continue;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 64) << status;
        EXPECT_EQ(text, "");
        EXPECT_EQ(message, c.message + "\n");
    }
}

// A free TCP port on the loopback (bound, read, closed).
int free_port() {
    rondel::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        ::getsockname(s.get(), reinterpret_cast<sockaddr *>(&a), &length) != 0)
        return -1;
    return ntohs(a.sin_port);
}

// GET /metrics from 127.0.0.1:port: the body, or nothing when no answer came.
std::optional<std::string> scrape(int port) {
    rondel::unique_fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s.get(), reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) return std::nullopt;
    const std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::write(s.get(), request.data(), request.size()) != ssize_t(request.size())) return std::nullopt;
    std::string answer;
    char buffer[8192];
    for (ssize_t n; (n = ::read(s.get(), buffer, sizeof buffer)) > 0;) answer.append(buffer, std::size_t(n));
    if (answer.rfind("HTTP/1.0 200", 0) != 0 && answer.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
    const auto body = answer.find("\r\n\r\n");
    return body == std::string::npos ? std::nullopt : std::optional<std::string>(answer.substr(body + 4));
}

// The way an operator runs it: node_exporter's textfile collector serves the
// daemon's file on the loopback; a scrape after each status request of a
// lock-lost timeline (on the virtual clock) sees rondel_locked go 1, 0, 1,
// and rondel_up 0 once the daemon has ended.
TEST_P(PreloadedEmulatorDaemonTest, NodeExporterServesTheLockGoingAndComingBack) {
#ifndef NODE_EXPORTER_EXE
    GTEST_SKIP() << "prometheus-node-exporter is not installed (tools/install-deps installs it)";
#else
    const std::string textfiles = dir_ + "/textfile";
    ASSERT_EQ(mkdir(textfiles.c_str(), 0755), 0);
    const int port = free_port();
    ASSERT_GT(port, 0);
    const std::string exporter_log = dir_ + "/exporter.log";
    std::vector<std::string> exporter_args = {NODE_EXPORTER_EXE, "--collector.disable-defaults", "--collector.textfile",
                                              "--collector.textfile.directory=" + textfiles,
                                              "--web.listen-address=127.0.0.1:" + std::to_string(port)};
    std::vector<char *> exporter_argv;
    for (std::string &a : exporter_args) exporter_argv.push_back(a.data());
    exporter_argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, exporter_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t exporter = -1;
    char *no_env[] = {nullptr};
    ASSERT_EQ(posix_spawn(&exporter, NODE_EXPORTER_EXE, &actions, nullptr, exporter_argv.data(), no_env), 0);
    posix_spawn_file_actions_destroy(&actions);
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } reaper{exporter};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!scrape(port) && std::chrono::steady_clock::now() < deadline) usleep(20'000);
    ASSERT_TRUE(scrape(port)) << "node_exporter does not answer: " << slurp(exporter_log);

    // The scenario's timeline: locked, lost at 20 s, back at 30 s.
    write("Rondel.ini", ini);
    std::string stops;
    constexpr int reads = 24;
    for (int n = 1; n < reads; ++n)
        stops += R"({"command": "GetTuner", "occurrence": )" + std::to_string(n) + R"(, "signal": "SIGSTOP"}, )";
    write("scenario.json", R"({"virtual_clock": true, "firmware_version": [1, 5], "driver_version": [2, 10],
        "mac": [0, 10, 94, 33, 67, 101],
        "timeline": [{"at": 0, "locked": true}, {"at": 20, "locked": false}, {"at": 30, "locked": true}],
        "signals": [)" + stops +
                               R"({"command": "GetTuner", "occurrence": )" + std::to_string(reads) +
                               R"(, "signal": "SIGINT"}]})");
    args_ = {"--metrics", textfiles + "/rondel.prom"};
    Child child = start();
    std::vector<std::string> seen;
    for (int n = 1; n < reads; ++n) {
        ASSERT_TRUE(stopped(child.pid)) << "status request " << n;
        const auto body = scrape(port);
        ASSERT_TRUE(body) << "no scrape after status request " << n;
        auto s = samples(*body);
        if (s.count("rondel_locked")) {
            EXPECT_EQ(s["rondel_up"], "1");
            if (seen.empty() || seen.back() != s["rondel_locked"]) seen.push_back(s["rondel_locked"]);
        }
        kill(child.pid, SIGCONT);
    }
    const Outcome o = finish(child);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(seen, Lines({"1", "0", "1"}));
    const auto body = scrape(port);
    ASSERT_TRUE(body);
    const auto s = samples(*body);
    EXPECT_EQ(s.count("rondel_up") ? s.at("rondel_up") : "", "0");
    EXPECT_EQ(s.count("rondel_locked"), 0u);
    EXPECT_EQ(s.count("rondel_lock_losses_total") ? s.at("rondel_lock_losses_total") : "", "1");
    // The collector read the file without complaint.
    EXPECT_EQ(s.count("node_textfile_scrape_error") ? s.at("node_textfile_scrape_error") : "", "0");
    std::remove((textfiles + "/rondel.prom").c_str());
    rmdir(textfiles.c_str());
    std::remove(exporter_log.c_str());
#endif
}

// The daemon against a card process, reached both ways.
INSTANTIATE_TEST_SUITE_P(Card, EmulatedDaemonTest, ::testing::Values(CardAt::emulator, CardAt::varo_card),
                         [](const auto &param_info) {
                             return std::string(param_info.param == CardAt::emulator ? "Emulator" : "VaroCard");
                         });

INSTANTIATE_TEST_SUITE_P(Card, PreloadedEmulatorDaemonTest, ::testing::Values(CardAt::emulator),
                         [](const auto &) { return std::string("Emulator"); });

INSTANTIATE_TEST_SUITE_P(Card, InProcessDaemonTest, ::testing::Values(CardAt::in_process),
                         [](const auto &) { return std::string("InProcess"); });

INSTANTIATE_TEST_SUITE_P(Card, DaemonTest, ::testing::Values(CardAt::in_process, CardAt::emulator),
                         [](const auto &param_info) {
                             return std::string(param_info.param == CardAt::emulator ? "Emulator" : "InProcess");
                         });

} // namespace
