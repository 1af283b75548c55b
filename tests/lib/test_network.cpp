// Data PIDs, IP address, filter mode and MAC address requests.
#include <functional>
#include <vector>

#include <varo/lib.h>

#include "sim_fixture.h"

namespace {

// The record is five 16-bit values in this order, which makes the 10-byte payload the tests
// expect. A test names just the fields it cares about.
SETDATA_STRUCTURE data_pid(u16 pid, u16 encapsulation = 1, u16 transport = 0, u16 program = 0, u16 pmt = 0) {
    return SETDATA_STRUCTURE{pid, encapsulation, transport, program, pmt};
}

// A library call and the single request it should cause.
struct RequestCase {
    const char *name;
    std::function<int()> call;
    std::uint16_t code;
    std::uint32_t length;
    std::vector<std::uint8_t> payload; // empty: no payload, null buffer
};

// Adds nothing to SimTest. It gives these tests a suite name and a simulated card.
class Network : public SimTest {};

// Values travel low byte first, so PID 0x1FFF arrives as FF 1F. The library forwards out-of-range
// values as they are: PID 0x2000, one above the 13-bit maximum, and filter mode 2 both reach the
// card.
TEST_F(Network, EachRequestSendsItsPayloadUnchanged) {
    const RequestCase cases[] = {
        {"PID 0x1FFF",
         [] { return Varo_SetNetworkPID(data_pid(0x1FFF, 2, 0x0102, 0x0304, 0x0506)); },
         0x730C,
         10,
         {0xFF, 0x1F, 0x02, 0x00, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05}},
        {"PID 0x2000 is not refused",
         [] { return Varo_SetNetworkPID(data_pid(0x2000, 0xFFFF)); },
         0x730C,
         10,
         {0x00, 0x20, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
        {"release",
         [] { return Varo_ReleaseNetworkPID(data_pid(0x1FFF, 2, 0x0102, 0x0304, 0x0506)); },
         0x730D,
         10,
         {0xFF, 0x1F, 0x02, 0x00, 0x02, 0x01, 0x04, 0x03, 0x06, 0x05}},
        {"release all", [] { return Varo_ReleaseAllNetworkPID(); }, 0x730E, 0, {}},
        {"IP 192.168.1.2",
         [] {
             return Varo_SetIPAddress(IP_ADDRESS{192, 168, 1, 2});
         },
         0x730F,
         4,
         {192, 168, 1, 2}},
        {"filter by IP",
         [] {
             // The mode is passed by pointer, so each filter case needs a local variable for the
             // length of the call.
             IP_OR_MAC_FILTERING m = 0;
             return Varo_SetIPorMACfiltering(&m);
         },
         0x7317,
         1,
         {0}},
        {"filter by MAC",
         [] {
             IP_OR_MAC_FILTERING m = 1;
             return Varo_SetIPorMACfiltering(&m);
         },
         0x7317,
         1,
         {1}},
        {"filter byte 2 is not refused",
         [] {
             IP_OR_MAC_FILTERING m = 2;
             return Varo_SetIPorMACfiltering(&m);
         },
         0x7317,
         1,
         {2}},
        {"register MAC address", [] { return Varo_RegisterMACAddr(); }, 0x7321, 0, {}},
    };
    for (const RequestCase &c : cases) {
        SCOPED_TRACE(c.name);
        card().reset();
        // The earlier registration uses the same PID but other values in the remaining fields, so
        // the card matches a release by its PID. Its log entry is cleared so that the release is
        // the one request counted below.
        if (c.code == 0x730D) { // the card answers a release only for a PID it holds
            Varo_SetNetworkPID(data_pid(0x1FFF));
            card().log.clear();
        }
        EXPECT_EQ(c.call(), 0);
        ASSERT_EQ(card().log.size(), 1u);
        const sim::LoggedRequest &r = card().log[0];
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.length, c.length);
        // A request without data must pass a null buffer, not a pointer with length 0.
        EXPECT_EQ(r.null_buffer, c.payload.empty());
        EXPECT_EQ(r.payload, c.payload);
    }
}

// Runs each operation twice, once refused by the card and once with the card absent. Both must
// return 1 after a single attempt, without a retry.
TEST_F(Network, EachOperationReportsARefusal) {
    const std::function<int()> calls[] = {
        [] { return Varo_SetNetworkPID(data_pid(0x100)); },
        [] { return Varo_ReleaseNetworkPID(data_pid(0x100)); },
        [] { return Varo_ReleaseAllNetworkPID(); },
        [] {
            return Varo_SetIPAddress(IP_ADDRESS{10, 20, 30, 40});
        },
        [] {
            MAC_ADDRESS m{};
            return Varo_GetMacAddress(&m);
        },
        [] {
            IP_OR_MAC_FILTERING m = 1;
            return Varo_SetIPorMACfiltering(&m);
        },
        [] { return Varo_RegisterMACAddr(); },
    };
    // All codes are refused in the first round, so the loop need not know which code belongs to
    // which call.
    for (bool absent : {false, true}) {
        int i = 0;
        for (const auto &call : calls) {
            SCOPED_TRACE(testing::Message() << "operation " << i++ << (absent ? " absent" : " refused"));
            card().reset();
            if (absent) card().present = false;
            else
                for (std::uint16_t code :
                     std::initializer_list<std::uint16_t>{0x730C, 0x730D, 0x730E, 0x730F, 0x7310, 0x7317, 0x7321})
                    card().refuse(code, 1);
            EXPECT_EQ(call(), 1);
            // An attempt on an absent card is logged as well, so the same count holds in both
            // rounds.
            EXPECT_EQ(card().log.size(), 1u);
        }
    }
}

TEST_F(Network, MacAddressLandsInTheCallersRecord) {
    // Six different bytes, so a swapped or shifted copy would show. They must arrive in the order
    // the card holds them.
    card().mac = {0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65};
    MAC_ADDRESS m{};
    ASSERT_EQ(Varo_GetMacAddress(&m), 0);
    EXPECT_EQ(bytes_of(m), (std::vector<std::uint8_t>{0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65}));
    ASSERT_EQ(card().log.size(), 1u);
    EXPECT_EQ(card().log[0].code, 0x7310);
    EXPECT_EQ(card().log[0].length, 6u);

    // The first request succeeded above, so this refuses the second one.
    card().refuse(0x7310, 2);
    MAC_ADDRESS untouched{1, 2, 3, 4, 5, 6};
    EXPECT_EQ(Varo_GetMacAddress(&untouched), 1);
    // A refused request must leave the caller's address as it was, not cleared or partly written.
    EXPECT_EQ(bytes_of(untouched), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6}));
}

