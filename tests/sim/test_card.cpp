// The simulated card: faults, sequences and scenario files.
#include <array>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "driver/channel.h"
#include "driver/requests.h"
#include "model/tuner.h"
#include "sim_fixture.h"

namespace {

// Drives the simulated card through request(code, length, buffer), which answers 0 or a negative
// errno, and then checks the replies, the card's own fields and its request log. Some tests use
// the fixture's card(); those that load a scenario or need a clean state build their own
// sim::Card, with a sim::Clock where the loader takes one. The loader fills both from JSON text
// and returns an error string, empty on success. The rest compare the card's byte layouts with the
// library's structures and walk through a firmware upgrade, where the order of requests matters.
class Card : public SimTest {};

TEST_F(Card, RefusesTheNthOccurrenceOnly) {
    // Occurrences count from 1 and per code: the first 0x7318 passes, the second gets -EBUSY, the
    // third passes again, and 0x7319 is untouched.
    card().refuse(0x7318, 2, -EBUSY);
    std::uint8_t v[2];
    EXPECT_EQ(card().request(0x7318, 2, v), 0);
    EXPECT_EQ(card().request(0x7318, 2, v), -EBUSY);
    EXPECT_EQ(card().request(0x7318, 2, v), 0);
    EXPECT_EQ(card().request(0x7319, 2, v), 0);
}

TEST_F(Card, RejectsUnknownCodesWrongLengthsAndMissingBuffers) {
    std::uint8_t b[16] = {};
    EXPECT_EQ(card().request(0x7312, 0, nullptr), -EINVAL);
    EXPECT_EQ(card().request(0x7308, 7, b), -EINVAL);
    // The length is right here, so the missing buffer alone decides the result, and it has its own
    // errno: -EFAULT instead of -EINVAL.
    EXPECT_EQ(card().request(0x7308, 8, nullptr), -EFAULT);
    EXPECT_EQ(card().request(0x730E, 1, b), -EINVAL);
    // One byte more than the largest piece, 10240. The buffer holds only 16 bytes, so the card has
    // to refuse on the length before it reads any payload.
    EXPECT_EQ(card().request(0x7326, 10241, b), -EINVAL);
}

TEST_F(Card, SequencesKeepTheirLastReading) {
    // Two readings for four requests: the first request takes the first reading, the second takes
    // the second, and requests three and four repeat the second because the sequence has run out.
    card().tuner_status = {{0, 0, 0, 0, 0, 0, 255, 255}, {1, 1, 1, 1, 2, 0, 0, 8}};
    std::uint8_t b[8];
    for (int i = 0; i < 4; ++i) card().request(0x7308, 8, b);
    // Each request overwrites b, so the separate replies are read back from the log, which keeps
    // the reply bytes as the payload.
    auto reads = card().requests(0x7308);
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].payload[6], 255);
    EXPECT_EQ(reads[1].payload[0], 1);
    EXPECT_EQ(reads[3].payload[0], 1);
}

TEST_F(Card, ScenarioSetsRepliesFaultsAndClock) {
    sim::Card c;
    sim::Clock k;
    // The text mixes the accepted spellings on purpose: bytes as numbers or hex strings, a status
    // as a bare array or as an object with a repeat count, a command by name or by code.
    std::string error = sim::load_scenario_text(R"({
        "firmware_version": [3, 7], "mac": ["0x00", 1, 2, 3, 4, 255],
        "tuner_status": [{"status": [0,0,0,0,0,0,255,255], "times": 2}, [1,1,1,1,2,0,0,8]],
        "refuse": [{"command": "SetNetworkPID", "occurrence": 2}, {"command": "0x7319"}],
        "virtual_clock": true
    })",
                                                c, k);
    ASSERT_EQ(error, "");
    EXPECT_EQ(c.firmware_version[1], 7);
    EXPECT_EQ(c.mac[5], 255);
    // "times": 2 is expanded on loading, so two copies of the first status and one of the second
    // make three entries.
    EXPECT_EQ(c.tuner_status.size(), 3u);
    EXPECT_TRUE(k.virtual_time);
    std::uint8_t b[10] = {};
    // This rule names neither an occurrence nor an error: the very first request is refused, and
    // with EIO.
    EXPECT_EQ(c.request(0x7319, 2, b), -EIO);
    // 0x730C is SetNetworkPID, refused at occurrence 2, so the first request has to pass for the
    // count to be proved.
    EXPECT_EQ(c.request(0x730C, 10, b), 0);
    EXPECT_EQ(c.request(0x730C, 10, b), -EIO);
}

