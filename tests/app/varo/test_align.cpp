// varo align end to end: the real program under the preload library, on a
// pseudo-terminal (the screen it draws, the keys, the terminal's modes after
// every way the display ends) and on a pipe (JSON lines, usage errors, the
// daemon's hold).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "collect_outputs.h"
#include "fake_daemon.h"
#include "preload_env.h"
#include "schema_check.h"
#include "scratch_dir.h"
#include "vt_screen.h"

#ifndef VARO_EXE
TEST(Align, NotBuilt) { GTEST_SKIP() << "varo is not built here (CLI11, nlohmann-json or libdvbv5 missing)"; }
#else

namespace {

using nlohmann::json;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;

// A card that locks at once and reads AGC 128.
const std::string locked_card = R"({"firmware_version": [1, 5], "driver_version": [2, 10],
    "mac": [0, 10, 94, 33, 67, 101], "tuner_status": [[1, 1, 1, 1, 2, 128, 0, 8]]})";

// A dish swept once through the beam in real time: AGC 20 for a second, up
// to 220 over 3 s (each lock gained on the way, each held for about half a
// second of readings), 220 for a second, down again over 3 s and 20 from
// then on.
const std::string swept_card = R"({"firmware_version": [1, 5], "driver_version": [2, 10],
    "mac": [0, 10, 94, 33, 67, 101],
    "sweep": {"agc": [[0, 20], [1, 20], [4, 220], [5, 220], [8, 20]], "locks_at": [40, 70, 100, 130]}})";

std::string read_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Outcome {
    int status = -1;
    std::string out, err;
    Lines requests; // the names of the card's requests, in order
};

class AlignTest : public ScratchDirTest {
  protected:
    AlignTest() : ScratchDirTest("varo-align") {}
    void write(const std::string &name, const std::string &text) const { std::ofstream(path(name)) << text; }

    /// The environment of varo: the preload library, this test's scenario,
    /// request log and card-state record, the locale and terminal given.
    std::vector<std::string> environment(const Lines &extra = {}) const {
        std::vector<std::string> env = preload_environment(OVEXSIM_LIB);
        std::erase_if(env, [](const std::string &e) {
            return e.rfind("RONDEL_STATE_DIR=", 0) == 0 || e.rfind("LC_", 0) == 0 || e.rfind("LANG", 0) == 0 ||
                   e.rfind("TERM=", 0) == 0 || e.rfind("NO_COLOR=", 0) == 0;
        });
        env.push_back("RONDEL_STATE_DIR=" + path("state"));
        env.push_back("OVEXSIM_SCENARIO=" + path("scenario.json"));
        env.push_back("OVEXSIM_LOG=" + path("ovexd.log"));
        env.push_back("TERM=xterm");
        env.push_back("LC_ALL=C");
        for (const std::string &e : extra) {
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string &old) { return old.rfind(name, 0) == 0; });
            env.push_back(e);
        }
        return env;
    }

    Lines requests() const {
        Lines names;
        std::istringstream log(read_text(path("ovexd.log")));
        for (std::string line; std::getline(log, line);) {
            std::istringstream words(line);
            std::string code, name;
            words >> code >> name;
            names.push_back(name);
        }
        return names;
    }

    /// varo with its output on pipes (not a terminal), to its end.
    Outcome run(const Lines &args, const std::string &scenario = locked_card) {
        write("scenario.json", scenario);
        std::remove(path("ovexd.log").c_str());
        int out[2], err[2];
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> env = environment(), argv = {"varo"};
        argv.insert(argv.end(), args.begin(), args.end());
        pid_t pid = -1;
        EXPECT_EQ(posix_spawn(&pid, VARO_EXE, &actions, nullptr, pointers(argv).data(), pointers(env).data()), 0);
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        Outcome o;
        if (!collect_outputs(out[0], err[0], o.out, o.err, std::chrono::seconds(30))) {
            ADD_FAILURE() << "varo did not end";
            kill(pid, SIGKILL);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        o.requests = requests();
        return o;
    }

    static std::vector<char *> pointers(std::vector<std::string> &strings) {
        std::vector<char *> p;
        for (std::string &s : strings) p.push_back(s.data());
        p.push_back(nullptr);
        return p;
    }
};

// ---- on a terminal -------------------------------------------------------------

