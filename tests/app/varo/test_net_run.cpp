// varo net end to end, in a network namespace of the test's own with the
// emulator's interface: a datagram from a foreign sender reaches a socket
// only after `varo net setup`. Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <varo/lib.h>

#include "core/common.h"
#include "data/ip.h"
#include "data/mpe.h"
#include "emulator_process.h"
#include "mux/packetiser.h"
#include "net/host_net.h"
#include "net_namespace.h"
#include "schema_check.h"
#include "wire/client.h"

namespace {

using namespace cli;
using namespace cli::net;
using nlohmann::json;

using sim::data::Ipv4;
using Bytes = std::vector<std::uint8_t>;

const char *const address = "10.77.0.2/24";

// A stream on PID 0x100 carrying, turn after turn, a datagram from a sender
// the host has no route to.
Bytes foreign_stream() {
    // datagram_arrives compares against this same text, so the two literals must change together.
    const std::string text = "from afar";
    const Bytes d =
        sim::data::udp_datagram({198, 51, 100, 7}, 4000, {10, 77, 0, 2}, 5000, Bytes(text.begin(), text.end()));
    const Bytes s = sim::data::encode_datagram_section(d.data(), d.size(), {0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65}, false,
                                                       sim::data::ethertype_ipv4);
    return sim::data::packetise(0x100, {s});
}

// Reads to the end of the stream instead of asking for a size, because files under /proc report a
// size of zero. A file that cannot be opened yields an empty string, so two missing files compare
// equal and std::stoll on the result throws.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The stream buffers the value, so a refusal by the kernel shows only when the buffer is flushed.
// That is why the file is closed before its state is tested.
bool write_proc(const std::string &path, const std::string &value) {
    std::ofstream out(path);
    out << value << '\n';
    out.close();
    return static_cast<bool>(out);
}

// Returns the first candidate that can be executed, or an empty string. The tests take empty to
// mean there is no nft, and then skip or leave out what they expect of the firewall.
std::string nft_path() {
    for (const char *p : {"/usr/sbin/nft", "/sbin/nft", "/usr/bin/nft"})
        if (::access(p, X_OK) == 0) return p;
    return "";
}

// Gives each test a tuned card and a host that is wrong in every way the checks look for:
// interface down, no address set, strict reverse-path filtering and, where nft exists, an input
// policy of drop. The network namespace isolates interfaces, these sysctls and the ruleset, but
// not the file system, so configuration files go below a temporary directory.
class NetNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        // Has to come first: the emulator is a child process and inherits the namespace, and the
        // sysctl and nft changes below would otherwise land on the host. Skipping here leaves dir_
        // empty, which tells TearDown there is nothing to remove.
        if (const std::string why = enter_own_network_namespace("the card's interface"); !why.empty())
            GTEST_SKIP() << why;
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char pattern[] = "/tmp/varo-net-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        // files_ stands in for the file system root in normal runs, through RONDEL_NET_ROOT; root_
        // is the target of explicit --root runs. Keeping them apart lets a test compare what the
        // two ways write.
        files_ = dir_ + "/live";
        root_ = dir_ + "/root";
        ASSERT_EQ(::mkdir(files_.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        const Bytes stream = foreign_stream();
        // The temporary stream is destroyed at the end of the statement, which flushes and closes
        // the file before the emulator is started on it. The scenario below relies on the same
        // thing.
        std::ofstream(dir_ + "/stream.ts", std::ios::binary)
            .write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
        std::ofstream(dir_ + "/scenario.json") << R"({"settle_ms": 0, "transponders": [
            {"downlink_frequency": 11725000, "symbol_rate": 27500, "polarization": "horizontal",
             "stream": "stream.ts", "bitrate": 200000}]})";
        socket_ = dir_ + "/card.sock";
        ASSERT_TRUE(emulator_.start(socket_, {"--tun", "--scenario", dir_ + "/scenario.json"})) << emulator_.errors();
        ASSERT_NE(if_nametoindex("ovexd"), 0u) << emulator_.errors();

        // The card receives; the host is not ready for it.
        sim::route().socket = socket_;
        ASSERT_EQ(Varo_OpenSystem(3), 0);
        ASSERT_EQ(Varo_SetIPAddress(IP_ADDRESS{10, 77, 0, 2}), 0);
        // 0x100 is the PID foreign_stream packetises on; with another value here the datagrams
        // would not be selected.
        ASSERT_EQ(Varo_SetNetworkPID(SETDATA_STRUCTURE{0x100, 3, 0, 0, 0}), 0);
        LNB_STRUCTURE lnb{};
        lnb.LocalOscillator = 10600000;
        lnb.SwitchOnOff = LNB_HIGH;
        TR_STRUCTURE tr{};
        // Frequency, symbol rate and polarization repeat the only transponder in scenario.json, so
        // a change there has to be made here too.
        tr.DownlinkFrequency = 11725000;
        tr.SymbolRate = 27500;
        tr.SignalType = SIGNAL_HORIZONTAL;
        bool locked = false;
        // Tries for a lock up to ten times and stops at the first success; the assertion after the
        // loop reports a card that never locked.
        for (int i = 0; i < 10 && !locked; ++i) locked = Varo_TunerLockTest(lnb, tr) == 1;
        ASSERT_TRUE(locked) << emulator_.errors();
        ASSERT_EQ(run_program("/usr/sbin/ip", {"link", "set", "ovexd", "down"}).status, 0);
        // The kernel applies the larger of the "all" value and the interface's own, so either one
        // left at 1 still filters. Both are set here, and setup has to clear both.
        ASSERT_TRUE(write_proc("/proc/sys/net/ipv4/conf/all/rp_filter", "1"));
        ASSERT_TRUE(write_proc("/proc/sys/net/ipv4/conf/ovexd/rp_filter", "1"));
        nft_ = nft_path();
        if (!nft_.empty()) {
            // Only loopback is accepted, so what arrives on ovexd falls through to the drop policy
            // until a rule is inserted for it.
            std::ofstream(dir_ + "/firewall.nft") << "table inet filter {\n  chain input {\n"
                                                     "    type filter hook input priority filter; policy drop;\n"
                                                     "    iifname \"lo\" accept\n  }\n}\n";
            ASSERT_EQ(run_program(nft_, {"-f", dir_ + "/firewall.nft"}).status, 0);
        }

        receiver_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5000);
        ASSERT_EQ(::bind(receiver_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);

        // The largest whole rate the host's receive buffer limit (not this
        // namespace's to change) allows, so that only the namespace's own state decides.
        const long long rmem = std::stoll(read_file("/proc/sys/net/core/rmem_max"));
        if (rmem < receive_buffer_needed(1))
            GTEST_SKIP() << "net.core.rmem_max " << rmem << " is below what 1 Mbit/s needs";
        // Integer division rounds down: a limit of 3.5 times the need of 1 Mbit/s gives "3". The
        // result is at least 1 because of the skip above, and is capped at 10000.
        bitrate_ = std::to_string(std::min<long long>(rmem / receive_buffer_needed(1), 10000));
    }
    // Runs after a skipped or failed SetUp as well, so each step has to cope with members that
    // were never set. The route is reset so that later library calls in this process do not go to
    // a socket that is gone, and the emulator is stopped before the directory holding its socket
    // and stream is deleted.
    void TearDown() override {
        sim::route() = sim::Route{};
        receiver_.reset();
        if (!dir_.empty()) {
            emulator_.stop();
            run_program("/bin/rm", {"-rf", dir_});
        }
    }

    // Builds the common command line with two ports, 5000 and 5001, and puts extra options at the
    // end. Only 5000 carries traffic; the second port makes the firewall rules hold a set.
    std::vector<std::string> args(const std::string &command, std::vector<std::string> more = {}) {
        std::vector<std::string> a = {"net",  command,  "--address", address,     "--port",
                                      "5000", "--port", "5001",      "--bitrate", bitrate_};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Without RONDEL_NET_ROOT the program would write its configuration to the real /etc, which
    // the network namespace does not shield.
    ProgramRun varo(const std::vector<std::string> &a) {
        return run_program(VARO_EXE, a, {"RONDEL_NET_ROOT=" + files_});
    }

    // Whether a datagram from the stream reaches the receiver within wait.
    bool datagram_arrives(std::chrono::milliseconds wait) {
        // Takes one datagram at most and does not retry if its text differs. One already queued on
        // the socket counts at once, so a false result means something only when nothing could
        // have been delivered before the call.
        char buffer[2048];
        pollfd p{receiver_.get(), POLLIN, 0};
        if (::poll(&p, 1, int(wait.count())) <= 0) return false;
        const ssize_t n = ::recv(receiver_.get(), buffer, sizeof buffer, 0);
        return n > 0 && std::string(buffer, std::size_t(n)) == "from afar";
    }

    // The live state varo changes, as text.
    std::string live_state() {
        // Meant for comparing before and after, so it must not change by itself while the stream
        // runs: ip is called without statistics, and the rules SetUp loads have no counters.
        std::string s = run_program("/usr/sbin/ip", {"-4", "address", "show", "dev", "ovexd"}).out +
                        run_program("/usr/sbin/ip", {"link", "show", "dev", "ovexd"}).out;
        s += read_file("/proc/sys/net/ipv4/conf/all/rp_filter") + read_file("/proc/sys/net/ipv4/conf/ovexd/rp_filter");
        if (!nft_.empty()) s += run_program(nft_, {"list", "ruleset"}).out;
        return s;
    }

    // The order is relied on by index in the tests: 0 is the networkd file, 1 the sysctl file, 2
    // the nft rules.
    std::vector<std::string> files_in(const std::string &top) {
        const Paths p = paths_under(top, "ovexd");
        return {p.networkd, p.sysctl, p.nft};
    }

    EmulatorProcess emulator_;
    // nft_ is empty when nft is not installed. bitrate_ is text because it is only ever passed as
    // an argument.
    std::string dir_, files_, root_, socket_, nft_, bitrate_;
    rondel::unique_fd receiver_;
};

