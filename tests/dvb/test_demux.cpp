// The adapter's demux model in-process: the tables it builds from a
// transponder's programs, section filters as the kernel matches them, and
// the filter's buffer with its overflow.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/dvb.h"

namespace {

using sim::dvb::Bytes;
using sim::dvb::Filter;

sim::Transponder transponder() {
    sim::Transponder t;
    t.downlink_frequency = 11034000;
    t.symbol_rate = 27500;
    t.transport_stream_id = 1016;
    t.programs = {{2101, 0x200, 0x30, 1, "Rondel Cinema", {{2, 0x200}, {4, 0x201}}},
                  {2103, 0x220, 0x32, 0, "Rondel Musica", {{4, 0x221}}}};
    return t;
}

Bytes section_filter(std::uint16_t pid, std::vector<std::uint8_t> filter, std::vector<std::uint8_t> mask,
                     std::vector<std::uint8_t> mode, std::uint32_t flags) {
    dmx_sct_filter_params p{};
    p.pid = pid;
    std::copy(filter.begin(), filter.end(), p.filter.filter);
    std::copy(mask.begin(), mask.end(), p.filter.mask);
    std::copy(mode.begin(), mode.end(), p.filter.mode);
    p.flags = flags;
    Bytes b(sizeof p);
    std::memcpy(b.data(), &p, sizeof p);
    return b;
}

std::vector<Bytes> drain(Filter &f) {
    std::vector<Bytes> out;
    while (auto m = f.next()) out.push_back(*m);
    return out;
}

TEST(Demux, AnImmediateSectionFilterDeliversThePat) {
    Filter f;
    Bytes arg = section_filter(0, {0x00}, {0xFF}, {}, DMX_IMMEDIATE_START | DMX_CHECK_CRC);
    ASSERT_EQ(f.ioctl(DMX_SET_FILTER, 0, arg), 0);
    ASSERT_TRUE(f.started());
    const sim::Transponder t = transponder();
    f.feed(&t);
    const auto messages = drain(f);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0][0], 1 << 1 | sim::dvb::wire_data) << "a data message of the filter's first generation";
    EXPECT_EQ(messages[0][1], 0x00) << "table_id of the PAT";
}

} // namespace

