// The real varo binary run by the end-to-end tests of every area: under the
// preload library (libovexsim.so) with a scenario per case, or beside an
// emulator process; what it printed, its exit status and the requests the
// simulated card saw. Also the channel files that several areas start from.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collect_outputs.h"
#include "emulator_process.h"
#include "preload_env.h"
#include "schema_check.h"
#include "scratch_dir.h"

namespace varo_run {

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

inline Request parse_request(const std::string &line) {
    std::istringstream in(line);
    std::string code, word;
    Request r;
    in >> code >> r.name;
    while (in >> word && word != "->")
        if (word.rfind("len=", 0) != 0 && word != "null") r.payload += (r.payload.empty() ? "" : " ") + word;
    return r;
}

inline std::string le32(unsigned v) {
    char text[16];
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
    return text;
}

inline std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A locked card with known versions and MAC address on the virtual clock.
inline const std::string locked_card = R"({"virtual_clock": true, "firmware_version": [1, 5], "driver_version": [2, 10],
    "mac": [0, 10, 94, 33, 67, 101], "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]]})";

// The schema of what varo prints for these arguments with --json, or "" without
// --json: the command's words, "varo-channels-show", "varo-status-watch" and the like.
inline std::string schema_of(const Lines &args) {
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
                           words[0] == "pid" || words[0] == "lnb";
    if (two_words && words.size() > 1) name += "-" + words[1];
    if (words[0] == "scan" && std::find(args.begin(), args.end(), "--initial") != args.end()) name += "-initial";
    if (watch) name += "-watch";
    return name;
}

class VaroTest : public ScratchDirTest {
  protected:
    VaroTest() : ScratchDirTest("varo-test") {}

    std::string state_dir() const { return path("state"); }
    void write(const std::string &name, const std::string &bytes) const {
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    /// Files in the test's directory other than the scenario and the log.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename();
            if (name != "scenario.json" && name != "ovexd.log" && name != "state") out.insert(name);
        }
        return out;
    }

    /// Starts varo with actions on the simulated card (or the emulator process
    /// at socket_) and this test's own card-state record; log: the card's
    /// requests go to ovexd.log.
    pid_t spawn(const posix_spawn_file_actions_t &actions, const Lines &args, bool log) {
        std::vector<std::string> env = preload_environment(OVEXSIM_LIB);
        std::erase_if(env, [](const std::string &e) { return e.rfind("RONDEL_STATE_DIR=", 0) == 0; });
        env.push_back("RONDEL_STATE_DIR=" + state_dir());
        if (!socket_.empty()) {
            env.push_back("OVEXSIM_SOCKET=" + socket_); // the card of an emulator process, shared by every run
        } else {
            env.push_back("OVEXSIM_SCENARIO=" + path("scenario.json"));
            if (log) env.push_back("OVEXSIM_LOG=" + path("ovexd.log"));
        }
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
        return pid;
    }

    Outcome run(const Lines &args, const std::string &scenario = locked_card) {
        write("scenario.json", scenario);
        std::remove(path("ovexd.log").c_str());
        int out_pipe[2], err_pipe[2];
        EXPECT_EQ(pipe(out_pipe), 0);
        if (stderr_terminal_) {
            // Standard error on a pseudo-terminal in raw mode: varo draws its
            // progress as on a user's terminal, and every byte comes back as sent.
            err_pipe[0] = posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(err_pipe[0], 0);
            EXPECT_EQ(grantpt(err_pipe[0]), 0);
            EXPECT_EQ(unlockpt(err_pipe[0]), 0);
            err_pipe[1] = open(ptsname(err_pipe[0]), O_RDWR | O_NOCTTY);
            EXPECT_GE(err_pipe[1], 0);
            termios raw{};
            tcgetattr(err_pipe[1], &raw);
            cfmakeraw(&raw);
            tcsetattr(err_pipe[1], TCSANOW, &raw);
        } else {
            EXPECT_EQ(pipe(err_pipe), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]})
            posix_spawn_file_actions_addclose(&actions, fd);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        if (!stdin_from_.empty())
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_from_.c_str(), O_RDONLY, 0);

        const pid_t pid = spawn(actions, args, true);
        posix_spawn_file_actions_destroy(&actions);
        close(out_pipe[1]);
        close(err_pipe[1]);

        Outcome o;
        if (!collect_outputs(out_pipe[0], err_pipe[0], o.out, o.err, std::chrono::seconds(30))) {
            ADD_FAILURE() << "varo did not end";
            kill(pid, SIGKILL);
        }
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

    /// Starts varo without waiting for it (no card needed), its standard error
    /// into the file err_name of the test's directory; returns its process id.
    pid_t start(const Lines &args, const std::string &err_name) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, path(err_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        const pid_t pid = spawn(actions, args, false);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    static int exit_status(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string socket_;           // when set, varo reaches the card of an emulator process there
    bool stderr_terminal_ = false; ///< run() gives varo a terminal as standard error
    std::string stdin_from_;       ///< the file varo reads as standard input, if any
};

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

// make() and two more programs on transponder 1: a name that begins with
// another program's whole name, and a service id that transponder 2 has too.
class NamedChannelsTest : public ChannelFileTest {
  protected:
    std::string make_named() {
        const std::string f = make();
        for (const Lines &s : {Lines{"channels", "add", f, "program", "-T", "1", "--name", "Das Erste HD",
                                     "--video-pid", "0x0200", "--audio-pid", "0x0201", "--service-id", "28110"},
                               Lines{"channels", "add", f, "program", "-T", "1", "--name", "Arte", "--video-pid",
                                     "0x0300", "--audio-pid", "0x0301", "--service-id", "28106"}})
            EXPECT_EQ(run(s).status, 0);
        return f;
    }
};

} // namespace varo_run
