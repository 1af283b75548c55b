// The request channel, the access guard and the version queries.

#include "driver/brix.h"
#include "driver/channel.h"
#include "sim_fixture.h"
#include "sys/sleep.h"

namespace {

using VersionQuery = int (*)(P_VERSION_NUM);

// Pairs a query with the command code it must send and, through a pointer to member, the two reply
// bytes of the simulated card, so one loop can test both queries.
struct VersionCase {
    const char *name;
    VersionQuery query;
    std::uint16_t code;
    std::array<std::uint8_t, 2> sim::Card::*reply;
};

const VersionCase version_cases[] = {
    {"firmware", Varo_GetFirmwareVersion, 0x7318, &sim::Card::firmware_version},
    {"driver", Varo_GetDriverVersion, 0x7319, &sim::Card::driver_version},
};

class Channel : public SimTest {};

TEST_F(Channel, VersionRepliesLandInTheCallersRecord) {
    for (const VersionCase &c : version_cases) {
        SCOPED_TRACE(c.name);
        // Without a reset each round, the second query would find the first one's entry in the
        // log, and both the size of 1 and log[0] would be wrong.
        card().reset();
        card().*c.reply = {7, 42};
        VERSION_NUM v{0, 0};
        EXPECT_EQ(c.query(&v), 0);
        EXPECT_EQ(v.HighVersion, 7);
        EXPECT_EQ(v.LowVersion, 42);
        ASSERT_EQ(card().log.size(), 1u);
        EXPECT_EQ(card().log[0].code, c.code);
        EXPECT_EQ(card().log[0].length, 2u);
    }
}

TEST_F(Channel, AbsentInterfaceFailsAndLeavesTheRecordAlone) {
    card().present = false;
    for (const VersionCase &c : version_cases) {
        SCOPED_TRACE(c.name);
        // Two different fill values, so that swapped bytes show up as well as overwritten ones.
        VERSION_NUM v{0xAA, 0x55};
        EXPECT_EQ(c.query(&v), 1);
        EXPECT_EQ(v.HighVersion, 0xAA);
        EXPECT_EQ(v.LowVersion, 0x55);
    }
}

TEST_F(Channel, AbsentInterfaceOnTheRealKernel) {
    // No interposer: the request goes to this machine's kernel, which has no "ovexd".
    if (over_socket()) GTEST_SKIP() << "the ioctl's own path";
    sim::set_interposer(false);
    for (const VersionCase &c : version_cases) {
        SCOPED_TRACE(c.name);
        VERSION_NUM v{0xAA, 0x55};
        EXPECT_EQ(c.query(&v), 1);
        EXPECT_EQ(v.HighVersion, 0xAA);
        EXPECT_EQ(v.LowVersion, 0x55);
    }
    // The simulated card saw no request, so the failures above did not come from it.
    EXPECT_TRUE(card().log.empty());
}

TEST_F(Channel, RefusedRequestIsAFailureOnBothLayers) {
    // The refusal starts with the second 0x7318 request: the first query returns 0, the second
    // fails through Varo and the third through Brix.
    card().refuse(0x7318, 2);
    VERSION_NUM v{0, 0};
    EXPECT_EQ(Varo_GetFirmwareVersion(&v), 0);
    v = {9, 9};
    EXPECT_EQ(Varo_GetFirmwareVersion(&v), 1);
    EXPECT_EQ(Brix_GetFirmwareVersion(varo_open(ovexnode, 0), &v), 1);
}

TEST_F(Channel, PayloadlessRequestCarriesLengthZeroAndNullBuffer) {
    std::uint8_t decoy[16] = {};
    // The decoy is a real buffer, yet the card must see a null one: for a command of length zero
    // the caller's pointer is dropped, not passed on.
    EXPECT_EQ(brix_request(0, cmd::ReleaseAllNetworkPID, decoy), 1);
    ASSERT_EQ(card().log.size(), 1u);
    EXPECT_EQ(card().log[0].code, 0x730E);
    EXPECT_EQ(card().log[0].length, 0u);
    EXPECT_TRUE(card().log[0].null_buffer);
}

TEST_F(Channel, VaroIoctlStoresTheCommandInTheBlock) {
    VERSION_NUM v{};
    // Command starts as 0, so the 0x7319 found afterwards can only come from the argument of
    // varo_ioctl.
    DRIVER_REQUEST request{0, 2, &v};
    EXPECT_GE(varo_ioctl(0, 0x7319, &request), 0);
    EXPECT_EQ(request.Command, 0x7319);
    EXPECT_EQ(v.HighVersion, 2);
}

TEST_F(Channel, ManyRequestsLeaveNoDescriptorOpen) {
    int before = open_descriptors();
    VERSION_NUM v{};
    card().present = false; // failures must close their socket too
    for (int i = 0; i < 500; ++i) Varo_GetDriverVersion(&v);
    card().present = true;
    for (int i = 0; i < 500; ++i) ASSERT_EQ(Varo_GetDriverVersion(&v), 0);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Channel, EachRequestUsesASocketOfItsOwn) {
    VERSION_NUM v{};
    Varo_GetFirmwareVersion(&v);
    Varo_GetDriverVersion(&v);
    EXPECT_EQ(card().log.size(), 2u);
    // A descriptor left open between requests would show here.
    int before = open_descriptors();
    Varo_GetDriverVersion(&v);
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Channel, HandleAndGuardShapes) {
    EXPECT_EQ(ovexnode, 0);
    EXPECT_EQ(varo_open(ovexnode, 0), 0);
    // The handle is 0 whatever the arguments, and closing accepts numbers that were never handed
    // out.
    EXPECT_EQ(varo_open(5, 123), 0);
    EXPECT_EQ(varo_close(0), 0);
    EXPECT_EQ(varo_close(-7), 0);
    EXPECT_EQ(wait_access(), 1);
    EXPECT_EQ(wait_access(), 1); // never blocks, nothing held
    clean_access();
    EXPECT_TRUE(card().log.empty());
}

TEST_F(Channel, EveryCommandOfTheTableIsAcceptedWithItsLength) {
    // The card keeps its own view of the commands; the two must agree.
    alignas(8) static std::uint8_t buffer[44168];
    for (const Command &c : command_table) {
        SCOPED_TRACE(c.code);
        std::memset(buffer, 0, sizeof buffer);
        // The call announces c.length bytes at buffer, so no table entry may be longer than its
        // 44168 bytes.
        EXPECT_GE(brix_send(0, c, buffer, c.length), 0);
        EXPECT_EQ(card().log.back().length, c.length);
    }
    EXPECT_EQ(card().log.size(), std::size(command_table));
}

TEST_F(Channel, WrongLengthIsRefusedByTheDriver) {
    std::uint8_t buffer[32] = {};
    EXPECT_EQ(brix_send(0, cmd::GetFirmwareVersion, buffer, 3), -1);
    EXPECT_EQ(card().log.back().result, -EINVAL);
    EXPECT_EQ(brix_send(0, cmd::SetNetworkPID, buffer, 9), -1);
    // One byte is accepted here, so not every command insists on one exact length; the version
    // query above takes 2 bytes and refuses 3.
    EXPECT_EQ(brix_send(0, cmd::WriteFirmData, buffer, 1), 0);
}

TEST_F(Channel, SleepWaitsInMilliseconds) {
    Sleep(50);
    Sleep(0);
    Sleep(5000);
    // Each wait is recorded in microseconds, 50 * 1000 = 50000, and a wait of zero is still passed
    // on, not skipped.
    EXPECT_EQ(clock().waits_us, (std::vector<std::uint64_t>{50000, 0, 5000000}));
}

} // namespace