namespace {

// The tables as a scan reads them: names, types, PIDs.
TEST(Tables, PatListsTheNitAndEveryProgramsPmt) {
    const auto pat = sim::dvb::sections_on(transponder(), 0x0000);
    ASSERT_EQ(pat.size(), 1u);
    const Bytes &s = pat[0];
    EXPECT_EQ(s[0], 0x00);
    EXPECT_EQ((s[3] << 8) | s[4], 1016) << "transport_stream_id";
    const std::size_t length = std::size_t(((s[1] & 0x0F) << 8) | s[2]);
    ASSERT_EQ(s.size(), length + 3);
    // program 0 -> 0x10, 2101 -> 0x30, 2103 -> 0x32
    const Bytes loop(s.begin() + 8, s.end() - 4);
    EXPECT_EQ(loop, (Bytes{0x00, 0x00, 0xE0, 0x10, 0x08, 0x35, 0xE0, 0x30, 0x08, 0x37, 0xE0, 0x32}));
}

TEST(Tables, SdtNamesTheServicesWithTheirTypesAndScrambling) {
    const auto sdt = sim::dvb::sections_on(transponder(), 0x0011);
    ASSERT_EQ(sdt.size(), 1u);
    const std::string text(sdt[0].begin(), sdt[0].end());
    EXPECT_NE(text.find(std::string("\x48\x16\x01\x06Rondel\x0dRondel Cinema", 24)), std::string::npos);
    EXPECT_NE(text.find(std::string("\x48\x16\x02\x06Rondel\x0dRondel Musica", 24)), std::string::npos);
    // Cinema is scrambled: free_CA_mode set in its loop length word.
    const std::size_t cinema = text.find(std::string("\x08\x35", 2));
    ASSERT_NE(cinema, std::string::npos);
    EXPECT_EQ(sdt[0][cinema + 3] & 0x10, 0x10);
}

TEST(Tables, PmtCarriesTheStreamsOnItsPid) {
    const auto pmt = sim::dvb::sections_on(transponder(), 0x0030);
    ASSERT_EQ(pmt.size(), 1u);
    const Bytes &s = pmt[0];
    EXPECT_EQ(s[0], 0x02);
    EXPECT_EQ((s[3] << 8) | s[4], 2101);
    const Bytes streams(s.begin() + 12, s.end() - 4);
    EXPECT_EQ(streams, (Bytes{0x02, 0xE2, 0x00, 0xF0, 0x00, 0x04, 0xE2, 0x01, 0xF0, 0x00}));
    EXPECT_TRUE(sim::dvb::sections_on(transponder(), 0x0031).empty()) << "no program there";
}

TEST(Tables, EverySectionsCrcChecksOut) {
    // Over a whole section with its CRC_32 the MPEG CRC leaves zero.
    for (std::uint16_t pid : std::vector<std::uint16_t>{0x0000, 0x0010, 0x0011, 0x0030, 0x0032})
        for (const Bytes &s : sim::dvb::sections_on(transponder(), pid)) {
            std::uint32_t crc = 0xFFFFFFFFu;
            for (std::uint8_t byte : s) {
                crc ^= std::uint32_t(byte) << 24;
                for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
            }
            EXPECT_EQ(crc, 0u) << "pid " << pid;
        }
}

struct MatchCase {
    const char *name;
    std::vector<std::uint8_t> filter, mask, mode;
    bool passes;
};
class Match : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Match, AsTheKernelMatches) {
    // The PMT of 2101 (0x0835): table_id 0x02, then byte 3 on: 08 35 c1 00 00.
    const Bytes pmt = sim::dvb::sections_on(transponder(), 0x0030)[0];
    dmx_filter f{};
    std::copy(GetParam().filter.begin(), GetParam().filter.end(), f.filter);
    std::copy(GetParam().mask.begin(), GetParam().mask.end(), f.mask);
    std::copy(GetParam().mode.begin(), GetParam().mode.end(), f.mode);
    EXPECT_EQ(sim::dvb::matches(f, pmt), GetParam().passes);
}
INSTANTIATE_TEST_SUITE_P(
    Table, Match,
    ::testing::Values(MatchCase{"no_mask", {}, {}, {}, true}, MatchCase{"table_id", {0x02}, {0xFF}, {}, true},
                      MatchCase{"other_table_id", {0x42}, {0xFF}, {}, false},
                      MatchCase{"program_number", {0x02, 0x08, 0x35}, {0xFF, 0xFF, 0xFF}, {}, true},
                      MatchCase{"other_program_number", {0x02, 0x08, 0x37}, {0xFF, 0xFF, 0xFF}, {}, false},
                      MatchCase{"masked_bits_only", {0x02, 0x08, 0x37}, {0xFF, 0xFF, 0xF0}, {}, true},
                      MatchCase{"version_not_0", {0x00, 0, 0, 0x00}, {0, 0, 0, 0x3E}, {0, 0, 0, 0x3E}, false},
                      MatchCase{"version_not_1", {0x00, 0, 0, 0x02}, {0, 0, 0, 0x3E}, {0, 0, 0, 0x3E}, true}),
    [](const auto &row) { return std::string(row.param.name); });

struct FilterErrorCase {
    const char *name;
    unsigned long request;
    std::uint64_t value;
    bool set_first, start_first;
    int error;
};
class FilterErrors : public ::testing::TestWithParam<FilterErrorCase> {};

