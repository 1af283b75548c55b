// The emulator process: one card shared by every client, its socket, its
// framing, its state document and how it starts and stops.
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "driver/requests.h"
#include "emulator/emulator.h"
#include "emulator/event_loop.h"
#include "emulator_process.h"
#include "schema_check.h"
#include "wire/client.h"
#include "wire/wire.h"

namespace {

using nlohmann::json;

// Tests the emulator from its byte framing up to its life as a process: headers and state text in
// memory, a separate ovexsim process, and the emulator's core on a thread of the test. The
// Emulator fixture supplies a temporary directory and a socket path; InProcessEmulator adds the
// loop thread, and its tests look at the card and the messages after stop() has joined that
// thread. Well-formed requests go through the Varo_ calls or sim::emulator_request, malformed ones
// through raw_connect, and fake_emulator plays the serving side. The route set by use_emulator()
// is process-wide, so TearDown resets it.
bool exists(const std::string &path) {
    struct stat st {};
    // lstat looks at the name itself, so a socket nobody serves, or a dangling link, still counts
    // as existing.
    return lstat(path.c_str(), &st) == 0;
}

// A raw connection, for sending what the preload library never would.
int raw_connect(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and one byte is held back, so the path ends in a NUL. A longer path would be
    // cut without notice; the ones under /tmp used here are short.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The descriptor is closed on failure, so a caller that gets -1 has nothing to release; any
    // other result is the caller's to close.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Reads until the emulator closes the connection (at most 5 s): the bytes it sent.
std::string read_to_end(int fd) {
    std::string text;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The mark tells a connection that stays open from one closed without a reply, which gives
        // an empty string.
        if (poll(&p, 1, 5000) <= 0) return text + "<timeout>";
        char b[256];
        const ssize_t n = read(fd, b, sizeof b);
        // An error counts as the end too: a peer that closes with bytes of ours unread resets the
        // connection.
        if (n <= 0) return text;
        text.append(b, std::size_t(n));
    }
}

// Serves one connection on path with the given reply bytes, whatever is asked.
std::thread fake_emulator(const std::string &path, std::string reply) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    // Bound and listening before the thread starts, so the caller can connect as soon as the
    // function returns; accept() in the thread picks the connection up later.
    EXPECT_EQ(listen(listener, 1), 0);
    return std::thread([listener, reply = std::move(reply)] {
        const int c = accept(listener, nullptr, nullptr);
        char request[64];
        // Waits for request bytes before replying; the buffer has room for the 18 that
        // ClientRefusesABadReply sends, 16 of header and 2 of payload.
        EXPECT_GT(recv(c, request, sizeof request, 0), 0);
        EXPECT_EQ(send(c, reply.data(), reply.size(), MSG_NOSIGNAL), ssize_t(reply.size()));
        close(c);
        close(listener);
    });
}

// Gives each test a fresh directory and a path for the socket but starts nothing: a test starts
// the emulator it needs, or none.
class Emulator : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ovexsim-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/card.sock";
    }
    void TearDown() override {
        sim::route() = sim::Route{};
        // The list covers the files the tests make here; one missing from it would keep rmdir from
        // removing the directory. Deleting a file that was not made fails without consequence.
        for (const char *f : {"/card.sock", "/scenario.json", "/requests.log", "/notify", "/plain"})
            std::remove((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }

    std::string write_scenario(const std::string &text) {
        const std::string path = dir_ + "/scenario.json";
        // The temporary closes the file at the end of the statement, so the text is complete
        // before an emulator is started on it. A second call replaces the first scenario.
        std::ofstream(path) << text;
        return path;
    }

    // This test process's own requests go to the emulator from here on.
    void use_emulator() { sim::route().socket = socket_; }

    json status() {
        // Asked by a separate process, so the answer also shows that the state lies in the
        // emulator and not in this test.
        const ProgramRun r = run_program(OVEXSIM_EXE, {"--status", "--json", "--socket", socket_});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_SCHEMA_DOCUMENT(r.out, "ovexsim-status");
        return json::parse(r.out, nullptr, false);
    }

    std::string dir_, socket_;
};

TEST(Wire, HeadersAreLittleEndianAtTheirOffsets) {
    sim::wire::RequestHeader h;
    h.kind = sim::wire::Kind::request;
    h.direction = sim::Direction::to;
    h.null_buffer = false;
    h.command = 0x730F;
    h.length = 4;
    h.payload = 4;
    const sim::wire::Header b = sim::wire::encode(h);
    // After the magic come kind and direction, then the command 0x730F as 0F 73, then length and
    // payload size in four bytes each, lowest byte first.
    const sim::wire::Header want = {'O', 'V', 'X', 'Q', 1, 1, 0x0F, 0x73, 4, 0, 0, 0, 4, 0, 0, 0};
    EXPECT_EQ(b, want);

    sim::wire::ReplyHeader r;
    r.result = -19;
    r.payload = 0x10203;
    r.signal = 2;
    const sim::wire::Header rb = sim::wire::encode(r);
    // -19 is 0xFFFFFFED and goes out as ED FF FF FF; 0x10203 becomes 03 02 01 00. The signal takes
    // byte 12, and three zero bytes fill the header up to 16.
    const sim::wire::Header rwant = {'O', 'V', 'X', 'R', 0xED, 0xFF, 0xFF, 0xFF, 3, 2, 1, 0, 2, 0, 0, 0};
    EXPECT_EQ(rb, rwant);
    auto back = sim::wire::decode_reply(rb.data());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->result, -19);
    EXPECT_EQ(back->payload, 0x10203u);
    EXPECT_EQ(back->signal, 2);
}

