// Channel search: section parsing (ISO/IEC 13818-1 PAT and PMT, ETSI EN 300
// 468 SDT) and the card's scan report built from them.
#include "search.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <rondel/byte_order.h>

#include "data/crc32.h"
#include "driver/requests.h"

namespace rondel::adapter {
namespace {

// Collects PAT, PMT and SDT sections from the demux and lays them out as the card's fixed-size
// scan report. A tuned Search opens the PAT and SDT filters when constructed; each pump drains the
// open filters into Psi::feed, closes those whose table is done and, once the PAT is whole, opens
// a PMT filter for each PID still pending. Psi holds the parsed tables, and services() joins them
// by program number afresh on each call. A report can therefore be taken early: what has not
// arrived stays zero.
constexpr std::uint8_t pat_table = 0x00, pmt_table = 0x02, sdt_actual_table = 0x42;
constexpr std::uint16_t pat_pid = 0x0000, sdt_pid = 0x0011;
constexpr std::uint8_t ca_descriptor = 0x09, service_descriptor = 0x48;
constexpr std::size_t max_section = 4096;

// The report's layout, as the card writes it.
constexpr std::size_t report_programs = 4, program_size = 446, max_entries = 99;
// Offsets inside one program entry: 99 streams of 4 bytes starting at 2 end at 398, where the
// program number begins.
constexpr std::size_t program_streams = 2, stream_size = 4, program_number_at = 398, pcr_at = 400, pmt_at = 404,
                      scrambled_at = 406, name_at = 410, name_size = 35;
// The program table ends at 4 + 99 * 446 = 44158; the frequency follows on the next 4-byte
// boundary.
constexpr std::size_t frequency_at = 44160, symbol_rate_at = 44164;
// The offsets are plain numbers used on a byte buffer, so these checks stop the build if they and
// the driver's structs drift apart.
static_assert(scan_report_size == sizeof(SCAN_REPORT));
static_assert(program_size == sizeof(SCAN_PROGRAM) && max_entries == scan_max_programs &&
              max_entries == scan_max_streams);
static_assert(report_programs == offsetof(SCAN_REPORT, programs));
static_assert(program_streams == offsetof(SCAN_PROGRAM, streams) && stream_size == sizeof(SCAN_STREAM));
static_assert(program_number_at == offsetof(SCAN_PROGRAM, program_number) &&
              pcr_at == offsetof(SCAN_PROGRAM, PCR_PID) && pmt_at == offsetof(SCAN_PROGRAM, PMT_PID) &&
              scrambled_at == offsetof(SCAN_PROGRAM, scrambled) && name_at == offsetof(SCAN_PROGRAM, name) &&
              name_size == sizeof(SCAN_PROGRAM{}.name));
static_assert(frequency_at == offsetof(SCAN_REPORT, downlink_frequency) &&
              symbol_rate_at == offsetof(SCAN_REPORT, symbol_rate));

std::uint16_t be16(const std::uint8_t *p) { return std::uint16_t(p[0] << 8 | p[1]); }

// A long-form section's header and body.
struct Section {
    std::uint8_t table_id;
    std::uint16_t extension;
    std::uint8_t number, last;
    // Points into the bytes passed to long_section and is valid only as long as they are; feed
    // copies what it keeps.
    const std::uint8_t *body;
    std::size_t body_length;
};

std::optional<Section> long_section(const std::uint8_t *p, std::size_t n) {
    if (n < 3) return std::nullopt;
    // The 12-bit length counts the bytes after itself: 0xB0 0x0D means 13 more, 16 in all. The
    // minimum of 9 below also guarantees that p[3] to p[7] can be read.
    const std::size_t length = std::size_t(p[1] & 0x0F) << 8 | p[2];
    // Syntax indicator set, a header and a CRC inside, nothing cut off.
    if (!(p[1] & 0x80) || length < 9 || 3 + length > n) return std::nullopt;
    // Run over a whole section with its own CRC at the end, the checksum comes to zero when the
    // section is intact.
    if (sim::data::mpeg_crc32(p, 3 + length) != 0) return std::nullopt;
    if (!(p[5] & 0x01)) return std::nullopt; // not yet applicable
    if (p[6] > p[7]) return std::nullopt;
    // The 9 bytes taken off are five of header and four of CRC, so a length of 13 leaves a 4-byte
    // body, one PAT entry.
    return Section{p[0], be16(p + 3), p[6], p[7], p + 8, length - 9};
}

// Calls each(tag, data, length) for the descriptors of a loop; false when
// one runs past its end.
template <class Each>
bool descriptors(const std::uint8_t *p, std::size_t n, Each each) {
    std::size_t at = 0;
    while (at + 2 <= n) {
        const std::size_t length = p[at + 1];
        if (at + 2 + length > n) return false;
        // Descriptors are handed over as they are met, so a false result can follow calls already
        // made; a caller must be ready to discard what it gathered.
        each(p[at], p + at + 2, length);
        at += 2 + length;
    }
    // A single leftover byte cannot hold a tag and a length, and counts as a broken loop.
    return at == n;
}

} // namespace

std::string dvb_text(const std::uint8_t *text, std::size_t length) {
    std::size_t skip = 0;
    if (length > 0 && text[0] < 0x20) {
        // EN 300 468 annex A: 0x10 names a table in two more bytes, 0x1F an
        // encoding in one; the others are the selector alone.
        skip = text[0] == 0x10 ? 3 : text[0] == 0x1F ? 2 : 1;
    }
    // A text that ends inside its selector, such as a lone 0x10, becomes an empty string. The
    // remaining bytes keep their broadcast encoding; nothing is converted.
    skip = std::min(skip, length);
    return std::string(reinterpret_cast<const char *>(text) + skip, length - skip);
}

void Psi::Sections::take(std::uint8_t number, std::uint8_t last_number, std::vector<std::uint8_t> body) {
    // A new version numbers its sections anew: start over.
    if (last && *last != last_number) bodies.clear();
    last = last_number;
    // Keyed by section number, so a repeat of a section replaces the earlier copy.
    bodies[number] = std::move(body);
}

// True means the section was stored. A rejected one leaves the tables as they were, because each
// case finishes its checks before it writes to a member.
bool Psi::feed(const std::uint8_t *p, std::size_t n) {
    const auto s = long_section(p, n);
    if (!s) return false;
    switch (s->table_id) {
    case pat_table:
        if (s->body_length % 4 != 0) return false;
        tsid_ = s->extension;
        pat_.take(s->number, s->last, {s->body, s->body + s->body_length});
        return true;
    case pmt_table: {
        // Only a PMT that fits in a single section, number 0 of 0, is accepted.
        if (s->body_length < 4 || s->number != 0 || s->last != 0) return false;
        Pmt pmt;
        // The upper three bits are not part of the PID: 0xE100 gives PID 0x0100.
        pmt.pcr_pid = be16(s->body) & 0x1FFF;
        const std::size_t info = be16(s->body + 2) & 0x0FFF;
        if (4 + info > s->body_length) return false;
        // One CA descriptor, in the program's loop or in any stream's, marks the whole program.
        auto note_ca = [&](std::uint8_t tag, const std::uint8_t *, std::size_t) {
            if (tag == ca_descriptor) pmt.conditional_access = true;
        };
        if (!descriptors(s->body + 4, info, note_ca)) return false;
        // Each stream takes 5 bytes (type, PID, descriptor length) plus its descriptors; both
        // parts are checked against the body before they are read.
        for (std::size_t at = 4 + info; at < s->body_length;) {
            if (at + 5 > s->body_length) return false;
            const std::uint8_t *e = s->body + at;
            const std::size_t es_info = be16(e + 3) & 0x0FFF;
            if (at + 5 + es_info > s->body_length) return false;
            if (!descriptors(e + 5, es_info, note_ca)) return false;
            pmt.streams.push_back({e[0], std::uint16_t(be16(e + 1) & 0x1FFF)});
            at += 5 + es_info;
        }
        // For a PMT the extension is the program number. Storing the entry is what takes the
        // program off the pending list.
        pmts_[s->extension] = std::move(pmt);
        return true;
    }
    case sdt_actual_table:
        if (s->body_length < 3) return false;
        sdt_tsid_ = s->extension;
        // The first three bytes, the original network id and a reserved byte, come before the
        // service entries and are left out.
        sdt_.take(s->number, s->last, {s->body + 3, s->body + s->body_length});
        return true;
    default: return false;
    }
}

// Without a PAT no programs are known and the pending set is empty too, so the PAT has to be asked
// for separately.
bool Psi::have_pmts() const { return have_pat() && pending_pmt_pids().empty(); }

std::set<std::uint16_t> Psi::pending_pmt_pids() const {
    std::set<std::uint16_t> out;
    // A missing PCR PID means that the program's PMT has not come. Programs may share a PMT PID:
    // the set lists it once, and it stays until the last of them has its PMT.
    for (const FoundService &s : services())
        if (!s.pcr_pid) out.insert(s.pmt_pid);
    return out;
}

std::optional<std::uint16_t> Psi::transport_stream_id() const { return tsid_ ? tsid_ : sdt_tsid_; }

std::vector<FoundService> Psi::services() const {
    std::vector<FoundService> out;
    for (const auto &[number, body] : pat_.bodies) {
        for (std::size_t at = 0; at + 4 <= body.size(); at += 4) {
            FoundService s;
            s.program_number = be16(&body[at]);
            if (s.program_number == 0) continue; // the NIT's PID
            s.pmt_pid = be16(&body[at + 2]) & 0x1FFF;
            if (auto pmt = pmts_.find(s.program_number); pmt != pmts_.end()) {
                s.pcr_pid = pmt->second.pcr_pid;
                s.streams = pmt->second.streams;
                s.conditional_access = pmt->second.conditional_access;
            }
            out.push_back(std::move(s));
        }
    }
    // The SDT's entries for these programs.
    for (const auto &[number, body] : sdt_.bodies) {
        for (std::size_t at = 0; at + 5 <= body.size();) {
            const std::uint16_t id = be16(&body[at]);
            const bool free_ca = body[at + 3] & 0x10;
            // These two bytes also carry the running status and the free CA bit: 0x90 0x1A has the
            // bit set and a loop of 26 bytes.
            const std::size_t loop = be16(&body[at + 3]) & 0x0FFF;
            if (at + 5 + loop > body.size()) break;
            auto it =
                std::find_if(out.begin(), out.end(), [&](const FoundService &s) { return s.program_number == id; });
            // The PAT decides which programs exist; an SDT entry for any other is stepped over.
            if (it != out.end()) {
                it->free_ca_mode = free_ca;
                descriptors(&body[at + 5], loop, [&](std::uint8_t tag, const std::uint8_t *d, std::size_t n) {
                    if (tag != service_descriptor || n < 3) return;
                    const std::size_t provider = d[1];
                    // The name's length byte sits behind the provider, so it must be inside the
                    // descriptor before it is read. With a 3-byte provider, d[2] to d[4] are the
                    // provider, d[5] is the length and the name starts at d[6].
                    if (2 + provider + 1 > n) return;
                    const std::size_t name = d[2 + provider];
                    if (3 + provider + name > n) return;
                    it->service_type = d[0];
                    it->provider = dvb_text(d + 2, provider);
                    it->name = dvb_text(d + 3 + provider, name);
                });
            }
            at += 5 + loop;
        }
    }
    return out;
}

ScanReport Psi::report(std::uint32_t downlink_frequency, std::uint32_t symbol_rate) const {
    // Zeroed first, so unused entries, absent PIDs and the tail of a short name read as zero.
    ScanReport b(scan_report_size, 0);
    const std::vector<FoundService> found = services();
    put_le16(&b[0], transport_stream_id().value_or(0));
    // The count byte says how many there were; the table holds 99.
    b[2] = std::uint8_t(found.size());
    for (std::size_t i = 0; i < std::min(found.size(), max_entries); ++i) {
        const FoundService &s = found[i];
        std::uint8_t *p = &b[report_programs + i * program_size];
        p[0] = std::uint8_t(s.streams.size());
        for (std::size_t k = 0; k < std::min(s.streams.size(), max_entries); ++k) {
            put_le16(p + program_streams + k * stream_size, s.streams[k].type);
            put_le16(p + program_streams + k * stream_size + 2, s.streams[k].pid);
        }
        put_le16(p + program_number_at, s.program_number);
        put_le16(p + pcr_at, s.pcr_pid.value_or(0));
        put_le16(p + pmt_at, s.pmt_pid);
        put_le16(p + scrambled_at, s.free_ca_mode || s.conditional_access ? 1 : 0);
        // A longer name is cut at 35 bytes. It then ends at 410 + 35 = 445, and the last byte of
        // the 446-byte entry stays zero.
        std::memcpy(p + name_at, s.name.data(), std::min(s.name.size(), name_size));
    }
    put_le32(&b[frequency_at], downlink_frequency);
    put_le32(&b[symbol_rate_at], symbol_rate);
    return b;
}

Search::Search(Device &device, Clock::time_point deadline, std::uint32_t downlink_frequency, std::uint32_t symbol_rate)
    : device_(device), deadline_(deadline), frequency_(downlink_frequency), symbol_rate_(symbol_rate), tuned_(true) {
    open(pat_pid, pat_table);
    open(sdt_pid, sdt_actual_table);
}

// Opens no filters; report() then answers a block of zeros.
Search::Search(Device &device) : device_(device) {}

// Closing the filters goes through the device, which must therefore outlive the search.
Search::~Search() { close_all(); }

void Search::open(std::uint16_t pid, std::uint8_t table_id) {
    const int handle = device_.open_section_filter(pid, table_id);
    // A filter that cannot be opened is not recorded, and pump goes on with the others.
    if (handle >= 0) filters_[handle] = {pid, table_id};
}

void Search::close_all() {
    for (const auto &[handle, filter] : filters_) device_.close_filter(handle);
    filters_.clear();
}

std::vector<int> Search::descriptors() const {
    std::vector<int> out;
    // An entry can be -1 when the device has no descriptor to poll for that filter.
    for (const auto &[handle, filter] : filters_) out.push_back(device_.poll_descriptor(handle));
    return out;
}

int Search::pump(Clock::time_point now) {
    if (!running()) return 0;
    std::uint8_t section[max_section];
    for (auto it = filters_.begin(); it != filters_.end(); ++it) {
        for (;;) {
            const long n = device_.read_section(it->first, section, sizeof section);
            if (n == -ENODEV) {
                filters_.clear(); // gone with the adapter
                return -ENODEV;
            }
            if (n == -EOVERFLOW) continue; // sections lost, the filter kept
            // Nothing waiting or another error ends this filter's turn only; it is tried again on
            // the next pump.
            if (n <= 0) break;
            psi_.feed(section, std::size_t(n));
        }
    }
    // Each table's filter goes once its table is whole; the PMTs' come with the PAT.
    const bool pat_was_open =
        std::any_of(filters_.begin(), filters_.end(), [](const auto &f) { return f.second.table_id == pat_table; });
    // Taken after the sections are fed and before filters close, so one set decides both which PMT
    // filters end and which are opened.
    const std::set<std::uint16_t> pending = psi_.pending_pmt_pids();
    for (auto it = filters_.begin(); it != filters_.end();) {
        const Filter &f = it->second;
        const bool done = (f.table_id == pat_table && psi_.have_pat()) ||
                          (f.table_id == sdt_actual_table && psi_.have_sdt()) ||
                          (f.table_id == pmt_table && !pending.count(f.pid));
        if (done) {
            device_.close_filter(it->first);
            it = filters_.erase(it);
        } else {
            ++it;
        }
    }
    // The PAT filter was closed in the loop above, so this happens on one pump only. Opening here
    // also keeps new filters out of the map while it is being walked.
    if (pat_was_open && psi_.have_pat())
        for (std::uint16_t pid : pending) open(pid, pmt_table);
    // The deadline is checked last, so sections already waiting when it passes still reach the
    // report.
    if (psi_.complete() || now >= deadline_) close_all();
    return 0;
}

ScanReport Search::report() const {
    if (!tuned_) return ScanReport(scan_report_size, 0);
    return psi_.report(frequency_, symbol_rate_);
}

} // namespace rondel::adapter
