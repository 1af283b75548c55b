// varo in-process: the command line's value parsers, the options turned into
// records, the renderers of every command's result, the one helper that adds
// entries to the channel database, and where the library's messages go.
#include <gtest/gtest.h>

#ifndef VARO_CLI_LIB
// Exercises varo's functions directly in the test process, without starting the program; where
// VARO_CLI_LIB is not defined, this one skipped test stands in for them. Most tests walk a table
// of rows, and failure_of turns a thrown failure into a value whose message and exit status can be
// compared. Options go in as text and come out as the library's records, and results go in as
// records and come out as text, JSON or Prometheus lines, with much of the JSON also held against
// a named schema. The channel database and the message handler live in the library and outlast a
// single test, so the tests that use them reset them.
TEST(Cli, NotBuilt) { GTEST_SKIP() << "varo is not built here (CLI11, nlohmann-json or libdvbv5 missing)"; }
#else

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <libdvbv5/dvb-frontend.h>

#include "files/channels.h"
#include "cli_failure.h"
#include "core/common.h"
#include "files/database.h"
#include "files/favorites.h"
#include "card/firmware.h"
#include "card/programs.h"
#include "card/tuner_report.h"
#include "card/reception.h"
#include "core/record_text.h"
#include "core/registration.h"
#include "scan/lnb.h"
#include "scan/satellite.h"
#include "scan/scan.h"
#include "card/tuning.h"
#include "core/values.h"

#include "schema_check.h"

