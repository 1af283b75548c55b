// Program selection, audio and video control.
#include <array>
#include <cerrno>

#include "driver/brix.h"
#include "sim_fixture.h"

namespace {

// Drives the channel, audio and video control functions against a simulated card and checks both
// what they return and what request the card received. The card logs the code, length and payload
// of requests and can be told to refuse a code or to be absent, while the simulated clock records
// waits. Tables of function pointers let one test body cover several operations. The card and
// clock keep their state between table rows, so loops that count requests reset the card first.
// The Varo_ functions answer 0 for success and 1 for failure, whereas Brix_GetAudioControl answers
// 1 for success.
class Control : public SimTest {};

using ChannelOperation = int (*)(SETCHANNEL_STRUCTURE);

struct SelectionCase {
    const char *name;
    ChannelOperation operation;
    std::uint16_t code;
    // The exact waits, in microseconds, that the clock must record after an accepted request. An
    // empty list means the operation must not wait at all; selecting must wait once, for 10000,
    // which is 10 ms.
    std::vector<std::uint64_t> waits_after_success;
};

const SelectionCase selection_cases[] = {
    {"select", Varo_SetChannel, 0x7309, {10000}},
    {"release", Varo_StopChannel, 0x730A, {}},
};

struct PayloadCase {
    u16 video_pid;
    std::array<std::uint8_t, 2> video_bytes; // what the card must see at offset 0
};

// PID 0 must be sent as 0xFFFF, while the other values go out as given, low byte first: 0x0201
// becomes 01 02.
const PayloadCase payload_cases[] = {
    {0x0000, {0xFF, 0xFF}},
    {0x0201, {0x01, 0x02}},
    {0x1FFF, {0xFF, 0x1F}},
    {0xFFFF, {0xFF, 0xFF}},
};

TEST_F(Control, SelectionPayloadCarriesEveryFieldAndNeverVideoPidZero) {
    for (const SelectionCase &op : selection_cases) {
        for (const PayloadCase &c : payload_cases) {
            SCOPED_TRACE(std::string(op.name) + " video " + std::to_string(c.video_pid));
            card().reset();
            SETCHANNEL_STRUCTURE channel{c.video_pid, 0x0302, 0x0403, 0x0504, 0x0605, 0x0706};
            const SETCHANNEL_STRUCTURE before = channel;
            EXPECT_EQ(op.operation(channel), 0);

            ASSERT_EQ(card().log.size(), 1u);
            const sim::LoggedRequest &r = card().log[0];
            EXPECT_EQ(r.code, op.code);
            EXPECT_EQ(r.length, 12u);
            // The five fields after the video PID have two different bytes each, so a swapped
            // field or byte order shows up: 0x0302 must appear as 02 03 at offset 2.
            const std::vector<std::uint8_t> expected{
                c.video_bytes[0], c.video_bytes[1], 0x02, 0x03, 0x03, 0x04, 0x04, 0x05, 0x05, 0x06, 0x06, 0x07};
            EXPECT_EQ(r.payload, expected);
            EXPECT_EQ(bytes_of(channel), bytes_of(before));
        }
    }
}

TEST_F(Control, OnlyAnAcceptedSelectionWaitsAndItWaitsAfterTheRequest) {
    for (const SelectionCase &op : selection_cases) {
        for (bool refused : {false, true}) {
            SCOPED_TRACE(std::string(op.name) + (refused ? " refused" : " accepted"));
            card().reset();
            clock().waits_us.clear();
            std::size_t requests_at_wait = 0;
            // The hook samples the log at the moment of the wait. A count of 1 proves the request
            // had already gone out, and 0 means the hook never ran.
            clock().on_wait = [&](std::uint64_t) { requests_at_wait = card().log.size(); };
            if (refused) card().refuse(op.code, 1);

            EXPECT_EQ(op.operation(SETCHANNEL_STRUCTURE{0x100, 0x101, 0x100, 1, 1, 0x20}), refused ? 1 : 0);
            EXPECT_EQ(card().log.size(), 1u);
            if (refused) {
                EXPECT_TRUE(clock().waits_us.empty());
            } else {
                EXPECT_EQ(clock().waits_us, op.waits_after_success);
                EXPECT_EQ(requests_at_wait, op.waits_after_success.empty() ? 0u : 1u);
            }
            // The hook refers to a local variable of this loop pass, so it must be removed before
            // that variable goes out of scope.
            clock().on_wait = nullptr;
        }
    }
}

TEST_F(Control, SelectionStateReachesTheCard) {
    EXPECT_EQ(Varo_SetChannel({0, 0x0101, 0x0100, 7, 3, 0x0020}), 0);
    // This has to stop the test on failure, because the next lines dereference the optional.
    ASSERT_TRUE(card().program.has_value());
    EXPECT_EQ(card().program->bytes()[0], 0xFF);
    EXPECT_EQ(card().program->bytes()[1], 0xFF);
    EXPECT_EQ(Varo_StopChannel({0, 0x0101, 0x0100, 7, 3, 0x0020}), 0);
    EXPECT_FALSE(card().program.has_value());
}

struct AudioPidCase {
    u16 pid;
    bool sent;
};

// The rows sit on both sides of each limit: 0 and 1 at the bottom, 8190 and 8191 at the top.
const AudioPidCase audio_pid_cases[] = {
    {0, false}, {1, true}, {0x0100, true}, {8190, true}, {8191, false}, {0xFFFF, false},
};

TEST_F(Control, AudioPidOutsideOneTo8190IsRefusedWithoutARequest) {
    for (const AudioPidCase &c : audio_pid_cases) {
        SCOPED_TRACE(c.pid);
        card().reset();
        EXPECT_EQ(Varo_SetAudioChannel(c.pid), c.sent ? 0 : 1);
        if (c.sent) {
            ASSERT_EQ(card().log.size(), 1u);
            EXPECT_EQ(card().log[0].code, 0x730B);
            EXPECT_EQ(card().log[0].payload, bytes_of(c.pid));
            EXPECT_EQ(card().audio_pid, c.pid);
        } else {
            EXPECT_TRUE(card().log.empty());
        }
    }
}

TEST_F(Control, AudioControlGoesOutUnchangedAndComesBack) {
    EXPECT_EQ(Varo_SetAudioControl({255, 1, 7}), 0);
    ASSERT_EQ(card().log.size(), 1u);
    EXPECT_EQ(card().log[0].code, 0x7314);
    EXPECT_EQ(card().log[0].payload, (std::vector<std::uint8_t>{255, 1, 7}));

    AUDIO_CONTROL read{0, 0, 0};
    EXPECT_EQ(Brix_GetAudioControl(0, &read), 1);
    EXPECT_EQ(bytes_of(read), (std::vector<std::uint8_t>{255, 1, 7}));
    EXPECT_EQ(card().log.back().code, 0x7315);
}

TEST_F(Control, VideoModeLandsInTheCallersByte) {
    for (std::uint8_t mode : {std::uint8_t{PAL_MODE}, std::uint8_t{NTSC_MODE}, std::uint8_t{0xA5}}) {
        card().video_mode = mode;
        // The start value differs from 0xA5, so a call that succeeds without storing anything is
        // noticed. 0xA5 itself shows that the card's byte is passed on without being mapped to a
        // known mode.
        VIDEO_MODE got = 0x5A;
        EXPECT_EQ(Varo_GetVideoMode(&got), 0);
        EXPECT_EQ(got, mode);
    }
    EXPECT_EQ(card().log.back().code, 0x7311);
    EXPECT_EQ(card().log.back().length, 1u);
}

// Every operation fails with exactly 1 when the card refuses or is absent.
struct FailureCase {
    const char *name;
    std::uint16_t code;
    int (*call)();
};

// The audio PID 0x44 lies within 1 to 8190, so that row gets past the range check and its failure
// really comes from the card.
const FailureCase failure_cases[] = {
    {"SetChannel", 0x7309,
     [] {
         return Varo_SetChannel({1, 2, 3, 4, 5, 6});
     }},
    {"StopChannel", 0x730A,
     [] {
         return Varo_StopChannel({1, 2, 3, 4, 5, 6});
     }},
    {"SetAudioChannel", 0x730B, [] { return Varo_SetAudioChannel(0x44); }},
    {"SetAudioControl", 0x7314,
     [] {
         return Varo_SetAudioControl({1, 2, 3});
     }},
    {"GetVideoMode", 0x7311,
     [] {
         VIDEO_MODE m = 0;
         return Varo_GetVideoMode(&m);
     }},
};

TEST_F(Control, RefusedOrAbsentCardGivesExactlyOne) {
    for (const FailureCase &c : failure_cases) {
        SCOPED_TRACE(c.name);
        card().reset();
        card().refuse(c.code, 1);
        errno = 0;
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(errno, EIO); // the driver's own error reaches the caller
        EXPECT_EQ(card().log.size(), 1u);

        // Besides clearing the log and the refusal, reset must make the card present again, since
        // the next row expects EIO and not ENODEV.
        card().reset();
        card().present = false;
        errno = 0;
        EXPECT_EQ(c.call(), 1);
        EXPECT_EQ(errno, ENODEV); // what tells a caller that there is no card
    }
    // The clock is not cleared inside the loop, so this covers the failed SetChannel calls, which
    // would have waited had they succeeded.
    EXPECT_TRUE(clock().waits_us.empty());
}

TEST_F(Control, RemoteControlQueryReachesNoDriver) {
    EXPECT_EQ(Brix_GetRemoconData(), 1);
    EXPECT_EQ(Brix_GetRemoconData(), 1);
    // The answer is the same with and without a card, and no request is logged in either state.
    card().present = false;
    EXPECT_EQ(Brix_GetRemoconData(), 1);
    EXPECT_TRUE(card().log.empty());
}

} // namespace