// A long run keeps only the last requests and waits: the oldest go first,
// the count stays at the limit, and a scenario's "history" sets it.
TEST_F(Card, TheLogAndTheWaitsKeepTheLastOnly) {
    sim::Card c;
    sim::Clock k;
    ASSERT_EQ(sim::load_scenario_text(R"({"history": 3, "virtual_clock": true})", c, k), "");
    EXPECT_EQ(c.log.limit(), 3u);
    EXPECT_EQ(k.waits_us.limit(), 3u);
    std::uint8_t b[2];
    // Sends 7319, 7318, 7319, 7318, 7319. With a limit of 3 the first two drop out, leaving 7319,
    // 7318, 7319.
    for (int i = 0; i < 5; ++i) c.request(i % 2 ? 0x7318 : 0x7319, 2, b);
    ASSERT_EQ(c.log.size(), 3u);
    EXPECT_EQ(c.log.front().code, 0x7319); // the third request
    EXPECT_EQ(c.log[1].code, 0x7318);
    EXPECT_EQ(c.log.back().code, 0x7319);
    // Two 0x7318 requests were sent, but requests() finds only what the log still holds.
    EXPECT_EQ(c.requests(0x7318).size(), 1u);
    for (std::uint64_t us : {1u, 2u, 3u, 4u}) k.waits_us.push_back(us);
    EXPECT_EQ(k.waits_us, (std::vector<std::uint64_t>{2, 3, 4}));
    // Lowering the limit trims at once, oldest first, without waiting for the next push.
    k.waits_us.set_limit(1);
    EXPECT_EQ(k.waits_us, (std::vector<std::uint64_t>{4}));

    sim::Card fresh; // the default bounds a long run too
    for (std::size_t i = 0; i < sim::default_history + 10; ++i) fresh.request(0x7319, 2, b);
    EXPECT_EQ(fresh.log.size(), sim::default_history);
}

TEST_F(Card, ScenarioErrorsAreNamed) {
    sim::Card c;
    sim::Clock k;
    // The key is misspelled deliberately: a typo in a scenario has to be reported, not ignored.
    EXPECT_NE(sim::load_scenario_text(R"({"firmware_versoin": [1, 2]})", c, k).find("unknown key"), std::string::npos);
    EXPECT_NE(sim::load_scenario_text(R"({"mac": [1, 2]})", c, k).find("6 bytes"), std::string::npos);
    EXPECT_NE(sim::load_scenario_text(R"({"refuse": [{"command": "Nope"}]})", c, k).find("unknown command"),
              std::string::npos);
    // For malformed JSON only the presence of an error is checked, not its wording.
    EXPECT_NE(sim::load_scenario_text("{", c, k), "");
}

// The DVB adapter's LNB from a scenario: two oscillators, each in range.
TEST_F(Card, ScenarioLnbOscillators) {
    // Both ends of the range, 1000000 and 20000000 kHz, are accepted, and so are two equal
    // oscillators; one kHz outside either end is refused. An expected error is only the beginning
    // of the message, so a row can give as much of it as matters.
    const struct {
        const char *text;
        const char *error; // "" loads
    } cases[] = {
        {R"({"lnb_oscillators_khz": [10750000, 10750000]})", ""},
        {R"({"lnb_oscillators_khz": [1000000, 20000000]})", ""},
        {R"({"lnb_oscillators_khz": [999999, 10600000]})", "\"lnb_oscillators_khz\": an oscillator from 1000000"},
        {R"({"lnb_oscillators_khz": [9750000, 20000001]})", "\"lnb_oscillators_khz\""},
        {R"({"lnb_oscillators_khz": [9750000]})", "\"lnb_oscillators_khz\": expected [low band kHz, high band kHz]"},
        {R"({"lnb_oscillators_khz": 9750000})", "\"lnb_oscillators_khz\": expected"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        sim::Card card;
        sim::Clock k;
        const std::string error = sim::load_scenario_text(c.text, card, k);
        if (*c.error) {
            // rfind with position 0 can match only at the start, which makes this a prefix test.
            EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
            continue;
        }
        ASSERT_EQ(error, "");
        // The card holds its tuner model through a pointer to a base type. The cast shows that
        // this key leaves a TimedTuner in place, and the null check has to come before the field
        // is read.
        const auto *timed = dynamic_cast<const sim::TimedTuner *>(card.tuner_model.get());
        ASSERT_NE(timed, nullptr);
        // The expected pair is parsed from the same text, so a new row needs its numbers in one
        // place only.
        const auto expected = nlohmann::json::parse(c.text)["lnb_oscillators_khz"].get<std::array<std::uint32_t, 2>>();
        EXPECT_EQ(timed->lnb_oscillators_khz, expected);
    }
}

TEST_F(Card, ShippedScenariosLoad) {
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(RONDEL_SOURCE_DIR "/sim/scenarios")) {
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().string());
        // A new card and clock for each file, so nothing set by one scenario can hide a fault in
        // the next.
        sim::Card c;
        sim::Clock k;
        EXPECT_EQ(sim::load_scenario(entry.path().string(), c, k), "");
        ++n;
    }
    // Without this, an empty directory would pass, since the loop would check nothing.
    EXPECT_GT(n, 0);
}