/// varo on a pseudo-terminal of its own, its controlling terminal, 24 × 80.
/// The test keeps both ends: what varo writes is read from the master and
/// drawn on a VtScreen; the terminal's modes are read from the slave, also
/// after varo has ended.
class Terminal {
  public:
    Terminal(const std::string &dir, std::vector<std::string> env, Lines args) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = 80;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "openpty failed";
            return;
        }
        tcgetattr(slave_, &before_);
        screen_.frame_done = [this](const VtScreen &s) { frame(s); };
        fcntl(master_, F_SETFL, O_NONBLOCK);
        std::vector<std::string> argv = {"varo"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<char *> argp, envp;
        for (std::string &a : argv) argp.push_back(a.data());
        argp.push_back(nullptr);
        for (std::string &e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            // The child: a session of its own with this terminal as its controlling one.
            setsid();
            ioctl(slave_, TIOCSCTTY, 0);
            for (int fd : {0, 1, 2}) dup2(slave_, fd);
            close(slave_);
            close(master_);
            if (chdir(dir.c_str()) != 0) _exit(126);
            execve(VARO_EXE, argp.data(), envp.data());
            _exit(127);
        }
    }
    ~Terminal() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(slave_);
    }

    /// Reads what varo writes until done(screen) holds; false after 30 s.
    bool until(const std::function<bool(const VtScreen &)> &done) {
        const auto deadline = steady::now() + std::chrono::seconds(30);
        while (!done(screen_)) {
            if (steady::now() > deadline || status_ >= 0) return done(screen_);
            read_some(100);
        }
        return true;
    }
    void type(const std::string &keys) const {
        EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size()));
    }
    void signal(int number) const { kill(pid_, number); }
    /// Waits for varo's end (30 s at most), reading all it wrote; its exit status.
    int finish() {
        const auto deadline = steady::now() + std::chrono::seconds(30);
        while (status_ < 0 && steady::now() < deadline) {
            read_some(100);
            int raw = 0;
            if (waitpid(pid_, &raw, WNOHANG) == pid_) status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        }
        while (read_some(0)) {}
        return status_;
    }

    const VtScreen &screen() const { return screen_; }
    const std::string &output() const { return output_; }
    termios before() const { return before_; }
    termios now() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    /// Told each whole frame varo drew (see VtScreen).
    std::function<void(const VtScreen &)> frame = [](const VtScreen &) {};

  private:
    bool read_some(int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(master_, buffer, sizeof buffer);
        if (n <= 0) return false;
        output_.append(buffer, std::size_t(n));
        screen_.feed(std::string(buffer, std::size_t(n)));
        return true;
    }

    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    int status_ = -1;
    termios before_{};
    VtScreen screen_;
    std::string output_;
};

// What a look at the screen shows, from the rows drawn whole (a row being
// redrawn when the look was taken does not match).
struct Look {
    int level = -1, peak = -1;    // the level row
    int filled = -1, marker = -1; // the first bar row: cells filled, the peak's cell
    std::string ladder;           // "xx x  " for the five rungs, when the ladder row was whole
};

Look look(const VtScreen &s) {
    static const std::regex level(R"( SIGNAL  AGC (\d+) of 255   peak (\d+)   (-?\d+) AGC from peak)");
    static const std::regex rungs(
        R"( LOCK    \[(.)\] signal   \[(.)\] carrier   \[(.)\] Viterbi   \[(.)\] sync   \[(.)\] lock)");
    Look l;
    std::smatch m;
    for (int r = 0; r < 24; ++r) {
        const std::string row = s.row(r);
        if (std::regex_match(row, m, level)) {
            l.level = std::stoi(m[1]);
            l.peak = std::stoi(m[2]);
            const std::string bar = s.row(r + 1);
            if (bar.size() == 79 && bar.find_first_not_of(" #.|") == std::string::npos) {
                l.filled = int(std::count(bar.begin(), bar.end(), '#'));
                l.marker = int(bar.find('|')) - 1;
                if (l.marker < l.filled) ++l.filled; // the marker stands on a filled cell
            }
        } else if (std::regex_match(row, m, rungs)) {
            for (int i = 1; i <= 5; ++i) l.ladder += m[i].str() == "x" ? 'x' : ' ';
        }
    }
    return l;
}