namespace {

using namespace cli;
using nlohmann::json;


// A row either gives a value or is refused as a usage error (exit 64).
template <class T>
struct Row {
    // The command-line text exactly as typed; check_rows hands it to the parser and uses it to
    // label a failing row.
    std::string text;
    std::optional<T> want; // nullopt: refused
};

// names_text: a refusal quotes the text it refused.
template <class T, class Parse>
void check_rows(const std::vector<Row<T>> &rows, Parse parse, bool names_text = true) {
    // Each row is parsed once inside failure_of. On success the value is compared; on refusal the
    // exit status must be the usage one, and the message must contain the refused text unless the
    // caller turned that off.
    for (const auto &row : rows) {
        SCOPED_TRACE("\"" + row.text + "\"");
        // Stays empty when the parser throws, because the assignment inside the lambda is then
        // never reached.
        std::optional<T> got;
        const auto failure = failure_of([&] { got = parse(row.text); });
        if (row.want) {
            // This has to be fatal: after a refusal got is empty, and the next line would
            // dereference it.
            ASSERT_FALSE(failure) << failure->message;
            EXPECT_EQ(*got, *row.want);
        } else {
            ASSERT_TRUE(failure) << "accepted as " << *got;
            EXPECT_EQ(failure->status, exit_usage);
            if (names_text) {
                // An empty text would be found in any message, so for an empty input the pair of
                // quotes is looked for instead.
                EXPECT_NE(failure->message.find(row.text.empty() ? "\"\"" : row.text), std::string::npos)
                    << failure->message;
            }
        }
    }
}

// ---- values -------------------------------------------------------------------------

TEST(Values, Pid) {
    // A PID has 13 bits, so 8191 (0x1FFF) is the last one accepted and 8192 is refused in either
    // notation. A leading zero does not mean octal: "010" is 10, not 8. Signs, spaces, trailing
    // letters and a bare "0x" are refused rather than read in part.
    check_rows<std::uint16_t>({{"0", 0},
                               {"8191", 8191},
                               {"0x1FFF", 0x1FFF},
                               {"0X10", 16},
                               {"010", 10},
                               {"8192", {}},
                               {"0x2000", {}},
                               {"-1", {}},
                               {"+1", {}},
                               {" 1", {}},
                               {"12a", {}},
                               {"0x", {}},
                               {"", {}}},
                              parse_pid);
}

TEST(Values, NumberWithinItsBounds) {
    // Both bounds belong to the range: 6 and 10 pass, 5 and 11 do not, and the hexadecimal form is
    // held to the same limits.
    check_rows<std::uint32_t>({{"5", {}}, {"6", 6}, {"10", 10}, {"0xA", 10}, {"11", {}}, {"ten", {}}, {"6.0", {}}},
                              [](const std::string &t) { return parse_number(t, 6, 10, "value"); });
    // 4294967296 is one more than 32 bits hold and must not wrap to 0. The twenty nines do not fit
    // 64 bits either, so an overflow in the conversion itself has to count as a refusal.
    check_rows<std::uint32_t>({{"4294967295", 4294967295u}, {"4294967296", {}}, {"99999999999999999999", {}}},
                              [](const std::string &t) { return parse_number(t, 0, 0xFFFFFFFF, "value"); });
}

TEST(Values, MegahertzToKilohertz) {
    // The result is rounded to the nearest kilohertz: 11778.0004 MHz gives 11778000 and 11778.0006
    // gives 11778001. The limits are inclusive, and a value one kilohertz outside, such as
    // 9999.999, is refused. "nan" needs its own row because comparisons with it are false, so a
    // plain check for too low or too high would let it through.
    check_rows<std::uint32_t>({{"11778", 11778000},
                               {"11778.5", 11778500},
                               {"11778.0004", 11778000},
                               {"11778.0006", 11778001},
                               {"1.1778e4", 11778000},
                               {"10000", 10000000},
                               {"13000", 13000000},
                               {"9999.999", {}},
                               {"13000.001", {}},
                               {"11778MHz", {}},
                               {"nan", {}},
                               {"inf", {}},
                               {"", {}}},
                              [](const std::string &t) { return parse_mhz(t, 10000, 13000, "frequency"); });
}

TEST(Values, Encapsulation) {
    // Names are taken in any case and have longer synonyms; the codes 1 to 5 are taken as numbers
    // too. 0 and 6 sit just outside and are refused.
    check_rows<std::uint16_t>({{"piping", 1},
                               {"streaming", 2},
                               {"MPE", 3},
                               {"multiprotocol-encapsulation", 3},
                               {"carousel", 4},
                               {"data-carousel", 4},
                               {"sagem", 5},
                               {"1", 1},
                               {"5", 5},
                               {"0", {}},
                               {"6", {}},
                               {"dsmcc", {}}},
                              parse_encapsulation);
    // The way back from code to name gives the short name, and a code outside 1 to 5 gives
    // "unknown" instead of failing.
    const struct {
        unsigned code;
        const char *name;
    } names[] = {{0, "unknown"}, {1, "piping"}, {3, "mpe"}, {5, "sagem"}, {6, "unknown"}};
    for (const auto &n : names) EXPECT_STREQ(encapsulation_name(n.code), n.name) << n.code;
}

TEST(Values, Polarization) {
    // The first letter or the whole word is taken, in any case. "L" is refused, since the record
    // knows horizontal and vertical here.
    check_rows<SIGNAL_TYPE>({{"H", SIGNAL_HORIZONTAL},
                             {"h", SIGNAL_HORIZONTAL},
                             {"Horizontal", SIGNAL_HORIZONTAL},
                             {"v", SIGNAL_VERTICAL},
                             {"VERTICAL", SIGNAL_VERTICAL},
                             {"L", {}},
                             {"", {}}},
                            parse_polarization);
    EXPECT_STREQ(polarization_name(SIGNAL_VERTICAL), "V");
    EXPECT_STREQ(polarization_name(SIGNAL_HORIZONTAL), "H");
}

TEST(Values, Ipv4AndFilter) {
    // The address is parsed and written out again, so an accepted row also proves the order of the
    // four bytes. There must be exactly four parts of at most 255, with no space, sign or trailing
    // character.
    check_rows<std::string>({{"192.168.1.10", "192.168.1.10"},
                             {"0.0.0.0", "0.0.0.0"},
                             {"255.255.255.255", "255.255.255.255"},
                             {"256.1.1.1", {}},
                             {"1.2.3", {}},
                             {"1.2.3.4.5", {}},
                             {"1.2.3.4x", {}},
                             {" 1.2.3.4", {}},
                             {"1.2.3.+4", {}}},
                            [](const std::string &t) { return ipv4_text(parse_ipv4(t)); });
    // The filter's code is 0 for the IP address and 1 for the MAC address, the same codes
    // filter_text and filter_json take.
    check_rows<int>({{"ip", 0}, {"IP", 0}, {"mac", 1}, {"Mac", 1}, {"both", {}}},
                    [](const std::string &t) { return int{parse_filter(t)}; });
}

TEST(Values, Texts) {
    // The minor number is padded to two digits, so 3 and 7 read as 3.07 and cannot be mistaken for
    // 3.70.
    EXPECT_EQ(version_text(VERSION_NUM{3, 7}), "3.07");
    // The bytes are given in decimal and shown in two-digit hexadecimal: 94 is 5e, 33 is 21, 67 is
    // 43 and 101 is 65.
    EXPECT_EQ(mac_text(MAC_ADDRESS{0, 10, 94, 33, 67, 101}), "00:0a:5e:21:43:65");
    EXPECT_EQ(hex_pid(0x1F), "0x001F");
    EXPECT_EQ(khz_as_mhz(11778005), "11778.005");
    u8 field[4];
    // Six characters go into four bytes: the text is cut to "abcd" and no room is left for a
    // closing zero, so field_text has to stop at the field's size.
    set_field(field, "abcdef");
    EXPECT_EQ(field_text(field), "abcd") << "a full field has no zero";
    // The field still holds "abcd" here. set_field must clear what follows the new text, or the
    // old "cd" would show behind "ab".
    set_field(field, "ab");
    EXPECT_EQ(field[2], 0);
    EXPECT_EQ(field_text(field), "ab");
}

// ---- options to records --------------------------------------------------------------

TEST(Tuning, OptionsToRecords) {
    // A row changes a valid set of options with set and the expected records with want, so it
    // states just what differs from the defaults.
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
             // The tone burst is 0 for none, 1 for A and 2 for B, and the letter is taken in lower
             // case too.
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
        // Fresh options for each row, with the three values a tuning cannot do without; the LNB
        // options are left for tuning_from to fill in.
        TuneOptions o;
        o.frequency = "11778";
        o.symbol_rate = "27500";
        o.polarization = "H";
        c.set(o);
        // Zeroed, so the oscillator is 0, which stands for the universal LNB, and tone burst and
        // port are 0 for none.
        LNB_STRUCTURE lnb{};
        lnb.SwitchOnOff = LNB_LOW;
        lnb.LNBPower = LNB_POWER_ON;
        TR_STRUCTURE tr{};
        tr.DownlinkFrequency = 11778000;
        tr.SymbolRate = 27500;
        tr.SignalType = SIGNAL_HORIZONTAL;
        // Applied after the defaults, because want overwrites just the members its row is about.
        c.want(lnb, tr);
        const Tuning t = tuning_from(o);
        // The name is a fixed byte field, so it is compared as text. The members are compared one
        // by one, which makes a failure point at the one that differs.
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
    // Each row spoils the valid options set below, and says is a part of the message that shows
    // which check refused them. The numbers lie one step outside their limits: 4999 for the
    // oscillator, 17 for the port, 999 and 30001 for the symbol rate. The "mid" row also gives a
    // fixed oscillator, because without one the band would be refused for another reason.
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
        // The result is dropped, since what matters here is that tuning_from throws.
        const auto failure = failure_of([&] { tuning_from(o); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->status, exit_usage);
        EXPECT_NE(failure->message.find(c.says), std::string::npos) << failure->message;
    }
}

TEST(Records, FieldsToRecords) {
    // The options are held as text, and pid_record parses each of them into its number;
    // hexadecimal and decimal may be mixed.
    PidOptions pid;
    pid.pid = "0x100";
    pid.encapsulation = "carousel";
    pid.transport_id = "1101";
    pid.program_number = "28106";
    pid.pmt_pid = "32";
    const SETDATA_STRUCTURE d = pid_record(pid);
    EXPECT_EQ(d.DataPID, 0x100);
    EXPECT_EQ(d.Encapsulation, 4);
    EXPECT_EQ(d.TransportID, 1101);
    EXPECT_EQ(d.pgnumber, 28106);
    EXPECT_EQ(d.PmtPID, 32);
    // The transport id has 16 bits, so 65536 has to be refused and not cut down to 0.
    pid.transport_id = "65536";
    EXPECT_TRUE(failure_of([&] { pid_record(pid); }));

    ProgramFields f;
    f.name = "Das Erste";
    f.video_pid = "0x100";
    // The count in the record comes from the number of texts given here, and their order is kept.
    f.audio_pids = {"257", "258"};
    TVPROGRAM_STRUCTURE p = program_record(f);
    EXPECT_EQ(p.PcrPID, 0x100) << "the PCR PID defaults to the video PID";
    EXPECT_EQ(p.AudioPIDCount, 2);
    EXPECT_EQ(p.AudioPID[1], 258);
    EXPECT_EQ(p.TVorRadio, 1);
    EXPECT_EQ(p.ManualAdd, 1);
    // With the radio flag a video PID of 0 is accepted; the first refused row below shows that a
    // TV program may not have it.
    f.radio = true;
    f.video_pid = "0";
    EXPECT_EQ(program_record(f).TVorRadio, 0);

    // Each row takes a limit one step too far: 32 bytes of name where 31 are allowed, 7 audio PIDs
    // where 6 are, and 0x2000 where 0x1FFF is the highest PID.
    const struct {
        std::function<void(ProgramFields &)> set;
        const char *says;
    } refused[] = {
        {[](ProgramFields &g) { g.video_pid = "0"; }, "needs --video-pid"},
        {[](ProgramFields &g) { g.name = std::string(32, 'n'); }, "at most 31 bytes"},
        {[](ProgramFields &g) { g.audio_pids.assign(7, "1"); }, "at most 6 audio PIDs"},
        {[](ProgramFields &g) { g.teletext_pid = "0x2000"; }, "above 0x1FFF"},
    };
    for (const auto &r : refused) {
        ProgramFields g;
        // The base sits exactly on the limits, with 31 bytes of name and 6 audio PIDs. That proves
        // the limits themselves are allowed, and that a row's refusal comes from the change it
        // makes.
        g.name = std::string(31, 'n');
        g.video_pid = "256";
        g.audio_pids.assign(6, "1");
        EXPECT_FALSE(failure_of([&] { program_record(g); })) << "the row's base is accepted";
        r.set(g);
        const auto failure = failure_of([&] { program_record(g); });
        ASSERT_TRUE(failure) << r.says;
        EXPECT_NE(failure->message.find(r.says), std::string::npos) << failure->message;
    }

    // The order is frequency in MHz, symbol rate, polarization and transport id; the record holds
    // the frequency in kHz.
    TransponderFields t{"12188", "27500", "v", "1101"};
    const TR_STRUCTURE tr = transponder_record(t);
    EXPECT_EQ(tr.DownlinkFrequency, 12188000u);
    EXPECT_EQ(tr.SignalType, SIGNAL_VERTICAL);
    EXPECT_EQ(tr.TransportID, 1101);
    DataFields df;
    df.pid = "0x400";
    EXPECT_EQ(data_record(df).Encapsulation, 3) << "mpe by default";
}

TEST(Programs, AudioChoiceAndControl) {
    // The program has two audio PIDs, 257 (0x101) and 258 (0x102); the rows below choose between
    // them.
    TVPROGRAM_STRUCTURE p{};
    p.AudioPIDCount = 2;
    p.AudioPID[0] = 257;
    p.AudioPID[1] = 258;
    // No text takes the first audio PID, "#n" takes the n-th counted from 1, and a number must be
    // one of the program's PIDs. So "#2" and "0x102" both give 258, while "#0", "#3" and 0x103 are
    // refused. The messages are not searched for the text, hence the false.
    check_rows<u16>({{"", 257}, {"#1", 257}, {"#2", 258}, {"#3", {}}, {"#0", {}}, {"#7", {}}, {"0x102", 258},
                     {"257", 257}, {"0x300", {}}, {"0x103", {}}},
                    [&](const std::string &t) { return audio_pid(p, t, "201"); }, false);
    // Forced, any PID goes; the index rows stay as they are.
    check_rows<u16>({{"0x300", 0x300}, {"0x102", 258}, {"#3", {}}},
                    [&](const std::string &t) { return audio_pid(p, t, "201", true); }, false);
    // The second PID is still in the array but no longer counted, so a search over the whole array
    // would wrongly accept it.
    p.AudioPIDCount = 1; // a PID past the count is not one of the program's
    EXPECT_THROW(audio_pid(p, "0x102", "201"), Failure);
    // A program without audio gives 0 when nothing was asked for; it is not an error.
    TVPROGRAM_STRUCTURE none{};
    EXPECT_EQ(audio_pid(none, "", "201"), 0);

    // The last three texts are volume, mute and mode. A volume of 0 to 255 brings a control
    // record, in which mute and mode are 0 unless given. Mute without a volume is refused, because
    // the record carries all three values together. Mute takes on, off or 1 in these rows and
    // refuses "yes".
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
        if (!r.want) {
            ASSERT_TRUE(failure);
            EXPECT_EQ(failure->status, exit_usage);
            // There is no value to compare after a refusal; got still holds its zeros.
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
    // The four lock flags are the bits of locks, read left to right in the order the texts show
    // them: tuner, QPSK, Viterbi, frame. So 0b1110 has every lock but the frame lock. The shift
    // binds tighter than the mask, so each term gives 0 or 1. The remaining arguments are the FEC
    // code, the AGC and the two parts of the error rate.
    return TUNER_RESULT{u8(locks >> 3 & 1), u8(locks >> 2 & 1), u8(locks >> 1 & 1), u8(locks & 1), fec, agc, e1, e2};
}

TEST(Reading, TextJsonAndPrometheus) {
    // The error rate is e1 times ten to the power of minus e2, so 5 and 8 give 5.0e-08. With 255
    // as the second part there is no rate: the text shows a dash and the JSON null. The FEC codes
    // 1, 3 and 7 stand for 1/2, 3/4 and 7/8. "locked" needs all four locks, so the last row,
    // lacking just the tuner lock, is not locked.
    const struct {
        TUNER_RESULT r;
        std::string text;
        json doc;
        std::vector<std::string> prometheus; // lines that must be there
        // Whether the error rate appears in the Prometheus text at all; without a rate the metric
        // is left out, since writing 0 would claim perfect reception.
        bool ber_gauge;
    } rows[] = {
        {reading(0b1111, 3, 128, 5, 8),
         "Tuner lock:   yes\nQPSK lock:    yes\nViterbi lock: yes\nFrame lock:   yes\nFEC rate:     3/4\n"
         "AGC:          128\nBER:          5.0e-08\n",
         {{"tuner_lock", true}, {"qpsk_lock", true}, {"viterbi_lock", true}, {"frame_lock", true},
          {"locked", true}, {"fec_rate", "3/4"}, {"agc", 128}, {"bit_error_rate", 5e-8}},
         {"varo_locked 1", "varo_tuner_lock 1", "varo_fec_rate_ratio 0.75", "varo_agc 128",
          "varo_bit_error_rate 5e-08", "# TYPE varo_locked gauge"},
         true},
        {reading(0b1110, 1, 7, 255, 255),
         "Tuner lock:   yes\nQPSK lock:    yes\nViterbi lock: yes\nFrame lock:   no\nFEC rate:     1/2\n"
         "AGC:          7\nBER:          \u2014\n",
         {{"tuner_lock", true}, {"qpsk_lock", true}, {"viterbi_lock", true}, {"frame_lock", false},
          {"locked", false}, {"fec_rate", "1/2"}, {"agc", 7}, {"bit_error_rate", nullptr}},
         {"varo_locked 0", "varo_frame_lock 0", "varo_viterbi_lock 1", "varo_fec_rate_ratio 0.5"},
         false},
        {reading(0b0111, 7, 0, 1, 255),
         "Tuner lock:   no\nQPSK lock:    yes\nViterbi lock: yes\nFrame lock:   yes\nFEC rate:     7/8\n"
         "AGC:          0\nBER:          \u2014\n",
         {{"tuner_lock", false}, {"qpsk_lock", true}, {"viterbi_lock", true}, {"frame_lock", true},
          {"locked", false}, {"fec_rate", "7/8"}, {"agc", 0}, {"bit_error_rate", nullptr}},
         {"varo_tuner_lock 0", "varo_qpsk_lock 1", "varo_locked 0"},
         false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(reading_text(row.r), row.text);
        EXPECT_EQ(reading_json(row.r), row.doc);
        const std::string p = prometheus_text(row.r);
        // The line end is part of the search, so "varo_agc 128" would not be satisfied by a longer
        // number such as 1280.
        for (const auto &line : row.prometheus) EXPECT_NE(p.find(line + "\n"), std::string::npos) << line << "\n" << p;
        EXPECT_EQ(p.find("varo_bit_error_rate") != std::string::npos, row.ber_gauge) << p;
    }
}

TEST(Reading, WatchMarksLockChanges) {
    // One reading has all four locks and the other lacks the frame lock, which is enough to count
    // as not locked.
    const TUNER_RESULT locked = reading(0b1111, 3, 128, 5, 8), lost = reading(0b1110, 3, 9, 255, 255);
    const struct {
        // previous is the reading before this one, or null for the first, which can therefore
        // never report a change.
        const TUNER_RESULT *r, *previous;
        std::string line;
        bool changed;
    } rows[] = {
        {&locked, nullptr, "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd absent", false},
        {&locked, &locked, "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd absent", false},
        {&lost, &locked, "T  NOT LOCKED  locks 1110  fec 3/4  agc 9  ber \u2014  ovexd absent  <- lock lost",
         true},
        {&locked, &lost, "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd absent  <- lock gained", true},
        {&lost, &lost, "T  NOT LOCKED  locks 1110  fec 3/4  agc 9  ber \u2014  ovexd absent", false},
    };
    for (const auto &row : rows) {
        EXPECT_EQ(watch_line(*row.r, row.previous, "T"), row.line);
        const json j = watch_json(*row.r, row.previous, 1700000000);
        // 1700000000 seconds after the epoch is 22:13:20 UTC on 14 November 2023; the caller
        // passes the time in, so the output does not depend on the clock.
        EXPECT_EQ(j.at("time"), "2023-11-14T22:13:20Z");
        EXPECT_EQ(j.at("lock_changed"), row.changed) << row.line;
        // No counters were passed, so the JSON says null where the text line says "ovexd absent".
        EXPECT_EQ(j.at("interface"), nullptr);
        EXPECT_SCHEMA(j.dump(), "varo-status-watch");
        EXPECT_EQ(j.at("locked"), all_locked(*row.r));
    }
}

rondel::state::InterfaceCounters counters(std::uint64_t packets, std::uint64_t bytes, std::uint64_t errors,
                                          std::uint64_t dropped) {
    // The arguments are packets, bytes, errors and dropped, in the order of the structure after
    // the interface's name.
    return {"ovexd", packets, bytes, errors, dropped};
}

TEST(Reading, InterfaceCountersAndRates) {
    const TUNER_RESULT locked = reading(0b1111, 3, 128, 5, 8);
    const auto c = counters(1234, 56789, 2, 7);
    EXPECT_EQ(interface_text(c), "Interface:    ovexd, 1234 packets (56789 bytes) received, 2 errors, 7 dropped\n");
    EXPECT_EQ(interface_text(std::nullopt), "Interface:    ovexd absent\n");
    // The status is the reading's text followed by the interface's, so the two are tested once
    // above and not spelled out again.
    EXPECT_EQ(status_text(locked, c), reading_text(locked) + interface_text(c));
    const json doc = status_json(locked, c);
    EXPECT_EQ(doc.at("interface"), (json{{"name", "ovexd"}, {"rx_packets", 1234}, {"rx_bytes", 56789},
                                          {"rx_errors", 2}, {"rx_dropped", 7}}));
    EXPECT_SCHEMA(doc.dump(), "varo-status");
    // Without counters the key stays in the document with null, so a reader of the JSON need not
    // test for its presence.
    EXPECT_EQ(status_json(locked, std::nullopt).at("interface"), nullptr);
    EXPECT_SCHEMA(status_json(locked, std::nullopt).dump(), "varo-status");

    // Rates over the real elapsed time; none across a counter that went back
    // (the interface made anew) or without time between the readings.
    const struct {
        // The first row gives (150 - 100) / 2 = 25 packets, (60000 - 10000) / 2 = 25000 bytes and
        // (3 - 1) / 2 = 1 error a second. The dropped count rises from 0 to 9 there, but has no
        // rate. The later rows let packets, bytes and errors go back one at a time: the counters
        // are unsigned, so 99 - 100 would wrap to a huge rate if just one of them were left
        // unchecked.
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
        // Fatal on a mismatch, because the comparisons below dereference both sides once got is
        // known to hold rates.
        ASSERT_EQ(got.has_value(), row.rates.has_value()) << row.now.rx_packets << " " << row.seconds;
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->packets, row.rates->packets);
        EXPECT_DOUBLE_EQ(got->bytes, row.rates->bytes);
        EXPECT_DOUBLE_EQ(got->errors, row.rates->errors);
    }

    // The input is bytes a second and the text bits: 124.875 times 8 is 999 bit/s, and 125 times 8
    // is the first value in kbit/s. The unit is chosen before rounding, so 124999 bytes, or 999992
    // bits, still reads "1000.0 kbit/s" and not "1.0 Mbit/s".
    const struct {
        double bytes_per_second;
        const char *text;
    } bit_rates[] = {{0, "0 bit/s"}, {124.875, "999 bit/s"}, {125, "1.0 kbit/s"}, {12000, "96.0 kbit/s"},
                     {124999, "1000.0 kbit/s"}, {125000, "1.0 Mbit/s"}, {6250000, "50.0 Mbit/s"}};
    for (const auto &row : bit_rates) EXPECT_EQ(bit_rate_text(row.bytes_per_second), row.text) << row.bytes_per_second;

    // Watch lines: the count on the first reading, the rates after.
    const InterfaceRates rates{25, 12000, 0.5};
    // A rate needs two readings, so the first line shows the totals. The dropped packets are not
    // part of the watch line.
    EXPECT_EQ(watch_line(locked, nullptr, "T", c),
              "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd 1234 packets 2 errors");
    EXPECT_EQ(watch_line(locked, &locked, "T", c, rates),
              "T  locked      locks 1111  fec 3/4  agc 128  ber 5.0e-08  ovexd 25.0 packets/s 96.0 kbit/s 0.5 errors/s");
    const json first = watch_json(locked, nullptr, 1700000000, c);
    EXPECT_EQ(first.at("interface").at("rx_packets"), 1234);
    // The rate keys are present from the first document on, as null until there is a reading to
    // compare with, so each watch document has the same keys.
    EXPECT_EQ(first.at("interface").at("rx_packets_per_second"), nullptr);
    EXPECT_EQ(first.at("interface").at("rx_bytes_per_second"), nullptr);
    EXPECT_SCHEMA(first.dump(), "varo-status-watch");
    // Totals and rates stand side by side here. The byte rate stays in bytes a second, 12000,
    // while the text line turns it into 96.0 kbit/s.
    const json later = watch_json(locked, &locked, 1700000000, c, rates);
    EXPECT_EQ(later.at("interface").at("rx_packets_per_second"), 25.0);
    EXPECT_EQ(later.at("interface").at("rx_bytes_per_second"), 12000.0);
    EXPECT_EQ(later.at("interface").at("rx_errors_per_second"), 0.5);
    EXPECT_EQ(later.at("interface").at("rx_dropped"), 7);
    EXPECT_SCHEMA(later.dump(), "varo-status-watch");

    // The host's counters in the Prometheus file, whether the card answered or not.
    for (const std::string &p : {prometheus_text(locked, c), prometheus_down_text(c)}) {
        // These are the totals since the interface came up, so they are typed as counters, and the
        // interface's name goes into a label.
        for (const char *line : {"# TYPE varo_interface_receive_packets_total counter\n",
                                 "varo_interface_receive_packets_total{interface=\"ovexd\"} 1234\n",
                                 "varo_interface_receive_bytes_total{interface=\"ovexd\"} 56789\n",
                                 "varo_interface_receive_errors_total{interface=\"ovexd\"} 2\n",
                                 "varo_interface_receive_dropped_total{interface=\"ovexd\"} 7\n"})
            EXPECT_NE(p.find(line), std::string::npos) << line << p;
    }
    EXPECT_NE(prometheus_down_text(c).find("varo_up 0\n"), std::string::npos);
    // Without counters the interface's metrics are left out altogether; no zeros are written in
    // their place.
    EXPECT_EQ(prometheus_text(locked).find("varo_interface"), std::string::npos);
    EXPECT_EQ(prometheus_down_text(), "# HELP varo_up Whether the card answered the last reading (1) or not (0).\n"
                                      "# TYPE varo_up gauge\nvaro_up 0\n");
}

TEST(Reading, WatchEvents) {
    EXPECT_EQ(absent_line("T", "ovexd is absent"), "T  card absent (ovexd is absent)");
    EXPECT_EQ(back_line("T", 12.34), "T  card back after 12.3 s");
    // 0.25 has an exact binary form and lies halfway between 0.2 and 0.3; formatting to one
    // decimal rounds such a tie to the even digit, hence 0.2.
    EXPECT_EQ(back_line("T", 0.25), "T  card back after 0.2 s");
    const json absent = absent_json(1700000000, "gone");
    EXPECT_EQ(absent, (json{{"time", "2023-11-14T22:13:20Z"}, {"event", "absent"}, {"reason", "gone"},
                            {"gap_seconds", nullptr}}));
    // The gap is rounded to tenths in the JSON as well, so 12.34 becomes 12.3 as in the text. Both
    // events carry the same four keys, with null for what does not apply.
    const json back = back_json(1700000000, 12.34);
    EXPECT_EQ(back, (json{{"time", "2023-11-14T22:13:20Z"}, {"event", "back"}, {"reason", nullptr},
                          {"gap_seconds", 12.3}}));
    for (const json &j : {absent, back}) EXPECT_SCHEMA(j.dump(), "varo-status-watch");
}

TEST(Reading, TuneAndInfo) {
    TuneResult t;
    // The members set are the frequency in kHz, the symbol rate and the polarization; the number
    // and the transport id stay 0.
    t.tuning.transponder = TR_STRUCTURE{0, 11778005, 27500, SIGNAL_VERTICAL, 0};
    t.tuning.lnb.LocalOscillator = 0; // universal: the band sent is the library's choice
    // The oscillator and band that were really used are kept apart from the request above, where 0
    // only names the universal LNB. The JSON must show these.
    t.local_oscillator = 10600000;
    t.band = LNB_HIGH;
    t.reading = reading(0b1111, 3, 128, 5, 8);
    // The reading has all four locks in both rounds, so the round with false proves that the
    // headline and the JSON take t.locked and do not work it out from the reading.
    for (bool locked : {true, false}) {
        t.locked = locked;
        const std::string text = tune_text(t);
        // Splits the text at its first line end: the headline is checked here, and the rest must
        // be the plain reading text.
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
    // Firmware version, driver version and MAC address, in that order; a minor number of 5 is
    // shown as 05, while 10 already has two digits.
    const CardInfo info{{1, 5}, {2, 10}, {0, 10, 94, 33, 67, 101}};
    EXPECT_EQ(info_text(info), "Firmware version: 1.05\nDriver version:   2.10\nMAC address:      00:0a:5e:21:43:65\n");
    EXPECT_EQ(info_json(info),
              (json{{"firmware_version", "1.05"}, {"driver_version", "2.10"}, {"mac_address", "00:0a:5e:21:43:65"}}));
    EXPECT_SCHEMA(info_json(info).dump(), "varo-info");
}

TEST(Reception, Renderers) {
    // The first two members are the PID and the encapsulation code, and 4 is the carousel. The
    // same record serves for adding and releasing; the flag picks the wording.
    const SETDATA_STRUCTURE d{0x400, 4, 0, 0, 0};
    EXPECT_EQ(pid_text(d, true), "Registered data PID 0x0400 (carousel)\n");
    EXPECT_EQ(pid_text(d, false), "Released data PID 0x0400 (carousel)\n");
    EXPECT_EQ(pid_json(d, false), (json{{"pid", 0x400}, {"encapsulation", "carousel"}, {"registered", false}}));
    EXPECT_SCHEMA(pid_json(d, true).dump(), "varo-pid-add");
    const IP_ADDRESS a{10, 0, 0, 254};
    EXPECT_EQ(ip_text(a), "IP address set to 10.0.0.254\n");
    EXPECT_EQ(ip_json(a), (json{{"ip_address", "10.0.0.254"}}));
    EXPECT_EQ(filter_text(0), "Filtering by IP address\n");
    EXPECT_EQ(filter_text(1), "Filtering by MAC address\n");
    EXPECT_EQ(filter_json(1), (json{{"filter", "mac"}}));
}

TEST(Programs, Renderers) {
    Selection s;
    s.program.ProgramNumber = 201;
    set_field(s.program.ProgramName, "Das Erste");
    // The members are video, audio and PCR PID, transport id, service id and PMT PID. The audio
    // PID, 258, differs from the others so that a mix-up shows, and "program" in the JSON is the
    // service id 28106, not the list number 201.
    s.channel = SETCHANNEL_STRUCTURE{256, 258, 256, 1101, 28106, 32};
    EXPECT_EQ(selection_text("Playing", s), "Playing 201 \"Das Erste\"\n");
    const json j = selection_json(s);
    EXPECT_EQ(j.at("audio_pid"), 258);
    EXPECT_EQ(j.at("program"), 28106);
    EXPECT_EQ(j.at("name"), "Das Erste");
    EXPECT_SCHEMA(j.dump(), "varo-play");
    s.channel.VideoPID = 0; // a radio program: no video PID, and null says so
    EXPECT_EQ(selection_json(s).at("video_pid"), nullptr);
    EXPECT_SCHEMA(selection_json(s).dump(), "varo-play");

    // The audio PID and the control record are optional. What was not set is left out of the text
    // and is null in the JSON, while the video mode is always there: 0 is PAL, 1 is NTSC, and
    // another value such as 7 reads "unknown".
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
    // The bar has 40 cells, and cells and percentage are both rounded down: 199 of 200 gives 39
    // cells and 99%, so the bar is not full before the last byte. A total of 0 counts as complete,
    // which avoids dividing by it. At 300 of 200 the bar stops at 40 cells while the percentage
    // runs on to 150. With 4000000000 bytes, done times 100 no longer fits 32 bits. The leading
    // carriage return redraws the line in place.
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
        {4000000000u, 4000000000u, "\rwriting firmware [########################################] 100% "
                                   "4000000000/4000000000 bytes"},
    };
    for (const auto &row : rows) EXPECT_EQ(progress_bar(row.done, row.total), row.want);
}

// A channel file's lines name each PID the entry has and say "none" for one
// it has not, as the JSON gives null.
TEST(Records, LinesSayNoneForAbsentPids) {
    struct Row {
        TVPROGRAM_STRUCTURE program;
        // has must occur in the line and lacks must not. A TV program without PIDs says "video
        // none" and never shows 0x0000, while a radio program does not mention video at all.
        const char *has, *lacks;
    };
    const Row rows[] = {
        {TVPROGRAM_STRUCTURE{101, 0x100, 1, {0x101}, 0x100, 0, 11, 0x20, 0, 1, {'O', 'n', 'e'}, 0},
         "video 0x0100  audio 0x0101  pcr 0x0100  pmt 0x0020", "none"},
        {TVPROGRAM_STRUCTURE{102, 0, 0, {}, 0, 0, 12, 0, 0, 1, {'T', 'w', 'o'}, 0},
         "video none  audio none  pcr none  pmt none", "0x0000"},
        {TVPROGRAM_STRUCTURE{103, 0, 1, {0x301}, 0x300, 0, 13, 0, 0, 0, {'R'}, 0}, "audio 0x0301  pcr 0x0300  pmt none",
         "video"},
    };
    for (const Row &row : rows) {
        const std::string line = program_line(row.program);
        EXPECT_NE(line.find(row.has), std::string::npos) << line;
        EXPECT_EQ(line.find(row.lacks), std::string::npos) << line;
    }
    // The third member is the PMT PID; 0 means there is none, as the second call with 0x23 shows
    // by contrast.
    EXPECT_NE(data_line(DATAPROGRAM_STRUCTURE{301, 31, 0, 0x400, 3, 0, 0}).find("pmt none"), std::string::npos)
        << data_line(DATAPROGRAM_STRUCTURE{301, 31, 0, 0x400, 3, 0, 0});
    EXPECT_NE(data_line(DATAPROGRAM_STRUCTURE{301, 31, 0x23, 0x400, 3, 0, 0}).find("pmt 0x0023"), std::string::npos);
}

TEST(Scan, Renderers) {
    // make_unique zeroes the structure, so the entries and members not set below count as absent.
    auto si = std::make_unique<SI_STRUCTURE>();
    si->TrInfo.TransportID = 1101;
    si->NumOfProgram = 2;
    // The teletext PID 0x102 is set on purpose, to show that neither the text nor the JSON passes
    // it on.
    si->TvInfo[0] = TVPROGRAM_STRUCTURE{0, 0x100, 1, {0x101}, 0x100, 0x102, 101, 0x20, 0, 1, {'O', 'n', 'e'}, 0};
    si->TvInfo[1] = TVPROGRAM_STRUCTURE{0, 0, 1, {0x301}, 0x300, 0, 201, 0x22, 1, 0, {'R'}, 0};
    si->NumOfData = 1;
    si->DataInfo[0] = DATAPROGRAM_STRUCTURE{0, 301, 0x23, 0x400, 3, 0, 0};
    const std::string text = scan_text(*si, std::nullopt);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Transport stream 1101: 2 programs, 1 data channels");
    EXPECT_NE(text.find("    1  TV    \"One\""), std::string::npos) << text;
    EXPECT_NE(text.find("    2  Radio \"R\""), std::string::npos) << text;
    EXPECT_NE(text.find("    1  Data  pid 0x0400  mpe"), std::string::npos) << text;
    EXPECT_EQ(text.find("teletext"), std::string::npos) << "the search's teletext PID is not shown";
    // One headline and three entries; a further line would mean that an entry past the counts was
    // printed.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

    // The two empty arguments are the transponder tuned to and the result of adding; without them
    // both keys are null.
    json j = scan_json(*si, std::nullopt, std::nullopt);
    EXPECT_EQ(j.at("transport_id"), 1101);
    ASSERT_EQ(j.at("programs").size(), 2u);
    EXPECT_EQ(j["programs"][0].at("number"), nullptr) << "found entries have no number until added";
    EXPECT_EQ(j["programs"][0].at("teletext_pid"), nullptr) << "the search reports no teletext";
    EXPECT_EQ(j["programs"][1].at("type"), "radio");
    EXPECT_EQ(j["programs"][1].at("video_pid"), nullptr);
    EXPECT_EQ(j.at("data_channels")[0].at("pid"), 0x400);
    EXPECT_EQ(j.at("transponder"), nullptr);
    EXPECT_EQ(j.at("added"), nullptr);
    EXPECT_SCHEMA(j.dump(), "varo-scan");

    // The members are the file, the transponder's number there, and how many programs and data
    // channels were added.
    const ScanAdded added{"ch.bin", 2, 1, 0};
    j = scan_json(*si, TR_STRUCTURE{2, 11778000, 27500, SIGNAL_HORIZONTAL, 1101}, added);
    EXPECT_EQ(j.at("transponder").at("frequency_khz"), 11778000);
    EXPECT_FALSE(j.at("transponder").contains("transport_id")) << "one transport id, the one found";
    EXPECT_FALSE(j.at("transponder").contains("number"));
    EXPECT_EQ(j.at("added"), (json{{"file", "ch.bin"}, {"transponder", 2}, {"programs", 1}, {"data_channels", 0}}));
    EXPECT_SCHEMA(j.dump(), "varo-scan");
    const std::string with_added = scan_text(*si, added);
    // The text ends with a line end, so the search for the one before it starts at size - 2; what
    // follows that is the last line.
    EXPECT_EQ(with_added.substr(with_added.rfind('\n', with_added.size() - 2) + 1),
              "Added 1 programs and 0 data channels under transponder 2 of ch.bin\n");

    si->NumOfProgram = 200; // the card promises at most 80: no more are read
    si->NumOfData = 81;
    // The arrays hold 80 entries, so a count of 200 taken at its word would read beyond them. 81
    // is the nearest count that is too high.
    EXPECT_EQ(scan_json(*si, std::nullopt, std::nullopt).at("programs").size(), 80u);
    EXPECT_EQ(scan_json(*si, std::nullopt, std::nullopt).at("data_channels").size(), 80u);
}

TEST(Files, EmptyListings) {
    const LNB_STRUCTURE lnb{};
    // The first line is cut off because it describes the LNB; an empty list still gets a line
    // saying so.
    EXPECT_EQ(channels_text(lnb, {}).substr(channels_text(lnb, {}).find('\n') + 1), "No transponders\n");
    EXPECT_EQ(channels_json(lnb, {}).at("transponders"), json::array());
    EXPECT_EQ(favorites_text({}), "No favorites\n");
    EXPECT_EQ(favorites_json({}), (json{{"favorites", json::array()}}));

    Transponder t{};
    t.record = TR_STRUCTURE{1, 12188000, 27500, SIGNAL_HORIZONTAL, 1101};
    // One program and no data channels, to show that an empty list inside a transponder is an
    // empty array and not null.
    t.programs.resize(1);
    t.programs[0].ProgramNumber = 101;
    const json j = channels_json(lnb, {t});
    ASSERT_EQ(j.at("transponders").size(), 1u);
    EXPECT_EQ(j["transponders"][0].at("programs")[0].at("number"), 101);
    EXPECT_EQ(j["transponders"][0].at("data_channels"), json::array());
    FAVORITE_STRUCTURE f{};
    f.TvInfo.ProgramNumber = 101;
    const std::string fav = favorites_text({f, f});
    // A favorite takes two lines of text, so the second one must begin right after the second line
    // end. Positions count from 1, and the same program listed twice keeps two entries.
    EXPECT_EQ(fav.rfind("2. Transponder", std::string::npos), fav.find('\n', fav.find('\n') + 1) + 1) << fav;
    EXPECT_EQ(favorites_json({f, f}).at("favorites")[1].at("position"), 2);
}

// ---- the channel database ------------------------------------------------------------

class Database : public ::testing::Test {
  protected:
    // The library holds a single channel database for the process, so it is emptied before and
    // after each test. That is why the tests can count on their first transponder being number 1.
    void SetUp() override { Varo_FreeTransponderStructure(); }
    void TearDown() override { Varo_FreeTransponderStructure(); }
    // The transponders differ in frequency alone; number and transport id are 0, and the number is
    // assigned when the entry is added and comes back as the result.
    static u32 transponder(u32 khz) { return find_or_add_transponder(TR_STRUCTURE{0, khz, 27500, SIGNAL_HORIZONTAL, 0}); }
};

TEST_F(Database, FindOrAddTransponder) {
    const u32 first = transponder(12000000);
    EXPECT_EQ(transponder(12000000), first) << "found, not added again";
    EXPECT_EQ(Varo_GetNumOfTransponder(), 1u);
    // Frequency, symbol rate and polarization together decide whether a transponder is the same.
    // New ones are numbered in the order they are added, hence 2 here and 3 for the other symbol
    // rate.
    EXPECT_EQ(find_or_add_transponder(TR_STRUCTURE{0, 12000000, 27500, SIGNAL_VERTICAL, 0}), 2u)
        << "another polarization is another transponder";
    EXPECT_EQ(find_or_add_transponder(TR_STRUCTURE{0, 12000000, 22000, SIGNAL_HORIZONTAL, 0}), 3u);
}

TEST_F(Database, AddEntryUnlessPresentWithinTheLimit) {
    const u32 number = transponder(12000000);
    // Programs and data channels follow the same rules through add_entry, so a case supplies just
    // how to add, how to count and the word used in the message.
    struct Case {
        const char *name;
        std::function<bool(u16 key, bool skip)> add; // key: service id or PID
        std::function<u32()> count;
        const char *plural;
    };
    const Case cases[] = {
        {"programs",
         [&](u16 key, bool skip) {
             TVPROGRAM_STRUCTURE p{};
             // A program is recognized by its service id; for a data channel below, the PID plays
             // that part.
             p.pgnumber = key;
             return add_entry(number, p, skip);
         },
         [&] { return Varo_GetNumOfProgram(number); }, "programs"},
        {"data channels",
         [&](u16 key, bool skip) {
             DATAPROGRAM_STRUCTURE d{};
             d.DataPID = key;
             d.Encapsulation = 3;
             return add_entry(number, d, skip);
         },
         [&] { return Varo_GetNumOfData(number); }, "data channels"},
    };
    // Both cases fill the same transponder, so the second one also shows that the two limits are
    // counted separately.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.add(7, true));
        EXPECT_FALSE(c.add(7, true)) << "there already";
        EXPECT_EQ(c.count(), 1u);
        EXPECT_TRUE(c.add(7, false)) << "added all the same when asked";
        EXPECT_TRUE(c.add(8, true));
        EXPECT_EQ(c.count(), 3u);
        // Three entries are there by now, with keys 7, 7 and 8. Starting at 100 keeps the new keys
        // clear of those, and the 96 that follow end at 195, so 999 is still unused below.
        for (u16 key = 100; c.count() < max_entries; ++key) ASSERT_TRUE(c.add(key, true));
        // The search for an existing entry comes before the check of the limit. In the other
        // order, scanning a full transponder again would fail although nothing needs adding.
        EXPECT_FALSE(c.add(7, true)) << "present is no failure, even when full";
        // The limit holds whether or not entries already present are to be skipped.
        for (bool skip : {true, false}) {
            const auto failure = failure_of([&] { c.add(999, skip); });
            ASSERT_TRUE(failure) << "the 100th";
            EXPECT_EQ(failure->status, exit_failure);
            EXPECT_EQ(failure->message, std::string("transponder 1 holds 99 ") + c.plural + " already");
        }
        // The refused additions must leave the count as it was.
        EXPECT_EQ(c.count(), max_entries);
    }
}

TEST_F(Database, FindingsAddedOnce) {
    const u32 number = transponder(12000000);
    auto si = std::make_unique<SI_STRUCTURE>();
    si->NumOfProgram = 3;
    // The service ids are 10, 11 and 12. The teletext PID and the audio PID past the count are
    // things a search may leave behind and that must not reach the database.
    for (u32 i = 0; i < 3; ++i) {
        si->TvInfo[i].pgnumber = static_cast<u16>(10 + i);
        si->TvInfo[i].TTxtPID = 0x30;
        si->TvInfo[i].AudioPIDCount = 1;
        si->TvInfo[i].AudioPID[0] = 0x101;
        si->TvInfo[i].AudioPID[3] = 0x999; // past the count: not kept
    }
    si->NumOfData = 2;
    si->DataInfo[0].DataPID = 0x400;
    si->DataInfo[1].DataPID = 0x401;
    const ScanAdded first = add_findings(number, *si);
    EXPECT_EQ(first.programs, 3u);
    EXPECT_EQ(first.data, 2u);
    EXPECT_EQ(first.transponder, number);
    TVPROGRAM_STRUCTURE p{};
    // A program's number is the transponder's number times 100 plus its position, here 102 for the
    // second program, whose service id is 11. With 99 entries the positions stay within the
    // transponder's own hundred.
    p.ProgramNumber = number * 100 + 2;
    ASSERT_EQ(Varo_GetInfoProgram(&p), 0);
    EXPECT_EQ(p.pgnumber, 11);
    EXPECT_EQ(p.TTxtPID, 0);
    EXPECT_EQ(p.AudioPID[3], 0);

    // The same findings with one more program: the three known service ids are skipped, and just
    // the one with 99 is added.
    si->NumOfProgram = 4;
    si->TvInfo[3].pgnumber = 99;
    const ScanAdded again = add_findings(number, *si);
    EXPECT_EQ(again.programs, 1u) << "only the new one";
    EXPECT_EQ(again.data, 0u);
    EXPECT_EQ(Varo_GetNumOfProgram(number), 4u);
    EXPECT_EQ(Varo_GetNumOfData(number), 2u);
}

// ---- card results and library messages ----------------------------------------------------

TEST(Card, FailureByErrno) {
    // ENODEV and ENXIO mean the card is missing and get an exit status of their own; any other
    // errno, including 0, is a plain failure of the named call.
    const struct {
        int error;
        int status;
        const char *says;
    } rows[] = {
        {ENODEV, exit_no_card, "no card: network interface ovexd is absent (Varo_X failed)"},
        {ENXIO, exit_no_card, "no card"},
        {EINVAL, exit_failure, "Varo_X failed"},
        {0, exit_failure, "Varo_X failed"},
    };
    for (const auto &row : rows) {
        // Set right before the call, because card() reads errno and anything run in between could
        // change it.
        errno = row.error;
        const auto failure = failure_of([] { card(1, "Varo_X"); });
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->status, row.status) << row.error;
        // The result of rfind from position 0 is 0 only if the message begins with the text, so
        // this is a test for a prefix.
        EXPECT_EQ(failure->message.rfind(row.says, 0), 0u) << failure->message;
    }
    errno = ENODEV;
    EXPECT_FALSE(failure_of([] { card(0, "Varo_X"); })) << "errno means nothing after a success";
    // call() clears errno first: a stale ENODEV is not a missing card.
    errno = ENODEV;
    const auto failure = failure_of([] { call("Varo_X", [] { return 1; }); });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->status, exit_failure);
}

