// Opening and closing the card system: the open mode (low byte), the lists it
// resets and frees, and the mode the driver receives with (un)registration.
#include "database/channels.h"
#include "database/favorites.h"
#include "database/transponders.h"
#include "driver/system.h"
#include "sim_fixture.h"

namespace {

// The request codes by which the tests pick requests out of the card's log and choose which one
// the card refuses.
constexpr std::uint16_t RegisterApp = 0x731A, UnRegisterApp = 0x731B;

// Empties both lists before and after a test, because they are global to the library and outlive
// the fixture.
class System : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        ASSERT_EQ(TR_FreeQueue(), 1);
        ASSERT_EQ(FA_FreeQueue(), 1);
        // The flag survives a close, so without this a test would inherit the mode of the one
        // before it.
        OpenFlag = 0;
    }
    void TearDown() override {
        // EXPECT instead of ASSERT, so that a failure here still lets the base class tear down.
        EXPECT_EQ(TR_FreeQueue(), 1);
        EXPECT_EQ(FA_FreeQueue(), 1);
        SimTest::TearDown();
    }
    /// One transponder with a program and a data channel.
    void fill_transponders() {
        // The channel adds below address transponder 1, which is right only when the list was
        // empty before.
        TR_STRUCTURE t{0, 11000000, 27500, SIGNAL_HORIZONTAL, 1};
        ASSERT_EQ(TR_AddQueue(&t), 1);
        TVPROGRAM_STRUCTURE p{};
        ASSERT_EQ(CH_AddQueue(1, &p), 1);
        DATAPROGRAM_STRUCTURE d{};
        ASSERT_EQ(DT_AddQueue(1, &d), 1);
    }
    /// That, and one favorite.
    void fill_lists() {
        fill_transponders();
        FAVORITE_STRUCTURE f{};
        ASSERT_EQ(FA_AddQueue(&f), 1);
    }
    /// The one payload of code in the log.
    sim::Bytes payload(std::uint16_t code) {
        auto requests = card().requests(code);
        EXPECT_EQ(requests.size(), 1u);
        // EXPECT does not leave the function, so this keeps a missing request from being indexed;
        // the empty result then fails the caller's comparison.
        if (requests.empty()) return {};
        EXPECT_EQ(requests[0].length, 4u);
        return requests[0].payload;
    }
};

struct ModeCase {
    int mode;
    // The low byte of mode: 259 is 0x103 and gives 3, 0x7FFFFF00 gives 0.
    u8 flag;
    u32 transponders_after_open, favorites_after_open;
    u32 transponders_after_close, favorites_after_close;
};

// Modes 1 and 3 empty the transponder list on open and again on close. The favorites go only on
// close, and only in mode 1.
const ModeCase mode_cases[] = {
    {1, 1, 0, 1, 0, 0},          {3, 3, 0, 1, 0, 1},
    {2, 2, 1, 1, 1, 1},          {259, 3, 0, 1, 0, 1}, // only the low byte counts
    {0x7FFFFF00, 0, 1, 1, 1, 1},
};

TEST_F(System, OpenModeDecidesTheListsAndReachesTheDriver) {
    for (const ModeCase &c : mode_cases) {
        SCOPED_TRACE(c.mode);
        card().reset();
        ASSERT_EQ(TR_FreeQueue(), 1);
        ASSERT_EQ(FA_FreeQueue(), 1);
        fill_lists();
        ASSERT_EQ(Varo_OpenSystem(c.mode), 0);
        EXPECT_EQ(OpenFlag, c.flag);
        EXPECT_EQ(Varo_GetNumOfTransponder(), c.transponders_after_open);
        EXPECT_EQ(Varo_GetNumOfFavorite(), c.favorites_after_open);
        // The flag travels as a four-byte little-endian integer.
        EXPECT_EQ(payload(RegisterApp), (sim::Bytes{c.flag, 0, 0, 0}));
        EXPECT_EQ(card().registered_mode, c.flag);

        // Where open kept the transponder, adding the same one again would be refused as a
        // duplicate.
        if (c.transponders_after_open == 0) fill_transponders(); // something for close to free
        EXPECT_EQ(Varo_StopSystem(), 0);
        ASSERT_EQ(Varo_CloseSystem(), 0);
        EXPECT_EQ(Varo_GetNumOfTransponder(), c.transponders_after_close);
        EXPECT_EQ(Varo_GetNumOfFavorite(), c.favorites_after_close);
        EXPECT_EQ(payload(UnRegisterApp), (sim::Bytes{c.flag, 0, 0, 0}));
        EXPECT_FALSE(card().registered_mode.has_value());
        EXPECT_EQ(OpenFlag, c.flag); // kept after close
    }
}

TEST_F(System, CloseWithoutOpenFreesNothingAndSendsModeZero) {
    fill_lists();
    ASSERT_EQ(Varo_CloseSystem(), 0);
    EXPECT_EQ(Varo_GetNumOfTransponder(), 1u);
    EXPECT_EQ(Varo_GetNumOfFavorite(), 1u);
    EXPECT_EQ(card().unregistrations, (std::vector<std::uint32_t>{0}));
}

TEST_F(System, RefusedRegistrationFailsButKeepsTheModeAndTheEmptiedList) {
    fill_lists();
    card().refuse(RegisterApp, 1);
    EXPECT_EQ(Varo_OpenSystem(3), 1);
    EXPECT_EQ(OpenFlag, 3);
    EXPECT_EQ(Varo_GetNumOfTransponder(), 0u);
    // Refilled so that the freeing done by the refused close can be seen.
    fill_transponders();
    card().refuse(UnRegisterApp, 1);
    EXPECT_EQ(Varo_CloseSystem(), 1);
    EXPECT_EQ(Varo_GetNumOfTransponder(), 0u); // freed before the request
}

TEST_F(System, AbsentCardFailsOpenAndCloseButNotStartAndStop) {
    card().present = false;
    EXPECT_EQ(Varo_OpenSystem(1), 1);
    EXPECT_EQ(Varo_StartSystem(), 0);
    EXPECT_EQ(Varo_StopSystem(), 0);
    EXPECT_EQ(Varo_CloseSystem(), 1);
    EXPECT_TRUE(card().registrations.empty());
}

} // namespace