TEST(Wire, RequestHeadersAreCheckedAgainstTheCommand) {
    using sim::Direction;
    using sim::wire::Kind;
    // A request that the card itself can refuse is still good framing: a wrong length, a null
    // buffer or an unknown code is accepted as long as no payload is claimed. What is refused is a
    // payload size that does not agree with command, length and buffer, and this from the header
    // alone, before a payload byte is looked at.
    const struct {
        const char *name;
        Kind kind;
        Direction dir;
        bool null_buffer;
        std::uint16_t command;
        std::uint32_t length, payload;
        bool accepted;
    } cases[] = {
        {"set IP address with its 4 bytes", Kind::request, Direction::to, false, 0x730F, 4, 4, true},
        {"status read sends the caller's 8 bytes", Kind::request, Direction::from, false, 0x7308, 8, 8, true},
        {"no payload command", Kind::request, Direction::none, true, 0x730E, 0, 0, true},
        {"wrong length goes to the card without payload", Kind::request, Direction::to, false, 0x730F, 5, 0, true},
        {"null buffer carries nothing", Kind::request, Direction::to, true, 0x730F, 4, 0, true},
        {"unknown code carries nothing", Kind::request, Direction::none, false, 0x7312, 4, 0, true},
        {"payload bigger than the command", Kind::request, Direction::to, false, 0x730F, 4, 5, false},
        {"payload where the length does not fit", Kind::request, Direction::to, false, 0x730F, 5, 5, false},
        {"payload behind a null buffer", Kind::request, Direction::to, true, 0x730F, 4, 4, false},
        {"direction the driver does not give", Kind::request, Direction::from, false, 0x730F, 4, 4, false},
        {"huge claimed payload", Kind::request, Direction::to, false, 0x730F, 4, 0xFFFFFFFF, false},
        {"wait with its 8 bytes", Kind::wait, Direction::none, false, 0, 0, 8, true},
        {"wait with 4 bytes", Kind::wait, Direction::none, false, 0, 0, 4, false},
        {"status query with a payload", Kind::status, Direction::none, false, 0, 0, 1, false},
        {"unknown kind", Kind(9), Direction::none, false, 0, 0, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // encode() writes what it is given, fitting or not, so the check under test is the one in
        // decode_request().
        sim::wire::RequestHeader h{c.kind, c.dir, c.null_buffer, c.command, c.length, c.payload};
        const auto bytes = sim::wire::encode(h);
        std::string error;
        const auto decoded = sim::wire::decode_request(bytes.data(), &error);
        EXPECT_EQ(decoded.has_value(), c.accepted) << error;
        if (!c.accepted) {
            EXPECT_FALSE(error.empty());
        }
    }
    auto bad = sim::wire::encode(sim::wire::RequestHeader{});
    bad[0] ^= 1;
    std::string error;
    EXPECT_FALSE(sim::wire::decode_request(bad.data(), &error));
    EXPECT_NE(error.find("magic"), std::string::npos);
    bad = sim::wire::encode(sim::wire::RequestHeader{});
    // Byte 5 holds the direction and the flag bits. A header with an unknown bit set is refused as
    // a whole; the bit is not just ignored.
    bad[5] |= 0x80;
    EXPECT_FALSE(sim::wire::decode_request(bad.data(), &error)) << "unknown flag bits";
}

TEST(Wire, BadRepliesAreRefused) {
    sim::wire::ReplyHeader r;
    r.result = 0;
    r.payload = 2;
    r.signal = 0;
    const sim::wire::Header good = sim::wire::encode(r);
    // Each case overwrites one byte of the good reply, so a refusal can come from that byte alone.
    // "As sent" writes the 'O' that is there already, and 0xFF in byte 7, the highest of the
    // result, makes the result negative, which is a normal answer.
    const struct {
        const char *name;
        std::size_t at;
        std::uint8_t value;
        bool accepted;
    } cases[] = {
        {"as sent", 0, 'O', true},
        {"request magic", 3, 'Q', false},
        {"first magic byte", 0, 'o', false},
        {"first reserved byte", 13, 1, false},
        {"second reserved byte", 14, 0x80, false},
        {"third reserved byte", 15, 0xFF, false},
        {"a signal is no reserved byte", 12, 15, true},
        {"a negative result", 7, 0xFF, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::wire::Header b = good;
        b[c.at] = c.value;
        EXPECT_EQ(sim::wire::decode_reply(b.data()).has_value(), c.accepted);
    }
}

TEST_F(Emulator, TwoClientProcessesShareOneCard) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.start(socket_)) << emulator.errors();

    // One client process registers, sets the network up and ends.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child has its own copy of the route, so the parent's calls are not redirected until
        // it calls use_emulator() itself.
        use_emulator();
        SETDATA_STRUCTURE a{0x1FF0, 3, 0, 0, 0}, b{0x0100, 5, 0, 0, 0};
        IP_OR_MAC_FILTERING mac_filter = 1;
        const bool ok = Varo_OpenSystem(3) == 0 && Varo_SetIPAddress(IP_ADDRESS{10, 1, 2, 3}) == 0 &&
                        Varo_SetIPorMACfiltering(&mac_filter) == 0 && Varo_SetNetworkPID(a) == 0 &&
                        Varo_SetNetworkPID(b) == 0;
        // _exit skips destructors and exit handlers; returning instead would run the rest of the
        // test, and the end of the copied EmulatorProcess, a second time in the child.
        _exit(ok ? 0 : 3);
    }
    int raw = 0;
    // The child has ended before the state is read, so what the status shows has outlived the
    // client that set it.
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0);

    // Another reads the state back.
    json s = status();
    ASSERT_TRUE(s.is_object());
    EXPECT_EQ(s["registered"], true);
    EXPECT_EQ(s["open_mode"], 3);
    EXPECT_EQ(s["locked"], true);
    EXPECT_EQ(s["ip_address"], "10.1.2.3");
    EXPECT_EQ(s["filter"], "mac");
    ASSERT_EQ(s["data_pids"].size(), 2u);
    // The PIDs are listed in the order they were registered, 0x1FF0 ahead of the lower 0x0100.
    EXPECT_EQ(s["data_pids"][0]["pid"], 0x1FF0);
    EXPECT_EQ(s["data_pids"][0]["encapsulation"], "mpe");
    EXPECT_EQ(s["data_pids"][1]["pid"], 0x0100);
    EXPECT_EQ(s["data_pids"][1]["encapsulation"], "sagem");

    // A third (this test) releases one PID and closes; the state follows.
    use_emulator();
    EXPECT_EQ(Varo_ReleaseNetworkPID(SETDATA_STRUCTURE{0x1FF0, 3, 0, 0, 0}), 0);
    EXPECT_EQ(Varo_ReleaseNetworkPID(SETDATA_STRUCTURE{0x1FF0, 3, 0, 0, 0}), 1) << "released already";
    EXPECT_EQ(Varo_CloseSystem(), 0);
    s = status();
    // Closing the system clears the registration and the open mode but leaves the other data PID
    // in place.
    EXPECT_EQ(s["registered"], false);
    EXPECT_EQ(s["open_mode"], nullptr);
    ASSERT_EQ(s["data_pids"].size(), 1u);
    EXPECT_EQ(s["data_pids"][0]["pid"], 0x0100);

    const ProgramRun text = run_program(OVEXSIM_EXE, {"--status", "--socket", socket_});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find("Data PIDs:    0x0100 Sagem\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Filtering:    MAC address\n"), std::string::npos) << text.out;
    EXPECT_EQ(emulator.stop(), 0);
}