TEST_P(FilterErrors, AreTheKernels) {
    const FilterErrorCase &c = GetParam();
    Filter f;
    Bytes set = section_filter(0, {}, {}, {}, c.start_first ? DMX_IMMEDIATE_START : 0);
    if (c.set_first) {
        ASSERT_EQ(f.ioctl(DMX_SET_FILTER, 0, set), 0);
    }
    Bytes arg;
    if (c.request == DMX_SET_FILTER) arg = section_filter(0x2000, {}, {}, {}, 0);
    if (c.request == DMX_SET_PES_FILTER) {
        dmx_pes_filter_params p{};
        p.pid = 0x100;
        p.pes_type = dmx_ts_pes(DMX_PES_OTHER + 1);
        arg.resize(sizeof p);
        std::memcpy(arg.data(), &p, sizeof p);
    }
    EXPECT_EQ(f.ioctl(c.request, c.value, arg), -c.error);
}
INSTANTIATE_TEST_SUITE_P(
    Table, FilterErrors,
    ::testing::Values(FilterErrorCase{"start_without_filter", DMX_START, 0, false, false, EINVAL},
                      FilterErrorCase{"pid_out_of_range", DMX_SET_FILTER, 0, false, false, EINVAL},
                      FilterErrorCase{"bad_pes_type", DMX_SET_PES_FILTER, 0, false, false, EINVAL},
                      FilterErrorCase{"buffer_size_while_running", DMX_SET_BUFFER_SIZE, 4096, true, true, EBUSY},
                      FilterErrorCase{"buffer_size_zero", DMX_SET_BUFFER_SIZE, 0, true, false, EINVAL},
                      FilterErrorCase{"pid_to_a_section_filter", DMX_ADD_PID, 0, true, false, EINVAL},
                      FilterErrorCase{"not_a_demux_request", FE_READ_STATUS, 0, true, false, ENOTTY}),
    [](const auto &row) { return std::string(row.param.name); });

TEST(Demux, NothingWhileUnlockedOrStoppedOrOnAnotherPid) {
    const sim::Transponder t = transponder();
    Filter f;
    Bytes arg = section_filter(0x0031, {}, {}, {}, DMX_IMMEDIATE_START);
    ASSERT_EQ(f.ioctl(DMX_SET_FILTER, 0, arg), 0);
    f.feed(&t);
    f.feed(nullptr);
    EXPECT_TRUE(drain(f).empty());
    arg = section_filter(0x0000, {}, {}, {}, 0);
    ASSERT_EQ(f.ioctl(DMX_SET_FILTER, 0, arg), 0);
    f.feed(&t);
    EXPECT_TRUE(drain(f).empty()) << "set, not started";
    Bytes none;
    ASSERT_EQ(f.ioctl(DMX_START, 0, none), 0);
    f.feed(&t);
    EXPECT_EQ(drain(f).size(), 1u);
}

TEST(Demux, OneShotStopsAfterOneSection) {
    const sim::Transponder t = transponder();
    Filter f;
    Bytes arg = section_filter(0x0011, {0x42}, {0xFF}, {}, DMX_IMMEDIATE_START | DMX_ONESHOT);
    ASSERT_EQ(f.ioctl(DMX_SET_FILTER, 0, arg), 0);
    f.feed(&t);
    f.feed(&t);
    EXPECT_EQ(drain(f).size(), 1u);
    EXPECT_FALSE(f.started());
}

TEST(Demux, AFullBufferIsFlushedAndTheNextReadOverflows) {
    const sim::Transponder t = transponder();
    const std::size_t pat = sim::dvb::sections_on(t, 0)[0].size();
    Filter f;
    Bytes none;
    ASSERT_EQ(f.ioctl(DMX_SET_BUFFER_SIZE, 2 * pat, none), 0);
    Bytes arg = section_filter(0, {}, {}, {}, DMX_IMMEDIATE_START);
    ASSERT_EQ(f.ioctl(DMX_SET_FILTER, 0, arg), 0);
    f.feed(&t);
    f.feed(&t);
    EXPECT_EQ(f.buffered(), 2 * pat) << "two fit";
    f.feed(&t); // the third does not
    const auto messages = drain(f);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], Bytes{std::uint8_t(f.generation() << 1 | sim::dvb::wire_overflow)});
    f.feed(&t);
    EXPECT_EQ(drain(f).size(), 1u) << "delivering again after the overflow";
}

} // namespace

