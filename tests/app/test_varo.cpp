// End to end: the real varo binary under the preload library (libovexsim.so),
// a scenario per case; what it printed, its exit status and the requests the
// simulated card saw. Channel formats go through libdvbv5 and back, and the
// dvbv5 file through dvb-format-convert (Debian dvb-tools).
#include <gtest/gtest.h>

#include "preload_env.h"
#include "emulator_process.h"
#include "schema_check.h"

#include "data/ip.h"
#include "data/tun.h"
#include "model/card.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <sched.h>
#include <thread>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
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
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>


#ifndef VARO_EXE
// Runs the varo program as a child process against a simulated card and compares its output, exit
// status and card requests with fixed expectations. Without VARO_EXE a single skipped test stands
// in for them. A fixture gives each test its own temporary directory and card-state record, and
// its run() writes a scenario, starts varo, drains both output streams, reaps the process and
// parses the request log into an Outcome. Runs of one test share that directory, so files and the
// record carry over from one run to the next, and the order of runs within a test matters. Derived
// fixtures add a ready channel file, further named programs, or a longer-lived emulator whose card
// outlasts a single run.
TEST(Varo, NotBuilt) { GTEST_SKIP() << "varo is not built here (CLI11, nlohmann-json or libdvbv5 missing)"; }
#else

namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// One line of the card's log, cut down by parse_request(). The payload holds two hex digits per
// byte with one space between, so n bytes take 3n - 1 characters: the tests cut 11 characters for
// 4 bytes and 50 for 17.
struct Request {
    std::string name;
    std::string payload; // hex bytes as logged
};

// What one run of varo left behind. A child ended by a signal has status 128 plus the signal
// number, so 137 after SIGKILL. The requests are in the order of the log; run() asks for that log
// only when the card is not in an emulator process, so tests that share a card look at output and
// record instead.
struct Outcome {
    int status = -1;
    std::string out, err;
    std::vector<Request> requests;

    // The names alone, duplicates kept and in order, so that comparing them with a list checks
    // both which requests went out and how often.
    Lines names() const {
        Lines n;
        for (const Request &r : requests) n.push_back(r.name);
        return n;
    }
    // Parses the whole output as one document and throws on anything else, so tests check the
    // status first. The output of a watch has a document per line and is split before parsing.
    json doc() const { return json::parse(out); }
    // Gives a pointer into this Outcome, valid as long as the Outcome lives and its list is
    // unchanged, or null when no such request was sent. Tests use the null to show that a step
    // never reached the card.
    const Request *first(const std::string &name) const {
        for (const Request &r : requests)
            if (r.name == name) return &r;
        return nullptr;
    }
};

// Reads a log line word by word: a first word that is dropped, the request's name, then the bytes
// up to the arrow. After the name, "len=2 01 01 -> 0" gives the payload "01 01".
Request parse_request(const std::string &line) {
    std::istringstream in(line);
    std::string code, word;
    Request r;
    in >> code >> r.name;
    // Stops at the arrow, so what the card answered never enters the payload. The length word and
    // the word null are skipped, which leaves an empty payload for a request without data.
    while (in >> word && word != "->")
        if (word.rfind("len=", 0) != 0 && word != "null") r.payload += (r.payload.empty() ? "" : " ") + word;
    return r;
}

// Spells a 32-bit number as the log shows it, low byte first: 27500 is 0x6B6C and becomes "6c 6b
// 00 00". Expected payloads can then be written with readable frequencies and symbol rates.
std::string le32(unsigned v) {
    char text[16];
    // The shift binds tighter than the mask, so each argument is one byte of v. The text takes 11
    // characters and a terminator, which fits the 16 of the buffer.
    std::snprintf(text, sizeof text, "%02x %02x %02x %02x", v & 0xFF, v >> 8 & 0xFF, v >> 16 & 0xFF, v >> 24);
    return text;
}

