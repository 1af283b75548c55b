// Scan report: the input is the report the card hands over (44168 bytes; a
// shorter input is padded with zeros, a longer one cut), read by a waiting
// channel search against the simulated card in this process. The result
// record is allocated at its exact size, so any write past its tables is
// caught. Properties: the counts stay within the tables and match a count of
// the report made here (programs with video or audio; data streams ahead of a
// program's first video or audio), every program keeps at most six audio PIDs,
// and the transport stream id is the report's.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <varo/lib.h>

#include "fuzz_support.h"

namespace {

constexpr std::size_t report_size = 44168, program_size = 446;
constexpr unsigned table_room = 80, max_entries = 99;

unsigned u16_at(const std::vector<std::uint8_t> &b, std::size_t at) { return b[at] | unsigned{b[at + 1]} << 8; }

struct Counts {
    unsigned programs = 0, data = 0;
};

Counts count_report(const std::vector<std::uint8_t> &report) {
    Counts counts;
    const unsigned programs = std::min<unsigned>(report[2], max_entries);
    for (unsigned i = 0; i < programs; ++i) {
        const std::size_t at = 4 + i * program_size;
        const unsigned streams = std::min<unsigned>(report[at], max_entries);
        bool picture_or_sound = false;
        for (unsigned s = 0; s < streams; ++s) {
            const unsigned type = u16_at(report, at + 2 + 4 * s);
            if (type == 0x02 || type == 0x03 || type == 0x04) picture_or_sound = true;
            else if (!picture_or_sound && (type == 0x05 || type == 0x06 || type == 0x0D)) ++counts.data;
        }
        counts.programs += picture_or_sound;
    }
    counts.programs = std::min(counts.programs, table_room);
    counts.data = std::min(counts.data, table_room);
    return counts;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    silence_library_messages();
    use_simulated_card();
    // Transponders for the report to be matched against (the shipped scan
    // scenario's among them, twice, differing in polarization only).
    for (u32 frequency : {11778000u, 11778000u, 12188000u}) {
        static int n = 0;
        TR_STRUCTURE tr{};
        tr.DownlinkFrequency = frequency;
        tr.SymbolRate = 27500;
        tr.SignalType = static_cast<SIGNAL_TYPE>(n++ % 2);
        FUZZ_CHECK(Varo_AddTransponder(&tr) == 0);
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    use_simulated_card();
    std::vector<std::uint8_t> &report = sim::card().scan_report;
    report.assign(data, data + std::min(size, report_size));
    report.resize(report_size, 0);

    auto result = std::make_unique<SI_STRUCTURE>();
    FUZZ_CHECK(Varo_SearchChannel(_WAIT, result.get()) == 0);
    const Counts want = count_report(report);
    FUZZ_CHECK(result->NumOfProgram == want.programs);
    FUZZ_CHECK(result->NumOfData == want.data);
    for (u32 i = 0; i < result->NumOfProgram; ++i) FUZZ_CHECK(result->TvInfo[i].AudioPIDCount <= 6);
    FUZZ_CHECK(result->TrInfo.TransportID == u16_at(report, 0));
    return 0;
}