// The terminal's modes that the display changes, as they were.
void expect_restored(const Terminal &t) {
    const termios before = t.before(), now = t.now();
    EXPECT_EQ(now.c_lflag, before.c_lflag) << "echo and line editing back";
    EXPECT_EQ(now.c_iflag, before.c_iflag);
    EXPECT_EQ(now.c_oflag, before.c_oflag);
    for (int i : {VMIN, VTIME, VSUSP, VINTR}) EXPECT_EQ(now.c_cc[i], before.c_cc[i]) << i;
    EXPECT_FALSE(t.screen().alternate()) << "back on the main screen";
    EXPECT_TRUE(t.screen().cursor_visible());
    EXPECT_TRUE(t.screen().wraps());
    const std::string &out = t.output();
    EXPECT_NE(out.find("\x1b[?1049h"), std::string::npos);
    EXPECT_EQ(out.rfind("\x1b[?1049h"), out.find("\x1b[?1049h")) << "entered once";
    EXPECT_EQ(out.rfind("\x1b[?1049l"), out.find("\x1b[?1049l")) << "left once";
    EXPECT_GT(out.find("\x1b[?1049l"), out.rfind("\x1b[K")) << "left after the last row drawn";
}

// Rising, then falling (steps of equal value allowed).
bool rises_then_falls(const std::vector<int> &values) {
    std::size_t i = 1;
    while (i < values.size() && values[i] >= values[i - 1]) ++i;
    while (i < values.size() && values[i] <= values[i - 1]) ++i;
    return i == values.size();
}

TEST_F(AlignTest, BarFollowsASweepThroughTheBeamAndThePeakHoldsUntilReset) {
    write("scenario.json", swept_card);
    Terminal t(dir_, environment(), {"align", "--no-tune"});
    std::vector<Look> looks;
    t.frame = [&](const VtScreen &s) {
        const Look l = look(s);
        if (l.level >= 0 && l.filled >= 0 && !l.ladder.empty()) looks.push_back(l);
    };
    // Up through the beam and down again to the noise floor.
    ASSERT_TRUE(t.until([](const VtScreen &s) { return look(s).level >= 180; })) << t.screen().text();
    ASSERT_TRUE(t.until([](const VtScreen &s) { return look(s).level == 20; })) << t.screen().text();
    EXPECT_NE(t.screen().find("tuning not known (no card-state record"), -1) << t.screen().text();

    std::vector<int> levels, filled;
    std::vector<std::string> ladders;
    for (const Look &l : looks) {
        levels.push_back(l.level);
        filled.push_back(l.filled);
        ladders.push_back(l.ladder);
        // The bar's length is the level's on 78 cells: within half a cell, and
        // the level row's rounding, and a cell where the marker stands on the
        // end of the bar (the screen does not tell whether that cell is filled).
        EXPECT_NEAR(l.filled, l.level / 255.0 * 78, 1.7) << l.level;
        EXPECT_GE(l.peak, l.level);
    }
    ASSERT_GE(levels.size(), 5u);
    EXPECT_LE(levels.front(), 30) << "off the beam at the start";
    EXPECT_TRUE(rises_then_falls(levels)) << ::testing::PrintToString(levels);
    EXPECT_TRUE(rises_then_falls(filled)) << ::testing::PrintToString(filled);
    // The ladder climbed rung by rung and came down again: partial progress shows.
    EXPECT_NE(std::find(ladders.begin(), ladders.end(), "x    "), ladders.end()) << ::testing::PrintToString(ladders);
    EXPECT_NE(std::find(ladders.begin(), ladders.end(), "xxxxx"), ladders.end()) << ::testing::PrintToString(ladders);
    EXPECT_NE(
        std::find_if(ladders.begin(), ladders.end(), [](const std::string &l) { return l == "xx   " || l == "xxx  "; }),
        ladders.end());

    // The peak holds where the level was highest.
    const Look down = look(t.screen());
    const int highest = *std::max_element(levels.begin(), levels.end());
    EXPECT_GE(down.peak, highest);
    EXPECT_LE(down.peak, 220);
    // The row shows the peak rounded; the marker stands in the cell the
    // unrounded peak falls in, so any peak that rounds to the one shown.
    EXPECT_GE(down.marker, int((down.peak - 0.5) / 255.0 * 78)) << down.peak;
    EXPECT_LE(down.marker, int((down.peak + 0.5) / 255.0 * 78)) << down.peak;

    // r: the peak starts again from the level now.
    t.type("r");
    ASSERT_TRUE(t.until([](const VtScreen &s) {
        const Look l = look(s);
        return l.peak == 20 && l.marker == int(20 / 255.0 * 78);
    })) << t.screen().text();

    t.type("q");
    EXPECT_EQ(t.finish(), 0);
    expect_restored(t);
    EXPECT_NE(t.screen().find("Peak AGC 20 of 255; last 20, not locked."), -1) << t.screen().text();
}

