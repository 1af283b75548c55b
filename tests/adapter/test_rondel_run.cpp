// The unchanged daemon on a DVB adapter, end to end in a network namespace of
// the test's own: the emulator's adapter (its /dev/dvb through the preload
// library) served by the shipped rondel-adapter, and rondel reaching it with
// VARO_CARD=unix:PATH. The report, a lock lost and regained, the datagrams on
// the bridge's interface, the metrics, varo beside it, and each clean-up.
// Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "data/ip.h"
#include "data/mpe.h"
#include "emulator_process.h"
#include "mux/packetiser.h"
#include "net_namespace.h"
#include "program_process.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using std::chrono::seconds;

constexpr const char *interface = "rondel7";
constexpr const char *card_ip = "192.168.100.1";
constexpr const char *payload = "rondel on the bridge";

// Rondel.ini's transponder as the dish's single-oscillator LNB receives it:
// 11725 MHz H through 10750 MHz, two data PIDs, the card's IP address.
const std::string ini = "Frequency = 11725\n"
                        "SymbolRate = 27500\n"
                        "LocalOscillator = 10750\n"
                        "Alignment = H\n"
                        "LNBHigh = 0\n"
                        "LNBPower = 1\n"
                        "ToneBurst = 0\n"
                        "DiseqcPort = 0\n"
                        "DataPID = 0x0100, 3\n"
                        "DataPID = 0x1FF0, 3\n"
                        "MACFilter = 0\n"
                        "IPAddress = 192.168.100.1\n";

// A UDP datagram to the card's address on PID 0x100, turn after turn: in
// sixteen packets, so that the continuity counter runs on across the loop.
Bytes data_stream() {
    const std::string text = payload;
    const Bytes d =
        sim::data::udp_datagram({10, 1, 2, 3}, 4000, {192, 168, 100, 1}, 5000, Bytes(text.begin(), text.end()));
    const Bytes s = sim::data::encode_datagram_section(d.data(), d.size(), {0x02, 0x52, 0x4F, 0x00, 0x07, 0x00}, false,
                                                       sim::data::ethertype_ipv4);
    return sim::data::packetise(0x100, std::vector<Bytes>(16, s), false);
}

std::string read_all(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class RondelOnTheBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        if (const std::string why = enter_own_network_namespace("the bridge's interface"); !why.empty())
            GTEST_SKIP() << why;
        char pattern[] = "/tmp/rondel-bridge-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        const Bytes stream = data_stream();
        std::ofstream(dir_ + "/stream.ts", std::ios::binary)
            .write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
        std::ofstream(dir_ + "/scenario.json") << R"({"lnb_oscillators_khz": [10750000, 10750000], "transponders": [
            {"downlink_frequency": 11725000, "symbol_rate": 27500, "polarization": "horizontal",
             "stream": "stream.ts", "bitrate": 200000}]})";
        std::ofstream(dir_ + "/Rondel.ini") << ini;
        socket_ = dir_ + "/adapter7.sock";
    }
    void TearDown() override {
        if (!dir_.empty()) run_program("/bin/rm", {"-rf", dir_});
    }
    std::vector<std::string> state_env() const { return {"RONDEL_STATE_DIR=" + dir_ + "/state"}; }
#ifdef VARO_EXE
    ProgramRun varo(std::vector<std::string> a) const {
        a.insert(a.begin(), {"--card", "unix:" + socket_});
        return run_program(VARO_EXE, a, state_env());
    }
#endif
    // The metrics file holds line (at most 30 s): looked at again each time
    // rondel writes or replaces a file in the directory.
    bool metric(const std::string &line) const {
        const rondel::unique_fd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
        if (!watch.valid() || ::inotify_add_watch(watch.get(), dir_.c_str(), IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
            return false;
        const auto deadline = std::chrono::steady_clock::now() + seconds(30);
        while (read_all(dir_ + "/rondel.prom").find("\n" + line + "\n") == std::string::npos) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{watch.get(), POLLIN, 0};
            if (::poll(&p, 1, int(left.count())) <= 0) continue;
            char events[4096];
            while (::read(watch.get(), events, sizeof events) > 0) {}
        }
        return true;
    }
    // The bridge's status document.
    nlohmann::json bridge_status() const {
        const ProgramRun r = run_program(OVEXSIM_EXE, {"--status", "--json", "--socket", socket_});
        EXPECT_EQ(r.status, 0) << r.err;
        return nlohmann::json::parse(r.out, nullptr, false);
    }

    std::string dir_, socket_;
};

// A datagram with the payload reaches the receiver (at most 20 s).
bool datagram_arrives(int receiver) {
    const auto deadline = std::chrono::steady_clock::now() + seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{receiver, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[2048];
        const ssize_t n = ::recv(receiver, buffer, sizeof buffer, 0);
        if (n > 0 && std::string(buffer, std::size_t(n)) == payload) return true;
    }
    return false;
}

