// varo's card commands in-process: tuning, reception and program options
// turned into records, and the renderers of what the card answered (readings,
// watch lines and events, the data interface's counters, PIDs, programs, the
// firmware's progress bar).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "card/firmware.h"
#include "card/programs.h"
#include "card/reception.h"
#include "card/tuner_report.h"
#include "card/tuning.h"
#include "cli_failure.h"
#include "core/common.h"
#include "core/values.h"
#include "schema_check.h"

namespace {

using namespace cli;
using nlohmann::json;

// ---- options to records --------------------------------------------------------------

TEST(Tuning, OptionsToRecords) {
    // Each case edits the options and, apart from that, the records expected from them, so a row
    // names only what differs from a plain tuning.
    struct Case {
        const char *name;
        std::function<void(TuneOptions &)> set;
        std::function<void(LNB_STRUCTURE &, TR_STRUCTURE &)> want; // changes from the defaults below
    };
    const Case cases[] = {
        {"defaults: universal, low, power on, no tone, no port", [](TuneOptions &) {},
         [](LNB_STRUCTURE &, TR_STRUCTURE &) {}},
        {"fixed oscillator, high band", [](TuneOptions &o) { o.local_oscillator = "10600", o.band = "HIGH"; },
         [](LNB_STRUCTURE &l, TR_STRUCTURE &) { l.LocalOscillator = 10600000, l.SwitchOnOff = LNB_HIGH; }},
        {"universal by name", [](TuneOptions &o) { o.local_oscillator = "Universal"; },
         [](LNB_STRUCTURE &, TR_STRUCTURE &) {}},
        {"power off, tone B, port 16, satellite",
         [](TuneOptions &o) { o.lnb_power = "off", o.tone_burst = "b", o.diseqc_port = "16", o.satellite = "Astra"; },
         [](LNB_STRUCTURE &l, TR_STRUCTURE &) {
             // A tone burst is stored as a number, A as 1 and B as 2, and port 16 is the highest
             // one tested as accepted.
             l.LNBPower = LNB_POWER_OFF, l.ToneBurst = 2, l.DiseqcPort = 16;
             set_field(l.SatelliteName, "Astra");
         }},
        {"tone A by number", [](TuneOptions &o) { o.tone_burst = "1"; },
         [](LNB_STRUCTURE &l, TR_STRUCTURE &) { l.ToneBurst = 1; }},
        {"vertical, decimals", [](TuneOptions &o) { o.polarization = "v", o.frequency = "12188.75"; },
         [](LNB_STRUCTURE &, TR_STRUCTURE &t) { t.SignalType = SIGNAL_VERTICAL, t.DownlinkFrequency = 12188750; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TuneOptions o;
        // Frequencies are given in MHz and stored in kHz: 11778 becomes 11778000, and 12188.75 in
        // the last case becomes 12188750. The symbol rate is stored as it is given.
        o.frequency = "11778";
        o.symbol_rate = "27500";
        o.polarization = "H";
        c.set(o);
        // Zeroing the record matters, as a local oscillator of 0 is how a universal LNB is
        // expressed, and a tone burst and port of 0 mean none was asked for.
        LNB_STRUCTURE lnb{};
        lnb.SwitchOnOff = LNB_LOW;
        lnb.LNBPower = LNB_POWER_ON;
        TR_STRUCTURE tr{};
        tr.DownlinkFrequency = 11778000;
        tr.SymbolRate = 27500;
        tr.SignalType = SIGNAL_HORIZONTAL;
        // The case's changes come after the defaults, or the defaults would overwrite them.
        c.want(lnb, tr);
        const Tuning t = tuning_from(o);
        // The name sits in a fixed field of the record, so both sides are turned into text before
        // they are compared.
        EXPECT_EQ(field_text(t.lnb.SatelliteName), field_text(lnb.SatelliteName));
        EXPECT_EQ(t.lnb.LocalOscillator, lnb.LocalOscillator);
        EXPECT_EQ(t.lnb.SwitchOnOff, lnb.SwitchOnOff);
        EXPECT_EQ(t.lnb.LNBPower, lnb.LNBPower);
        EXPECT_EQ(t.lnb.ToneBurst, lnb.ToneBurst);
        EXPECT_EQ(t.lnb.DiseqcPort, lnb.DiseqcPort);
        EXPECT_EQ(t.transponder.DownlinkFrequency, tr.DownlinkFrequency);
        EXPECT_EQ(t.transponder.SymbolRate, tr.SymbolRate);
        EXPECT_EQ(t.transponder.SignalType, tr.SignalType);
    }
}

TEST(Tuning, RefusedOptions) {
    // Each row spoils one thing in options that are otherwise good, so the message can only be
    // about that. The band row needs no oscillator, since the default is universal and picks its
    // own band; the next row fixes the oscillator at 9750 so that the check of the band's name is
    // reached. Port 17, and symbol rates 999 and 30001, lie outside what is accepted.
    const struct {
        std::function<void(TuneOptions &)> set;
        const char *says;
    } cases[] = {
        {[](TuneOptions &o) { o.polarization.clear(); }, "tuning needs"},
        {[](TuneOptions &o) { o.symbol_rate.clear(); }, "tuning needs"},
        {[](TuneOptions &o) { o.band = "high"; }, "--band goes with a fixed"},
        {[](TuneOptions &o) { o.local_oscillator = "9750", o.band = "mid"; }, "band must be"},
        {[](TuneOptions &o) { o.local_oscillator = "4999"; }, "local oscillator"},
        {[](TuneOptions &o) { o.lnb_power = "maybe"; }, "LNB power"},
        {[](TuneOptions &o) { o.tone_burst = "C"; }, "tone burst"},
        {[](TuneOptions &o) { o.diseqc_port = "17"; }, "DiSEqC port"},
        {[](TuneOptions &o) { o.symbol_rate = "999"; }, "symbol rate"},
        {[](TuneOptions &o) { o.symbol_rate = "30001"; }, "symbol rate"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        TuneOptions o;
        o.frequency = "11778";
        o.symbol_rate = "27500";
        o.polarization = "H";
        c.set(o);
        const auto failure = failure_of([&] { tuning_from(o); });
        // This has to be an ASSERT, as the lines after it read the failure and there would be none
        // to read.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->status, exit_usage);
        EXPECT_NE(failure->message.find(c.says), std::string::npos) << failure->message;
    }
}

TEST(Programs, AudioChoiceAndControl) {
    // Zeroed, so the PID slots past the two filled ones hold 0 and cannot match by chance.
    TVPROGRAM_STRUCTURE p{};
    p.AudioPIDCount = 2;
    p.AudioPID[0] = 257;
    p.AudioPID[1] = 258;
    // An empty choice takes the first PID. "#n" counts from 1 up to the program's number of audio
    // PIDs, so #0 and #3 are refused along with #7. Anything else is a PID in decimal or hex,
    // 0x102 being 258, and must be one of the program's: 0x103 is refused though it is only one
    // higher.
    check_rows<u16>(
        {{"", 257},
         {"#1", 257},
         {"#2", 258},
         {"#3", {}},
         {"#0", {}},
         {"#7", {}},
         {"0x102", 258},
         {"257", 257},
         {"0x300", {}},
         {"0x103", {}}},
        [&](const std::string &t) { return audio_pid(p, t, "201"); }, false);
    // Forced, any PID goes; the index rows stay as they are.
    check_rows<u16>(
        {{"0x300", 0x300}, {"0x102", 258}, {"#3", {}}},
        [&](const std::string &t) { return audio_pid(p, t, "201", true); }, false);
    // PID 258 is still in the second slot and only the count has changed. Reading the slots
    // without looking at the count would accept it.
    p.AudioPIDCount = 1; // a PID past the count is not one of the program's
    EXPECT_THROW(audio_pid(p, "0x102", "201"), Failure);
    TVPROGRAM_STRUCTURE none{};
    // A program without audio is not an error when no choice was made: the answer is PID 0.
    EXPECT_EQ(audio_pid(none, "", "201"), 0);

    // The first text is the choice of PID, which the control does not look at. Mute and mode are 0
    // when left out, but they need a volume beside them: "on" alone is refused. A volume goes from
    // 0 to 255, and mute takes on, off or a number in either case of letters, not "yes".
    const struct {
        AudioOptions o;
        std::optional<AUDIO_CONTROL> want;
    } rows[] = {
        {{"", "200", "", ""}, AUDIO_CONTROL{200, 0, 0}},
        {{"", "0", "on", "3"}, AUDIO_CONTROL{0, 1, 3}},
        {{"", "255", "1", ""}, AUDIO_CONTROL{255, 1, 0}},
        {{"", "255", "OFF", ""}, AUDIO_CONTROL{255, 0, 0}},
        {{"", "", "on", ""}, {}},
        {{"", "256", "", ""}, {}},
        {{"", "1", "yes", ""}, {}},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.o.volume + "/" + r.o.mute + "/" + r.o.mode);
        AUDIO_CONTROL got{};
        const auto failure = failure_of([&] { got = audio_control(r.o); });
        // An expected value of none means the options must be refused as a usage error; the row
        // ends there, as no control was made to compare.
        if (!r.want) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->status, exit_usage);
            continue;
        }
        ASSERT_FALSE(failure) << failure->message;
        EXPECT_EQ(got.Volume, r.want->Volume);
        EXPECT_EQ(got.Mute, r.want->Mute);
        EXPECT_EQ(got.Mode, r.want->Mode);
    }
}

// ---- renderers -------------------------------------------------------------------------

TUNER_RESULT reading(u8 locks, u8 fec, u8 agc, u8 e1, u8 e2) {
    // The four locks are packed as one binary number, written as they are displayed: tuner in the
    // highest bit, then QPSK, Viterbi and frame. So 0b1110 is a card that has everything but frame
    // lock.
    return TUNER_RESULT{u8(locks >> 3 & 1), u8(locks >> 2 & 1), u8(locks >> 1 & 1), u8(locks & 1), fec, agc, e1, e2};
}

TEST(Reading, TextJsonAndPrometheus) {
    // The last two bytes make the error rate, 5 and 8 giving 5 × 10^-8. Where the last byte is 255
    // there is no rate: a dash in the text, null in the JSON, no line for Prometheus. The third
    // row has frame lock but no tuner lock, so locked is false, because that takes all four.
    const struct {
        TUNER_RESULT r;
        std::string text;
        json doc;
        std::vector<std::string> prometheus; // lines that must be there
        bool ber_gauge;
    } rows[] = {
        {reading(0b1111, 3, 128, 5, 8),
         "Tuner lock:   yes\nQPSK lock:    yes\nViterbi lock: yes\nFrame lock:   yes\nFEC rate:     3/4\n"
         "AGC:          128\nBER:          5.0e-08\n",
         {{"tuner_lock", true},
          {"qpsk_lock", true},
          {"viterbi_lock", true},
          {"frame_lock", true},
          {"locked", true},
          {"fec_rate", "3/4"},
          {"agc", 128},
          {"bit_error_rate", 5e-8}},
         {"varo_locked 1", "varo_tuner_lock 1", "varo_fec_rate_ratio 0.75", "varo_agc 128", "varo_bit_error_rate 5e-08",
          "# TYPE varo_locked gauge"},
         true},
        {reading(0b1110, 1, 7, 255, 255),
         "Tuner lock:   yes\nQPSK lock:    yes\nViterbi lock: yes\nFrame lock:   no\nFEC rate:     1/2\n"
         "AGC:          7\nBER:          \u2014\n",
         {{"tuner_lock", true},
          {"qpsk_lock", true},
          {"viterbi_lock", true},
          {"frame_lock", false},
          {"locked", false},
          {"fec_rate", "1/2"},
          {"agc", 7},
          {"bit_error_rate", nullptr}},
         {"varo_locked 0", "varo_frame_lock 0", "varo_viterbi_lock 1", "varo_fec_rate_ratio 0.5"},
         false},
        {reading(0b0111, 7, 0, 1, 255),
         "Tuner lock:   no\nQPSK lock:    yes\nViterbi lock: yes\nFrame lock:   yes\nFEC rate:     7/8\n"
         "AGC:          0\nBER:          \u2014\n",
         {{"tuner_lock", false},
          {"qpsk_lock", true},
          {"viterbi_lock", true},
          {"frame_lock", true},
          {"locked", false},
          {"fec_rate", "7/8"},
          {"agc", 0},
          {"bit_error_rate", nullptr}},
         {"varo_tuner_lock 0", "varo_qpsk_lock 1", "varo_locked 0"},
         false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(reading_text(row.r), row.text);
        EXPECT_EQ(reading_json(row.r), row.doc);
        const std::string p = prometheus_text(row.r);
        // The newline is part of the search, so the value must end there: without it "varo_agc 7"
        // would also be found in a line that says 70.
        for (const auto &line : row.prometheus) EXPECT_NE(p.find(line + "\n"), std::string::npos) << line << "\n" << p;
        // The name is searched for anywhere in the output, so without a rate even the gauge's help
        // and type lines must be missing.
        EXPECT_EQ(p.find("varo_bit_error_rate") != std::string::npos, row.ber_gauge) << p;
    }
}

TEST(Reading, WatchMarksLockChanges) {
    // The two readings differ in frame lock alone, which is enough to count as lock lost or
    // gained.
    const TUNER_RESULT locked = reading(0b1111, 3, 128, 5, 8), lost = reading(0b1110, 3, 9, 255, 255);
    // A line is marked only when the state differs from the reading before it. The first reading
    // has none before it, shown by a null pointer, and is therefore never a change, even when it
    // is locked.
    const struct {
        const TUNER_RESULT *r, *previous;
        std::string line;
        bool changed;
    } rows[] = {
        {&locked, nullptr, "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd absent", false},
        {&locked, &locked, "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd absent", false},
        {&lost, &locked, "T  NOT LOCKED  locks 1110  fec 3/4  agc 9  ber \u2014  ovexd absent  <- lock lost", true},
        {&locked, &lost, "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd absent  <- lock gained",
         true},
        {&lost, &lost, "T  NOT LOCKED  locks 1110  fec 3/4  agc 9  ber \u2014  ovexd absent", false},
    };
    for (const auto &row : rows) {
        // The time is handed in as ready text for the line and as Unix seconds for the JSON, so
        // the result does not depend on the clock. With no counters passed, the interface shows as
        // absent in one and null in the other.
        EXPECT_EQ(watch_line(*row.r, row.previous, "T"), row.line);
        const json j = watch_json(*row.r, row.previous, 1700000000);
        EXPECT_EQ(j.at("time"), "2023-11-14T22:13:20Z");
        EXPECT_EQ(j.at("lock_changed"), row.changed) << row.line;
        EXPECT_EQ(j.at("interface"), nullptr);
        EXPECT_SCHEMA(j.dump(), "varo-status-watch");
        EXPECT_EQ(j.at("locked"), all_locked(*row.r));
    }
}

// The arguments go straight into the record in its own order after the name: packets, bytes,
// errors, dropped. All four are plain numbers, so a swap would not be noticed by the compiler.
rondel::state::InterfaceCounters counters(std::uint64_t packets, std::uint64_t bytes, std::uint64_t errors,
                                          std::uint64_t dropped) {
    return {"ovexd", packets, bytes, errors, dropped};
}

TEST(Reading, InterfaceCountersAndRates) {
    const TUNER_RESULT locked = reading(0b1111, 3, 128, 5, 8);
    const auto c = counters(1234, 56789, 2, 7);
    EXPECT_EQ(interface_text(c), "Interface:    ovexd, 1234 packets (56789 bytes) received, 2 errors, 7 dropped\n");
    EXPECT_EQ(interface_text(std::nullopt), "Interface:    ovexd absent\n");
    // The status is the reading followed by the interface line, and the test builds it from the
    // same two functions, so a change to either wording needs no change here.
    EXPECT_EQ(status_text(locked, c), reading_text(locked) + interface_text(c));
    const json doc = status_json(locked, c);
    EXPECT_EQ(
        doc.at("interface"),
        (json{{"name", "ovexd"}, {"rx_packets", 1234}, {"rx_bytes", 56789}, {"rx_errors", 2}, {"rx_dropped", 7}}));
    EXPECT_SCHEMA(doc.dump(), "varo-status");
    EXPECT_EQ(status_json(locked, std::nullopt).at("interface"), nullptr);
    EXPECT_SCHEMA(status_json(locked, std::nullopt).dump(), "varo-status");
    EXPECT_EQ(status_json(locked, std::nullopt).at("signal"), nullptr) << "a card has no figures";

    // Rates over the real elapsed time; none across a counter that went back
    // (the interface made anew) or without time between the readings.
    const struct {
        // In the first row 50 packets, 50000 bytes and 2 errors over 2 s give 25, 25000 and 1 per
        // second. Dropped packets rise by 9 there and have no rate. One counter going back is
        // enough to lose all the rates: the next rows lower the packets, the bytes and the errors
        // in turn while the others hold or rise.
        rondel::state::InterfaceCounters before, now;
        double seconds;
        std::optional<InterfaceRates> rates;
    } rows[] = {
        {counters(100, 10000, 1, 0), counters(150, 60000, 3, 9), 2.0, InterfaceRates{25, 25000, 1}},
        {counters(100, 10000, 1, 0), counters(100, 10000, 1, 0), 0.5, InterfaceRates{0, 0, 0}},
        {counters(100, 10000, 1, 0), counters(99, 20000, 1, 0), 1.0, std::nullopt},
        {counters(100, 10000, 1, 0), counters(120, 9999, 1, 0), 1.0, std::nullopt},
        {counters(100, 10000, 1, 0), counters(120, 20000, 0, 0), 1.0, std::nullopt},
        {counters(100, 10000, 1, 0), counters(120, 20000, 1, 0), 0.0, std::nullopt},
    };
    for (const auto &row : rows) {
        const auto got = interface_rates(row.before, row.now, row.seconds);
        // Stops the test when only one side has rates, so the lines below never read an empty one.
        ASSERT_EQ(got.has_value(), row.rates.has_value()) << row.now.rx_packets << " " << row.seconds;
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->packets, row.rates->packets);
        EXPECT_DOUBLE_EQ(got->bytes, row.rates->bytes);
        EXPECT_DOUBLE_EQ(got->errors, row.rates->errors);
    }

    // Bytes become bits, times 8, and the unit is chosen before rounding. 124.875 is 999 bits and
    // stays in bit/s, 125 is the first in kbit/s. 124999 is 999992 bits, still below a million,
    // and so prints as 1000.0 kbit/s and not as 1.0 Mbit/s.
    const struct {
        double bytes_per_second;
        const char *text;
    } bit_rates[] = {{0, "0 bit/s"},          {124.875, "999 bit/s"},    {125, "1.0 kbit/s"},
                     {12000, "96.0 kbit/s"},  {124999, "1000.0 kbit/s"}, {125000, "1.0 Mbit/s"},
                     {6250000, "50.0 Mbit/s"}};
    for (const auto &row : bit_rates) EXPECT_EQ(bit_rate_text(row.bytes_per_second), row.text) << row.bytes_per_second;

    // Watch lines: the count on the first reading, the rates after.
    const InterfaceRates rates{25, 12000, 0.5};
    EXPECT_EQ(watch_line(locked, nullptr, "T", c),
              "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd 1234 packets 2 errors");
    EXPECT_EQ(
        watch_line(locked, &locked, "T", c, rates),
        "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd 25.0 packets/s 96.0 kbit/s 0.5 errors/s");
    const json first = watch_json(locked, nullptr, 1700000000, c);
    EXPECT_EQ(first.at("interface").at("rx_packets"), 1234);
    // Rates need two readings. On the first the keys are there with null, so a consumer finds the
    // same keys on each line.
    EXPECT_EQ(first.at("interface").at("rx_packets_per_second"), nullptr);
    EXPECT_EQ(first.at("interface").at("rx_bytes_per_second"), nullptr);
    EXPECT_SCHEMA(first.dump(), "varo-status-watch");
    const json later = watch_json(locked, &locked, 1700000000, c, rates);
    EXPECT_EQ(later.at("interface").at("rx_packets_per_second"), 25.0);
    EXPECT_EQ(later.at("interface").at("rx_bytes_per_second"), 12000.0);
    EXPECT_EQ(later.at("interface").at("rx_errors_per_second"), 0.5);
    EXPECT_EQ(later.at("interface").at("rx_dropped"), 7);
    EXPECT_SCHEMA(later.dump(), "varo-status-watch");

    // The host's counters in the Prometheus file, whether the card answered or not.
    for (const std::string &p : {prometheus_text(locked, c), prometheus_down_text(c)}) {
        for (const char *line : {"# TYPE varo_interface_receive_packets_total counter\n",
                                 "varo_interface_receive_packets_total{interface=\"ovexd\"} 1234\n",
                                 "varo_interface_receive_bytes_total{interface=\"ovexd\"} 56789\n",
                                 "varo_interface_receive_errors_total{interface=\"ovexd\"} 2\n",
                                 "varo_interface_receive_dropped_total{interface=\"ovexd\"} 7\n"})
            EXPECT_NE(p.find(line), std::string::npos) << line << p;
    }
    EXPECT_NE(prometheus_down_text(c).find("varo_up 0\n"), std::string::npos);
    // Without counters the metrics are left out altogether and not written as 0, which would look
    // like an interface that receives nothing.
    EXPECT_EQ(prometheus_text(locked).find("varo_interface"), std::string::npos);
    EXPECT_EQ(prometheus_down_text(), "# HELP varo_up Whether the card answered the last reading (1) or not (0).\n"
                                      "# TYPE varo_up gauge\nvaro_up 0\n");
}

// A card server's signal figures: each absent one null (and no line), a
// ratio of no bits yet null; the card's own text unchanged without them.
TEST(Reading, SignalFigures) {
    // The reading is the same for all rows, so any difference between the outputs comes from the
    // figures.
    const TUNER_RESULT locked = reading(0b1111, 3, 128, 5, 8);
    const auto c = counters(1, 2, 0, 0);
    const struct {
        const char *name;
        // The first number is a mask that says which of the figures count. Strength and C/N are in
        // thousandths, -48250 being -48.25 dBm. The ratios are errors over bits: 25 / 1000000 =
        // 2.5e-5 and 3 / 100000000 = 3e-8. The second row carries 5000 for C/N without its flag,
        // so it must stay null, and the last row holds the first one's numbers with an empty mask.
        SIGNAL_FIGURES figures;
        json doc;
        std::string text;
    } rows[] = {
        {"every figure",
         {0x1F, -48250, 9800, 0, 25, 1000000, 3, 100000000, 4},
         {{"strength_dbm", -48.25},
          {"cnr_db", 9.8},
          {"pre_ber", 2.5e-5},
          {"post_ber", 3e-8},
          {"uncorrected_blocks", 4}},
         "Strength:     -48.2 dBm\nC/N:          9.8 dB\nPre BER:      2.5e-05\nPost BER:     3.0e-08\n"
         "Uncorrected:  4 blocks\n"},
        {"strength and blocks",
         {VARO_FIGURE_STRENGTH | VARO_FIGURE_UNCORRECTED, -70000, 5000, 0, 0, 0, 0, 0, 0},
         {{"strength_dbm", -70.0},
          {"cnr_db", nullptr},
          {"pre_ber", nullptr},
          {"post_ber", nullptr},
          {"uncorrected_blocks", 0}},
         "Strength:     -70.0 dBm\nUncorrected:  0 blocks\n"},
        {"no bits counted yet",
         {VARO_FIGURE_PRE_BITS | VARO_FIGURE_POST_BITS, 0, 0, 0, 0, 0, 0, 0, 0},
         {{"strength_dbm", nullptr},
          {"cnr_db", nullptr},
          {"pre_ber", nullptr},
          {"post_ber", nullptr},
          {"uncorrected_blocks", nullptr}},
         ""},
        {"nothing present",
         {0, -48250, 9800, 0, 25, 1000000, 3, 100000000, 4},
         {{"strength_dbm", nullptr},
          {"cnr_db", nullptr},
          {"pre_ber", nullptr},
          {"post_ber", nullptr},
          {"uncorrected_blocks", nullptr}},
         ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(signal_json(row.figures), row.doc);
        // The JSON keeps -48.25 while the text has one decimal, -48.2: 48.25 is an exact tie and
        // goes to the even digit. A figure that is absent has no line in the text.
        EXPECT_EQ(signal_text(row.figures), row.text);
        const json doc = status_json(locked, c, row.figures);
        EXPECT_EQ(doc.at("signal"), row.doc);
        EXPECT_SCHEMA(doc.dump(), "varo-status");
        // The signal lines stand between the card's reading and the interface line. When there are
        // none, the text closes up without a gap.
        EXPECT_EQ(status_text(locked, c, row.figures), reading_text(locked) + row.text + interface_text(c));
    }
    EXPECT_EQ(signal_json(std::nullopt), nullptr);
    EXPECT_EQ(signal_text(std::nullopt), "");
    EXPECT_EQ(status_text(locked, c, std::nullopt), status_text(locked, c)) << "the card's text as ever";
}

TEST(Reading, WatchEvents) {
    // The caller supplies the reason and the line puts it in brackets after the event.
    EXPECT_EQ(absent_line("T", "ovexd is absent"), "T  card absent (ovexd is absent)");
    EXPECT_EQ(back_line("T", 12.34), "T  card back after 12.3 s");
    // 0.25 lies exactly between two decimals and is printed as 0.2, the even digit, not as 0.3.
    EXPECT_EQ(back_line("T", 0.25), "T  card back after 0.2 s");
    const json absent = absent_json(1700000000, "gone");
    // Both events carry the same four keys, with null for the one that does not apply: a reason
    // when the card goes, a gap when it is back. They share one schema with the watch's readings,
    // so a single stream can hold both kinds of line.
    EXPECT_EQ(
        absent,
        (json{{"time", "2023-11-14T22:13:20Z"}, {"event", "absent"}, {"reason", "gone"}, {"gap_seconds", nullptr}}));
    const json back = back_json(1700000000, 12.34);
    EXPECT_EQ(back,
              (json{{"time", "2023-11-14T22:13:20Z"}, {"event", "back"}, {"reason", nullptr}, {"gap_seconds", 12.3}}));
    for (const json &j : {absent, back}) EXPECT_SCHEMA(j.dump(), "varo-status-watch");
}

TEST(Reading, TuneAndInfo) {
    TuneResult t;
    // The frequency is in kHz, and 11778005 must come out as 11778.005 MHz with all three
    // decimals, so nothing is lost in the text.
    t.tuning.transponder = TR_STRUCTURE{0, 11778005, 27500, SIGNAL_VERTICAL, 0};
    t.tuning.lnb.LocalOscillator = 0; // universal: the band sent is the library's choice
    // The oscillator and band really used are kept beside the request. The JSON must report these,
    // 10600000 and high, and not the 0 that was asked for.
    t.local_oscillator = 10600000;
    t.band = LNB_HIGH;
    t.reading = reading(0b1111, 3, 128, 5, 8);
    // The reading stays locked in both rounds, so in the second one it contradicts the result of
    // the lock test. The heading and the JSON must both follow the result.
    for (bool locked : {true, false}) {
        t.locked = locked;
        const std::string text = tune_text(t);
        // The text is split at its first newline: the heading is checked in full here, and the
        // rest must be the plain reading with nothing added.
        EXPECT_EQ(text.substr(0, text.find('\n') + 1),
                  std::string(locked ? "Locked" : "Not locked") + " on 11778.005 MHz V 27500 kSym/s\n");
        EXPECT_EQ(text.substr(text.find('\n') + 1), reading_text(t.reading));
        const json j = tune_json(t);
        EXPECT_EQ(j.at("locked"), locked) << "the lock test decides, not the reading after it";
        EXPECT_EQ(j.at("transponder").at("frequency_khz"), 11778005);
        EXPECT_EQ(j.at("lnb").at("local_oscillator_khz"), 10600000);
        EXPECT_EQ(j.at("lnb").at("band"), "high");
        EXPECT_EQ(j.at("agc"), 128);
        EXPECT_SCHEMA(j.dump(), "varo-tune");
    }
    // The minor version is padded to two digits, so 1 and 5 give 1.05 and cannot be taken for
    // 1.50. The address bytes are written here in decimal and printed as two hex digits each, 10
    // as 0a and 94 as 5e.
    const CardInfo info{{1, 5}, {2, 10}, {0, 10, 94, 33, 67, 101}};
    EXPECT_EQ(info_text(info), "Firmware version: 1.05\nDriver version:   2.10\nMAC address:      00:0a:5e:21:43:65\n");
    EXPECT_EQ(info_json(info),
              (json{{"firmware_version", "1.05"}, {"driver_version", "2.10"}, {"mac_address", "00:0a:5e:21:43:65"}}));
    EXPECT_SCHEMA(info_json(info).dump(), "varo-info");
}

TEST(Reception, Renderers) {
    // Encapsulation 4 is shown by its name, carousel. The PID is padded to four hex digits in the
    // text and is a plain number, 1024, in the JSON.
    const SETDATA_STRUCTURE d{0x400, 4, 0, 0, 0};
    // The flag tells whether the PID was registered or released; the record itself is the same for
    // both.
    EXPECT_EQ(pid_text(d, true), "Registered data PID 0x0400 (carousel)\n");
    EXPECT_EQ(pid_text(d, false), "Released data PID 0x0400 (carousel)\n");
    EXPECT_EQ(pid_json(d, false), (json{{"pid", 0x400}, {"encapsulation", "carousel"}, {"registered", false}}));
    EXPECT_SCHEMA(pid_json(d, true).dump(), "varo-pid-add");
    const IP_ADDRESS a{10, 0, 0, 254};
    EXPECT_EQ(ip_text(a), "IP address set to 10.0.0.254\n");
    EXPECT_EQ(ip_json(a), (json{{"ip_address", "10.0.0.254"}}));
    // The filter is a number, 0 for the IP address and 1 for the MAC address, and the output uses
    // the words.
    EXPECT_EQ(filter_text(0), "Filtering by IP address\n");
    EXPECT_EQ(filter_text(1), "Filtering by MAC address\n");
    EXPECT_EQ(filter_json(1), (json{{"filter", "mac"}}));
}

TEST(Programs, Renderers) {
    Selection s;
    // The selection holds two program numbers. The text shows 201 from the program entry, the
    // JSON's program is 28106 from the channel record, so the two must not be exchanged.
    s.program.ProgramNumber = 201;
    set_field(s.program.ProgramName, "Das Erste");
    s.channel = SETCHANNEL_STRUCTURE{256, 258, 256, 1101, 28106, 32};
    EXPECT_EQ(selection_text("Playing", s), "Playing 201 \"Das Erste\"\n");
    const json j = selection_json(s);
    EXPECT_EQ(j.at("audio_pid"), 258);
    EXPECT_EQ(j.at("program"), 28106);
    EXPECT_EQ(j.at("name"), "Das Erste");
    EXPECT_SCHEMA(j.dump(), "varo-play");
    // A video PID of 0 is still accepted by the schema once it has become null.
    s.channel.VideoPID = 0; // a radio program: no video PID, and null says so
    EXPECT_EQ(selection_json(s).at("video_pid"), nullptr);
    EXPECT_SCHEMA(selection_json(s).dump(), "varo-play");

    // The three parts are the PID, the volume control and the video mode. The first two may be
    // missing, which leaves their lines out of the text and puts null in the JSON. The mode is
    // always shown: 0 is PAL, 1 is NTSC, and another number such as 7 is called unknown and not
    // refused.
    const struct {
        AudioResult r;
        std::string text;
        json doc;
    } rows[] = {
        {{{}, {}, 0},
         "Video mode: PAL\n",
         {{"audio_pid", nullptr}, {"volume", nullptr}, {"mute", nullptr}, {"mode", nullptr}, {"video_mode", "PAL"}}},
        {{0x101, {}, 1},
         "Audio PID:  0x0101\nVideo mode: NTSC\n",
         {{"audio_pid", 0x101}, {"volume", nullptr}, {"mute", nullptr}, {"mode", nullptr}, {"video_mode", "NTSC"}}},
        {{{}, AUDIO_CONTROL{80, 1, 2}, 7},
         "Volume:     80\nMute:       on\nAudio mode: 2\nVideo mode: unknown\n",
         {{"audio_pid", nullptr}, {"volume", 80}, {"mute", true}, {"mode", 2}, {"video_mode", "unknown"}}},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(audio_text(row.r), row.text);
        EXPECT_EQ(audio_json(row.r), row.doc) << row.text;
        EXPECT_SCHEMA(audio_json(row.r).dump(), "varo-audio");
    }
}

TEST(Firmware, ProgressBar) {
    // The bar has 40 cells, and both cells and percent are cut down, not rounded: 199 of 200 is
    // 39.8 cells and 99.5 %, shown as 39 and 99 %, so only a finished write looks finished. A
    // total of 0 counts as done and must not be divided by. With 300 of 200 the bar stops at 40
    // cells while the percent goes on to 150. The row of 4000000000 needs more than 32 bits once
    // it is multiplied.
    const struct {
        u32 done, total;
        std::string want;
    } rows[] = {
        {0, 200, "\rwriting firmware [........................................]   0% 0/200 bytes"},
        {100, 200, "\rwriting firmware [####################....................]  50% 100/200 bytes"},
        {199, 200, "\rwriting firmware [#######################################.]  99% 199/200 bytes"},
        {200, 200, "\rwriting firmware [########################################] 100% 200/200 bytes"},
        {0, 0, "\rwriting firmware [########################################] 100% 0/0 bytes"},
        {300, 200, "\rwriting firmware [########################################] 150% 300/200 bytes"},
        {4000000000u, 4000000000u,
         "\rwriting firmware [########################################] 100% "
         "4000000000/4000000000 bytes"},
    };
    // Each text starts with a carriage return and has no newline, so on a terminal the next one is
    // written over it.
    for (const auto &row : rows) EXPECT_EQ(progress_bar(row.done, row.total), row.want);
}

} // namespace
