// The request table: each card request, the DVB calls it made and the reply
// it gave, against a fake adapter.
#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge.h"
#include "data/mpe.h"
#include "driver/tuning.h"
#include "fake_device.h"

namespace rondel::adapter {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Calls = std::vector<std::string>;

// Checks how card requests turn into DVB calls and replies, with a fake adapter below and a clock
// moved by hand. The byte builders lay out request payloads, Fixture joins the fake device to a
// Bridge, and its ask sends one request and gets the reply in the same buffer. Tables of rows
// cover single requests and the signal figures. Separate tests cover what spans several requests:
// settling and switching of the delivery system, an adapter that goes and returns, and sections on
// their way to datagrams.
Bytes le32(std::uint32_t v) {
    return {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)};
}

// The card's 20-byte tuner setting.
Bytes tuner(std::uint32_t lo_khz, std::uint32_t freq_khz, std::uint32_t sr, std::uint8_t pol, std::uint8_t band,
            std::uint8_t power, std::uint8_t burst, std::uint8_t port) {
    Bytes b;
    for (std::uint32_t v : {lo_khz, freq_khz, sr}) {
        Bytes f = le32(v);
        b.insert(b.end(), f.begin(), f.end());
    }
    // Three 32-bit values take 12 bytes, the five settings take one each, and three zeros fill up
    // to 20. The bridge refuses another length with -EINVAL, as the 19-byte row shows.
    b.insert(b.end(), {pol, band, power, burst, port, 0, 0, 0});
    return b;
}

// The request is 10 bytes long: the PID and the encapsulation, both low byte first, then six
// zeros. Encapsulation 3 is the one for which the rows expect a section filter on table 3E; with 1
// the PID is accepted and no filter is opened.
Bytes data_pid(std::uint16_t pid, std::uint16_t encapsulation) {
    return {std::uint8_t(pid),
            std::uint8_t(pid >> 8),
            std::uint8_t(encapsulation),
            std::uint8_t(encapsulation >> 8),
            0,
            0,
            0,
            0,
            0,
            0};
}

// The frequency is the distance to the oscillator in kHz, 11778000 - 10600000 = 1178000, and the
// symbol rate goes from 27500 thousand to 27500000. System 6 is DVB-S2; FEC 9, inversion 2,
// rolloff 3 and pilot 2 are the DVB API's "auto" values, which leave these to the frontend.
const std::string s2_tune_11778v = "set CLEAR DELIVERY_SYSTEM=6 FREQUENCY=1178000 SYMBOL_RATE=27500000 INNER_FEC=9 "
                                   "INVERSION=2 ROLLOFF=3 PILOT=2 TUNE";

// The 12 bytes of a delivery request: system, modulation, PLS mode, 0, stream id, PLS code.
Bytes delivery(std::uint8_t system, std::uint8_t modulation, std::uint8_t pls_mode, std::uint32_t stream,
               std::uint32_t pls_code) {
    Bytes b{system, modulation, pls_mode, 0};
    // Both values go low byte first: 131072, which is 0x20000, becomes 0, 0, 2, 0.
    for (std::uint32_t v : {stream, pls_code})
        for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
    return b;
}

// The order of the members matters: the bridge is built last, since it takes a reference to
// device, and its callbacks reach now and datagrams through this. For the same reason a Fixture
// has to stay where it was built. The constructor opens the frontend and then clears the log, so a
// test starts with an open adapter and no calls.
struct Fixture {
    FakeDevice device;
    std::chrono::steady_clock::time_point now{};
    std::vector<Bytes> datagrams;
    Bridge bridge;
    explicit Fixture(Delivery delivery = Delivery::automatic)
        : bridge(device, options(delivery, this),
                 [this](const std::uint8_t *d, std::size_t n) { datagrams.emplace_back(d, d + n); }) {
        device.open_frontend();
        device.calls.clear();
    }
    // It is static because it runs while the bridge is still being built. The clock callback reads
    // now through the pointer at each call, so a test that adds to now moves the bridge's time at
    // once. The address for adapter 1, frontend 0 is the one the MAC row and the data test expect.
    static Bridge::Options options(Delivery delivery, Fixture *f) {
        Bridge::Options o;
        o.delivery = delivery;
        o.mac = adapter_mac(1, 0);
        o.now = [f] { return f->now; };
        return o;
    }
    // The reply overwrites payload, so a caller that wants to compare must keep the request
    // elsewhere. An empty payload is sent as a null pointer with length 0. The result is 0 or a
    // negative errno value.
    int ask(std::uint16_t code, Bytes &payload) {
        return bridge.request(code, std::uint32_t(payload.size()), payload.empty() ? nullptr : payload.data());
    }
};

struct Row {
    const char *name;
    std::function<void(Fixture &)> before; // earlier requests and the frontend's state
    std::uint16_t code;
    Bytes payload;
    int result;
    Calls calls; // what the request made, in order
    Bytes reply; // the payload afterwards ("from" requests)
};

// A failing row is named, not dumped as bytes.
void PrintTo(const Row &row, std::ostream *os) { *os << row.name; }

class RequestTable : public ::testing::TestWithParam<Row> {};

// Calls made by the row's earlier requests are cleared before the request under test, so the list
// holds that request's calls alone. It is compared whole, so an extra call, a missing one or
// another order fails the row.
TEST_P(RequestTable, MakesTheseCallsAndAnswersSo) {
    const Row &row = GetParam();
    Fixture f;
    if (row.before) row.before(f);
    f.device.calls.clear();
    Bytes payload = row.payload;
    EXPECT_EQ(f.ask(row.code, payload), row.result);
    EXPECT_EQ(f.device.calls, row.calls);
    // An empty reply in a row means "not compared", and not "expect an empty payload". For such a
    // row the result and the calls are the whole check.
    if (!row.reply.empty()) {
        EXPECT_EQ(payload, row.reply);
    }
}

