// The simulated card: faults, sequences and scenario files.
#include <filesystem>

#include "sim_fixture.h"
#include "sub/channel.h"

namespace {

class Card : public SimTest {};

TEST_F(Card, RefusesTheNthOccurrenceOnly) {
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
    EXPECT_EQ(card().request(0x7308, 8, nullptr), -EFAULT);
    EXPECT_EQ(card().request(0x730E, 1, b), -EINVAL);
    EXPECT_EQ(card().request(0x7326, 10241, b), -EINVAL);
}

TEST_F(Card, SequencesKeepTheirLastReading) {
    card().tuner_status = {{0, 0, 0, 0, 0, 0, 255, 255}, {1, 1, 1, 1, 2, 0, 0, 8}};
    std::uint8_t b[8];
    for (int i = 0; i < 4; ++i) card().request(0x7308, 8, b);
    auto reads = card().requests(0x7308);
    ASSERT_EQ(reads.size(), 4u);
    EXPECT_EQ(reads[0].payload[6], 255);
    EXPECT_EQ(reads[1].payload[0], 1);
    EXPECT_EQ(reads[3].payload[0], 1);
}

TEST_F(Card, ScenarioSetsRepliesFaultsAndClock) {
    sim::Card c;
    sim::Clock k;
    std::string error = sim::load_scenario_text(R"({
        "firmware_version": [3, 7], "mac": ["0x00", 1, 2, 3, 4, 255],
        "tuner_status": [{"status": [0,0,0,0,0,0,255,255], "times": 2}, [1,1,1,1,2,0,0,8]],
        "refuse": [{"command": "SetNetworkPID", "occurrence": 2}, {"command": "0x7319"}],
        "virtual_clock": true
    })", c, k);
    ASSERT_EQ(error, "");
    EXPECT_EQ(c.firmware_version[1], 7);
    EXPECT_EQ(c.mac[5], 255);
    EXPECT_EQ(c.tuner_status.size(), 3u);
    EXPECT_TRUE(k.virtual_time);
    std::uint8_t b[10] = {};
    EXPECT_EQ(c.request(0x7319, 2, b), -EIO);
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
    for (int i = 0; i < 5; ++i) c.request(i % 2 ? 0x7318 : 0x7319, 2, b);
    ASSERT_EQ(c.log.size(), 3u);
    EXPECT_EQ(c.log.front().code, 0x7319); // the third request
    EXPECT_EQ(c.log[1].code, 0x7318);
    EXPECT_EQ(c.log.back().code, 0x7319);
    EXPECT_EQ(c.requests(0x7318).size(), 1u);
    for (std::uint64_t us : {1u, 2u, 3u, 4u}) k.waits_us.push_back(us);
    EXPECT_EQ(k.waits_us, (std::vector<std::uint64_t>{2, 3, 4}));
    k.waits_us.set_limit(1);
    EXPECT_EQ(k.waits_us, (std::vector<std::uint64_t>{4}));

    sim::Card fresh; // the default bounds a long run too
    for (std::size_t i = 0; i < sim::default_history + 10; ++i) fresh.request(0x7319, 2, b);
    EXPECT_EQ(fresh.log.size(), sim::default_history);
}

TEST_F(Card, ScenarioErrorsAreNamed) {
    sim::Card c;
    sim::Clock k;
    EXPECT_NE(sim::load_scenario_text(R"({"firmware_versoin": [1, 2]})", c, k).find("unknown key"),
              std::string::npos);
    EXPECT_NE(sim::load_scenario_text(R"({"mac": [1, 2]})", c, k).find("6 bytes"), std::string::npos);
    EXPECT_NE(sim::load_scenario_text(R"({"refuse": [{"command": "Nope"}]})", c, k).find("unknown command"),
              std::string::npos);
    EXPECT_NE(sim::load_scenario_text("{", c, k), "");
}

TEST_F(Card, ShippedScenariosLoad) {
    int n = 0;
    for (const auto &entry : std::filesystem::directory_iterator(RONDEL_SOURCE_DIR "/sim/scenarios")) {
        if (entry.path().extension() != ".json") continue;
        SCOPED_TRACE(entry.path().string());
        sim::Card c;
        sim::Clock k;
        EXPECT_EQ(sim::load_scenario(entry.path().string(), c, k), "");
        ++n;
    }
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
    EXPECT_EQ(b[0] | b[1] << 8, 0xBEEF);
    EXPECT_EQ(b[2], 1);
    EXPECT_EQ(b[4], 1);                       // stream count
    EXPECT_EQ(b[6] | b[7] << 8, 0x02);        // stream type
    EXPECT_EQ(b[8] | b[9] << 8, 0x0201);      // elementary PID
    EXPECT_EQ(b[4 + 398] | b[4 + 399] << 8, 0x1234);
    EXPECT_EQ(b[4 + 404] | b[4 + 405] << 8, 0x0100);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[4 + 410]), 5), "Alpha");
    std::uint32_t freq;
    std::memcpy(&freq, &b[44160], 4);
    EXPECT_EQ(freq, 11778000u);
}

TEST_F(Card, LogLineShowsCodeLengthPayloadAndResult) {
    std::uint8_t ip[4] = {192, 168, 1, 2};
    card().request(0x730F, 4, ip);
    EXPECT_EQ(sim::format_request(card().log.back()), "0x730F SetIPAddress len=4 c0 a8 01 02 -> 0");
    card().request(0x730E, 0, nullptr);
    EXPECT_EQ(sim::format_request(card().log.back()), "0x730E ReleaseAllNetworkPID len=0 null -> 0");
}

} // namespace