TEST_F(NetNamespace, ForeignDatagramsArriveOnlyAfterSetup) {
    const ProgramRun before = varo(args("check"));
    // The exit status names only the first failing finding, while the output lists the later ones
    // too, as the next expectations show.
    EXPECT_EQ(before.status, 10) << before.out << before.err; // the first failing: the interface is down
    EXPECT_NE(before.out.find("FAIL address: ovexd does not have address 10.77.0.2/24"), std::string::npos)
        << before.out;
    EXPECT_NE(before.out.find("FAIL rp_filter: "), std::string::npos) << before.out;
    if (!nft_.empty()) {
        EXPECT_NE(before.out.find("FAIL firewall: chain inet filter input drops UDP port 5000, 5001 and IGMP"),
                  std::string::npos)
            << before.out;
    }
    EXPECT_FALSE(datagram_arrives(std::chrono::milliseconds(1500)));

    // Say what would change, and change nothing.
    const std::string state = live_state();
    const ProgramRun dry = varo(args("setup", {"--dry-run"}));
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_NE(dry.out.find("would set address 10.77.0.2/24 on ovexd\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would set net.ipv4.conf.all.rp_filter = 0 (was 1)\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would set net.ipv4.conf.ovexd.rp_filter = 0 (was 1)\n"), std::string::npos) << dry.out;
    EXPECT_NE(dry.out.find("would write " + files_ + "/etc/sysctl.d/60-rondel.conf\n"), std::string::npos) << dry.out;
    // Each change in its place: the files, the interface, the sysctls, the firewall, then the notes.
    std::string expected =
        "would write " + files_ + "/etc/systemd/network/50-rondel-ovexd.network\n" + "would write " + files_ +
        "/etc/sysctl.d/60-rondel.conf\n" + "would write " + files_ + "/etc/rondel/rondel.nft\n" +
        "would bring ovexd up\n" + "would set address 10.77.0.2/24 on ovexd\n" +
        "would set net.ipv4.conf.ovexd.rp_filter = 0 (was 1)\n" + "would set net.ipv4.conf.all.rp_filter = 0 (was 1)\n";
    // Two planned rules, one for the UDP ports and one for IGMP, and the note about loading them
    // at boot appear only where there is a ruleset to insert into.
    if (!nft_.empty())
        expected += "would nft insert rule inet filter input iifname \"ovexd\" udp dport { 5000, 5001 } accept "
                    "comment \"varo net setup\"\n"
                    "would nft insert rule inet filter input iifname \"ovexd\" ip protocol igmp accept "
                    "comment \"varo net setup\"\n"
                    "note: to load the firewall rules at boot, add this line at the end of /etc/nftables.conf: "
                    "include \"/etc/rondel/rondel.nft\"\n";
    // Comparing the whole text also proves that nothing else is planned, for example no line about
    // the receive buffer limit, since bitrate_ was chosen to fit below it. The single searches
    // above only make a failure easier to read.
    EXPECT_EQ(dry.out, expected);
    EXPECT_EQ(live_state(), state);
    for (const std::string &f : files_in(files_)) EXPECT_NE(::access(f.c_str(), F_OK), 0) << f;
    // The same check as at the start must print the same text, so the dry run left nothing behind
    // that check could notice.
    EXPECT_EQ(varo(args("check")).out, before.out);

    // The files alone, under a root of their own.
    const ProgramRun rooted = varo(args("setup", {"--root", root_}));
    EXPECT_EQ(rooted.status, 0) << rooted.err;
    // With --root the files are written but the interface, the sysctls and the ruleset stay as
    // they were.
    EXPECT_EQ(live_state(), state);
    EXPECT_EQ(rooted.out.find("set address"), std::string::npos) << rooted.out;
    if (!nft_.empty()) {
        EXPECT_NE(rooted.out.find("note: to load the firewall rules at boot"), std::string::npos)
            << "the rules file written alone still needs loading at boot: " << rooted.out;
    }

    const ProgramRun setup = varo(args("setup"));
    EXPECT_EQ(setup.status, 0) << setup.out << setup.err;
    const ProgramRun after = varo(args("check"));
    EXPECT_EQ(after.status, 0) << after.out << after.err;
    // The receiver has been bound since SetUp, so only what setup changed can make the difference
    // from the earlier wait that ended with nothing.
    EXPECT_TRUE(datagram_arrives(std::chrono::milliseconds(3000))) << setup.out << emulator_.errors();

    // The same files either way; what they hold makes the state right at boot.
    const auto live_files = files_in(files_), rooted_files = files_in(root_);
    // Equal contents alone would also hold for two missing files, as read_file gives an empty
    // string for both; the searches below show that the files hold something.
    for (std::size_t i = 0; i < live_files.size(); ++i) EXPECT_EQ(read_file(live_files[i]), read_file(rooted_files[i]));
    const std::string sysctls = read_file(live_files[1]);
    EXPECT_NE(sysctls.find("\nnet.ipv4.conf.ovexd.rp_filter = 0\nnet.ipv4.conf.all.rp_filter = 0\n"), std::string::npos)
        << sysctls;
    EXPECT_NE(read_file(live_files[0]).find("\nAddress=10.77.0.2/24\n"), std::string::npos);
    if (!nft_.empty()) {
        EXPECT_NE(read_file(live_files[2])
                      .find("\ninsert rule inet filter input iifname \"ovexd\" udp dport { 5000, 5001 } accept comment "
                            "\"varo net setup\"\n"),
                  std::string::npos);
        // The file loads over the host's own rules as the boot would: flushed, host's rules, ours.
        const std::string boot = dir_ + "/boot.nft";
        // The flush removes the rules setup inserted live, so a passing check afterwards can only
        // come from the file. The host's rules must be included first, because an insert needs its
        // table and chain to exist already.
        std::ofstream(boot) << "flush ruleset\ninclude \"" << dir_ << "/firewall.nft\"\ninclude \"" << live_files[2]
                            << "\"\n";
        ASSERT_EQ(run_program(nft_, {"-f", boot}).status, 0);
        const ProgramRun reloaded = varo(args("check"));
        EXPECT_EQ(reloaded.status, 0) << reloaded.out;
    }

    // A second run changes nothing, not even a file's time: each is set back
    // to a time of its own first, so that any write would show.
    struct stat st[3]{};
    for (std::size_t i = 0; i < 3; ++i) {
        // The first element is the access time, the second the modification time. Each file gets
        // its own nanosecond value, 1, 2 and 3, well in the past.
        const timespec long_ago[2] = {{1'000'000'000, 0}, {1'000'000'000, long(i) + 1}};
        ASSERT_EQ(::utimensat(AT_FDCWD, live_files[i].c_str(), long_ago, 0), 0) << live_files[i];
        ASSERT_EQ(::stat(live_files[i].c_str(), &st[i]), 0);
    }
    const std::string settled = live_state();
    const ProgramRun again = varo(args("setup"));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "nothing to change\n");
    EXPECT_EQ(live_state(), settled);
    for (std::size_t i = 0; i < 3; ++i) {
        struct stat now {};
        ASSERT_EQ(::stat(live_files[i].c_str(), &now), 0);
        EXPECT_EQ(now.st_mtim.tv_sec, st[i].st_mtim.tv_sec) << live_files[i];
        EXPECT_EQ(now.st_mtim.tv_nsec, st[i].st_mtim.tv_nsec) << live_files[i];
        // A new inode number would reveal a file replaced by renaming another over it, even if its
        // time had been carried over.
        EXPECT_EQ(now.st_ino, st[i].st_ino) << live_files[i];
    }
    const ProgramRun json_check =
        varo({"--json", "net", "check", "--address", address, "--port", "5000", "--bitrate", bitrate_});
    EXPECT_SCHEMA_DOCUMENT(json_check.out, "varo-net-check");
    const ProgramRun json_setup = varo(
        {"--json", "net", "setup", "--address", address, "--port", "5000", "--port", "5001", "--bitrate", bitrate_});
    EXPECT_SCHEMA_DOCUMENT(json_setup.out, "varo-net-setup");
    // The JSON form must agree with "nothing to change": the key is present and holds an empty
    // array.
    EXPECT_EQ(json::parse(json_setup.out)["changes"], json::array());
}

