// The adapter's frontend model in-process: which tunings lock on a small
// satellite, and the kernel's errors for what a real frontend refuses.
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rondel/byte_order.h>

#include "model/dvb.h"

namespace {

using sim::Transponder;
using sim::dvb::Bytes;
using sim::dvb::Frontend;

// 11785 MHz H DVB-S 27.5 Msym/s, and stream 2 (PLS 8) of a DVB-S2
// multistream transponder at 11919 MHz V.
std::vector<Transponder> satellite() {
    // Frequencies here are the satellite's own in kHz and symbol rates are in ksym/s, while the
    // tunings below give an intermediate frequency in kHz and symbols per second: 27500 here
    // answers to 27500000 in DTV_SYMBOL_RATE. The first transponder sets only these two fields and
    // leaves polarization, system and stream at their defaults.
    Transponder s;
    s.downlink_frequency = 11785000;
    s.symbol_rate = 27500;
    Transponder s2;
    s2.downlink_frequency = 11919000;
    s2.symbol_rate = 27500;
    s2.vertical = true;
    s2.dvbs2 = true;
    s2.modulation = PSK_8;
    s2.stream_id = 2;
    s2.pls_code = 8;
    return {s, s2};
}

// Lays out the argument of FE_SET_PROPERTY and FE_GET_PROPERTY as the model takes it: a 32-bit
// count with the properties directly behind it. The kernel's own struct holds a pointer there,
// which could not travel in one buffer. Answers come back in the same layout, so readers skip the
// first 4 bytes.
Bytes properties(std::vector<dtv_property> list) {
    Bytes bytes(sizeof(std::uint32_t) + list.size() * sizeof(dtv_property));
    const auto n = std::uint32_t(list.size());
    std::memcpy(bytes.data(), &n, sizeof n);
    // An empty list is a valid input, used to test the refusal of a count of 0. Its data() may be
    // null, which memcpy must not be given even for zero bytes.
    if (!list.empty()) std::memcpy(bytes.data() + sizeof n, list.data(), list.size() * sizeof(dtv_property));
    return bytes;
}

// Zeroing the whole struct first matters because the union is larger than its data member. When
// reading, the data argument is left at 0 and the answer overwrites it.
dtv_property prop(std::uint32_t cmd, std::uint32_t data = 0) {
    dtv_property p{};
    p.cmd = cmd;
    p.u.data = data;
    return p;
}

struct LockCase {
    const char *name;
    std::uint32_t delivery, frequency_khz, symbol_rate, stream_id, pls;
    fe_sec_voltage voltage;
    fe_sec_tone_mode tone;
    bool locks;
};

// Instantiated with the prefix Table, these cases run as the suite Table/Lock. The plain tests
// named Lock below form a suite of their own and do not use this class.
class Lock : public ::testing::TestWithParam<LockCase> {};

TEST_P(Lock, FollowsTheSatellite) {
    const LockCase &c = GetParam();
    Frontend fe(satellite());
    // The order counts: DTV_CLEAR comes first so that it cannot wipe the values that follow, and
    // DTV_TUNE last because it acts on what has been set before it.
    Bytes set = properties({prop(DTV_CLEAR), prop(DTV_DELIVERY_SYSTEM, c.delivery),
                            prop(DTV_FREQUENCY, c.frequency_khz), prop(DTV_SYMBOL_RATE, c.symbol_rate),
                            prop(DTV_STREAM_ID, c.stream_id), prop(DTV_SCRAMBLING_SEQUENCE_INDEX, c.pls),
                            prop(DTV_VOLTAGE, c.voltage), prop(DTV_TONE, c.tone), prop(DTV_TUNE)});
    // The request succeeds for the rows that must not lock too. A tuning that finds no transponder
    // is not an error; it shows only in the status and in locked().
    ASSERT_EQ(fe.ioctl(FE_SET_PROPERTY, 0, set, O_RDWR), 0);
    Bytes status;
    ASSERT_EQ(fe.ioctl(FE_READ_STATUS, 0, status, O_RDONLY), 0);
    std::uint32_t s = 0;
    std::memcpy(&s, status.data(), sizeof s);
    // 0x1F is the five status bits together, from signal and carrier through Viterbi and sync to
    // lock. A miss must show none of them, not even a signal, so a partial status fails the test
    // either way.
    EXPECT_EQ(s, c.locks ? 0x1Fu : 0u);
    EXPECT_EQ(fe.locked() != nullptr, c.locks);
}

// Stands for no stream chosen. On the multistream transponder that is a miss, as s2_no_stream
// shows, while a PLS code of 0 counts as not given and still locks. The frequencies in the table
// come from the universal LNB's oscillators at 9750 and 10600 MHz: 11785 - 9750 = 2035, 11785 -
// 10600 = 1185 and 11919 - 10600 = 1319.
constexpr std::uint32_t any = NO_STREAM_ID_FILTER;
// 11785 H is 2035 MHz on the low band, 1185 MHz on the high one; 11919 V 1319 MHz high.
INSTANTIATE_TEST_SUITE_P(
    Table, Lock,
    ::testing::Values(
        LockCase{"right", SYS_DVBS, 2035000, 27500000, any, 0, SEC_VOLTAGE_18, SEC_TONE_OFF, true},
        LockCase{"within_capture_range", SYS_DVBS, 2036900, 27500000, any, 0, SEC_VOLTAGE_18, SEC_TONE_OFF, true},
        LockCase{"outside_capture_range", SYS_DVBS, 2037100, 27500000, any, 0, SEC_VOLTAGE_18, SEC_TONE_OFF, false},
        LockCase{"wrong_polarization", SYS_DVBS, 2035000, 27500000, any, 0, SEC_VOLTAGE_13, SEC_TONE_OFF, false},
        LockCase{"lnb_off", SYS_DVBS, 2035000, 27500000, any, 0, SEC_VOLTAGE_OFF, SEC_TONE_OFF, false},
        LockCase{"high_band", SYS_DVBS, 1185000, 27500000, any, 0, SEC_VOLTAGE_18, SEC_TONE_ON, true},
        LockCase{"wrong_band", SYS_DVBS, 1185000, 27500000, any, 0, SEC_VOLTAGE_18, SEC_TONE_OFF, false},
        LockCase{"symbol_rate_within_1_percent", SYS_DVBS, 2035000, 27700000, any, 0, SEC_VOLTAGE_18, SEC_TONE_OFF,
                 true},
        LockCase{"wrong_symbol_rate", SYS_DVBS, 2035000, 22000000, any, 0, SEC_VOLTAGE_18, SEC_TONE_OFF, false},
        LockCase{"dvbs2_on_dvbs", SYS_DVBS2, 2035000, 27500000, any, 0, SEC_VOLTAGE_18, SEC_TONE_OFF, false},
        LockCase{"s2_stream", SYS_DVBS2, 1319000, 27500000, 2, 8, SEC_VOLTAGE_13, SEC_TONE_ON, true},
        LockCase{"s2_stream_pls_not_given", SYS_DVBS2, 1319000, 27500000, 2, 0, SEC_VOLTAGE_13, SEC_TONE_ON, true},
        LockCase{"s2_wrong_pls", SYS_DVBS2, 1319000, 27500000, 2, 9, SEC_VOLTAGE_13, SEC_TONE_ON, false},
        LockCase{"s2_wrong_stream", SYS_DVBS2, 1319000, 27500000, 1, 8, SEC_VOLTAGE_13, SEC_TONE_ON, false},
        LockCase{"s2_no_stream", SYS_DVBS2, 1319000, 27500000, any, 8, SEC_VOLTAGE_13, SEC_TONE_ON, false},
        LockCase{"dvbs_on_s2", SYS_DVBS, 1319000, 27500000, 2, 8, SEC_VOLTAGE_13, SEC_TONE_ON, false}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(Lock, FollowsTheVoltageAfterTuning) {
    Frontend fe(satellite());
    // Neither delivery system nor tone is given, so the lock also depends on a new frontend
    // starting with DVB-S and the tone off. With the tone on, 2035 MHz would mean 2035 + 10600 =
    // 12635 MHz, where this satellite has nothing.
    Bytes set = properties({prop(DTV_FREQUENCY, 2035000), prop(DTV_SYMBOL_RATE, 27500000),
                            prop(DTV_VOLTAGE, SEC_VOLTAGE_18), prop(DTV_TUNE)});
    ASSERT_EQ(fe.ioctl(FE_SET_PROPERTY, 0, set, O_RDWR), 0);
    ASSERT_NE(fe.locked(), nullptr);
    Bytes none;
    // The voltage travels in the value argument and the byte argument stays empty. No DTV_TUNE
    // follows, so the lock has to be judged against the present voltage and not only against the
    // one in force when the frontend was tuned.
    ASSERT_EQ(fe.ioctl(FE_SET_VOLTAGE, SEC_VOLTAGE_13, none, O_RDWR), 0);
    EXPECT_EQ(fe.locked(), nullptr) << "the other polarization";
}

// A dish with another LNB: the IF plus its oscillator, the tone choosing.
TEST(Lock, FollowsTheDishsLnb) {
    // Each LNB is given as its low and high oscillator in kHz; the tone picks the second. Worked
    // through: 10750 + 1035 = 11785 MHz with either tone, 10750 + 2035 = 12785 misses, 10800 + 985
    // = 11785 with the tone on, but 10000 + 985 = 10985 with it off, and 10000 + 1785 = 11785.
    const struct {
        const char *name;
        sim::dvb::Lnb lnb;
        std::uint32_t frequency_khz;
        fe_sec_tone_mode tone;
        bool locks;
    } cases[] = {
        {"single 10750 MHz oscillator", {10750000, 10750000}, 1035000, SEC_TONE_OFF, true},
        {"the same with the tone on", {10750000, 10750000}, 1035000, SEC_TONE_ON, true},
        {"the universal LNB's IF misses", {10750000, 10750000}, 2035000, SEC_TONE_OFF, false},
        {"its high band", {10000000, 10800000}, 985000, SEC_TONE_ON, true},
        {"its high band's IF with the tone off", {10000000, 10800000}, 985000, SEC_TONE_OFF, false},
        {"its low band", {10000000, 10800000}, 1785000, SEC_TONE_OFF, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Frontend fe(satellite(), c.lnb);
        Bytes set = properties({prop(DTV_FREQUENCY, c.frequency_khz), prop(DTV_SYMBOL_RATE, 27500000),
                                prop(DTV_VOLTAGE, SEC_VOLTAGE_18), prop(DTV_TONE, c.tone), prop(DTV_TUNE)});
        const int tuned = fe.ioctl(FE_SET_PROPERTY, 0, set, O_RDWR);
        // The result of the tuning is not checked, only printed when the lock is not as expected,
        // because the rows are about the lock alone.
        EXPECT_EQ(fe.locked() != nullptr, c.locks) << tuned;
        // The downlink is compared only on a lock. It must come out as 11785 MHz for each LNB,
        // which shows that the frontend adds the oscillator it was given and not a fixed one.
        if (c.locks) {
            EXPECT_EQ(fe.downlink_khz(), 11785000u);
        }
    }
}

// The dish's signal taken away and given back: the lock follows, the tuning stays.
TEST(Lock, FollowsTheSignal) {
    Frontend fe(satellite());
    Bytes set = properties({prop(DTV_FREQUENCY, 2035000), prop(DTV_SYMBOL_RATE, 27500000),
                            prop(DTV_VOLTAGE, SEC_VOLTAGE_18), prop(DTV_TUNE)});
    ASSERT_EQ(fe.ioctl(FE_SET_PROPERTY, 0, set, O_RDWR), 0);
    ASSERT_NE(fe.locked(), nullptr);
    fe.set_signal(false);
    EXPECT_EQ(fe.locked(), nullptr);
    EXPECT_EQ(fe.status(), fe_status(0));
    // DTV_TUNE alone tunes again with the properties kept from the first request, so frequency,
    // rate and voltage need not be repeated.
    Bytes again = properties({prop(DTV_TUNE)});
    ASSERT_EQ(fe.ioctl(FE_SET_PROPERTY, 0, again, O_RDWR), 0);
    EXPECT_EQ(fe.locked(), nullptr) << "no tuning locks without a signal";
    fe.set_signal(true);
    // The lock returns without another tuning. The two checks after it look at different
    // frequencies: the transponder's downlink of 11785 MHz and the tuning's intermediate frequency
    // of 2035 MHz.
    ASSERT_NE(fe.locked(), nullptr);
    EXPECT_EQ(fe.locked()->downlink_frequency, 11785000u);
    EXPECT_EQ(fe.tuning().frequency_khz, 2035000u);
}

// A frontend given a lock time has carrier at once and the lock only once
// that time has passed since the tuning; its statistics wait for the lock.
TEST(Lock, WaitsTheFrontendsLockTime) {
    Frontend fe(satellite());
    // An hour is far longer than the test runs, so the waiting state holds still and can be
    // checked without sleeping or racing the clock.
    fe.lock_time = std::chrono::hours(1);
    Bytes set = properties({prop(DTV_FREQUENCY, 2035000), prop(DTV_SYMBOL_RATE, 27500000),
                            prop(DTV_VOLTAGE, SEC_VOLTAGE_18), prop(DTV_TUNE)});
    ASSERT_EQ(fe.ioctl(FE_SET_PROPERTY, 0, set, O_RDWR), 0);
    EXPECT_EQ(fe.status(), fe_status(FE_HAS_SIGNAL | FE_HAS_CARRIER));
    EXPECT_EQ(fe.locked(), nullptr);
    Bytes ber(4);
    ASSERT_EQ(fe.ioctl(FE_READ_BER, 0, ber, O_RDWR), 0);
    EXPECT_EQ(rondel::get_le32(ber.data()), 0u) << "no errors counted before the lock";
    // Shortening the time to zero stands in for waiting. It takes effect with no new tuning, so
    // the status must be worked out when asked and not stored at the time of tuning.
    fe.lock_time = std::chrono::microseconds(0);
    EXPECT_TRUE(fe.status() & FE_HAS_LOCK);
    ASSERT_NE(fe.locked(), nullptr);
    EXPECT_EQ(fe.locked()->downlink_frequency, 11785000u);
    // Tuned again, the frontend acquires anew.
    fe.lock_time = std::chrono::hours(1);
    Bytes again = properties({prop(DTV_TUNE)});
    ASSERT_EQ(fe.ioctl(FE_SET_PROPERTY, 0, again, O_RDWR), 0);
    EXPECT_FALSE(fe.status() & FE_HAS_LOCK);
}

// An empty list means that nothing restricts the tuning, not that there is nothing to receive. The
// frequency, rate and polarization here match none of the transponders used in the other tests.
TEST(Lock, AnEmptySatelliteLocksAnyTuning) {
    Frontend fe({});
    Bytes set = properties({prop(DTV_FREQUENCY, 1500000), prop(DTV_SYMBOL_RATE, 5000000),
                            prop(DTV_VOLTAGE, SEC_VOLTAGE_13), prop(DTV_TUNE)});
    ASSERT_EQ(fe.ioctl(FE_SET_PROPERTY, 0, set, O_RDWR), 0);
    EXPECT_NE(fe.locked(), nullptr);
}

// One request a frontend must refuse. value is the ioctl's integer argument and arg the bytes it
// would point to; a request uses one or the other. error is the positive errno, and the model
// returns it negated.
struct ErrorCase {
    const char *name;
    unsigned long request;
    std::uint64_t value;
    Bytes arg;
    int flags;
    int error;
};

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, AreTheKernels) {
    const ErrorCase &c = GetParam();
    // A new frontend for each case keeps earlier requests from deciding the result. The
    // no_event_yet row relies on it: no tuning has happened, so no event can be waiting.
    Frontend fe(satellite());
    // The parameter is const and ioctl takes bytes it may write its answer into, so each case
    // works on a copy.
    Bytes arg = c.arg;
    EXPECT_EQ(fe.ioctl(c.request, c.value, arg, c.flags), -c.error);
}

// The argument of FE_SET_FRONTEND, the older call that tunes with one struct instead of a property
// list. Each range case moves one value out of range and keeps the other at one that locks or
// tunes elsewhere, so the error can come from that value alone.
Bytes frontend_parameters(std::uint32_t frequency, std::uint32_t symbol_rate) {
    dvb_frontend_parameters p{};
    p.frequency = frequency;
    p.u.qpsk.symbol_rate = symbol_rate;
    Bytes b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

// Only the stated length varies. The message array has six bytes, so 7 claims more than the struct
// can hold and 2 is too short for a command; both must be refused on the length, whatever the
// bytes say.
Bytes diseqc(std::uint8_t length) {
    dvb_diseqc_master_cmd cmd{{0xE0, 0x10, 0x38, 0xF0, 0, 0}, length};
    Bytes b(sizeof cmd);
    std::memcpy(b.data(), &cmd, sizeof cmd);
    return b;
}

// The read-only rows carry otherwise acceptable arguments, so EPERM comes from the open flags.
// FE_GET_EVENT appears twice on an empty queue: EPERM when read-only and EWOULDBLOCK when
// writable, which fixes the order, access first and then the queue. FE_GET_PROPERTY is open to
// readers, so its bad lists reach the EINVAL check even with O_RDONLY.
INSTANTIATE_TEST_SUITE_P(
    Table, Errors,
    ::testing::Values(
        ErrorCase{"read_only_set_property", FE_SET_PROPERTY, 0, properties({prop(DTV_TUNE)}), O_RDONLY, EPERM},
        ErrorCase{"read_only_set_voltage", FE_SET_VOLTAGE, SEC_VOLTAGE_13, {}, O_RDONLY, EPERM},
        ErrorCase{"read_only_set_tone", FE_SET_TONE, SEC_TONE_ON, {}, O_RDONLY, EPERM},
        ErrorCase{"read_only_get_event", FE_GET_EVENT, 0, {}, O_RDONLY, EPERM},
        ErrorCase{"read_only_set_frontend", FE_SET_FRONTEND, 0, frontend_parameters(1500000, 27500000), O_RDONLY,
                  EPERM},
        ErrorCase{"read_only_diseqc", FE_DISEQC_SEND_MASTER_CMD, 0, diseqc(4), O_RDONLY, EPERM},
        ErrorCase{"unknown_property", FE_SET_PROPERTY, 0, properties({prop(DTV_MAX_COMMAND + 1)}), O_RDWR, EINVAL},
        ErrorCase{"property_zero", FE_GET_PROPERTY, 0, properties({prop(0)}), O_RDONLY, EINVAL},
        ErrorCase{"read_only_property_set", FE_SET_PROPERTY, 0, properties({prop(DTV_API_VERSION, 5)}), O_RDWR, EINVAL},
        ErrorCase{"terrestrial_delivery", FE_SET_PROPERTY, 0, properties({prop(DTV_DELIVERY_SYSTEM, SYS_DVBT)}), O_RDWR,
                  EINVAL},
        ErrorCase{"no_properties", FE_SET_PROPERTY, 0, properties({}), O_RDWR, EINVAL},
        ErrorCase{"too_many_properties", FE_GET_PROPERTY, 0,
                  properties(std::vector<dtv_property>(DTV_IOCTL_MAX_MSGS + 1, prop(DTV_FREQUENCY))), O_RDONLY, EINVAL},
        ErrorCase{"frequency_below_range", FE_SET_PROPERTY, 0,
                  properties({prop(DTV_FREQUENCY, 949000), prop(DTV_SYMBOL_RATE, 27500000), prop(DTV_TUNE)}), O_RDWR,
                  EINVAL},
        ErrorCase{"frequency_above_range", FE_SET_FRONTEND, 0, frontend_parameters(2151000, 27500000), O_RDWR, EINVAL},
        ErrorCase{"symbol_rate_above_range", FE_SET_FRONTEND, 0, frontend_parameters(1500000, 45000001), O_RDWR,
                  EINVAL},
        ErrorCase{"bad_voltage", FE_SET_VOLTAGE, 7, {}, O_RDWR, EINVAL},
        ErrorCase{"bad_tone", FE_SET_TONE, 2, {}, O_RDWR, EINVAL},
        ErrorCase{"bad_burst", FE_DISEQC_SEND_BURST, 2, {}, O_RDWR, EINVAL},
        ErrorCase{"diseqc_too_short", FE_DISEQC_SEND_MASTER_CMD, 0, diseqc(2), O_RDWR, EINVAL},
        ErrorCase{"diseqc_too_long", FE_DISEQC_SEND_MASTER_CMD, 0, diseqc(7), O_RDWR, EINVAL},
        ErrorCase{"no_event_yet", FE_GET_EVENT, 0, {}, O_RDWR, EWOULDBLOCK},
        ErrorCase{"not_a_frontend_request", DMX_START, 0, {}, O_RDWR, ENOTTY}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(Errors, ReadOnlyOpenersMayRead) {
    Frontend fe(satellite());
    Bytes info, status;
    EXPECT_EQ(fe.ioctl(FE_GET_INFO, 0, info, O_RDONLY), 0);
    EXPECT_EQ(fe.ioctl(FE_READ_STATUS, 0, status, O_RDONLY), 0);
    Bytes get = properties({prop(DTV_API_VERSION), prop(DTV_ENUM_DELSYS)});
    ASSERT_EQ(fe.ioctl(FE_GET_PROPERTY, 0, get, O_RDONLY), 0);
    dtv_property p[2];
    // The answers are written over the request's own properties, behind the 4-byte count. They are
    // copied out because that offset need not suit the alignment of a dtv_property.
    std::memcpy(p, get.data() + 4, sizeof p);
    // The version holds the major number in the high byte and the minor in the low one: 0x050B is
    // 5.11.
    EXPECT_EQ(p[0].u.data, 0x050Bu);
    ASSERT_EQ(p[1].u.buffer.len, 2u);
    EXPECT_EQ(p[1].u.buffer.data[0], SYS_DVBS);
    EXPECT_EQ(p[1].u.buffer.data[1], SYS_DVBS2);
}

TEST(Statistics, InTheirScalesWhileLockedAndOnlyTheSignalWithout) {
    Frontend fe(satellite());
    // Reads the same four statistics each time, so an index means the same in every result: 0
    // signal, 1 C/N, 2 error bits, 3 total bits. It checks with EXPECT because a fatal ASSERT
    // returns without a value and would not compile in a lambda that returns one.
    auto read = [&] {
        Bytes get = properties({prop(DTV_STAT_SIGNAL_STRENGTH), prop(DTV_STAT_CNR), prop(DTV_STAT_PRE_ERROR_BIT_COUNT),
                                prop(DTV_STAT_PRE_TOTAL_BIT_COUNT)});
        EXPECT_EQ(fe.ioctl(FE_GET_PROPERTY, 0, get, O_RDONLY), 0);
        std::vector<dtv_property> p(4);
        std::memcpy(p.data(), get.data() + 4, 4 * sizeof(dtv_property));
        return p;
    };
    auto unlocked = read();
    EXPECT_EQ(unlocked[0].u.st.stat[0].scale, FE_SCALE_DECIBEL);
    // Decibel values are in thousandths, so -90000 is -90 dBm. The signal keeps a reading before
    // any tuning, while the C/N must say that it is not available instead of reporting 0.
    EXPECT_EQ(unlocked[0].u.st.stat[0].svalue, -90000);
    EXPECT_EQ(unlocked[1].u.st.stat[0].scale, FE_SCALE_NOT_AVAILABLE);
    Bytes set = properties({prop(DTV_FREQUENCY, 2035000), prop(DTV_SYMBOL_RATE, 27500000),
                            prop(DTV_VOLTAGE, SEC_VOLTAGE_18), prop(DTV_TUNE)});
    ASSERT_EQ(fe.ioctl(FE_SET_PROPERTY, 0, set, O_RDWR), 0);
    auto locked = read();
    EXPECT_EQ(locked[0].u.st.stat[0].svalue, sim::dvb::locked_signal_mdbm);
    EXPECT_EQ(locked[1].u.st.stat[0].scale, FE_SCALE_DECIBEL);
    EXPECT_EQ(locked[1].u.st.stat[0].svalue, sim::dvb::locked_cnr_mdb);
    EXPECT_EQ(locked[2].u.st.stat[0].scale, FE_SCALE_COUNTER);
    EXPECT_EQ(locked[3].u.st.stat[0].scale, FE_SCALE_COUNTER);
    auto later = read();
    // Nothing is waited for between the two reads, yet the total must have grown. The error count
    // must stay below it, or a bit error rate worked out from the two would reach 1 or more.
    EXPECT_GT(later[3].u.st.stat[0].uvalue, locked[3].u.st.stat[0].uvalue) << "the counters run";
    EXPECT_LT(later[2].u.st.stat[0].uvalue, later[3].u.st.stat[0].uvalue);
}

} // namespace

namespace {

// The kernel keeps tuning values as given, whatever they are: libdvbv5
// sends a pilot of -1.
TEST(Properties, TuningValuesAreKeptAsGiven) {
    Frontend fe(satellite());
    // 0xFFFFFFFF is -1 as a 32-bit value, and 77 and 99 are no members of the roll-off and FEC
    // enumerations. The request holds no DTV_TUNE, so this is about storing the values and not
    // about what a tuning does with them.
    Bytes set = properties({prop(DTV_PILOT, 0xFFFFFFFF), prop(DTV_ROLLOFF, 77), prop(DTV_INNER_FEC, 99)});
    ASSERT_EQ(fe.ioctl(FE_SET_PROPERTY, 0, set, O_RDWR), 0);
    Bytes get = properties({prop(DTV_PILOT), prop(DTV_ROLLOFF), prop(DTV_INNER_FEC)});
    ASSERT_EQ(fe.ioctl(FE_GET_PROPERTY, 0, get, O_RDONLY), 0);
    dtv_property p[3];
    std::memcpy(p, get.data() + 4, sizeof p);
    EXPECT_EQ(p[0].u.data, 0xFFFFFFFFu);
    EXPECT_EQ(p[1].u.data, 77u);
    EXPECT_EQ(p[2].u.data, 99u);
}

} // namespace
