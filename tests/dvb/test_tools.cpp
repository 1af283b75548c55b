// Debian's own DVB tools, unmodified, on the emulator's adapter: each run
// under libovexsim.so against `ovexsim --dvb-adapter 5` on the Hotbird
// scenario, and what it printed checked. Skipped when the tools are missing
// (tools/install-deps installs dvb-apps and dvb-tools).
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulator_process.h"
#include "model/dvb.h"
#include "scratch_dir.h"
#include "wire/dvb_wire.h"

namespace {

// The expected texts below spell this number out, as in adapter5 and dvb5, and dvb6 for the next
// adapter. Changing it means changing them too.
constexpr unsigned adapter = 5;
const std::string scenario = RONDEL_SOURCE_DIR "/sim/scenarios/hotbird-13.0e.json";

// Looks in /usr/bin alone and not along PATH, because run() starts the tools from that directory;
// the two must agree.
bool installed(const std::string &tool) { return access(("/usr/bin/" + tool).c_str(), X_OK) == 0; }

// Gives each test an emulator of its own, with its socket in the test's scratch directory. No
// tuning or open device carries over from one test to the next, which the checks on a fresh
// frontend depend on.
class DvbTools : public ScratchDirTest {
  protected:
    DvbTools() : ScratchDirTest("dvb-tools") {}
    void SetUp() override {
        // The base comes first, since path() names files in the scratch directory. If the emulator
        // does not start, the fatal assertion keeps the test body from running against nothing.
        ScratchDirTest::SetUp();
        socket_ = path("s.sock");
        ASSERT_TRUE(emulator_.start(socket_, {"--scenario", scenario, "--dvb-adapter", std::to_string(adapter)}))
            << emulator_.errors();
    }

    // The tool run under the preload library with this emulator's socket.
    ProgramRun run(const std::string &tool, std::vector<std::string> args) {
        // A missing tool gives an empty result, in which searches for expected text find nothing.
        // Tests therefore call REQUIRE_TOOL first, which turns a missing tool into a skip instead
        // of a failure.
        if (!installed(tool)) return {};
        // The sanitizer options matter when the preload library is built with AddressSanitizer.
        // The tool itself is not, so the runtime is not first among its libraries and the order
        // check would stop it; leaks of the tool's own would otherwise spoil its exit status.
        return run_program("/usr/bin/" + tool, std::move(args),
                           {"LD_PRELOAD=" OVEXSIM_LIB, "OVEXSIM_SOCKET=" + socket_,
                            "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"});
    }

    std::string file(const std::string &name, const std::string &text) {
        const std::string at = path(name);
        // The stream is a temporary, destroyed at the end of this statement. That flushes and
        // closes the file before its path is handed to a tool.
        std::ofstream(at) << text;
        return at;
    }