// Reads what comes to the receiver until stopped, so that its buffer never fills.
class Drain {
  public:
    // The descriptor is borrowed, not owned, so it must stay open until the Drain is destroyed.
    // The poll timeout of 50 ms bounds how long the thread can take to notice stop_ when no
    // datagrams come.
    explicit Drain(int fd)
        : thread_([this, fd] {
              char buffer[2048];
              while (!stop_) {
                  pollfd p{fd, POLLIN, 0};
                  if (::poll(&p, 1, 50) > 0) (void)::recv(fd, buffer, sizeof buffer, 0);
              }
          }) {}
    // The flag has to be set before the join, or the loop would never end; destroying a
    // std::thread that is still joinable would terminate the program.
    ~Drain() {
        stop_ = true;
        thread_.join();
    }
    Drain(const Drain &) = delete;
    Drain &operator=(const Drain &) = delete;

  private:
    // Declared before thread_ on purpose: members are initialised in this order, and the thread
    // reads stop_ as soon as it starts.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST_F(NetNamespace, TheRulesetIsWalkedAndLiveCountersNameTheCause) {
    if (nft_.empty()) GTEST_SKIP() << "nft is not installed";
    // Everything right but reverse-path filtering, and a firewall of policy accept ending in reject.
    ASSERT_EQ(run_program("/usr/sbin/ip", {"link", "set", "ovexd", "up"}).status, 0);
    // The interface is put right by hand instead of by setup, which would also clear the
    // reverse-path filter this test needs in place at first.
    ASSERT_EQ(run_program("/usr/sbin/ip", {"address", "add", address, "dev", "ovexd"}).status, 0);
    // Removes the drop policy loaded by SetUp, so the fixture's rules are the only ones that
    // decide.
    ASSERT_EQ(run_program(nft_, {"flush", "ruleset"}).status, 0);
    ASSERT_EQ(run_program(nft_, {"-f", std::string(RONDEL_FIXTURES) + "/net/firewall/reject_at_end.nft"}).status, 0);
    const std::vector<std::string> live = {"net",  "check",     "--address", address,  "--port",
                                           "5000", "--bitrate", bitrate_,    "--live", "1"};