TEST_F(AlignTest, TheTerminalIsLeftAsItWasHoweverTheDisplayEnds) {
    const std::string vanishing = R"({"refuse": [{"command": "GetTuner", "occurrence": 6, "error": -19}],
        "tuner_status": [[1, 1, 1, 0, 2, 90, 0, 0]]})";
    const std::string pulled =
        R"({"presence": [{"at": 1, "present": false}], "timeline": [{"at": 0, "locked": true}]})";
    const struct {
        const char *name;
        std::string scenario;
        Lines args;
        std::function<void(Terminal &)> act;
        bool frame_first; // the display is up before the end
        int status;
        std::string said; // on the main screen afterwards
    } cases[] = {
        {"q",
         locked_card,
         {"align", "-f", "11778", "-s", "27500", "-p", "V"},
         [](Terminal &t) { t.type("q"); },
         true,
         0,
         "Peak AGC 128 of 255; last 128, locked."},
        {"Ctrl-C",
         locked_card,
         {"align", "--no-tune"},
         [](Terminal &t) { t.type("\x03"); },
         true,
         130,
         "Peak AGC 128 of 255; last 128, locked."},
        {"SIGTERM",
         locked_card,
         {"align", "--no-tune", "--beep"},
         [](Terminal &t) { t.signal(SIGTERM); },
         true,
         130,
         "Peak AGC 128 of 255"},
        {"the card vanishing",
         vanishing,
         {"align", "--no-tune"},
         [](Terminal &) {},
         true,
         69,
         "varo: no card: network interface ovexd is absent"},
        {"the interface pulled",
         pulled,
         {"align", "--no-tune", "--interval", "0.2"},
         [](Terminal &) {},
         false,
         69,
         "varo: no card: network interface ovexd is absent"},
        {"the count",
         locked_card,
         {"align", "--no-tune", "-n", "3"},
         [](Terminal &) {},
         false,
         0,
         "Peak AGC 128 of 255"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        write("scenario.json", c.scenario);
        Terminal t(dir_, environment(), c.args);
        if (c.frame_first) {
            ASSERT_TRUE(t.until([](const VtScreen &s) { return !look(s).ladder.empty() && look(s).level >= 0; }))
                << t.screen().text();
            // While the display is up: keys one at a time, not echoed; Ctrl-C a signal; Ctrl-Z off.
            const termios up = t.now();
            EXPECT_EQ(up.c_lflag & (ECHO | ICANON), 0u);
            EXPECT_NE(up.c_lflag & ISIG, 0u);
            EXPECT_EQ(up.c_cc[VSUSP], _POSIX_VDISABLE);
            EXPECT_TRUE(t.screen().alternate());
            EXPECT_FALSE(t.screen().cursor_visible());
        }
        c.act(t);
        EXPECT_EQ(t.finish(), c.status) << t.screen().text();
        expect_restored(t);
        EXPECT_NE(t.screen().find(c.said), -1) << t.screen().text();
    }
}

TEST_F(AlignTest, OnAUtf8TerminalTheBarIsMadeOfBlocksAndTheBellFollowsBeep) {
    for (const bool beep : {false, true}) {
        SCOPED_TRACE(beep);
        write("scenario.json", locked_card);
        Lines args = {"align", "--no-tune", "-n", "20"};
        if (beep) args.push_back("--beep");
        Terminal t(dir_, environment({"LC_ALL=C.UTF-8"}), args);
        ASSERT_TRUE(t.until([](const VtScreen &s) { return s.find("■ lock") >= 0; })) << t.screen().text();
        const int bar = t.screen().find("█");
        ASSERT_GE(bar, 0);
        // AGC 128 of 255 on 78 cells: 39 cells and a bit, the peak's marker on the 40th.
        EXPECT_EQ(
            t.screen().row(bar), " " +
                                     [] {
                                         std::string s;
                                         for (int i = 0; i < 39; ++i) s += "█";
                                         s += "┃";
                                         for (int i = 40; i < 78; ++i) s += "░";
                                         return s;
                                     }())
            << t.screen().text();
        EXPECT_EQ(t.finish(), 0);
        // The bell comes at once and then every 2 s × 16^-(128/255), about 0.5 s apart: at least one in 2 s of readings.
        if (beep) {
            EXPECT_GE(t.screen().bells(), 1);
        } else {
            EXPECT_EQ(t.screen().bells(), 0);
        }
        expect_restored(t);
    }
}