// Returns every byte of the file, or an empty string when it cannot be opened. Callers use that
// for files that may not be there yet, and for /proc entries, which have to be read to their end
// because they report no size.
std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One firmware image of two sections; its CRC (XMODEM) covers the first, "abc".
std::string firmware_image() {
    // Builds the string from a list of four characters, low byte first; a list keeps the zero
    // bytes, where a C string would end at the first of them.
    auto u32le = [](unsigned v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // The table is five numbers: the section count, then a pair for each section whose second
    // number is its length, 3 and 2. That is 20 bytes, so "abc" starts at offset 20, and with "xy"
    // and the two CRC bytes the image has 27 bytes.
    return u32le(2) + u32le(0) + u32le(3) + u32le(0) + u32le(2) + "abc" + "xy" + "\xD6\x9D";
}
// A firmware file of version 1.05 with that image for both banks.
std::string firmware_file() { return std::string(16, 'H') + "0105" + firmware_image() + firmware_image(); }

// A locked card with known versions and MAC address on the virtual clock.
const std::string locked_card = R"({"virtual_clock": true, "firmware_version": [1, 5], "driver_version": [2, 10],
    "mac": [0, 10, 94, 33, 67, 101], "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]]})";

// A scan with TV, radio and data programs.
std::string scan_card(const std::string &extra = "") {
    // The text in extra is pasted between two members of the object, so it has to end with a comma
    // unless it is empty. One test replaces the virtual clock's member by searching for its exact
    // text, so its spelling and spacing matter too.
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

// After each change of the card, varo asks which card it changed before it
// writes the card-state record.
const std::vector<std::string> identity = {"GetMACAddress", "GetDriverVersion"};
// Takes the list by value and appends the two identity requests: {"SetIPAddress"} becomes three
// names. Commands that read the tuner again after the identity, such as tune, need their lists
// written out in full.
std::vector<std::string> then_identity(std::vector<std::string> names) {
    names.insert(names.end(), identity.begin(), identity.end());
    return names;
}

// The schema of what varo prints for these arguments with --json, or "" without
// --json: the command's words, "varo-channels-show", "varo-status-watch" and the like.
std::string schema_of(const Lines &args) {
    // Options are recognised wherever they stand, because varo takes --json before or after the
    // subcommand.
    bool json_wanted = false, watch = false;
    // Holds the first two arguments that do not begin with a dash. For "status --watch 0.1" the
    // second is the value 0.1, which does no harm: the second word is used only for commands that
    // have two.
    Lines words;
    for (const std::string &a : args) {
        if (a == "--json" || a == "-j") json_wanted = true;
        else if (a == "--watch" || a == "-w") watch = true;
        else if (!a.empty() && a[0] != '-' && words.size() < 2) words.push_back(a);
    }
    // An empty name makes run() skip the schema check, which is how plain text output passes
    // through.
    if (!json_wanted || words.empty()) return "";
    // Channels written to standard output: the report goes to standard error.
    if (words[0] == "channels" && std::find(args.begin(), args.end(), "-") != args.end()) return "";
    std::string name = "varo-" + words[0];
    // Only these commands have a second command word. For the others it is a file or a value:
    // "play FILE 201" checks against varo-play, while "pid release 256" checks against
    // varo-pid-release.
    const bool two_words = words[0] == "channels" || words[0] == "favorites" || words[0] == "firmware" ||
                           words[0] == "pid" || words[0] == "lnb";
    if (two_words && words.size() > 1) name += "-" + words[1];
    // A scan of an initial file reports entries and totals rather than a single transponder's
    // programs, so it has a schema of its own.
    if (words[0] == "scan" && std::find(args.begin(), args.end(), "--initial") != args.end()) name += "-initial";
    if (watch) name += "-watch";
    return name;
}

// Base of the fixtures here. It owns a temporary directory for the life of a test and starts varo
// in two ways: run() waits and collects everything, start() returns at once so that several
// processes can overlap. The protected members switch later runs to an emulator process, to a
// terminal as standard error, or to a file as standard input.
class VaroTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/varo-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override {
        // With an error code the removal reports a failure instead of throwing, so cleaning up
        // cannot turn a passed test into a failed one.
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    std::string path(const std::string &name) const { return dir_ + "/" + name; }
    // The fixture names this directory but does not create it. Tests that plant a record of their
    // own have to create it first.
    std::string state_dir() const { return path("state"); }
    void write(const std::string &name, const std::string &bytes) const {
        // The stream is a temporary and is closed at the end of this statement, so the file is
        // complete before varo starts. Earlier content is replaced.
        std::ofstream(path(name), std::ios::binary) << bytes;
    }
    /// Files in the test's directory other than the scenario and the log.
    std::set<std::string> files() const {
        std::set<std::string> out;
        for (const auto &e : fs::directory_iterator(dir_)) {
            const std::string name = e.path().filename();
            // The scenario, the request log and the record's directory belong to the harness. What
            // remains is what the test or varo made, so a forgotten temporary file shows up here,
            // and so do lock files.
            if (name != "scenario.json" && name != "ovexd.log" && name != "state") out.insert(name);
        }
        return out;
    }

    /// Starts varo with actions on the simulated card (or the emulator process
    /// at socket_) and this test's own card-state record; log: the card's
    /// requests go to ovexd.log.
    pid_t spawn(const posix_spawn_file_actions_t &actions, const Lines &args, bool log) {
        // The environment is built as strings first. The pointers taken from it below stay valid
        // only while this vector is left alone, so additions have to come before that loop.
        std::vector<std::string> env = preload_environment(OVEXSIM_LIB);
        // An inherited setting is removed before the test's own is added: with two entries of one
        // name the first could win, and varo would then read and change a record outside this
        // test.
        std::erase_if(env, [](const std::string &e) { return e.rfind("RONDEL_STATE_DIR=", 0) == 0; });
        env.push_back("RONDEL_STATE_DIR=" + state_dir());
        // Chooses where the card lives. With a socket, runs talk to one card that remembers what
        // earlier runs did to it; otherwise each process gets a fresh card from the scenario file,
        // and only the record and other files survive between runs.
        if (!socket_.empty()) {
            env.push_back("OVEXSIM_SOCKET=" + socket_); // the card of an emulator process, shared by every run
        } else {
            env.push_back("OVEXSIM_SCENARIO=" + path("scenario.json"));
            if (log) env.push_back("OVEXSIM_LOG=" + path("ovexd.log"));
        }
        std::vector<char *> envp;
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        // argv needs the program's own name first; varo's messages are expected to begin with that
        // same word.
        std::vector<std::string> argv_text = {"varo"};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        // An EXPECT and not an ASSERT, since an ASSERT returns without a value and so cannot stand
        // in a function that returns one. The program is given by its path, without a search of
        // PATH.
        EXPECT_EQ(posix_spawn(&pid, VARO_EXE, &actions, nullptr, argv.data(), envp.data()), 0);
        return pid;
    }

    // Runs varo to its end and returns what it did. The scenario is written afresh each time; when
    // socket_ is set it is still written, but varo is pointed at the emulator and the argument has
    // no effect. Everything is gathered before the schema check, so a test still gets the output
    // when that check fails.
    Outcome run(const Lines &args, const std::string &scenario = locked_card) {
        write("scenario.json", scenario);
        // Drops the log of the run before. A varo that sends nothing might write no log, and old
        // requests would then be counted as its own.
        std::remove(path("ovexd.log").c_str());
        int out_pipe[2], err_pipe[2];
        EXPECT_EQ(pipe(out_pipe), 0);
        if (stderr_terminal_) {
            // Standard error on a pseudo-terminal in raw mode: varo draws its
            // progress as on a user's terminal, and every byte comes back as sent.
            err_pipe[0] = posix_openpt(O_RDWR | O_NOCTTY);
            EXPECT_GE(err_pipe[0], 0);
            // The order is fixed by the pseudo-terminal interface: the slave can be opened by name
            // only after its master has been granted and unlocked.
            EXPECT_EQ(grantpt(err_pipe[0]), 0);
            EXPECT_EQ(unlockpt(err_pipe[0]), 0);
            err_pipe[1] = open(ptsname(err_pipe[0]), O_RDWR | O_NOCTTY);
            EXPECT_GE(err_pipe[1], 0);
            termios raw{};
            tcgetattr(err_pipe[1], &raw);
            // Raw mode also turns off output processing, which would send each line end as a
            // carriage return and a newline. Tests count carriage returns as redraws of the
            // progress line, so extra ones would spoil the count.
            cfmakeraw(&raw);
            tcsetattr(err_pipe[1], TCSANOW, &raw);
        } else {
            EXPECT_EQ(pipe(err_pipe), 0);
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child performs these actions in the order they are added: the write ends become its
        // standard output and error first, and the original descriptors are closed after that.
        posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) posix_spawn_file_actions_addclose(&actions, fd);
        // varo works in the test's directory, so arguments such as "c.bin" name files there. This
        // comes before standard input is opened, so a relative stdin_from_ would also be looked up
        // there.
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        // Without a file named here, varo inherits the standard input of the test program.
        if (!stdin_from_.empty()) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_from_.c_str(), O_RDONLY, 0);

        const pid_t pid = spawn(actions, args, true);
        posix_spawn_file_actions_destroy(&actions);
        // The parent has to give up its copies of the write ends. As long as it held them, the
        // streams would never end and the loop below would run into its deadline.
        close(out_pipe[1]);
        close(err_pipe[1]);

        Outcome o;
        // Both streams are watched together. Reading one to its end first could hang: varo would
        // block on a full pipe of the other while the test waits for the first.
        pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
        std::string *into[2] = {&o.out, &o.err};
        // One deadline for the whole run, on a clock that does not jump. Each poll gets only the
        // time that is left, so output that trickles in cannot extend it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        int open_fds = 2;
        while (open_fds > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            // A timeout and a failed poll end alike: the failure is recorded and the child killed,
            // so that the waitpid below returns. The status is then 137.
            if (left.count() <= 0 || poll(fds, 2, int(left.count())) <= 0) {
                ADD_FAILURE() << "varo did not end";
                kill(pid, SIGKILL);
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // A finished stream has descriptor -1, which poll ignores. A hang-up without data
                // has to be read as well, since only that read shows the end and lowers the count.
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                const ssize_t n = read(fds[i].fd, buffer, sizeof buffer); // a terminal ends with EIO
                if (n > 0) {
                    into[i]->append(buffer, std::size_t(n));
                } else {
                    // Reached at the end of the stream or on an error. Setting -1 keeps the
                    // descriptor from being read or closed a second time.
                    close(fds[i].fd);
                    fds[i].fd = -1;
                    --open_fds;
                }
            }
        }
        // Has work to do only after the deadline, when a stream was still open as the loop was
        // left.
        for (auto &f : fds)
            if (f.fd >= 0) close(f.fd);
        int status = 0;
        // Waits only after both streams have ended. The other way round, a child with more output
        // than a pipe holds would never exit.
        waitpid(pid, &status, 0);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // A log that does not exist reads as no lines, and so as no requests.
        std::ifstream log(path("ovexd.log"));
        for (std::string line; std::getline(log, line);) o.requests.push_back(parse_request(line));
        // Every JSON output of every test meets its schema: each key there, none other.
        const std::string schema = schema_of(args);
        // A failure that printed nothing has no document to check. One that did print is held to
        // the schema as well, such as a tune that exits 2 without a lock.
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
        // There is no change of directory among these actions, unlike in run(), so file arguments
        // have to be full paths.
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, path(err_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        // No log is asked for: several processes may run at once and would share one file. The
        // scenario file is not written here either, so the caller makes sure that it exists.
        const pid_t pid = spawn(actions, args, false);
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }
    // Waits for a process from start() and encodes its end as run() does. It has no deadline, and
    // a process id can be given only once, because the wait also removes the child.
    static int exit_status(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // Set by SetUp() without a trailing slash; path() adds one.
    std::string dir_;
    std::string socket_; // when set, varo reaches the card of an emulator process there
    bool stderr_terminal_ = false; ///< run() gives varo a terminal as standard error
    std::string stdin_from_; ///< the file varo reads as standard input, if any
};

// ---- the card ------------------------------------------------------------------------

TEST_F(VaroTest, CardSubcommandsPrintAndSendWhatTheySay) {
    // Each row runs as text and again with --json and has to send the same requests both times.
    // The payloads show the layout: for data PID 0x1ff0 the bytes f0 1f are the PID, low byte
    // first, 05 the encapsulation asked for as sagem, and 20 00 the PMT PID. In the last tune row
    // 40 5d c6 00 is 13000000 kHz, 30 75 00 00 is 30000, and the final 10 is DiSEqC port 16.
    const struct {
        Lines args;
        Lines requests;        // names, in order
        std::string payload;   // of the first request, "" for no check
        std::string stdout_has;
    } cases[] = {
        {{"info"}, {"GetFirmwareVersion", "GetDriverVersion", "GetMACAddress"}, "", "MAC address:      00:0a:5e:21:43:65"},
        {{"status"}, {"GetTuner"}, "", "BER:          3.0e-06"},
        {{"pid", "add", "0x1ff0", "-e", "sagem", "--pmt-pid", "0x20"}, then_identity({"SetNetworkPID"}), "f0 1f 05 00 00 00 00 00 20 00",
         "Registered data PID 0x1FF0 (sagem)"},
        {{"pid", "add", "8191"}, then_identity({"SetNetworkPID"}), "ff 1f 03 00 00 00 00 00 00 00", "0x1FFF (mpe)"},
        {{"pid", "release-all"}, then_identity({"ReleaseAllNetworkPID"}), "", "Released all"},
        {{"ip", "192.168.1.2"}, then_identity({"SetIPAddress"}), "c0 a8 01 02", "192.168.1.2"},
        {{"filter", "mac"}, then_identity({"SetIPorMACfiltering"}), "01", "MAC"},
        {{"filter", "IP"}, then_identity({"SetIPorMACfiltering"}), "00", "IP"},
        {{"audio", "--pid", "0x101", "--volume", "10", "--mute", "on", "--mode", "2"},
         {"SetAudioPID", "SetAudioControl", "GetVideoMode"}, "01 01", "Video mode: PAL"},
        {{"reset"}, then_identity({"ResetBoard"}), "", "Board reset"},
                // Every range on its edge is accepted.
        {{"tune", "-f", "10000", "-s", "1000", "-p", "H", "-d", "0"},
         {"SetTuner", "GetTuner", "GetTuner", "GetTuner", "GetMACAddress", "GetDriverVersion", "GetTuner"},
         "40 be a1 00 80 96 98 00 e8 03 00 00 02 01 01 00 00", "Locked on 10000.000 MHz H 1000 kSym/s"},
        {{"tune", "-f", "13000", "-s", "30000", "-p", "V", "-d", "16"},
         {"SetTuner", "GetTuner", "GetTuner", "GetTuner", "GetMACAddress", "GetDriverVersion", "GetTuner"},
         "40 be a1 00 40 5d c6 00 30 75 00 00 01 01 01 00 10", "Locked on 13000.000 MHz V 30000 kSym/s"},
        {{"audio", "--pid", "0x1FFE"}, {"SetAudioPID", "GetVideoMode"}, "fe 1f", "Audio PID:  0x1FFE"},
        {{"audio", "--pid", "1"}, {"SetAudioPID", "GetVideoMode"}, "01 00", "Audio PID:  0x0001"},
        {{"ip", "255.255.255.255"}, then_identity({"SetIPAddress"}), "ff ff ff ff", "255.255.255.255"},
        {{"ip", "0.0.0.0"}, then_identity({"SetIPAddress"}), "00 00 00 00", "0.0.0.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_NE(o.out.find(c.stdout_has), std::string::npos) << o.out;
        EXPECT_EQ(o.names(), c.requests);
        // Only as many characters are compared as the row gives, so a row may leave out the rest
        // of a longer structure. The test for emptiness keeps a run without requests from indexing
        // past the list.
        if (!c.payload.empty() && !o.requests.empty()) {
            EXPECT_EQ(o.requests[0].payload.substr(0, c.payload.size()), c.payload);
        }
        Lines with_json = c.args;
        with_json.push_back("--json");
        // run() picks the schema from the arguments, so adding the flag is all it takes to check
        // the document.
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

    // The table looks only at the first request's bytes. Here the second is checked: volume 10,
    // mute on and video mode 2 become 0a 01 02.
    const Outcome audio = run({"audio", "--pid", "0x101", "--volume", "10", "--mute", "on", "--mode", "2"});
    ASSERT_EQ(audio.requests.size(), 3u);
    EXPECT_EQ(audio.requests[1].payload, "0a 01 02");
}

// Checks the values under the keys, which a schema alone cannot do. The status part also shows
// that text lock flags, the error rate and the overall lock come from the last reading taken, not
// from the first.
TEST_F(VaroTest, JsonOutputHasTheFixedKeys) {
    const Outcome info = run({"info", "--json"});
    ASSERT_EQ(info.status, 0) << info.err;
    const json i = info.doc();
    EXPECT_EQ(i.at("firmware_version"), "1.05");
    EXPECT_EQ(i.at("driver_version"), "2.10");
    EXPECT_EQ(i.at("mac_address"), "00:0a:5e:21:43:65");
    // Compares whole documents, so moving the flag may change nothing in the output.
    EXPECT_EQ(run({"--json", "info"}).doc(), i) << "the flag goes before or after the subcommand";

    // Lock bytes that differ, FEC 3 = 3/4, raw error 0x12 0x34 = 2e-3.
    const Outcome status = run({"status", "--json"}, R"({"virtual_clock": true,
        "tuner_status": [[255, 255, 255, 255, 0, 0, 255, 255], [1, 0, 1, 1, 3, 77, 18, 52]]})");
    ASSERT_EQ(status.status, 0) << status.err;
    const json s = status.doc();
    // The second reading's lock bytes are 1, 0, 1, 1: each flag is reported by itself, and one
    // that is missing is enough to make the overall lock false.
    EXPECT_EQ(s.at("tuner_lock"), true);
    EXPECT_EQ(s.at("qpsk_lock"), false);
    EXPECT_EQ(s.at("viterbi_lock"), true);
    EXPECT_EQ(s.at("frame_lock"), true);
    EXPECT_EQ(s.at("locked"), false);
    EXPECT_EQ(s.at("fec_rate"), "3/4");
    EXPECT_EQ(s.at("agc"), 77);
    EXPECT_EQ(s.at("bit_error_rate"), nullptr) << "measured, yet not locked: no figure";
    EXPECT_EQ(status.names(), Lines({"GetTuner", "GetTuner"})) << "a reading not measured yet is read again";
}

// Follows the options of tune into the bytes of the SetTuner request, and then the lock result
// into the exit status: 0 when locked, 2 when not, 1 when the card refuses the request.
TEST_F(VaroTest, TuneSendsTheSettingAndExitsByLock) {
    // A setting is three 32-bit numbers, oscillator, frequency and symbol rate, followed by five
    // single bytes. The rows show these to be polarization (1 vertical, 2 horizontal), high band,
    // LNB power, tone burst and DiSEqC port: "02 00 00 02 03" is horizontal, low band, power off,
    // burst B, port 3.
    const struct {
        Lines args;
        std::string setting; // the 17 meaningful bytes of the tuner setting
        const char *band;    // what --json reports: the band and oscillator sent
        unsigned oscillator_khz;
    } cases[] = {
        // Universal LNB: 11778 MHz lies in the high band (10600 MHz); vertical = 1.
        {{"tune", "-f", "11778", "-s", "27500", "-p", "V"},
         le32(10600000) + " " + le32(11778000) + " " + le32(27500) + " 01 01 01 00 00", "high", 10600000},
        // 11.5 GHz lies in the low band (9750 MHz).
        {{"tune", "--frequency", "11500.5", "--symbolrate", "22000", "--alignment", "h", "--tone-burst", "B",
          "--diseqc-port", "3", "--lnb-power", "off"},
         le32(9750000) + " " + le32(11500500) + " " + le32(22000) + " 02 00 00 02 03", "low", 9750000},
        // A fixed oscillator with its band as given.
        {{"tune", "-f", "12000", "-s", "27500", "-p", "H", "-l", "10750", "-b", "high"},
         le32(10750000) + " " + le32(12000000) + " " + le32(27500) + " 02 01 01 00 00", "high", 10750000},
        {{"tune", "-f", "12000", "-s", "27500", "-p", "H", "-l", "10750"},
         le32(10750000) + " " + le32(12000000) + " " + le32(27500) + " 02 00 01 00 00", "low", 10750000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.back());
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_FALSE(o.requests.empty());
        EXPECT_EQ(o.requests[0].name, "SetTuner");
        // 17 bytes are 17 x 3 - 1 = 50 characters. What follows them in the request is not
        // compared.
        EXPECT_EQ(o.requests[0].payload.substr(0, 50), c.setting);
        EXPECT_NE(o.out.find("Locked"), std::string::npos);
        Lines json_args = c.args;
        json_args.push_back("--json");
        const Outcome j = run(json_args);
        ASSERT_EQ(j.status, 0) << j.err;
        // The reported band has to agree with the bytes sent, so a user can see what the automatic
        // choice was.
        EXPECT_EQ(j.doc().at("lnb").at("band"), c.band);
        EXPECT_EQ(j.doc().at("lnb").at("local_oscillator_khz"), c.oscillator_khz);
    }

    // Two of the four lock bytes are 0. The command did its work and prints its document, yet the
    // status tells a script that there is no signal.
    const Outcome unlocked = run({"tune", "-f", "11778", "-s", "27500", "-p", "V", "--json"},
                                 R"({"virtual_clock": true, "tuner_status": [[1, 1, 0, 0, 2, 10, 0, 8]]})");
    EXPECT_EQ(unlocked.status, 2);
    EXPECT_EQ(unlocked.doc().at("locked"), false);

    // A refusal is a failure of the card call and not a missing lock, so the status is 1 and the
    // message names the operation.
    const Outcome refused = run({"tune", "-f", "11778", "-s", "27500", "-p", "V"},
                                R"({"virtual_clock": true, "refuse": [{"command": "SetTuner"}]})");
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("Varo_TunerLockTest failed"), std::string::npos) << refused.err;
}

// The settings of the daemon's file have to reach the card just as if they were given as options.
// The file may be named in full, by its directory, or by its bare name in the current directory.
TEST_F(VaroTest, TuneReadsRondelIniWithTheDaemonsReader) {
    fs::create_directory(path("etc"));
    write("etc/Rondel.ini", "Frequency = 11725\nSymbolRate = 27500\nLocalOscillator = 10750\nAlignment = H\n"
                            "LNBHigh = 0\nLNBPower = 1\nToneBurst = 2\nDiseqcPort = 0\nDataPID = 1ff0, 3\n"
                            "MACFilter = 1\n");
    // A second copy with the same content serves two purposes: it is the bare-name case, and it
    // stays as the unchanged text from which the variant with a fraction is made below.
    write("Rondel.ini", read_text(path("etc/Rondel.ini")));
    // A bare name is a file in the current directory (the test's), not beside varo.
    for (const std::string &given : {path("etc/Rondel.ini"), path("etc"), std::string("Rondel.ini")}) {
        const Outcome o = run({"tune", "--config", given});
        EXPECT_EQ(o.status, 0) << o.err;
        ASSERT_FALSE(o.requests.empty());
        // The five last bytes follow the file: horizontal 2, LNBHigh 0, LNBPower 1, ToneBurst 2,
        // DiseqcPort 0.
        EXPECT_EQ(o.requests[0].payload.substr(0, 50),
                  le32(10750000) + " " + le32(11725000) + " " + le32(27500) + " 02 00 01 02 00");
    }
    // The daemon's rule, not a rounding of varo's own: 11725.3 in single
    // precision times 1000, truncated, as rondel sends it.
    write("etc/Rondel.ini", read_text(path("Rondel.ini")).replace(0, 17, "Frequency = 11725.3"));
    // The text replaced just before is 17 characters, exactly "Frequency = 11725", so the other
    // lines of the file stay as they were.
    const Outcome fraction = run({"tune", "--config", path("etc")});
    EXPECT_EQ(fraction.status, 0) << fraction.err;
    ASSERT_FALSE(fraction.requests.empty());
    // The nearest single-precision number to 11725.3 is about 11725.2998. Times 1000 and cut to a
    // whole number that is 11725299, one kHz below what rounding would give.
    EXPECT_EQ(fraction.requests[0].payload.substr(0, 50),
              le32(10750000) + " " + le32(11725299) + " " + le32(27500) + " 02 00 01 02 00");

    write("etc/Rondel.ini", "Frequency = 9000\n");
    // A limit broken inside the file is reported with the file and its line and exits 1, not 64:
    // the command line itself was in order. It is found before anything goes to the card.
    const Outcome bad = run({"tune", "-c", path("etc/Rondel.ini")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err, "varo: Frequency out of limits in " + path("etc") + "/Rondel.ini line 1\n");
    EXPECT_TRUE(bad.requests.empty());

    // Here the command line is at fault, and that is noticed before the content of the file
    // matters: the same file alone gave status 1.
    const Outcome both = run({"tune", "-c", path("etc/Rondel.ini"), "-f", "11000"});
    EXPECT_EQ(both.status, 64) << "--config excludes the tuning options";
    const Outcome other_name = run({"tune", "-c", path("scenario.json")});
    EXPECT_EQ(other_name.status, 64);
}

// ---- bad command lines and an absent card -------------------------------------------------

TEST_F(VaroTest, UsageErrorsExit64AndSendNothing) {
    // Many rows sit just past an edge that another test accepts: PID 0x2000 and 8192 are the first
    // beyond 13 bits, 9999.999 and 13000.001 MHz are 1 kHz outside the range, and 999 and 30001
    // kSym/s are one step outside. The four addresses with 256 try each position in turn.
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
        std::string line;
        for (const auto &a : args) line += a + " ";
        SCOPED_TRACE(line);
        // Runs on the default card, which is present and would answer. An empty request list
        // therefore means that varo refused the arguments by itself.
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.out, "");
        // The message has to begin the error text, with the usage after it, and standard output
        // stays empty so that a pipe receives nothing.
        EXPECT_EQ(o.err.rfind("varo: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find("Usage: varo"), std::string::npos) << o.err;
        EXPECT_TRUE(o.requests.empty());
    }
    // Asking for the version or for help is not an error, so both exit 0 and print to standard
    // output.
    const Outcome version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "varo " RONDEL_VERSION "\n");
    const Outcome help = run({"channels", "add", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("transponder"), std::string::npos);
}

// Fixes the first line of each message word for word: misspelt commands with the nearest
// suggestion, missing or repeated values, and options that need or exclude one another. The
// wording is part of the interface, so a change in the parser library that altered it would show
// here.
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
        {{"status", "--utc"}, "varo: --utc goes with --watch"},
        {{"status", "--log", "x.log"}, "varo: --log goes with --watch"},
        {{"status", "--exit-on-loss"}, "varo: --exit-on-loss goes with --watch"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first_line);
        const Outcome o = run(row.args);
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.out, "");
        // Only the first line is compared, since the usage text follows it.
        EXPECT_EQ(o.err.substr(0, o.err.find('\n')), row.first_line);
        EXPECT_TRUE(o.requests.empty());
    }
    // The floor of the watch period itself is accepted; 0.099 above is not.
    const Outcome floor = run({"status", "--watch", "0.1", "-n", "2"});
    EXPECT_EQ(floor.status, 0) << floor.err;
    // With parentheses this builds a list of two equal names, one for each reading counted.
    EXPECT_EQ(floor.names(), Lines(2, "GetTuner"));
}

// Holds three ways of asking for help to the same text: "help", "--help" alone, and "help X"
// against "X --help". It also requires that values are shown under names of their own, such as
// MHZ, and not under the parser's type names.
TEST_F(VaroTest, HelpNamesEveryValueAndTheExitStatuses) {
    const Outcome top = run({"help"});
    EXPECT_EQ(top.status, 0);
    EXPECT_EQ(top.out, run({"--help"}).out);
    for (const char *says : {"Exit status: 0 done, 1 failed, 2 not locked, 10 to 14 a condition net check found",
                             "64 usage, 65 bad file, 69 no card", "130 interrupted", "Ctrl-C", "exits 130", "A second Ctrl-C ends varo at once"})
        EXPECT_NE(top.out.find(says), std::string::npos) << says;
    // Each entry is the list of words that follow help. Those with three words name a kind of
    // entry under "channels add".
    const Lines commands[] = {
        {"info"}, {"tune"}, {"status"}, {"pid", "add"}, {"pid", "release"}, {"ip"}, {"filter"}, {"scan"},
        {"play"}, {"stop"}, {"audio"}, {"firmware", "version"}, {"firmware", "upgrade"},
        {"channels", "show"}, {"channels", "add"}, {"channels", "add", "program"}, {"channels", "add", "data"},
        {"channels", "add", "transponder"}, {"channels", "remove"}, {"channels", "export"}, {"channels", "import"},
        {"favorites", "add"}, {"favorites", "remove"}, {"favorites", "show"}, {"lnb", "list"}};
    for (const Lines &words : commands) {
        SCOPED_TRACE(words.back());
        Lines args = {"help"};
        args.insert(args.end(), words.begin(), words.end());
        const Outcome h = run(args);
        EXPECT_EQ(h.status, 0) << h.err;
        Lines with_help = words;
        // On a real command line the file stands between "add" and the kind, so a placeholder is
        // put at index 2: "channels add c.bin program --help". The help form has no place for a
        // file.
        if (words.size() == 3) with_help.insert(with_help.begin() + 2, "c.bin"); // channels add FILE program
        with_help.push_back("--help");
        EXPECT_EQ(h.out, run(with_help).out) << "varo help X is varo X --help";
        // Each word is searched with a leading space, as the parser would print it after an
        // option's name.
        for (const char *parser_word : {" TEXT", " UINT", " INT", " FLOAT", " VALUE"})
            EXPECT_EQ(h.out.find(parser_word), std::string::npos) << parser_word << " in\n" << h.out;
    }
    const std::string tune = run({"help", "tune"}).out;
    for (const char *name : {"--frequency MHZ", "--symbol-rate,--symbolrate KSYMS", "--config FILE"})
        EXPECT_NE(tune.find(name), std::string::npos) << name;
    EXPECT_NE(run({"help", "status"}).out.find("--watch SECONDS"), std::string::npos);
    EXPECT_NE(run({"help", "pid", "add"}).out.find("--pmt-pid PID"), std::string::npos);
    const std::string scan = run({"help", "scan"}).out;
    for (const char *name : {"--lnb NAME", "--initial FILE", "--keep-partial"})
        EXPECT_NE(scan.find(name), std::string::npos) << name;
}

// An absent card has a status of its own, 69, so that scripts can tell it from a card that is
// there but fails, which gives 1. The commands cover reading, tuning, registering, resetting and
// scanning.
TEST_F(VaroTest, AbsentCardExits69NamingTheInterface) {
    for (const Lines &args : {Lines{"info"}, Lines{"status", "--json"}, Lines{"tune", "-f", "11000", "-s", "27500", "-p", "H"},
                              Lines{"pid", "add", "100"}, Lines{"reset"}, Lines{"scan"}}) {
        SCOPED_TRACE(args[0]);
        const Outcome o = run(args, R"({"present": false})");
        EXPECT_EQ(o.status, 69);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("ovexd is absent"), std::string::npos) << o.err;
        // One line end means one message: neither the usage text nor a second error follows.
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << "one line";
    }
    // A card that is there but refuses is an ordinary failure.
    const Outcome refused = run({"info"}, R"({"refuse": [{"command": "GetDriverVersion"}]})");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "varo: Varo_GetDriverVersion failed\n");
}

// ---- status: watch and Prometheus -----------------------------------------------------------