TEST(Messages, LibraryTextGoesToStderrUnchanged) {
    // Hooks the library's messages up to stderr, which keeps stdout free for a command's own
    // output.
    library_messages_to_stderr();
    const struct {
        // Calls the library with a path that does not exist, so that it reports an error by
        // itself.
        std::function<void()> provoke;
        std::string text;
    } rows[] = {
        {[] { Varo_ChannelFileOpen("/nonexistent/varo-channels.bin"); }, "Channel file open error 1!!"},
        {[] {
             VERSION_NUM v{};
             Varo_GetFirmFileVersion("/nonexistent/card.fw", &v);
         },
         "lumeotek : Can't open firmware file /nonexistent/card.fw\n"},
    };
    for (const auto &row : rows) {
        // Both streams are captured: the text must arrive on stderr exactly once and unaltered,
        // with no line end added to the first message, and stdout must stay empty.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        errno = 0;
        row.provoke();
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, row.text);
        EXPECT_EQ(out, "");
    }
    // The handler is the library's and would stay in force for the tests that follow, so it is
    // removed.
    Varo_SetMessageHandler(nullptr, nullptr);
}

// ---- the command line ---------------------------------------------------------------------

TEST(CommandLine, EveryAreaRegistersItsSubcommands) {
    // parses says whether the command line is accepted by the parser alone; no action is run, so
    // neither a card nor the files named here are needed. Areas that need a further subcommand,
    // such as "pid" and "net", are refused on their own.
    const struct {
        std::vector<std::string> args;
        bool parses;
    } rows[] = {
        {{"info"}, true},
        {{"tune", "-f", "11778", "-s", "27500", "-p", "H"}, true},
        {{"tune", "-c", "Rondel.ini", "-f", "11778"}, false}, // --config excludes the single options
        {{"status", "--watch", "2", "-n", "3"}, true},
        {{"pid", "add", "0x100", "-e", "mpe"}, true},
        {{"pid"}, false},
        {{"pid", "release-all"}, true},
        {{"ip", "10.0.0.1"}, true},
        {{"filter"}, false},
        {{"scan", "--channels", "c.bin"}, true},
        {{"play", "c.bin", "201", "--no-tune"}, true},
        {{"stop", "c.bin", "201", "--no-tune"}, false},
        {{"audio", "-v", "3"}, true},
        {{"firmware", "upgrade", "card.fw"}, true},
        {{"reset"}, true},
        {{"channels", "add", "c.bin", "program", "-T", "1", "--name", "X"}, true},
        {{"channels", "remove", "c.bin", "channel", "1"}, false},
        {{"channels", "import", "in.conf", "c.bin", "-F", "zap"}, true},
        {{"channels", "export", "c.bin", "out.conf"}, false},
        {{"favorites", "remove", "f.bin", "2"}, true},
        {{"net", "check", "--address", "10.77.0.2/24", "--port", "5000", "--port", "5001"}, true},
        {{"net", "setup", "--port", "5000", "--dry-run"}, false}, // --address is required
        {{"net"}, false},
        {{"nothing"}, false},
    };
    for (const auto &row : rows)
        for (const bool only_needed : {false, true}) {
            // Each row runs twice, once with every area registered and once with the area its
            // first word needs, because the shortcut must not change what is accepted.
            SCOPED_TRACE(row.args[0] + (row.args.size() > 1 ? " " + row.args[1] : "") +
                         (only_needed ? " (its area only)" : " (every area)"));
            // A new application for each run, since it keeps the values and subcommands of the
            // last parse.
            CLI::App app{"varo", "varo"};
            app.require_subcommand(1);
            Dispatch dispatch;
            std::vector<const char *> argv = {"varo"};
            // These pointers refer to the strings in row.args, which outlive the call they are
            // used in.
            for (const std::string &arg : row.args) argv.push_back(arg.c_str());
            // register_needed looks at the raw arguments before anything is parsed, so it gets
            // them as main would, with the program's name first.
            if (only_needed) register_needed(app, dispatch, int(argv.size()), argv.data());
            else register_all(app, dispatch);
            std::vector<std::string> reversed(row.args.rbegin(), row.args.rend()); // CLI11 takes them last first
            bool parsed = true;
            try {
                app.parse(reversed);
            } catch (const CLI::ParseError &) {
                parsed = false;
            }
            EXPECT_EQ(parsed, row.parses);
            // chosen() must be false after a refusal as well, so no action is left waiting for a
            // command line that did not parse.
            EXPECT_EQ(dispatch.chosen(), row.parses) << "a parsed command line has its action";
        }
}