TEST_F(Emulator, RepliesCarryTheCardsBytesResultsAndLog) {
    // The refusal hits the first GetDriverVersion request with -16, which the library turns into
    // its own result 1.
    const std::string scenario = write_scenario(R"({"firmware_version": [4, 2], "mac": [1, 2, 3, 4, 5, 6],
        "refuse": [{"command": "GetDriverVersion", "occurrence": 1, "error": -16}]})");
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.start(socket_, {"--scenario", scenario, "--log", dir_ + "/requests.log"}));
    use_emulator();
    // Starts with values the scenario does not use, so a reply that is not copied back shows.
    VERSION_NUM v{9, 9};
    EXPECT_EQ(Varo_GetFirmwareVersion(&v), 0);
    EXPECT_EQ(v.HighVersion, 4);
    EXPECT_EQ(v.LowVersion, 2);
    VERSION_NUM d{7, 7};
    EXPECT_EQ(Varo_GetDriverVersion(&d), 1);
    EXPECT_EQ(d.HighVersion, 7) << "a refused request leaves the record alone";
    MAC_ADDRESS mac{};
    EXPECT_EQ(Varo_GetMacAddress(&mac), 0);
    EXPECT_EQ(mac.Macaddress6, 6);

    // Starts at -1, so the 0 checked below proves that the value was written and not just left
    // alone.
    int signal = -1;
    std::uint8_t b[8] = {};
    // sim::emulator_request hands back the negative errno itself, where the Varo_ calls show 1.
    EXPECT_EQ(sim::emulator_request(socket_, 0x7308, 7, b, &signal), -EINVAL) << "wrong length";
    EXPECT_EQ(sim::emulator_request(socket_, 0x7308, 8, nullptr, &signal), -EFAULT);
    EXPECT_EQ(sim::emulator_request(socket_, 0x7312, 0, nullptr, &signal), -EINVAL) << "unknown code";
    EXPECT_EQ(signal, 0);
    // 0 stands for an emulator on real time; a virtual clock gives 1, as
    // VirtualClockAdvancesByTheClientsWaits shows.
    EXPECT_EQ(sim::emulator_wait(socket_, 5000), 0) << "a real-time emulator";

    EXPECT_EQ(emulator.stop(), 0);
    std::ifstream log(dir_ + "/requests.log");
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    // Read after the emulator has ended, so the file is complete. A line shows the bytes of a
    // request that succeeded and none for a refused one; -22 is EINVAL and -14 is EFAULT. The wait
    // leaves no line.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "0x7318 GetFirmwareVersion len=2 04 02 -> 0",
                         "0x7319 GetDriverVersion len=2 -> -16",
                         "0x7310 GetMACAddress len=6 01 02 03 04 05 06 -> 0",
                         "0x7308 GetTuner len=7 -> -22",
                         "0x7308 GetTuner len=8 null -> -14",
                         "0x7312 unknown len=0 null -> -22",
                     }));
    EXPECT_FALSE(exists(socket_)) << "the socket goes with the emulator";
}

TEST_F(Emulator, MalformedFramesDropOnlyTheirClient) {
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.start(socket_));
    auto header = [](sim::wire::RequestHeader h) {
        const auto b = sim::wire::encode(h);
        return std::string(b.begin(), b.end());
    };
    // The byte counts in the messages are those received: 7 of a 16-byte header, and 16 of header
    // plus "ab" makes 18. The 400-byte payload is sent in full, so it is refused for its size and
    // not for missing bytes.
    const struct {
        const char *name;
        std::string bytes;
        bool half_close; // the client stops writing and waits for an answer
        const char *logged;
    } cases[] = {
        {"garbage", std::string(40, 'x'), true, "bad magic"},
        {"payload longer than the command",
         header({sim::wire::Kind::request, sim::Direction::to, false, 0x730F, 4, 400}) + std::string(400, '\0'), true,
         "payload of 400 bytes"},
        {"a wait without its time", header({sim::wire::Kind::wait, sim::Direction::none, false, 0, 0, 0}), true,
         "for a wait"},
        {"half a header, then gone", header({}).substr(0, 7), false, "mid-request (7 bytes"},
        {"header without its payload, then gone",
         header({sim::wire::Kind::request, sim::Direction::to, false, 0x730F, 4, 4}) + "ab", false,
         "mid-request (18 bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int fd = raw_connect(socket_);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL), ssize_t(c.bytes.size()));
        // shutdown ends just the writing side: the test can still read, and an empty result means
        // that the emulator hung up without a reply.
        if (c.half_close) {
            shutdown(fd, SHUT_WR);
            EXPECT_EQ(read_to_end(fd), "") << "dropped without a reply";
        }
        close(fd);
        // Other clients are still served.
        VERSION_NUM v{};
        EXPECT_EQ(sim::emulator_request(socket_, 0x7318, 2, &v, nullptr), 0);
        EXPECT_TRUE(emulator.logged(c.logged)) << emulator.errors();
    }
    // A client that keeps a connection open half-written holds nobody up.
    const int stalled = raw_connect(socket_);
    ASSERT_GE(stalled, 0);
    ASSERT_EQ(send(stalled, "OVXQ", 4, MSG_NOSIGNAL), 4);
    VERSION_NUM v{};
    EXPECT_EQ(sim::emulator_request(socket_, 0x7318, 2, &v, nullptr), 0);
    close(stalled);
    EXPECT_EQ(emulator.stop(), 0);
}