namespace {

// The data PIDs' datagram sections put together from the stream, on the
// fixtures of the card's data path (tests/fixtures/mpe/): whole sections
// only, one per datagram where each datagram has a section of its own.
struct StreamCase {
    const char *file;
    std::size_t sections;
};
class Assembler : public ::testing::TestWithParam<StreamCase> {};

TEST_P(Assembler, TakesTheWholeSectionsOfAPid) {
    std::ifstream in(std::string(RONDEL_FIXTURES "/mpe/") + GetParam().file, std::ios::binary);
    ASSERT_TRUE(in);
    const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(stream.size() % 188, 0u);
    sim::dvb::SectionAssembler assembler;
    std::vector<Bytes> sections;
    for (std::size_t at = 0; at < stream.size(); at += 188)
        if ((((stream[at + 1] & 0x1F) << 8) | stream[at + 2]) == 0x100) assembler.packet(&stream[at], sections);
    EXPECT_EQ(sections.size(), GetParam().sections);
    for (const Bytes &s : sections) {
        EXPECT_EQ(s[0], 0x3E);
        EXPECT_EQ(s.size(), 3 + std::size_t(((s[1] & 0x0F) << 8) | s[2]));
    }
}
INSTANTIATE_TEST_SUITE_P(Fixtures, Assembler,
                         ::testing::Values(StreamCase{"spread.ts", 4}, StreamCase{"packed.ts", 8},
                                           StreamCase{"stuffing.ts", 4}, StreamCase{"adaptation.ts", 4},
                                           StreamCase{"gap.ts", 4}),
                         [](const auto &row) {
                             return std::string(row.param.file).substr(0, std::string(row.param.file).size() - 3);
                         });

TEST(Demux, ASectionFilterOnADataPidTakesItsDatagramSections) {
    Filter f;
    Bytes arg = section_filter(0x100, {0x3E}, {0xFF}, {}, DMX_IMMEDIATE_START);
    ASSERT_EQ(f.ioctl(DMX_SET_FILTER, 0, arg), 0);
    const Bytes mpe{0x3E, 0xB0, 0x0C, 0, 0, 0xC1, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    f.feed_section(0x101, mpe);
    EXPECT_TRUE(drain(f).empty()) << "another PID";
    f.feed_section(0x100, mpe);
    const auto messages = drain(f);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(Bytes(messages[0].begin() + 1, messages[0].end()), mpe);
}

} // namespace

namespace {

// The kernel flushes a filter's buffer when it is set anew or stopped: a
// reader never gets an earlier filter's sections after its request.
TEST(Demux, SettingOrStoppingAFilterFlushesWhatItHeld) {
    const sim::Transponder t = transponder();
    Filter f;
    Bytes arg = section_filter(0x0010, {}, {}, {}, DMX_IMMEDIATE_START);
    ASSERT_EQ(f.ioctl(DMX_SET_FILTER, 0, arg), 0);
    const std::uint8_t first = f.generation();
    f.feed(&t);
    ASSERT_EQ(f.buffered(), sim::dvb::sections_on(t, 0x0010)[0].size());
    // What was already sent on, put back by a reader that could not take it.
    std::optional<Bytes> sent = f.next();
    ASSERT_TRUE(sent);
    arg = section_filter(0x0011, {}, {}, {}, DMX_IMMEDIATE_START);
    ASSERT_EQ(f.ioctl(DMX_SET_FILTER, 0, arg), 0);
    EXPECT_NE(f.generation(), first);
    EXPECT_EQ(sim::dvb::message_generation((*sent)[0]), first);
    f.unread(*sent);
    EXPECT_EQ(f.buffered(), 0u) << "an earlier filter's section is not put back";
    f.feed(&t);
    Bytes none;
    ASSERT_EQ(f.ioctl(DMX_STOP, 0, none), 0);
    EXPECT_EQ(f.buffered(), 0u);
    EXPECT_FALSE(f.next());
}

} // namespace