// ---- not a terminal ----------------------------------------------------------------

TEST_F(AlignTest, JsonLinesOneAReadingAtTheInterval) {
    const struct {
        Lines args;
        std::size_t lines;
        double interval;
    } cases[] = {
        {{"align", "--no-tune", "--json", "-n", "4", "-i", "0.1"}, 4, 0.1},
        {{"align", "--no-tune", "-n", "3", "--interval", "0.25"}, 3, 0.25}, // not a terminal: JSON without --json
        {{"--json", "align", "-f", "11778", "-s", "27500", "-p", "V", "-n", "2"}, 2, 1.0}, // the default interval
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[1]);
        const Outcome o = run(c.args, swept_card);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err, "");
        EXPECT_SCHEMA(o.out, "varo-align");
        std::istringstream in(o.out);
        std::vector<json> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line));
        ASSERT_EQ(lines.size(), c.lines);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // Each reading at its time from the first, never before.
            EXPECT_GE(lines[i].at("elapsed_seconds").get<double>() + 1e-3, double(i) * c.interval) << i;
            EXPECT_EQ(lines[i].at("unit"), "AGC");
            EXPECT_EQ(lines[i].at("cn_db"), nullptr);
            EXPECT_LE(lines[i].at("level").get<double>(), lines[i].at("peak").get<double>());
        }
        const Lines reads(o.requests.end() - long(c.lines), o.requests.end());
        EXPECT_EQ(reads, Lines(c.lines, "GetTuner")) << "one request a reading";
    }
}

TEST_F(AlignTest, BadCommandLinesExit64AndSendNothing) {
    const struct {
        Lines args;
        const char *message;
    } cases[] = {
        {{"align", "--no-tune", "-i", "0.09"}, "--interval takes at least 0.1 seconds, not 0.09"},
        {{"align", "--no-tune", "-i", "0"}, "--interval takes at least 0.1 seconds, not 0"},
        {{"align", "--no-tune", "-i", "fast"}, "--interval takes a number of seconds, not \"fast\""},
        {{"align", "--no-tune", "-i", "nan"}, "--interval takes a number of seconds, not \"nan\""},
        {{"align", "--no-tune", "-n", "0"}, "--count takes 1 or more readings"},
        {{"align"}, "align needs tuning options (-f, -s, -p), CHANNELFILE PROGRAM, or --no-tune"},
        {{"align", "--no-tune", "-f", "11778"}, "--no-tune shows the tuning the card holds"},
        {{"align", "--no-tune", "channels.bin", "1"}, "--no-tune shows the tuning the card holds"},
        {{"align", "channels.bin"}, "CHANNELFILE needs PROGRAM"},
        {{"align", "channels.bin", "101", "-f", "11778"}, "give tuning options or CHANNELFILE PROGRAM, not both"},
        {{"align", "--no-tune", "--json", "--beep"}, "--beep goes with the display on a terminal, not with --json"},
        {{"align", "-f", "11778", "-s", "27500"}, "tuning needs --frequency, --symbol-rate and --polarization"},
        {{"align", "-f", "9000", "-s", "27500", "-p", "V"}, "frequency"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, 64);
        EXPECT_EQ(o.err.rfind("varo: ", 0), 0u) << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_EQ(o.out, "");
        EXPECT_TRUE(o.requests.empty()) << ::testing::PrintToString(o.requests);
    }
    // 0.1 itself is allowed.
    EXPECT_EQ(run({"align", "--no-tune", "-i", "0.1", "-n", "1"}).status, 0);
    // An absent card: 69, as every varo command.
    const Outcome absent = run({"align", "--no-tune", "-n", "1"}, R"({"present": false})");
    EXPECT_EQ(absent.status, 69);
    EXPECT_EQ(absent.err, "varo: no card: network interface ovexd is absent (Varo_GetTunerInformation failed)\n");
}

