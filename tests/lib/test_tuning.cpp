// Tuner setting, lock test, status decoding and the LNB state.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "api/tuning.h"
#include "database/transponders.h"
#include "driver/brix.h"
#include "driver/channel.h"
#include "driver/tuning.h"
#include "sim_fixture.h"

namespace {

using Status = std::array<std::uint8_t, 8>;
using Setting = std::array<std::uint8_t, 20>;

// The first four bytes are lock flags and the last two the raw error count. Here 0x0008 is a
// usable reading.
constexpr Status locked{1, 1, 1, 1, 2, 0x80, 0x00, 0x08};
// All flags say locked, but both error bytes are 255, which makes the lock test skip the sample.
constexpr Status not_ready{1, 1, 1, 1, 2, 0x80, 255, 255};
// Differs from locked in the fourth flag alone, and that is enough for the lock test to report no
// lock.
constexpr Status frame_unlocked{1, 1, 1, 0, 2, 0x80, 0x00, 0x08};
constexpr Status unlocked{0, 0, 0, 0, 0, 0x10, 0x00, 0x00};

// Enumeration fields are set as the plain ints a C caller may store there,
// out-of-range values included.
template <class Enum>
void set_raw(Enum &field, int value) {
    // The copy below is right only if the enumeration is stored in as many bytes as an int.
    static_assert(sizeof field == sizeof value);
    std::memcpy(&field, &value, sizeof value);
}

// With the defaults this is a high-band LNB with power on. An oscillator of 0 leaves the choice of
// band and oscillator to the library; any other value is sent as it is.
LNB_STRUCTURE make_lnb(u32 oscillator, int band = LNB_HIGH, int power = LNB_POWER_ON, u8 tone = 0, u8 port = 0) {
    LNB_STRUCTURE lnb;
    std::memset(&lnb, 0, sizeof lnb);
    // Copies the 11 visible characters; the terminator comes from the zeroed record.
    std::memcpy(lnb.SatelliteName, "Astra 19.2E", 11);
    lnb.LocalOscillator = oscillator;
    set_raw(lnb.SwitchOnOff, band);
    set_raw(lnb.LNBPower, power);
    lnb.ToneBurst = tone;
    lnb.DiseqcPort = port;
    return lnb;
}

// The transponder number and TransportID are not part of the tuner setting. They are nonzero so
// that a lost copy of them shows up in same_tr.
TR_STRUCTURE make_tr(u32 frequency, u32 symbol_rate = 27500, int signal = SIGNAL_VERTICAL) {
    TR_STRUCTURE tr;
    std::memset(&tr, 0, sizeof tr);
    tr.TransponderNumber = 4;
    tr.DownlinkFrequency = frequency;
    tr.SymbolRate = symbol_rate;
    set_raw(tr.SignalType, signal);
    tr.TransportID = 0x0425;
    return tr;
}

// Lowest byte first: 0x01020304 is stored as 04 03 02 01. Done by shifts, so the result does not
// depend on the byte order of the machine running the test.
void put_le32(Setting &s, int at, u32 v) {
    for (int i = 0; i < 4; ++i) s[at + i] = std::uint8_t(v >> (8 * i));
}

// The setting as the driver must see it, written out byte by byte.
Setting expected_setting(u32 oscillator, u32 frequency, u32 symbol_rate, u8 polarization, u8 high_band, u8 power_on,
                         u8 tone, u8 port) {
    // Bytes 17 to 19 stay zero, so the comparison also demands that the driver's 20-byte record
    // has no stray bytes at its end.
    Setting s{};
    put_le32(s, 0, oscillator);
    put_le32(s, 4, frequency);
    put_le32(s, 8, symbol_rate);
    s[12] = polarization;
    s[13] = high_band;
    s[14] = power_on;
    s[15] = tone;
    s[16] = port;
    return s;
}

template <class T>
bool same_bytes(const T &a, const T &b) {
    // Compares stored bytes, so out-of-range enumeration values are never read as that type. Meant
    // for single fields; in a whole record padding would be compared too.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Goes field by field, because padding between the fields may differ in records that are otherwise
// equal.
bool same_lnb(const LNB_STRUCTURE &a, const LNB_STRUCTURE &b) {
    return std::memcmp(a.SatelliteName, b.SatelliteName, sizeof a.SatelliteName) == 0 &&
           a.LocalOscillator == b.LocalOscillator && same_bytes(a.SwitchOnOff, b.SwitchOnOff) &&
           same_bytes(a.LNBPower, b.LNBPower) && a.ToneBurst == b.ToneBurst && a.DiseqcPort == b.DiseqcPort;
}

bool same_tr(const TR_STRUCTURE &a, const TR_STRUCTURE &b) {
    return a.TransponderNumber == b.TransponderNumber && a.DownlinkFrequency == b.DownlinkFrequency &&
           a.SymbolRate == b.SymbolRate && same_bytes(a.SignalType, b.SignalType) && a.TransportID == b.TransportID;
}

// Clears the global records and the end flag, which the lock test and the LNB calls leave set, so
// that a test sees just what its own calls stored.
class Tuning : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        IsLockEnd = 0;
        Currentlnb = LNB_STRUCTURE{};
        CurrentTransponder = TR_STRUCTURE{};
        lnbdata = LNB_STRUCTURE{};
    }
    void script(std::vector<Status> readings) { card().tuner_status.assign(readings.begin(), readings.end()); }
};