// In the status reply -50 dBm becomes 128. The error rate of 2.5e-5 is 6.55 errors in 2^18 bits,
// rounded to 7, and 7 shifted left by three is the 56 in the last byte.
void locked_with_v5(Fixture &f) {
    f.device.status = fe_status_t(FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC | FE_HAS_LOCK);
    f.device.strength = FakeDevice::stat(FE_SCALE_DECIBEL, -50000); // -50 dBm: the middle of the scale
    f.device.pre_errors = FakeDevice::stat(FE_SCALE_COUNTER, 25);
    f.device.pre_total = FakeDevice::stat(FE_SCALE_COUNTER, 1000000); // 2.5e-5
}

// ASSERT_EQ leaves this helper and not the test that called it; the failure is still recorded. The
// tuning's calls stay in the log, so a test that looks at later calls clears it first.
void tuned(Fixture &f) {
    Bytes t = tuner(10600000, 11778000, 27500, 1, 1, 1, 0, 0);
    ASSERT_EQ(f.ask(0x7307, t), 0);
}

// Version 3 readings are asked just for what DVBv5 didn't give. Here strength and the bit counters
// are there, so signal strength and BER aren't read; SNR and blocks are.
const Calls status_v5 = {"read status", "get 8", "read snr", "read uncorrected blocks"};
// With no DVBv5 statistic set, the four version 3 readings all follow, in this order.
const Calls status_all_v3 = {"read status", "get 8",    "read signal strength",
                             "read snr",    "read ber", "read uncorrected blocks"};