    const ProgramRun rp = varo(live);
    // The closing reject is already loaded, yet the status is 12 and not 13: reverse-path
    // filtering is the cause named first, and the firewall shows only once it is out of the way.
    EXPECT_EQ(rp.status, 12) << rp.out << rp.err;
    EXPECT_NE(rp.out.find("FAIL rp_filter: "), std::string::npos) << rp.out;
    EXPECT_NE(rp.out.find("dropped by reverse-path filtering (TcpExt IPReversePathFilter)"), std::string::npos)
        << rp.out;

    // Past reverse-path filtering, the chain's reject: packets counted on the interface, none anywhere else.
    ASSERT_TRUE(write_proc("/proc/sys/net/ipv4/conf/all/rp_filter", "0"));
    ASSERT_TRUE(write_proc("/proc/sys/net/ipv4/conf/ovexd/rp_filter", "0"));
    const ProgramRun check = varo(args("check"));
    EXPECT_EQ(check.status, 13) << check.out;
    EXPECT_NE(check.out.find("FAIL firewall: chain inet filter input drops UDP port 5000, 5001 and IGMP on ovexd (rule "
                             "`reject` (handle "),
              std::string::npos)
        << check.out;
    const ProgramRun dropped = varo(live);
    EXPECT_EQ(dropped.status, 13) << dropped.out << dropped.err;
    // Nothing counts a packet rejected by the chain, so the live check can only infer the firewall
    // from the gap between what the interface counted and what is found elsewhere.
    EXPECT_NE(dropped.out.find("FAIL unaccounted: "), std::string::npos) << dropped.out;
    EXPECT_NE(dropped.out.find("the firewall most likely dropped them"), std::string::npos) << dropped.out;