// The client takes only the reply the framing allows: anything else is a
// protocol error and the caller's buffer keeps its bytes.
TEST_F(Emulator, ClientRefusesABadReply) {
    // A poke of 0 changes nothing, so byte 0 itself cannot be altered, which no case needs. The
    // payload is filled with 7, the value a good reply leaves in the caller's buffer.
    auto reply = [](std::int32_t result, std::uint32_t payload, std::size_t poke = 0, std::uint8_t value = 0) {
        sim::wire::Header h = sim::wire::encode(sim::wire::ReplyHeader{result, payload, 0});
        if (poke) h[poke] = value;
        return std::string(h.begin(), h.end()) + std::string(payload, '\x07');
    };
    // A reply that breaks the framing gives -EPROTO; one that ends early, 10 bytes into the
    // header, gives -ENODEV like an absent card. Either way the buffer keeps its 0xEE.
    const struct {
        const char *name;
        std::string bytes;
        int result;
        std::uint8_t first; // the caller's first byte afterwards
    } cases[] = {
        {"a good reply", reply(0, 2), 0, 7},
        {"a reserved byte set", reply(0, 2, 13, 1), -EPROTO, 0xEE},
        {"the last reserved byte set", reply(0, 2, 15, 0x40), -EPROTO, 0xEE},
        {"a payload the command does not give", reply(0, 3), -EPROTO, 0xEE},
        {"the reply cut short", reply(0, 2).substr(0, 10), -ENODEV, 0xEE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The fake takes one connection, so each case needs its own, and the socket file has to go
        // after the join, because the next bind fails on a path that exists.
        std::thread server = fake_emulator(socket_, c.bytes);
        std::uint8_t version[2] = {0xEE, 0xEE};
        EXPECT_EQ(sim::emulator_request(socket_, 0x7318, 2, version, nullptr), c.result);
        EXPECT_EQ(version[0], c.first);
        server.join();
        std::remove(socket_.c_str());
    }
}

TEST_F(Emulator, AbsentOrGoneEmulatorIsAnAbsentCard) {
    use_emulator();
    VERSION_NUM v{1, 2};
    EXPECT_EQ(Varo_GetFirmwareVersion(&v), 1) << "nobody serves the path";
    // The record keeps its first value: without an answer nothing is copied into it.
    EXPECT_EQ(v.HighVersion, 1);
    EXPECT_EQ(sim::emulator_request(socket_, 0x7318, 2, &v, nullptr), -ENODEV);
    EXPECT_LT(sim::emulator_wait(socket_, 1000), 0);

    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.start(socket_));
    EXPECT_EQ(Varo_GetFirmwareVersion(&v), 0);
    // stop() reports a process ended by a signal as 128 plus the signal number, 137 for SIGKILL.
    EXPECT_EQ(emulator.stop(SIGKILL), 128 + SIGKILL);
    EXPECT_TRUE(exists(socket_)) << "a killed emulator leaves its socket file";
    // The file is there but nobody listens, so connecting fails; the client treats that like a
    // missing file.
    EXPECT_EQ(sim::emulator_request(socket_, 0x7318, 2, &v, nullptr), -ENODEV) << "a stale socket";
    std::string error;
    EXPECT_FALSE(sim::emulator_status(socket_, &error));
    EXPECT_NE(error.find("no emulator answers on " + socket_), std::string::npos);
    const ProgramRun r = run_program(OVEXSIM_EXE, {"--status", "--socket", socket_});
    // An emulator that cannot be reached ends the command with 1; a bad argument or file ends it
    // with 2, as BadScenarioIsRefusedBeforeTheSocketExists checks.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ovexsim: no emulator answers on " + socket_ + "\n");
}

TEST_F(Emulator, LiveSocketIsRefusedStaleSocketReplaced) {
    EmulatorProcess first;
    ASSERT_TRUE(first.start(socket_));
    // Runs to its end: the second gives up by itself, and it must do so without removing the first
    // one's socket file.
    const ProgramRun second = run_program(OVEXSIM_EXE, {"--foreground", "--socket", socket_});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.err, "ovexsim: " + socket_ + ": already served by a running emulator\n");
    VERSION_NUM v{};
    EXPECT_EQ(sim::emulator_request(socket_, 0x7318, 2, &v, nullptr), 0) << "the first still serves";

    // SIGKILL gives no chance to remove the socket, which makes the stale file that the third has
    // to replace.
    first.stop(SIGKILL);
    ASSERT_TRUE(exists(socket_));
    EmulatorProcess third;
    EXPECT_TRUE(third.start(socket_)) << third.errors();
    EXPECT_EQ(sim::emulator_request(socket_, 0x7318, 2, &v, nullptr), 0);
    EXPECT_EQ(third.stop(SIGINT), 0);
    EXPECT_FALSE(exists(socket_));

    // A path that is not a socket is refused, not replaced like a stale one; the content is read
    // back below to prove that the file was left as it was.
    const std::string plain = dir_ + "/plain";
    std::ofstream(plain) << "keep me";
    const ProgramRun on_file = run_program(OVEXSIM_EXE, {"--foreground", "--socket", plain});
    EXPECT_EQ(on_file.status, 1);
    EXPECT_EQ(on_file.err, "ovexsim: " + plain + ": exists and is not a socket\n");
    std::ifstream kept(plain);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "keep me");
}

