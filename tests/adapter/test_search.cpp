// The channel search: PAT, PMT and SDT sections to the card's scan report,
// and the search's requests through the bridge over a fake adapter.
#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <rondel/byte_order.h>

#include "bridge.h"
#include "driver/requests.h"
#include "fake_device.h"
#include "model/card.h"
#include "model/dvb.h"
#include "model/tuner.h"
#include "search.h"

namespace rondel::adapter {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- sections built by hand ---------------------------------------------

std::uint32_t crc32_mpeg(const Bytes &b) {
    // MPEG-2 section CRC: the register starts at all ones, bits go in from the top, and there is
    // no final inversion. Both section() and resealed() rely on it, so a mistake here would make
    // the parser refuse good fixtures.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t v : b) {
        crc ^= std::uint32_t(v) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// Tables are big-endian, so the high byte goes first. Callers OR reserved or flag bits into v
// above the 12- or 13-bit value.
void be16(Bytes &b, unsigned v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

// Wraps a body in the long section header and a CRC. The version byte 0xC1 means version 0 with
// the current bit set. By default the table is a single section, number 0 of last 0.
Bytes section(std::uint8_t table, unsigned extension, const Bytes &body, std::uint8_t number = 0,
              std::uint8_t last = 0) {
    Bytes s{table, 0, 0};
    be16(s, extension);
    s.push_back(0xC1);
    s.push_back(number);
    s.push_back(last);
    s.insert(s.end(), body.begin(), body.end());
    // The length counts everything after its own field, including the CRC still to come.
    // fixture_pat has 8 header and 20 body bytes, so 28 - 3 + 4 = 29, and the finished section is
    // 29 + 3 = 32 bytes.
    const std::size_t length = s.size() - 3 + 4;
    // The shift binds before the OR: the top bits of the length share this byte with the syntax
    // indicator and reserved bits. A length of 493 (0x1ED) gives 0xB1 here and 0xED in the next
    // byte.
    s[1] = std::uint8_t(0xB0 | length >> 8);
    s[2] = std::uint8_t(length);
    // The CRC covers the length bytes, so it can only be computed once they are filled in.
    const std::uint32_t crc = crc32_mpeg(s);
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(std::uint8_t(crc >> shift));
    return s;
}

struct Es {
    std::uint8_t type;
    unsigned pid;
    Bytes descriptors{};
};

// The entry for program number 0 names the network table's PID and is not a service. The parser
// has to pass over it, which is why the tests count four programs and not five.
Bytes pat(unsigned tsid, const std::vector<std::pair<unsigned, unsigned>> &programs) {
    Bytes body;
    be16(body, 0);
    be16(body, 0xE010); // the NIT
    for (auto [number, pid] : programs) {
        be16(body, number);
        be16(body, 0xE000 | pid);
    }
    return section(0x00, tsid, body);
}

// The program number travels in the section's extension field. The info bytes are the
// program-level descriptors, ahead of the stream loop. PIDs carry three reserved bits (0xE000) and
// lengths four (0xF000).
Bytes pmt(unsigned number, unsigned pcr, const std::vector<Es> &streams, const Bytes &info = {}) {
    Bytes body;
    be16(body, 0xE000 | pcr);
    be16(body, 0xF000 | unsigned(info.size()));
    body.insert(body.end(), info.begin(), info.end());
    for (const Es &e : streams) {
        body.push_back(e.type);
        be16(body, 0xE000 | e.pid);
        be16(body, 0xF000 | unsigned(e.descriptors.size()));
        body.insert(body.end(), e.descriptors.begin(), e.descriptors.end());
    }
    return section(0x02, number, body);
}

struct SdtEntry {
    unsigned id;
    bool free_ca;
    std::optional<std::uint8_t> type; // none: no service descriptor
    std::string provider, name;
};

// Builds the SDT of the actual transport stream. An entry without a type gets an empty descriptor
// loop, so the service is listed but has no type, provider or name.
Bytes sdt(unsigned tsid, const std::vector<SdtEntry> &entries) {
    Bytes body;
    be16(body, 0x013E);
    body.push_back(0xFF);
    for (const SdtEntry &e : entries) {
        be16(body, e.id);
        body.push_back(0xFC);
        Bytes d;
        if (e.type) {
            d = {0x48, 0, *e.type, std::uint8_t(e.provider.size())};
            d.insert(d.end(), e.provider.begin(), e.provider.end());
            d.push_back(std::uint8_t(e.name.size()));
            d.insert(d.end(), e.name.begin(), e.name.end());
            // The length leaves out the tag and the length byte itself. For "Rondel" and "Rondel
            // TV" the descriptor is 4 + 6 + 1 + 9 = 20 bytes, so 18 is stored.
            d[1] = std::uint8_t(d.size() - 2);
        }
        // One 16-bit field holds the running status in the top three bits, the scrambled flag at
        // 0x1000 and the loop length in the low 12 bits.
        be16(body, 0x8000 | (e.free_ca ? 0x1000 : 0) | unsigned(d.size()));
        body.insert(body.end(), d.begin(), d.end());
    }
    return section(0x42, tsid, body);
}

// A transponder with a TV service, a radio service (scrambled), a data
// service, and one the SDT gives no name.
constexpr unsigned tsid = 1037;
// The order of this list is the order of programs in the report, and the index in ServiceRow
// depends on it.
const Bytes fixture_pat = pat(tsid, {{101, 0x100}, {102, 0x110}, {103, 0x120}, {104, 0x130}});
const Bytes tv_pmt = pmt(101, 0x101, {{0x02, 0x101}, {0x03, 0x102}, {0x04, 0x103}});
const Bytes radio_pmt = pmt(102, 0x111, {{0x03, 0x111}});
// PID 0x1FFF as the PCR PID means that the program carries no clock reference. The report is
// expected to pass it on unchanged.
const Bytes data_pmt = pmt(103, 0x1FFF, {{0x0D, 0x700}, {0x05, 0x701}});
const Bytes unnamed_pmt = pmt(104, 0x131, {{0x02, 0x131}, {0x03, 0x132}});
// Only service 102 sets the scrambled flag, and its PMT has no conditional access descriptor, so
// the SDT alone marks it. Its name starts with a character table selector, which must not reach
// the report.
const Bytes fixture_sdt = sdt(tsid, {{101, false, 0x01, "Rondel", "Rondel TV"},
                                     {102, true, 0x02, "Rondel", "\x05Rondel Radio"},
                                     {103, false, 0x0C, "", "Rondel Dati"},
                                     {104, false, std::nullopt, "", ""}});

// The size check does not stop the test, so the copy is bounded by the smaller size. A report that
// is too short leaves the rest of r zero.
SCAN_REPORT decode(const ScanReport &bytes) {
    SCAN_REPORT r{};
    EXPECT_EQ(bytes.size(), sizeof r);
    std::memcpy(&r, bytes.data(), std::min(bytes.size(), sizeof r));
    return r;
}

// The name field is 35 bytes and has no terminator when full, so the search for the end must be
// bounded.
std::string name_of(const SCAN_PROGRAM &p) {
    return std::string(reinterpret_cast<const char *>(p.name), strnlen(reinterpret_cast<const char *>(p.name), 35));
}

std::vector<FoundStream> streams_of(const SCAN_PROGRAM &p) {
    std::vector<FoundStream> out;
    for (int i = 0; i < p.stream_count; ++i)
        out.push_back({std::uint8_t(p.streams[i].stream_type), p.streams[i].elementary_PID});
    return out;
}

// Each section must be accepted for the test to pass. The order of the list is the order of
// arrival, which several tests vary on purpose.
Psi fed(const std::vector<Bytes> &sections) {
    Psi psi;
    for (const Bytes &s : sections) EXPECT_TRUE(psi.feed(s.data(), s.size()));
    return psi;
}

// ---- the report of each service -------------------------------------------

struct ServiceRow {
    const char *label;
    unsigned index; // in the PAT's order
    std::uint16_t program_number, pmt_pid, pcr_pid, scrambled;
    std::string name;
    std::vector<FoundStream> streams;
};
// Found by GoogleTest through the argument's namespace. Failures then show the row's label instead
// of a dump of its bytes.
void PrintTo(const ServiceRow &row, std::ostream *os) { *os << row.label; }

class ReportOfService : public ::testing::TestWithParam<ServiceRow> {};

TEST_P(ReportOfService, AsTheCardWritesIt) {
    const ServiceRow &row = GetParam();
    // The SDT and the PMT of program 104 arrive before the PAT that names the programs, so Psi
    // must keep early tables and match them up later.
    const Psi psi = fed({fixture_sdt, unnamed_pmt, fixture_pat, tv_pmt, radio_pmt, data_pmt});
    ASSERT_TRUE(psi.complete());
    // The frequency and symbol rate come from the caller and not from the tables, so the values
    // here only have to come back unchanged.
    const SCAN_REPORT r = decode(psi.report(11541000, 22000));
    EXPECT_EQ(r.transport_stream_id, tsid);
    EXPECT_EQ(r.program_count, 4);
    EXPECT_EQ(r.downlink_frequency, 11541000u);
    EXPECT_EQ(r.symbol_rate, 22000u);
    const SCAN_PROGRAM &p = r.programs[row.index];
    EXPECT_EQ(p.program_number, row.program_number);
    EXPECT_EQ(p.PMT_PID, row.pmt_pid);
    EXPECT_EQ(p.PCR_PID, row.pcr_pid);
    EXPECT_EQ(p.scrambled, row.scrambled);
    EXPECT_EQ(name_of(p), row.name);
    EXPECT_EQ(streams_of(p), row.streams);
}

INSTANTIATE_TEST_SUITE_P(
    Psi, ReportOfService,
    ::testing::Values(ServiceRow{"tv", 0, 101, 0x100, 0x101, 0, "Rondel TV", {{2, 0x101}, {3, 0x102}, {4, 0x103}}},
                      // The character table byte is not part of the name.
                      ServiceRow{"radio_scrambled", 1, 102, 0x110, 0x111, 1, "Rondel Radio", {{3, 0x111}}},
                      ServiceRow{"data", 2, 103, 0x120, 0x1FFF, 0, "Rondel Dati", {{0x0D, 0x700}, {0x05, 0x701}}},
                      ServiceRow{"no_name", 3, 104, 0x130, 0x131, 0, "", {{2, 0x131}, {3, 0x132}}}),
    [](const auto &row) { return std::string(row.param.label); });

// No PMT is fed: services() joins the PAT and the SDT alone. A service without a descriptor has no
// type at all, which differs from a type of 0.
TEST(Psi, ServiceTypeAndProviderFromTheSdt) {
    const Psi psi = fed({fixture_pat, fixture_sdt});
    const std::vector<FoundService> s = psi.services();
    ASSERT_EQ(s.size(), 4u);
    EXPECT_EQ(s[0].service_type, 0x01);
    EXPECT_EQ(s[0].provider, "Rondel");
    EXPECT_EQ(s[1].service_type, 0x02);
    EXPECT_EQ(s[2].service_type, 0x0C);
    EXPECT_EQ(s[3].service_type, std::nullopt);
}

// Having every PMT is not the same as being complete, which also takes the SDT. Program 102 reads
// as clear here because its scrambled flag exists only in the missing SDT.
TEST(Psi, WithoutAnSdtThePidsAreReportedNamelessAndClear) {
    const Psi psi = fed({fixture_pat, tv_pmt, radio_pmt, data_pmt, unnamed_pmt});
    EXPECT_TRUE(psi.have_pmts());
    EXPECT_FALSE(psi.complete());
    const SCAN_REPORT r = decode(psi.report(1, 2));
    EXPECT_EQ(r.program_count, 4);
    EXPECT_EQ(r.programs[1].PCR_PID, 0x111);
    EXPECT_EQ(r.programs[1].scrambled, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(name_of(r.programs[i]), "") << i;
}

TEST(Psi, PendingPmtsUntilEachCame) {
    Psi psi;
    EXPECT_FALSE(psi.have_pmts()) << "no PAT, no programs known";
    ASSERT_TRUE(psi.feed(fixture_pat.data(), fixture_pat.size()));
    EXPECT_EQ(psi.pending_pmt_pids(), (std::set<std::uint16_t>{0x100, 0x110, 0x120, 0x130}));
    ASSERT_TRUE(psi.feed(radio_pmt.data(), radio_pmt.size()));
    EXPECT_EQ(psi.pending_pmt_pids(), (std::set<std::uint16_t>{0x100, 0x120, 0x130}));
    // Its program has no PMT yet: PCR 0 and no streams in the report.
    const SCAN_REPORT r = decode(psi.report(0, 0));
    EXPECT_EQ(r.programs[0].stream_count, 0);
    EXPECT_EQ(r.programs[0].PCR_PID, 0);
    EXPECT_EQ(r.programs[1].stream_count, 1);
}

TEST(Psi, AConditionalAccessDescriptorMarksScrambled) {
    // The program-level descriptor has tag 0x09 and length 4, and its last two bytes carry PID
    // 0x500 under the reserved bits. No SDT is fed, so the mark can only come from this
    // descriptor.
    const Bytes ca = pmt(101, 0x101, {{0x02, 0x101}}, {0x09, 4, 0x0B, 0x00, 0xE5, 0x00});
    const SCAN_REPORT r = decode(fed({fixture_pat, ca}).report(0, 0));
    EXPECT_EQ(r.programs[0].scrambled, 1);
    EXPECT_EQ(r.programs[0].stream_count, 1);
}

TEST(Psi, ANameLongerThanTheFieldIsCut) {
    const std::string long_name(60, 'x');
    const Bytes s = sdt(tsid, {{101, false, 0x01, "P", long_name}});
    const SCAN_REPORT r = decode(fed({fixture_pat, s}).report(0, 0));
    // Reads all 35 bytes without looking for a terminator, since a cut name fills the whole field.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.programs[0].name), 35), std::string(35, 'x'));
    EXPECT_EQ(r.programs[0].reserved3, 0) << "the byte after the name is not written";
}

// The table has room for 99 programs, so index 98 is the last one written, while the count still
// says 120. A reader must limit its loop by the table's size and not by program_count alone.
TEST(Psi, MoreThanTheTableHoldsIsCountedButNotWritten) {
    std::vector<std::pair<unsigned, unsigned>> many;
    for (unsigned i = 0; i < 120; ++i) many.push_back({i + 1, 0x100 + i});
    const Bytes p = pat(1, many);
    const ScanReport bytes = fed({p}).report(7, 8);
    const SCAN_REPORT r = decode(bytes);
    EXPECT_EQ(r.program_count, 120);
    EXPECT_EQ(r.programs[98].program_number, 99);
    EXPECT_EQ(r.downlink_frequency, 7u) << "the 100th program does not overwrite the tail";
    EXPECT_EQ(r.symbol_rate, 8u);
}

TEST(Psi, ATableInTwoSectionsIsWholeWithBoth) {
    Bytes body0, body1;
    be16(body0, 101);
    be16(body0, 0xE100);
    be16(body1, 102);
    be16(body1, 0xE110);
    // The arguments after the body are the section number and the last number: 0 of 1 and 1 of 1.
    // The later section is fed first, yet the services must follow section order, with 101 ahead
    // of 102.
    const Bytes first = section(0x00, tsid, body0, 0, 1), second = section(0x00, tsid, body1, 1, 1);
    Psi psi;
    ASSERT_TRUE(psi.feed(second.data(), second.size()));
    EXPECT_FALSE(psi.have_pat());
    ASSERT_TRUE(psi.feed(first.data(), first.size()));
    EXPECT_TRUE(psi.have_pat());
    ASSERT_EQ(psi.services().size(), 2u);
    EXPECT_EQ(psi.services()[0].program_number, 101);
}

// Sections the parser must refuse, each for one fault.
struct BadRow {
    const char *label;
    Bytes section;
};
void PrintTo(const BadRow &row, std::ostream *os) { *os << row.label; }

// Takes the section by value, so the shared fixtures stay intact. The CRC is left stale, and
// resealed() must follow where the altered field is to be the only fault.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
    b.at(at) = value;
    return b;
}
// Replaces the last four bytes with a CRC that matches the altered contents. Without this the
// parser could refuse the section for its CRC and the intended check would go untested. The input
// must hold at least four bytes.
Bytes resealed(Bytes b) {
    b.resize(b.size() - 4);
    const std::uint32_t crc = crc32_mpeg(b);
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(std::uint8_t(crc >> shift));
    return b;
}

class BadSection : public ::testing::TestWithParam<BadRow> {};

// A refused section must leave no trace: neither table counts as received, and the transport
// stream id stays unset even though most rows have a readable one.
TEST_P(BadSection, IsRefusedAndChangesNothing) {
    Psi psi;
    const Bytes &s = GetParam().section;
    EXPECT_FALSE(psi.feed(s.data(), s.size()));
    EXPECT_FALSE(psi.have_pat());
    EXPECT_FALSE(psi.have_sdt());
    EXPECT_EQ(psi.transport_stream_id(), std::nullopt);
}

// Some faults in numbers: cut_short has 31 bytes where the length calls for 32, not_yet_current
// clears the low bit of 0xC1, section_past_last is number 1 of last 0, and pat_entry_cut has three
// bytes where an entry takes four. Table 0x46 describes other transport streams.
INSTANTIATE_TEST_SUITE_P(
    Psi, BadSection,
    ::testing::Values(BadRow{"crc_wrong", with(fixture_pat, fixture_pat.size() - 1, fixture_pat.back() ^ 1)},
                      BadRow{"cut_short", Bytes(fixture_pat.begin(), fixture_pat.end() - 1)},
                      BadRow{"three_bytes", Bytes{0x00, 0xB0, 0x00}},
                      BadRow{"no_syntax_indicator", resealed(with(fixture_pat, 1, fixture_pat[1] & 0x7F))},
                      BadRow{"not_yet_current", resealed(with(fixture_pat, 5, 0xC0))},
                      BadRow{"section_past_last", resealed(with(fixture_pat, 6, 1))},
                      BadRow{"pat_entry_cut", section(0x00, 1, {0x00, 0x65, 0xE1})},
                      BadRow{"other_sdt", resealed(with(fixture_sdt, 0, 0x46))},
                      BadRow{"sdt_too_short", section(0x42, 1, {0x01, 0x3E})}),
    [](const auto &row) { return std::string(row.param.label); });

TEST(Psi, PmtWithAStreamRunningPastTheEndIsRefused) {
    // The stream starts at byte 12: type at 12, PID at 13 and 14, ES_info_length at 15 and 16, the
    // descriptor at 17 to 19, then the CRC.
    Bytes s = pmt(101, 0x101, {{0x02, 0x101, {0x52, 1, 0}}});
    // The stream's ES_info_length (low byte at 16) says 4 where 3 bytes follow.
    ASSERT_EQ(s[16], 3);
    s[16] = 4;
    s = resealed(s);
    Psi psi;
    ASSERT_TRUE(psi.feed(fixture_pat.data(), fixture_pat.size()));
    EXPECT_FALSE(psi.feed(s.data(), s.size()));
    // The PID is still pending, so the refused PMT was not taken as received and a correct one can
    // still follow.
    EXPECT_EQ(psi.pending_pmt_pids().count(0x100), 1u);
}

TEST(Psi, PmtWhoseStreamInfoRunsIntoTheCrcIsRefused) {
    // A stream's ES_info_length reaching 4 bytes past the body, where the
    // CRC's bytes happen to read as one whole descriptor.
    Bytes s;
    // Varying the PCR PID changes the CRC until its second byte is 2. The four CRC bytes then read
    // as a tag, the length 2 and two data bytes, so only a check against the end of the body can
    // refuse the section.
    for (unsigned pcr = 0; pcr < 0x2000 && s.empty(); ++pcr) {
        Bytes candidate = pmt(101, pcr, {{0x02, 0x101}});
        // Claims four descriptor bytes where the body has none. The next four bytes in the section
        // are the CRC.
        candidate[16] = 4;
        candidate = resealed(candidate);
        if (candidate[candidate.size() - 3] == 2) s = candidate;
    }
    ASSERT_FALSE(s.empty());
    Psi psi;
    EXPECT_FALSE(psi.feed(s.data(), s.size()));
}

TEST(Psi, TheServiceDescriptorAfterALongLoopIsFound) {
    // A private descriptor of 255 bytes ahead of the service descriptor:
    // a descriptor loop longer than 255 bytes.
    Bytes body;
    be16(body, 0x013E);
    body.push_back(0xFF);
    be16(body, 101);
    body.push_back(0xFC);
    Bytes loop{0x80, 255};
    loop.resize(2 + 255, 0x20);
    const std::string name = "Rondel TV";
    // The descriptor length is 3 + 9 = 12: the type, an empty provider's length byte, the name's
    // length byte and the nine characters.
    loop.insert(loop.end(), {0x48, std::uint8_t(3 + name.size()), 0x01, 0, std::uint8_t(name.size())});
    loop.insert(loop.end(), name.begin(), name.end());
    // The loop is 257 + 14 = 271 bytes, or 0x10F, so the field becomes 0x810F. A parser that kept
    // only the low byte would see 15 and never reach the name.
    be16(body, 0x8000 | unsigned(loop.size()));
    body.insert(body.end(), loop.begin(), loop.end());
    const Psi psi = fed({fixture_pat, section(0x42, tsid, body)});
    ASSERT_TRUE(psi.have_sdt());
    EXPECT_EQ(psi.services().at(0).name, name);
}

// The emulated adapter's tables give the report the emulated card gives for
// the same programs, byte for byte.
TEST(Psi, TheEmulatorsTablesGiveTheEmulatedCardsReport) {
    sim::Transponder t;
    t.downlink_frequency = 11034000;
    t.symbol_rate = 27500;
    t.transport_stream_id = 1016;
    t.programs = {{2101, 0x200, 0x30, 1, "Rondel Cinema", {{2, 0x200}, {4, 0x201}}},
                  {2103, 0x220, 0x32, 0, "Rondel Musica", {{4, 0x221}}},
                  {3702, 0x1FFF, 0x41, 0, "Rondel Dati", {{13, 0x700}}},
                  {3703, 0x300, 0x42, 0, "", {{2, 0x300}, {3, 0x301}, {6, 0x302}}}};
    Psi psi;
    // The PAT and SDT have fixed PIDs, while the PMT PIDs come from the program list, as a
    // receiver would learn them from the PAT.
    std::vector<std::uint16_t> pids{0x0000, 0x0011};
    for (const sim::ProgramSpec &p : t.programs) pids.push_back(p.pmt_pid);
    for (std::uint16_t pid : pids)
        for (const sim::Bytes &s : sim::dvb::sections_on(t, pid)) ASSERT_TRUE(psi.feed(s.data(), s.size())) << pid;
    ASSERT_TRUE(psi.complete());
    // Compares the raw bytes and not decoded fields, so reserved and unused parts of the report
    // must agree too.
    EXPECT_EQ(psi.report(t.downlink_frequency, t.symbol_rate),
              sim::build_scan_report(t.transport_stream_id, t.downlink_frequency, t.symbol_rate, t.programs));
}

// A first byte below 0x20 selects the character table: 0x10 is followed by two more selector
// bytes, 0x1F by one, and 0x05 stands alone. A selector cut off before its end gives an empty
// string.
TEST(DvbText, TheCharacterTableSelectorIsDropped) {
    const std::uint8_t one[] = {0x05, 'A', 'b'}, three[] = {0x10, 0x00, 0x02, 'A'}, two[] = {0x1F, 0x01, 'A'},
                       plain[] = {'A', 'b'}, cut[] = {0x10, 0x00};
    EXPECT_EQ(dvb_text(one, sizeof one), "Ab");
    EXPECT_EQ(dvb_text(three, sizeof three), "A");
    EXPECT_EQ(dvb_text(two, sizeof two), "A");
    EXPECT_EQ(dvb_text(plain, sizeof plain), "Ab");
    EXPECT_EQ(dvb_text(cut, sizeof cut), "");
}

// ---- through the bridge ---------------------------------------------------

constexpr std::uint16_t ScanProgram = 0x731D, CancelScan = 0x7313, ScanStatus = 0x731E, ProgramInfo = 0x731C,
                        SetTuner = 0x7307;

// A bridge over a fake device, already tuned and locked. The device and the clock are declared
// before the bridge because members are built in that order. The clock function keeps this
// object's address, so a Fixture must not be copied or moved.
struct Fixture {
    FakeDevice device;
    std::chrono::steady_clock::time_point now{};
    Bridge bridge;
    Fixture() : bridge(device, options(this), [](const std::uint8_t *, std::size_t) {}) {
        device.open_frontend();
        device.status = fe_status_t(FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC | FE_HAS_LOCK);
        Bytes t(20, 0);
        // The tuner settings are little-endian. The 11541000 at offset 4 and the 22000 at offset 8
        // are the frequency and symbol rate that the scan reports must carry later.
        put_le32(&t[0], 10600000);
        put_le32(&t[4], 11541000);
        put_le32(&t[8], 22000);
        t[12] = 1;
        t[14] = 1;
        EXPECT_EQ(ask(SetTuner, t), 0);
        // Drops the calls made by the set-up, so that called() sees only what the test itself
        // causes.
        device.calls.clear();
    }
    // Static because it runs while the bridge is still being constructed. The clock reads f->now
    // on each call, so a test moves time by adding to now and never has to sleep.
    static Bridge::Options options(Fixture *f) {
        Bridge::Options o;
        o.now = [f] { return f->now; };
        o.search_time = std::chrono::milliseconds(3000);
        return o;
    }
    // The payload works both ways: the bridge writes its answer into the same buffer, whose size
    // is the length requested.
    int ask(std::uint16_t code, Bytes &payload) {
        return bridge.request(code, std::uint32_t(payload.size()), payload.empty() ? nullptr : payload.data());
    }
    int ask(std::uint16_t code) {
        Bytes none;
        return ask(code, none);
    }
    /// GetScanStatus's byte, or -1 when refused.
    int status() {
        // Filled with a value that is neither 0 (running) nor 1 (ended), so a request that
        // succeeds without writing its answer cannot pass for a valid status.
        Bytes b(1, 0xEE);
        return ask(ScanStatus, b) == 0 ? b[0] : -1;
    }
    ScanReport report() {
        // The 0xAA filling makes bytes that the bridge fails to write stand out, which matters
        // most where an all-zero report is expected.
        Bytes b(scan_report_size, 0xAA);
        EXPECT_EQ(ask(ProgramInfo, b), 0);
        return b;
    }
    // Queues each fixture table on the PID that fixture_pat gives it. Tests remove entries or call
    // this late to hold tables back.
    void play_all() {
        device.sections[0x0000] = {fixture_pat};
        device.sections[0x0011] = {fixture_sdt};
        device.sections[0x0100] = {tv_pmt};
        device.sections[0x0110] = {radio_pmt};
        device.sections[0x0120] = {data_pmt};
        device.sections[0x0130] = {unnamed_pmt};
    }
    // Matches the whole line. The fake device logs PIDs in decimal and tables in hex, so PMT PID
    // 0x130 appears as 304.
    bool called(const std::string &line) const {
        return std::find(device.calls.begin(), device.calls.end(), line) != device.calls.end();
    }
};

TEST(BridgeSearch, ReadsThePatSdtAndPmtsAndReportsAsTheCard) {
    Fixture f;
    f.play_all();
    ASSERT_EQ(f.ask(ScanProgram), 0);
    EXPECT_TRUE(f.called("filter 0 table 00"));
    EXPECT_TRUE(f.called("filter 17 table 42"));
    EXPECT_TRUE(f.called("filter 256 table 02"));
    EXPECT_TRUE(f.called("filter 304 table 02"));
    // The PAT and the SDT came at once; the PMTs by the first status request.
    EXPECT_EQ(f.status(), 1);
    EXPECT_EQ(f.device.open_filters(), 0u) << "every table's filter closed once it came";
    EXPECT_EQ(f.report(),
              fed({fixture_pat, fixture_sdt, tv_pmt, radio_pmt, data_pmt, unnamed_pmt}).report(11541000, 22000));
}

// The PAT and PMTs are all there, so only the missing SDT keeps the scan open. It runs at 2999 ms
// and ends at exactly 3000, and the PIDs gathered by then are still reported.
TEST(BridgeSearch, WithoutAnSdtItEndsAtTheDeadline) {
    Fixture f;
    f.play_all();
    f.device.sections.erase(0x0011);
    ASSERT_EQ(f.ask(ScanProgram), 0);
    EXPECT_EQ(f.status(), 0);
    f.now += std::chrono::milliseconds(2999);
    EXPECT_EQ(f.status(), 0) << "the SDT may still come";
    EXPECT_TRUE(f.bridge.searching());
    EXPECT_EQ(f.bridge.search_descriptors(), std::vector<int>{-1}) << "the SDT's filter alone, read on a beat";
    f.now += std::chrono::milliseconds(1);
    EXPECT_EQ(f.status(), 1);
    EXPECT_EQ(f.device.open_filters(), 0u);
    const SCAN_REPORT r = decode(f.report());
    EXPECT_EQ(r.program_count, 4);
    EXPECT_EQ(r.programs[0].PCR_PID, 0x101);
    EXPECT_EQ(name_of(r.programs[0]), "");
}

TEST(BridgeSearch, SectionsPumpedByTheDaemonBetweenStatusRequests) {
    Fixture f;
    // Nothing is queued yet, so the scan starts with its first filters waiting. The tables are
    // then read by pump_search() alone, with no status request to move the search on.
    ASSERT_EQ(f.ask(ScanProgram), 0);
    EXPECT_TRUE(f.bridge.searching());
    f.play_all();
    f.bridge.pump_search(); // the PAT: the PMTs' filters open
    EXPECT_TRUE(f.called("filter 272 table 02"));
    f.bridge.pump_search();
    EXPECT_FALSE(f.bridge.searching());
    EXPECT_EQ(f.status(), 1);
}

TEST(BridgeSearch, CancelClosesTheFiltersAndEndsTheScan) {
    Fixture f;
    f.device.sections[0x0000] = {fixture_pat};
    ASSERT_EQ(f.ask(ScanProgram), 0);
    EXPECT_GT(f.device.open_filters(), 0u);
    ASSERT_EQ(f.ask(CancelScan), 0);
    EXPECT_EQ(f.device.open_filters(), 0u);
    // The SDT never came, so its filter was still open and this close is the cancel's own work.
    EXPECT_TRUE(f.called("close filter 17"));
    EXPECT_EQ(f.status(), 1);
    const SCAN_REPORT r = decode(f.report());
    EXPECT_EQ(r.transport_stream_id, tsid) << "what came before the cancel";
    EXPECT_EQ(r.program_count, 4);
}

TEST(BridgeSearch, NotLockedEndsAtOnceWithAnEmptyReport) {
    Fixture f;
    f.play_all();
    // Lock is lost after the set-up had tuned successfully. The request is still accepted, but no
    // filter stays open and the report is all zeros, even in the frequency and symbol rate.
    f.device.status = fe_status_t(FE_HAS_SIGNAL);
    ASSERT_EQ(f.ask(ScanProgram), 0);
    EXPECT_EQ(f.device.open_filters(), 0u);
    EXPECT_EQ(f.status(), 1);
    EXPECT_EQ(f.report(), ScanReport(scan_report_size, 0));
}

TEST(BridgeSearch, ANewScanEndsTheOneBefore) {
    Fixture f;
    ASSERT_EQ(f.ask(ScanProgram), 0);
    ASSERT_EQ(f.device.open_filters(), 2u);
    ASSERT_EQ(f.ask(ScanProgram), 0);
    // With no tables queued, the PAT and SDT filters stay open. A second scan that left the first
    // one's filters behind would show four.
    EXPECT_EQ(f.device.open_filters(), 2u);
}

TEST(BridgeSearch, TheAdapterGoingEndsTheScan) {
    Fixture f;
    f.device.sections[0x0000] = {fixture_pat};
    ASSERT_EQ(f.ask(ScanProgram), 0);
    // The status request itself notices that the adapter has gone: it is refused and the search is
    // dropped. When the adapter returns the scan does not resume, so the status reads as ended.
    f.device.presence = [] { return false; };
    EXPECT_EQ(f.status(), -1);
    EXPECT_FALSE(f.bridge.present());
    EXPECT_FALSE(f.bridge.searching());
    f.device.presence = [] { return true; };
    EXPECT_EQ(f.status(), 1) << "back, with no scan running";
}

} // namespace
} // namespace rondel::adapter