// ---- tuner setting ----------------------------------------------------------

struct BandCase {
    u32 frequency;
    u32 oscillator;
    u8 high_band;
};

TEST_F(Tuning, UniversalLnbBandChoiceReachesTheCard) {
    // With an oscillator of 0 the intermediate frequency decides. At 11725000 the low band gives
    // 1975000 and the high band 1125000, both 425000 from the middle at 1550000, so low wins. One
    // step higher the distances are 425001 and 424999, so high wins. When neither band fits, as at
    // 10700000, the high band is taken.
    const BandCase cases[] = {
        {10700000, 10600000, 1}, // low-band IF 950000 is just below the tuner's range
        {10700001, 9750000, 0},  // only the low band fits
        {11725000, 9750000, 0},  // both fit, equally far from the middle: low wins
        {11725001, 10600000, 1}, // both fit, high is nearer
        {12750000, 10600000, 1}, // low-band IF too high
        {4000000, 10600000, 1},  // below the oscillator: wraps, outside the range
    };
    for (const BandCase &c : cases) {
        SCOPED_TRACE(c.frequency);
        // Drops the setting and the log of the previous case; otherwise the request count below
        // would grow from case to case.
        card().reset();
        EXPECT_EQ(Varo_TunerLockTest(make_lnb(0), make_tr(c.frequency)), 1);
        ASSERT_TRUE(card().tuner_setting.has_value());
        EXPECT_EQ(card().tuner_setting->bytes(),
                  expected_setting(c.oscillator, c.frequency, 27500, 1, c.high_band, 1, 0, 0));
        ASSERT_EQ(card().requests(0x7307).size(), 1u);
        EXPECT_EQ(card().requests(0x7307)[0].length, 20u);
    }
}

struct SettingCase {
    const char *name;
    LNB_STRUCTURE lnb;
    TR_STRUCTURE tr;
    Setting expected;
};

TEST_F(Tuning, SettingFieldsAndInvertedSenses) {
    // Only the exact value counts for each choice: vertical gives 1 and anything else 2, a high
    // switch gives 1 and anything else 0, power on gives 1 and anything else 0. Symbol rate, tone
    // and port pass through unchecked.
    const SettingCase cases[] = {
        {"fixed oscillator, low switch: band byte follows the switch", make_lnb(10600000, LNB_LOW), make_tr(12000000),
         expected_setting(10600000, 12000000, 27500, 1, 0, 1, 0, 0)},
        {"fixed oscillator, high switch", make_lnb(9750000, LNB_HIGH), make_tr(11000000),
         expected_setting(9750000, 11000000, 27500, 1, 1, 1, 0, 0)},
        {"switch value out of range counts as low", make_lnb(9750000, 7), make_tr(11000000),
         expected_setting(9750000, 11000000, 27500, 1, 0, 1, 0, 0)},
        {"horizontal", make_lnb(5150000), make_tr(3700000, 30000, SIGNAL_HORIZONTAL),
         expected_setting(5150000, 3700000, 30000, 2, 1, 1, 0, 0)},
        {"signal type out of range is not vertical", make_lnb(5150000), make_tr(3700000, 30000, 9),
         expected_setting(5150000, 3700000, 30000, 2, 1, 1, 0, 0)},
        {"LNB power off", make_lnb(9750000, LNB_LOW, LNB_POWER_OFF, 2, 3), make_tr(11000000, 22000),
         expected_setting(9750000, 11000000, 22000, 1, 0, 0, 2, 3)},
        {"power value out of range is off, tone and port untouched", make_lnb(9750000, LNB_LOW, 200, 255, 254),
         make_tr(11000000, 0xDEADBEEF), expected_setting(9750000, 11000000, 0xDEADBEEF, 1, 0, 0, 255, 254)},
    };
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.name);
        card().reset();
        // The result is ignored on purpose, as the bytes that reached the card are the subject.
        Varo_TunerLockTest(c.lnb, c.tr);
        ASSERT_TRUE(card().tuner_setting.has_value());
        EXPECT_EQ(card().tuner_setting->bytes(), c.expected);
    }
}