TEST_F(Emulator, BadScenarioIsRefusedBeforeTheSocketExists) {
    // Each entry breaks one rule, and key is the part of the message that tells which. Times in a
    // timeline must rise, occurrences count from 1, a refusal's error may not be positive, and a
    // tuner status sequence excludes a timeline.
    const struct {
        const char *name;
        std::string scenario;
        std::string key; // named in the message
    } cases[] = {
        {"unknown key", R"({"tuner_satus": []})", "\"tuner_satus\": unknown key"},
        {"wrong type", R"({"present": 1})", "\"present\": expected true or false"},
        {"wrong type deep inside", R"({"refuse": [{"command": "GetTuner", "occurrence": "twice"}]})",
         "\"refuse\" occurrence: not a number"},
        {"bytes out of range", R"({"mac": [0, 1, 2, 3, 4, 256]})", "\"mac\": out of range"},
        {"occurrence 0", R"({"signals": [{"command": "GetTuner", "occurrence": 0, "signal": "SIGINT"}]})",
         "\"signals\" occurrence: counts from 1"},
        {"positive refusal", R"({"refuse": [{"command": "GetTuner", "error": 5}]})", "\"refuse\": error"},
        {"timeline going back", R"({"timeline": [{"at": 20, "locked": false}, {"at": 10, "locked": true}]})",
         "\"timeline\": times must rise"},
        {"timeline entry without state", R"({"timeline": [{"at": 20}]})", "\"timeline\": each entry takes"},
        {"transponder polarization", R"({"transponders": [{"downlink_frequency": 11778000,
            "symbol_rate": 27500, "polarization": "circular"}]})",
         "\"transponders\" polarization"},
        {"transponder without frequency", R"({"transponders": [{"symbol_rate": 27500, "polarization": "vertical"}]})",
         "\"transponders\": missing \"downlink_frequency\""},
        {"sequence and timeline", R"({"tuner_status": [[1,1,1,1,2,0,0,8]], "timeline": [{"at": 1, "locked": true}]})",
         "\"tuner_status\": cannot be combined"},
        {"not JSON", "{\"present\": tru", "parse error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_scenario(c.scenario);
        const ProgramRun r = run_program(OVEXSIM_EXE, {"--foreground", "--socket", socket_, "--scenario", path});
        EXPECT_EQ(r.status, 2);
        // rfind from position 0 tests for a prefix: the message has to start with the program's
        // name and the scenario's path.
        EXPECT_EQ(r.err.rfind("ovexsim: " + path + ": ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find(c.key), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line";
        // The scenario is checked before the socket is made, so a failed start leaves nothing
        // behind at the path.
        EXPECT_FALSE(exists(socket_));
    }
    // These run without --foreground, and the errors still reach the caller's exit status: they
    // have to be found before the emulator goes to the background.
    const ProgramRun missing = run_program(OVEXSIM_EXE, {"--socket", socket_, "--scenario", dir_ + "/none.json"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "ovexsim: cannot open " + dir_ + "/none.json\n");
    const ProgramRun unwritable_log = run_program(OVEXSIM_EXE, {"--socket", socket_, "--log", dir_ + "/none/log"});
    EXPECT_EQ(unwritable_log.status, 2);
    EXPECT_EQ(unwritable_log.err, "ovexsim: cannot write " + dir_ + "/none/log: No such file or directory\n");
    const ProgramRun usage = run_program(OVEXSIM_EXE, {"--json"});
    EXPECT_EQ(usage.status, 2) << "--json needs --status";
    EXPECT_FALSE(exists(socket_));
}

TEST_F(Emulator, ReadinessReachesTheServiceManager) {
    // The service manager's side of sd_notify: a datagram socket, named by a
    // path or in the abstract namespace ("@name").
    const std::string abstract = "ovexsim-test-" + std::to_string(getpid());
    // The process id keeps the abstract name from clashing with another run's; unlike the path, it
    // does not lie in the test's own directory.
    const struct {
        const char *name;
        std::string notify_socket;
    } cases[] = {
        {"a path", dir_ + "/notify"},
        {"an abstract name", "@" + abstract},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const int manager = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // No terminator is copied: the length given to bind() sets the end of the name.
        std::memcpy(addr.sun_path, c.notify_socket.data(), c.notify_socket.size());
        // An abstract name starts with a NUL byte, which an environment variable cannot carry, so
        // '@' stands in its place there.
        if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
        // The exact length matters: in an abstract name each byte up to the given length counts,
        // so sizeof addr would bind a different name, padded with zeros.
        ASSERT_EQ(bind(manager, reinterpret_cast<sockaddr *>(&addr),
                       socklen_t(offsetof(sockaddr_un, sun_path) + c.notify_socket.size())),
                  0);
        auto receive = [&] {
            pollfd p{manager, POLLIN, 0};
            // Bounded, so an emulator that sends nothing fails the comparison instead of hanging
            // the test.
            if (poll(&p, 1, 5000) <= 0) return std::string("<nothing>");
            char b[512];
            const ssize_t n = recv(manager, b, sizeof b, 0);
            return std::string(b, n > 0 ? std::size_t(n) : 0);
        };

        EmulatorProcess emulator;
        ASSERT_TRUE(emulator.start(socket_, {}, {"NOTIFY_SOCKET=" + c.notify_socket}));
        const std::string ready = receive();
        EXPECT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
        EXPECT_NE(ready.find("MAINPID=" + std::to_string(emulator.pid())), std::string::npos) << ready;
        EXPECT_TRUE(exists(socket_)) << "ready means serving";
        EXPECT_EQ(emulator.stop(SIGTERM), 0);
        // The process has ended by now, but its last datagram stays queued in the test's socket
        // until it is read.
        EXPECT_EQ(receive(), "STOPPING=1");
        EXPECT_FALSE(exists(socket_));
        close(manager);
    }
}

TEST_F(Emulator, WithoutForegroundItReturnsOnceServing) {
    const ProgramRun r = run_program(OVEXSIM_EXE, {"--socket", socket_});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string head = "ovexsim: ready on " + socket_ + " (pid ";
    ASSERT_EQ(r.out.rfind(head, 0), 0u) << r.out;
    // The number starts right behind the head checked above, and stol stops at the first character
    // that is no digit.
    const pid_t pid = pid_t(std::stol(r.out.substr(head.size())));
    // Guards the kill() below: 0 and negative numbers address whole groups of processes, and 1 is
    // init.
    ASSERT_GT(pid, 1);
    VERSION_NUM v{};
    EXPECT_EQ(sim::emulator_request(socket_, 0x7318, 2, &v, nullptr), 0) << "serving when the command returns";
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    // Not our child: wait for its socket to go.
    for (int i = 0; i < 3000 && exists(socket_); ++i) usleep(10000);
    EXPECT_FALSE(exists(socket_));
}

TEST_F(Emulator, VirtualClockAdvancesByTheClientsWaits) {
    const std::string scenario = write_scenario(R"({"virtual_clock": true,
        "timeline": [{"at": 20, "locked": false}, {"at": 30, "locked": true}]})");
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.start(socket_, {"--scenario", scenario}));
    // On a virtual clock the wait moves the time forward by the amount asked for, so 30 s of
    // timeline need no 30 s of test. The 1 tells the client that this happened.
    auto locked_at = [&](std::uint64_t wait_us) {
        EXPECT_EQ(sim::emulator_wait(socket_, wait_us), 1);
        const json s = status();
        return std::make_pair(s["time_ms"].get<std::uint64_t>(), s["locked"].get<bool>());
    };
    // The timeline counts in seconds, the wait in microseconds, the state in milliseconds.
    // 19,999,000 us ends 1 ms short of the change at 20 s; the next 1,000 us reach 20,000 ms, and
    // the change applies at that very moment. The second pair does the same around 30 s.
    EXPECT_EQ(locked_at(19'999'000), std::make_pair(std::uint64_t(19'999), true));
    EXPECT_EQ(locked_at(1'000), std::make_pair(std::uint64_t(20'000), false));
    EXPECT_EQ(locked_at(9'999'000), std::make_pair(std::uint64_t(29'999), false));
    EXPECT_EQ(locked_at(1'000), std::make_pair(std::uint64_t(30'000), true));
    EXPECT_EQ(emulator.stop(), 0);
}

TEST(StateText, OneLinePerSubject) {
    // PIDs are decimal here and hex in the text: 8176 is 0x1FF0 and 256 is 0x0100. The status
    // bytes 20 and 255 become 14 and ff, port 0 reads as off, and a null "data" gives no line for
    // the data path.
    const json state = json::parse(R"({
        "socket": "/run/ovexsim.sock", "virtual_clock": true, "time_ms": 20300, "requests": 42,
        "present": true, "registered": true, "open_mode": 3,
        "firmware_version": "1.05", "driver_version": "2.10",
        "locked": false, "tuner_status": [0, 0, 0, 0, 2, 20, 255, 255],
        "tuner": {"frequency_khz": 11778000, "symbol_rate_ksps": 27500, "polarization": "V",
                  "local_oscillator_khz": 9750000, "band": "low", "lnb_power": true, "tone_burst": "B",
                  "diseqc_port": 0},
        "data_pids": [{"pid": 8176, "encapsulation": "mpe", "transport_id": 0, "program": 0, "pmt_pid": null},
                      {"pid": 256, "encapsulation": "unknown", "transport_id": 0, "program": 0, "pmt_pid": 32}],
        "ip_address": "192.168.1.2", "filter": "mac", "mac_address": "00:0a:5e:21:43:65",
        "mac_registered": true,
        "selected_program": {"video_pid": null, "audio_pid": 257, "pcr_pid": 256, "transport_id": 1101,
                             "program": 101, "pmt_pid": 32},
        "audio_pid": 257, "audio_control": {"volume": 40, "mute": true, "mode": 2}, "video_mode": "NTSC",
        "scanning": true, "data": null})");
    // Ties the hand-written sample to the schema, so state_text() is not tested on a document that
    // breaks it.
    EXPECT_SCHEMA_DOCUMENT(state.dump(), "ovexsim-status");
    // Frequencies, symbol rates and PIDs as varo shows them.
    EXPECT_EQ(sim::state_text(state),
              "Emulator:     /run/ovexsim.sock, virtual clock at 20.300 s, 42 requests served\n"
              "Registered:   yes, open mode 3\n"
              "Versions:     firmware 1.05, driver 2.10\n"
              "Tuner:        11778.000 MHz V 27500 kSym/s, LO 9750.000 MHz low band, LNB power on, "
              "tone burst SAT B, DiSEqC off\n"
              "Lock:         not locked (status 00 00 00 00 02 14 ff ff)\n"
              "Data PIDs:    0x1FF0 Multiprotocol Encapsulation, 0x0100 unknown encapsulation\n"
              "IP address:   192.168.1.2\n"
              "Filtering:    MAC address\n"
              "MAC address:  00:0a:5e:21:43:65 (registered for filtering)\n"
              "Program:      number 101, video none, audio 0x0101, PCR 0x0100, PMT 0x0020\n"
              "Audio:        PID 0x0101, volume 40, muted, mode 2\n"
              "Video mode:   NTSC\n"
              "Scan:         running\n");
}

TEST(EventLoop, TimersAndWatchesCallTheirHandlers) {
    sim::EventLoop loop;
    std::vector<std::string> seen;
    int pipe_fds[2];
    // Non-blocking, so the read loop in the handler ends once the pipe is empty instead of holding
    // up the event loop.
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    loop.watch(pipe_fds[0], POLLIN, [&](short) {
        char c;
        while (read(pipe_fds[0], &c, 1) == 1) seen.push_back(std::string("read ") + c);
        loop.unwatch(pipe_fds[0]); // from its own handler
    });
    int ticks = 0;
    // Declared ahead of the handler, which captures it by reference and cancels the timer under
    // the id assigned afterwards.
    sim::EventLoop::TimerId tick = 0;
    tick = loop.every(std::chrono::milliseconds(5), [&] {
        // Ends the run once the pipe was read and the timer came round thrice,
        // however late the loop gets to run.
        if (++ticks >= 3 && seen.size() == 3) {
            loop.cancel(tick);
            // The 7 comes back from run() and tells this end from the -2 of the ten-second
            // fallback.
            loop.stop(7);
        }
    });
    // Due before the write timer and cancelled before the loop runs: if cancelling failed,
    // "cancelled" would come first in seen.
    const auto never = loop.after(std::chrono::milliseconds(1), [&] { seen.push_back("cancelled"); });
    loop.cancel(never);
    loop.after(std::chrono::milliseconds(2), [&] {
        seen.push_back("write");
        EXPECT_EQ(write(pipe_fds[1], "ab", 2), 2);
    });
    loop.after(std::chrono::seconds(10), [&] { loop.stop(-2); }); // a loop that misses its events ends too
    EXPECT_EQ(loop.run(), 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"write", "read a", "read b"}));
    EXPECT_GE(ticks, 3);
    EXPECT_FALSE(loop.watching(pipe_fds[0])) << "unwatched by its own handler";
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// The emulator's core in this process, its loop on a thread of its own.
class InProcessEmulator : public Emulator {
  protected:
    void start() {
        // Listening before the thread starts, so a test can connect right after start().
        ASSERT_EQ(emulator_.listen(socket_), "");
        // Runs on the loop's thread. messages_ has no lock, so the test reads it after stop().
        emulator_.on_message = [this](const std::string &m) { messages_.push_back(m); };
        // The test thread sets just the atomic flag; the loop looks at it every 5 ms and stops
        // itself, so EventLoop::stop is called on the loop's own thread.
        loop_.every(std::chrono::milliseconds(5), [this] {
            if (done_) loop_.stop();
        });
        thread_ = std::thread([this] { loop_.run(); });
    }
    // Stops the loop; from here on the test may look at the emulator.
    void stop() {
        done_ = true;
        // The join makes what the loop thread wrote visible to the test, so plain fields can be
        // read afterwards without a lock.
        thread_.join();
    }
    void TearDown() override {
        // Covers a test that returned early on a failed ASSERT: destroying a std::thread that is
        // still joinable would end the whole program.
        if (thread_.joinable()) stop();
        emulator_.shut();
        Emulator::TearDown();
    }
    sim::EventLoop loop_;
    // Declared after loop_, which it is built on: it is constructed later and destroyed earlier.
    sim::Emulator emulator_{loop_};
    std::atomic<bool> done_{false};
    std::thread thread_;
    std::vector<std::string> messages_;
};

TEST_F(InProcessEmulator, StalledClientIsDroppedOthersServed) {
    // Set before the thread runs, since the field has no lock.
    emulator_.stall_timeout = std::chrono::milliseconds(100);
    start();
    const int stalled = raw_connect(socket_);
    ASSERT_GE(stalled, 0);
    // Taken before the bytes are sent, so the time measured cannot be shorter than the emulator's
    // own.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(send(stalled, "OVXQ", 4, MSG_NOSIGNAL), 4);
    std::uint8_t ip[4] = {10, 0, 0, 9};
    EXPECT_EQ(sim::emulator_request(socket_, 0x730F, 4, ip, nullptr), 0);
    EXPECT_EQ(read_to_end(stalled), "") << "dropped";
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::milliseconds(100));
    close(stalled);
    stop();
    // Four bytes of a 16-byte header make no request, so the count below is 1, for the client that
    // set the address.
    EXPECT_EQ(messages_, (std::vector<std::string>{"client 1 dropped: stalled mid-request (4 bytes of a frame)"}));
    EXPECT_EQ(emulator_.card().ip_address, (std::array<std::uint8_t, 4>{10, 0, 0, 9}));
    EXPECT_EQ(emulator_.requests_served(), 1u);
    EXPECT_EQ(emulator_.clients(), 0u);
}

TEST_F(InProcessEmulator, ObserversSeeEachAnsweredRequest) {
    std::vector<std::uint16_t> codes;
    // Called on the loop's thread, so codes is read after stop().
    emulator_.observe([&](const sim::LoggedRequest &r) { codes.push_back(r.code); });
    start();
    SETDATA_STRUCTURE pid{0x0200, 3, 0, 0, 0};
    EXPECT_EQ(sim::emulator_request(socket_, 0x730C, 10, &pid, nullptr), 0);
    // Releases the data PID registered just before, which is why network_pids is empty at the end;
    // the observer has still seen both requests, in order.
    EXPECT_EQ(sim::emulator_request(socket_, 0x730E, 0, nullptr, nullptr), 0);
    stop();
    EXPECT_EQ(codes, (std::vector<std::uint16_t>{0x730C, 0x730E}));
    EXPECT_TRUE(emulator_.card().network_pids.empty());
    EXPECT_TRUE(emulator_.card().log.empty()) << "the emulator keeps no log in memory";
}

// What the state document says after each kind of request: every field as
// the request sent it, read from the card's records.
TEST(EmulatorState, FollowsEachKindOfRequest) {
    // The raw bytes map as the cases show: polarization 1 is V and 2 is H, tone 1 is A and 2 is B,
    // band and power are on with 1. Other values fall to the other side: 7, 2 and 255 give H, low
    // and off.
    auto tuner = [](std::uint8_t polarization, std::uint8_t band, std::uint8_t power, std::uint8_t tone,
                    std::uint8_t port) {
        sim::TunerSetting t;
        t.local_oscillator = 10600000;
        t.downlink_frequency = 11778000;
        t.symbol_rate = 27500;
        t.polarization = polarization;
        t.band = band;
        t.power = power;
        t.tone = tone;
        t.diseqc_port = port;
        const auto b = t.bytes();
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    auto bytes = [](const auto &record) {
        const auto b = record.bytes();
        return std::vector<std::uint8_t>(b.begin(), b.end());
    };
    auto tuner_json = [](const char *polarization, const char *band, bool power, const char *tone, unsigned port) {
        return json{{"frequency_khz", 11778000},
                    {"symbol_rate_ksps", 27500},
                    {"polarization", polarization},
                    {"local_oscillator_khz", 10600000},
                    {"band", band},
                    {"lnb_power", power},
                    {"tone_burst", tone},
                    {"diseqc_port", port}};
    };
    const json tuner_vh = tuner_json("V", "high", true, "B", 3);
    const json tuner_hl = tuner_json("H", "low", false, "none", 0);
    const json program = {{"video_pid", 0x0101},    {"audio_pid", 0x0202}, {"pcr_pid", 0x0303},
                          {"transport_id", 0x0404}, {"program", 0x0505},   {"pmt_pid", 0x0606}};
    const json data_pid = {
        {"pid", 0x1FF0}, {"encapsulation", "mpe"}, {"transport_id", 0x0456}, {"program", 0x0789}, {"pmt_pid", 0x0ABC}};
    // The requests are applied in order and then one key of the state is compared. An empty list
    // checks the state before any request. The release of 0x0100 differs from its registration in
    // the other fields, so the match has to be by PID alone.
    const struct {
        const char *name;
        std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>> requests;
        const char *key;
        json want;
    } cases[] = {
        {"no tuning yet", {}, "tuner", nullptr},
        {"vertical, high band, power on, SAT B, port 3", {{0x7307, tuner(1, 1, 1, 2, 3)}}, "tuner", tuner_vh},
        {"horizontal, low band, power off, no tone", {{0x7307, tuner(2, 0, 0, 0, 0)}}, "tuner", tuner_hl},
        {"the last setting counts",
         {{0x7307, tuner(2, 0, 0, 0, 0)}, {0x7307, tuner(1, 1, 1, 2, 3)}},
         "tuner",
         tuner_vh},
        {"bytes other than 1 are off", {{0x7307, tuner(7, 2, 255, 0, 0)}}, "tuner", tuner_hl},
        {"horizontal, high band, power off, SAT A, port 4",
         {{0x7307, tuner(2, 1, 0, 1, 4)}},
         "tuner",
         tuner_json("H", "high", false, "A", 4)},
        {"vertical, low band, power on",
         {{0x7307, tuner(1, 0, 1, 0, 0)}},
         "tuner",
         tuner_json("V", "low", true, "none", 0)},
        {"no program", {}, "selected_program", nullptr},
        {"a program selected",
         {{0x7309, bytes(sim::ProgramSelection{0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606})}},
         "selected_program",
         program},
        {"a program released",
         {{0x7309, bytes(sim::ProgramSelection{0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606})},
          {0x730A, bytes(sim::ProgramSelection{0x0101, 0x0202, 0x0303, 0x0404, 0x0505, 0x0606})}},
         "selected_program",
         nullptr},
        {"a data PID",
         {{0x730C, bytes(sim::NetworkPid{0x1FF0, 3, 0x0456, 0x0789, 0x0ABC})}},
         "data_pids",
         json::array({data_pid})},
        {"a data PID released by its PID alone",
         {{0x730C, bytes(sim::NetworkPid{0x1FF0, 3, 0x0456, 0x0789, 0x0ABC})},
          {0x730C, bytes(sim::NetworkPid{0x0100, 5, 0, 0, 0})},
          {0x730D, bytes(sim::NetworkPid{0x0100, 1, 9, 9, 9})}},
         "data_pids",
         json::array({data_pid})},
        {"every data PID released",
         {{0x730C, bytes(sim::NetworkPid{0x1FF0, 3, 0x0456, 0x0789, 0x0ABC})}, {0x730E, {}}},
         "data_pids",
         json::array()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::EventLoop loop;
        // A new emulator for each case, so no request carries over. No socket is opened: the
        // requests go to the card directly.
        sim::Emulator emulator(loop);
        // Copied, because the cases are const and request() is handed a pointer that is not. An
        // empty payload goes in as null.
        for (auto [code, payload] : c.requests)
            ASSERT_EQ(emulator.card().request(code, std::uint32_t(payload.size()),
                                              payload.empty() ? nullptr : payload.data()),
                      0);
        EXPECT_EQ(emulator.state()[c.key], c.want);
        EXPECT_SCHEMA_DOCUMENT(emulator.state().dump(), "ovexsim-status");
    }
}

// An emulator that stops leaves a socket file alone once another emulator
// has taken the path over: it removes only the file it made.
TEST_F(Emulator, ShutLeavesASocketTakenOverAlone) {
    sim::EventLoop loop;
    sim::Emulator first(loop), second(loop);
    ASSERT_EQ(first.listen(socket_), "");
    // Frees the name, while the first emulator still holds its listening socket.
    ASSERT_EQ(std::remove(socket_.c_str()), 0); // someone cleared it away...
    ASSERT_EQ(second.listen(socket_), "");      // ...and the second serves there now
    struct stat taken {};
    ASSERT_EQ(lstat(socket_.c_str(), &taken), 0);
    first.shut();
    struct stat after {};
    ASSERT_EQ(lstat(socket_.c_str(), &after), 0) << "the first took the second's socket away";
    // The same inode means the second's own file, not one made anew under its name.
    EXPECT_EQ(after.st_ino, taken.st_ino);
    second.shut();
    EXPECT_FALSE(exists(socket_)) << "its own goes with it";
}

TEST_F(InProcessEmulator, SilentClientIsDroppedOthersServed) {
    // This bound is for a client between frames; stall_timeout in
    // StalledClientIsDroppedOthersServed is for one that stopped within a frame.
    emulator_.idle_timeout = std::chrono::milliseconds(300);
    start();
    const int silent = raw_connect(socket_);
    ASSERT_GE(silent, 0);
    const auto connected = std::chrono::steady_clock::now();
    std::uint8_t ip[4] = {10, 0, 0, 7};
    EXPECT_EQ(sim::emulator_request(socket_, 0x730F, 4, ip, nullptr), 0);
    EXPECT_EQ(read_to_end(silent), "") << "dropped";
    EXPECT_GE(std::chrono::steady_clock::now() - connected, std::chrono::milliseconds(300));
    close(silent);
    // A client that asks again within the bound, each time it has its answer,
    // is kept between its frames for longer than the bound in all.
    const int busy = raw_connect(socket_);
    ASSERT_GE(busy, 0);
    // A full GetFirmwareVersion request: 16 bytes of header and the 2 bytes of the caller's
    // record. The reply has 18 bytes as well.
    const auto frame = [] {
        const sim::wire::Header h = sim::wire::encode(
            sim::wire::RequestHeader{sim::wire::Kind::request, sim::Direction::from, false, 0x7318, 2, 2});
        return std::string(h.begin(), h.end()) + std::string(2, '\0');
    }();
    const auto busy_since = std::chrono::steady_clock::now();
    unsigned asked = 0;
    // Runs for 600 ms, twice the bound, on one connection. Each frame has to start the idle time
    // anew, or the connection would be closed halfway and a send or recv would fail.
    while (std::chrono::steady_clock::now() - busy_since < 2 * emulator_.idle_timeout) {
        ASSERT_EQ(send(busy, frame.data(), frame.size(), MSG_NOSIGNAL), ssize_t(frame.size()));
        char reply[18];
        pollfd p{busy, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 5000), 1);
        // MSG_WAITALL waits for the full 18 bytes, so a reply that comes in two parts is not taken
        // for a short one.
        EXPECT_EQ(recv(busy, reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply)) << "still served " << asked;
        ++asked;
    }
    close(busy);
    stop();
    // One message alone: the busy client, closed by the test between two frames, is not reported
    // as dropped.
    EXPECT_EQ(messages_, (std::vector<std::string>{"client 1 dropped: sent nothing for 300 ms"}));
    EXPECT_EQ(emulator_.card().ip_address, (std::array<std::uint8_t, 4>{10, 0, 0, 7}));
    EXPECT_EQ(emulator_.requests_served(), 1 + asked);
}

// More silent clients than the emulator has descriptors: each is closed once
// idle, the emulator accepts the rest in turn, and a client that asks is served.
TEST_F(Emulator, SilentClientsCannotExhaustTheDescriptors) {
    constexpr int limit = 32, silent_clients = 100;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Lowered in the child alone, so the test itself can still hold 100 connections.
        const rlimit low{limit, limit};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) _exit(3);
        sim::EventLoop loop;
        sim::Emulator emulator(loop);
        emulator.idle_timeout = std::chrono::milliseconds(200);
        emulator.on_message = [](const std::string &) {};
        if (!emulator.listen(socket_).empty()) _exit(4);
        // A way out if nobody is served: 5 tells the timeout from 3 and 4, which stand for a
        // failed setrlimit or listen.
        loop.after(std::chrono::seconds(20), [&] { loop.stop(5); });
        // Ends once a client set the IP address: the served request.
        emulator.observe([&](const sim::LoggedRequest &r) {
            if (r.code == 0x730F) loop.stop(0);
        });
        const int status = loop.run();
        emulator.shut();
        _exit(status);
    }
    // The child needs time to get to listen(); 3000 rounds of 10 ms allow it 30 s.
    for (int i = 0; i < 3000 && !exists(socket_); ++i) usleep(10000);
    ASSERT_TRUE(exists(socket_));
    std::vector<int> silent;
    // 100 connections against 32 descriptors: later ones wait in the kernel's queue until the idle
    // bound has closed earlier ones, so raw_connect may block here for a while.
    for (int i = 0; i < silent_clients; ++i) {
        const int fd = raw_connect(socket_);
        ASSERT_GE(fd, 0) << i;
        silent.push_back(fd);
    }
    int closed = 0;
    for (std::size_t i = 0; i < silent.size(); ++i) {
        // closed equals i as long as the earlier clients ended well. After the first failure the
        // test skips the wait of up to 5 s for each remaining one and just closes it.
        if (closed == int(i) && read_to_end(silent[i]) == "") ++closed; // gives up at the first one kept open
        close(silent[i]);
    }
    EXPECT_EQ(closed, silent_clients) << "every silent client closed";
    // Sets the IP address, the request the child's observer waits for, so this both proves the
    // service and ends the child with 0.
    std::uint8_t ip[4] = {10, 0, 0, 8};
    EXPECT_EQ(sim::emulator_request(socket_, 0x730F, 4, ip, nullptr), 0) << "a new client served";
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
}

