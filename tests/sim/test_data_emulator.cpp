// The emulator's data path end to end, in a network namespace of the test's
// own: the emulator plays a scenario's stream, the card is set up through
// the library like any client does, and a UDP receiver on the interface's
// address sees what the host would. Needs root (CI runs as root).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <rondel/unique_fd.h>
#include <varo/lib.h>

#include "data/ip.h"
#include "data/mpe.h"
#include "emulator_process.h"
#include "mux/packetiser.h"
#include "net_namespace.h"
#include "schema_check.h"
#include "wire/client.h"

using namespace sim::data;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

namespace {

// Plays a small transport stream through the emulator and checks what comes out of its interface
// as UDP. items() feeds both make_stream(), which encodes and damages the items, and one_turn(),
// which predicts what gets through, so the two stay in step. The fixture writes stream and
// scenario to a temporary directory, starts the emulator and binds the receiver; the tests
// register PIDs, tune, and compare received texts and status counters. Order matters: the
// namespace comes before the emulator, the interface's address before bind, and the route before
// the first Varo_ call.
const Ipv4 card_ip{10, 77, 0, 2};
const Mac card_mac{0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65}; // the simulated card's own
const Mac other_mac{0x02, 0x00, 0x00, 0x00, 0x00, 0x07};

// The text is both the UDP payload and the key by which make_stream() and one_turn() pick the
// items to damage or leave out, so a changed text has to be followed up in both.
struct Item {
    std::string text;
    Ipv4 to;
    Mac mac;
};

// The stream: on PID 0x100 (registered, multiprotocol encapsulation) the
// items, one section per item; datagram "5" with a damaged CRC, "9" with a
// packet lost inside its section, "truncated" cut short, "scrambled" marked
// so. The same sections on PID 0x101 (never registered) and PID 0x200
// (registered as data streaming).
std::vector<Item> items() {
    std::vector<Item> out;
    for (int n = 1; n <= 12; ++n) out.push_back({std::to_string(n), card_ip, card_mac});
    // With 1001 bytes of text at 184 payload bytes a packet at the most, the section takes at
    // least six packets, enough for make_stream() to remove the third. The text no longer equals
    // "9", hence the prefix tests further down.
    out[8].text += std::string(1000, '.'); // "9": a section over several packets
    out.push_back({"other host", {10, 77, 0, 9}, card_mac});
    out.push_back({"foreign mac", card_ip, other_mac});
    out.push_back({"13", card_ip, card_mac});
    out.push_back({"truncated", card_ip, card_mac}); // a section whose datagram lacks its end
    out.push_back({"scrambled", card_ip, card_mac}); // packets marked scrambled
    return out;
}

Bytes make_stream() {
    std::vector<Bytes> p100, p101, p200;
    std::size_t index = 0;
    for (const Item &i : items()) {
        Bytes d = udp_datagram({10, 77, 0, 1}, 4000, i.to, 5000, Bytes(i.text.begin(), i.text.end()));
        // Cut before the section is encoded: the section is built around the short datagram, while
        // the IP header still claims three bytes more than follow. That makes it a length error
        // and not a CRC error.
        if (i.text == "truncated") d.resize(d.size() - 3);
        Bytes s = encode_datagram_section(d.data(), d.size(), i.mac, false, ethertype_ipv4);
        // This PID and 0x200 get their packets before the CRC damage, the gap and the scrambling
        // below, so those three affect PID 0x100 alone.
        Packetiser other(0x101, false, [&](const std::uint8_t *p) { p101.emplace_back(p, p + packet_size); });
        other.add(s);
        Packetiser streaming(0x200, false, [&](const std::uint8_t *p) { p200.emplace_back(p, p + packet_size); });
        streaming.add(s);
        if (i.text == "5") s[30] ^= 0x40; // CRC damage
        std::vector<Bytes> packets;
        Packetiser mine(0x100, false, [&](const std::uint8_t *p) { packets.emplace_back(p, p + packet_size); });
        mine.add(s);
        // Removing the packet leaves no gap in the numbers yet, since the renumbering below closes
        // it; the extra step of index after the loop makes the gap.
        if (i.text.rfind("9", 0) == 0) packets.erase(packets.begin() + 2); // continuity gap
        // The continuity counter runs on across sections: renumber.
        for (Bytes &p : packets) p[3] = std::uint8_t(0x10 | (index++ & 0x0F));
        // Comes after the renumbering, which assigns the whole of byte 3 and would wipe the mark.
        // 0x80 sets the upper scrambling bit and leaves the counter as it is.
        if (i.text == "scrambled")
            for (Bytes &p : packets) p[3] |= 0x80;
        // Leaves one counter value out, so the first packet after this section shows the jump: if
        // the section's last packet has 12, the next has 14.
        if (i.text.rfind("9", 0) == 0) ++index;
        p100.insert(p100.end(), packets.begin(), packets.end());
    }
    Bytes stream;
    // Takes the i-th packet of each list in turn. p200 needs no place in the bound: it is made
    // from the same sections as p101 and is as long.
    for (std::size_t i = 0; i < std::max(p100.size(), p101.size()); ++i)
        for (auto *list : {&p100, &p101, &p200})
            if (i < list->size()) stream.insert(stream.end(), (*list)[i].begin(), (*list)[i].end());
    return stream;
}

// What the receiver on 10.77.0.2:5000 gets in one turn of the stream.
std::vector<std::string> one_turn(bool mac_mode) {
    std::vector<std::string> out;
    for (const Item &i : items()) {
        if (i.text == "5" || i.text.rfind("9", 0) == 0 || i.text == "truncated" || i.text == "scrambled" ||
            i.to != card_ip)
            continue;
        // Without MAC mode a turn yields 12 texts: "1" to "12" less "5" and "9", then "foreign
        // mac" and "13". MAC mode takes "foreign mac" out and leaves 11.
        if (mac_mode && i.mac != card_mac) continue;
        out.push_back(i.text);
    }
    return out;
}

class DataPathEmulator : public ::testing::Test {
  protected:
    void SetUp() override {
        // Comes before the emulator is started, because a child process inherits the namespace and
        // creates its interface there. Where this is not possible the test is skipped, not failed.
        if (const std::string why = enter_own_network_namespace("the card's interface"); !why.empty())
            GTEST_SKIP() << why;
        char pattern[] = "/tmp/ovexsim-data-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        socket_ = dir_ + "/card.sock";
        const Bytes stream = make_stream();
        // The temporary is destroyed at the end of the statement, which closes the file before the
        // emulator reads it.
        std::ofstream(dir_ + "/stream.ts", std::ios::binary)
            .write(reinterpret_cast<const char *>(stream.data()), std::streamsize(stream.size()));
        std::ofstream(dir_ + "/scenario.json") << R"({"settle_ms": 50, "transponders": [
            {"downlink_frequency": 11725000, "symbol_rate": 27500, "polarization": "horizontal",
             "stream": "stream.ts", "bitrate": 2000000},
            {"downlink_frequency": 12110000, "symbol_rate": 27500, "polarization": "vertical"}]})";
        ASSERT_TRUE(emulator_.start(socket_, {"--tun", "--scenario", dir_ + "/scenario.json"})) << emulator_.errors();
        ASSERT_NE(if_nametoindex("ovexd"), 0u) << "no interface: " << emulator_.errors();
        ASSERT_TRUE(set_address("ovexd", "10.77.0.2")) << std::strerror(errno);

        receiver_.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5000);
        inet_pton(AF_INET, "10.77.0.2", &a.sin_addr);
        ASSERT_EQ(::bind(receiver_.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0) << std::strerror(errno);
        sim::route().socket = socket_;
    }
    void TearDown() override {
        sim::route() = sim::Route{};
        receiver_.reset();
        // TearDown also runs after a skipped SetUp; dir_ is then empty and there is no emulator to
        // stop and no file to delete.
        if (!dir_.empty()) {
            emulator_.stop();
            for (const char *f : {"/card.sock", "/scenario.json", "/stream.ts"}) std::remove((dir_ + f).c_str());
            ::rmdir(dir_.c_str());
        }
    }

    // Sets the card up as the daemon does, with the data PIDs given.
    void set_up_card(std::uint8_t filter, const std::vector<SETDATA_STRUCTURE> &pids) {
        ASSERT_EQ(Varo_OpenSystem(3), 0);
        ASSERT_EQ(Varo_SetIPAddress(IP_ADDRESS{10, 77, 0, 2}), 0);
        IP_OR_MAC_FILTERING mode = filter;
        ASSERT_EQ(Varo_SetIPorMACfiltering(&mode), 0);
        for (const SETDATA_STRUCTURE &p : pids) ASSERT_EQ(Varo_SetNetworkPID(p), 0);
    }
    // Tunes; true when the tuner locked.
    bool tune(std::uint32_t frequency, SIGNAL_TYPE polarization) {
        LNB_STRUCTURE lnb{};
        lnb.LocalOscillator = 10600000;
        lnb.SwitchOnOff = LNB_HIGH;
        TR_STRUCTURE tr{};
        tr.DownlinkFrequency = frequency;
        tr.SymbolRate = 27500;
        tr.SignalType = polarization;
        // The first samples may fall in the settling time.
        for (int i = 0; i < 10; ++i) {
            if (Varo_TunerLockTest(lnb, tr) == 1) return true;
        }
        return false;
    }

    // Payloads received until count have come or wait has passed with nothing new.
    std::vector<std::string> receive(std::size_t count, std::chrono::milliseconds wait) {
        std::vector<std::string> out;
        char buffer[2048];
        // The wait starts anew with each datagram, so it bounds the silence and not the whole
        // call. A large count with a short wait empties the socket; a count of 1 that comes back
        // empty proves silence.
        while (out.size() < count) {
            pollfd p{receiver_.get(), POLLIN, 0};
            if (::poll(&p, 1, int(wait.count())) <= 0) break;
            const ssize_t n = ::recv(receiver_.get(), buffer, sizeof buffer, 0);
            if (n < 0) break;
            out.emplace_back(buffer, std::size_t(n));
        }
        return out;
    }

    json status() {
        const ProgramRun r = run_program(OVEXSIM_EXE, {"--status", "--json", "--socket", socket_});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_SCHEMA_DOCUMENT(r.out, "ovexsim-status");
        return json::parse(r.out, nullptr, false);
    }

    EmulatorProcess emulator_;
    std::string dir_, socket_;
    rondel::unique_fd receiver_;
};