TEST_F(Tuning, LockTestKeepsTheRecordsAsPassed) {
    // The oscillator of 0 forces a choice by the library, so a write-back into the kept record
    // would be noticed.
    LNB_STRUCTURE lnb = make_lnb(0, LNB_LOW, LNB_POWER_OFF, 1, 2);
    TR_STRUCTURE tr = make_tr(11000000, 27500, SIGNAL_HORIZONTAL);
    EXPECT_EQ(Varo_TunerLockTest(lnb, tr), 1);
    EXPECT_TRUE(same_lnb(Currentlnb, lnb));
    EXPECT_EQ(Currentlnb.LocalOscillator, 0u); // the chosen oscillator is not written back
    EXPECT_TRUE(same_tr(CurrentTransponder, tr));
}

// The lock test stores both records before it asks the card, so after a refusal they describe the
// attempted tuning and not the one still in effect.
TEST_F(Tuning, RefusedSettingIsAnErrorAfterTheStateIsReplaced) {
    card().refuse(0x7307, 1);
    LNB_STRUCTURE lnb = make_lnb(9750000);
    TR_STRUCTURE tr = make_tr(11000000);
    // Result 3 stands for a setting that did not reach the tuner, 2 for no lock and 1 for a lock.
    EXPECT_EQ(Varo_TunerLockTest(lnb, tr), 3);
    // The flag is raised on the error path too, so a caller waiting for it does not wait forever.
    EXPECT_EQ(IsLockEnd, 1);
    EXPECT_TRUE(same_lnb(Currentlnb, lnb));
    EXPECT_TRUE(same_tr(CurrentTransponder, tr));
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{0x7307}));
    // No status is sampled after a refused setting, hence no wait either.
    EXPECT_TRUE(clock().waits_us.empty());
}

// The delivery beyond the card's set goes out as its 12-byte record, and the
// card refuses it as a command it does not know; a value out of its
// range goes nowhere.
TEST_F(Tuning, DeliveryBeyondTheCardIsSentAndRefusedByTheCard) {
    // All fields are in range, so each case below can spoil one field and be judged by that field
    // alone.
    const DELIVERY_STRUCTURE sound{DELIVERY_DVBS2, MODULATION_8PSK, PLS_GOLD, 0, 2, 8};
    // A successful call need not clear errno, so an old value could pass for the card's answer.
    errno = 0;
    EXPECT_EQ(Varo_SetDeliverySystem(sound), 1);
    EXPECT_EQ(errno, EINVAL) << "an unknown command to the card";
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{cmd::SetDelivery.code}));
    EXPECT_EQ(card().log.back().length, 12u);

    const struct {
        const char *name;
        void (*spoil)(DELIVERY_STRUCTURE &);
        // Whether the value is in range. The call returns 1 in both situations, since this card
        // refuses the command anyway, so the length of the log is what tells them apart.
        bool sound;
    } cases[] = {
        {"DVB-S", [](DELIVERY_STRUCTURE &d) { d.DeliverySystem = DELIVERY_DVBS; }, true},
        {"a delivery system past DVB-S2", [](DELIVERY_STRUCTURE &d) { d.DeliverySystem = 2; }, false},
        {"32APSK", [](DELIVERY_STRUCTURE &d) { d.Modulation = MODULATION_32APSK; }, true},
        {"a modulation past 32APSK", [](DELIVERY_STRUCTURE &d) { d.Modulation = 5; }, false},
        {"a PLS mode past gold", [](DELIVERY_STRUCTURE &d) { d.PlsMode = 2; }, false},
        {"the reserved byte set", [](DELIVERY_STRUCTURE &d) { d.Reserved = 1; }, false},
        {"stream 255", [](DELIVERY_STRUCTURE &d) { d.StreamId = 255; }, true},
        {"stream 256", [](DELIVERY_STRUCTURE &d) { d.StreamId = 256; }, false},
        {"no stream id", [](DELIVERY_STRUCTURE &d) { d.StreamId = VARO_NO_STREAM_ID; }, true},
        {"the largest PLS code", [](DELIVERY_STRUCTURE &d) { d.PlsCode = VARO_PLS_CODE_MAX; }, true},
        {"one PLS code past it", [](DELIVERY_STRUCTURE &d) { d.PlsCode = VARO_PLS_CODE_MAX + 1; }, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        card().log.clear();
        // A fresh copy, so that the change made by one case does not carry over to the next.
        DELIVERY_STRUCTURE d = sound;
        c.spoil(d);
        EXPECT_EQ(Varo_SetDeliverySystem(d), 1);
        EXPECT_EQ(card().log.size(), c.sound ? 1u : 0u) << "a value out of range reaches no card";
    }
}