// The emulator holds no firmware image once an upgrade ends, and never more
// than the image while one runs.
TEST_F(InProcessEmulator, FirmwareImageIsBoundedAndReleased) {
    start();
    EXPECT_EQ(sim::emulator_request(socket_, 0x7322, 0, nullptr, nullptr), 0);
    FIRMWARE_IMAGE image{};
    // The announced length is the bound for the pieces that follow.
    image.Length = 1000;
    image.Bank = 1;
    EXPECT_EQ(sim::emulator_request(socket_, 0x7324, sizeof image, &image, nullptr), 0);
    std::vector<std::uint8_t> piece(10240, 0x5A);
    // Fills the image to its last byte, so each of the 50 pieces after it is too much and gets
    // -EINVAL.
    EXPECT_EQ(sim::emulator_request(socket_, 0x7326, 1000, piece.data(), nullptr), 0);
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(sim::emulator_request(socket_, 0x7326, 10240, piece.data(), nullptr), -EINVAL);
    stop();
    EXPECT_EQ(emulator_.card().firmware_received.size(), 1000u);
    // The size alone would not show it: a vector that had grown for the refused pieces would keep
    // the larger capacity.
    EXPECT_EQ(emulator_.card().firmware_received.capacity(), 1000u) << "the bytes held";
    // Reset before the loop runs again, or the timer set in start() would stop it at once. start()
    // is not called a second time, since the emulator is still listening and that timer is still
    // in place.
    done_ = false;
    thread_ = std::thread([this] { loop_.run(); });
    EXPECT_EQ(sim::emulator_request(socket_, 0x7327, 0, nullptr, nullptr), 0);
    stop();
    EXPECT_TRUE(emulator_.card().firmware_ended);
    // clear() alone would leave the capacity as it was, so 0 shows that the memory itself was
    // given back.
    EXPECT_EQ(emulator_.card().firmware_received.capacity(), 0u) << "released at the end";
}

} // namespace
