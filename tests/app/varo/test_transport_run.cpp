// varo --card unix:PATH (and VARO_CARD): the real program reaches the
// emulator over its socket with no preload library, and says clearly when the
// value is wrong or nothing serves it.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator_process.h"

#ifndef VARO_EXE
// Runs the built varo program against a separately started emulator process and compares its exit
// status, output and error text with tables of expected values. The fixture gives each test a
// directory of its own, from which the socket path and the state setting are derived. One test
// starts the emulator, names its socket by flag or by environment, then stops it and checks the
// request log it wrote. The other starts no emulator and expects each run to fail with an exact
// first line.
TEST(VaroCard, NotBuilt) { GTEST_SKIP() << "varo is not built here (CLI11, nlohmann-json or libdvbv5 missing)"; }
#else

namespace {

using nlohmann::json;

class VaroCard : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/varo-card-XXXXXX";
        // mkdtemp writes the chosen name over the X's, so pattern has to be a writable array and
        // dir_ is copied from it only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/card.sock";
        // Kept in NAME=value form because it is passed as an entry of a run's environment list.
        state_ = "RONDEL_STATE_DIR=" + dir_;
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so a test that leaves another file there must add
        // its name here. Names a test never created fail to be removed, which is ignored.
        for (const char *f : {"/card.sock", "/scenario.json", "/requests.log", "/card-state", "/card-state.lock"})
            std::remove((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }
    std::vector<std::string> log_lines() const {
        std::ifstream log(dir_ + "/requests.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(log, line);) lines.push_back(line);
        return lines;
    }
    std::string dir_, socket_, state_;
};

// The first line a run wrote on standard error.
std::string first_line(const std::string &text) { return text.substr(0, text.find('\n') + 1); }

TEST_F(VaroCard, ReachesTheEmulatorWithoutThePreload) {
    { std::ofstream(dir_ + "/scenario.json") << R"({"firmware_version": [3, 7], "mac": [2, 0, 0, 0, 0, 9]})"; }
    // The scenario's temporary stream was destroyed at the end of its statement, so the file is
    // complete on disk before the emulator starts.
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.start(socket_, {"--scenario", dir_ + "/scenario.json", "--log", dir_ + "/requests.log"}))
        << emulator.errors();
    const std::string card = "unix:" + socket_;
    const struct {
        const char *name;
        std::vector<std::string> args, env;
    } ways[] = {
        {"--card before the command", {"--card", card, "info", "--json"}, {}},
        {"--card=VALUE after it", {"info", "--json", "--card=" + card}, {}},
        {"VARO_CARD", {"info", "--json"}, {"VARO_CARD=" + card}},
        {"--card over a VARO_CARD that names nothing",
         {"--card", card, "info", "--json"},
         {"VARO_CARD=unix:" + dir_ + "/nothing.sock"}},
    };
    for (const auto &w : ways) {
        SCOPED_TRACE(w.name);
        const ProgramRun r = run_program(VARO_EXE, w.args, w.env);
        // Stops at the first failing run, since the output checks and the log positions below
        // depend on every run having succeeded.
        ASSERT_EQ(r.status, 0) << r.err;
        const json info = json::parse(r.out, nullptr, false);
        // The scenario's 3 and 7 come out as 3.07: the second number is padded to two digits.
        EXPECT_EQ(info["firmware_version"], "3.07");
        EXPECT_EQ(info["mac_address"], "02:00:00:00:00:09");
    }
    const ProgramRun set = run_program(VARO_EXE, {"--card", card, "ip", "10.1.2.3"}, {state_});
    EXPECT_EQ(set.status, 0) << set.err;
    // Asks the emulator through its own program, not varo, so the address is confirmed
    // independently; this has to come before stop().
    const ProgramRun status = run_program(OVEXSIM_EXE, {"--status", "--json", "--socket", socket_});
    EXPECT_EQ(json::parse(status.out, nullptr, false)["ip_address"], "10.1.2.3");
    EXPECT_EQ(emulator.stop(), 0);
    const std::vector<std::string> lines = log_lines();
    // Three requests for each info, then what ip asked, the address among them.
    ASSERT_GT(lines.size(), 3u * std::size(ways));
    for (std::size_t i = 0; i < 3 * std::size(ways); i += 3)
        EXPECT_EQ(lines[i], "0x7318 GetFirmwareVersion len=2 03 07 -> 0");
    EXPECT_NE(std::find(lines.begin() + 3 * std::size(ways), lines.end(), "0x730F SetIPAddress len=4 0a 01 02 03 -> 0"),
              lines.end());
}

TEST_F(VaroCard, AWrongOrUnservedCardIsNamed) {
    const std::string nothing = "unix:" + dir_ + "/nothing.sock";
    // Status 64 goes with a value that is refused for its form, 69 with a well-formed one that
    // reaches no card. The length limit is tested from both sides: a slash and 107 letters make
    // 108 bytes and are refused, a slash and 106 make 107 and get as far as the connection.
    const struct {
        const char *name;
        std::vector<std::string> args, env;
        int status;
        std::string error; // the first line on stderr
    } cases[] = {
        {"--card without its scheme",
         {"--card", dir_ + "/card.sock", "info"},
         {},
         64,
         "varo: --card: expected unix:PATH (a socket path of 1 to 107 bytes), not '" + dir_ + "/card.sock'\n"},
        {"--card with no path",
         {"info", "--card", "unix:"},
         {},
         64,
         "varo: --card: expected unix:PATH (a socket path of 1 to 107 bytes), not 'unix:'\n"},
        {"--card of a path no socket holds",
         {"--card", "unix:/" + std::string(107, 'p'), "info"},
         {},
         64,
         "varo: --card: expected unix:PATH (a socket path of 1 to 107 bytes), not 'unix:/" + std::string(107, 'p') +
             "'\n"},
        {"--card of the longest path a socket holds",
         {"--card", "unix:/" + std::string(106, 'p'), "info"},
         {},
         69,
         "varo: no card: nothing serves unix:/" + std::string(106, 'p') + " (Varo_GetFirmwareVersion failed)\n"},
        {"a malformed VARO_CARD",
         {"info"},
         {"VARO_CARD=tcp:localhost:5000"},
         64,
         "varo: VARO_CARD: expected unix:PATH (a socket path of 1 to 107 bytes), not 'tcp:localhost:5000'\n"},
        {"nothing serves the socket",
         {"--card", nothing, "info"},
         {},
         69,
         "varo: no card: nothing serves " + nothing + " (Varo_GetFirmwareVersion failed)\n"},
        {"nothing serves VARO_CARD",
         {"ip", "10.0.0.1"},
         {"VARO_CARD=" + nothing, state_},
         69,
         "varo: no card: nothing serves " + nothing + " (Varo_SetIPAddress failed)\n"},
        {"an empty VARO_CARD is the driver's interface",
         {"info"},
         {"VARO_CARD="},
         69,
         "varo: no card: network interface ovexd is absent (Varo_GetFirmwareVersion failed)\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const ProgramRun r = run_program(VARO_EXE, c.args, c.env);
        EXPECT_EQ(r.status, c.status);
        // first_line keeps the newline, hence the \n ending each expected text. Error text without
        // a newline yields an empty string, as npos + 1 wraps to 0, and so fails here.
        EXPECT_EQ(first_line(r.err), c.error);
        EXPECT_EQ(r.out, "");
    }
}

} // namespace
#endif
