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

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "emulator_process.h"
#include "scratch_dir.h"

namespace {

bool exists(const std::string &path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A rondel-adapter under test, its standard error gathered.
class Bridge {
  public:
    ~Bridge() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    bool start(const std::vector<std::string> &args, const std::vector<std::string> &env,
               const std::string &exe = RONDEL_ADAPTER_FAKE_EXE) {
        int err[2];
        if (::pipe2(err, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
        std::vector<std::string> all{exe};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<std::string> environment = emulator_process_detail::environment(env);
        auto argv = emulator_process_detail::pointers(all), envp = emulator_process_detail::pointers(environment);
        const int spawned = posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(err[1]);
        err_.reset(err[0]);
        if (spawned != 0) pid_ = -1;
        return spawned == 0;
    }
    /// Waits (at most 20 s) for text on its standard error.
    bool said(const std::string &text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (err_text_.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{err_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0 && !emulator_process_detail::drain(err_.get(), err_text_)) break;
        }
        return err_text_.find(text) != std::string::npos;
    }
    /// Its exit status once it ends (at most 20 s), -1 if it does not.
    int wait() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            int raw = 0;
            if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
                pid_ = -1;
                pollfd p{err_.get(), POLLIN, 0};
                while (::poll(&p, 1, 0) > 0 && emulator_process_detail::drain(err_.get(), err_text_)) {}
                return emulator_process_detail::exit_status(raw);
            }
            pollfd p{err_.get(), POLLIN, 0};
            if (::poll(&p, 1, 100) > 0) emulator_process_detail::drain(err_.get(), err_text_);
        }
        return -1;
    }
    void signal(int s) { ::kill(pid_, s); }
    const std::string &err() const { return err_text_; }

  private:
    pid_t pid_ = -1;
    rondel::unique_fd err_;
    std::string err_text_;
};

class Daemon : public ScratchDirTest {
  protected:
    Daemon() : ScratchDirTest("rondel-adapter") {}
    void SetUp() override {
        ScratchDirTest::SetUp();
        ASSERT_EQ(::mkdir((dir_ + "/dev").c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((dir_ + "/dev/adapter1").c_str(), 0755), 0);
        std::ofstream(frontend()).put('\n');
        socket_ = dir_ + "/a.sock";
        env_ = {"RONDEL_ADAPTER_FAKE_DIR=" + dir_ + "/dev", "RONDEL_ADAPTER_RUN_DIR=" + dir_ + "/run"};
    }
    std::string frontend() const { return dir_ + "/dev/adapter1/frontend0"; }
    std::vector<std::string> args() const { return {"--adapter", "1", "--socket", socket_, "--interface", "none"}; }
    ProgramRun varo(std::vector<std::string> a) {
        a.insert(a.begin(), {"--card", "unix:" + socket_});
        return run_program(VARO_EXE, a, {"RONDEL_STATE_DIR=" + dir_ + "/state"});
    }
    std::string socket_;
    std::vector<std::string> env_;
};

#if defined(RONDEL_ADAPTER_EXE) && defined(OVEXSIM_LIB)
// The shipped bridge on the emulator's DVB adapter (its /dev/dvb through the
// preload library): varo tunes the satellite through it and reads the lock
// and the frontend's statistics in the card's own form.
TEST_F(Daemon, TheRealBridgeOnTheEmulatedAdapter) {
    const std::string card = dir_ + "/card.sock";
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.start(
        card, {"--scenario", RONDEL_SOURCE_DIR "/sim/scenarios/hotbird-13.0e.json", "--dvb-adapter", "6"}))
        << emulator.errors();
    Bridge b;
    ASSERT_TRUE(
        b.start({"--adapter", "6", "--socket", socket_, "--interface", "none"},
                {"LD_PRELOAD=" OVEXSIM_LIB, "OVEXSIM_SOCKET=" + card,
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0", "RONDEL_ADAPTER_RUN_DIR=" + dir_ + "/run"},
                RONDEL_ADAPTER_EXE));
    ASSERT_TRUE(b.said("serving adapter 6 frontend 0 on " + socket_)) << b.err();

    const ProgramRun locked = varo({"tune", "-f", "11785", "-s", "27500", "-p", "H"});
    EXPECT_EQ(locked.status, 0) << locked.out << locked.err;
    EXPECT_EQ(locked.out.rfind("Locked on 11785.000 MHz H 27500 kSym/s\n", 0), 0u) << locked.out;
    const ProgramRun status = varo({"status", "--json"});
    ASSERT_EQ(status.status, 0) << status.err;
    const nlohmann::json s = nlohmann::json::parse(status.out, nullptr, false);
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
    ASSERT_TRUE(signal.is_object()) << status.out;
    EXPECT_DOUBLE_EQ(signal.value("strength_dbm", 0.0), -42.5) << status.out;
    EXPECT_DOUBLE_EQ(signal.value("cnr_db", 0.0), 12.4) << status.out;
    EXPECT_DOUBLE_EQ(signal.value("pre_ber", -1.0), 1e-6) << status.out;
    EXPECT_EQ(signal.value("post_ber", -1.0), 0.0) << status.out;
    EXPECT_EQ(signal.value("uncorrected_blocks", -1), 0) << status.out;
    const ProgramRun text = varo({"status"});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("\nStrength:     -42.5 dBm\nC/N:          12.4 dB\nPre BER:      1.0e-06\n"),
              std::string::npos)
        << text.out;