// In the DiSEqC rows the last byte is F0 plus four times the port less one, plus 2 for horizontal
// and 1 for the high band: port 3, horizontal, high is F0 + 8 + 2 + 1 = FB, and port 1, vertical,
// low is F0. With the power off, the port, the burst and the high band bring neither a DiSEqC
// command nor a tone. An oscillator above the signal gives the distance too: 5150000 - 3900000 =
// 1250000. The names become test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Bridge, RequestTable,
    ::testing::Values(
        Row{"tune_vertical_high_band", nullptr, 0x7307, tuner(10600000, 11778000, 27500, 1, 1, 1, 0, 0), 0,
            {"tone off", "voltage 13", "tone on", s2_tune_11778v}, {}},
        Row{"tune_horizontal_low_band",
            nullptr,
            0x7307,
            tuner(9750000, 10744000, 22000, 2, 0, 1, 0, 0),
            0,
            {"tone off", "voltage 18", "tone off",
             "set CLEAR DELIVERY_SYSTEM=6 FREQUENCY=994000 SYMBOL_RATE=22000000 INNER_FEC=9 INVERSION=2 ROLLOFF=3 "
             "PILOT=2 TUNE"},
            {}},
        Row{"tune_diseqc_port_3_and_burst_b",
            nullptr,
            0x7307,
            tuner(10600000, 11778000, 27500, 2, 1, 1, 2, 3),
            0,
            {"tone off", "voltage 18", "diseqc E0 10 38 FB", "burst B", "tone on",
             "set CLEAR DELIVERY_SYSTEM=6 FREQUENCY=1178000 SYMBOL_RATE=27500000 INNER_FEC=9 INVERSION=2 ROLLOFF=3 "
             "PILOT=2 TUNE"},
            {}},
        Row{"tune_diseqc_port_1_vertical_low_burst_a",
            nullptr,
            0x7307,
            tuner(9750000, 10744000, 22000, 1, 0, 1, 1, 1),
            0,
            {"tone off", "voltage 13", "diseqc E0 10 38 F0", "burst A", "tone off",
             "set CLEAR DELIVERY_SYSTEM=6 FREQUENCY=994000 SYMBOL_RATE=22000000 INNER_FEC=9 INVERSION=2 ROLLOFF=3 "
             "PILOT=2 TUNE"},
            {}},
        Row{"tune_power_off_no_tone", nullptr, 0x7307, tuner(10600000, 11778000, 27500, 1, 1, 0, 1, 2), 0,
            {"tone off", "voltage off", "tone off", s2_tune_11778v}, {}},
        Row{"tune_c_band_oscillator_above", nullptr, 0x7307, tuner(5150000, 3900000, 27500, 1, 0, 1, 0, 0), 0,
            {"tone off", "voltage 13", "tone off",
             "set CLEAR DELIVERY_SYSTEM=6 FREQUENCY=1250000 SYMBOL_RATE=27500000 INNER_FEC=9 INVERSION=2 ROLLOFF=3 "
             "PILOT=2 TUNE"},
            {}},
        Row{"tune_dvbs_when_s2_refused", [](Fixture &f) { f.device.refused_system = SYS_DVBS2; }, 0x7307,
            tuner(10600000, 11778000, 27500, 1, 1, 1, 0, 0), 0,
            {"tone off", "voltage 13", "tone on", s2_tune_11778v,
             "set CLEAR DELIVERY_SYSTEM=5 FREQUENCY=1178000 SYMBOL_RATE=27500000 INNER_FEC=9 INVERSION=2 MODULATION=0 "
             "TUNE"},
            {}},
        // A delivery beyond the card's set holds for the next setting alone, tuned as given.
        Row{"delivery_taken_without_a_call", nullptr, 0x7340, delivery(1, 2, 1, 1, 8), 0, {}, {}},
        Row{"tune_s2_multistream_as_delivered",
            [](Fixture &f) {
                // System 1 is tuned as DVB-S2 and modulation 2 as the API's 9, which is 8PSK. PLS
                // mode 1 takes the code as a gold code, so 8 goes out unchanged.
                Bytes d = delivery(1, 2, 1, 1, 8);
                ASSERT_EQ(f.ask(0x7340, d), 0);
            },
            0x7307, tuner(10600000, 11919000, 27500, 1, 1, 1, 0, 0), 0,
            {"tone off", "voltage 13", "tone on",
             "set CLEAR DELIVERY_SYSTEM=6 FREQUENCY=1319000 SYMBOL_RATE=27500000 INNER_FEC=9 INVERSION=2 ROLLOFF=3 "
             "PILOT=2 MODULATION=9 STREAM_ID=1 PLS=8 TUNE"},
            {}},
        Row{"tune_s2_root_code_as_gold",
            [](Fixture &f) {
                // PLS mode 0 marks a root code, which is converted before tuning. Stream
                // 0xFFFFFFFF stands for no stream and modulation 0 for none given, so neither
                // STREAM_ID nor MODULATION appears in the line.
                Bytes d = delivery(1, 0, 0, 0xFFFFFFFF, 131072); // root 131072 is gold 1
                ASSERT_EQ(f.ask(0x7340, d), 0);
            },
            0x7307, tuner(10600000, 11919000, 27500, 1, 1, 1, 0, 0), 0,
            {"tone off", "voltage 13", "tone on",
             "set CLEAR DELIVERY_SYSTEM=6 FREQUENCY=1319000 SYMBOL_RATE=27500000 INNER_FEC=9 INVERSION=2 ROLLOFF=3 "
             "PILOT=2 PLS=1 TUNE"},
            {}},
        Row{"tune_dvbs_as_delivered_no_s2_first",
            [](Fixture &f) {
                // System 0 asks for DVB-S, so the one "set" line has system 5. Without this
                // delivery the same setting would try DVB-S2 first.
                Bytes d = delivery(0, 0, 0, 0xFFFFFFFF, 0);
                ASSERT_EQ(f.ask(0x7340, d), 0);
            },
            0x7307, tuner(10600000, 11778000, 27500, 1, 1, 1, 0, 0), 0,
            {"tone off", "voltage 13", "tone on",
             "set CLEAR DELIVERY_SYSTEM=5 FREQUENCY=1178000 SYMBOL_RATE=27500000 INNER_FEC=9 INVERSION=2 MODULATION=0 "
             "TUNE"},
            {}},
        Row{"delivery_holds_for_one_setting_only",
            [](Fixture &f) {
                Bytes d = delivery(0, 0, 0, 0xFFFFFFFF, 0);
                ASSERT_EQ(f.ask(0x7340, d), 0);
                // This tuning uses up the delivery. The row's own setting then goes back to
                // automatic and starts with DVB-S2.
                tuned(f);
            },
            0x7307, tuner(10600000, 11778000, 27500, 1, 1, 1, 0, 0), 0, {"tone off", "voltage 13", "tone on", s2_tune_11778v},
            {}},
        Row{"delivery_stream_256_refused", nullptr, 0x7340, delivery(1, 0, 0, 256, 0), -EINVAL, {}, {}},
        Row{"delivery_modulation_5_refused", nullptr, 0x7340, delivery(1, 5, 0, 1, 0), -EINVAL, {}, {}},
        Row{"delivery_pls_code_past_18_bits_refused", nullptr, 0x7340, delivery(1, 0, 1, 1, 262144), -EINVAL, {}, {}},
        Row{"delivery_wrong_length", nullptr, 0x7340, Bytes(11, 0), -EINVAL, {}, {}},
        Row{"tune_port_5_refused", nullptr, 0x7307, tuner(10600000, 11778000, 27500, 1, 1, 1, 0, 5), -EINVAL, {}, {}},
        Row{"tune_burst_3_refused", nullptr, 0x7307, tuner(10600000, 11778000, 27500, 1, 1, 1, 3, 0), -EINVAL, {},
            {}},
        Row{"tune_wrong_length", nullptr, 0x7307, Bytes(19, 0), -EINVAL, {}, {}},
        Row{"tune_null_buffer", nullptr, 0x7307, {}, -EINVAL, {}, {}},
        Row{"status_locked_v5", locked_with_v5, 0x7308, Bytes(8, 0xAA), 0, status_v5,
            Bytes{1, 1, 1, 1, 3, 128, 0, 56}},
        Row{"modified_status_is_the_same", locked_with_v5, 0x7316, Bytes(8, 0xAA), 0, status_v5,
            Bytes{1, 1, 1, 1, 3, 128, 0, 56}},
        Row{"status_post_bits_when_no_pre",
            [](Fixture &f) {
                locked_with_v5(f);
                // The error count goes but the total stays, so half a pair doesn't count and the
                // bits after correction are used. 3e-8 comes to 0.008 errors in 2^18 bits; a rate
                // above zero is held at 1 or more, hence 1 << 3 = 8.
                f.device.pre_errors.reset();
                f.device.post_errors = FakeDevice::stat(FE_SCALE_COUNTER, 3);
                f.device.post_total = FakeDevice::stat(FE_SCALE_COUNTER, 100000000); // 3e-8
            },
            0x7308, Bytes(8, 0), 0, status_v5, Bytes{1, 1, 1, 1, 3, 128, 0, 8}},
        Row{"status_relative_strength", [](Fixture &f) {
                locked_with_v5(f);
                // A relative value runs over 16 bits, and its high byte is the scale's 8 bits:
                // 0xC123 gives 0xC1.
                f.device.strength = FakeDevice::stat(FE_SCALE_RELATIVE, 0xC123);
            },
            0x7308, Bytes(8, 0), 0, status_v5, Bytes{1, 1, 1, 1, 3, 0xC1, 0, 56}},
        Row{"status_v3_fallbacks",
            [](Fixture &f) {
                f.device.status = fe_status_t(0x1F);
                f.device.v3_strength = 0x8000;
                // 4e-6 is 1.05 errors in 2^18 bits, so the count is 1 and the last byte 8.
                // Strength 0x8000 gives its high byte, 0x80.
                f.device.v3_ber = 400; // read as 4e-6
                f.device.v3_blocks = 7;
            },
            0x7308, Bytes(8, 0), 0, status_all_v3, Bytes{1, 1, 1, 1, 3, 0x80, 0, 8}},
        Row{"status_cnr_when_no_strength",
            [](Fixture &f) {
                f.device.status = fe_status_t(0x1F);
                // The version 3 strength is tried first and fails, as it isn't set; then half of
                // the 20 dB range gives 128. SNR isn't read, since the carrier-to-noise ratio is
                // already there. With no error count of any kind the last two bytes are 0.
                f.device.cnr = FakeDevice::stat(FE_SCALE_DECIBEL, 10000); // 10 dB of 0 to 20
            },
            0x7308, Bytes(8, 0), 0, {"read status", "get 8", "read signal strength", "read ber",
                                      "read uncorrected blocks"},
            Bytes{1, 1, 1, 1, 3, 128, 0, 0}},
        Row{"status_partial_locks_no_fec",
            [](Fixture &f) { f.device.status = fe_status_t(FE_HAS_SIGNAL | FE_HAS_CARRIER); },
            0x7308, Bytes(8, 0xAA), 0, status_all_v3, Bytes{1, 1, 0, 0, 0, 0, 0, 0}},
        Row{"status_sync_without_lock_is_no_frame_lock",
            [](Fixture &f) {
                // The fourth byte follows FE_HAS_LOCK and not FE_HAS_SYNC. The fifth, which is 3
                // in the locked rows, stays 0 here.
                f.device.status = fe_status_t(FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC);
            },
            0x7308, Bytes(8, 0xAA), 0, status_all_v3, Bytes{1, 1, 1, 0, 0, 0, 0, 0}},
        Row{"status_settling_after_tune", tuned, 0x7308, Bytes(8, 0), 0, status_all_v3,
            Bytes{0, 0, 0, 0, 0, 0, 255, 255}},
        Row{"data_pid_mpe_opens_a_section_filter", nullptr, 0x730C, data_pid(0x1FF0, 3), 0,
            {"filter 8176 table 3E"}, {}},
        Row{"data_pid_other_encapsulation_no_filter", nullptr, 0x730C, data_pid(0x100, 1), 0, {}, {}},
        Row{"data_pid_twice_one_filter",
            [](Fixture &f) {
                // The PID already has its filter, so the same request again succeeds without a
                // call. A second filter would show up as a "filter" line.
                Bytes p = data_pid(0x100, 3);
                f.ask(0x730C, p);
            },
            0x730C, data_pid(0x100, 3), 0, {}, {}},
        Row{"data_pid_release_closes_filter",
            [](Fixture &f) {
                // It is set up with encapsulation 3 and released with 0, which shows that the PID
                // alone picks the entry to release.
                Bytes p = data_pid(0x100, 3);
                f.ask(0x730C, p);
            },
            0x730D, data_pid(0x100, 0), 0, {"close filter 256"}, {}},
        Row{"data_pid_release_unknown", nullptr, 0x730D, data_pid(0x100, 3), -ENOENT, {}, {}},
        Row{"data_pid_release_all",
            [](Fixture &f) {
                // With two PIDs the row also fixes the order in which they are closed, 256 before
                // 512.
                for (std::uint16_t pid : {std::uint16_t(0x100), std::uint16_t(0x200)}) {
                    Bytes p = data_pid(pid, 3);
                    f.ask(0x730C, p);
                }
            },
            0x730E, {}, 0, {"close filter 256", "close filter 512"}, {}},
        Row{"mac_address_of_the_adapter", nullptr, 0x7310, Bytes(6, 0), 0, {}, Bytes{0x02, 0x52, 0x4F, 0, 1, 0}},
        Row{"firmware_version_is_the_dvb_api", nullptr, 0x7318, Bytes(2, 0), 0, {"get 1"}, Bytes{5, 11}},
        Row{"driver_version", nullptr, 0x7319, Bytes(2, 0), 0, {}, Bytes{2, 1}},
        Row{"register", nullptr, 0x731A, le32(3), 0, {}, {}},
        Row{"unregister", nullptr, 0x731B, le32(3), 0, {}, {}},
        Row{"register_mac", nullptr, 0x7321, {}, 0, {}, {}},
        Row{"ip_address", nullptr, 0x730F, Bytes{192, 168, 1, 2}, 0, {}, {}},
        Row{"filter_mode", nullptr, 0x7317, Bytes{1}, 0, {}, {}},
        Row{"program_refused", nullptr, 0x7309, Bytes(12, 0), -EOPNOTSUPP, {}, {}},
        Row{"program_release_refused", nullptr, 0x730A, Bytes(12, 0), -EOPNOTSUPP, {}, {}},
        Row{"audio_pid_refused", nullptr, 0x730B, Bytes(2, 0), -EOPNOTSUPP, {}, {}},
        Row{"audio_control_refused", nullptr, 0x7314, Bytes(3, 0), -EOPNOTSUPP, {}, {}},
        Row{"audio_read_refused", nullptr, 0x7315, Bytes(3, 0), -EOPNOTSUPP, {}, {}},
        Row{"video_mode_refused", nullptr, 0x7311, Bytes(1, 0), -EOPNOTSUPP, {}, {}},
        // The channel search (served in full in test_search.cpp): off any
        // tuning the card ends it at once with an empty report.
        Row{"scan_untuned_ends_at_once", nullptr, 0x731D, {}, 0, {"read status"}, {}},
        Row{"scan_status_without_scan", nullptr, 0x731E, Bytes(1, 0), 0, {}, {1}},
        Row{"scan_status_scan_off_signal", [](Fixture &f) {
                // The fake frontend reports no signal, so a scan started on this tuning is over by
                // the time its status is asked. The answer 1 is the same as without a scan, and it
                // takes no call to the adapter.
                tuned(f);
                Bytes none;
                ASSERT_EQ(f.ask(0x731D, none), 0);
            }, 0x731E, Bytes(1, 0), 0, {}, {1}},
        Row{"scan_report_without_scan", nullptr, 0x731C, Bytes(44168, 0xAA), 0, {}, Bytes(44168, 0)},
        Row{"scan_report_short_refused", nullptr, 0x731C, Bytes(44167, 0), -EINVAL, {}, {}},
        Row{"scan_cancel_without_scan", nullptr, 0x7313, {}, 0, {}, {}},
        Row{"reset_refused", nullptr, 0x731F, {}, -EOPNOTSUPP, {}, {}},
        Row{"upgrade_refused", nullptr, 0x7322, {}, -EOPNOTSUPP, {}, {}},
        Row{"bank_refused", nullptr, 0x7323, Bytes(8, 0), -EOPNOTSUPP, {}, {}},
        Row{"firmware_write_refused", nullptr, 0x7324, Bytes(8 + sizeof(void *), 0), -EOPNOTSUPP, {}, {}},
        Row{"write_status_refused", nullptr, 0x7325, Bytes(1, 0), -EOPNOTSUPP, {}, {}},
        Row{"firmware_data_refused", nullptr, 0x7326, Bytes(100, 0), -EOPNOTSUPP, {}, {}},
        Row{"firmware_end_refused", nullptr, 0x7327, {}, -EOPNOTSUPP, {}, {}},
        Row{"firmware_data_too_long", nullptr, 0x7326, Bytes(10241, 0), -EINVAL, {}, {}},
        Row{"unknown_code", nullptr, 0x7312, {}, -EINVAL, {}, {}},
        Row{"gone_adapter_refuses",
            [](Fixture &f) { f.device.presence = [] { return false; }; }, 0x7308, Bytes(8, 0), -ENODEV,
            {"read status", "close frontend"}, {}}),
    [](const ::testing::TestParamInfo<Row> &row) { return std::string(row.param.name); });