TEST_F(VaroTest, WatchPrintsALinePerReadingAndMarksLockChanges) {
    // Four readings, of which the second and third are unlocked. The marker belongs to a change
    // and not to a state, so it is expected on the second line and the fourth, but not on the
    // third.
    const std::string card = R"({"virtual_clock": true, "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8],
        [0, 1, 1, 1, 3, 20, 0, 8], [0, 1, 1, 1, 3, 20, 0, 8], [1, 1, 1, 1, 3, 128, 0, 8]]})";
    const Outcome o = run({"status", "--watch", "0.1", "--count", "4"}, card);
    ASSERT_EQ(o.status, 0) << o.err;
    Lines lines;
    std::istringstream in(o.out);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_EQ(lines.size(), 4u) << o.out;
    EXPECT_NE(lines[0].find("locked "), std::string::npos);
    // The first reading has nothing before it to differ from, so it carries no marker even though
    // it is locked.
    EXPECT_EQ(lines[0].find("<-"), std::string::npos);
    EXPECT_NE(lines[1].find("NOT LOCKED"), std::string::npos);
    EXPECT_NE(lines[1].find("<- lock lost"), std::string::npos);
    EXPECT_EQ(lines[2].find("<-"), std::string::npos);
    EXPECT_NE(lines[3].find("<- lock gained"), std::string::npos);

    const Outcome j = run({"status", "--watch", "0.1", "--count", "4", "--json"}, card);
    // Each line is a document of its own, so they are parsed one by one; doc() would fail on the
    // second.
    std::istringstream jin(j.out);
    std::vector<json> docs;
    for (std::string l; std::getline(jin, l);) docs.push_back(json::parse(l));
    ASSERT_EQ(docs.size(), 4u);
    EXPECT_EQ(docs[1].at("locked"), false);
    EXPECT_EQ(docs[0].at("lock_changed"), false);
    EXPECT_EQ(docs[1].at("lock_changed"), true);
    EXPECT_EQ(docs[2].at("lock_changed"), false);
    // The time is in UTC with a trailing Z. Only its form is checked, since its value depends on
    // when the test runs.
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
    // The key is the name with its label text as written, so a labelled sample is found under
    // varo_interface_receive_bytes_total{interface="ovexd"}, quotes and braces included.
    std::map<std::string, double> samples;
    std::map<std::string, std::string> types;
    std::set<std::string> helped;
    const std::regex name_re("[a-zA-Z_:][a-zA-Z0-9_:]*");
    std::istringstream in(text);
    std::string line;
    int number = 0;
    // An empty text counts as an error, so a file that was never written cannot pass. The loop
    // below runs only while error is empty: callers have to hand in an empty string, and the first
    // problem found is the one reported.
    if (text.empty() || text.back() != '\n') error = "the text does not end with a line end";
    while (error.empty() && std::getline(in, line)) {
        ++number;
        const std::string where = "line " + std::to_string(number) + ": ";
        std::smatch m;
        if (std::regex_match(line, m, std::regex("# HELP ([^ ]+) (.+)"))) {
            // insert() tells whether the name is new, so a second HELP for the same metric is an
            // error too.
            if (!std::regex_match(m[1].str(), name_re) || !helped.insert(m[1]).second) error = where + "bad HELP";
        } else if (std::regex_match(line, m, std::regex("# TYPE ([^ ]+) (counter|gauge|histogram|summary|untyped)"))) {
            // The type has to come once and before the metric's samples. With labels the samples
            // are stored under longer keys, so this order check sees only samples without labels.
            if (!std::regex_match(m[1].str(), name_re) || types.count(m[1]) || samples.count(m[1]))
                error = where + "bad or late TYPE";
            types[m[1]] = m[2];
        } else if (std::regex_match(line, m, std::regex(R"(([^ {]+)(\{[a-z_]+="[^"]*"(,[a-z_]+="[^"]*")*\})? ([^ ]+))"))) {
            // Group 1 is the name, 2 the whole label part or nothing, 4 the value. Group 3 is only
            // the repeated inner part of the labels and is not used.
            const std::string name = m[1], value_text = m[4];
            char *end = nullptr;
            // strtod stops at the first character it cannot use; anything other than the end of
            // the text there makes the value malformed.
            const double value = std::strtod(value_text.c_str(), &end);
            if (!std::regex_match(name, name_re)) error = where + "bad name";
            else if (*end != '\0' || value_text.empty()) error = where + "bad value";
            else if (!types.count(name)) error = where + "sample without TYPE";
            else if (!samples.emplace(name + m[2].str(), value).second) error = where + "repeated sample";
        } else {
            error = where + "not a Prometheus line: " + line;
        }
    }
    return samples;
}

// Follows the metrics file through its states: locked, unlocked without an error rate, card lost
// during a watch, card never there, and a path that cannot be written. After each one the file has
// to describe the present state only.
TEST_F(VaroTest, PrometheusFileIsWellFormedAndReplacedWhole) {
    const std::string prom = path("varo.prom");
    // Puts other content in place first. Were the file appended to or only partly overwritten,
    // this line would remain and the strict reader would reject it.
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
    // The code rate is given as a number, so 3/4 becomes 0.75.
    EXPECT_DOUBLE_EQ(samples.at("varo_fec_rate_ratio"), 0.75);
    EXPECT_EQ(samples.at("varo_agc"), 128);
    EXPECT_DOUBLE_EQ(samples.at("varo_bit_error_rate"), 3e-6);
    // Lists the whole directory, since a temporary file used for the replacement would lie beside
    // the target.
    EXPECT_EQ(files(), std::set<std::string>({"varo.prom"})) << "no temporary file left";

    // Unlocked and not yet measured: no error rate sample, locked 0.
    const Outcome u = run({"status", "--prometheus", prom},
                          R"({"virtual_clock": true, "tuner_status": [[0, 0, 0, 0, 1, 3, 255, 255]]})");
    // An unlocked tuner is a valid answer of status, so the exit is 0, unlike for tune.
    ASSERT_EQ(u.status, 0) << u.err;
    const auto s2 = parse_prometheus(read_text(prom), error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(s2.at("varo_locked"), 0);
    // The sample is left out rather than written as 0, which a reader of the metrics would take
    // for a perfect signal.
    EXPECT_EQ(s2.count("varo_bit_error_rate"), 0u);

    // The card vanishes at the second reading of a watch: the file says so
    // (varo_up 0) and keeps no reading of before; with --exit-on-loss varo
    // ends with 69 there, without it the count ends while the card is away.
    const std::string vanishing = R"({"virtual_clock": true, "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]],
        "refuse": [{"command": "GetTuner", "occurrence": 2, "error": -19}, {"command": "GetTuner", "occurrence": 3, "error": -19}]})";
    for (const Lines &args : {Lines{"status", "--watch", "0.1", "--exit-on-loss", "--prometheus", prom},
                              Lines{"status", "--watch", "0.1", "--exit-on-loss", "--prometheus", prom, "--json"},
                              Lines{"status", "--watch", "0.1", "--count", "3", "--prometheus", prom},
                              Lines{"status", "--watch", "0.1", "--count", "3", "--prometheus", prom, "--json"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        // Emptied before each row, so what is read afterwards was written by that row's run.
        write("varo.prom", "");
        const Outcome gone = run(args, vanishing);
        EXPECT_EQ(gone.status, 69) << gone.err;
        const auto s3 = parse_prometheus(read_text(prom), error);
        ASSERT_EQ(error, "") << read_text(prom);
        // Compares the whole map: no sample other than varo_up may remain, since an old lock state
        // beside a missing card would mislead.
        EXPECT_EQ(s3, (std::map<std::string, double>{{"varo_up", 0}})) << read_text(prom);
    }
    const Outcome absent = run({"status", "--prometheus", prom}, R"({"present": false})");
    EXPECT_EQ(absent.status, 69);
    EXPECT_EQ(read_text(prom).find("varo_locked"), std::string::npos);
    EXPECT_NE(read_text(prom).find("varo_up 0\n"), std::string::npos);

    // A directory that cannot take the file: failure, nothing else written.
    const Outcome bad = run({"status", "--prometheus", path("missing/varo.prom")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("missing/varo.prom"), std::string::npos);
}

// The lines of a watch's standard output.
Lines lines_of(const std::string &text) {
    // Splits at line ends and drops them. A final line end adds no empty entry, and a last line
    // without one is still returned, so the number of entries is the number of lines printed.
    Lines lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// A card that answers, is gone for two readings (the interface vanished) and answers again.
const std::string away_and_back = R"({"virtual_clock": true, "tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]],
    "refuse": [{"command": "GetTuner", "occurrence": 2, "error": -19},
               {"command": "GetTuner", "occurrence": 3, "error": -19}]})";

// Without --exit-on-loss a watch carries on while the card is gone. The five readings of the
// scenario are: answered, refused, refused, answered, answered. The first refusal prints the
// absence, the second prints nothing, and the first answer afterwards prints the return and then
// its own line, which again makes five lines.
TEST_F(VaroTest, WatchOutlivesTheCardsAbsence) {
    const std::string log = path("watch.log");
    // Text that is already in the log has to survive, because the log is appended to and not
    // replaced.
    write("watch.log", "an older line\n");
    const std::string prom = path("varo.prom");
    const Outcome o = run({"status", "--watch", "0.1", "--count", "5", "--utc", "--log", log, "--prometheus", prom},
                          away_and_back);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, "");
    const Lines lines = lines_of(o.out);
    ASSERT_EQ(lines.size(), 5u) << o.out;
    // The two blanks at the end belong to the pattern: they separate the time from the text in a
    // watch line.
    const std::string utc = R"(20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z  )";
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
    // The log holds the very bytes of standard output, events included, after the older line.
    EXPECT_EQ(read_text(log), "an older line\n" + o.out) << "the log gets every line, after what it held";
    std::string error;
    EXPECT_EQ(parse_prometheus(read_text(prom), error).at("varo_up"), 1) << read_text(prom);

    // JSON: the two events between readings, the gap covers the two missed periods.
    const Outcome j = run({"status", "--watch", "0.1", "--count", "5", "--json"}, away_and_back);
    ASSERT_EQ(j.status, 0) << j.err;
    const Lines records = lines_of(j.out);
    // The same five steps as the text: reading, absent, back, reading, reading. Events are records
    // of their own, told from readings by the event key.
    ASSERT_EQ(records.size(), 5u) << j.out;
    const json absent = json::parse(records[1]), back = json::parse(records[2]);
    EXPECT_FALSE(json::parse(records[0]).contains("event"));
    EXPECT_EQ(absent.at("event"), "absent");
    EXPECT_NE(absent.at("reason").get<std::string>().find("ovexd"), std::string::npos);
    // How long the gap lasts is unknown when it begins, so the key is there but null; the record
    // of the return gives the number.
    EXPECT_EQ(absent.at("gap_seconds"), nullptr);
    EXPECT_EQ(back.at("event"), "back");
    // Two periods of 0.1 s were missed, hence at least 0.2. The upper bound is loose, for it only
    // has to catch a figure in the wrong unit or from the wrong start.
    EXPECT_GE(back.at("gap_seconds").get<double>(), 0.2);
    EXPECT_LT(back.at("gap_seconds").get<double>(), 5.0);
    EXPECT_EQ(json::parse(records[3]).at("locked"), true);

    // Local time without --utc: the form watch lines always had.
    const Outcome local = run({"status", "--watch", "0.1", "--count", "2"});
    for (const std::string &line : lines_of(local.out))
        EXPECT_TRUE(std::regex_match(line, std::regex(R"(20[0-9]{2}-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9]  locked .*)")))
            << line;

    // Still away when the count ends: 69, and the file says the card is down.
    const Outcome away = run({"status", "--watch", "0.1", "--count", "2", "--prometheus", prom}, away_and_back);
    EXPECT_EQ(away.status, 69) << away.err;
    ASSERT_EQ(lines_of(away.out).size(), 2u) << away.out;
    EXPECT_NE(lines_of(away.out)[1].find("card absent"), std::string::npos);
    EXPECT_EQ(parse_prometheus(read_text(prom), error).at("varo_up"), 0) << read_text(prom);
}

// The same behaviour without the virtual clock, with the card vanishing by time instead of at a
// counted request. The checks are therefore on order and on rough durations, not on exact lines.
TEST_F(VaroTest, WatchFollowsACardPulledAndPutBackInRealTime) {
    // The interface goes at 0.4 s and comes back at 1.0 s of varo's own card.
    const std::string pulled = R"({"tuner_status": [[1, 1, 1, 1, 3, 128, 0, 8]],
        "presence": [{"at": 0.4, "present": false}, {"at": 1.0, "present": true}]})";
    // Sixteen readings 0.1 s apart cover at least 1.5 s, so the watch goes on for some time after
    // the return at 1.0 s.
    const Outcome o = run({"status", "--watch", "0.1", "--count", "16", "--json"}, pulled);
    ASSERT_EQ(o.status, 0) << o.err;
    std::vector<std::string> kinds; // "r" a reading, else the event
    double gap = -1;
    for (const std::string &line : lines_of(o.out)) {
        const json j = json::parse(line);
        kinds.push_back(j.contains("event") ? j.at("event").get<std::string>() : "r");
        if (kinds.back() == "back") gap = j.at("gap_seconds").get<double>();
    }
    // Asserted before the searches below, so that both positions exist and the gap has been read
    // from a record.
    ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "absent"), 1) << o.out;
    ASSERT_EQ(std::count(kinds.begin(), kinds.end(), "back"), 1) << o.out;
    const auto absent = std::find(kinds.begin(), kinds.end(), "absent");
    const auto back = std::find(kinds.begin(), kinds.end(), "back");
    // The position counts the entries before the event, so more than 1 means at least two
    // readings.
    EXPECT_GT(absent - kinds.begin(), 1) << "readings before the card went";
    EXPECT_EQ(back - absent, 1) << "nothing between the two events";
    // The distance to the end includes the event itself, so more than 2 means at least two
    // readings after it.
    EXPECT_GT(kinds.end() - back, 2) << "readings after it came back";
    // Away for 0.6 s, seen at the period's grain (and a slow machine's).
    EXPECT_GE(gap, 0.4);
    EXPECT_LE(gap, 2.0);
}

