// The emulator as the library's card server (VARO_CARD=unix:PATH). Who may
// talk to the card: the socket is created 0660 in its group, and the
// emulator checks each client's credentials (SO_PEERCRED): root, its own user
// and the group's members are served, anyone else is refused with EACCES and
// a line on its standard error. And the library's kept connection: closed
// quietly once idle, opened again by the next request.
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <varo/lib.h>

#include "driver/framing.h"
#include "driver/requests.h"
#include "emulator/emulator.h"
#include "emulator/event_loop.h"
#include "emulator_process.h"
#include "wire/client.h"

namespace {

TEST(PeerAllowed, RootTheEmulatorsUserAndTheGroupsMembers) {
    constexpr uid_t server = 1000;
    constexpr gid_t group = 2000;
    const struct {
        const char *name;
        sim::Peer peer;
        bool allowed;
    } cases[] = {
        {"root", {1, 0, 5, {}}, true},
        {"the emulator's own user", {1, server, 5, {}}, true},
        {"a member by the group it runs as", {1, 1001, group, {}}, true},
        {"a member by a supplementary group", {1, 1001, 5, {7, group, 9}}, true},
        {"a stranger", {1, 1001, 5, {7, 8}}, false},
        {"a stranger in no group at all", {1, 1001, 5, {}}, false},
        {"a stranger whose uid is the group's number", {1, group, 5, {}}, false},
        {"a stranger whose group is the emulator's uid number", {1, 1001, server, {server}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sim::peer_allowed(c.peer, server, group), c.allowed);
    }
}

// The framing takes what a command carries from the library's table, the
// card from its own: they must agree on every code and length, or a server
// would hand the card a length it takes without the bytes behind it.
TEST(Framing, CarriesWhatTheCardTakes) {
    const std::uint32_t lengths[] = {0,  1,  2,  3,  4,  5,  6,     7,     8,     9,     10,    11,   12,
                                     16, 20, 24, 63, 64, 65, 10239, 10240, 10241, 44167, 44168, 44169};
    int carried = 0;
    for (std::uint32_t code = 0x7300; code <= 0x7360; ++code) {
        const auto c = std::uint16_t(code);
        if (c == cmd::SetDelivery.code || c == cmd::GetSignalFigures.code) continue; // beyond the card's set: below
        const auto card = sim::direction(c);
        EXPECT_EQ(framing::direction_of(c), card.value_or(sim::Direction::none)) << std::hex << code;
        for (std::uint32_t length : lengths) {
            const bool takes = card && *card != sim::Direction::none && sim::length_fits(c, length);
            EXPECT_EQ(framing::request_payload(c, length, false), takes ? length : 0u)
                << std::hex << code << std::dec << " length " << length;
            EXPECT_EQ(framing::request_payload(c, length, true), 0u) << "nothing behind a null buffer";
            EXPECT_EQ(framing::reply_payload(c, length, false), takes && *card == sim::Direction::from ? length : 0u);
            carried += takes;
        }
    }
    EXPECT_GT(carried, 20) << "the codes were reached";

    // A request beyond the card's set is framed for a server that takes it,
    // with its own length only; the card does not know it.
    EXPECT_FALSE(sim::direction(cmd::SetDelivery.code));
    EXPECT_EQ(framing::direction_of(cmd::SetDelivery.code), framing::Direction::to);
    for (std::uint32_t length : lengths)
        EXPECT_EQ(framing::request_payload(cmd::SetDelivery.code, length, false), length == 12 ? 12u : 0u) << length;
    EXPECT_EQ(framing::reply_payload(cmd::SetDelivery.code, 12, false), 0u);

    EXPECT_FALSE(sim::direction(cmd::GetSignalFigures.code));
    EXPECT_EQ(framing::direction_of(cmd::GetSignalFigures.code), framing::Direction::from);
    for (std::uint32_t length : lengths)
        EXPECT_EQ(framing::reply_payload(cmd::GetSignalFigures.code, length, false), length == 64 ? 64u : 0u) << length;
    EXPECT_EQ(framing::reply_payload(cmd::GetSignalFigures.code, 64, true), 0u);
}

class CardAccess : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/ovexsim-access-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0); // other users reach the socket's file
        socket_ = dir_ + "/card.sock";
    }
    void TearDown() override {
        for (const char *f : {"/card.sock", "/requests.log"}) std::remove((dir_ + f).c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_, socket_;
};

TEST_F(CardAccess, TheSocketIsCreated0660InItsGroup) {
    const group *nogroup = getgrnam("nogroup");
    const struct {
        const char *name;
        std::vector<std::string> args;
        gid_t group;
    } cases[] = {
        {"the emulator's own group", {}, getegid()},
        {"a group by number", {"--socket-group", "65534"}, 65534},
        {"a group by name", {"--socket-group", nogroup ? "nogroup" : "0"}, nogroup ? nogroup->gr_gid : 0},
    };
    const mode_t mask = umask(0); // the emulator's mode does not follow the umask it is given
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.group != getegid() && getuid() != 0) continue; // only root gives a file to another group
        EmulatorProcess emulator;
        ASSERT_TRUE(emulator.start(socket_, c.args)) << emulator.errors();
        struct stat st {};
        ASSERT_EQ(lstat(socket_.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0660u);
        EXPECT_EQ(st.st_gid, c.group);
        EXPECT_EQ(emulator.stop(), 0);
    }
    umask(mask);
}