// The signal figures from a fresh reading, each only when the frontend gives
// it with a unit, read back by the library's own decoder.
struct FiguresRow {
    const char *name;
    std::function<void(FakeDevice &)> frontend;
    int result;
    // The values are given by position. The fourth is 0 in the rows and isn't compared.
    SIGNAL_FIGURES want; // when result is 0
};
void PrintTo(const FiguresRow &row, std::ostream *os) { *os << row.name; }

class Figures : public ::testing::TestWithParam<FiguresRow> {};

TEST_P(Figures, FromAFreshReadingAsTheLibraryReadsThem) {
    const FiguresRow &row = GetParam();
    Fixture f;
    f.device.status = fe_status_t(0x1F);
    row.frontend(f.device);
    // 0xEE is a filler that the expected replies don't contain, so bytes the bridge leaves
    // unwritten show up. On a failure the filler has to survive whole.
    Bytes reply(64, 0xEE);
    ASSERT_EQ(f.ask(0x7341, reply), row.result);
    if (row.result != 0) {
        EXPECT_EQ(reply, Bytes(64, 0xEE)) << "nothing written on a failure";
        return;
    }
    ASSERT_FALSE(f.device.calls.empty());
    EXPECT_EQ(f.device.calls.front(), "read status") << "a fresh reading, not the last status";
    // These bytes lie outside the figures and must be written as zeros, so that nothing of the
    // caller's old buffer is taken for an answer.
    for (std::size_t at : {12, 13, 14, 15, 56, 57, 58, 59, 60, 61, 62, 63}) EXPECT_EQ(reply[at], 0) << at;
    const SIGNAL_FIGURES got = decode_signal_figures(reply.data());
    EXPECT_EQ(reply[0], row.want.Present) << "the mask as sent, before the decoder drops anything";
    EXPECT_EQ(got.Present, row.want.Present);
    EXPECT_EQ(got.Strength, row.want.Strength);
    EXPECT_EQ(got.Cnr, row.want.Cnr);
    EXPECT_EQ(got.PreErrorBits, row.want.PreErrorBits);
    EXPECT_EQ(got.PreTotalBits, row.want.PreTotalBits);
    EXPECT_EQ(got.PostErrorBits, row.want.PostErrorBits);
    EXPECT_EQ(got.PostTotalBits, row.want.PostTotalBits);
    EXPECT_EQ(got.UncorrectedBlocks, row.want.UncorrectedBlocks);
}

