// The card's channel search on a DVB adapter: the PAT, the PMTs it names and
// the SDT read on the tuned transponder's demux, turned into the card's scan
// report. Psi holds the tables and knows nothing of a device; Search drives
// the section filters through the Device seam and ends at a deadline, so a
// transponder without an SDT or a PMT still ends its scan.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "device.h"

namespace rondel::adapter {

/// The card's scan report: 44168 bytes, little-endian.
inline constexpr std::size_t scan_report_size = 44168;
using ScanReport = std::vector<std::uint8_t>;

/// One service as the tables describe it.
struct FoundStream {
    std::uint8_t type = 0;
    std::uint16_t pid = 0;
    friend bool operator==(const FoundStream &, const FoundStream &) = default;
};
struct FoundService {
    std::uint16_t program_number = 0;
    std::uint16_t pmt_pid = 0;
    std::optional<std::uint16_t> pcr_pid; ///< none until its PMT came
    std::vector<FoundStream> streams;     ///< in the PMT's order
    bool conditional_access = false;      ///< a CA descriptor in the PMT
    // From the SDT's entry, when it has one.
    bool free_ca_mode = false;
    std::optional<std::uint8_t> service_type;
    std::string provider, name; ///< as broadcast, the character table byte dropped
};

/// The tables of one transponder, fed section by section (in any order,
/// repeats and other tables ignored).
class Psi {
  public:
    /// Takes one section as the demux gave it; false when it is not a whole,
    /// sound (CRC-checked) PAT, PMT or actual SDT section.
    bool feed(const std::uint8_t *section, std::size_t length);

    bool have_pat() const { return pat_.complete(); }
    bool have_sdt() const { return sdt_.complete(); }
    /// Every program the PAT names has its PMT.
    bool have_pmts() const;
    bool complete() const { return have_pat() && have_pmts() && have_sdt(); }
    /// The PMT PIDs whose programs still wait for their PMT.
    std::set<std::uint16_t> pending_pmt_pids() const;

    std::optional<std::uint16_t> transport_stream_id() const;
    /// The PAT's programs (the NIT's entry left out), in its order.
    std::vector<FoundService> services() const;

    /// The report the card gives for these tables, tuned to this downlink
    /// frequency (kHz) and symbol rate (ksym/s).
    ScanReport report(std::uint32_t downlink_frequency, std::uint32_t symbol_rate) const;

  private:
    // A table of numbered sections: whole once 0 to last have come.
    struct Sections {
        std::optional<std::uint8_t> last;
        std::map<std::uint8_t, std::vector<std::uint8_t>> bodies;
        bool complete() const { return last && bodies.size() == std::size_t(*last) + 1; }
        void take(std::uint8_t number, std::uint8_t last_number, std::vector<std::uint8_t> body);
    };
    struct Pmt {
        std::uint16_t pcr_pid = 0;
        std::vector<FoundStream> streams;
        bool conditional_access = false;
    };
    std::optional<std::uint16_t> tsid_, sdt_tsid_;
    Sections pat_, sdt_;
    std::map<std::uint16_t, Pmt> pmts_; // by program number
};

/// The name of an SDT text: the leading character table selector dropped.
std::string dvb_text(const std::uint8_t *text, std::size_t length);

class Search {
  public:
    using Clock = std::chrono::steady_clock;

    /// Opens the PAT's and the SDT's filters; a filter that cannot be opened
    /// leaves that table out. Ends by deadline at the latest.
    Search(Device &device, Clock::time_point deadline, std::uint32_t downlink_frequency, std::uint32_t symbol_rate);
    /// An empty search, already ended: what a scan off any signal finds.
    explicit Search(Device &device);
    ~Search();
    Search(const Search &) = delete;
    Search &operator=(const Search &) = delete;

    /// Reads every section waiting, opens the PMT filters once the PAT is
    /// whole, and ends the search when every table is in or at the deadline.
    /// -ENODEV when the adapter went.
    int pump(Clock::time_point now);
    /// Closes the filters: the report says what came so far.
    void cancel() { close_all(); }
    bool running() const { return !filters_.empty(); }
    /// The descriptors to poll for the search's filters (-1: read on a beat).
    std::vector<int> descriptors() const;

    const Psi &tables() const { return psi_; }
    ScanReport report() const;

  private:
    struct Filter {
        std::uint16_t pid;
        std::uint8_t table_id;
    };
    void open(std::uint16_t pid, std::uint8_t table_id);
    void close_all();

    Device &device_;
    Clock::time_point deadline_{};
    std::uint32_t frequency_ = 0, symbol_rate_ = 0;
    bool tuned_ = false; // false: the empty report of an unlocked scan
    Psi psi_;
    std::map<int, Filter> filters_; // handle -> what it reads
};

} // namespace rondel::adapter