// The signal figures are asked for only when a caller asks, and the card
// refuses them as a command it does not know; no pointer, no request.
TEST_F(Tuning, SignalFiguresBeyondTheCardAreRefusedByTheCard) {
    SIGNAL_FIGURES f;
    std::memset(&f, 0xAB, sizeof f);
    errno = 0;
    EXPECT_EQ(Varo_GetSignalFigures(&f), 1);
    EXPECT_EQ(errno, EINVAL) << "an unknown command to the card";
    EXPECT_EQ(codes(), (std::vector<std::uint16_t>{cmd::GetSignalFigures.code}));
    // The length of the raw reply that decode_signal_figures reads; its last figure ends at byte
    // 56.
    EXPECT_EQ(card().log.back().length, 64u);

    card().log.clear();
    errno = 0;
    EXPECT_EQ(Varo_GetSignalFigures(nullptr), 1);
    // An errno still at 0 shows that the null pointer was turned away before any request to the
    // card.
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(card().log.empty());
}

// The reply read field by field at its little-endian offsets: a figure counts
// only under its bit, and bits beyond the known ones are dropped.
TEST(SignalFigures, DecodedByteByByte) {
    using Reply = std::array<std::uint8_t, 64>;
    // Writes the lowest bytes of v, lowest first. For a negative 32-bit figure the caller passes
    // its unsigned form and a length of 4.
    auto le = [](Reply &r, std::size_t at, std::uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) r[at + i] = std::uint8_t(v >> (8 * i));
    };
    // Bytes 12 to 15 are left at zero and stand where the decoded record has its reserved field.
    Reply full{};
    le(full, 0, 0x1F, 4);
    // A negative figure in thousandths, which shows that the four bytes are read as a signed
    // number.
    le(full, 4, std::uint32_t(-48250), 4); // -48.25 dBm
    le(full, 8, 12500, 4);                 // 12.5 dB
    // Eight different bytes, so a wrong offset or byte order gives a different number.
    le(full, 16, 0x0102030405060708ull, 8);
    le(full, 24, 0x1112131415161718ull, 8);
    le(full, 32, 7, 8);
    le(full, 40, 1000000000000ull, 8);
    // Needs more than 32 bits: a decoder that cut it short would return 1.
    le(full, 48, 0xFFFFFFFF00000001ull, 8);
    Reply bits_clear = full;
    // Only the bits change and the figures stay in the reply, so a decoder that ignored the bits
    // would return them instead of zero.
    le(bits_clear, 0, VARO_FIGURE_CNR | VARO_FIGURE_UNCORRECTED, 4);
    Reply unknown_bits = full;
    // The five known bits make up 0x1F. Of 0xFFFFFFE1 this leaves 1, the strength bit, so strength
    // is the one figure that is kept.
    le(unknown_bits, 0, 0xFFFFFFE1u, 4);

    const struct {
        const char *name;
        Reply reply;
        SIGNAL_FIGURES want;
    } cases[] = {
        {"every figure",
         full,
         {0x1F, -48250, 12500, 0, 0x0102030405060708ull, 0x1112131415161718ull, 7, 1000000000000ull,
          0xFFFFFFFF00000001ull}},
        {"only the figures whose bit is set",
         bits_clear,
         {VARO_FIGURE_CNR | VARO_FIGURE_UNCORRECTED, 0, 12500, 0, 0, 0, 0, 0, 0xFFFFFFFF00000001ull}},
        {"unknown bits dropped", unknown_bits, {VARO_FIGURE_STRENGTH, -48250, 0, 0, 0, 0, 0, 0, 0}},
        {"nothing", Reply{}, {0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const SIGNAL_FIGURES got = decode_signal_figures(c.reply.data());
        EXPECT_EQ(got.Present, c.want.Present);
        EXPECT_EQ(got.Strength, c.want.Strength);
        EXPECT_EQ(got.Cnr, c.want.Cnr);
        EXPECT_EQ(got.Reserved, 0u);
        EXPECT_EQ(got.PreErrorBits, c.want.PreErrorBits);
        EXPECT_EQ(got.PreTotalBits, c.want.PreTotalBits);
        EXPECT_EQ(got.PostErrorBits, c.want.PostErrorBits);
        EXPECT_EQ(got.PostTotalBits, c.want.PostTotalBits);
        EXPECT_EQ(got.UncorrectedBlocks, c.want.UncorrectedBlocks);
    }
}

TEST_F(Tuning, AbsentCardIsAnError) {
    card().present = false;
    // An absent card counts as a failed setting, the same result 3 as a refused one.
    EXPECT_EQ(Varo_TunerLockTest(make_lnb(0), make_tr(11000000)), 3);
    EXPECT_EQ(IsLockEnd, 1);
}

// ---- lock test sampling -----------------------------------------------------

struct SampleCase {
    const char *name;
    std::vector<Status> readings; // the last one repeats
    unsigned refused_read;        // 0: none
    int result;
    // Counts the refused read as well, because the request reached the card.
    std::size_t reads;
};

// Gives n times s, followed by the readings in then.
std::vector<Status> repeat(Status s, std::size_t n, std::vector<Status> then = {}) {
    std::vector<Status> v(n, s);
    v.insert(v.end(), then.begin(), then.end());
    return v;
}

// The lock test ends after three usable samples and goes by the last one. A sample that is not
// ready is skipped, and the hundredth such sample ends the test with 2, as does a failed read at
// once. In the last case 60 skipped, 1 usable and 40 more skipped samples make 101 reads.
TEST_F(Tuning, LockTestSampleSequences) {
    const SampleCase cases[] = {
        {"three locked", {locked}, 0, 1, 3},
        {"two not ready, then three locked", repeat(not_ready, 2, {locked}), 0, 1, 5},
        {"locked, locked, frame unlocked", {locked, locked, frame_unlocked}, 0, 2, 3},
        {"only the last sample decides", {unlocked, unlocked, locked}, 0, 1, 3},
        {"one error byte 255 is a usable sample",
         {{1, 1, 1, 1, 2, 0x80, 255, 0}, {1, 1, 1, 1, 2, 0x80, 0, 255}, {1, 1, 1, 1, 2, 0x80, 255, 0}},
         0,
         1,
         3},
        {"failed second read", {locked}, 2, 2, 2},
        {"failed first read", {locked}, 1, 2, 1},
        {"failed read after a not-ready one", {not_ready, locked}, 2, 2, 2},
        {"99 not ready, then locked", repeat(not_ready, 99, {locked}), 0, 1, 102},
        {"never ready: gives up after 100 samples", {not_ready}, 0, 2, 100},
        {"ready samples do not count toward the bound", repeat(not_ready, 60, {locked, not_ready}), 0, 2, 101},
    };
    for (const SampleCase &c : cases) {
        SCOPED_TRACE(c.name);
        card().reset();
        clock().waits_us.clear();
        script(c.readings);
        // The second argument is the position of the request to refuse: 2 lets the first status
        // read through and fails the second.
        if (c.refused_read) card().refuse(0x7308, c.refused_read);
        std::vector<int> lock_end_during_waits;
        // Looks at the flag in the middle of the run, where no code after the call could see it:
        // it must be 0 during every wait and 1 at the end.
        clock().on_wait = [&](std::uint64_t) { lock_end_during_waits.push_back(IsLockEnd); };

        EXPECT_EQ(Varo_TunerLockTest(make_lnb(0), make_tr(11000000)), c.result);

        EXPECT_EQ(IsLockEnd, 1);
        EXPECT_EQ(card().requests(0x7308).size(), c.reads);
        EXPECT_EQ(clock().waits_us, std::vector<std::uint64_t>(c.reads, 50000)); // one wait before each read
        EXPECT_EQ(lock_end_during_waits, std::vector<int>(c.reads, 0));
        ASSERT_FALSE(card().log.empty());
        EXPECT_EQ(card().log.front().code, 0x7307);
        // One setting and the status reads, with no other request in between.
        EXPECT_EQ(card().log.size(), c.reads + 1);
    }
}

// ---- status decoding --------------------------------------------------------

struct RateCase {
    // The two raw bytes form a 16-bit number, high byte first, and its upper 13 bits are the error
    // count E.
    std::uint8_t raw1, raw2;
    // Digit and negative power of ten of the rate E / 2^18. For E = 582 that is about 0.0022, so 2
    // and 3.
    std::uint8_t error1, error2;
};

TEST_F(Tuning, ErrorRateExamples) {
    const RateCase cases[] = {
        {0x00, 0x08, 3, 6},     // E = 1
        {0x01, 0x00, 1, 4},     // E = 32
        {0x12, 0x34, 2, 3},     // E = 582
        {0x00, 0x07, 0, 0},     // E = 0: the low three bits are dropped
        {0xFE, 0xF8, 3, 2},     // E = 8159, the largest that can be told from not ready
        {0xFF, 0xFF, 255, 255}, // not ready
        {0xFF, 0x10, 255, 0x10}, {0x10, 0xFF, 0x10, 255},
    };
    for (const RateCase &c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.raw1) << "," << int(c.raw2));
        // The first six bytes are all different and must come out in the same places, untouched by
        // the decoding.
        card().tuner_status = {{9, 8, 7, 6, 5, 4, c.raw1, c.raw2}};
        TUNER_RESULT r;
        // Filled with a pattern so that a byte the call left unwritten would differ from the
        // expected one.
        std::memset(&r, 0xAA, sizeof r);
        ASSERT_EQ(Varo_GetTunerInformation(&r), 0);
        EXPECT_EQ(bytes_of(r), (std::vector<std::uint8_t>{9, 8, 7, 6, 5, 4, c.error1, c.error2}));
    }
}