std::set<std::string> subcommand_names(const CLI::App &app) {
    std::set<std::string> names;
    // The empty filter makes CLI11 return every registered subcommand; without an argument it
    // would return just those that were parsed.
    for (const CLI::App *sub : app.get_subcommands({})) names.insert(sub->get_name());
    return names;
}

// A quick command builds only its own area's subcommands: the table that says
// which area adds which top-level subcommand must match what each area adds.
TEST(CommandLine, AreaTableMatchesWhatEachAreaAdds) {
    std::set<std::string> listed;
    for (const Area &area : areas()) {
        // Each area gets an application of its own, so the names found in it can have come from
        // that area alone.
        CLI::App app{"varo", "varo"};
        Dispatch dispatch;
        area.add(app, dispatch);
        std::set<std::string> named;
        // The list of commands can hold null entries, which are passed over.
        for (const char *command : area.commands)
            if (command) named.insert(command);
        EXPECT_EQ(subcommand_names(app), named);
        listed.insert(named.begin(), named.end());
    }
    CLI::App all{"varo", "varo"};
    Dispatch dispatch;
    register_all(all, dispatch);
    // Registering everything must give exactly the union of the areas' lists, so an area missing
    // from either side shows.
    EXPECT_EQ(subcommand_names(all), listed);

    const struct {
        std::vector<const char *> argv;
        // A known command builds its own area's subcommands: one for most rows, two for "reset",
        // whose area adds another. Options before the command, such as --json, are passed over.
        // With no command, with --help or with a word that matches none, such as "inf", everything
        // is built, so that help and error messages know the full list.
        std::size_t subcommands; // how many top-level subcommands were built
    } rows[] = {
        {{"varo", "status"}, 1},
        {{"varo", "--json", "status", "--watch", "1"}, 1},
        {{"varo", "channels", "show", "c.bin"}, 1},
        {{"varo", "reset"}, 2},
        {{"varo", "net", "setup", "--dry-run"}, 1},
        {{"varo"}, listed.size()},
        {{"varo", "--help"}, listed.size()},
        {{"varo", "inf"}, listed.size()},
    };
    for (const auto &row : rows) {
        CLI::App app{"varo", "varo"};
        Dispatch d;
        register_needed(app, d, int(row.argv.size()), row.argv.data());
        EXPECT_EQ(app.get_subcommands({}).size(), row.subcommands) << row.argv.back();
    }
}