TEST_F(Card, ScanReportPutsFieldsAtTheirOffsets) {
    sim::ProgramSpec p;
    p.program_number = 0x1234;
    p.pmt_pid = 0x0100;
    p.name = "Alpha";
    p.streams = {{0x02, 0x0201}};
    sim::Bytes b = sim::build_scan_report(0xBEEF, 11778000, 27500, {p});
    ASSERT_EQ(b.size(), 44168u);
    // 16-bit values are stored low byte first: 0xBEEF is EF at byte 0 and BE at byte 1.
    EXPECT_EQ(b[0] | b[1] << 8, 0xBEEF);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[4], 1);                  // stream count
    EXPECT_EQ(b[6] | b[7] << 8, 0x02);   // stream type
    EXPECT_EQ(b[8] | b[9] << 8, 0x0201); // elementary PID
    // The program's record starts at byte 4 of the report, so the offsets are written as 4 plus
    // the place within the record: 398 becomes byte 402.
    EXPECT_EQ(b[4 + 398] | b[4 + 399] << 8, 0x1234);
    EXPECT_EQ(b[4 + 404] | b[4 + 405] << 8, 0x0100);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[4 + 410]), 5), "Alpha");
    std::uint32_t freq;
    // Copied out instead of read through a cast pointer, which would break the aliasing rules and
    // might be misaligned.
    std::memcpy(&freq, &b[44160], 4);
    EXPECT_EQ(freq, 11778000u);
}