// Smallest k with 10^k * E >= 2^18, and floor(10^k * E / 2^18), in integers.
ErrorRate exact_rate(u32 e) {
    // Without this the loop below would not end, as no power of ten lifts zero to 2^18.
    if (e == 0) return {0, 0};
    std::uint64_t p = 10;
    u8 k = 1;
    // For E = 582 the products are 5820, 58200 and 582000. The third reaches 262144, so k is 3 and
    // the digit is 582000 / 262144 = 2.
    while (p * e < 262144) {
        p *= 10;
        ++k;
    }
    return {u8(p * e / 262144), k};
}

// Goes through the whole 13-bit range, including 8160 to 8191, which the status read does not pass
// on to the decoder.
TEST(ErrorRate, IsTheExactFloorForEveryCount) {
    for (u32 e = 1; e <= 8191; ++e) {
        ErrorRate want = exact_rate(e);
        // Checks the reference calculation itself. The largest count, 8191, gives exponent 2 and
        // the smallest, 1, gives 6. As k is the smallest that fits, the digit stays below 10.
        ASSERT_TRUE(want.exponent >= 2 && want.exponent <= 6) << e;
        ASSERT_TRUE(want.mantissa >= 1 && want.mantissa <= 9) << e;
        ErrorRate got = error_rate(e);
        ASSERT_EQ(got.mantissa, want.mantissa) << "E = " << e;
        ASSERT_EQ(got.exponent, want.exponent) << "E = " << e;
    }
}