TEST_F(Network, SettingsReachTheCardState) {
    EXPECT_EQ(Varo_SetIPAddress(IP_ADDRESS{10, 20, 30, 40}), 0);
    IP_OR_MAC_FILTERING mode = 1;
    EXPECT_EQ(Varo_SetIPorMACfiltering(&mode), 0);
    EXPECT_EQ(mode, 1); // only read
    EXPECT_EQ(card().ip_address, (std::array<std::uint8_t, 4>{10, 20, 30, 40}));
    // The card's mode is optional, so this tells a mode that was set from one that never was.
    EXPECT_EQ(card().filter_mode, std::optional<std::uint8_t>(1));
    EXPECT_EQ(Varo_RegisterMACAddr(), 0);
    EXPECT_TRUE(card().mac_registered);
}

// The library does not look for duplicates: the second call sends its own request and the card
// ends up holding two registrations.
TEST_F(Network, SamePidTwiceSendsTwoIdenticalRequests) {
    EXPECT_EQ(Varo_SetNetworkPID(data_pid(0x0100, 3)), 0);
    EXPECT_EQ(Varo_SetNetworkPID(data_pid(0x0100, 3)), 0);
    auto sent = card().requests(0x730C);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, sent[1].payload);
    EXPECT_EQ(card().network_pids.size(), 2u);
}

TEST_F(Network, FailedRegistrationKeepsTheEarlierOnes) {
    // Lets the first registration through and refuses the second.
    card().refuse(0x730C, 2);
    EXPECT_EQ(Varo_SetNetworkPID(data_pid(0x0100)), 0);
    EXPECT_EQ(Varo_SetNetworkPID(data_pid(0x0200)), 1);
    ASSERT_EQ(card().network_pids.size(), 1u);
    // The stored record starts with the PID, low byte first, so 0x0100 is held as 00 01. This
    // shows that it was the first registration that survived.
    EXPECT_EQ(card().network_pids[0].bytes()[0], 0x00);
    EXPECT_EQ(card().network_pids[0].bytes()[1], 0x01);
    EXPECT_EQ(card().requests(0x730D).size(), 0u); // nothing undone
    // The one that was kept can still be released in the normal way.
    EXPECT_EQ(Varo_ReleaseAllNetworkPID(), 0);
    EXPECT_TRUE(card().network_pids.empty());
}

} // namespace