// ---- LNBs of the catalogue and the satellite scan ---------------------------------------------

CatalogueLnb catalogue_lnb(const char *alias, unsigned low, unsigned high, unsigned switch_mhz, FrequencyRange r0,
                           FrequencyRange r1 = {}) {
    // Frequencies are in MHz as in the catalogue. A high oscillator of 0 means there is just one,
    // a switch frequency of 0 means the LNB does not switch, and the second range may be left
    // empty.
    CatalogueLnb c;
    c.name = std::string("LNB ") + alias;
    c.alias = alias;
    c.low_oscillator_mhz = low;
    c.high_oscillator_mhz = high;
    c.switch_mhz = switch_mhz;
    c.ranges_mhz[0] = r0;
    c.ranges_mhz[1] = r1;
    return c;
}

TEST(Lnb, WhatTheCardMakesOfEachKind) {
    // The pair 9750 and 10600 MHz is the card's universal LNB; sharing one of the two is not
    // enough. Other pairs with a switch frequency are switched by the scan, and a single
    // oscillator is fixed. Limits are inclusive: the EDGES row uses exactly 5000, 12000, 10000 and
    // 13000 MHz, and the rows after it go 1 MHz beyond. UNICABLE-1 has the universal LNB's numbers
    // and is still refused, so its name must be looked at before its oscillators.
    const struct {
        CatalogueLnb lnb;
        LnbUse use;
        std::string reason_has;
    } cases[] = {
        {catalogue_lnb("EXTENDED", 9750, 10600, 11700, {10700, 11700}, {11700, 12750}), LnbUse::universal, ""},
        {catalogue_lnb("QPH031", 10750, 11250, 12200, {11700, 12200}, {12200, 12700}), LnbUse::switched, ""},
        // Only the card's own pair is its universal LNB: either oscillator alike is not.
        {catalogue_lnb("LOW-ALIKE", 9750, 11300, 12000, {10700, 12000}, {12000, 12750}), LnbUse::switched, ""},
        {catalogue_lnb("HIGH-ALIKE", 9000, 10600, 11000, {10000, 11000}, {11000, 12700}), LnbUse::switched, ""},
        {catalogue_lnb("L10750", 10750, 0, 0, {11700, 12200}), LnbUse::fixed, ""},
        // Its ranges' edges at the card's own: 10000 and 13000 MHz, oscillators 5000 and 12000 MHz.
        {catalogue_lnb("EDGES", 5000, 12000, 12000, {10000, 12000}, {12000, 13000}), LnbUse::switched, ""},
        {catalogue_lnb("LOW-EDGE", 9999, 0, 0, {9999, 11000}), LnbUse::refused, "frequencies (9999.000 to 11000.000 MHz)"},
        {catalogue_lnb("HIGH-EDGE", 10000, 0, 0, {11000, 13001}), LnbUse::refused, "the card tunes 10000 to 13000 MHz"},
        {catalogue_lnb("LO-LOW", 4999, 0, 0, {10000, 11000}), LnbUse::refused, "oscillator 4999 MHz"},
        {catalogue_lnb("LO-HIGH", 12001, 0, 0, {12500, 13000}), LnbUse::refused, "oscillator 12001 MHz"},
        {catalogue_lnb("C-BAND", 5150, 0, 0, {3700, 4200}), LnbUse::refused, "C band (3700.000 to 4200.000 MHz)"},
        {catalogue_lnb("C-MULT", 5150, 5750, 0, {3700, 4200}), LnbUse::refused, "multi-point C band"},
        {catalogue_lnb("DISHPRO", 11250, 14350, 0, {12200, 12700}), LnbUse::refused, "band-stacked"},
        {catalogue_lnb("AMAZONAS", 0, 0, 0, {}), LnbUse::refused, "more than two frequency ranges"},
        {catalogue_lnb("UNICABLE-1", 9750, 10600, 11700, {10700, 11700}, {11700, 12750}), LnbUse::refused,
         "Unicable (SCR)"},
        {catalogue_lnb("SCR-2", 9750, 0, 0, {10700, 11700}), LnbUse::refused, "Unicable (SCR)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lnb.alias);
        const LnbPlan p = plan_lnb(c.lnb);
        EXPECT_EQ(p.use, c.use) << p.reason;
        // A usable LNB has no reason at all; for a refused one a part of the sentence is enough.
        if (c.reason_has.empty()) EXPECT_EQ(p.reason, "");
        else EXPECT_NE(p.reason.find(c.reason_has), std::string::npos) << p.reason;
        const json j = lnb_plan_json(p);
        EXPECT_EQ(j.at("usable"), c.use != LnbUse::refused);
        // The schema describes the whole list, so the single plan is wrapped as that list would
        // be.
        EXPECT_SCHEMA(json({{"lnbs", json::array({j})}}).dump(), "varo-lnb-list");
    }
}

TEST(Lnb, OscillatorAndBandPerTransponderAndTheRangesReceived) {
    const LnbPlan qph = plan_lnb(catalogue_lnb("QPH031", 10750, 11250, 12200, {11700, 12200}, {12200, 12700}));
    const LnbPlan oi = plan_lnb(catalogue_lnb("OI", 10000, 10445, 11700, {10950, 11200}, {11800, 12200}));
    // A zeroed record has oscillator 0, which makes it the universal LNB.
    const LnbPlan universal = plan_of_record(LNB_STRUCTURE{});
    LNB_STRUCTURE fixed_record{};
    fixed_record.LocalOscillator = 10750000;
    // The high band is set so that the last rows can show it is kept; low would look the same as
    // the default.
    fixed_record.SwitchOnOff = LNB_HIGH;
    const LnbPlan fixed = plan_of_record(fixed_record);
    const struct {
        // A reference, so the plans above must live as long as this table.
        const LnbPlan &plan;
        // Range edges are inclusive to the kilohertz. At the switch frequency itself, 12200000 for
        // the first LNB, the high oscillator is already used. The universal range comes from 9750
        // + 950 = 10700 MHz and 10600 + 2150 = 12750 MHz. The fixed one reaches from 10750 + 950 =
        // 11700 to 10750 + 2150 = 12900 MHz, so 12900001 is just outside.
        u32 frequency_khz;
        bool received;
        u32 oscillator_khz;
        LNB_HILOW band;
    } cases[] = {
        {qph, 11699999, false, 0, LNB_LOW},
        {qph, 11700000, true, 10750000, LNB_LOW},
        {qph, 12199999, true, 10750000, LNB_LOW},
        {qph, 12200000, true, 11250000, LNB_HIGH},
        {qph, 12700000, true, 11250000, LNB_HIGH},
        {qph, 12700001, false, 0, LNB_LOW},
        {oi, 11500000, false, 0, LNB_LOW}, // between its two ranges
        {oi, 11000000, true, 10000000, LNB_LOW},
        {oi, 11800000, true, 10445000, LNB_HIGH},
        // The card's universal LNB: the tuner's 950 to 2150 MHz through 9750 and 10600 MHz.
        {universal, 10699999, false, 0, LNB_LOW},
        {universal, 10700000, true, 0, LNB_LOW},
        {universal, 12750000, true, 0, LNB_LOW},
        {universal, 12750001, false, 0, LNB_LOW},
        // A fixed oscillator keeps the band it was given.
        {fixed, 11700000, true, 10750000, LNB_HIGH},
        {fixed, 12900001, false, 0, LNB_LOW},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plan.name + " " + std::to_string(c.frequency_khz));
        EXPECT_EQ(receives(c.plan, c.frequency_khz), c.received);
        // An LNB setting has no meaning for a frequency that is not received, so apply_lnb is not
        // called; the oscillator and band in those rows are fillers.
        if (!c.received) continue;
        LNB_STRUCTURE lnb = c.plan.use == LnbUse::fixed ? fixed_record : LNB_STRUCTURE{};
        // A value no plan uses, so the check below proves that apply_lnb writes the oscillator,
        // including the 0 for a universal LNB.
        lnb.LocalOscillator = 1234;
        if (c.plan.use != LnbUse::fixed) lnb.SwitchOnOff = LNB_LOW;
        apply_lnb(c.plan, c.frequency_khz, lnb);
        EXPECT_EQ(lnb.LocalOscillator, c.oscillator_khz);
        EXPECT_EQ(lnb.SwitchOnOff, c.band);
    }
    EXPECT_EQ(ranges_text(oi), "10950.000 to 11200.000 MHz and 11800.000 to 12200.000 MHz");
}