    std::string socket_;
    EmulatorProcess emulator_;
};

// A macro and not a function because GTEST_SKIP returns from the function it stands in: inside a
// helper it would leave the test running.
#define REQUIRE_TOOL(tool)                                                                                             \
    if (!installed(tool)) GTEST_SKIP() << tool << " is not installed (tools/install-deps installs it)"

// szap's channels: name:MHz:polarization:satellite:ksym/s:vpid:apid:sid.
const char *const szap_channels = "Rondel Kids:11785:h:0:27500:1024:1025:4801\n"
                                  "Rondel Sport:11034:v:0:27500:528:529:2102\n"
                                  "Rondel Wrong Pol:11785:v:0:27500:1024:1025:4801\n"
                                  "Rondel Wrong Rate:11034:v:0:22000:528:529:2102\n"
                                  "Nowhere:11000:h:0:27500:1024:1025:4801\n";

// A dvbv5 channel file: the DVB-S transponder at 11785 H and the second
// stream of the DVB-S2 multistream transponder at 11919 V.
const char *const dvbv5_channels = "[Rondel Kids]\n"
                                   "\tSERVICE_ID = 4801\n"
                                   "\tDELIVERY_SYSTEM = DVBS\n"
                                   "\tFREQUENCY = 11785000\n"
                                   "\tPOLARIZATION = HORIZONTAL\n"
                                   "\tSYMBOL_RATE = 27500000\n"
                                   "\tINNER_FEC = AUTO\n"
                                   "\tINVERSION = AUTO\n"
                                   "[Rondel HD Due]\n"
                                   "\tSERVICE_ID = 10201\n"
                                   "\tDELIVERY_SYSTEM = DVBS2\n"
                                   "\tFREQUENCY = 11919000\n"
                                   "\tPOLARIZATION = VERTICAL\n"
                                   "\tSYMBOL_RATE = 27500000\n"
                                   "\tINNER_FEC = 2/3\n"
                                   "\tMODULATION = PSK/8\n"
                                   "\tROLLOFF = AUTO\n"
                                   "\tSTREAM_ID = 2\n"
                                   "\tPLS_CODE = 8\n"
                                   "\tINVERSION = AUTO\n"
                                   "[Rondel HD Tre]\n"
                                   "\tSERVICE_ID = 10301\n"
                                   "\tDELIVERY_SYSTEM = DVBS2\n"
                                   "\tFREQUENCY = 11919000\n"
                                   "\tPOLARIZATION = VERTICAL\n"
                                   "\tSYMBOL_RATE = 27500000\n"
                                   "\tINNER_FEC = 2/3\n"
                                   "\tMODULATION = PSK/8\n"
                                   "\tSTREAM_ID = 3\n"
                                   "\tINVERSION = AUTO\n";

TEST_F(DvbTools, FeToolNamesTheFrontendAndItsDeliverySystems) {
    REQUIRE_TOOL("dvb-fe-tool");
    const ProgramRun r = run("dvb-fe-tool", {"-a", std::to_string(adapter)});
    // The device name and path together show that the tool reached the emulated adapter and not a
    // real one in the machine.
    EXPECT_NE(r.out.find("Device Rondel ovexsim DVB-S/S2 (/dev/dvb/adapter5/frontend0) capabilities:"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_NE(r.out.find("CAN_2G_MODULATION"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("CAN_MULTISTREAM"), std::string::npos) << r.out;
    // The brackets mark the delivery system in use, so this also checks that an untouched frontend
    // starts on DVB-S and lists DVB-S2 second.
    EXPECT_NE(r.out.find("Supported delivery systems: \n    [DVBS]\n     DVBS2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("DVB API Version 5.11"), std::string::npos) << r.out;
}

TEST_F(DvbTools, FeToolFindsNoOtherAdapter) {
    REQUIRE_TOOL("dvb-fe-tool");
    const ProgramRun r = run("dvb-fe-tool", {"-a", std::to_string(adapter + 1)});
    EXPECT_NE(r.status, 0);
    // Both streams are searched together, so the test does not depend on which of them the tool
    // uses for its errors.
    EXPECT_NE((r.out + r.err).find("device dvb6.frontend0 not found"), std::string::npos) << r.out << r.err;
}

// szap tunes through the v3 API (FE_SET_FRONTEND, voltage and tone, DiSEqC).
struct SzapCase {
    // The name must match an entry of szap_channels exactly. It is passed as one argument, so the
    // spaces in it need no quoting.
    const char *channel;
    bool locks;
};
// The fixture already derives from a gtest Test, so the parameter comes in through
// WithParamInterface. TestWithParam would add a second Test base.
class Szap : public DvbTools, public ::testing::WithParamInterface<SzapCase> {};

TEST_P(Szap, LocksOnlyOnATransponderOfTheSatellite) {
    REQUIRE_TOOL("szap");
    const std::string channels = file("channels.conf", szap_channels);
    const ProgramRun r = run("szap", {"-a", std::to_string(adapter), "-c", channels, "-x", GetParam().channel});
    // Checked before the lock, and fatally: without this line szap never opened the device, and
    // what follows would say nothing about tuning.
    ASSERT_NE(r.out.find("using '/dev/dvb/adapter5/frontend0'"), std::string::npos) << r.out << r.err;
    if (GetParam().locks) {
        // The whole line is compared, so the status 1f and the values scaled for the v3 calls must
        // come through unchanged, not just the lock flag.
        EXPECT_NE(r.out.find("status 1f | signal a8f5 | snr 9eb8 | ber 00000001 | unc 00000000 | FE_HAS_LOCK"),
                  std::string::npos)
            << r.out << r.err;
    } else {
        EXPECT_EQ(r.out.find("FE_HAS_LOCK"), std::string::npos) << r.out;
        // The absence of FE_HAS_LOCK would also hold for a tool that printed nothing. Requiring a
        // status line of 00 proves that it did read the frontend and found no lock.
        EXPECT_NE(r.out.find("status 00 |"), std::string::npos) << r.out;
    }
}
// The cases are named by their position because the channel names contain spaces, which gtest does
// not accept in test names. case2 is the right frequency with the other polarization, case3 the
// right one at 22000 instead of 27500 ksym/s.
INSTANTIATE_TEST_SUITE_P(Channels, Szap,
                         ::testing::Values(SzapCase{"Rondel Kids", true}, SzapCase{"Rondel Sport", true},
                                           SzapCase{"Rondel Wrong Pol", false}, SzapCase{"Rondel Wrong Rate", false},
                                           SzapCase{"Nowhere", false}),
                         [](const auto &row) { return "case" + std::to_string(row.index); });

TEST_F(DvbTools, FemonReadsTheLockAndStatisticsSzapLeft) {
    REQUIRE_TOOL("szap");
    REQUIRE_TOOL("femon");
    const std::string channels = file("channels.conf", szap_channels);
    // szap has to lock first, and it has exited by the time femon starts. femon does not tune, so
    // what it reads is state the emulator kept after the frontend was closed.
    ASSERT_NE(
        run("szap", {"-a", std::to_string(adapter), "-c", channels, "-x", "Rondel Sport"}).out.find("FE_HAS_LOCK"),
        std::string::npos);
    const ProgramRun r = run("femon", {"-a", std::to_string(adapter), "-c", "3"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("FE: Rondel ovexsim DVB-S/S2 (DVBS)"), std::string::npos) << r.out << r.err;
    std::size_t lines = 0;
    // Counts the matching lines. The step of at moves past the start of the last match, without
    // which find would return the same place for ever.
    for (std::size_t at = 0; (at = r.out.find("status SCVYL | signal a8f5 | snr 9eb8 | ber 00000001 | unc 00000000 | "
                                              "FE_HAS_LOCK",
                                              at)) != std::string::npos;
         ++at)
        ++lines;
    // femon was asked for three samples, so each one must show the full lock and the same values;
    // a single differing line lowers the count.
    EXPECT_EQ(lines, 3u) << r.out;
}

struct ZapCase {
    const char *channel;
    // Matched as a part of the output, so a row may stop early: the DVB-S row goes on to the error
    // rates while the DVB-S2 row ends after the C/N.
    const char *expect; // a line of the monitor's
};
class Dvbv5Zap : public DvbTools, public ::testing::WithParamInterface<ZapCase> {};

// The channel file gives downlink frequencies, and the UNIVERSAL LNB named on the command line
// lets the tool work out the intermediate frequency, voltage and tone. This covers that conversion
// together with the property calls. The monitor's lines are looked for on the error stream, where
// the tool writes them.
TEST_P(Dvbv5Zap, LocksAndPrintsStatistics) {
    REQUIRE_TOOL("dvbv5-zap");
    const std::string channels = file("channels.conf", dvbv5_channels);
    const ProgramRun r = run("dvbv5-zap", {"-a", std::to_string(adapter), "-c", channels, "-l", "UNIVERSAL", "-m", "-t",
                                           "1", GetParam().channel});
    EXPECT_NE(r.err.find(GetParam().expect), std::string::npos) << r.out << r.err;
}
// -42.50dBm with a lock and -90.00dBm without are the frontend's signal readings in thousandths of
// a decibel, as the tool prints them. The last row has the frequency, rate and polarization of the
// second and differs in its stream, so the missing lock comes down to the stream.
INSTANTIATE_TEST_SUITE_P(
    Channels, Dvbv5Zap,
    ::testing::Values(ZapCase{"Rondel Kids",
                              "Lock   (0x1f) Quality= Good Signal= -42.50dBm C/N= 12.40dB UCB= 0 postBER= 0 preBER= "
                              "1.00x10^-6"},
                      ZapCase{"Rondel HD Due", "Lock   (0x1f) Quality= Good Signal= -42.50dBm C/N= 10.80dB"},
                      // No stream 3 on that transponder.
                      ZapCase{"Rondel HD Tre", "       (0x00) Signal= -90.00dBm"}),
    [](const auto &row) { return "case" + std::to_string(row.index); });

TEST_F(DvbTools, Dvbv5ZapTunesAndExits) {
    REQUIRE_TOOL("dvbv5-zap");
    const std::string channels = file("channels.conf", dvbv5_channels);
    const ProgramRun r =
        run("dvbv5-zap", {"-a", std::to_string(adapter), "-c", channels, "-l", "UNIVERSAL", "-x", "Rondel Kids"});
    // The exit status is checked here, where -x lets the tool end by itself once it has tuned.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("tuning to 11785000 Hz"), std::string::npos) << r.err;
}

// An initial tuning file: one DVB-S transponder and the first stream of the
// DVB-S2 multistream one, as dtv-scan-tables lists them.
const char *const scan_file = "[CHANNEL]\n"
                              "\tDELIVERY_SYSTEM = DVBS\n"
                              "\tFREQUENCY = 11034000\n"
                              "\tPOLARIZATION = VERTICAL\n"
                              "\tSYMBOL_RATE = 27500000\n"
                              "\tINNER_FEC = AUTO\n"
                              "\tINVERSION = AUTO\n"
                              "\n"
                              "[CHANNEL]\n"
                              "\tDELIVERY_SYSTEM = DVBS2\n"
                              "\tFREQUENCY = 11919000\n"
                              "\tPOLARIZATION = VERTICAL\n"
                              "\tSYMBOL_RATE = 27500000\n"
                              "\tINNER_FEC = 2/3\n"
                              "\tROLLOFF = AUTO\n"
                              "\tMODULATION = PSK/8\n"
                              "\tSTREAM_ID = 1\n"
                              "\tPLS_CODE = 8\n"
                              "\tINVERSION = AUTO\n";

TEST_F(DvbTools, Dvbv5ScanFindsTheServicesOfBothTransponders) {
    REQUIRE_TOOL("dvbv5-scan");
    const std::string initial = file("initial.conf", scan_file);
    // The path is only named here; the scanner creates the file, and it is read back after the
    // tool has ended.
    const std::string found = path("found.conf");
    const ProgramRun r = run("dvbv5-scan", {"-a", std::to_string(adapter), "-l", "UNIVERSAL", "-o", found, initial});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The names come from the service tables in the streams, not from the initial file, which
    // lists tunings only. Finding them shows that sections reached the scanner through the demux
    // on both transponders.
    for (const char *line : {"Service Rondel Cinema, provider Rondel: digital television",
                             "Service Rondel Sport, provider Rondel: digital television",
                             "Service Rondel Musica, provider Rondel: digital radio",
                             "Service Rondel HD Uno, provider Rondel: digital television"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out << r.err;
    // Rondel HD Due is on stream 2 of the same transponder, and the initial file asks for stream
    // 1. Its appearance would mean that the streams are not kept apart.
    EXPECT_EQ(r.out.find("Rondel HD Due"), std::string::npos) << "the other stream is not tuned";
    EXPECT_EQ(r.err.find("error while waiting"), std::string::npos) << r.err;
    // The channel file it wrote, for dvbv5-zap: the S2 service with its stream.
    std::ifstream in(found);
    // The extra parentheses around the first iterator keep this from being read as the declaration
    // of a function.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("[Rondel HD Uno]"), std::string::npos) << text;
    EXPECT_NE(text.find("\tSERVICE_ID = 10101\n"), std::string::npos) << text;
    // The stream number has to survive into the written file. Without it a later tuning would ask
    // for no particular stream, which does not lock on a multistream transponder.
    EXPECT_NE(text.find("\tSTREAM_ID = 1\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\tAUDIO_PID = 2049\n"), std::string::npos) << text;
}

// The adapter's wire: one open of a device per connection.
int open_device(const std::string &path, sim::dvb::Device device, int flags, int *passed) {
    // Returns the connection on success or a negative errno, and stores the descriptor the
    // emulator passed in *passed. The caller owns both and closes both. SOCK_SEQPACKET keeps
    // message boundaries, so one send is one request and one receive is one reply.
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies one byte less than the field holds, so the zeroed struct always keeps a terminating
    // null. A longer path would be cut off.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) return -errno;
    const sim::dvb::wire::Request request{sim::dvb::wire::Op::open, std::uint32_t(device), 0, adapter, flags, 0, 0, 0};
    // MSG_NOSIGNAL turns a connection closed by the other side into an error return instead of a
    // SIGPIPE that would end the test program.
    send(fd, &request, sizeof request, MSG_NOSIGNAL);
    sim::dvb::wire::Reply reply{};
    // The control buffer is read through a cmsghdr, so it needs that type's alignment, which a
    // plain char array does not promise.
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
    iovec iov{&reply, sizeof reply};
    msghdr m{};
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = cbuf;
    m.msg_controllen = sizeof cbuf;
    // The size is cast to a signed type on purpose. Compared as unsigned, a return of -1 would
    // become a huge number and pass for a complete reply.
    if (recvmsg(fd, &m, MSG_CMSG_CLOEXEC) < ssize_t(sizeof reply)) return -EPROTO;
    *passed = -1;
    // A refused open brings no descriptor, so *passed stays at -1 and callers can tell that there
    // is nothing to close.
    if (cmsghdr *c = CMSG_FIRSTHDR(&m)) std::memcpy(passed, CMSG_DATA(c), sizeof(int));
    return reply.result < 0 ? reply.result : fd;
}

// A bad adapter number is a usage error, refused before anything serves.
TEST(DvbAdapterOption, OutOfRangeIsABadCommandLine) {
    // One number too large, one negative and one that is no number at all, so both the range and
    // the parsing are covered.
    const struct { const char *value; } rows[] = {{"256"}, {"-1"}, {"zero"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.value);
        // The socket's directory does not exist, so starting would fail anyway. That is why the
        // test also wants the option named in the error text: it ties exit status 2 to the option
        // and not to the socket.
        const ProgramRun r = run_program(
            OVEXSIM_EXE, {"--foreground", "--socket", "/nonexistent/ovexsim.sock", "--dvb-adapter", row.value});
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        EXPECT_NE(r.err.find("--dvb-adapter"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("ready"), std::string::npos);
    }
}

// One request on a device's connection; the result, arg as the emulator left it.
int request(int control, unsigned long code, std::uint64_t value, std::vector<std::uint8_t> &arg) {
    // The header and the argument bytes go out as a single message, because the packet socket
    // would deliver two sends as two separate requests.
    const sim::dvb::wire::Request r{sim::dvb::wire::Op::ioctl, 0, 0, 0, 0, 0, code, value};
    std::vector<std::uint8_t> out(sizeof r);
    std::memcpy(out.data(), &r, sizeof r);
    out.insert(out.end(), arg.begin(), arg.end());
    if (send(control, out.data(), out.size(), MSG_NOSIGNAL) < 0) return -errno;
    // The buffer takes the largest message the wire allows. A packet socket drops whatever does
    // not fit, so a smaller one would lose the end of a long answer without an error.
    std::vector<std::uint8_t> in(sim::dvb::wire::max_message);
    const ssize_t got = recv(control, in.data(), in.size(), 0);
    if (got < ssize_t(sizeof(sim::dvb::wire::Reply))) return -EPROTO;
    sim::dvb::wire::Reply reply;
    std::memcpy(&reply, in.data(), sizeof reply);
    // arg becomes exactly what followed the reply header, and its size may change, even to zero. A
    // caller that uses the same vector for another request must size it again.
    arg.assign(in.begin() + sizeof reply, in.begin() + got);
    return reply.result;
}

// The data PIDs' datagram sections through a section filter, as a bridge
// reading the adapter takes them: tuned by the frontend, read from demux0.
class DvbData : public DvbTools {
  protected:
    void SetUp() override {
        // Calls the scratch directory's SetUp and not that of DvbTools, which would start the
        // emulator on the Hotbird scenario first.
        ScratchDirTest::SetUp();
        socket_ = path("s.sock");
        ASSERT_TRUE(emulator_.start(
            socket_, {"--scenario", RONDEL_FIXTURES "/dvb_data.json", "--dvb-adapter", std::to_string(adapter)}))
            << emulator_.errors();
    }
};

TEST_F(DvbData, ASectionFilterOnTheDataPidReadsItsDatagramSections) {
    const std::string at = sim::dvb::wire::socket_path(socket_);
    int frontend_data = -1, demux_data = -1;
    // Frontend and demux are opened on separate connections, as a program opens two device files.
    // Tuning goes through one and sections arrive through the other, so the test also covers the
    // link between them inside the emulator.
    const int frontend = open_device(at, sim::dvb::Device::frontend, O_RDWR, &frontend_data);
    const int demux = open_device(at, sim::dvb::Device::demux, O_RDWR, &demux_data);
    ASSERT_GE(frontend, 0);
    ASSERT_GE(demux, 0);
    // 11785 MHz H: 2035 MHz on the low band at 18 V.
    std::vector<dtv_property> tune(4);
    tune[0].cmd = DTV_FREQUENCY;
    tune[0].u.data = 2035000;
    tune[1].cmd = DTV_SYMBOL_RATE;
    tune[1].u.data = 27500000;
    tune[2].cmd = DTV_VOLTAGE;
    tune[2].u.data = SEC_VOLTAGE_18;
    tune[3].cmd = DTV_TUNE;
    // A 32-bit count and the properties behind it, the layout the property requests use on the
    // wire. The count of 4 must match the size of tune.
    std::vector<std::uint8_t> arg(4 + tune.size() * sizeof(dtv_property));
    const std::uint32_t n = 4;
    std::memcpy(arg.data(), &n, 4);
    std::memcpy(arg.data() + 4, tune.data(), tune.size() * sizeof(dtv_property));
    // The tuning comes before the filter, which starts at once and would otherwise have no
    // transponder to read from.
    ASSERT_EQ(request(frontend, FE_SET_PROPERTY, 0, arg), 0);

    dmx_sct_filter_params f{};
    f.pid = 0x100;
    // The first filter byte is compared with the section's first byte, the table id. A mask of
    // 0xFF makes all eight bits count, and the zeroed rest of the mask leaves the other header
    // bytes free.
    f.filter.filter[0] = 0x3E;
    f.filter.mask[0] = 0xFF;
    // DMX_IMMEDIATE_START makes setting the filter start it, so no DMX_START follows.
    // DMX_CHECK_CRC asks for sections with a good checksum only.
    f.flags = DMX_IMMEDIATE_START | DMX_CHECK_CRC;
    // arg still holds what the frontend's connection answered, so it gets the filter's size before
    // the copy.
    arg.resize(sizeof f);
    std::memcpy(arg.data(), &f, sizeof f);
    ASSERT_EQ(request(demux, DMX_SET_FILTER, 0, arg), 0);

    // The stream plays in a loop: the eight sections of packed.ts come round.
    std::set<std::vector<std::uint8_t>> seen;
    // The deadline ends the loop if a section never comes, and the check after it then reports how
    // many did. Each poll waits at most a second, so the deadline is looked at again even when
    // nothing arrives.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (seen.size() < 8 && std::chrono::steady_clock::now() < deadline) {
        pollfd p{demux_data, POLLIN, 0};
        if (poll(&p, 1, 1000) <= 0) continue;
        // One byte of flags in front of a section of at most 4096 bytes.
        std::uint8_t message[4097];
        const ssize_t got = recv(demux_data, message, sizeof message, 0);
        ASSERT_GT(got, 0);
        if (message[0] & sim::dvb::wire_overflow) continue; // not read fast enough: the next ones come
        ASSERT_GT(got, 4);
        EXPECT_EQ(sim::dvb::message_generation(message[0]), 1) << "the filter set once";
        EXPECT_EQ(message[1], 0x3E);
        // Byte 0 is the emulator's own, so the section starts at message[1]. Its length is the low
        // 4 bits of message[2] followed by message[3], and counts what comes after the first 3
        // bytes. With 0xB1 and 0x20 it is 0x120 = 288, so the section has 291 bytes and the
        // message 292.
        EXPECT_EQ(std::size_t(got - 1), 3 + std::size_t(((message[2] & 0x0F) << 8) | message[3]));
        // The set keeps one copy of each distinct section. Repeats from the loop do not add to the
        // count, so reaching 8 means eight different ones arrived.
        seen.emplace(message + 1, message + got);
    }
    EXPECT_EQ(seen.size(), 8u);
    for (int fd : {frontend, demux, frontend_data, demux_data}) close(fd);
}

// What libudev answers for the adapter's devices inside a program under
// the preload library: the properties libdvbv5 and other udev users read.
TEST_F(DvbTools, UdevDescribesTheAdaptersDevices) {
    // The library is loaded into the test program itself here, not into a child, so the socket has
    // to be in this process's environment before the library is asked anything.
    ASSERT_EQ(setenv("OVEXSIM_SOCKET", socket_.c_str(), 1), 0);
    // RTLD_LOCAL keeps the library's versions of system functions from being used by the rest of
    // the test program. They are reached only through the handle, by the lookups below.
    void *lib = dlopen(OVEXSIM_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using Device = void *(*)(void *, const char *);
    using Property = const char *(*)(void *, const char *);
    using Text = const char *(*)(void *);
    using Parent = void *(*)(void *);
    const auto from_syspath = reinterpret_cast<Device>(dlsym(lib, "udev_device_new_from_syspath"));
    const auto property = reinterpret_cast<Property>(dlsym(lib, "udev_device_get_property_value"));
    const auto devnode = reinterpret_cast<Text>(dlsym(lib, "udev_device_get_devnode"));
    const auto sysname = reinterpret_cast<Text>(dlsym(lib, "udev_device_get_sysname"));
    const auto subsystem = reinterpret_cast<Text>(dlsym(lib, "udev_device_get_subsystem"));
    const auto parent = reinterpret_cast<Parent>(dlsym(lib, "udev_device_get_parent"));
    // All the lookups are checked at once before the first call, since calling a missing one would
    // crash the program instead of failing the test.
    ASSERT_TRUE(from_syspath && property && devnode && sysname && subsystem && parent);
    const struct { const char *type; } rows[] = {{"frontend"}, {"demux"}, {"dvr"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.type);
        const std::string name = "dvb5." + std::string(row.type) + "0";
        // The device is found by its path in sysfs alone, with a null udev context, so no such
        // entry needs to exist on the machine that runs the test.
        void *device = from_syspath(nullptr, ("/sys/devices/virtual/dvb/" + name).c_str());
        ASSERT_NE(device, nullptr);
        EXPECT_STREQ(property(device, "DVB_ADAPTER_NUM"), "5");
        EXPECT_STREQ(property(device, "DVB_DEVICE_TYPE"), row.type);
        EXPECT_STREQ(property(device, "DVB_DEVICE_NUM"), "0");
        // An unknown key must give null and not an empty string, because a udev caller takes null
        // to mean that the property is absent.
        EXPECT_EQ(property(device, "NO_SUCH_KEY"), nullptr);
        EXPECT_STREQ(devnode(device), ("/dev/dvb/adapter5/" + std::string(row.type) + "0").c_str());
        EXPECT_STREQ(sysname(device), name.c_str());
        EXPECT_STREQ(subsystem(device), "dvb");
        // The devices hang under a platform device named after the emulator. Programs that climb
        // to the parent to learn the bus find an answer there.
        void *bus = parent(device);
        ASSERT_NE(bus, nullptr);
        EXPECT_STREQ(subsystem(bus), "platform");
        EXPECT_STREQ(sysname(bus), "ovexsim");
    }
    dlclose(lib);
    // Later tests may share this process, and this emulator's socket is gone by then.
    unsetenv("OVEXSIM_SOCKET");
}

TEST_F(DvbTools, ASecondReadWriteOpenerOfTheFrontendIsBusyUntilTheFirstCloses) {
    const std::string at = sim::dvb::wire::socket_path(socket_);
    int passed[3];
    const int first = open_device(at, sim::dvb::Device::frontend, O_RDWR, &passed[0]);
    ASSERT_GE(first, 0);
    EXPECT_GE(passed[0], 0);
    // The refusal is an answer to the open request, not a failed connection: the connection is
    // accepted and the reply carries -EBUSY.
    EXPECT_EQ(open_device(at, sim::dvb::Device::frontend, O_RDWR, &passed[1]), -EBUSY);
    // passed[1] can be used again because the refused open left no descriptor in it. The reader
    // gets in while the first writer is still there, so only a second writer is kept out.
    const int reader = open_device(at, sim::dvb::Device::frontend, O_RDONLY, &passed[1]);
    EXPECT_GE(reader, 0) << "readers are never refused";
    // An open consists of the connection and the passed descriptor, and both are closed before the
    // next attempt. The reader stays open meanwhile, which shows that it does not keep the
    // frontend busy for a writer.
    close(first);
    close(passed[0]);
    const int second = open_device(at, sim::dvb::Device::frontend, O_RDWR, &passed[2]);
    EXPECT_GE(second, 0) << "the first closed: the frontend is free";
    // Some of these may be negative if an expectation above failed, since those checks let the
    // test go on; the test on fd skips them.
    for (int fd : {reader, passed[1], second, passed[2]})
        if (fd >= 0) close(fd);
}

} // namespace