INSTANTIATE_TEST_SUITE_P(
    Bridge, Figures,
    ::testing::Values(FiguresRow{"v5_decibel",
                                 [](FakeDevice &d) {
                                     // With all five kinds of figure present the mask is 0x1F.
                                     // Decibels stay in thousandths, -48250 for -48.25 dBm, and
                                     // the counters are 64 bits wide: 5000000000 is past the
                                     // 4294967295 that 32 bits hold.
                                     d.strength = FakeDevice::stat(FE_SCALE_DECIBEL, -48250);
                                     d.cnr = FakeDevice::stat(FE_SCALE_DECIBEL, 9800);
                                     d.pre_errors = FakeDevice::stat(FE_SCALE_COUNTER, 25);
                                     d.pre_total = FakeDevice::stat(FE_SCALE_COUNTER, 5000000000); // past 32 bits
                                     d.post_errors = FakeDevice::stat(FE_SCALE_COUNTER, 3);
                                     d.post_total = FakeDevice::stat(FE_SCALE_COUNTER, 100000000);
                                     d.error_blocks = FakeDevice::stat(FE_SCALE_COUNTER, 4);
                                 },
                                 0,
                                 {0x1F, -48250, 9800, 0, 25, 5000000000ull, 3, 100000000, 4}},
                      FiguresRow{"v5_decibel_beyond_32_bits_held_at_the_end",
                                 [](FakeDevice &d) {
                                     // The decibel figures are 32 bits wide. A value outside them
                                     // stops at the nearest end; cut to its low 32 bits,
                                     // 5000000000 would come out as 705032704, which looks like a
                                     // real reading.
                                     d.strength = FakeDevice::stat(FE_SCALE_DECIBEL, -5000000000);
                                     d.cnr = FakeDevice::stat(FE_SCALE_DECIBEL, 5000000000);
                                 },
                                 0,
                                 {VARO_FIGURE_STRENGTH | VARO_FIGURE_CNR, INT32_MIN, INT32_MAX, 0, 0, 0, 0, 0, 0}},
                      FiguresRow{"v5_post_counters_only",
                                 [](FakeDevice &d) {
                                     // Being present is told by the mask and not by the value: a
                                     // total of 0 still sets the bit, so a client can tell
                                     // "nothing counted yet" from "not counted".
                                     d.post_errors = FakeDevice::stat(FE_SCALE_COUNTER, 0);
                                     d.post_total = FakeDevice::stat(FE_SCALE_COUNTER, 0); // counted, nothing yet
                                 },
                                 0,
                                 {VARO_FIGURE_POST_BITS, 0, 0, 0, 0, 0, 0, 0, 0}},
                      FiguresRow{"v5_relative_only_has_no_unit",
                                 [](FakeDevice &d) {
                                     // The status record does use relative values, for its 8-bit
                                     // scale. The figures promise units, so here they are left out
                                     // and the request still succeeds with an empty mask.
                                     d.strength = FakeDevice::stat(FE_SCALE_RELATIVE, 0xC123);
                                     d.cnr = FakeDevice::stat(FE_SCALE_RELATIVE, 0x8000);
                                 },
                                 0,
                                 {0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      FiguresRow{"v3_only_gives_the_blocks",
                                 [](FakeDevice &d) {
                                     // Strength, SNR and BER from version 3 carry no scale with
                                     // them, so they are left out. The block count is a plain
                                     // number and is passed on.
                                     d.v3_strength = 0x8000;
                                     d.v3_snr = 0x4000;
                                     d.v3_ber = 400;
                                     d.v3_blocks = 7;
                                 },
                                 0,
                                 {VARO_FIGURE_UNCORRECTED, 0, 0, 0, 0, 0, 0, 0, 7}},
                      FiguresRow{
                          "adapter_gone", [](FakeDevice &d) { d.presence = [] { return false; }; }, -ENODEV, {}}),
    [](const ::testing::TestParamInfo<FiguresRow> &row) { return std::string(row.param.name); });

// The length is checked before the frontend is touched, hence the empty log at the end. 63 and 65
// stand on either side of the one accepted length, 64, and 0 goes in as a null pointer.
TEST(Figures, OnlyAtTheirOwnLength) {
    Fixture f;
    for (std::size_t length : {0, 8, 63, 65}) {
        Bytes reply(length, 0xEE);
        EXPECT_EQ(f.ask(0x7341, reply), -EINVAL) << length;
    }
    EXPECT_TRUE(f.device.calls.empty());
}

// The status record's BER as the card gives it: errors per 2^18 bits, in the
// top 13 bits of Error1:Error2, as the library's status read decodes them.
TEST(StatusRecord, BitErrorRateAsTheCardsCount) {
    struct Case {
        double ber;
        unsigned count; // what the library reads back
    };
    // The count is the rate times 262144, rounded: 1e-3 gives 262.1, so 262. 8191.6 would round to
    // 8192, which needs a 14th bit, so it is held at 8191, as are 0.99 and the impossible 5.0. A
    // rate above zero that rounds to 0 is raised to 1, so 1e-6, which is 0.26, doesn't look free
    // of errors; only 0.0 gives 0.
    for (const Case &c : {Case{2.5e-5, 7}, Case{1e-3, 262}, Case{8191.4 / 262144, 8191}, Case{8191.6 / 262144, 8191},
                          Case{0.99, 8191}, Case{5.0, 8191}, Case{0.0, 0}, Case{1e-6, 1}, Case{1.234e-9, 1}}) {
        FrontendReading r;
        r.status = fe_status_t(0x1F);
        r.bit_error_rate = c.ber;
        const auto rec = status_record(r, false);
        // Error1 is the high byte. A count of 7 is stored as 7 << 3 = 56, that is 0 and 56, and
        // the shift right gets it back.
        const unsigned raw = unsigned(rec[6]) << 8 | rec[7];
        EXPECT_EQ(raw >> 3, c.count) << c.ber;
        EXPECT_EQ(raw & 7u, 0u) << "the low three bits carry nothing";
    }
}

// The figures fit a scale from -90 dBm to -10 dBm over 0 to 255: -89 dBm is 1/80 of 255, or 3.2,
// so 3. Values beyond either end are held there and don't wrap round in the byte.
TEST(StatusRecord, AgcScaleEnds) {
    FrontendReading r;
    r.strength_dbm_milli = -95000;
    EXPECT_EQ(status_record(r, false)[5], 0);
    r.strength_dbm_milli = -5000;
    EXPECT_EQ(status_record(r, false)[5], 255);
    r.strength_dbm_milli = -10000;
    EXPECT_EQ(status_record(r, false)[5], 255);
    r.strength_dbm_milli = -89000;
    EXPECT_EQ(status_record(r, false)[5], 3);
}

// Automatic delivery: DVB-S2 first, then DVB-S once it had its time unlocked;
// "not locked" only after both had theirs.
TEST(Delivery, AutomaticTriesTheOtherSystemThenSaysNotLocked) {
    Fixture f;
    tuned(f);
    f.device.calls.clear();
    Bytes status(8, 0);
    // 1500 ms is the whole settling time of DVB-S2. The switch is made by the status request
    // itself, so without requests no amount of time would show it here.
    f.now += std::chrono::milliseconds(1500);
    ASSERT_EQ(f.ask(0x7308, status), 0);
    EXPECT_EQ(std::count(f.device.calls.begin(), f.device.calls.end(),
                         "set CLEAR DELIVERY_SYSTEM=5 FREQUENCY=1178000 SYMBOL_RATE=27500000 INNER_FEC=9 INVERSION=2 "
                         "MODULATION=0 TUNE"),
              1);
    // 255 in the last byte marks a tuning that is still settling. The switch has started a new
    // settling time for DVB-S, so the answer isn't "not locked" yet.
    EXPECT_EQ(status[7], 255) << "DVB-S has its time still";
    f.now += std::chrono::milliseconds(1500);
    ASSERT_EQ(f.ask(0x7308, status), 0);
    EXPECT_EQ(status, (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));
}

// A system that has locked on the setting stays when the lock goes (a storm,
// a blocked dish): the signal comes back on it; a new setting tries again.
TEST(Delivery, AutomaticKeepsTheSystemThatLockedThroughALoss) {
    Fixture f;
    tuned(f);
    f.now += std::chrono::milliseconds(1500);
    Bytes status(8, 0);
    ASSERT_EQ(f.ask(0x7308, status), 0); // DVB-S2 had its time: DVB-S now
    locked_with_v5(f);
    // The bridge learns of the lock from a status request. Without this one it would see no lock
    // before the loss, and the test would check nothing about keeping the system.
    ASSERT_EQ(f.ask(0x7308, status), 0);
    EXPECT_EQ(status[0], 1) << "locked on DVB-S";
    f.device.status = fe_status_t(0);
    f.device.calls.clear();
    // Each step is far longer than the 1500 ms settling time, so a bridge that still tried the
    // other system would have retuned within these readings.
    for (int reading = 0; reading < 4; ++reading) {
        f.now += std::chrono::seconds(5);
        ASSERT_EQ(f.ask(0x7308, status), 0);
        // The frontend still gives strength and error counters after the lock is gone, so just the
        // four lock bytes are compared with zero.
        EXPECT_EQ(Bytes(status.begin(), status.begin() + 4), (Bytes{0, 0, 0, 0})) << "not locked";
        EXPECT_NE(status[7], 255) << "not settling";
    }
    // rfind with position 0 matches at the start of the line alone, so this means that no line
    // begins with "set", in other words no retuning.
    for (const std::string &c : f.device.calls) EXPECT_EQ(c.rfind("set", 0), std::string::npos) << c;

    // Tuning to the same values counts as a new setting. It starts with DVB-S2 again, its line is
    // cleared from the log, and the one "set" line that must follow after 1500 ms is the change to
    // DVB-S.
    tuned(f);
    f.device.calls.clear();
    f.now += std::chrono::milliseconds(1500);
    ASSERT_EQ(f.ask(0x7308, status), 0);
    EXPECT_EQ(std::count_if(f.device.calls.begin(), f.device.calls.end(),
                            [](const std::string &c) { return c.find("DELIVERY_SYSTEM=") != std::string::npos; }),
              1)
        << "a new setting learns its system again";
}

TEST(Delivery, FixedSystemIsNeverSwitched) {
    Fixture f(Delivery::dvbs);
    tuned(f);
    // The "set" line is the last call of a tuning, which is why back() finds it.
    EXPECT_NE(f.device.calls.back().find("DELIVERY_SYSTEM=5"), std::string::npos);
    f.device.calls.clear();
    Bytes status(8, 0);
    // The two steps pin the limit: at 1499 ms the reply still says settling, and at exactly 1500
    // ms the time is over.
    f.now += std::chrono::milliseconds(1499);
    ASSERT_EQ(f.ask(0x7308, status), 0);
    EXPECT_EQ(status[7], 255);
    f.now += std::chrono::milliseconds(1);
    ASSERT_EQ(f.ask(0x7308, status), 0);
    EXPECT_EQ(status[7], 0);
    for (const std::string &c : f.device.calls) EXPECT_EQ(c.rfind("set", 0), std::string::npos) << c;
}

// A delivery the client gave is the system it wants: under automatic
// delivery it is given its settling time alone and never switched, and it is
// tuned again as given when the adapter comes back.
TEST(Delivery, AGivenDeliveryIsNeverSwitchedAndComesBackWithTheAdapter) {
    Fixture f;
    bool present = true;
    f.device.presence = [&] { return present; };
    Bytes d = delivery(1, 2, 1, 2, 8);
    ASSERT_EQ(f.ask(0x7340, d), 0);
    Bytes t = tuner(10600000, 11919000, 27500, 1, 1, 1, 0, 0);
    ASSERT_EQ(f.ask(0x7307, t), 0);
    // The whole line is kept, so that the retuning after the adapter's return can be compared with
    // it word for word.
    const std::string as_delivered = f.device.calls.back();
    EXPECT_NE(as_delivered.find("STREAM_ID=2 PLS=8"), std::string::npos) << as_delivered;
    f.device.calls.clear();
    Bytes status(8, 0);
    f.now += std::chrono::milliseconds(1499);
    ASSERT_EQ(f.ask(0x7308, status), 0);
    EXPECT_EQ(status[7], 255) << "settling";
    // That makes 4499 ms in all, more than the settling times of two systems together, so a switch
    // would have happened by now.
    f.now += std::chrono::milliseconds(3000);
    ASSERT_EQ(f.ask(0x7308, status), 0);
    EXPECT_EQ(status[7], 0) << "not locked, and no other system to try";
    for (const std::string &c : f.device.calls) EXPECT_EQ(c.rfind("set", 0), std::string::npos) << c;

    present = false;
    // The bridge notices the loss when a request fails, and not from presence itself, so a request
    // has to be made while the adapter is away.
    EXPECT_EQ(f.ask(0x7308, status), -ENODEV);
    present = true;
    f.device.calls.clear();
    // The delivery holds for one setting, but it stays part of that setting: reopening repeats
    // STREAM_ID and PLS without a new delivery request.
    ASSERT_EQ(f.ask(0x7308, status), 0);
    EXPECT_NE(std::find(f.device.calls.begin(), f.device.calls.end(), as_delivered), f.device.calls.end())
        << "retuned as delivered";
}

// The adapter goes and comes back: -ENODEV meanwhile, then the tuning and the
// data PIDs as they were.
TEST(Vanishing, RequestsFailUntilBackThenTuningAndPidsRestored) {
    Fixture f;
    bool present = true;
    f.device.presence = [&] { return present; };
    tuned(f);
    Bytes pid = data_pid(0x1FF0, 3);
    ASSERT_EQ(f.ask(0x730C, pid), 0);
    present = false;
    Bytes status(8, 0);
    EXPECT_EQ(f.ask(0x7308, status), -ENODEV);
    EXPECT_FALSE(f.bridge.present());
    // The bridge has closed the frontend, which dropped the filter. It has to remember the PID
    // itself to open the filter again later.
    EXPECT_EQ(f.device.open_filters(), 0u);
    Bytes mac(6, 0);
    EXPECT_EQ(f.ask(0x7310, mac), -ENODEV) << "every request, not only the frontend's";
    present = true;
    f.device.calls.clear();
    // The MAC address needs no DVB call of its own, so each line in the list below belongs to the
    // recovery: open, tune, then the filters. It also shows that any request can bring the adapter
    // back, not just one for the frontend.
    EXPECT_EQ(f.ask(0x7310, mac), 0);
    EXPECT_EQ(f.device.calls,
              (Calls{"open frontend", "tone off", "voltage 13", "tone on", s2_tune_11778v, "filter 8176 table 3E"}));
    EXPECT_TRUE(f.bridge.present());
}

// Sections of a data PID become datagrams through the shared decoder, filtered as the card was told.
TEST(Data, SectionsThroughTheDecoderAndTheFilter) {
    Fixture f;
    // With mode 0 a datagram passes when it goes to the address given by the ip request; the other
    // host's is counted as filtered.
    Bytes pid = data_pid(0x100, 3), ip{192, 168, 1, 2}, mode{0};
    ASSERT_EQ(f.ask(0x730C, pid), 0);
    ASSERT_EQ(f.ask(0x730F, ip), 0);
    ASSERT_EQ(f.ask(0x7317, mode), 0);
    // A UDP datagram to 192.168.1.2 and one to another host.
    auto datagram = [](std::uint8_t last) {
        // A bare IPv4 packet: 20 bytes of header and 8 of UDP make the 28 in the total length.
        // 0x45 is version 4 with a five-word header, 64 the time to live and 17 the protocol
        // number of UDP. Checksums and ports stay 0.
        Bytes d(28, 0);
        d[0] = 0x45;
        d[3] = 28;
        d[8] = 64;
        d[9] = 17;
        d[12] = 10;
        d[15] = 1;
        d[16] = 192;
        d[17] = 168;
        d[18] = 1;
        d[19] = last;
        return d;
    };
    const data::Mac mac{0x02, 0x52, 0x4F, 0, 1, 0};
    for (std::uint8_t last : {std::uint8_t(2), std::uint8_t(3)}) {
        Bytes d = datagram(last);
        // The section goes to the fixture's own adapter address, so the IP address is what
        // separates the two datagrams. 0x0800 is the EtherType of IPv4.
        f.device.sections[0x100].push_back(data::encode_datagram_section(d.data(), d.size(), mac, false, 0x0800));
    }
    // The copy is of the datagram for the other host, with one bit changed in the CRC that ends
    // the section. It counts as a CRC error and not as filtered a second time, so the CRC is
    // checked before the address.
    Bytes bad = f.device.sections[0x100].back();
    bad.back() ^= 1; // CRC broken
    f.device.sections[0x100].push_back(bad);
    // One pump takes the three waiting sections, until the queue is empty.
    f.bridge.pump(0x100);
    ASSERT_EQ(f.datagrams.size(), 1u);
    EXPECT_EQ(f.datagrams[0][19], 2);
    const auto status = f.bridge.decapsulator().status();
    ASSERT_EQ(status.size(), 1u);
    // sections counts what arrived, the broken one included: 3 = 1 delivered + 1 filtered + 1 CRC
    // error.
    EXPECT_EQ(status[0].counters.sections, 3u);
    EXPECT_EQ(status[0].counters.filtered, 1u);
    EXPECT_EQ(status[0].counters.crc_errors, 1u);
}

TEST(Mac, StableAndLocallyAdministered) {
    const auto a = adapter_mac(3, 1);
    EXPECT_EQ(a, adapter_mac(3, 1));
    EXPECT_NE(a, adapter_mac(3, 0));
    EXPECT_NE(a, adapter_mac(2, 1));
    // In the first byte of a MAC address bit 0 marks multicast and bit 1 a locally given address,
    // so the low two bits must be 2.
    EXPECT_EQ(a[0] & 0x03, 0x02) << "locally administered, unicast";
}

} // namespace
} // namespace rondel::adapter

namespace rondel::adapter {
namespace {

// Root code 1 is the generator's start, gold code 0; each step on is the next
// gold code; 0 is no root code at all.
TEST(PlsCode, RootCodesBecomeGoldCodes) {
    EXPECT_EQ(pls_root_to_gold(1), 0u);
    // The generator is an 18-bit shift register. From 1 the set bit drops out at the bottom and
    // comes in again at the top, which gives 131072; the next step halves that to 65536.
    EXPECT_EQ(pls_root_to_gold(131072), 1u);
    EXPECT_EQ(pls_root_to_gold(65536), 2u);
    // A register of zeros stays zero, so no number of steps from 1 leads there. The result is then
    // empty, which differs from the valid gold code 0.
    EXPECT_FALSE(pls_root_to_gold(0));
}

} // namespace
} // namespace rondel::adapter