// The card's records sit at the library's offsets: each field of the
// library's payload, filled with its own value, decodes into the record's
// field and the record writes the same bytes back.
TEST_F(Card, PayloadRecordsReadTheLibrarysLayouts) {
    static_assert(sim::TunerSetting::size == sizeof(TUNER_SETTING));
    static_assert(sim::NetworkPid::size == sizeof(SETDATA_STRUCTURE));
    static_assert(sim::ProgramSelection::size == sizeof(SETCHANNEL_STRUCTURE));
    // Comparing the offsets by name tells which field moved; the round trips below would show only
    // that some bytes differ.
    const struct {
        const char *name;
        std::size_t card_at, library_at;
    } offsets[] = {
        {"local oscillator", sim::TunerSetting::at_local_oscillator, offsetof(TUNER_SETTING, LocalOscillator)},
        {"downlink frequency", sim::TunerSetting::at_downlink_frequency, offsetof(TUNER_SETTING, DownlinkFrequency)},
        {"symbol rate", sim::TunerSetting::at_symbol_rate, offsetof(TUNER_SETTING, SymbolRate)},
        {"polarization", sim::TunerSetting::at_polarization, offsetof(TUNER_SETTING, Polarization)},
        {"band", sim::TunerSetting::at_band, offsetof(TUNER_SETTING, HighBand)},
        {"LNB power", sim::TunerSetting::at_power, offsetof(TUNER_SETTING, LnbPowerOn)},
        {"tone", sim::TunerSetting::at_tone, offsetof(TUNER_SETTING, ToneBurst)},
        {"DiSEqC port", sim::TunerSetting::at_diseqc_port, offsetof(TUNER_SETTING, DiseqcPort)},
        {"data PID", sim::NetworkPid::at_pid, offsetof(SETDATA_STRUCTURE, DataPID)},
        {"encapsulation", sim::NetworkPid::at_encapsulation, offsetof(SETDATA_STRUCTURE, Encapsulation)},
        {"data transport id", sim::NetworkPid::at_transport_id, offsetof(SETDATA_STRUCTURE, TransportID)},
        {"data program number", sim::NetworkPid::at_program_number, offsetof(SETDATA_STRUCTURE, pgnumber)},
        {"data PMT PID", sim::NetworkPid::at_pmt_pid, offsetof(SETDATA_STRUCTURE, PmtPID)},
        {"video PID", sim::ProgramSelection::at_video_pid, offsetof(SETCHANNEL_STRUCTURE, VideoPID)},
        {"audio PID", sim::ProgramSelection::at_audio_pid, offsetof(SETCHANNEL_STRUCTURE, AudioPID)},
        {"PCR PID", sim::ProgramSelection::at_pcr_pid, offsetof(SETCHANNEL_STRUCTURE, PcrPID)},
        {"transport id", sim::ProgramSelection::at_transport_id, offsetof(SETCHANNEL_STRUCTURE, TransportID)},
        {"program number", sim::ProgramSelection::at_program_number, offsetof(SETCHANNEL_STRUCTURE, pgnumber)},
        {"PMT PID", sim::ProgramSelection::at_pmt_pid, offsetof(SETCHANNEL_STRUCTURE, PmtPID)},
    };
    for (const auto &o : offsets) {
        SCOPED_TRACE(o.name);
        EXPECT_EQ(o.card_at, o.library_at);
    }

    // Each field gets a different value, so two fields exchanged in decode() or bytes() cannot
    // cancel out unseen.
    TUNER_SETTING tuner{};
    tuner.LocalOscillator = 9750000;
    tuner.DownlinkFrequency = 11778000;
    tuner.SymbolRate = 27500;
    tuner.Polarization = 1;
    tuner.HighBand = 2;
    tuner.LnbPowerOn = 3;
    tuner.ToneBurst = 4;
    tuner.DiseqcPort = 5;
    // No decoded field is checked for this byte. It must still survive decode() and bytes(), which
    // the comparison of the whole record shows.
    tuner.Padding[2] = 6;
    const auto tuner_bytes = bytes_of(tuner);
    const sim::TunerSetting t = sim::TunerSetting::decode(tuner_bytes.data());
    EXPECT_EQ(t.local_oscillator, 9750000u);
    EXPECT_EQ(t.downlink_frequency, 11778000u);
    EXPECT_EQ(t.symbol_rate, 27500u);
    EXPECT_EQ(t.polarization, 1);
    EXPECT_EQ(t.band, 2);
    EXPECT_EQ(t.power, 3);
    EXPECT_EQ(t.tone, 4);
    EXPECT_EQ(t.diseqc_port, 5);
    const auto t_back = t.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(t_back.begin(), t_back.end()), tuner_bytes);

    // The values are given by position, so this also ties the order of the library's members to
    // that of the card's record.
    const SETDATA_STRUCTURE data{0x1FF0, 3, 0x0456, 0x0789, 0x0ABC};
    const auto data_bytes = bytes_of(data);
    const sim::NetworkPid d = sim::NetworkPid::decode(data_bytes.data());
    EXPECT_EQ(d, (sim::NetworkPid{0x1FF0, 3, 0x0456, 0x0789, 0x0ABC}));
    const auto d_back = d.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(d_back.begin(), d_back.end()), data_bytes);

    const SETCHANNEL_STRUCTURE program{0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x0106};
    const auto program_bytes = bytes_of(program);
    const sim::ProgramSelection p = sim::ProgramSelection::decode(program_bytes.data());
    EXPECT_EQ(p, (sim::ProgramSelection{0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x0106}));
    const auto p_back = p.bytes();
    EXPECT_EQ(std::vector<std::uint8_t>(p_back.begin(), p_back.end()), program_bytes);
}