    // The dry run plans exactly the rules the file then holds.
    const ProgramRun dry = varo(args("setup", {"--dry-run"}));
    EXPECT_EQ(dry.status, 0) << dry.err;
    std::vector<std::string> planned, filed;
    std::istringstream dry_lines(dry.out);
    for (std::string line; std::getline(dry_lines, line);)
        if (line.rfind("would nft ", 0) == 0) planned.push_back(line.substr(10));
    EXPECT_EQ(planned.size(), 2u) << dry.out;
    ASSERT_EQ(varo(args("setup", {"--root", root_})).status, 0);
    std::istringstream file_lines(read_file(files_in(root_)[2]));
    for (std::string line; std::getline(file_lines, line);)
        if (line.rfind("insert rule ", 0) == 0) filed.push_back(line);
    // Compares order and comment text as well as the rules. The count above guards against two
    // empty lists passing as equal.
    EXPECT_EQ(planned, filed);

    // Made right, with a program on the port: every finding ok.
    const ProgramRun setup = varo(args("setup"));
    EXPECT_EQ(setup.status, 0) << setup.out << setup.err;
    EXPECT_EQ(varo(args("check")).status, 0);
    EXPECT_TRUE(datagram_arrives(std::chrono::milliseconds(3000)));
    {
        // The inner block ends the drain before receiver_ is closed further down; a reader left
        // running would be polling a closed descriptor.
        const Drain drain(receiver_.get());
        const ProgramRun fine = varo(live);
        EXPECT_EQ(fine.status, 0) << fine.out << fine.err;
        EXPECT_NE(fine.out.find("ok   socket: a socket is bound on UDP port 5000"), std::string::npos) << fine.out;
        const ProgramRun as_json =
            varo({"--json", "net", "check", "--address", address, "--port", "5000", "--live", "1"});
        EXPECT_SCHEMA_DOCUMENT(as_json.out, "varo-net-check-live");
    }
    // No program on the port.
    receiver_.reset();
    const ProgramRun unbound = varo(live);
    EXPECT_EQ(unbound.status, 16) << unbound.out;
    EXPECT_NE(unbound.out.find("FAIL socket: no socket is bound on UDP port 5000: "), std::string::npos) << unbound.out;
}