TEST_F(AlignTest, HelpListsItAndSaysTheSmoothingAndTheKeys) {
    const Outcome top = run({"--help"});
    EXPECT_NE(top.out.find("\n  align "), std::string::npos) << top.out;
    const Outcome help = run({"help", "align"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out, run({"align", "--help"}).out);
    for (const char *says : {"--interval SECONDS", "--count N", "--beep", "--no-tune", "--frequency MHZ",
                             "CHANNELFILE FILE", "exponential moving average with a time constant of 0.5 s",
                             "r resets the peak, q quits", "varo-align.schema.json"})
        EXPECT_NE(help.out.find(says), std::string::npos) << says;
    for (const char *parser_word : {" TEXT", " UINT", " INT", " FLOAT", " VALUE"})
        EXPECT_EQ(help.out.find(parser_word), std::string::npos) << parser_word;
    EXPECT_TRUE(help.requests.empty());
}

TEST_F(AlignTest, TunesAsTuneDoesOrPointsAtAProgramsTransponder) {
    const Outcome tuned = run({"align", "-f", "11778", "-s", "27500", "-p", "V", "-n", "1", "--json"});
    ASSERT_EQ(tuned.status, 0) << tuned.err;
    ASSERT_GE(tuned.requests.size(), 2u);
    EXPECT_EQ(tuned.requests.front(), "SetTuner");
    EXPECT_EQ(tuned.requests.back(), "GetTuner");
    EXPECT_NE(read_text(path("state/card-state")).find("tuning varo["), std::string::npos) << "recorded as tune does";

    // The tuning held: --no-tune reads it from the record and changes nothing.
    write("scenario.json", locked_card);
    Terminal t(dir_, environment(), {"align", "--no-tune", "-n", "2"});
    EXPECT_TRUE(t.until([](const VtScreen &s) {
        return s.find("11778.000 MHz V 27500 kSym/s (held, set by varo[") >= 0;
    })) << t.screen().text();
    EXPECT_EQ(t.finish(), 0);

    // A program of a channel file: its transponder, with the file's LNB.
    const std::string f = path("channels.bin");
    for (const Lines &step : {Lines{"channels", "add", f, "transponder", "-f", "12188", "-s", "22000", "-p", "H"},
                              Lines{"channels", "add", f, "program", "-T", "1", "--name", "Rondel One", "--video-pid",
                                    "0x100", "--audio-pid", "0x101"}})
        ASSERT_EQ(run(step).status, 0);
    const Outcome program = run({"align", f, "rondel one", "-n", "1", "--json"});
    ASSERT_EQ(program.status, 0) << program.err;
    EXPECT_EQ(program.requests.front(), "SetTuner");
    const std::string log = read_text(path("ovexd.log"));
    EXPECT_NE(log.find("60 f9 b9 00 f0 55 00 00"), std::string::npos) << "12188000 kHz, 22000 kSym/s: " << log;
    EXPECT_EQ(run({"align", f, "Nobody", "-n", "1"}).status, 1);
}

TEST_F(AlignTest, WhileTheDaemonHoldsTheCardOnlyTheReadOnlyDisplayRuns) {
    FakeDaemon daemon(path("state"));
    const std::string pid = std::to_string(daemon.pid);
    fs::create_directories(path("state"));
    const std::time_t now = std::time(nullptr);
    char when[32];
    std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
    std::ofstream(path("state/card-state"))
        << "rondel-card-state 1\nwritten " << when << "\nowner rondel " << pid << "\n";

    const struct {
        Lines args;
        int status;
        bool tunes;
    } cases[] = {
        {{"align", "-f", "11778", "-s", "27500", "-p", "V", "-n", "1"}, 75, false},
        {{"align", "--no-tune", "-n", "1"}, 0, false},
        {{"align", "-f", "11778", "-s", "27500", "-p", "V", "-n", "1", "--force"}, 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome o = run(c.args);
        EXPECT_EQ(o.status, c.status) << o.err;
        if (c.status == 75) {
            EXPECT_EQ(o.err, "varo: the card is held by rondel (pid " + pid +
                                 "); stop it first, or give --force to change the card under it\n");
            EXPECT_TRUE(o.requests.empty());
        } else {
            EXPECT_EQ(std::count(o.requests.begin(), o.requests.end(), "SetTuner"), c.tunes ? 1 : 0);
            EXPECT_EQ(o.requests.back(), "GetTuner");
        }
    }
}

} // namespace

#endif