// The card takes one image: data beyond the length the write request gave
// (or, without one, beyond the largest image) is refused with EINVAL and
// never held; a board reset lets the image go.
TEST_F(Card, FirmwareDataBeyondTheImageIsRefused) {
    constexpr std::uint32_t piece = 10240, max = sim::max_firmware_image;
    struct Step {
        std::uint32_t length;
        unsigned times;
        int result;
    };
    // A refused piece changes nothing, and a smaller one may still fit. With an image of 100: 60
    // bytes are held, 41 more would make 101 and are refused, then 40 make exactly 100. In the
    // last row the image request itself fails, so the card's largest image is the bound, as when
    // no length is given.
    const struct {
        const char *name;
        std::uint32_t image; // the write request's length
        int image_result;
        std::vector<Step> steps;
        std::size_t held;
    } cases[] = {
        {"the image exactly, then one byte more", 300, 0, {{300, 1, 0}, {1, 1, -EINVAL}}, 300},
        {"a piece that would cross the end, then the rest", 100, 0, {{60, 1, 0}, {41, 1, -EINVAL}, {40, 1, 0}}, 100},
        {"whole pieces up to one byte past a piece",
         piece + 1,
         0,
         {{piece, 1, 0}, {piece, 1, -EINVAL}, {1, 1, 0}},
         piece + 1},
        {"20000 frames against a small image", 300, 0, {{300, 1, 0}, {piece, 20000, -EINVAL}}, 300},
        {"no length given: the largest image bounds it",
         0,
         0,
         {{piece, max / piece, 0}, {piece, 1, -EINVAL}, {max % piece, 1, 0}, {1, 1, -EINVAL}},
         max},
        {"an image of exactly the largest the card holds",
         max,
         0,
         {{piece, max / piece, 0}, {max % piece, 1, 0}, {1, 1, -EINVAL}},
         max},
        {"an image larger than the card holds is refused",
         max + 1,
         -EINVAL,
         {{piece, max / piece, 0}, {piece, 1, -EINVAL}},
         max / piece * piece},
    };
    // One buffer serves all steps, because no step is longer than a piece.
    std::vector<std::uint8_t> data(piece, 0xA5);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim::Card k;
        // Keeps the log short: one case sends 20000 frames of 10240 bytes, about 200 MB in all.
        k.log.set_limit(4);
        ASSERT_EQ(k.request(0x7322, 0, nullptr), 0); // start of upgrade
        FIRMWARE_IMAGE image{};
        image.Length = c.image;
        image.Bank = 1;
        ASSERT_EQ(k.request(0x7324, sizeof image, &image), c.image_result);
        for (const Step &step : c.steps)
            for (unsigned i = 0; i < step.times; ++i)
                ASSERT_EQ(k.request(0x7326, step.length, data.data()), step.result);
        EXPECT_EQ(k.firmware_received.size(), c.held);
        // Capacity, not size, shows whether refused data ever took up memory. The factor of two
        // leaves room for a vector that grows as pieces arrive, which happens when no length was
        // accepted.
        EXPECT_LE(k.firmware_received.capacity(), std::max<std::size_t>(c.image, c.held) * 2) << "bytes held";
        // With an accepted length the storage matches the image exactly, so it must not grow piece
        // by piece.
        if (c.image_result == 0 && c.image != 0) {
            EXPECT_EQ(k.firmware_received.capacity(), c.image) << "the image, no more";
        }
        EXPECT_EQ(k.request(0x7327, 0, nullptr), 0);
        EXPECT_EQ(k.firmware_received.size(), c.held) << "kept after the end for a look";
        EXPECT_EQ(k.request(0x731F, 0, nullptr), 0); // board reset
        // Size 0 would not be enough: a cleared vector may keep its storage, and the reset has to
        // give it back.
        EXPECT_EQ(k.firmware_received.capacity(), 0u) << "released";
    }
}

TEST_F(Card, LogLineShowsCodeLengthPayloadAndResult) {
    std::uint8_t ip[4] = {192, 168, 1, 2};
    card().request(0x730F, 4, ip);
    EXPECT_EQ(sim::format_request(card().log.back()), "0x730F SetIPAddress len=4 c0 a8 01 02 -> 0");
    // A null buffer is shown as the word null, which tells it apart from a payload.
    card().request(0x730E, 0, nullptr);
    EXPECT_EQ(sim::format_request(card().log.back()), "0x730E ReleaseAllNetworkPID len=0 null -> 0");
}

} // namespace