TEST_F(CardAccess, AGroupThatIsNotThereIsRefusedBeforeTheSocketExists) {
    const ProgramRun r =
        run_program(OVEXSIM_EXE, {"--foreground", "--socket", socket_, "--socket-group", "no-such-group-here"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "ovexsim: --socket-group: no group no-such-group-here\n");
    struct stat st {};
    EXPECT_NE(lstat(socket_.c_str(), &st), 0);
}

// Clients of other users, as root makes them (fork, then setgroups, setgid,
// setuid): the library's socket transport and the preload library's client.
TEST_F(CardAccess, PeersAreServedOrRefusedByTheirCredentials) {
    if (getuid() != 0) GTEST_SKIP() << "runs clients as other users: needs root";
    constexpr gid_t card_group = 65534;
    constexpr uid_t stranger = 65533;
    EmulatorProcess emulator;
    ASSERT_TRUE(
        emulator.start(socket_, {"--socket-group", std::to_string(card_group), "--log", dir_ + "/requests.log"}))
        << emulator.errors();
    enum class Client { library, preload };
    const struct {
        const char *name;
        uid_t uid;
        gid_t gid;
        std::vector<gid_t> groups;
        mode_t mode; // the socket file's, as an administrator may have changed it
        Client client;
        int error; // 0: served
        bool logged;
    } cases[] = {
        {"root", 0, 0, {0}, 0660, Client::library, 0, false},
        {"a member by the group it runs as", stranger, card_group, {}, 0660, Client::library, 0, false},
        {"a member by a supplementary group", stranger, stranger, {card_group}, 0660, Client::library, 0, false},
        {"a stranger, kept out by the file's mode", stranger, stranger, {}, 0660, Client::library, EACCES, false},
        {"a stranger at a socket opened to all", stranger, stranger, {}, 0666, Client::library, EACCES, true},
        {"a stranger through the preload library", stranger, stranger, {}, 0666, Client::preload, EACCES, true},
    };
    int refusals = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(socket_.c_str(), c.mode), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgroups(c.groups.size(), c.groups.data()) != 0 || setgid(c.gid) != 0 || setuid(c.uid) != 0)
                _exit(100);
            VERSION_NUM v{};
            if (c.client == Client::preload) {
                const int result = sim::emulator_request(socket_, 0x7318, 2, &v, nullptr);
                _exit(result >= 0 ? 0 : -result);
            }
            setenv("VARO_CARD", ("unix:" + socket_).c_str(), 1);
            errno = 0;
            const int result = Varo_GetFirmwareVersion(&v);
            _exit(result == 0 && v.HighVersion == 1 ? 0 : errno != 0 ? errno : 101);
        }
        int raw = 0;
        ASSERT_EQ(waitpid(child, &raw, 0), child);
        ASSERT_TRUE(WIFEXITED(raw));
        EXPECT_EQ(WEXITSTATUS(raw), c.error) << std::strerror(WEXITSTATUS(raw));
        if (c.logged) {
            ++refusals;
            EXPECT_TRUE(emulator.logged("ovexsim: refused a client (pid " + std::to_string(child) + ", uid " +
                                        std::to_string(c.uid) + ", gid " + std::to_string(c.gid) +
                                        "): not root, the emulator's user or in group " + sim::group_name(card_group) +
                                        "\n"))
                << emulator.errors();
        }
    }
    ASSERT_EQ(chmod(socket_.c_str(), 0660), 0);
    EXPECT_EQ(emulator.stop(), 0);
    const std::string errors = emulator.errors();
    int lines = 0;
    for (std::size_t at = errors.find("refused a client"); at != std::string::npos;
         at = errors.find("refused a client", at + 1))
        ++lines;
    EXPECT_EQ(lines, refusals) << errors;
    std::ifstream log(dir_ + "/requests.log");
    std::vector<std::string> served;
    for (std::string line; std::getline(log, line);) served.push_back(line);
    EXPECT_EQ(served, std::vector<std::string>(3, "0x7318 GetFirmwareVersion len=2 01 05 -> 0"))
        << "the members' requests, and no other";
}