TEST_F(NetNamespace, RulesOfAnEarlierSetupWithoutTheirCommentStayInTheFile) {
    if (nft_.empty()) GTEST_SKIP() << "nft is not installed";
    // A setup that did not yet mark its rules inserted them and wrote its file.
    ASSERT_EQ(run_program(nft_, {"flush", "ruleset"}).status, 0);
    ASSERT_EQ(run_program(nft_, {"-f", std::string(RONDEL_FIXTURES) + "/net/firewall/earlier_setup_plain.nft"}).status,
              0);
    const std::string file = files_in(files_)[2];
    // Opening an ofstream does not create missing directories, so the path has to exist before the
    // old file can be written.
    ASSERT_EQ(run_program("/bin/mkdir", {"-p", files_ + "/etc/rondel"}).status, 0);
    std::ofstream(file) << "insert rule inet filter input iifname \"ovexd\" udp dport { 5000, 5001 } accept\n"
                           "insert rule inet filter input iifname \"ovexd\" ip protocol igmp accept\n";
    const ProgramRun setup = varo(args("setup"));
    EXPECT_EQ(setup.status, 0) << setup.out << setup.err;
    // The fixture's rules carry no comment and must still be recognised as the ones setup wants,
    // or every upgrade would insert duplicates.
    EXPECT_EQ(setup.out.find("nft insert"), std::string::npos) << setup.out; // live, the rules are there
    const std::string now = read_file(file);
    // The old file has neither the comment nor a line break before its first rule, so a match
    // shows that setup wrote the file anew. The rules must be in it although none was inserted
    // live, or they would be lost at the next boot.
    EXPECT_NE(now.find("\ninsert rule inet filter input iifname \"ovexd\" udp dport { 5000, 5001 } accept comment "
                       "\"varo net setup\"\n"),
              std::string::npos)
        << now;
    EXPECT_NE(
        now.find(
            "\ninsert rule inet filter input iifname \"ovexd\" ip protocol igmp accept comment \"varo net setup\"\n"),
        std::string::npos)
        << now;
}