    const ProgramRun wrong = varo({"tune", "-f", "11785", "-s", "27500", "-p", "V"});
    EXPECT_EQ(wrong.status, 2) << "no transponder there: " << wrong.out << wrong.err;
    const ProgramRun audio = varo({"audio", "--volume", "40"});
    EXPECT_EQ(audio.status, 1);
    EXPECT_NE(audio.err.find("not supported by a DVB adapter"), std::string::npos) << audio.err;

    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0) << b.err();
    EXPECT_FALSE(exists(socket_));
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
    const std::string calls = read_all(dir_ + "/dev/calls");
    EXPECT_NE(calls.find("voltage 13"), std::string::npos) << calls;
    EXPECT_NE(calls.find("FREQUENCY=1178000"), std::string::npos) << calls;
    const ProgramRun play = varo({"audio", "--volume", "40"});
    EXPECT_NE(play.status, 0) << "audio is refused, never pretended: " << play.out;
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0) << b.err();
    EXPECT_FALSE(exists(socket_)) << "the socket is removed";
}

TEST_F(Daemon, SecondBridgeOnTheAdapterIsRefusedInOneLine) {
    Bridge first;
    ASSERT_TRUE(first.start(args(), env_));
    ASSERT_TRUE(first.said("serving"));
    Bridge second;
    ASSERT_TRUE(second.start({"--adapter", "1", "--socket", dir_ + "/b.sock", "--interface", "none"}, env_));
    EXPECT_EQ(second.wait(), 75);
    EXPECT_EQ(second.err(), "rondel-adapter: adapter 1 frontend 0 is already served by another rondel-adapter (lock " +
                                dir_ + "/run/adapter1.lock)\n");
    EXPECT_FALSE(exists(dir_ + "/b.sock"));
}

TEST_F(Daemon, BusyFrontendIsRefused) {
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
    ASSERT_EQ(varo({"tune", "-f", "11778", "-s", "27500", "-p", "V"}).status, 0);
    ASSERT_EQ(varo({"pid", "add", "0x1ff0", "-e", "mpe"}).status, 0);
    ASSERT_EQ(::unlink(frontend().c_str()), 0);
    const ProgramRun gone = varo({"status"});
    EXPECT_EQ(gone.status, 69) << gone.out << gone.err;
    std::ofstream(frontend()).put('\n');
    ASSERT_TRUE(b.said("is back: tuning and data PIDs restored")) << b.err();
    const std::string calls = read_all(dir_ + "/dev/calls");
    const auto reopened = calls.rfind("open frontend");
    ASSERT_NE(reopened, std::string::npos);
    EXPECT_NE(calls.find("FREQUENCY=1178000", reopened), std::string::npos) << calls;
    EXPECT_NE(calls.find("filter 8176 table 3E", reopened), std::string::npos) << calls;
    EXPECT_EQ(varo({"status"}).status, 0);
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
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_.c_str());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const char junk[16] = "not a frame at";
    ASSERT_EQ(::send(fd.get(), junk, sizeof junk, MSG_NOSIGNAL), ssize_t(sizeof junk));
    char reply[16];
    EXPECT_EQ(::recv(fd.get(), reply, sizeof reply, 0), 0) << "closed without a reply";
    EXPECT_TRUE(b.said("client 1 dropped: ")) << b.err();
}

// Who may talk to the adapter, as ovexsim's socket: root, the group's members
// (by the group they run as or a supplementary one); a stranger who reaches
// the file is refused with EACCES and a line naming it.
TEST_F(Daemon, PeersAreServedOrRefusedByTheirCredentials) {
    if (::getuid() != 0) GTEST_SKIP() << "runs clients as other users: needs root";
    constexpr gid_t card_group = 65534;
    constexpr uid_t stranger = 65533;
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
        ASSERT_EQ(::chmod(socket_.c_str(), c.mode), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::setgroups(c.groups.size(), c.groups.data()) != 0 || ::setgid(c.gid) != 0 || ::setuid(c.uid) != 0)
                ::_exit(100);
            ::setenv("VARO_CARD", ("unix:" + socket_).c_str(), 1);
            MAC_ADDRESS mac{};
            errno = 0;
            const int result = Varo_GetMacAddress(&mac);
            ::_exit(result == 0 && mac.Macaddress1 == 0x02 ? 0 : errno != 0 ? errno : 101);
        }
        int raw = 0;
        ASSERT_EQ(::waitpid(child, &raw, 0), child);
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.error);
        if (c.error) {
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
    GTEST_SKIP() << "built without libsystemd";
#endif
    const std::string path = dir_ + "/notify";
    rondel::unique_fd listener(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    std::vector<std::string> env = env_;
    env.push_back("NOTIFY_SOCKET=" + path);
    env.push_back("WATCHDOG_USEC=200000");
    Bridge b;
    ASSERT_TRUE(b.start(args(), env));
    std::string heard;
    auto hear = [&](const std::string &what) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (heard.find(what) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{listener.get(), POLLIN, 0};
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

TEST(Options, UsageErrorsAreExit64WithOneLine) {
    for (const std::vector<std::string> &a : std::vector<std::vector<std::string>>{
             {"--delivery", "dvbt"}, {"--adapter", "x"}, {"--frobnicate"}, {"--socket"}, {"--adapter", "256"}}) {
        const ProgramRun r = run_program(RONDEL_ADAPTER_FAKE_EXE, a);
        EXPECT_EQ(r.status, 64) << a[0];
        EXPECT_EQ(r.err.rfind("rondel-adapter: ", 0), 0u) << r.err;
    }
    const ProgramRun help = run_program(RONDEL_ADAPTER_FAKE_EXE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--delivery auto|dvbs|dvbs2"), std::string::npos);
    const ProgramRun version = run_program(RONDEL_ADAPTER_FAKE_EXE, {"--version"});
    EXPECT_EQ(version.out, "rondel-adapter " RONDEL_VERSION "\n");
}

} // namespace
