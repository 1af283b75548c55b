// The request channel over a card socket (VARO_CARD=unix:PATH): the same card
// as through the ioctl, the library's errno contract, and what a request does
// with servers that misbehave (never a hang).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <varo/lib.h>

#include "driver/channel.h"
#include "driver/framing.h"
#include "driver/socket_transport.h"
#include "emulator_process.h"
#include "model/card.h"
#include "sim_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Incremented inside a signal handler, which is why it is atomic; run_all sets it back to 0, so a
// pass over the cases counts its own signals.
std::atomic<int> usr1_seen{0};
extern "C" void count_usr1(int) { ++usr1_seen; }

// Gives a test a directory of its own for the socket and files. The card variable and the timeout
// belong to the whole process, so TearDown has to put them back or a later test would still talk
// to this test's socket.
class SocketTransport : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // mkdtemp writes the name it chose over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/varo-card-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/card.sock";
    }
    void TearDown() override {
        unsetenv(card_variable);
        set_socket_timeout(std::chrono::seconds(10));
        // rmdir takes only an empty directory, so the files go first. A name the test never
        // created just makes remove fail, which is ignored.
        for (const char *f : {"/card.sock", "/scenario.json", "/requests.log", "/file"})
            std::remove((dir_ + f).c_str());
        rmdir((dir_ + "/missing").c_str());
        rmdir(dir_.c_str());
        SimTest::TearDown();
    }

    void use_socket() { setenv(card_variable, ("unix:" + socket_).c_str(), 1); }

    // The stream is a temporary that ends with its statement, so the text is flushed and the file
    // closed before the path is returned to a caller that hands it to another reader.
    std::string write_file(const std::string &name, const std::string &text) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path) << text;
        return path;
    }

    std::string dir_, socket_;
};

// ---- a card server of the test's own, for what the emulator never does ----

enum class Step {
    answer,       // the request's payload back (its bytes set to 0x42), result 3
    busy,         // the request's payload back unchanged, result -EBUSY
    close,        // closes the connection without a reply
    half_header,  // 7 bytes of a good reply header, then closes
    half_payload, // a good header and half its payload, then closes
    bad_magic,    // a whole reply whose magic is wrong
    long_payload, // a whole reply with one payload byte more than the command gives
    huge_result,  // a whole reply whose result no errno has
    refuse,       // a refusal as soon as it accepts (before reading), then closes
    silent,       // reads the request and says nothing until the client goes
};