// The first failed reading ends the watch: two requests, two lines, and the error on standard
// error. The metrics file still gets its last update before varo leaves.
TEST_F(VaroTest, WatchWithExitOnLossStopsAtOnce) {
    const std::string prom = path("varo.prom");
    for (const Lines &args : {Lines{"status", "--watch", "0.1", "--exit-on-loss", "--prometheus", prom},
                              Lines{"status", "--watch", "0.1", "--exit-on-loss", "--prometheus", prom, "--json"}}) {
        SCOPED_TRACE(args.back());
        const Outcome o = run(args, away_and_back);
        EXPECT_EQ(o.status, 69) << o.err;
        EXPECT_EQ(lines_of(o.out).size(), 2u) << o.out << "a reading, then the absence: the last line";
        EXPECT_EQ(o.err, "varo: no card: network interface ovexd is absent (Varo_GetTunerInformation failed)\n");
        EXPECT_EQ(o.names(), Lines(2, "GetTuner"));
        EXPECT_NE(read_text(prom).find("varo_up 0\n"), std::string::npos);
    }
    // A log that cannot be opened ends the watch before the first reading.
    const Outcome bad = run({"status", "--watch", "0.1", "--count", "2", "--log", path("missing/watch.log")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("missing/watch.log"), std::string::npos) << bad.err;
    EXPECT_EQ(bad.out, "");
    EXPECT_TRUE(bad.requests.empty());
}

// ---- the host's side: the data interface's counters ----------------------------------------

TEST_F(VaroTest, InterfaceCountersAreTheKernelsInThisNamespace) {
    // The test makes a network interface with the card's name, which needs privileges, and skips
    // where it has none.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and a TUN interface";
    // Moves the calling thread into a network namespace of its own. The varo processes started
    // from here inherit it, so they see the interface made below and the host's own interfaces
    // stay untouched.
    if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "no network namespace: " << std::strerror(errno);
    // Before the interface exists: said so, null in JSON, no counters in the file.
    const Outcome none = run({"status", "--json"});
    ASSERT_EQ(none.status, 0) << none.err;
    EXPECT_EQ(none.doc().at("interface"), nullptr);
    EXPECT_NE(run({"status"}).out.find("Interface:    ovexd absent\n"), std::string::npos);

    // This process's own requests on ovexd are the kernel's: no card answers them here.
    sim::set_interposer(false);
    std::string error;
    auto tun = sim::data::Tun::open("ovexd", error);
    ASSERT_TRUE(tun) << error;
    std::size_t bytes = 0;
    // Writes n datagrams and adds up their sizes. The payloads have 10, 11, 12 bytes and so on,
    // each with 28 bytes of IP and UDP headers, so three datagrams come to 38 + 39 + 40 = 117
    // bytes. An ASSERT in here leaves only the lambda, not the test.
    auto send = [&](int n) {
        for (int i = 0; i < n; ++i) {
            const auto d = sim::data::udp_datagram({10, 77, 0, 1}, 4000, {10, 77, 0, 2}, 5000,
                                                   std::vector<std::uint8_t>(std::size_t(10 + i), 'x'));
            ASSERT_TRUE(tun->write(d.data(), d.size()));
            bytes += d.size();
        }
    };
    // What is written to a TUN device arrives in the kernel as received traffic, so the receive
    // counters are the ones that grow.
    send(3);
    const Outcome o = run({"status", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const json i = o.doc().at("interface");
    EXPECT_EQ(i.at("name"), "ovexd");
    EXPECT_EQ(i.at("rx_packets"), 3u) << i;
    EXPECT_EQ(i.at("rx_bytes"), bytes) << i;
    EXPECT_EQ(i.at("rx_errors"), 0u);

    // The counters run on: 3 and 2 make 5 packets, and the byte sum has gone on as well.
    send(2);
    const Outcome text = run({"status"});
    EXPECT_NE(text.out.find("Interface:    ovexd, 5 packets (" + std::to_string(bytes) + " bytes) received, 0 errors, "),
              std::string::npos)
        << text.out;
    const std::string prom = path("varo.prom");
    ASSERT_EQ(run({"status", "--prometheus", prom}).status, 0);
    const auto samples = parse_prometheus(read_text(prom), error);
    ASSERT_EQ(error, "") << read_text(prom);
    EXPECT_EQ(samples.at(R"(varo_interface_receive_packets_total{interface="ovexd"})"), 5);
    EXPECT_EQ(samples.at(R"(varo_interface_receive_bytes_total{interface="ovexd"})"), double(bytes));
    EXPECT_EQ(samples.at(R"(varo_interface_receive_errors_total{interface="ovexd"})"), 0);
    // Only the presence of the sample is required; the number of dropped packets is the kernel's
    // affair.
    EXPECT_EQ(samples.count(R"(varo_interface_receive_dropped_total{interface="ovexd"})"), 1u);

    // A watch while datagrams flow: the count first, then rates from the real time between readings.
    std::atomic<bool> stop{false};
    // Keeps traffic flowing from a second thread, because run() blocks this one until varo ends.
    std::thread sender([&] {
        while (!stop) {
            const auto d = sim::data::udp_datagram({10, 77, 0, 1}, 4000, {10, 77, 0, 2}, 5000,
                                                   std::vector<std::uint8_t>(100, 'x'));
            tun->write(d.data(), d.size());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const Outcome w = run({"status", "--watch", "0.2", "--count", "3", "--json"});
    const Outcome wt = run({"status", "--watch", "0.2", "--count", "2"});
    // Stops and joins the thread before the first ASSERT. A failing ASSERT returns from the test,
    // and destroying a thread that was not joined would end the whole program.
    stop = true;
    sender.join();
    ASSERT_EQ(w.status, 0) << w.err;
    const Lines records = lines_of(w.out);
    ASSERT_EQ(records.size(), 3u);
    // A rate needs two readings, so the first one has null and the loop below starts at the
    // second.
    EXPECT_EQ(json::parse(records[0]).at("interface").at("rx_packets_per_second"), nullptr);
    for (std::size_t n = 1; n < records.size(); ++n) {
        const json r = json::parse(records[n]).at("interface");
        // One datagram every 5 ms at most: between 1 and 200 a second, 128 bytes each.
        EXPECT_GT(r.at("rx_packets_per_second").get<double>(), 1.0) << r;
        EXPECT_LE(r.at("rx_packets_per_second").get<double>(), 200.0) << r;
        // Each datagram is 100 bytes of payload and 28 of headers. Both rates divide by the same
        // elapsed time, so their ratio is exactly 128, whatever the machine's speed.
        EXPECT_NEAR(r.at("rx_bytes_per_second").get<double>(), 128 * r.at("rx_packets_per_second").get<double>(), 1e-6)
            << r;
        EXPECT_EQ(r.at("rx_errors_per_second"), 0.0);
    }
    ASSERT_EQ(lines_of(wt.out).size(), 2u) << wt.out;
    EXPECT_TRUE(std::regex_search(lines_of(wt.out)[0], std::regex(R"(  ovexd [0-9]+ packets 0 errors$)"))) << wt.out;
    EXPECT_TRUE(std::regex_search(lines_of(wt.out)[1],
                                  std::regex(R"(  ovexd [0-9]+\.[0-9] packets/s [0-9.]+ (k|M)?bit/s 0\.0 errors/s$)")))
        << wt.out;
}

// ---- scan -------------------------------------------------------------------------------------

TEST_F(VaroTest, ScanAddsWhatItFoundUnderTheTunedTransponder) {
    // One channel file is carried through the whole test: created by a scan, scanned again
    // unchanged, and then used for scans without tuning options.
    const std::string channels = path("channels.bin");
    const Outcome o = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--satellite", "Astra 19.2E", "--channels",
                           channels, "--json"},
                          scan_card(R"("scan_status": [0, 0, 1],)"));
    ASSERT_EQ(o.status, 0) << o.err;
    const Lines want = {"SetTuner", "GetTuner", "GetTuner", "GetTuner", "GetMACAddress", "GetDriverVersion",
                        "ScanProgram", "GetScanStatus", "GetScanStatus", "GetScanStatus", "GetProgramInfo"};
    EXPECT_EQ(o.names(), want);
    const json found = o.doc();
    // The scenario carries three programs. The third has no video or audio, only a data stream, so
    // it is reported as a data channel and not as a program.
    ASSERT_EQ(found.at("programs").size(), 2u);
    EXPECT_EQ(found["programs"][0].at("name"), "Rondel One");
    EXPECT_EQ(found["programs"][1].at("type"), "radio");
    ASSERT_EQ(found.at("data_channels").size(), 1u);
    EXPECT_EQ(found["data_channels"][0].at("pid"), 0x400);
    EXPECT_EQ(found["data_channels"][0].at("encapsulation"), "mpe");
    EXPECT_EQ(found.at("added").at("programs"), 2);
    EXPECT_EQ(found.at("transport_id"), 1101);
    // The transport id is reported once, at the top of the document. Finding it inside the
    // transponder as well would mean two places for one value.
    EXPECT_EQ(found.at("transponder").dump().find("transport_id"), std::string::npos) << found.dump();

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
    // Numbers are the transponder times 100 plus the place in it, so the first program under
    // transponder 1 is 101. Data channels are counted separately, so there is a 101 among them
    // too.
    EXPECT_EQ(t["programs"][0].at("number"), 101);
    EXPECT_EQ(t["programs"][0].at("audio_pids"), json({0x101, 0x102}));
    EXPECT_EQ(t["data_channels"][0].at("number"), 101);

    // A second scan of the same transponder finds nothing new to add.
    const Outcome again = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--channels", channels, "--json"},
                              scan_card());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.doc().at("added").at("programs"), 0);
    // Compares the complete documents, so the second scan may change neither the entries nor the
    // LNB, though it was run without the satellite's name.
    EXPECT_EQ(run({"channels", "show", channels, "--json"}).doc(), shown);

    // Without tuning options the transponder must be in the file already: a
    // file that holds none is refused before the card is asked to scan.
    const std::string emptied = path("emptied.bin");
    ASSERT_EQ(run({"channels", "add", emptied, "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
    // Adding a transponder and removing it again leaves a valid file that holds none, a different
    // case from the file that does not exist.
    ASSERT_EQ(run({"channels", "remove", emptied, "transponder", "1"}).status, 0);
    for (const std::string &file : {path("other.bin"), emptied}) {
        SCOPED_TRACE(file);
        const Outcome untuned = run({"scan", "--channels", file}, scan_card());
        EXPECT_EQ(untuned.status, 1);
        EXPECT_NE(untuned.err.find("give the tuning options"), std::string::npos);
        EXPECT_TRUE(untuned.requests.empty()) << "no scan is started";
    }
    // The refused scan must not leave an empty file at the path it was given.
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
                         "is not in " + channels + "; give the tuning options so that scan can add it\n");
    EXPECT_EQ(known.first("ScanProgram"), nullptr) << "no scan is started";
    // Tuned back to the file's transponder, the scan runs.
    ASSERT_EQ(run({"tune", "-f", "11778", "-s", "27500", "-p", "V"}).status, 0);
    // The same command as the refused one, now accepted: only the recorded tuning has changed.
    EXPECT_EQ(run({"scan", "--channels", channels}, scan_card()).status, 0);
}

// The scan stops after the lock test. There is no output, no search request and no channel file,
// and the status is the one tune gives for a missing lock.
TEST_F(VaroTest, ScanOnATransponderThatDoesNotLockExits2AndScansNothing) {
    const std::string card = R"({"virtual_clock": true, "tuner_status": [[1, 1, 0, 0, 2, 10, 0, 8]]})";
    const Outcome o = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--channels", path("c.bin")}, card);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "varo: not locked; nothing scanned\n");
    const Lines names = o.names();
    // Counted by name, since how many tuner readings the failed lock test takes does not matter
    // here.
    EXPECT_EQ(std::count(names.begin(), names.end(), "ScanProgram"), 0);
    EXPECT_FALSE(fs::exists(path("c.bin")));
}

TEST_F(VaroTest, CtrlCDuringAScanCancelsItAndLeavesTheChannelFileAsItWas) {
    const std::string channels = path("channels.bin");
    // The file already holds another transponder. Its bytes are kept for comparison, so a scan
    // that was broken off cannot have added its own transponder either.
    ASSERT_EQ(run({"channels", "add", channels, "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
    const std::string before = read_text(channels);
    for (const char *signal : {"SIGINT", "SIGTERM"}) {
        SCOPED_TRACE(signal);
        // The status stays 0 for a million polls, so the search does not finish by itself and only
        // the signal at the third poll ends it. The inserted text ends with a comma, as
        // scan_card() requires.
        const std::string card = scan_card(R"("scan_status": [{"status": 0, "times": 1000000}],
            "signals": [{"command": "GetScanStatus", "occurrence": 3, "signal": ")" + std::string(signal) + R"("}],)");
        const Outcome o = run({"scan", "-f", "11778", "-s", "27500", "-p", "V", "--channels", channels}, card);
        EXPECT_EQ(o.status, 130);
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find("scan cancelled"), std::string::npos) << o.err;
        const Lines names = o.names();
        // The card goes on searching until it is told to stop, so exactly one cancel has to follow
        // the one scan request.
        EXPECT_EQ(std::count(names.begin(), names.end(), "CancelScanProgram"), 1);
        EXPECT_EQ(std::count(names.begin(), names.end(), "ScanProgram"), 1);
        EXPECT_EQ(read_text(channels), before);
        // The lock file stays beside the channel file; a temporary file would be a third name and
        // fail the comparison.
        EXPECT_EQ(files(), std::set<std::string>({"channels.bin", "channels.bin.lock"}));
    }
}

// ---- a whole satellite ------------------------------------------------------------------------

const std::string hotbird_file = "/usr/share/dvb/dvb-s/Hotbird-13.0E";

// Parsed anew on each call, so a test may add signals or refusals to its own copy.
json hotbird_scenario() {
    return json::parse(read_text(RONDEL_SOURCE_DIR "/sim/scenarios/hotbird-13.0e.json"));
}

// What the card's search reports of a scenario program: TV or radio when it
// has video or audio, a data channel per data stream ahead of them otherwise.
struct Carried {
    // In the order of the scenario, since the tests compare them as a list with the channel file.
    std::vector<std::string> names;
    unsigned data = 0;
};
// Works out from the scenario alone what the search should find, independently of varo. Streams 2,
// 3 and 4 make a program; 5, 6 and 13 are data, counted only while no video or audio stream has
// come before them. Streams 13, 2, 6 thus give one data channel and one program.
Carried carried(const json &transponder) {
    Carried c;
    for (const json &p : transponder.at("scan").at("programs")) {
        bool audio_video = false;
        for (const json &stream : p.at("streams")) {
            const unsigned type = stream[0];
            if (type == 2 || type == 3 || type == 4) audio_video = true;
            else if (!audio_video && (type == 5 || type == 6 || type == 13)) ++c.data;
        }
        // A program is named once, after all of its streams, no matter how many of them are video
        // or audio.
        if (audio_video) c.names.push_back(p.at("name"));
    }
    return c;
}

// The frequencies of an initial file's DVB-S2 entries, read here without libdvbv5.
std::multiset<unsigned> dvbs2_frequencies(const std::string &file) {
    // A multiset, because two entries may have the same frequency, for instance with different
    // polarizations, and each counts.
    std::multiset<unsigned> out;
    std::ifstream in(file);
    bool s2 = false;
    for (std::string line; std::getline(in, line);) {
        // A new entry starts out as not DVB-S2. The frequency is taken only if the delivery system
        // was read earlier in the same entry, so this reader relies on that order of lines.
        if (line.find("[CHANNEL]") != std::string::npos) s2 = false;
        if (line.find("DELIVERY_SYSTEM") != std::string::npos) s2 = line.find("DVBS2") != std::string::npos;
        if (s2 && line.find("FREQUENCY") != std::string::npos) out.insert(unsigned(std::stoul(line.substr(line.find('=') + 1))));
    }
    return out;
}

// Scans a public table of a satellite's transponders against a simulated one and checks each
// entry's outcome from the scenario: the two lists only partly agree, so locked, not locked and
// skipped all occur. The report, the card's requests and the channel file are then compared with
// one another.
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
    ASSERT_EQ(entries.size(), 95u);

    std::map<unsigned, json> emulated; // by frequency
    // Keyed by frequency alone, so the scenario may not use one frequency twice.
    for (const json &t : scenario.at("transponders")) emulated[t.at("downlink_frequency")] = t;
    const std::multiset<unsigned> dvbs2 = dvbs2_frequencies(hotbird_file);
    ASSERT_EQ(dvbs2.size(), 4u);
    std::multiset<unsigned> skipped;
    std::set<unsigned> locked;
    for (const json &e : entries) {
        // The entry's frequency decides what is expected of it; the trace puts it into each
        // failure message, since there are 95 entries.
        const unsigned f = e.at("frequency_khz");
        SCOPED_TRACE(f);
        if (e.at("outcome") == "skipped") {
            skipped.insert(f);
            // These are recognised from the file and never sent to the card, so there is no number
            // of programs to give, only null.
            EXPECT_EQ(e.at("reason"), "DVB-S2: the card receives DVB-S only");
            EXPECT_EQ(e.at("programs"), nullptr);
        } else if (e.at("outcome") == "locked") {
            locked.insert(f);
            ASSERT_TRUE(emulated.count(f));
            EXPECT_EQ(e.at("symbol_rate_ksps"), emulated[f].at("symbol_rate"));
            // The scenario spells the polarization out, while varo reports a letter.
            EXPECT_EQ(e.at("polarization"), emulated[f].at("polarization") == "vertical" ? "V" : "H");
            EXPECT_EQ(e.at("programs"), carried(emulated[f]).names.size());
            EXPECT_EQ(e.at("data_channels"), carried(emulated[f]).data);
            EXPECT_EQ(e.at("reason"), nullptr);
        } else {
            EXPECT_EQ(e.at("outcome"), "not locked");
            // Not locked is right only where the simulated satellite has nothing. Together with
            // the comparison of the two sets below, this rules out a missed transponder as well as
            // an invented one.
            EXPECT_FALSE(emulated.count(f));
            EXPECT_NE(e.at("reason"), nullptr);
        }
    }
    EXPECT_EQ(skipped, dvbs2);
    std::set<unsigned> want_locked;
    for (const auto &[f, t] : emulated) want_locked.insert(f);
    EXPECT_EQ(locked, want_locked);
    const json &totals = doc.at("totals");
    // 95 entries less the 4 of DVB-S2 leave 91 that were tried.
    EXPECT_EQ(totals.at("tried"), 91);
    EXPECT_EQ(totals.at("skipped"), 4);
    EXPECT_EQ(totals.at("locked"), emulated.size());
    EXPECT_EQ(totals.at("not_locked"), 91 - emulated.size());
    // The card was tuned to each DVB-S entry once and searched where it locked.
    const Lines names = o.names();
    // Skipped entries cost no tuning, and an entry that does not lock costs no search.
    EXPECT_EQ(std::count(names.begin(), names.end(), "SetTuner"), 91);
    EXPECT_EQ(std::count(names.begin(), names.end(), "ScanProgram"), long(emulated.size()));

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
        // Compares names and their order, so a program filed under the wrong transponder is
        // caught.
        EXPECT_EQ(names_there, carried(e).names) << f;
        EXPECT_EQ(t.at("data_channels").size(), carried(e).data) << f;
        programs += unsigned(names_there.size());
    }
    EXPECT_EQ(totals.at("programs"), programs);
    // The file was new, so everything found was also added.
    EXPECT_EQ(totals.at("added_programs"), programs);

    // Scanned again, nothing is new and the file keeps its bytes.
    const std::string before = read_text(channels);
    const Outcome again = run({"scan", "--initial", hotbird_file, "--channels", channels, "--json"}, scenario.dump());
    ASSERT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.doc().at("totals").at("added_programs"), 0);
    EXPECT_EQ(again.doc().at("totals").at("added_data_channels"), 0);
    // Equal bytes and not just equal content: a second scan may not reorder or renumber anything.
    EXPECT_EQ(read_text(channels), before);
}

// Reads the one-line-per-transponder format and combines it with an LNB that covers only part of
// the band, so entries can also be skipped for their frequency. The report keeps the order of the
// file.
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
    // The alias is given in lower case and reported as the catalogue spells it. The bare file
    // names work because run() starts varo in the test's directory.
    const Outcome o = run({"scan", "--initial", "initial.conf", "--channels", "c.bin", "--lnb", "l10750", "--json"},
                          scenario.dump());
    ASSERT_EQ(o.status, 0) << o.err;
    const json doc = o.doc();
    EXPECT_EQ(doc.at("format"), "channel");
    EXPECT_EQ(doc.at("lnb").at("alias"), "L10750");
    // The limits of the LNB decide first for 10723 and 12692 MHz. 12190 MHz lies within them, but
    // the simulated satellite has nothing there.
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
        // Wraps the reason in a JSON value, so that a null pointer in the table stands for JSON
        // null and not for a text.
        EXPECT_EQ(t.at("reason"), want[i].reason ? json(want[i].reason) : json(nullptr));
    }
    // The fixed oscillator went to the card with each setting: 10750 MHz, low band.
    for (const Request &r : o.requests) {
        if (r.name == "SetTuner") {
            // The first four bytes of a setting are the oscillator, 11 characters of the payload.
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
    // Exit 2 means that no entry locked at all; one lock is enough for 0, as the scan above shows.
    const Outcome none = run({"scan", "--initial", "empty.conf", "--channels", "none.bin", "--json"}, scenario.dump());
    EXPECT_EQ(none.status, 2) << none.err;
    EXPECT_EQ(none.doc().at("totals").at("not_locked"), 2);
    EXPECT_EQ(none.doc().at("totals").at("tried"), 2);
}

// Each kind of refusal has its status: 65 for a file that is not in order, 1 for one that cannot
// be opened, 64 for options that do not fit together. None of them may tune the card or leave a
// channel file.
TEST_F(VaroTest, ScanOfAnInitialFileRefusesWhatItCannotRead) {
    write("garbage.conf", "this is no tuning file\n");
    // The long value is on the third line, which the message has to name.
    write("overrun.conf", "[CHANNEL]\n\tDELIVERY_SYSTEM = DVBS\n\tMODULATION = " + std::string(200, 'Q') + "\n");
    const struct {
        Lines args;
        int status;
        std::string err_has;
    } cases[] = {
        {{"scan", "--initial", "garbage.conf", "--channels", "c.bin"}, 65, "garbage.conf is not an initial tuning file"},
        {{"scan", "--initial", "overrun.conf", "--channels", "c.bin"}, 65, "line 3: a value of 200 bytes for MODULATION"},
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
        // The first and the last place of the prefix are the same, so the message was printed
        // once.
        EXPECT_EQ(o.err.find("varo: "), o.err.rfind("varo: ")) << "one message: " << o.err;
        EXPECT_EQ(o.first("SetTuner"), nullptr);
        EXPECT_FALSE(fs::exists(path("c.bin")));
    }
    // The channel file's lock is taken before the card is touched.
    write("one.conf", "S 11778000 V 27500000 3/4\n");
    // The test plays the other program. Closing the descriptor on exec matters: the lock belongs
    // to the open file, and a child that inherited it would keep it held.
    const int held = open(path("c.bin.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const Outcome locked = run({"scan", "--initial", "one.conf", "--channels", "c.bin", "--no-wait"});
    close(held);
    // 75 is the status for something that another program holds for now, as for a card held by the
    // daemon. With no requests sent, the lock must have been tried before the tuning.
    EXPECT_EQ(locked.status, 75) << locked.err;
    EXPECT_TRUE(locked.requests.empty());
    EXPECT_FALSE(fs::exists(path("c.bin")));
}

// A transponder has room for 99 programs, as the numbers 101 to 199 suggest. What does not fit is
// reported with its transponder, and the scan goes on with the next entry and succeeds.
TEST_F(VaroTest, ASatelliteScanIntoAFullTransponderSaysWhatWasNotAdded) {
    // 99 programs under 10723 MHz H already: the card's two there find no room.
    std::string full;
    for (int i = 1; i <= 99; ++i)
        full += "[Program " + std::to_string(i) + "]\n\tSERVICE_ID = " + std::to_string(i) +
                "\n\tVIDEO_PID = 256\n\tAUDIO_PID = 257\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 10723000\n"
                "\tPOLARIZATION = HORIZONTAL\n\tSYMBOL_RATE = 29900000\n\n";
    write("full.conf", full);
    // An import fills the transponder in one run, where adding one by one would take 99.
    ASSERT_EQ(run({"channels", "import", "full.conf", "c.bin", "--format", "dvbv5"}).status, 0);
    write("two.conf", "S 10723000 H 29900000 3/4\nS 11034000 V 27500000 3/4\n");
    const Outcome o = run({"scan", "--initial", "two.conf", "--channels", "c.bin", "--json"}, hotbird_scenario().dump());
    ASSERT_EQ(o.status, 0) << o.err;
    const json doc = o.doc();
    const json &t = doc.at("transponders");
    EXPECT_EQ(t[0].at("outcome"), "locked");
    EXPECT_EQ(t[0].at("reason"), "not all added: transponder 1 holds 99 programs already");
    EXPECT_EQ(t[1].at("reason"), nullptr) << "the scan goes on";
    // The three come from the second entry alone; the first had no room for any.
    EXPECT_EQ(doc.at("totals").at("added_programs"), 3);
    const json shown = run({"channels", "show", "c.bin", "--json"}).doc();
    ASSERT_EQ(shown.at("transponders").size(), 2u);
    EXPECT_EQ(shown["transponders"][0].at("programs").size(), 99u);
    EXPECT_EQ(shown["transponders"][1].at("programs").size(), 3u);
}

// Interrupts a long scan at chosen requests. Without --keep-partial the file has to keep its
// bytes; with it, the file gains the transponders that were finished and nothing of the one in
// progress.
TEST_F(VaroTest, CtrlCDuringASatelliteScanLeavesTheFileOrKeepsWhatWasFinished) {
    if (!fs::exists(hotbird_file)) GTEST_SKIP() << hotbird_file << " is absent (Debian package dtv-scan-tables)";
    json scenario = hotbird_scenario();
    // A reference into the scenario that is used after members are added to it. Adding a member to
    // a JSON object leaves the other members where they are, so the reference stays good.
    const json &emulated = scenario.at("transponders");
    // The status list is shared by all searches in turn. With 1, 1, then 0, the first two searches
    // end at their first poll, and the third poll of the run is the first of the third search: two
    // finished, one to cancel. With 1, 1, 1, 0 the fifth poll is the second of the fourth search,
    // so three are finished.
    const struct {
        const char *what;
        bool keep_partial;
        json signal;     // the scenario's signals entry
        json scan_status;
        unsigned finished; // emulated transponders finished before the signal
        unsigned cancels;
    } cases[] = {
        // The third search runs until the signal comes at its first poll.
        {"in a search", false, {{"command", "GetScanStatus"}, {"occurrence", 3}, {"signal", "SIGINT"}},
         json::array({1, 1, {{"status", 0}, {"times", 1000000}}}), 2, 1},
        {"in a search, keep partial", true, {{"command", "GetScanStatus"}, {"occurrence", 3}, {"signal", "SIGINT"}},
         json::array({1, 1, {{"status", 0}, {"times", 1000000}}}), 2, 1},
        // SIGTERM in the fourth search's second poll.
        {"in a later search, keep partial", true, {{"command", "GetScanStatus"}, {"occurrence", 5}, {"signal", "SIGTERM"}},
         json::array({1, 1, 1, 0, {{"status", 0}, {"times", 1000000}}}), 3, 1},
        // In a lock test: no search runs, none is cancelled.
        {"in a lock test, keep partial", true, {{"command", "GetTuner"}, {"occurrence", 2}, {"signal", "SIGINT"}},
         json::array({1}), 0, 0},
    };
    const std::string channels = path("channels.bin");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from the same file with one transponder, or the results of the case
        // before would be counted.
        fs::remove(channels);
        ASSERT_EQ(run({"channels", "add", channels, "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
        const std::string before = read_text(channels);
        scenario["signals"] = json::array({c.signal});
        scenario["scan_status"] = c.scan_status;
        Lines args = {"scan", "--initial", hotbird_file, "--channels", channels};
        if (c.keep_partial) args.push_back("--keep-partial");
        const Outcome o = run(args, scenario.dump());
        EXPECT_EQ(o.status, 130) << o.err;
        EXPECT_NE(o.out, "") << "what was finished is reported";
        const Lines names = o.names();
        EXPECT_EQ(std::count(names.begin(), names.end(), "CancelScanProgram"), long(c.cancels));
        // Neither a broken-off scan nor a partial save may leave a temporary file.
        EXPECT_EQ(files(), std::set<std::string>({"channels.bin", "channels.bin.lock"}));
        if (!c.keep_partial) {
            EXPECT_NE(o.err.find("left as it was"), std::string::npos) << o.err;
            EXPECT_EQ(read_text(channels), before);
            continue;
        }
        EXPECT_NE(o.err.find("holds what they found"), std::string::npos) << o.err;
        const json shown = run({"channels", "show", channels, "--json"}).doc();
        // The database numbers transponders in frequency order.
        std::map<unsigned, std::size_t> programs_at;
        for (const json &t : shown.at("transponders")) programs_at[t.at("frequency_khz")] = t.at("programs").size();
        // The transponder that was in the file from the start has no programs and has to remain in
        // either case.
        std::map<unsigned, std::size_t> want = {{12000000, 0}};
        // Takes the first entries of the scenario as those finished, which holds because the scan
        // meets them in that order.
        for (unsigned i = 0; i < c.finished; ++i) want[emulated[i].at("downlink_frequency")] = carried(emulated[i]).names.size();
        EXPECT_EQ(programs_at, want);
    }
}

// The card accepts two tunings and refuses the third. Unlike an interruption, a failure saves
// nothing, but the card-state record still has to tell where the card was left.
TEST_F(VaroTest, ACardFailureInASatelliteScanLeavesTheFileAndRecordsWhatTheCardTook) {
    json scenario = hotbird_scenario();
    // Only the third SetTuner fails; the entries before it lock and are searched as usual.
    scenario["refuse"] = json::parse(R"([{"command": "SetTuner", "occurrence": 3}])");
    write("three.conf", "S 10723000 H 29900000 3/4\nS 11034000 V 27500000 3/4\nS 11541000 V 22000000 3/4\n");
    const std::string channels = path("channels.bin");
    ASSERT_EQ(run({"channels", "add", channels, "transponder", "-f", "12000", "-s", "27500", "-p", "H"}).status, 0);
    const std::string before = read_text(channels);
    const Outcome o = run({"scan", "--initial", "three.conf", "--channels", channels, "--keep-partial"}, scenario.dump());
    EXPECT_EQ(o.status, 1) << o.err;
    EXPECT_NE(o.err.find("Varo_TunerLockTest"), std::string::npos) << o.err;
    EXPECT_EQ(read_text(channels), before) << "a failure writes nothing, --keep-partial or not";
    // Expects the second entry: the refused third tuning did not change the card, so it may not be
    // recorded.
    EXPECT_EQ(run({"show", "--json"}).doc().at("tuning").at("frequency_khz"), 11034000)
        << "the last tuning the card took";
}

// ---- LNBs of the catalogue ---------------------------------------------------------------------

TEST_F(VaroTest, CatalogueLnbsAreMappedOntoTheCardsLnbOrRefusedWithTheReason) {
    // Each row is an LNB and a frequency with the oscillator and band that have to reach the card.
    // The frequencies are chosen at the edges: for the switched LNB 12199 MHz still uses 10750 and
    // 12200 MHz already uses 11250, so the switching point itself belongs to the high band. 12201
    // MHz is just past the range of L10750.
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
        // The LNB options come after the tuning options; the frequency is the part that varies
        // with each row.
        args.insert(args.end(), c.lnb_args.begin(), c.lnb_args.end());
        SCOPED_TRACE(c.lnb_args[1] + " " + c.frequency);
        const Outcome o = run(args);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.status != 0) {
            EXPECT_NE(o.err.find(c.err_has), std::string::npos) << o.err;
            // A refused LNB must not tune the card with some other oscillator in its place.
            EXPECT_EQ(o.first("SetTuner"), nullptr);
            continue;
        }
        const json lnb = o.doc().at("lnb");
        EXPECT_EQ(lnb.at("local_oscillator_khz"), c.oscillator_khz);
        EXPECT_EQ(lnb.at("band"), c.band);
        // Asserted because the next line follows the pointer.
        ASSERT_NE(o.first("SetTuner"), nullptr);
        EXPECT_EQ(o.first("SetTuner")->payload.substr(0, 11), le32(c.oscillator_khz));
    }
}

// The list has to agree with what tune accepts: the same aliases that are refused above appear
// here as unusable, with a reason, and the others with the way the card uses them.
TEST_F(VaroTest, LnbListNamesEveryCatalogueEntryAndWhetherTheCardCanUseIt) {
    const Outcome o = run({"lnb", "list", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::map<std::string, json> by_alias;
    const json doc = o.doc();
    for (const json &l : doc.at("lnbs")) by_alias.emplace(l.at("alias").get<std::string>(), l);
    const struct {
        const char *alias;
        const char *use; // nullptr: refused
    } cases[] = {{"EXTENDED", "universal"}, {"OLD-UNIVERSAL", "universal"}, {"L10750", "fixed"}, {"QPH031", "switched"},
                 {"C-BAND", nullptr},       {"C-MULT", nullptr},        {"DISHPRO", nullptr}, {"AMAZONAS", nullptr}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.alias);
        ASSERT_TRUE(by_alias.count(c.alias));
        // Indexing a map would add a missing entry, so the line above first asserts that the alias
        // is there.
        const json &l = by_alias[c.alias];
        EXPECT_EQ(l.at("usable"), c.use != nullptr);
        EXPECT_EQ(l.at("use"), c.use ? json(c.use) : json(nullptr));
        // A reason is given exactly when the LNB cannot be used: null on one side goes with usable
        // on the other.
        EXPECT_EQ(l.at("reason") == nullptr, c.use != nullptr);
    }
    EXPECT_EQ(by_alias["EXTENDED"].at("ranges"),
              json::parse(R"([{"low_khz": 10700000, "high_khz": 11700000}, {"low_khz": 11700000, "high_khz": 12750000}])"));
    // The switching point is where the two ranges listed above meet.
    EXPECT_EQ(by_alias["EXTENDED"].at("switch_khz"), 11700000);
    EXPECT_EQ(by_alias["L10750"].at("local_oscillators_khz"), json({10750000}));
    const Outcome text = run({"lnb", "list"});
    // Unusable entries are printed with their data as well, so a user can see why the one on the
    // mast does not fit.
    EXPECT_NE(text.out.find("C-MULT: Big Dish - Multipoint LNBf\n    3700.000 to 4200.000 MHz; oscillators 5150.000 and "
                            "5750.000 MHz\n    refused: multi-point C band"),
              std::string::npos)
        << text.out;
    EXPECT_TRUE(text.requests.empty()) << "the catalogue needs no card";
}

// ---- progress on a terminal ----------------------------------------------------------------

// Redraws of a progress line in what a terminal received: each starts with a carriage return.
std::size_t redraws(const std::string &terminal, const std::string &line_start) {
    // Counts overlapping-free starts by moving the search one character past each hit. The
    // carriage return is part of the search text, so the same words in a message do not count.
    std::size_t n = 0;
    for (std::size_t at = terminal.find("\r" + line_start); at != std::string::npos;
         at = terminal.find("\r" + line_start, at + 1))
        ++n;
    return n;
}

// Looks at the progress line as a terminal receives it. The short scan checks the exact text, and
// the long one checks that quick steps do not each cause a redraw.
TEST_F(VaroTest, SatelliteScanProgressNamesEachTransponderAndIsPaced) {
    stderr_terminal_ = true;
    write("two.conf", "S 10719000 V 27500000 3/4\nS 11785000 H 27500000 3/4\n");
    const Outcome two = run({"scan", "--initial", "two.conf", "--channels", "c.bin"}, hotbird_scenario().dump());
    ASSERT_EQ(two.status, 0) << two.err;
    // A carriage return with "erase to the end of the line" starts each drawing, so a shorter text
    // leaves nothing of a longer one. Position 0 means that nothing was printed before it.
    EXPECT_EQ(two.err.find("\r\033[K1/2 10719.000 MHz V 27500 kSym/s: tuning"), 0u) << two.err;
    EXPECT_NE(two.err.find("\r\033[K2/2 11785.000 MHz H 27500 kSym/s: locked, 4 programs; about 0 s left"),
              std::string::npos)
        << two.err;
    // The clearing sequence is four characters: carriage return, escape, bracket and K.
    EXPECT_EQ(two.err.substr(two.err.size() - 4), "\r\033[K") << "the line is cleared at the end";
    EXPECT_NE(two.out.find("Tried 2, locked 1"), std::string::npos) << two.out;

    if (!fs::exists(hotbird_file)) GTEST_SKIP() << hotbird_file << " is absent (Debian package dtv-scan-tables)";
    const auto start = std::chrono::steady_clock::now();
    const Outcome all = run({"scan", "--initial", hotbird_file, "--channels", "h.bin"}, hotbird_scenario().dump());
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_EQ(all.status, 0) << all.err;
    const std::size_t draws = redraws(all.err, "\033[K") - 1; // the last clears the line
    // At most ten drawings a second, and two more for the first and the last, which do not wait
    // for their turn.
    EXPECT_LE(double(draws), 10 * took + 2) << draws << " redraws in " << took << " s";
    // The last entry is shown even though the pacing drops others; otherwise the line could stop
    // short of the end.
    EXPECT_NE(all.err.find("\r\033[K91/91 12731.000 MHz H 27500 kSym/s: not locked; about 0 s left"),
              std::string::npos)
        << all.err;
}

// Checks the pacing for the two other progress displays, the scan's text and the firmware bar,
// against the real time that passed. The bounds grow with that time, so a slow machine does not
// fail them.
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
    // The replaced text is 21 characters long, quotes included. Real time is needed because under
    // a virtual clock waits take no time and the rate would mean nothing.
    card.replace(card.find("\"virtual_clock\": true"), 21, "\"virtual_clock\": false");
    auto start = clock::now();
    const Outcome scan = run({"scan"}, card);
    double took = seconds_since(start);
    EXPECT_EQ(scan.status, 130) << scan.err;
    // The text changes once the cancel has begun, so both forms count towards the limit.
    const std::size_t scan_draws = redraws(scan.err, "scanning") + redraws(scan.err, "cancelling");
    EXPECT_GE(scan_draws, 1u) << scan.err;
    EXPECT_LE(double(scan_draws), 10 * took + 2) << scan_draws << " redraws in " << took << " s";

    // A firmware image of 100 pieces, written at once by the simulated card:
    // the bar follows the pieces (the first drawn is not 100 %) and is paced.
    auto u32le = [](unsigned v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    // The table takes 20 bytes and the CRC 2, so the image is exactly 100 x 10240 = 1024000 bytes
    // and divides into 100 full pieces.
    const unsigned length = 100 * 10240 - 22;
    // Two sections, the first empty and the second with all the data. The CRC covers only the
    // first, so its two zero bytes suit any content of the second.
    const std::string image = u32le(2) + u32le(0) + u32le(0) + u32le(0) + u32le(length) + std::string(length, 'x') +
                              std::string(2, '\0'); // the CRC over the empty first section
    write("big.fw", std::string(16, 'H') + "0105" + image + image);
    start = clock::now();
    const Outcome up = run({"firmware", "upgrade", path("big.fw")});
    took = seconds_since(start);
    ASSERT_EQ(up.status, 0) << up.err;
    const Lines names = up.names();
    // Ties the display to the work: the bar's last figure, 1024000 bytes, is these 100 requests of
    // 10240 bytes.
    EXPECT_EQ(std::count(names.begin(), names.end(), "WriteFirmData"), 100);
    const std::size_t bar_draws = redraws(up.err, "writing firmware [");
    EXPECT_GE(bar_draws, 2u) << up.err;
    EXPECT_LE(double(bar_draws), 10 * took + 2) << bar_draws << " redraws in " << took << " s";
    const std::size_t first = up.err.find("\rwriting firmware [");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(up.err.find("100%"), up.err.rfind("100%")) << "100 % once, at the end";
    // The first full mark has to come after the second drawing begins, so the bar was seen at some
    // lower value before.
    EXPECT_GT(up.err.find("100%"), up.err.find("\r", first + 1)) << "the first bar drawn is not the last";
    EXPECT_NE(up.err.find(" 100% 1024000/1024000 bytes"), std::string::npos) << up.err;
}

// ---- channel file -------------------------------------------------------------------------------

class ChannelFileTest : public VaroTest {
  protected:
    // Two transponders; the second (by frequency) holds a TV and a radio program and a data channel.
    std::string make() {
        // Builds the file through varo itself, step by step. Transponders are numbered by
        // frequency: 12188 MHz is number 1 until 11362 MHz is added and takes its place, so the
        // later steps put their entries under transponder 2.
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
            // The default card would answer, so no requests means that editing a file does not
            // involve it.
            EXPECT_TRUE(o.requests.empty()) << "files need no card";
        }
        return f;
    }
    // Returns the file's content as varo reports it. Tests compare these documents and so need not
    // know the file format.
    json show(const std::string &f) {
        const Outcome o = run({"channels", "show", f, "--json"});
        EXPECT_EQ(o.status, 0) << o.err;
        return o.doc();
    }
};

// Walks one file through its edits and checks the numbering after each. Numbers follow position,
// so a removal renumbers what comes after it, and the guards against removing or adding the wrong
// entry matter for that reason.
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

    // A remove says what it removed; repeated by accident with --name it
    // does not take the entry that moved up into the gap.
    const Outcome removed = run({"channels", "remove", f, "program", "201", "--name", "Das Erste"});
    EXPECT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed program 201 \"Das Erste\" from " + f + "; the entries after it moved up\n");
    // The very same command again: number 201 is now the program that moved up, the name does not
    // match, and nothing is removed.
    const Outcome again = run({"channels", "remove", f, "program", "201", "--name", "Das Erste"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "varo: program 201 of " + f + " is \"Bayern 3\", not \"Das Erste\"; nothing removed\n");
    EXPECT_EQ(run({"channels", "remove", f, "data", "201", "--name", "x"}).status, 64) << "a data channel has no name";
    const Outcome tr = run({"channels", "remove", f, "transponder", "1", "--json"});
    EXPECT_EQ(tr.status, 0) << tr.err;
    EXPECT_EQ(tr.doc(), (json{{"removed", "transponder"}, {"number", 1}, {"file", f}}));
    j = show(f);
    ASSERT_EQ(j.at("transponders").size(), 1u);
    EXPECT_EQ(j["transponders"][0].at("number"), 1) << "renumbered";
    ASSERT_EQ(j["transponders"][0].at("programs").size(), 1u);
    // Program 202 became 201 when the one before it went, and is 101 now that its transponder has
    // become number 1.
    EXPECT_EQ(j["transponders"][0]["programs"][0].at("number"), 101);
    EXPECT_EQ(j["transponders"][0]["programs"][0].at("name"), "Bayern 3");

    // The rows below are all refused, so one copy of the bytes serves for every comparison.
    const std::string kept = read_text(f);
    // Status 1 is for a request that does not fit the file's content, such as an unknown number or
    // a duplicate; 64 is for arguments that could fit no file, such as an empty name or radio
    // without an audio PID.
    const struct {
        Lines args;
        int status;
        const char *says;
    } refused[] = {
        {{"channels", "remove", f, "program", "105"}, 1, "no program 105"},
        {{"channels", "add", f, "transponder", "-f", "12188", "-s", "27500", "-p", "V"}, 1, "holds that transponder"},
        {{"channels", "add", f, "program", "-T", "7", "--name", "x", "--video-pid", "1"}, 1, "no transponder 7"},
        {{"channels", "add", f, "program", "-T", "1", "--name", "Bayern 3", "--radio", "--audio-pid", "501",
          "--service-id", "28107"},
         1, "holds that program already: 101 \"Bayern 3\""},
        {{"channels", "add", f, "data", "-T", "1", "--pid", "0x1ff0"}, 1, "data channel on PID 0x1FF0 of transponder 1"},
        {{"channels", "add", f, "program", "-T", "1", "--name", "", "--video-pid", "1"}, 64, "needs a name"},
        {{"channels", "add", f, "program", "-T", "1", "--name", "R", "--radio"}, 64, "radio program needs --audio-pid"},
    };
    for (const auto &row : refused) {
        SCOPED_TRACE(row.says);
        const Outcome o = run(row.args);
        EXPECT_EQ(o.status, row.status);
        EXPECT_NE(o.err.find(row.says), std::string::npos) << o.err;
        EXPECT_EQ(read_text(f), kept);
    }
    // The same program once more, but with another audio PID, is another entry.
    EXPECT_EQ(run({"channels", "add", f, "program", "-T", "1", "--name", "Bayern 3", "--radio", "--audio-pid", "502",
                   "--service-id", "28107"})
                  .status,
              0);
}

// Twenty processes each read, change and rewrite the same file. Without a lock around the whole of
// that, later writers would overwrite earlier ones and programs would be missing. The second half
// holds the lock from the test to check the three ways of waiting.
TEST_F(ChannelFileTest, ParallelEditsAreAllKeptUnderTheFileLock) {
    const std::string f = path("par.bin");
    ASSERT_EQ(run({"channels", "add", f, "transponder", "-f", "12188", "-s", "27500", "-p", "V"}).status, 0);
    // start() writes no scenario, so the file the processes share is put in place here, before the
    // first of them starts.
    write("scenario.json", locked_card);
    std::vector<pid_t> pids;
    for (int i = 0; i < 20; ++i)
        pids.push_back(start({"channels", "add", f, "program", "-T", "1", "--name", "P" + std::to_string(i), "--radio",
                              "--audio-pid", std::to_string(0x100 + i)},
                             "err" + std::to_string(i)));
    for (std::size_t i = 0; i < pids.size(); ++i) EXPECT_EQ(exit_status(pids[i]), 0) << read_text(path("err" + std::to_string(i)));
    const json shown = show(f);
    ASSERT_EQ(shown.at("transponders").size(), 1u);
    std::set<std::string> names;
    for (const json &p : shown["transponders"][0].at("programs")) names.insert(p.at("name").get<std::string>());
    // The names were all different, so twenty in the set means that every edit is there.
    EXPECT_EQ(names.size(), 20u) << "no edit lost";

    // Another program holds the lock: --no-wait fails at once, a wait ends
    // when it is let go, and one that is never let go ends after the wait.
    const std::string before = read_text(f);
    // Opened without creating it: the lock file exists since the edits above and is not removed
    // after use.
    const int held = open((f + ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    const Lines add_one = {"channels", "add", f, "program", "-T", "1", "--name", "Late", "--radio", "--audio-pid", "600"};
    Lines no_wait = add_one;
    // Put before the command words, as an option of varo itself.
    no_wait.insert(no_wait.begin(), "--no-wait");
    const Outcome refused = run(no_wait);
    EXPECT_EQ(refused.status, 75);
    EXPECT_EQ(refused.err, "varo: " + f + " is locked by another program (--no-wait)\n");
    const auto start_time = std::chrono::steady_clock::now();
    const Outcome timed_out = run(add_one);
    EXPECT_EQ(timed_out.status, 75);
    // Only the lower bound is checked, since a busy machine may take longer than the five seconds.
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, std::chrono::seconds(5));
    EXPECT_EQ(timed_out.err, "varo: waiting for the lock on " + f + " held by another program\nvaro: the lock on " + f +
                                 " was not obtained within 5 seconds; another program holds it\n");
    EXPECT_EQ(read_text(f), before);

    const pid_t waiting = start(add_one, "waited");
    // Long enough for the process to start and reach the lock. If it were slower, the checks that
    // follow would still hold for the file's bytes.
    usleep(300'000);
    EXPECT_EQ(read_text(f), before) << "nothing written while the lock is held";
    // Closing the only descriptor releases the lock, and the waiting process goes on within its
    // five seconds.
    close(held);
    EXPECT_EQ(exit_status(waiting), 0);
    EXPECT_EQ(read_text(path("waited")), "varo: waiting for the lock on " + f + " held by another program\n");
    // The twenty programs from before and the one that waited. Neither the refused nor the
    // timed-out attempt added anything.
    EXPECT_EQ(show(f).at("transponders")[0].at("programs").size(), 21u);
}

// Channel and favorites files have to be told apart by their content, in both directions, for
// reading as well as for adding. The other files are too short, have no signature, or have the
// signature and too little behind it.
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
        // Taken before the run, since some rows would write to the wrong kind of file if it were
        // not recognised.
        const std::string before = c.file.empty() ? "" : read_text(c.file);
        const Outcome o = run(c.args);
        // The row without a file name is the missing file: nothing was read, so it is an ordinary
        // failure and not bad data.
        EXPECT_EQ(o.status, c.file.empty() ? 1 : 65) << "a file of the wrong kind is a data error";
        EXPECT_EQ(o.out, "");
        EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
        if (!c.file.empty()) {
            EXPECT_EQ(read_text(c.file), before);
        }
    }
    // An export that is refused for its input may not leave an output file behind.
    EXPECT_FALSE(fs::exists(path("out.conf")));
}

// A favorites file holds copies of programs from a channel file, each with its transponder.
// Removing renumbers it as in a channel file, and --name guards a repeated command in the same
// way.
TEST_F(ChannelFileTest, FavoritesAddShowRemove) {
    const std::string channels = make();
    const std::string fav = path("fav.bin");
    for (const char *n : {"201", "202"}) ASSERT_EQ(run({"favorites", "add", fav, channels, n}).status, 0);
    const Outcome twice = run({"favorites", "add", fav, channels, "201"});
    EXPECT_EQ(twice.status, 1);
    EXPECT_EQ(twice.err, "varo: " + fav + " holds that program already: favorite 1 \"Das Erste\"\n");
    // The size shows the layout: 10 bytes of header and 132 for each favorite, so 274 bytes for
    // two. The refused duplicate added nothing.
    EXPECT_EQ(fs::file_size(fav), 10u + 2 * 132);
    json j = run({"favorites", "show", fav, "--json"}).doc();
    ASSERT_EQ(j.at("favorites").size(), 2u);
    EXPECT_EQ(j["favorites"][1].at("name"), "Bayern 3");
    EXPECT_EQ(j["favorites"][1].at("transponder").at("frequency_khz"), 12188000);

    // A remove names what it removed; --name keeps a repeated one from
    // taking the favorite that moved up into the gap.
    const Outcome removed = run({"favorites", "remove", fav, "1", "--name", "Das Erste"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "Removed favorite 1 \"Das Erste\" from " + fav + "\n");
    const Outcome again = run({"favorites", "remove", fav, "1", "--name", "Das Erste"});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "varo: favorite 1 of " + fav + " is \"Bayern 3\", not \"Das Erste\"; nothing removed\n");
    j = run({"favorites", "show", fav, "--json"}).doc();
    ASSERT_EQ(j.at("favorites").size(), 1u);
    EXPECT_EQ(j["favorites"][0].at("name"), "Bayern 3");
    // Only one favorite is left, so number 2 no longer exists.
    EXPECT_EQ(run({"favorites", "remove", fav, "2"}).status, 1);
    EXPECT_EQ(run({"favorites", "add", fav, channels, "299"}).status, 1);
}

// Playing is a tuning followed by the program's PIDs; --no-tune leaves only the second part. The
// audio choice may be a position written as #2 or a PID.
TEST_F(ChannelFileTest, PlayTunesAndSelectsTheProgram) {
    const std::string f = make();
    const Outcome o = run({"play", f, "201", "--audio", "#2", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    const Lines want = then_identity({"SetTuner", "GetTuner", "GetTuner", "GetTuner", "SetProgramPID"});
    EXPECT_EQ(o.names(), want);
    // Transponder 2: 12188 MHz vertical, universal LNB -> high band.
    EXPECT_EQ(o.requests[0].payload.substr(0, 50),
              le32(10600000) + " " + le32(12188000) + " " + le32(27500) + " 01 01 01 00 00");
    // video, audio #2, PCR (the video PID), transport id, service id, PMT.
    EXPECT_EQ(o.requests[4].payload, "00 01 02 01 00 01 4d 04 ca 6d 20 00");
    EXPECT_EQ(o.doc().at("audio_pid"), 0x102);

    const Outcome radio = run({"play", f, "202", "--no-tune"});
    ASSERT_EQ(radio.status, 0) << radio.err;
    EXPECT_EQ(radio.names(), then_identity({"SetProgramPID"}));
    // Audio PID 501 is 0x01F5, sent as f5 01 after the two bytes that stand for no video.
    EXPECT_EQ(radio.requests[0].payload.substr(0, 11), "ff ff f5 01") << "no video goes out as 0xFFFF";

    const Outcome stop = run({"stop", f, "201"});
    EXPECT_EQ(stop.names(), then_identity({"ReleaseProgramPID"}));
    EXPECT_EQ(run({"play", f, "299"}).status, 1);
    // The program has two audio PIDs, so a third position is a usage error, while an unknown
    // program number is status 1.
    EXPECT_EQ(run({"play", f, "201", "--audio", "#3"}).status, 64);
    // An audio PID must be one of the program's, unless forced.
    const Outcome foreign = run({"play", f, "201", "--audio", "0x0103"});
    EXPECT_EQ(foreign.status, 64);
    EXPECT_NE(foreign.err.find("audio PID 0x0103 is not one of program 201's audio PIDs"), std::string::npos)
        << foreign.err;
    EXPECT_TRUE(foreign.requests.empty());
    const Outcome listed = run({"play", f, "201", "--audio", "0x0102", "--no-tune"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // The same PID that was refused above goes through with --force, and the report shows the PID
    // in use.
    const Outcome forced = run({"play", f, "201", "--audio", "0x0103", "--force", "--no-tune", "--json"});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.doc().at("audio_pid"), 0x103);
}

// make() and two more programs on transponder 1: a name that begins with
// another program's whole name, and a service id that transponder 2 has too.
class NamedChannelsTest : public ChannelFileTest {
  protected:
    // The two additions get the numbers 101 and 102. Together with make() there is a name that is
    // the beginning of another, and a service id that occurs twice, so choices can be ambiguous.
    std::string make_named() {
        const std::string f = make();
        for (const Lines &s : {Lines{"channels", "add", f, "program", "-T", "1", "--name", "Das Erste HD", "--video-pid",
                                     "0x0200", "--audio-pid", "0x0201", "--service-id", "28110"},
                               Lines{"channels", "add", f, "program", "-T", "1", "--name", "Arte", "--video-pid", "0x0300",
                                     "--audio-pid", "0x0301", "--service-id", "28106"}})
            EXPECT_EQ(run(s).status, 0);
        return f;
    }
};

// A choice is tried as a number, a service id or the beginning of a name, without regard to upper
// and lower case. A complete name wins over one that merely begins with it. Several matches are
// refused with status 64 and listed; no match gives 1.
TEST_F(NamedChannelsTest, PlayByNumberNameOrServiceId) {
    const std::string f = make_named();
    const struct {
        std::string choice;
        int status;
        unsigned number;      // the program played, with status 0
        std::string message;  // in the error, otherwise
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
        // Without tuning, the only request of its own is the program's, which keeps the expected
        // list short.
        const Outcome o = run({"play", f, row.choice, "--no-tune", "--json"});
        EXPECT_EQ(o.status, row.status) << o.err;
        if (row.status == 0) {
            EXPECT_EQ(o.doc().at("number"), row.number);
            EXPECT_EQ(o.names(), then_identity({"SetProgramPID"}));
        } else {
            // The first line says it (a usage error adds the usage after it).
            EXPECT_NE(o.err.substr(0, o.err.find('\n')).find(row.message), std::string::npos) << o.err;
            if (row.status == 1) {
                // The first line end is also the last character, so an ordinary failure prints one
                // line and no usage.
                EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << "one line";
            }
            EXPECT_TRUE(o.requests.empty());
        }
    }
    const Outcome stop = run({"stop", f, "arte"});
    EXPECT_EQ(stop.status, 0) << stop.err;
    EXPECT_EQ(stop.names(), then_identity({"ReleaseProgramPID"}));
}

// Filters narrow the list and combine. A name that matches nothing is an empty list with status 0,
// a transponder that is not in the file is status 1, and a malformed value 64.
TEST_F(NamedChannelsTest, ShowFiltersByNameTransponderAndKind) {
    const std::string f = make_named();
    using Entries = std::vector<std::pair<unsigned, std::vector<unsigned>>>; // transponder: program numbers
    // A transponder without a match is left out, unless it was asked for by number: with
    // transponder 1 and kind data it is listed with nothing under it. For kind data alone,
    // transponder 2 appears with no programs, only its data channel.
    const struct {
        Lines filter;
        int status;
        Entries entries;
        std::vector<unsigned> data; // transponders whose data channel is listed
    } rows[] = {
        {{}, 0, {{1, {101, 102}}, {2, {201, 202}}}, {2}},
        {{"--name", "erste"}, 0, {{1, {101}}, {2, {201}}}, {}},
        {{"--name", "ERSTE", "--transponder", "2"}, 0, {{2, {201}}}, {}},
        {{"--name", "rte"}, 0, {{1, {102}}}, {}},
        {{"--kind", "radio"}, 0, {{2, {202}}}, {}},
        {{"--kind", "TV"}, 0, {{1, {101, 102}}, {2, {201}}}, {}},
        {{"--kind", "data"}, 0, {{2, {}}}, {2}},
        {{"-T", "1"}, 0, {{1, {101, 102}}}, {}},
        {{"--transponder", "1", "--kind", "data"}, 0, {{1, {}}}, {}},
        {{"--name", "zdf"}, 0, {}, {}},
        {{"--transponder", "3"}, 1, {}, {}},
        {{"--kind", "film"}, 64, {}, {}},
        {{"--transponder", "x"}, 64, {}, {}},
        {{"--transponder", "0"}, 64, {}, {}},
    };
    for (const auto &row : rows) {
        Lines args = {"channels", "show", f, "--json"};
        args.insert(args.end(), row.filter.begin(), row.filter.end());
        SCOPED_TRACE(::testing::PrintToString(row.filter));
        const Outcome o = run(args);
        ASSERT_EQ(o.status, row.status) << o.err;
        if (row.status != 0) {
            EXPECT_EQ(o.out, "");
            EXPECT_EQ(o.err.rfind("varo: ", 0), 0u) << o.err;
            continue;
        }
        Entries got;
        std::vector<unsigned> data;
        const json doc = o.doc();
        for (const json &t : doc.at("transponders")) {
            got.push_back({t.at("number").get<unsigned>(), {}});
            for (const json &p : t.at("programs")) got.back().second.push_back(p.at("number").get<unsigned>());
            // Only whether there are any data channels is noted, by the transponder's number.
            if (!t.at("data_channels").empty()) data.push_back(t.at("number").get<unsigned>());
        }
        EXPECT_EQ(got, row.entries) << o.out;
        EXPECT_EQ(data, row.data);
    }
    const Outcome text = run({"channels", "show", f, "--name", "bayern"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("Bayern 3"), std::string::npos) << text.out;
    // The filter has to act on the text output too, not just on the JSON document.
    EXPECT_EQ(text.out.find("Das Erste"), std::string::npos) << text.out;
}

// Such a program is listed as radio but cannot be played, since there is no PID to send. Status 65
// puts the blame on the file, not on the command line.
TEST_F(VaroTest, ARadioProgramWithoutAnAudioPidIsNotPlayed) {
    // Such entries come from other tools: the channel file is built here
    // through an import of a zap line whose audio PID is 0.
    write("radio.zap", "Quiet:12188000:V:27500:0:0:28107\n");
    const std::string f = path("radio.bin");
    // The transponder is in the file already, so the import has a place to put the program.
    ASSERT_EQ(run({"channels", "add", f, "transponder", "-f", "12188", "-s", "27500", "-p", "V"}).status, 0);
    const Outcome imported = run({"channels", "import", path("radio.zap"), f, "-F", "zap", "-p", "V"});
    ASSERT_EQ(imported.status, 0) << imported.err;
    const json shown = run({"channels", "show", f, "--json"}).doc();
    ASSERT_EQ(shown.at("transponders")[0].at("programs").size(), 1u) << shown.dump();
    ASSERT_EQ(shown["transponders"][0]["programs"][0].at("type"), "radio");
    const Outcome o = run({"play", f, "101", "--no-tune"});
    EXPECT_EQ(o.status, 65);
    EXPECT_EQ(o.err, "varo: program 101 of " + f + " is a radio program without an audio PID\n");
    EXPECT_TRUE(o.requests.empty());
}

// ---- the card-state record -------------------------------------------------------------------

// Validates a JSON document against a schema of schema/ with the Debian
// python3-jsonschema module; "" when valid, else what the validator said.
std::string schema_errors(const std::string &schema, const std::string &document, const std::string &dir) {
    // The document is passed through a file because the validator runs as a separate process. It
    // is removed again below, so that files() does not list it.
    const std::string file = dir + "/instance.json";
    std::ofstream(file) << document;
    // The paths go to the shell without quotes, which works because neither the source directory
    // nor the temporary one is expected to hold blanks. The script's first argument is the schema
    // and its second the document.
    const std::string command = "python3 -c 'import json, sys, jsonschema; jsonschema.validate(json.load(open(sys.argv[2])), "
                                "json.load(open(sys.argv[1])))' " RONDEL_SOURCE_DIR "/schema/" + schema + " " + file +
                                " 2>&1";
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        // Success clears the text, so mere warnings of the module do not count as errors.
        if (pclose(p) == 0) out.clear();
        else if (out.empty()) out = "the validator failed";
    }
    std::remove(file.c_str());
    return out;
}

// A process named rondel (a copy of sleep) that lives until killed.
struct FakeDaemon {
    // Set to -1 once the process has ended, which makes a second end() do nothing.
    pid_t pid = -1;
    explicit FakeDaemon(const std::string &dir) {
        const std::string exe = dir + "/rondel";
        // The kernel takes a process's short name from the file that was executed, so the copy
        // needs the daemon's name; changing argv alone would not do.
        fs::copy_file("/bin/sleep", exe, fs::copy_options::overwrite_existing);
        fs::permissions(exe, fs::perms::owner_all);
        char *argv[] = {const_cast<char *>("rondel"), const_cast<char *>("60"), nullptr};
        EXPECT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
        // Until exec is done /proc shows the test's own name.
        for (int i = 0; i < 500 && read_text("/proc/" + std::to_string(pid) + "/comm") != "rondel\n"; ++i)
            usleep(2000);
    }
    // Kills the process and also collects it. Until that is done the dead process keeps its entry
    // in /proc and its number, and it could still pass for a running daemon.
    void end() {
        if (pid <= 0) return;
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    // A test left early by an ASSERT still ends the process here.
    ~FakeDaemon() { end(); }
};

// Tests of what varo remembers about the card between runs. Most of them let each run have a fresh
// card and look at the record alone; those that need the card to remember as well call
// share_card() first.
class RecordTest : public ChannelFileTest {
  protected:
    // The raw text, for tests that edit the record or look for a line in it.
    std::string record() const { return read_text(state_dir() + "/card-state"); }
    // Shows the record in JSON and holds the output to its schema with a second, independent
    // validator. The scenario decides which card the record is compared with, and so whether it is
    // stale.
    json show_json(const std::string &scenario = locked_card) {
        const Outcome o = run({"show", "--json"}, scenario);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(schema_errors("varo-show.schema.json", o.out, dir_), "") << o.out;
        // Parses without exceptions: bad output gives a discarded value, so the test goes on to
        // report what the checks above found.
        return json::parse(o.out, nullptr, false);
    }
    // The card of an emulator process, shared by the runs that follow.
    void share_card(const std::string &scenario = locked_card) {
        // Not scenario.json, which every later run() overwrites.
        write("shared.json", scenario);
        // From here on spawn() directs every varo of this test to the emulator. A PID registered
        // by one run is then still there for the next.
        socket_ = path("ovexsim.sock");
        ASSERT_TRUE(emulator_.start(socket_, {"--scenario", path("shared.json")})) << emulator_.errors();
    }
    // Belongs to the test object, so the shared card lasts through all the runs of one test and is
    // not seen by another.
    EmulatorProcess emulator_;
};

// Goes from no record to a tuned card and a second tuning. What is recorded is what was sent: the
// oscillator chosen automatically, and a tuning even if it did not lock.
TEST_F(RecordTest, ShowWithoutARecordAndAfterTune) {
    const Outcome none = run({"show"});
    EXPECT_EQ(none.status, 0) << none.err;
    EXPECT_NE(none.out.find("No card-state record (" + state_dir() + "/card-state)"), std::string::npos) << none.out;
    // With nothing recorded there is no reason to ask the card who it is, so show works without
    // one.
    EXPECT_TRUE(none.requests.empty()) << "no record: nothing to compare with the card";
    EXPECT_EQ(show_json(), json::parse(R"({"data_pids": [], "ip_address": null, "filter": null, "tuning": null,
                                           "program": null, "owner": null, "stale": false, "reading": null,
                                           "lock_history": null})"));

    ASSERT_EQ(run({"tune", "-f", "11778", "-s", "27500", "-p", "V"}).status, 0);
    // Only the record links this run with the tuning above; the card of the earlier run is gone.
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
    // The lower-case h of the command line is stored as H, and the given band is kept, although
    // 11500 MHz would suggest another.
    EXPECT_EQ(show_json().at("tuning"), json::parse(R"({"frequency_khz": 11500000, "symbol_rate_ksps": 22000,
        "polarization": "H", "local_oscillator_khz": 10750000, "band": "high"})"));

    const Outcome shown = run({"show"});
    // The record is compared by MAC address and driver version, and these two requests are all
    // that show sends.
    EXPECT_EQ(shown.names(), identity) << "show compares the record with the card";
    for (const char *line : {"Card:         MAC 00:0a:5e:21:43:65, driver 2.10\n", "Stale:        no\n",
                             "Held by:      nobody\n",
                             "Tuning:       11500.000 MHz, 22000 kSym/s, H, oscillator 10750.000 MHz (high band)  (varo[",
                             "IP address:   unknown\n", "Program:      none known\n", "Data PIDs:    none\n"})
        EXPECT_NE(shown.out.find(line), std::string::npos) << line << "\n" << shown.out;
}

// What the daemon saw, as the daemon wrote it: its last reading and the lock
// history, in the schema's words and on human lines.
TEST_F(RecordTest, ShowsTheDaemonsLastReadingAndLockHistory) {
    // The record has to look freshly written, or it would count as left over from before the
    // machine started. So the current time goes into the header, while the readings below may have
    // fixed times.
    char written[32];
    const std::time_t now = std::time(nullptr);
    std::strftime(written, sizeof written, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    // Address and driver version are those of the default card, so show does not find the record
    // stale.
    const std::string head = std::string("rondel-card-state 1\nwritten ") + written +
                             "\nmac_address 00:0a:5e:21:43:65\ndriver_version 2.10\n";
    fs::create_directories(state_dir());
    std::ofstream(state_dir() + "/card-state")
        << head + "reading 2026-12-16T15:20:05Z unlocked 1 0 1 0 20 0.00025\n"
                  "lock_history 2 35 2026-12-16T15:20:00Z\n"
                  "lock_change 2026-12-16T15:00:00Z locked\n"
                  "lock_change 2026-12-16T15:10:00Z unlocked\n"
                  "lock_change 2026-12-16T15:15:00Z locked\n"
                  "lock_change 2026-12-16T15:20:00Z unlocked\n";
    const json j = show_json();
    // The words after "unlocked" are the tuner, QPSK, Viterbi and frame locks, the AGC and the
    // error rate. The rate 0.00025 is in the file and still has to come out as null.
    EXPECT_EQ(j.at("reading"), json::parse(R"({"locked": false, "tuner_lock": true, "qpsk_lock": false,
        "viterbi_lock": true, "frame_lock": false, "agc": 20, "bit_error_rate": null,
        "time": "2026-12-16T15:20:05Z"})")) << "a rate kept with an unlocked reading is no figure";
    // The first number is the count of losses, the second the seconds without a lock, and the time
    // is that of the last change.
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
    // A dash in the file stands for a rate not measured yet. In JSON that is null as well; only
    // the text output tells it apart from the unlocked case.
    const json bare = show_json();
    EXPECT_EQ(bare.at("reading").at("bit_error_rate"), nullptr);
    EXPECT_EQ(bare.at("reading").at("locked"), true);
    EXPECT_EQ(bare.at("lock_history").at("changes"), json::array());
    const Outcome human = run({"show"});
    EXPECT_NE(human.out.find("BER not measured yet"), std::string::npos) << human.out;
    EXPECT_NE(human.out.find("Lock history: 1 loss, 0 s unlocked"), std::string::npos) << human.out;
    // An empty list of changes is left out of the text entirely, while the JSON keeps the key with
    // an empty array.
    EXPECT_EQ(human.out.find("Lock changes:"), std::string::npos) << human.out;
    // Without either.
    std::ofstream(state_dir() + "/card-state") << head;
    // Only the header is left, so both lines have to say that there is nothing instead of
    // disappearing.
    const Outcome none = run({"show"});
    EXPECT_NE(none.out.find("Last reading: none (the daemon has not read the tuner)\nLock history: none\n"),
              std::string::npos)
        << none.out;
}

// The card releases by PID number and not by encapsulation, so varo uses the record to say which
// registration went and which are left. The cases are a record that lists the PID, one that does
// not, and none at all.
TEST_F(RecordTest, PidReleaseSaysWhatWasReleasedAndWhatRemains) {
    // Needed first: with a fresh card for every run, no PID registered by one command could be
    // released by the next.
    share_card();
    ASSERT_EQ(run({"pid", "add", "256"}).status, 0);
    ASSERT_EQ(run({"pid", "add", "256", "-e", "streaming"}).status, 0);
    ASSERT_EQ(run({"pid", "add", "0x1ff0", "-e", "sagem"}).status, 0);
    json j = show_json();
    ASSERT_EQ(j.at("data_pids").size(), 3u);
    EXPECT_EQ(j["data_pids"][1].at("encapsulation"), "streaming");
    // The entry names the program that set it, followed by its process id in brackets, of which
    // only the beginning can be known here.
    EXPECT_EQ(j["data_pids"][0].at("set_by").get<std::string>().rfind("varo[", 0), 0u);

    // Told carousel: the card releases its first 0x0100, registered as mpe.
    const Outcome first = run({"pid", "release", "256", "-e", "carousel"});
    // Asked to release carousel, varo reports mpe, which is what the record says of the first
    // registration of that PID.
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.out, "Released data PID 0x0100 (mpe)\nStill registered: 0x0100 (streaming), 0x1FF0 (sagem)\n");
    const Outcome second = run({"pid", "release", "256", "--json"});
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.doc(), json::parse(R"({"pid": 256, "encapsulation": "streaming", "registered": false,
        "listed": true, "remaining": [{"pid": 8176, "encapsulation": "sagem"}]})"));
    EXPECT_EQ(run({"pid", "release", "256"}).status, 1) << "the card holds it no more";
    const Outcome last = run({"pid", "release", "0x1ff0"});
    EXPECT_EQ(last.out, "Released data PID 0x1FF0 (sagem)\nNo data PIDs remain registered\n");
    EXPECT_EQ(show_json().at("data_pids"), json::array());

    // The card holds a PID the record does not list (registered before it knew).
    ASSERT_EQ(run({"pid", "add", "300"}).status, 0);
    std::string text = record();
    // Cuts the record from its first data PID to the end, which leaves a valid record that knows
    // nothing of the PID the card holds.
    text.erase(text.find("data_pid "));
    std::ofstream(state_dir() + "/card-state") << text;
    const Outcome unlisted = run({"pid", "release", "300", "--json"});
    EXPECT_EQ(unlisted.status, 0) << unlisted.err;
    EXPECT_EQ(unlisted.doc(), json::parse(R"({"pid": 300, "encapsulation": "mpe", "registered": false,
        "listed": false, "remaining": []})"));
    // Without a record nobody knows what remains.
    ASSERT_EQ(run({"pid", "add", "301"}).status, 0);
    // Without the file, varo cannot tell what else is registered. It says so instead of claiming
    // that nothing remains.
    fs::remove(state_dir() + "/card-state");
    EXPECT_EQ(run({"pid", "release", "301"}).out,
              "Released data PID 0x012D: the card held it, though the card-state record did not list it\n"
              "What remains registered is not known (no card-state record of this card and boot)\n");

    // release-all empties the list.
    ASSERT_EQ(run({"pid", "add", "302"}).status, 0);
    ASSERT_EQ(run({"pid", "release-all"}).status, 0);
    // Also clears PIDs that were registered by earlier commands of this test.
    EXPECT_EQ(show_json().at("data_pids"), json::array());
}

// The card stops whatever is playing and does not look at the program named. The message therefore
// follows the record: the program it knows, nothing known to be playing, or no record to ask.
TEST_F(RecordTest, StopNamesTheProgramOnlyWhenTheRecordKnowsIt) {
    const std::string f = make();
    // No record exists yet, so known is false. This run writes one, which changes the answer of
    // the same command below.
    const Outcome unknown = run({"stop", f, "202", "--json"});
    EXPECT_EQ(unknown.status, 0) << unknown.err;
    EXPECT_EQ(unknown.doc(), json::parse(R"({"known": false, "program": null, "name": null})"));
    EXPECT_EQ(run({"stop", f, "202"}).out, "Stop sent; the card-state record knows of no program playing\n")
        << "the first stop wrote a record of this card";

    ASSERT_EQ(run({"play", f, "201"}).status, 0);
    EXPECT_EQ(show_json().at("program"), 201);
    // Stops with another program's number than the one playing: it works, and the text names the
    // one that was really stopped.
    const Outcome other = run({"stop", f, "202"});
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.out, "Stopped the program playing: 201 \"Das Erste\" (the card stops whatever plays, not 202)\n");
    EXPECT_EQ(show_json().at("program"), nullptr);

    ASSERT_EQ(run({"play", f, "202", "--no-tune"}).status, 0);
    const Outcome same = run({"stop", f, "202", "--json"});
    EXPECT_EQ(same.doc(), json::parse(R"({"known": true, "program": 202, "name": "Bayern 3"})"));

    // Without a record: which program stopped is not known.
    ASSERT_EQ(run({"play", f, "201"}).status, 0);
    // The program is playing according to the last run, but the record that said so is gone.
    fs::remove(state_dir() + "/card-state");
    EXPECT_EQ(run({"stop", f, "201"}).out,
              "Stopped the program playing (which one is not known: no card-state record of this card and boot)\n");
}

// A record that names a running rondel as owner blocks each command that would change the card,
// while commands that only read still work. The second part checks --force and what happens after
// the daemon has died.
TEST_F(RecordTest, ALiveDaemonHoldsTheCardAgainstChanges) {
    const std::string f = make();
    write("firmware.bin", firmware_file());
    // The owner has to be a real process with the right name, since varo compares the record with
    // what is running.
    FakeDaemon daemon(dir_);
    ASSERT_GT(daemon.pid, 0);
    const std::string pid = std::to_string(daemon.pid);
    fs::create_directories(state_dir());
    {
        // Written by hand as a daemon would leave it, with the current time, its process id as
        // owner and one data PID of its own.
        const std::time_t now = std::time(nullptr);
        char when[32];
        std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        std::ofstream(state_dir() + "/card-state")
            << "rondel-card-state 1\nwritten " << when << "\nowner rondel " << pid
            << "\ndata_pid rondel[" << pid << "] " << when << " 256 mpe\n";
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
    // The files named in the list above exist, so each command would be valid without the daemon,
    // and 75 can come only from its hold.
    write("initial.conf", "S 11778000 V 27500000 3/4\n");
    write("Rondel.ini", "Frequency = 11725\nSymbolRate = 27500\nLocalOscillator = 10750\nAlignment = H\n"
                        "LNBHigh = 0\nLNBPower = 1\nToneBurst = 2\nDiseqcPort = 0\nDataPID = 1ff0, 3\n"
                        "MACFilter = 0\nIPAddress = 192.168.1.2\n");
    for (const Lines &args : changes) {
        SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
        const Outcome o = run(args);
        EXPECT_EQ(o.status, 75);
        EXPECT_EQ(o.err, "varo: the card is held by rondel (pid " + pid +
                             "); stop it first, or give --force to change the card under it\n");
        // The check comes before the first request, so not even a command of several steps gets
        // partly done.
        EXPECT_TRUE(o.requests.empty()) << "nothing went to the card";
        EXPECT_EQ(o.out, "");
    }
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
    // A forced change updates its own entry and leaves the daemon's lines in the record, as the
    // next checks show.
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.names(), then_identity({"SetIPAddress"}));
    j = show_json();
    EXPECT_EQ(j.at("ip_address"), "10.0.0.1");
    EXPECT_EQ(j.at("owner").at("pid"), daemon.pid);
    EXPECT_EQ(j.at("data_pids").size(), 1u);

    // A daemon that died without its clean-up holds nothing.
    daemon.end();
    // The record still names the owner, but its process has ended. The hold goes by the running
    // process, so nobody is left who would have to release it.
    EXPECT_EQ(show_json().at("owner"), nullptr);
    EXPECT_NE(run({"show"}).out.find("Held by:      nobody (rondel, pid " + pid + ", is no longer running)\n"),
              std::string::npos);
    const Outcome after = run({"filter", "mac"});
    EXPECT_EQ(after.status, 0) << after.err;
    // Reading the record leaves the dead owner's line alone; the first change rewrites the record
    // without it.
    EXPECT_EQ(record().find("owner "), std::string::npos) << "the gone holder leaves the record";
}

// A record belongs to one card with one driver. The tests keep the record and change the card that
// answers: another MAC address, another driver version, the same again, and no card at all.
TEST_F(RecordTest, AnotherCardOrDriverMakesTheRecordStale) {
    ASSERT_EQ(run({"ip", "192.168.1.2"}).status, 0);
    // Only the last byte differs, 102 instead of 101, which the message shows as 66 and 65 in hex.
    const std::string other_mac = R"({"mac": [0, 10, 94, 33, 67, 102], "driver_version": [2, 10]})";
    const std::string other_driver = R"({"mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 11]})";
    EXPECT_EQ(show_json(other_mac).at("stale"), true);
    EXPECT_EQ(show_json(other_driver).at("stale"), true);
    EXPECT_EQ(show_json(R"({"mac": [0, 10, 94, 33, 67, 101], "driver_version": [2, 10]})").at("stale"), false);
    EXPECT_NE(run({"show"}, other_mac)
                  .out.find("Stale:        yes: the card's MAC address is 00:0a:5e:21:43:66, the record's "
                            "00:0a:5e:21:43:65; the card may hold none of this\n"),
              std::string::npos);

    // Absent card: shown, compared with the boot only.
    const Outcome absent = run({"show", "--json"}, R"({"present": false})");
    EXPECT_EQ(absent.status, 0) << absent.err;
    EXPECT_EQ(absent.doc().at("ip_address"), "192.168.1.2");
    // Without an answer the card cannot be compared. The JSON says false, and only the text
    // explains that it is not known.
    EXPECT_EQ(absent.doc().at("stale"), false);
    EXPECT_NE(run({"show"}, R"({"present": false})").out.find("Stale:        not known: the card did not answer"),
              std::string::npos);

    // A change on the other card starts the record afresh and says so.
    const Outcome change = run({"filter", "mac"}, other_mac);
    EXPECT_EQ(change.status, 0);
    EXPECT_EQ(change.err, "varo: warning: the card-state record was stale (the card's MAC address is "
                          "00:0a:5e:21:43:66, the record's 00:0a:5e:21:43:65); what it listed is dropped\n");
    const json j = show_json(other_mac);
    EXPECT_EQ(j.at("stale"), false);
    // The address set on the other card is gone, since it was never sent to this one.
    EXPECT_EQ(j.at("ip_address"), nullptr);
    EXPECT_EQ(j.at("filter"), "mac");
}

// Reading and changing treat a damaged record differently: show reports it and exits 65, whereas a
// change has already reached the card, so it warns and starts a new record.
TEST_F(RecordTest, DamagedOrUnwritableRecord) {
    fs::create_directories(state_dir());
    std::ofstream(state_dir() + "/card-state") << "rondel-card-state 1\nwritten 2026-12-16T14:00:00Z\nfilter x\n";
    const Outcome shown = run({"show"});
    EXPECT_EQ(shown.status, 65);
    // Gives the file, the line and what is missing, so the record can be mended by hand.
    EXPECT_EQ(shown.err, "varo: " + state_dir() + "/card-state: line 3: bad filter (who set it and when are missing)\n");
    // A change replaces it, saying what it found.
    const Outcome change = run({"ip", "10.1.2.3"});
    EXPECT_EQ(change.status, 0);
    EXPECT_EQ(change.err, "varo: warning: " + state_dir() +
                              "/card-state: line 3: bad filter (who set it and when are missing); starting a new "
                              "card-state record\n");
    EXPECT_EQ(show_json().at("ip_address"), "10.1.2.3");

    // A record that cannot be written does not undo the card's change.
    fs::remove_all(state_dir());
    // A plain file in the place of the directory makes creating it fail for every user, root
    // included, which taking away permissions would not.
    write("state", "a file where the directory should be");
    const Outcome unwritable = run({"ip", "10.1.2.4"});
    // The card did take the address, so the command succeeds and the lost record is only a
    // warning.
    EXPECT_EQ(unwritable.status, 0);
    EXPECT_EQ(unwritable.out, "IP address set to 10.1.2.4\n");
    EXPECT_EQ(unwritable.err, "varo: warning: card-state record " + state_dir() +
                                  "/card-state not updated: cannot create " + state_dir() + " (Not a directory)\n");
    fs::remove(state_dir());
}

// ---- conversion through libdvbv5 ---------------------------------------------------------------------

bool have_program(const char *name) {
    // Asks the shell, which searches PATH the same way as the later call of the program does.
    const std::string command = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// The fields a conversion must keep, per program: frequency, symbol rate,
// polarization, service id, video and audio PIDs.
std::set<std::string> kept_fields(const json &shown, bool first_audio_only = false) {
    // A set of text lines, so order and numbering do not matter; an import may number transponders
    // differently. Transponders without programs add nothing, and data channels are not covered.
    // With first_audio_only each program needs at least one audio PID, since element 0 is taken.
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

// Sends a channel file through varo's export, a foreign converter and varo's import, and compares
// the two ends. The converter is an independent reader, so an error made alike in export and
// import is still found.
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
    // The units change on the way: 27500 kSym/s is written as 27500000, while the frequency stays
    // in kHz.
    EXPECT_NE(back.find("FREQUENCY = 12188000"), std::string::npos) << back;
    EXPECT_NE(back.find("SYMBOL_RATE = 27500000"), std::string::npos);
    EXPECT_NE(back.find("POLARIZATION = VERTICAL"), std::string::npos);
    EXPECT_NE(back.find("SERVICE_ID = 28106"), std::string::npos);
    // Both audio PIDs are in one entry in decimal: 0x0101 is 257 and 0x0102 is 258.
    EXPECT_NE(back.find("AUDIO_PID = 257 258"), std::string::npos);

    const Outcome i = run({"channels", "import", path("back.conf"), path("new.bin"), "-F", "dvbv5"});
    ASSERT_EQ(i.status, 0) << i.err;
    const json imported = show(path("new.bin"));
    EXPECT_EQ(kept_fields(imported), kept_fields(original));
    // The original has two transponders, but the first holds no programs and so does not survive
    // the conversion.
    ASSERT_EQ(imported.at("transponders").size(), 1u) << "a transponder without programs has no dvbv5 entry";
    ASSERT_EQ(imported["transponders"][0].at("data_channels").size(), 1u);
    EXPECT_EQ(imported["transponders"][0]["data_channels"][0].at("pid"), 0x1ff0);
    EXPECT_EQ(imported["transponders"][0]["data_channels"][0].at("encapsulation"), "mpe");
    EXPECT_EQ(imported["transponders"][0].at("transport_id"), 1101);

    // Importing again adds nothing.
    ASSERT_EQ(run({"channels", "import", path("back.conf"), path("new.bin"), "-F", "dvbv5"}).status, 0);
    // The whole document is the same, so a repeated import neither duplicates nor renumbers.
    EXPECT_EQ(show(path("new.bin")), imported);

    // - is standard output for export and standard input for import; the report goes to stderr.
    const Outcome piped = run({"channels", "export", f, "-", "--format", "dvbv5"});
    ASSERT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.out, read_text(path("out.conf")));
    // With the channels on standard output the report has to go elsewhere, or it would end up
    // inside the converted data.
    EXPECT_EQ(piped.err.rfind("Wrote ", 0), 0u) << piped.err;
    EXPECT_NE(piped.err.find(" to - (dvbv5)"), std::string::npos) << piped.err;
    const Outcome piped_json = run({"channels", "export", f, "-", "--format", "dvbv5", "--json"});
    EXPECT_EQ(piped_json.out, piped.out);
    // schema_of() gives no name for these arguments, because the document is not on standard
    // output. It is checked here on standard error instead.
    EXPECT_SCHEMA(piped_json.err, "varo-channels-export");
    stdin_from_ = path("out.conf");
    const Outcome from_stdin = run({"channels", "import", "-", path("stdin.bin"), "-F", "dvbv5", "--json"});
    // Cleared at once, so the later runs of this test do not get the file as their input.
    stdin_from_.clear();
    ASSERT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(kept_fields(show(path("stdin.bin"))), kept_fields(original));
    EXPECT_EQ(files().count("stdin.bin"), 1u);
}

// These line formats carry less than the channel file. What is lost is counted or refused: data
// channels are left out, a polarization has to be supplied, and a zap line has one audio PID.
TEST_F(ChannelFileTest, ZapAndVdrThroughLibdvbv5) {
    const std::string f = make();
    const json original = show(f);
    // The data channel has no place in a zap or VDR line: the count says so.
    for (const char *format : {"zap", "vdr"}) {
        SCOPED_TRACE(format);
        const Outcome x = run({"channels", "export", f, path(std::string("out.") + format), "-F", format, "--json"});
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.doc().at("programs"), 2);
        EXPECT_EQ(x.doc().at("data_channels"), 0);
        // The one data channel of make(); the two programs are both written.
        EXPECT_EQ(x.doc().at("left_out"), 1);
        const Outcome human = run({"channels", "export", f, path(std::string("out.") + format), "-F", format});
        EXPECT_NE(human.out.find("\n1 data channels left out: the " + std::string(format) + " format has no place"),
                  std::string::npos)
            << human.out;
    }
    ASSERT_EQ(run({"channels", "export", f, path("out.zap"), "-F", "zap"}).status, 0);
    // libdvbv5's zap reader takes no polarization: the import says so and changes nothing ...
    const Outcome refused = run({"channels", "import", path("out.zap"), path("new.bin"), "-F", "zap"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("--polarization"), std::string::npos) << refused.err;
    // The refusal comes before anything is stored, so the new file is not even created.
    EXPECT_FALSE(fs::exists(path("new.bin")));
    // ... and takes it from the command line.
    const Outcome zap = run({"channels", "import", path("out.zap"), path("new.bin"), "-F", "zap", "-p", "V"});
    // The fields are compared next with only the first audio PID on both sides, as the second one
    // could not be carried over.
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
        // Splits a line at its colons. The several audio PIDs stay in one field, since they are
        // separated by a comma.
        for (std::string field; std::getline(s, field, ':');) fields.push_back(field);
        rows.push_back(fields);
    }
    // Both counts are asserted because the checks below index the rows and the fields directly.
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

// An import takes the satellite entries of a mixed file and counts the rest. Files that cannot be
// right are refused as a whole, so no half of them ends up in the channel file.
TEST_F(VaroTest, ImportSkipsWhatIsNotDvbSAndRefusesPidsPastThirteenBits) {
    write("mixed.conf", "[Terrestrial]\n\tSERVICE_ID = 1\n\tVIDEO_PID = 100\n\tAUDIO_PID = 101\n"
                        "\tDELIVERY_SYSTEM = DVBT\n\tFREQUENCY = 498000000\n\tBANDWIDTH_HZ = 8000000\n\n"
                        "[Cable]\n\tSERVICE_ID = 2\n\tAUDIO_PID = 102\n\tDELIVERY_SYSTEM = DVBC/ANNEX_A\n"
                        "\tFREQUENCY = 346000000\n\tSYMBOL_RATE = 6900000\n\n"
                        "[Sat]\n\tSERVICE_ID = 3\n\tAUDIO_PID = 103\n\tDELIVERY_SYSTEM = DVBS2\n"
                        "\tFREQUENCY = 12000000\n\tSYMBOL_RATE = 22000000\n\tPOLARIZATION = VERTICAL\n");
    const Outcome o = run({"channels", "import", path("mixed.conf"), path("new.bin"), "-F", "dvbv5", "--json"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.doc().at("programs"), 1);
    // The terrestrial and the cable entry. The DVB-S2 entry is kept here, although a scan would
    // skip it.
    EXPECT_EQ(o.doc().at("skipped"), 2);
    const json shown = run({"channels", "show", path("new.bin"), "--json"}).doc();
    ASSERT_EQ(shown.at("transponders").size(), 1u);
    EXPECT_EQ(shown["transponders"][0].at("frequency_khz"), 12000000);
    EXPECT_EQ(shown["transponders"][0].at("programs")[0].at("program"), 3);

    // libdvbv5 overruns a buffer of its own on a long enumerated value: the
    // import refuses such a line before libdvbv5 reads the file.
    write("long.conf", "[Sat]\n\tAUDIO_PID = 103\n\tDELIVERY_SYSTEM = DVBS\n\tFREQUENCY = 12000000\n"
                       "\tSYMBOL_RATE = 22000000\n\tPOLARIZATION = " + std::string(64, 'A') + "\n");
    const Outcome long_value = run({"channels", "import", path("long.conf"), path("long.bin"), "-F", "dvbv5"});
    // The status is 1, and the line number in the message is that of the long value, the sixth of
    // the file.
    EXPECT_EQ(long_value.status, 1);
    EXPECT_EQ(long_value.err, "varo: " + path("long.conf") + " line 6: a value of 64 bytes for POLARIZATION is not a "
                              "dvbv5 value (libdvbv5 would overrun its buffer); nothing imported\n");
    EXPECT_FALSE(fs::exists(path("long.bin")));

    // libdvbv5 reads a PID as any 16-bit number: the import refuses the file.
    for (const std::string line : {"Big:12188000:V:27500:8192:257:1\n", "Big:12188000:V:27500:256:65535:1\n"}) {
        SCOPED_TRACE(line);
        write("big.zap", line);
        // 8192 is the first number beyond 13 bits, here as video PID; the second line has 65535 as
        // audio PID.
        const Outcome big = run({"channels", "import", path("big.zap"), path("big.bin"), "-F", "zap", "-p", "V"});
        EXPECT_EQ(big.status, 1);
        EXPECT_NE(big.err.find("above 8191; nothing imported"), std::string::npos) << big.err;
        EXPECT_FALSE(fs::exists(path("big.bin")));
    }
}

// A file that is replaced by a new one would get the default permissions. Each kind of file varo
// rewrites is therefore given a mode, rewritten, and looked at again.
TEST_F(ChannelFileTest, ReplacedFilesKeepTheirMode) {
    const std::string f = make();
    const std::string fav = path("fav.bin");
    ASSERT_EQ(run({"favorites", "add", fav, f, "201"}).status, 0);
    ASSERT_EQ(run({"status", "--prometheus", path("varo.prom")}).status, 0);
    // Each row runs twice, once per mode; the second command differs where a
    // repeat would be refused.
    const struct {
        std::string file;
        Lines first, second;
    } rows[] = {
        {fav, {"favorites", "add", fav, f, "202"}, {"favorites", "remove", fav, "1"}},
        {f, {"channels", "add", f, "transponder", "-f", "10700", "-s", "22000", "-p", "H"},
         {"channels", "add", f, "transponder", "-f", "10800", "-s", "22000", "-p", "H"}},
        {f, {"channels", "remove", f, "transponder", "1"}, {"channels", "remove", f, "transponder", "1"}},
        {path("varo.prom"), {"status", "--prometheus", path("varo.prom")}, {"status", "--prometheus", path("varo.prom")}},
        {path("out.zap"), {"channels", "export", f, path("out.zap"), "-F", "zap"},
         {"channels", "export", f, path("out.zap"), "-F", "zap"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.first[0] + " " + row.first[1]);
        // The export's target does not exist yet, and a mode can be set only on a file that does.
        if (!fs::exists(row.file)) write(fs::path(row.file).filename(), "");
        // Two modes are tried, so the result cannot be right just because one of them happens to
        // be the default.
        for (const fs::perms mode : {fs::perms(0640), fs::perms(0604)}) {
            fs::permissions(row.file, mode);
            // The first mode goes with the first command and the other with the second, which is
            // chosen so that it still succeeds after the first.
            const Outcome o = run(mode == fs::perms(0640) ? row.first : row.second);
            ASSERT_EQ(o.status, 0) << o.err;
            EXPECT_EQ(fs::status(row.file).permissions(), mode);
        }
    }
}

// An upgrade is a start, a question for the bank, the image in pieces, and polls until the card
// has written it. The expected list follows the scenario: the first write status is not final, the
// second is, hence two polls.
TEST_F(VaroTest, FirmwareVersionAndUpgradeWithItsRequests) {
    const std::string image = firmware_image();
    write("card.fw", firmware_file());
    const Outcome v = run({"firmware", "version", path("card.fw"), "--json"});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.doc().at("firmware_version"), "1.05");
    // The version is read from the file alone and needs no card.
    EXPECT_TRUE(v.requests.empty());

    const Outcome up = run({"firmware", "upgrade", path("card.fw")}, R"({"virtual_clock": true,
        "bank_report": [1, 0, 0, 0, 0, 0, 0, 0], "write_status": [[2, 0], [1, 0]]})");
    ASSERT_EQ(up.status, 0) << up.err;
    const Lines want = {"StartUpgrade", "GetBank", "WriteFirmware", "WriteFirmData", "WriteFirmEnd", "GetWriteStatus",
                        "GetWriteStatus"};
    EXPECT_EQ(up.names(), want);
    // The image has 27 bytes, so the request begins 1b 00 00 00, and the next byte is the bank,
    // 02. Five bytes are 14 characters.
    EXPECT_EQ(up.requests[2].payload.substr(0, 14), le32(unsigned(image.size())) + " 02");

    // The same final state with a second byte other than 0 is a failed write, and no success may
    // be printed.
    const Outcome failed = run({"firmware", "upgrade", path("card.fw")}, R"({"virtual_clock": true,
        "write_status": [[1, 7]]})");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");

    // A missing file is an ordinary failure with status 1; 65 is for a file that was read and is
    // not firmware.
    EXPECT_EQ(run({"firmware", "version", path("none.fw")}).status, 1);
}

// Writing a wrong image to the card cannot be undone by varo, so the whole file is checked first,
// for both banks. Each row breaks one thing, and both commands have to refuse it in the same words
// with nothing sent.
TEST_F(VaroTest, FilesThatAreNoFirmwareAreRefusedBeforeAnythingIsSaidOrSent) {
    auto u32le = [](unsigned v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const std::string good = u32le(2) + u32le(0) + u32le(3) + u32le(0) + u32le(2) + "abc" + "xy" + "\xD6\x9D";
    std::string bad_crc = good;
    // Offset 20 is the first byte after the table of five numbers, the start of the section that
    // the CRC covers. One changed bit is enough.
    bad_crc[20] ^= 1; // "abc" is covered by the CRC
    // As long as a good image but with a section count of 0. Its CRC of 0 matches an empty range,
    // so the checksum alone would accept it.
    const std::string empty = u32le(0) + std::string(good.size() - 4, '\0'); // no section, CRC 0
    // Sixteen bytes and the four digits of the version, which read as 1.05; the first image
    // follows directly.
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
        {"truncated", header + good + good.substr(0, good.size() - 3), "run past the end of the image (image for bank 1)"},
        {"bad CRC, bank 1", header + bad_crc + good, "stored CRC does not match the sections (image for bank 1)"},
        {"bad CRC, bank 2", header + good + bad_crc, "stored CRC does not match the sections (image for bank 2)"},
        {"no section, bank 2", header + good + empty, "holds no section (image for bank 2)"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        write("card.fw", row.file);
        for (const char *verb : {"version", "upgrade"}) {
            SCOPED_TRACE(verb);
            const Outcome o = run({"firmware", verb, path("card.fw")});
            EXPECT_EQ(o.status, 65);
            EXPECT_EQ(o.out, "");
            // The message has to start this way for every reason, with the file's path first.
            EXPECT_EQ(o.err.rfind("varo: " + path("card.fw") + " is not a firmware file: ", 0), 0u) << o.err;
            EXPECT_NE(o.err.find(row.reason), std::string::npos) << o.err;
            EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
            EXPECT_TRUE(o.requests.empty()) << "checked before the card is told anything";
        }
    }
    // One byte too many at the end is tolerated: both images are complete, so the upgrade starts.
    write("card.fw", header + good + good + "z");
    const Outcome accepted = run({"firmware", "upgrade", path("card.fw")});
    EXPECT_EQ(accepted.status, 0) << accepted.err;
    EXPECT_EQ(accepted.names().front(), "StartUpgrade");
}

} // namespace

#endif