TEST(Satellite, WhyAnEntryIsNotTried) {
    const LnbPlan lnb = plan_of_record(LNB_STRUCTURE{});
    // Builds an entry from the four values that decide whether it is tried: frequency in kHz,
    // symbol rate, polarization letter and delivery system.
    auto entry = [](u32 f, u32 sr, char pol, unsigned delsys) {
        PlannedTransponder t;
        t.frequency_khz = f;
        t.symbol_rate_ksps = sr;
        t.polarization = pol;
        t.delivery_system = delsys;
        return t;
    };
    // An empty reason means the entry is tried. An undefined delivery system is let through, while
    // DVB-S2 and DVB-T are refused by name or number. The DVB-T row also has a symbol rate of 0
    // and a frequency far out of range, so its reason shows that the delivery system is judged
    // first. The symbol rate limits 1000 and 30000 are themselves allowed.
    const struct {
        PlannedTransponder t;
        std::string reason;
    } cases[] = {
        {entry(11778000, 27500, 'V', SYS_DVBS), ""},
        {entry(11778000, 27500, 'H', SYS_UNDEFINED), ""},
        {entry(11778000, 27500, 'V', SYS_DVBS2), "DVB-S2: the card receives DVB-S only"},
        {entry(474000000, 0, 'V', SYS_DVBT), "not a satellite transponder (delivery system 3)"},
        {entry(11778000, 27500, 0, SYS_DVBS), "no polarization"},
        {entry(11778000, 1000, 'V', SYS_DVBS), ""},
        {entry(11778000, 999, 'V', SYS_DVBS), "symbol rate 999 kSym/s: the card takes 1000 to 30000"},
        {entry(11778000, 30000, 'V', SYS_DVBS), ""},
        {entry(11778000, 30001, 'V', SYS_DVBS), "symbol rate 30001 kSym/s: the card takes 1000 to 30000"},
        {entry(10600000, 27500, 'V', SYS_DVBS), "outside the LNB's range (10700.000 to 12750.000 MHz)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(skip_reason(c.t, lnb), c.reason);
    }
}

TEST(Satellite, SummaryCountsEachOutcome) {
    SatelliteScan s;
    s.file = "Hotbird-13.0E";
    s.format = "dvbv5";
    s.channels = "c.bin";
    s.lnb = plan_of_record(LNB_STRUCTURE{});
    // Three programs were found and two of them added, so found and added give different totals
    // and cannot be swapped unnoticed.
    PlannedTransponder locked;
    locked.frequency_khz = 11034000;
    locked.symbol_rate_ksps = 27500;
    locked.polarization = 'V';
    locked.outcome = Outcome::locked;
    locked.transport_id = 1016;
    locked.number = 2;
    locked.programs = 3;
    locked.data = 1;
    locked.added_programs = 2;
    locked.added_data = 1;
    // A copy that keeps the counts of the locked entry. They must be ignored for an outcome other
    // than locked, and the totals below would come out too high if they were summed blindly.
    PlannedTransponder missed = locked;
    missed.outcome = Outcome::not_locked;
    missed.reason = "the lock test found no signal";
    PlannedTransponder skipped = locked;
    skipped.outcome = Outcome::skipped;
    skipped.reason = "DVB-S2: the card receives DVB-S only";
    // The locked entry stands first and last, so two of the four count. The entries are listed in
    // the order given.
    s.transponders = {locked, missed, skipped, locked};
    const json j = satellite_json(s);
    EXPECT_SCHEMA(j.dump(), "varo-scan-initial");
    // Two locked entries give 2 x 3 = 6 programs and 2 x 1 = 2 data channels found, and 2 x 2 = 4
    // and 2 x 1 = 2 added. Tried is 3, the locked and the not locked together; the skipped one is
    // not among them.
    EXPECT_EQ(j.at("totals"), json::parse(R"({"transponders": 4, "tried": 3, "locked": 2, "not_locked": 1,
        "skipped": 1, "not_tried": 0, "programs": 6, "data_channels": 2, "added_programs": 4,
        "added_data_channels": 2})"));
    EXPECT_EQ(j.at("transponders")[0].at("transponder"), 2);
    EXPECT_EQ(j.at("transponders")[1].at("programs"), nullptr) << "not searched";
    EXPECT_EQ(j.at("transponders")[1].at("transport_id"), nullptr);
    EXPECT_EQ(j.at("transponders")[2].at("outcome"), "skipped");
    const std::string text = satellite_text(s);
    // The word follows the number here: "3 programs" but "1 data channel".
    EXPECT_NE(text.find("  11034.000 MHz V 27500 kSym/s  locked: 3 programs, 1 data channel (transponder 2)\n"),
              std::string::npos)
        << text;
    // A skipped entry shows its reason in place of the counts, although the copy still holds some.
    EXPECT_NE(text.find("  11034.000 MHz V 27500 kSym/s  skipped: DVB-S2: the card receives DVB-S only\n"),
              std::string::npos);
    // The closing line repeats the totals in words and names the channel file that was written to.
    EXPECT_NE(text.find("Tried 3, locked 2, skipped 1; found 6 programs and 2 data channels, added 4 programs and 2 "
                        "data channels to c.bin\n"),
              std::string::npos)
        << text;
}

} // namespace

#endif