TEST_F(Tuning, EveryRawPairDecodesThroughTheStatusRead) {
    // Either byte 255 marks a reading without measurement (this also hides
    // counts 8160..8191, whose high byte is 255); the rest decode.
    const int h = varo_open(ovexnode, 0);
    for (u32 raw = 0; raw <= 0xFFFF; ++raw) {
        const u8 hi = u8(raw >> 8), lo = u8(raw);
        card().tuner_status = {{1, 2, 3, 4, 5, 6, hi, lo}};
        TUNER_RESULT r{};
        ASSERT_EQ(Brix_GetTuner(h, &r), 1);
        // If either byte is 255, both are handed back as they came, so 0x10 next to 255 remains
        // 0x10 and is not part of a count.
        ErrorRate want = hi == 255 || lo == 255 ? ErrorRate{hi, lo} : exact_rate(raw >> 3);
        ASSERT_EQ(r.Error1, want.mantissa) << "raw " << raw;
        ASSERT_EQ(r.Error2, want.exponent) << "raw " << raw;
        // The first and sixth bytes must not be disturbed by decoding the last two.
        ASSERT_EQ(r.TunerLock, 1);
        ASSERT_EQ(r.AGCValue, 6);
    }
}

TEST_F(Tuning, FailedStatusReadLeavesTheBytesUndecoded) {
    // The reply carries bytes as well as an error. Decoded, 0x00 and 0x08 would become 3 and 6, so
    // the raw values show that the decoding depends on success.
    card().queue_reply(0x7308, sim::Reply{-5, {1, 1, 1, 1, 2, 0x80, 0x00, 0x08}});
    TUNER_RESULT r{};
    EXPECT_EQ(Varo_GetTunerInformation(&r), 1);
    EXPECT_EQ(r.Error1, 0x00);
    EXPECT_EQ(r.Error2, 0x08);

    card().present = false;
    // A marker: with no card there is no reply, and the caller's record must stay as it was.
    r.Error1 = 0x12;
    EXPECT_EQ(Varo_GetTunerInformation(&r), 1);
    EXPECT_EQ(r.Error1, 0x12);
}