// Serves its script connection by connection, one step per request read. A
// connection whose steps are done stays open (unread) until the server ends;
// the next one is accepted. Records each client's process.
class FakeServer {
  public:
    // Binds and listens before the thread starts, so a client may connect as soon as the
    // constructor returns and simply waits in the backlog. bind creates the socket file and fails
    // if one is already there, so a test that builds several servers on one path must remove it in
    // between.
    FakeServer(const std::string &path, std::vector<std::vector<Step>> script) : script_(std::move(script)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // Copies at most one byte less than the field holds into a zeroed struct, which leaves the
        // path terminated; a longer path would be cut short.
        std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
        listener_.reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        EXPECT_EQ(bind(listener_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        EXPECT_EQ(listen(listener_.get(), 8), 0);
        // The pipe is how finish wakes the thread out of a poll that has no timeout.
        int p[2];
        EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
        stop_read_.reset(p[0]);
        stop_write_.reset(p[1]);
        // Started last, because serve uses the listener and the pipe at once.
        thread_ = std::thread([this] { serve(); });
    }
    // A std::thread destroyed while joinable ends the program, so the destructor joins even when
    // an ASSERT leaves the test early.
    ~FakeServer() { finish(); }

    /// Ends the server: the connections it holds close; counts the clients
    /// still waiting to be accepted.
    void finish() {
        // Makes a second call harmless: a test calls finish to read the counts, and the destructor
        // calls it again.
        if (!thread_.joinable()) return;
        // Nobody reads this byte out of the pipe, so the pipe stays readable and any later wait in
        // the thread ends at once too.
        EXPECT_EQ(write(stop_write_.get(), "x", 1), 1);
        // The thread fills peers_ without a lock, so a test may read it only after this join.
        thread_.join();
        // The listener blocks, so the poll with timeout 0 comes before accept4; without it the
        // loop would hang once the backlog is empty.
        for (pollfd p{listener_.get(), POLLIN, 0}; poll(&p, 1, 0) == 1; p.revents = 0) {
            rondel::unique_fd extra(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!extra.valid()) break;
            ++unaccepted_;
        }
    }
    /// The processes that connected, in order of their connections.
    const std::vector<pid_t> &peers() const { return peers_; }
    int unaccepted() const { return unaccepted_; }

  private:
    // Waits until fd is readable; false once the server is told to end.
    bool readable(int fd) {
        // The stop pipe wins when both are ready. A client that closed also counts as readable
        // here, and the recv that follows then returns 0. A poll interrupted by a signal is tried
        // again.
        pollfd p[2] = {{fd, POLLIN, 0}, {stop_read_.get(), POLLIN, 0}};
        while (poll(p, 2, -1) < 0) {}
        return !(p[1].revents & POLLIN);
    }
    // A stream may deliver the bytes in pieces, so it loops until n have come. False means the
    // client closed, recv failed or the server was told to end. With n of 0 it returns true
    // without waiting, which is what a request without payload needs.
    bool read_exactly(int fd, std::uint8_t *bytes, std::size_t n) {
        while (n > 0) {
            if (!readable(fd)) return false;
            const ssize_t r = recv(fd, bytes, n, 0);
            if (r <= 0) return false;
            bytes += r;
            n -= std::size_t(r);
        }
        return true;
    }
    // MSG_NOSIGNAL turns a send to a client that has gone into a failed expectation; otherwise
    // SIGPIPE would kill the test process.
    static void send_all(int fd, const Bytes &bytes) {
        EXPECT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
    }
    // The header carries the announced length as given and does not take it from the payload, so
    // the caller has to keep the two in step.
    static Bytes reply(std::int32_t result, const Bytes &payload, std::uint32_t announced) {
        const framing::Header h = framing::encode(framing::ReplyHeader{result, announced, 0});
        Bytes b(h.begin(), h.end());
        b.insert(b.end(), payload.begin(), payload.end());
        return b;
    }

    // The outer list is connections in the order they are accepted, the inner one the requests on
    // a connection. Any return closes the current connection and those held, and leaves the rest
    // of the script unserved. A scripted connection that no client opens leaves the thread waiting
    // at the listener until finish.
    void serve() {
        std::vector<rondel::unique_fd> held;
        for (const std::vector<Step> &steps : script_) {
            if (!readable(listener_.get())) return;
            rondel::unique_fd c(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            // For a Unix socket the kernel reports the process that made the connection, which
            // lets the fork test tell child from parent.
            ucred cred{};
            socklen_t n = sizeof cred;
            getsockopt(c.get(), SOL_SOCKET, SO_PEERCRED, &cred, &n);
            peers_.push_back(cred.pid);
            bool open = true;
            for (Step step : steps) {
                // Handled before any read, so the client may find the refusal while it is still
                // sending its request.
                if (step == Step::refuse) {
                    send_all(c.get(), reply(-EACCES, {}, 0));
                    open = false;
                    break;
                }
                // The header has a fixed size and says how many payload bytes follow. Both must be
                // consumed, or the next step on this connection would read leftover payload as a
                // header.
                framing::Header head{};
                if (!read_exactly(c.get(), head.data(), head.size())) return;
                std::string error;
                const auto request = framing::decode_request(head.data(), &error);
                EXPECT_TRUE(request) << error;
                if (!request) return;
                Bytes payload(request->payload);
                if (!read_exactly(c.get(), payload.data(), payload.size())) return;
                // The size of a correct reply follows from the request: 2 bytes for the firmware
                // version of length 2. The faulty steps below are built by departing from it.
                const std::uint32_t back =
                    framing::reply_payload(request->command, request->length, request->null_buffer);
                // 0x42 differs from the 0xEE the tests put in the record beforehand, so delivered
                // bytes can be told from untouched ones.
                Bytes answer(back, 0x42);
                switch (step) {
                case Step::answer: send_all(c.get(), reply(3, answer, back)); break;
                case Step::busy: send_all(c.get(), reply(-EBUSY, payload, back)); break;
                case Step::half_header: {
                    const Bytes whole = reply(3, answer, back);
                    send_all(c.get(), Bytes(whole.begin(), whole.begin() + 7));
                    break;
                }
                case Step::half_payload: {
                    const Bytes whole = reply(3, answer, back);
                    // With a back of 2 the cut is 1, so the header and one payload byte go out. A
                    // back of 0 or 1 would cut nothing and send the whole reply, so this step
                    // needs a command that returns at least 2 bytes.
                    send_all(c.get(), Bytes(whole.begin(), whole.end() - back / 2));
                    break;
                }
                case Step::bad_magic: {
                    Bytes whole = reply(3, answer, back);
                    // XOR with a nonzero value changes the byte whatever it held.
                    whole[0] ^= 0x20;
                    send_all(c.get(), whole);
                    break;
                }
                // Header and bytes agree on the length, 3 where the command gives 2, so the only
                // thing wrong is that it does not fit the command.
                case Step::long_payload: send_all(c.get(), reply(3, Bytes(back + 1, 0x42), back + 1)); break;
                case Step::huge_result: send_all(c.get(), reply(-100000, answer, back)); break;
                case Step::silent: {
                    std::uint8_t byte;
                    // The result does not matter: it comes back when the client closes or when the
                    // server is told to end.
                    read_exactly(c.get(), &byte, 1); // until the client closes
                    break;
                }
                case Step::close:
                case Step::refuse: break;
                }
                // Steps that sent a whole reply, even a wrong one, leave the connection open, so
                // the client's error has to come from the reply and not from a close. After the
                // others c is not moved to held and closes at the end of this round, and any steps
                // left for the connection are dropped.
                if (step != Step::answer && step != Step::busy && step != Step::bad_magic &&
                    step != Step::long_payload && step != Step::huge_result) {
                    open = false;
                    break;
                }
            }
            if (open) held.push_back(std::move(c)); // kept unread until the end
        }
        // Returning now would destroy held and close the connections the client may still be
        // keeping, so the thread waits here for finish.
        readable(stop_read_.get());
    }

    std::vector<std::vector<Step>> script_;
    rondel::unique_fd listener_, stop_read_, stop_write_;
    std::thread thread_;
    std::vector<pid_t> peers_;
    int unaccepted_ = 0;
};

// One request of the table's kind with the library's own driver call.
struct Answer {
    // Zero or positive is success; the fake server answers 3 so that a result passed through
    // differs from a plain 0.
    int result;
    int error; // errno after a failure, else 0
    Bytes bytes;
    bool operator==(const Answer &) const = default;
};

// The payload is taken by value: the call may write into this copy, and the caller's table stays
// as it was for a second pass. With null_buffer the driver gets no pointer and the copy comes back
// unchanged.
Answer send_request(const Command &command, std::uint32_t length, Bytes payload, bool null_buffer = false) {
    RequestHandle handle;
    errno = 0;
    const int result = brix_send(handle.get(), command, null_buffer ? nullptr : payload.data(), length);
    // The braces evaluate left to right, so errno is read before copying the payload allocates
    // memory and could disturb it.
    return Answer{result, result < 0 ? errno : 0, payload};
}

// googletest finds this by its name and argument type when a comparison fails. Only the size is
// printed, since the scan report alone is 44168 bytes.
void PrintTo(const Answer &a, std::ostream *os) {
    *os << "result " << a.result << ", errno " << a.error << ", " << a.bytes.size() << " bytes";
}

// ---- what VARO_CARD says ---------------------------------------------------

TEST(CardAddress, OneFormNamesASocket) {
    // On Linux sun_path holds 108 bytes, so 107 is the longest path that still leaves room for the
    // terminator.
    const std::string longest(107, 'p');
    const struct {
        const char *name;
        std::optional<std::string> value;
        CardTransport transport;
        std::string path;
    } cases[] = {
        {"unset", std::nullopt, CardTransport::ioctl, ""},
        {"empty", "", CardTransport::ioctl, ""},
        {"an absolute path", "unix:/run/rondel-adapter.sock", CardTransport::unix_socket, "/run/rondel-adapter.sock"},
        {"a relative path", "unix:card.sock", CardTransport::unix_socket, "card.sock"},
        {"the longest path a socket address holds", "unix:" + longest, CardTransport::unix_socket, longest},
        {"one byte more", "unix:" + longest + "p", CardTransport::malformed, ""},
        {"no path", "unix:", CardTransport::malformed, ""},
        {"a path without the scheme", "/run/card.sock", CardTransport::malformed, ""},
        {"the scheme in capitals", "UNIX:/run/card.sock", CardTransport::malformed, ""},
        {"another scheme", "tcp:localhost:5000", CardTransport::malformed, ""},
        {"the interface's name", "ovexd", CardTransport::malformed, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A null pointer stands for an unset variable, as getenv returns it, and so stays distinct
        // from an empty one.
        const CardAddress a = parse_card_address(c.value ? c.value->c_str() : nullptr);
        EXPECT_EQ(a.transport, c.transport);
        EXPECT_EQ(std::string(a.path), c.path);
    }
}

TEST_F(SocketTransport, MalformedVaroCardFailsEveryRequestWithEinval) {
    for (const char *value : {"tcp:localhost:5000", "unix:", "/run/card.sock", "ovexd"}) {
        SCOPED_TRACE(value);
        setenv(card_variable, value, 1);
        VERSION_NUM v{7, 7};
        errno = 0;
        EXPECT_EQ(Varo_GetFirmwareVersion(&v), 1);
        EXPECT_EQ(errno, EINVAL);
        EXPECT_EQ(v.HighVersion, 7) << "the record is left alone";
        // errno was cleared just before, or the EINVAL of the first call would satisfy the check
        // on this one.
        errno = 0;
        EXPECT_EQ(Varo_SetIPAddress(IP_ADDRESS{10, 0, 0, 1}), 1);
        EXPECT_EQ(errno, EINVAL);
    }
    // A value that cannot be parsed must not fall back to the ioctl, where the card in this
    // process would have answered.
    EXPECT_TRUE(codes().empty()) << "nothing reached the card's interface";
}

TEST_F(SocketTransport, UnsetOrEmptyIsTheIoctl) {
    card().firmware_version = {6, 1};
    // The cast gives both elements one type; a bare nullptr beside a literal would not let the
    // list's type be deduced.
    for (const char *value : {static_cast<const char *>(nullptr), ""}) {
        SCOPED_TRACE(value ? "empty" : "unset");
        if (value) setenv(card_variable, value, 1);
        else unsetenv(card_variable);
        // Cleared so that the comparison below sees only this round's request.
        card().log.clear();
        VERSION_NUM v{};
        EXPECT_EQ(Varo_GetFirmwareVersion(&v), 0);
        EXPECT_EQ(v.HighVersion, 6);
        EXPECT_EQ(codes(), std::vector<std::uint16_t>{cmd::GetFirmwareVersion.code});
    }
}

// The same requests to the same scenario, through the ioctl to the card in
// this process and over the socket to the emulator process: the same
// results, errors, bytes back and card log.
TEST_F(SocketTransport, SameRepliesAndCardLogAsTheIoctl) {
    // Both cards load this one file. On the usual Linux platforms error -16 is -EBUSY and signal
    // 10 is SIGUSR1, which the checks further down rely on.
    const std::string scenario = write_file("scenario.json", R"({
        "firmware_version": [4, 2], "mac": [1, 2, 3, 4, 5, 6],
        "tuner_status": [[1, 1, 1, 1, 3, 90, 0, 4]],
        "refuse": [{"command": "GetDriverVersion", "occurrence": 1, "error": -16}],
        "signals": [{"command": "GetVideoMode", "occurrence": 1, "signal": 10}],
        "scan": {"transport_stream_id": "0x044D", "downlink_frequency": 11778000, "symbol_rate": 27500,
                 "programs": [{"program_number": 101, "pcr_pid": "0x0100", "pmt_pid": "0x0020", "name": "One",
                               "streams": [[2, "0x0100"], [3, "0x0101"]]}]}})");
    const TUNER_SETTING tuner{10600000, 11778000, 27500, 1, 1, 1, 0, 0, {}};
    const SETDATA_STRUCTURE pid{0x1FF0, 3, 0, 0, 0};
    const DELIVERY_STRUCTURE delivery{DELIVERY_DVBS2, MODULATION_8PSK, PLS_ROOT, 0, 1, 8};
    // The checks at the end pick cases by index, so a case inserted in the middle shifts them; add
    // new ones at the end. Buffers to be filled mostly start as 0xEE, so a byte that was never
    // written shows.
    const struct {
        const char *name;
        Command command;
        std::uint32_t length;
        Bytes payload;
        bool null_buffer;
    } cases[] = {
        {"to: the tuner setting", cmd::SetTuner, 20, bytes_of(tuner), false},
        {"to: the IP address", cmd::SetIPAddress, 4, {10, 1, 2, 3}, false},
        {"to: a data PID", cmd::SetNetworkPID, 10, bytes_of(pid), false},
        {"to: a firmware piece", cmd::WriteFirmData, 100, Bytes(100, 0x5A), false},
        {"from: the firmware version", cmd::GetFirmwareVersion, 2, Bytes(2, 0xEE), false},
        {"from: the MAC address", cmd::GetMACAddress, 6, Bytes(6, 0xEE), false},
        {"from: the tuner status", cmd::GetTuner, 8, Bytes(8, 0xEE), false},
        {"from: the scan report", cmd::GetProgramInfo, 44168, Bytes(44168, 0), false},
        {"from, refused by the card", cmd::GetDriverVersion, 2, Bytes(2, 0xEE), false},
        {"from, a signal after it", cmd::GetVideoMode, 1, Bytes(1, 0xEE), false},
        {"none: every data PID released", cmd::ReleaseAllNetworkPID, 0, {}, false},
        {"none: the MAC address registered", cmd::RegisterMACAddr, 0, {}, false},
        {"to, a length the command does not take", cmd::SetIPAddress, 5, Bytes(5, 9), false},
        {"from, no buffer", cmd::GetTuner, 8, {}, true},
        {"a code the card does not know", Command{0x7312, 0, Direction::none}, 0, {}, false},
        {"beyond the card: the delivery, refused as unknown", cmd::SetDelivery, 12, bytes_of(delivery), false},
        {"beyond the card: the signal figures, refused as unknown", cmd::GetSignalFigures, 64, Bytes(64, 0xEE), false},
    };
    // Both passes send the cases in the same order, because the scenario names its refusal and its
    // signal by occurrence and the logs are compared line by line.
    auto run_all = [&] {
        usr1_seen = 0;
        std::vector<Answer> answers;
        for (const auto &c : cases) answers.push_back(send_request(c.command, c.length, c.payload, c.null_buffer));
        return answers;
    };
    struct sigaction action {
    }, old{};
    action.sa_handler = count_usr1;
    // Has to be in place before the first request: the default action of SIGUSR1 would end the
    // test process.
    sigaction(SIGUSR1, &action, &old);

    // Through the ioctl.
    ASSERT_EQ(sim::load_scenario(scenario, card(), clock()), "");
    const std::vector<Answer> by_ioctl = run_all();
    EXPECT_EQ(usr1_seen, 1);
    std::vector<std::string> ioctl_log;
    for (const sim::LoggedRequest &r : card().log) ioctl_log.push_back(sim::format_request(r));
    // Emptied so that a request of the second pass that slipped through the ioctl would show up in
    // the check after it.
    card().log.clear();

    // Over the socket: nothing more reaches the card in this process.
    EmulatorProcess emulator;
    ASSERT_TRUE(emulator.start(socket_, {"--scenario", scenario, "--log", dir_ + "/requests.log"}))
        << emulator.errors();
    use_socket();
    const std::vector<Answer> by_socket = run_all();
    EXPECT_EQ(usr1_seen, 1) << "the scenario's signal came with the reply";
    // The log is read only after the emulator has ended, so no line is still on its way to the
    // file.
    EXPECT_EQ(emulator.stop(), 0);
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_TRUE(card().log.empty());
    std::ifstream log(dir_ + "/requests.log");
    std::vector<std::string> socket_log;
    for (std::string line; std::getline(log, line);) socket_log.push_back(line);

    // These two sizes are asserted, since the loop and the checks after it index both vectors.
    ASSERT_EQ(by_ioctl.size(), std::size(cases));
    ASSERT_EQ(by_socket.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(by_socket[i], by_ioctl[i]);
    }
    EXPECT_EQ(socket_log, ioctl_log);
    // One line for each case: requests that are refused, have a wrong length or lack a buffer are
    // logged too.
    EXPECT_EQ(socket_log.size(), std::size(cases));
    // And what they are, so that two broken paths cannot agree.
    EXPECT_EQ(by_ioctl[4].bytes, (Bytes{4, 2}));
    EXPECT_EQ(by_ioctl[5].bytes, (Bytes{1, 2, 3, 4, 5, 6}));
    // The id 0x044D is stored low byte first, so the report begins with 0x4D.
    EXPECT_EQ(by_ioctl[7].bytes[0], 0x4D) << "the scan report's stream id";
    EXPECT_EQ(by_ioctl[8].error, EBUSY);
    EXPECT_EQ(by_ioctl[12].error, EINVAL);
    EXPECT_EQ(by_ioctl[13].error, EFAULT);
    EXPECT_EQ(by_ioctl[14].error, EINVAL);
    EXPECT_EQ(by_ioctl[15].error, EINVAL);
    EXPECT_EQ(by_ioctl[16].error, EINVAL);
    EXPECT_EQ(by_ioctl[16].bytes, Bytes(64, 0xEE)) << "nothing written back by a refusal";
    EXPECT_EQ(by_ioctl[0].result, 0);
}

TEST_F(SocketTransport, NoServerIsAnAbsentCard) {
    // connect fails in different ways here, with ENOENT where a name is missing and ECONNREFUSED
    // where nothing listens, and the library has to turn them into the one ENODEV.
    const struct {
        const char *name;
        std::string path;
        std::function<void(const std::string &)> make;
    } cases[] = {
        {"no file at the path", socket_, [](const std::string &) {}},
        {"a socket file its server left behind", socket_,
         [](const std::string &path) {
             sockaddr_un addr{};
             addr.sun_family = AF_UNIX;
             std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
             // Closing the descriptor at the end of the lambda does not remove the file that bind
             // made, which leaves a socket file with no listener.
             rondel::unique_fd s(socket(AF_UNIX, SOCK_STREAM, 0));
             ASSERT_EQ(bind(s.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
         }},
        {"a file that is no socket", dir_ + "/file", [](const std::string &path) { std::ofstream(path) << "x"; }},
        {"a directory that is not there", dir_ + "/missing/card.sock", [](const std::string &) {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        c.make(c.path);
        setenv(card_variable, ("unix:" + c.path).c_str(), 1);
        VERSION_NUM v{7, 7};
        errno = 0;
        EXPECT_EQ(Varo_GetFirmwareVersion(&v), 1);
        EXPECT_EQ(errno, ENODEV);
        EXPECT_EQ(v.HighVersion, 7);
        errno = 0;
        EXPECT_EQ(Varo_ReleaseAllNetworkPID(), 1);
        EXPECT_EQ(errno, ENODEV);
        // The first two cases share a path, and bind would fail on a file left from an earlier
        // one.
        std::remove(c.path.c_str());
    }
    EXPECT_TRUE(codes().empty());
}

// A server that goes and comes back: the kept connection is found closed and
// the next request opens another; while it is away, the card is absent.
TEST_F(SocketTransport, ARestartedServerIsFoundAgain) {
    use_socket();
    VERSION_NUM v{};
    {
        // The block ends the first emulator before the second takes the same path.
        EmulatorProcess first;
        ASSERT_TRUE(first.start(socket_)) << first.errors();
        EXPECT_EQ(Varo_GetFirmwareVersion(&v), 0);
        EXPECT_EQ(Varo_GetFirmwareVersion(&v), 0) << "on the kept connection";
        EXPECT_EQ(first.stop(), 0);
        EXPECT_EQ(first.errors().find("dropped"), std::string::npos) << first.errors();
    }
    // The kept connection is closed by now and a new one finds no server, so the request ends as
    // it does for an absent card.
    errno = 0;
    EXPECT_EQ(Varo_GetFirmwareVersion(&v), 1);
    EXPECT_EQ(errno, ENODEV);
    EmulatorProcess second;
    ASSERT_TRUE(second.start(socket_, {"--log", dir_ + "/requests.log"})) << second.errors();
    // Cleared so that the 1 checked next can only come from the second server; it is the first of
    // the two bytes, 01 05, in the log line below.
    v = VERSION_NUM{};
    EXPECT_EQ(Varo_GetFirmwareVersion(&v), 0);
    EXPECT_EQ(v.HighVersion, 1);
    EXPECT_EQ(second.stop(), 0);
    std::ifstream log(dir_ + "/requests.log");
    std::string line;
    EXPECT_TRUE(std::getline(log, line));
    EXPECT_EQ(line, "0x7318 GetFirmwareVersion len=2 01 05 -> 0");
}

// Whatever the server does, the request ends with the errno the library
// promises, and the caller's record keeps its bytes unless a whole reply came.
TEST_F(SocketTransport, AMisbehavingServerGivesAnErrorNeverAHang) {
    // Bounds the silent case, which waits out the whole timeout; the fixture sets a longer one
    // again afterwards.
    set_socket_timeout(std::chrono::milliseconds(100));
    // Only a kept connection that closes with no reply byte earns a second try. For {answer,
    // close}, {answer}, request 1 is answered on connection 1, request 2 is sent there and meets
    // the close, then goes out again on connection 2 and returns 3. A close on a fresh connection
    // gives ENODEV at once. Once part of a reply has come the request is not repeated and ends
    // with EPROTO.
    const struct {
        const char *name;
        std::vector<std::vector<Step>> script; // steps by connection
        int requests;                          // all but the last must be answered
        int result, error;                     // of the last
        Bytes bytes;                           // the record after the last
        std::size_t connections;               // accepted and waiting
    } cases[] = {
        {"a good reply", {{Step::answer}}, 1, 3, 0, {0x42, 0x42}, 1},
        {"the driver's error", {{Step::busy}}, 1, -1, EBUSY, {0xEE, 0xEE}, 1},
        {"closed without a reply", {{Step::close}}, 1, -1, ENODEV, {0xEE, 0xEE}, 1},
        {"half a header, then closed", {{Step::half_header}}, 1, -1, EPROTO, {0xEE, 0xEE}, 1},
        {"half the payload, then closed", {{Step::half_payload}}, 1, -1, EPROTO, {0xEE, 0xEE}, 1},
        {"a reply's magic wrong", {{Step::bad_magic}}, 1, -1, EPROTO, {0xEE, 0xEE}, 1},
        {"a payload the command does not give", {{Step::long_payload}}, 1, -1, EPROTO, {0xEE, 0xEE}, 1},
        {"a result that is no errno", {{Step::huge_result}}, 1, -1, EPROTO, {0xEE, 0xEE}, 1},
        {"refused before it reads", {{Step::refuse}}, 1, -1, EACCES, {0xEE, 0xEE}, 1},
        {"no reply within the timeout", {{Step::silent}}, 1, -1, ETIMEDOUT, {0xEE, 0xEE}, 1},
        {"the kept connection closed unanswered: once more on a new one",
         {{Step::answer, Step::close}, {Step::answer}},
         2,
         3,
         0,
         {0x42, 0x42},
         2},
        {"the new one closed unanswered too",
         {{Step::answer, Step::close}, {Step::close}},
         2,
         -1,
         ENODEV,
         {0xEE, 0xEE},
         2},
        {"once more only",
         {{Step::answer, Step::close}, {Step::close}, {Step::answer}},
         2,
         -1,
         ENODEV,
         {0xEE, 0xEE},
         2},
        {"a broken reply is not sent again",
         {{Step::answer, Step::half_payload}, {Step::answer}},
         2,
         -1,
         EPROTO,
         {0xEE, 0xEE},
         1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The server of the case before closed its connections in finish, so a connection the
        // library still keeps is dead and the first request here has to open a new one; the count
        // starts afresh.
        FakeServer server(socket_, c.script);
        use_socket();
        Answer last{};
        for (int i = 0; i < c.requests; ++i) {
            last = send_request(cmd::GetFirmwareVersion, 2, Bytes(2, 0xEE));
            if (i + 1 < c.requests) {
                // If an earlier request fails, the last one would not meet the step it is meant
                // for, so the test stops here.
                ASSERT_EQ(last.result, 3) << "request " << i;
            }
        }
        EXPECT_EQ(last, (Answer{c.result, c.error, c.bytes}));
        server.finish();
        // A try the script did not foresee stays in the backlog, so it shows only when the
        // unaccepted ones are added. In the "once more only" case a third connection would be
        // accepted and make the sum 3 instead of 2.
        EXPECT_EQ(server.peers().size() + std::size_t(server.unaccepted()), c.connections);
        for (pid_t p : server.peers()) EXPECT_EQ(p, getpid());
        std::remove(socket_.c_str());
    }
}

// A forked child does not talk on its parent's connection: frames of two
// processes on one connection would cross.
TEST_F(SocketTransport, AForkedChildOpensItsOwnConnection) {
    // One answer per connection is what makes the test bite: the first connection is then held
    // unread, so a child request sent on it would get no reply and end in a timeout.
    FakeServer server(socket_, {{Step::answer}, {Step::answer}});
    use_socket();
    ASSERT_EQ(send_request(cmd::GetFirmwareVersion, 2, Bytes(2, 0)).result, 3);
    set_socket_timeout(std::chrono::milliseconds(2000)); // a child on the parent's connection would wait
    // Only the calling thread exists in the child; the server's thread runs on in the parent and
    // serves both.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Answer a = send_request(cmd::GetFirmwareVersion, 2, Bytes(2, 0));
        // _exit skips the destructors and the rest of the test run, which belong to the parent;
        // the copied FakeServer would try to join a thread the child does not have. The status
        // carries the errno, which fits in its 8 bits, so a timeout arrives as ETIMEDOUT and
        // strerror names it below. 99 marks a success with a result other than 3.
        _exit(a.result == 3 ? 0 : a.error == 0 ? 99 : a.error);
    }
    int raw = 0;
    // The child is awaited before finish, since its request needs the server running.
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    EXPECT_TRUE(WIFEXITED(raw));
    EXPECT_EQ(WEXITSTATUS(raw), 0) << std::strerror(WEXITSTATUS(raw));
    server.finish();
    // Exactly two connections, the parent's first, show that neither process used the other's.
    EXPECT_EQ(server.peers(), (std::vector<pid_t>{getpid(), child}));
}

} // namespace