std::vector<std::string> repeated(const std::vector<std::string> &turn, int times) {
    std::vector<std::string> out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), turn.begin(), turn.end());
    return out;
}

} // namespace

TEST_F(DataPathEmulator, ReceiverGetsExactlyTheCardsDatagramsInOrderAndCountersShowEachLoss) {
    // Registered before tuning, so the stream's first datagram is already delivered and the
    // comparison can start at "1".
    set_up_card(0, {{0x100, 3, 0, 0, 0}, {0x200, 2, 0, 0, 0}});
    ASSERT_TRUE(tune(11725000, SIGNAL_HORIZONTAL)) << emulator_.errors();
    const auto turn = one_turn(false);
    EXPECT_EQ(receive(3 * turn.size(), std::chrono::milliseconds(2000)), repeated(turn, 3));

    const json s = status();
    ASSERT_TRUE(s["data"].is_object()) << s.dump();
    EXPECT_EQ(s["data"]["interface"], "ovexd");
    EXPECT_EQ(s["data"]["playing"], true);
    ASSERT_EQ(s["data"]["pids"].size(), 2u);
    const json &mpe = s["data"]["pids"][0];
    EXPECT_EQ(mpe["pid"], 0x100);
    // The stream plays on while the status is read; the added one allows for the turn under way,
    // which may have had its damage already.
    const std::uint64_t turns = s["data"]["turns"].get<std::uint64_t>() + 1;
    EXPECT_EQ(mpe["decoded"], true);
    // The damaged item lies ahead of "13", the last one delivered in a turn, so three received
    // turns mean at least three errors. The upper bound shows that one damaged section counts once
    // a turn.
    EXPECT_GE(mpe["crc_errors"].get<std::uint64_t>(), 3u);
    EXPECT_LE(mpe["crc_errors"].get<std::uint64_t>(), turns);
    EXPECT_GE(mpe["continuity_errors"].get<std::uint64_t>(), 3u);
    EXPECT_LE(mpe["continuity_errors"].get<std::uint64_t>(), turns);
    EXPECT_GE(mpe["filtered"].get<std::uint64_t>(), 3u) << "the other host's datagram, held back by IP";
    EXPECT_GE(mpe["rx_packets"].get<std::uint64_t>(), 3 * turn.size());
    // Every loss under one reason, and nothing else under "counters".
    const json &counters = mpe["counters"];
    std::vector<std::string> keys;
    for (auto it = counters.begin(); it != counters.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    // Compared as a whole list, so a counter added to the emulator has to be added here and, if it
    // is a loss, to one of the two sums below.
    EXPECT_EQ(keys, (std::vector<std::string>{"bytes", "continuity_errors", "crc_errors", "datagrams", "filtered",
                                              "length_errors", "multi_section", "not_decoded", "scrambled"}));
    EXPECT_FALSE(mpe.contains("dropped"));
    EXPECT_EQ(counters["datagrams"], mpe["rx_packets"]);
    EXPECT_EQ(counters["bytes"], mpe["rx_bytes"]);
    // The interface's words: damage under errors, what was left out under dropped.
    auto sum = [&](std::initializer_list<const char *> names) {
        std::uint64_t n = 0;
        for (const char *k : names) n += counters[k].get<std::uint64_t>();
        return n;
    };
    EXPECT_EQ(mpe["rx_errors"], sum({"crc_errors", "continuity_errors", "length_errors"}));
    EXPECT_EQ(mpe["rx_dropped"], sum({"filtered", "scrambled", "not_decoded"}));
    // The last items of the stream: the third turn may not have reached them yet.
    EXPECT_GE(counters["length_errors"].get<std::uint64_t>(), 2u) << "the truncated datagram, every turn";
    // Three CRC errors, three continuity errors and two length errors: 3 + 3 + 2 = 8.
    EXPECT_GE(mpe["rx_errors"].get<std::uint64_t>(), 8u);
    EXPECT_GE(counters["scrambled"].get<std::uint64_t>(), 2u) << "the scrambled section's packets, every turn";
    EXPECT_EQ(counters["crc_errors"], mpe["crc_errors"]);
    EXPECT_EQ(counters["continuity_errors"], mpe["continuity_errors"]);
    EXPECT_EQ(counters["filtered"], mpe["filtered"]);
    // Bytes count the IP headers too. The 12 texts of a turn come to 26 bytes, far under 12 * 20 =
    // 240, so a count of the payload alone would fail.
    EXPECT_GT(counters["bytes"].get<std::uint64_t>(), counters["datagrams"].get<std::uint64_t>() * 20);
    const json &streaming = s["data"]["pids"][1];
    EXPECT_EQ(streaming["pid"], 0x200);
    EXPECT_EQ(streaming["decoded"], false);
    EXPECT_GT(streaming["ts_packets"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(streaming["rx_packets"], 0u);
    EXPECT_EQ(streaming["rx_dropped"], streaming["ts_packets"]) << "what is not decoded is dropped";
    EXPECT_EQ(streaming["counters"]["not_decoded"], streaming["ts_packets"]);
    const ProgramRun text = run_program(OVEXSIM_EXE, {"--status", "--socket", socket_});
    EXPECT_NE(text.out.find("0x0200: "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("not decoded"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" packets ("), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" errors, "), std::string::npos) << text.out;
    EXPECT_NE(text.out.find(" dropped\n"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Data path:    interface ovexd, playing "), std::string::npos) << text.out;
}

TEST_F(DataPathEmulator, MacModeSelectsBySectionAddress) {
    set_up_card(1, {{0x100, 3, 0, 0, 0}});
    ASSERT_TRUE(tune(11725000, SIGNAL_HORIZONTAL));
    const auto turn = one_turn(true);
    // If both filters gave the same texts, the comparison below would pass in either mode and
    // prove nothing.
    ASSERT_NE(turn, one_turn(false));
    EXPECT_EQ(receive(2 * turn.size(), std::chrono::milliseconds(2000)), repeated(turn, 2));
}

TEST_F(DataPathEmulator, UnregisteredReleasedOrUnlockedDeliverNothing) {
    set_up_card(0, {{0x200, 2, 0, 0, 0}}); // only a PID this card does not decode
    ASSERT_TRUE(tune(11725000, SIGNAL_HORIZONTAL));
    EXPECT_TRUE(receive(1, std::chrono::milliseconds(400)).empty());
    EXPECT_GT(status()["data"]["bytes_played"].get<std::uint64_t>(), 0u) << "the stream plays all the same";

    ASSERT_EQ(Varo_SetNetworkPID(SETDATA_STRUCTURE{0x100, 3, 0, 0, 0}), 0);
    // Registered in the middle of a turn, so which three texts arrive is open and just their
    // number is checked.
    EXPECT_EQ(receive(3, std::chrono::milliseconds(2000)).size(), 3u);
    ASSERT_EQ(Varo_ReleaseNetworkPID(SETDATA_STRUCTURE{0x100, 3, 0, 0, 0}), 0);
    // What was written before the release may still be on its way; after that, nothing.
    receive(1000, std::chrono::milliseconds(50));
    EXPECT_TRUE(receive(1, std::chrono::milliseconds(400)).empty());

    // Registered again so that the silence after the next tuning comes from the lost lock and not
    // from a missing PID.
    ASSERT_EQ(Varo_SetNetworkPID(SETDATA_STRUCTURE{0x100, 3, 0, 0, 0}), 0);
    EXPECT_EQ(receive(3, std::chrono::milliseconds(2000)).size(), 3u);
    EXPECT_FALSE(tune(12500000, SIGNAL_HORIZONTAL)) << "no transponder there";
    receive(1000, std::chrono::milliseconds(50));
    EXPECT_TRUE(receive(1, std::chrono::milliseconds(400)).empty());
    EXPECT_EQ(status()["data"]["playing"], false);
    EXPECT_TRUE(tune(12110000, SIGNAL_VERTICAL)) << "locked, on a transponder without a stream";
    EXPECT_TRUE(receive(1, std::chrono::milliseconds(400)).empty());
}

TEST_F(DataPathEmulator, InterfaceIsRemovedAtExit) {
    EXPECT_EQ(emulator_.stop(), 0);
    EXPECT_EQ(if_nametoindex("ovexd"), 0u);
}