// A connection that asked and then went quiet is the library's kept one:
// the emulator closes it at the idle bound without a word, and the library's
// next request opens another.
TEST_F(CardAccess, AKeptConnectionGoneIdleIsClosedQuietly) {
    sim::EventLoop loop;
    sim::Emulator emulator(loop);
    emulator.idle_timeout = std::chrono::milliseconds(100);
    std::vector<std::string> messages;
    emulator.on_message = [&](const std::string &m) { messages.push_back(m); };
    ASSERT_EQ(emulator.listen(socket_), "");
    std::atomic<bool> done{false};
    loop.every(std::chrono::milliseconds(5), [&] {
        if (done) loop.stop();
    });
    std::thread thread([&] { loop.run(); });

    setenv("VARO_CARD", ("unix:" + socket_).c_str(), 1);
    VERSION_NUM v{};
    EXPECT_EQ(Varo_GetFirmwareVersion(&v), 0);
    // A client that asks once, as the library did after it: once it is
    // closed, the library's connection (idle longer) is closed too.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    rondel::unique_fd other(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(other.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    const framing::Header ask = framing::encode(framing::request_header(0x7318, 2, false));
    std::uint8_t frame[18] = {};
    std::memcpy(frame, ask.data(), ask.size());
    ASSERT_EQ(send(other.get(), frame, sizeof frame, MSG_NOSIGNAL), ssize_t(sizeof frame));
    std::uint8_t reply[18];
    EXPECT_EQ(recv(other.get(), reply, sizeof reply, MSG_WAITALL), ssize_t(sizeof reply));
    pollfd p{other.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_EQ(recv(other.get(), reply, 1, 0), 0) << "closed at the idle bound";

    v = VERSION_NUM{};
    EXPECT_EQ(Varo_GetFirmwareVersion(&v), 0) << "on a new connection";
    EXPECT_EQ(v.HighVersion, 1);
    unsetenv("VARO_CARD");
    done = true;
    thread.join();
    EXPECT_EQ(messages, std::vector<std::string>{}) << "no line for a connection that asked";
    EXPECT_EQ(emulator.requests_served(), 3u);
    emulator.shut();
}

} // namespace
