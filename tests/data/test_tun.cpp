// The card's interface in a network namespace of the test's own: datagrams
// decapsulated from a stream reach a UDP receiver on the interface's address
// as the host would see them from the real card. Needs root (CI runs as root).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rondel/unique_fd.h>

#include "data/decap.h"
#include "data/ip.h"
#include "data/mpe.h"
#include "data/tun.h"
#include "mux/packetiser.h"

using namespace sim::data;
using Bytes = std::vector<std::uint8_t>;

namespace {

const Ipv4 card_ip{10, 77, 0, 2};
const Mac card_mac{0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65};

bool set_address(const char *name, const char *address, const char *mask) {
    rondel::unique_fd s(::socket(AF_INET, SOCK_DGRAM, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, address, &sin->sin_addr);
    if (::ioctl(s.get(), SIOCSIFADDR, &ifr) != 0) return false;
    inet_pton(AF_INET, mask, &sin->sin_addr);
    return ::ioctl(s.get(), SIOCSIFNETMASK, &ifr) == 0;
}

bool interface_exists(const char *name) { return if_nametoindex(name) != 0; }

class TunNamespace : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace and a TUN interface";
        if (::unshare(CLONE_NEWNET) != 0) GTEST_SKIP() << "cannot create a network namespace: " << std::strerror(errno);
        std::string error;
        tun = Tun::open("ovexd", error);
        ASSERT_TRUE(tun) << error;
        ASSERT_TRUE(set_address("ovexd", "10.77.0.2", "255.255.255.0")) << std::strerror(errno);
        receiver.reset(::socket(AF_INET, SOCK_DGRAM, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5000);
        ASSERT_EQ(::bind(receiver.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
        ip_mreqn group{};
        inet_pton(AF_INET, "239.1.2.3", &group.imr_multiaddr);
        group.imr_ifindex = static_cast<int>(if_nametoindex("ovexd"));
        ASSERT_EQ(::setsockopt(receiver.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group), 0)
            << std::strerror(errno);
        timeval wait{0, 300000};
        ::setsockopt(receiver.get(), SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    }

    // Every payload the receiver gets until it has been quiet for a while.
    std::vector<std::string> received() {
        std::vector<std::string> out;
        char buffer[2048];
        for (;;) {
            const ssize_t n = ::recv(receiver.get(), buffer, sizeof buffer, 0);
            if (n < 0) break;
            out.emplace_back(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    std::unique_ptr<Tun> tun;
    rondel::unique_fd receiver;
};

Bytes datagram(const Ipv4 &to, const std::string &text) {
    return udp_datagram({10, 77, 0, 1}, 4000, to, 5000, Bytes(text.begin(), text.end()));
}

} // namespace

TEST_F(TunNamespace, ReceiverGetsExactlyTheCardsDatagramsInOrder) {
    struct Item {
        Ipv4 to;
        Mac mac;
        std::string text;
    };
    const std::vector<Item> items = {
        {card_ip, card_mac, "one"},
        {{10, 77, 0, 9}, card_mac, "to another host"},
        {{239, 1, 2, 3}, multicast_mac({239, 1, 2, 3}), "two (multicast)"},
        {card_ip, {0x02, 0, 0, 0, 0, 1}, "three"},
        {card_ip, card_mac, std::string(1400, 'x')},
    };
    std::vector<Bytes> sections;
    for (const Item &i : items) {
        const Bytes d = datagram(i.to, i.text);
        sections.push_back(encode_datagram_section(d.data(), d.size(), i.mac, false, ethertype_ipv4));
    }
    const Bytes stream = packetise(0x100, sections);
    const Bytes unregistered = packetise(0x101, sections);

    for (std::uint8_t mode : {std::uint8_t{0}, std::uint8_t{1}}) {
        SCOPED_TRACE(mode == 0 ? "IP filter" : "MAC filter");
        Decapsulator decap([&](const std::uint8_t *d, std::size_t n) { EXPECT_TRUE(tun->write(d, n)); });
        decap.set_filter({mode, card_ip, card_mac});
        decap.add_pid(0x100, 3);
        decap.feed(unregistered.data(), unregistered.size());
        decap.feed(stream.data(), stream.size());
        decap.finish();
        const std::vector<std::string> want =
            mode == 0 ? std::vector<std::string>{"one", "two (multicast)", "three", std::string(1400, 'x')}
                      // By MAC: the other host's datagram carries the card's MAC, "three" does not.
                      : std::vector<std::string>{"one", "two (multicast)", std::string(1400, 'x')};
        EXPECT_EQ(received(), want);
        // One held back either way: the other host's datagram by IP, "three" by MAC (the other
        // host's datagram then reaches the interface, and the host does not take it as its own).
        EXPECT_EQ(decap.status().at(0).counters.filtered, 1u);
        EXPECT_EQ(decap.status().at(0).counters.datagrams, 4u);
    }
}

TEST_F(TunNamespace, InterfaceGoesAwayWithTheEmulator) {
    ASSERT_TRUE(interface_exists("ovexd"));
    tun.reset();
    EXPECT_FALSE(interface_exists("ovexd"));
    std::string error;
    auto second = Tun::open("ovexd", error);
    EXPECT_TRUE(second) << error;
}

TEST(TunWithoutRight, SaysWhyInOneLine) {
    if (::geteuid() == 0) GTEST_SKIP() << "runs without root only";
    std::string error;
    EXPECT_FALSE(Tun::open("ovexd", error));
    EXPECT_NE(error.find("cannot create interface ovexd"), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
}