// The same two error bytes that the normal status read turns into 3 and 6 come back as 0x00 and
// 0x08 here, so callers must not take them for a digit and an exponent.
TEST_F(Tuning, ModifiedTunerReadIsRaw) {
    card().tuner_status = {{1, 2, 3, 4, 5, 6, 0x00, 0x08}};
    std::array<u8, 8> buffer{};
    EXPECT_EQ(Brix_GetModifiedTuner(varo_open(ovexnode, 0), buffer.data()), 1);
    EXPECT_EQ(buffer, (std::array<u8, 8>{1, 2, 3, 4, 5, 6, 0x00, 0x08}));
    ASSERT_EQ(card().log.size(), 1u);
    EXPECT_EQ(card().log[0].code, 0x7316);
    EXPECT_EQ(card().log[0].length, 8u);
}

TEST_F(Tuning, StatusAndSettingRequestShapes) {
    TUNER_RESULT r{};
    ASSERT_EQ(Varo_GetTunerInformation(&r), 0);
    TUNER_SETTING s{};
    // The Brix_ functions return 1 for success, while the Varo_ call above returns 0 for it.
    ASSERT_EQ(Brix_SetTuner(0, &s), 1);
    ASSERT_EQ(card().log.size(), 2u);
    EXPECT_EQ(card().log[0].code, 0x7308);
    EXPECT_EQ(card().log[0].length, 8u);
    EXPECT_EQ(card().log[1].code, 0x7307);
    EXPECT_EQ(card().log[1].length, 20u);
    EXPECT_FALSE(card().log[1].null_buffer);
}

// ---- LNB record of the channel database ---------------------------------------

TEST_F(Tuning, LnbInformationRoundTripsAllBytes) {
    LNB_STRUCTURE in = make_lnb(10600000, LNB_LOW, LNB_POWER_OFF, 2, 4);
    // None of the bytes from 0xA0 to 0xBD is zero, so copying the name as a string would run past
    // its end instead of stopping there.
    for (int i = 0; i < 30; ++i) in.SatelliteName[i] = std::uint8_t(0xA0 + i); // no terminator
    EXPECT_EQ(Varo_SetNewLNBInformation(in), 0);
    LNB_STRUCTURE out;
    std::memset(&out, 0, sizeof out);
    EXPECT_EQ(Varo_GetSatelliteInformation(&out), 0);
    EXPECT_TRUE(same_lnb(out, in));
    EXPECT_TRUE(card().log.empty()); // the card is not involved
    // A null pointer is answered with the error result and not written through.
    EXPECT_EQ(Varo_GetSatelliteInformation(nullptr), 1);
}

TEST_F(Tuning, LnbInformationIsApartFromTheLockTestState) {
    LNB_STRUCTURE db = make_lnb(9750000);
    Varo_SetNewLNBInformation(db);
    // Uses an oscillator of 0 against the 9750000 stored above, so if both calls shared one record
    // the comparison below would fail.
    Varo_TunerLockTest(make_lnb(0), make_tr(11000000));
    LNB_STRUCTURE out{};
    Varo_GetSatelliteInformation(&out);
    EXPECT_TRUE(same_lnb(out, db));
}

} // namespace