void drain(int receiver) {
    char buffer[2048];
    while (::recv(receiver, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {}
}

TEST_F(RondelOnTheBridge, ServesTheDaemonThroughALockLossAndCleansUp) {
    EmulatorProcess emulator;
    const std::string card = dir_ + "/card.sock";
    ASSERT_TRUE(emulator.start(card, {"--scenario", dir_ + "/scenario.json", "--dvb-adapter", "7"}))
        << emulator.errors();
    Program bridge;
    ASSERT_TRUE(bridge.start(
        RONDEL_ADAPTER_EXE, {"rondel-adapter", "--adapter", "7", "--socket", socket_, "--interface", interface},
        {"LD_PRELOAD=" OVEXSIM_LIB, "OVEXSIM_SOCKET=" + card, "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0",
         "RONDEL_ADAPTER_RUN_DIR=" + dir_ + "/run"}));
    ASSERT_TRUE(bridge.said("serving adapter 7 frontend 0 on " + socket_)) << bridge.err();
    ASSERT_NE(::if_nametoindex(interface), 0u) << bridge.err();
    ASSERT_TRUE(set_address(interface, card_ip)) << std::strerror(errno);
    const rondel::unique_fd receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5000);
    inet_pton(AF_INET, card_ip, &a.sin_addr);
    ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);

    // rondel as installed runs it: its Rondel.ini beside it (argv[0]), the card named by VARO_CARD.
    Program rondel;
    std::vector<std::string> env = state_env();
    env.push_back("VARO_CARD=unix:" + socket_);
    ASSERT_TRUE(rondel.start(RONDEL_EXE, {dir_ + "/rondel", "--metrics", dir_ + "/rondel.prom"}, env));
    ASSERT_TRUE(rondel.printed("Data PID :                  1FF0 ")) << rondel.out() << rondel.err();
    for (const char *line : {"Rondel V.", "Requested Frequency :       11.725Ghz\n",
                             "Local Oscillator :          10.750Ghz\n", "Alignment :                 Horizontal\n",
                             "Tuner Lock :                Ok\n", "MAC Address :               02:52:4f:00:07:00\n",
                             "IP Address :                192.168.100.1\n", "Data PID :                  0100 "})
        EXPECT_NE(rondel.out().find(line), std::string::npos) << line << " in\n" << rondel.out();

    EXPECT_TRUE(datagram_arrives(receiver.get())) << bridge.err();
    EXPECT_TRUE(metric("rondel_locked 1")) << read_all(dir_ + "/rondel.prom");

#ifdef VARO_EXE
    // varo beside it: what the daemon holds, and the host ready for the bridge's interface.
    const ProgramRun shown = varo({"show"});
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.out.find("Held by:      rondel (pid " + std::to_string(rondel.pid()) + ")\n"), std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("0x0100 (mpe)"), std::string::npos) << shown.out;
    const ProgramRun check = run_program(VARO_EXE, {"net", "check", "--address", std::string(card_ip) + "/24", "--port",
                                                    "5000", "--bitrate", "1", "--interface", interface});
    EXPECT_NE(check.out.find("ok   interface: interface rondel7 is present and up\n"), std::string::npos)
        << check.out << check.err;
    EXPECT_NE(check.out.find("ok   address: rondel7 has address 192.168.100.1/24\n"), std::string::npos) << check.out;
    EXPECT_TRUE(check.status == 0 || check.status >= 12) << check.status << "\n" << check.out;
#endif

    // The dish loses the signal, then has it back: one loss, one regain.
    ::kill(emulator.pid(), SIGUSR1);
    ASSERT_TRUE(emulator.logged("signal is lost")) << emulator.errors();
    ASSERT_TRUE(rondel.printed("Tuner UnLocked !!!\n")) << rondel.out() << rondel.err();
    EXPECT_TRUE(metric("rondel_locked 0")) << read_all(dir_ + "/rondel.prom");
    EXPECT_TRUE(metric("rondel_lock_losses_total 1")) << read_all(dir_ + "/rondel.prom");
    ::kill(emulator.pid(), SIGUSR2);
    ASSERT_TRUE(emulator.logged("signal is back")) << emulator.errors();
    ASSERT_TRUE(rondel.printed("Tuner Locked !!!\n", rondel.out().find("Tuner UnLocked !!!")))
        << rondel.out() << rondel.err();
    EXPECT_TRUE(metric("rondel_locked 1")) << read_all(dir_ + "/rondel.prom");
    drain(receiver.get());
    EXPECT_TRUE(datagram_arrives(receiver.get()))
        << "the data flows again: " << bridge_status().dump() << bridge.err() << emulator.errors() << rondel.err();

    // rondel undoes its set-up: the bridge holds no data PID afterwards.
    EXPECT_EQ(bridge_status().value("pids", nlohmann::json()).size(), 2u);
    rondel.signal(SIGTERM);
    EXPECT_EQ(rondel.wait(), 1);
    EXPECT_NE(rondel.out().find("Signal Caught .... Exiting\n"), std::string::npos) << rondel.out();
    const nlohmann::json after = bridge_status();
    EXPECT_EQ(after.value("pids", nlohmann::json(0)), nlohmann::json::array()) << after.dump();
    EXPECT_EQ(after.value("registered", nlohmann::json(0)), nullptr) << after.dump();

    // The bridge takes its socket and interface with it.
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait(), 0) << bridge.err();
    struct stat st {};
    EXPECT_NE(::lstat(socket_.c_str(), &st), 0) << "the socket is removed";
    EXPECT_EQ(::if_nametoindex(interface), 0u) << "the interface is removed";
    EXPECT_EQ(emulator.stop(), 0) << emulator.errors();
}

} // namespace