TEST_F(NetNamespace, AFailedChangeIsNamedAndTheOthersAreMade) {
    // The receive buffer limit is the host's: a namespace cannot raise it.
    const long long rmem = std::stoll(read_file("/proc/sys/net/core/rmem_max"));
    // The smallest whole rate that does not fit: a limit of 3.5 times the need of 1 Mbit/s gives 3
    // + 1 = 4. It is the same division SetUp uses, one step further.
    const std::string beyond = std::to_string(rmem / receive_buffer_needed(1) + 1);
    if (std::stoll(beyond) > 10000) GTEST_SKIP() << "net.core.rmem_max is above what any --bitrate needs";
    const ProgramRun r = varo({"net", "setup", "--address", address, "--port", "5000", "--bitrate", beyond});
    // Read again after the run, because only the value itself tells whether the kernel refused the
    // write; if it was raised, there is no failure to test.
    const long long after = std::stoll(read_file("/proc/sys/net/core/rmem_max"));
    if (after != rmem) GTEST_SKIP() << "this kernel lets a namespace raise net.core.rmem_max";
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("varo: cannot set net.core.rmem_max (/proc/sys/net/core/rmem_max): "), std::string::npos)
        << r.err;
    // The failed sysctl gives status 1 but does not stop the run: the address is still set.
    EXPECT_NE(r.out.find("set address 10.77.0.2/24 on ovexd\n"), std::string::npos) << r.out;
    const ProgramRun check = varo({"net", "check", "--address", address, "--port", "5000", "--bitrate", beyond});
    // Status 14 is the receive buffer's. As the first failing finding decides the status, the
    // address, filter and firewall findings before it must have passed.
    EXPECT_EQ(check.status, 14) << check.out;
}

TEST_F(NetNamespace, BadInputIsRefusedBeforeAnythingChanges) {
    const std::string state = live_state();
    const struct {
        std::vector<std::string> args;
        // A part of the expected error text, enough to show that the refusal is about the argument
        // that is wrong and not about another one.
        const char *message;
    } rows[] = {
        {{"net", "setup", "--address", "10.77.0.2", "--port", "5000"}, "address '10.77.0.2'"},
        {{"net", "setup", "--address", address, "--port", "0"}, "UDP port"},
        {{"net", "setup", "--address", address, "--port", "5000", "--interface", "../x"}, "interface name '../x'"},
        {{"net", "setup", "--address", address, "--port", "5000", "--root", "/nonexistent/root"},
         "--root /nonexistent/root"},
        {{"net", "check", "--address", address, "--port", "5000", "--bitrate", "0"}, "bitrate 0"},
        {{"net", "check", "--address", address}, "--port"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message);
        const ProgramRun r = varo(row.args);
        // 64 is the conventional status for wrong usage, distinct from the statuses of the
        // findings and from the 1 of a failed change.
        EXPECT_EQ(r.status, 64) << r.out << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Compared once after all rows, so a change made by any of the refused commands would show
    // here.
    EXPECT_EQ(live_state(), state);
    for (const std::string &f : files_in(files_)) EXPECT_NE(::access(f.c_str(), F_OK), 0) << f;
}

} // namespace
