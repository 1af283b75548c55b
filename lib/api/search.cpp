// Channel search: the card scans the transponder it is tuned to; the library
// waits for the end, then turns the card's report into one SI_STRUCTURE.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "api/tuning.h"
#include "api/varo.h"
#include "database/transponders.h"
#include "driver/brix.h"
#include "sys/sleep.h"

int CancelScanProgram = 0;

namespace {

constexpr unsigned scan_poll_ms = 100;

// Stream types of ISO/IEC 13818-1 that the search acts on.
constexpr u16 mpeg2_video = 0x02;
constexpr u16 mpeg1_audio = 0x03;
constexpr u16 mpeg2_audio = 0x04;
constexpr u16 private_sections = 0x05;
constexpr u16 private_pes = 0x06;
constexpr u16 dsmcc_type_d = 0x0D;

constexpr u16 encapsulation_mpe = 3;
constexpr u16 encapsulation_sagem = 5;

constexpr u32 max_programs = std::size(SI_STRUCTURE{}.TvInfo);
constexpr u32 max_data = std::size(SI_STRUCTURE{}.DataInfo);
constexpr u16 max_audio = std::size(TVPROGRAM_STRUCTURE{}.AudioPID);

bool same_transponder(const TR_STRUCTURE &tr, const SCAN_REPORT &report) {
    return tr.DownlinkFrequency == report.downlink_frequency && tr.SymbolRate == report.symbol_rate;
}

// The transponder of the last lock test first, then the database in number
// order; without a match only the number says "not in the database".
void identify_transponder(const SCAN_REPORT &report, TR_STRUCTURE &found) {
    if (same_transponder(CurrentTransponder, report)) {
        found = CurrentTransponder;
        return;
    }
    const u32 count = TR_GetNumberofTransponder();
    for (u32 number = 1; number <= count; ++number) {
        TR_STRUCTURE tr{};
        if (TR_GetInfo(number, &tr) && same_transponder(tr, report)) {
            found = tr;
            return;
        }
    }
    found.TransponderNumber = 0;
}

// Turns one report entry into at most one TV/radio entry and any number of
// data entries. The counts are bytes and the result's tables are smaller than
// the report's, so every table index is bounded here: programs and data
// entries past the result's room are dropped, audio PIDs past six ignored.
void walk_program(const SCAN_PROGRAM &program, SI_STRUCTURE &result, u32 &programs, u32 &data) {
    // A program past the table's room is still walked for its data streams.
    TVPROGRAM_STRUCTURE dropped{};
    TVPROGRAM_STRUCTURE &tv = programs < max_programs ? result.TvInfo[programs] : dropped;
    bool video_seen = false;
    bool audio_seen = false;
    u16 audio_count = 0;

    const int stream_count = std::min<int>(program.stream_count, scan_max_streams);
    for (int s = 0; s < stream_count; ++s) {
        const u16 type = program.streams[s].stream_type;
        const u16 pid = program.streams[s].elementary_PID;
        if (type == mpeg2_video) {
            tv.VideoPID = pid;
            video_seen = true;
        } else if (type == mpeg1_audio || type == mpeg2_audio) {
            if (audio_count < max_audio) tv.AudioPID[audio_count++] = pid;
            audio_seen = true;
        }
        // Data streams belong to the program only ahead of its video and audio.
        if (video_seen || audio_seen) continue;
        if (type != private_sections && type != private_pes && type != dsmcc_type_d) continue;
        if (data < max_data) {
            DATAPROGRAM_STRUCTURE &entry = result.DataInfo[data++];
            entry.pgnumber = program.program_number;
            entry.PmtPID = program.PMT_PID;
            entry.DataPID = pid;
            entry.Encapsulation = type == private_pes ? encapsulation_sagem : encapsulation_mpe;
            entry.SetFlag = 0;
            entry.ManualAdd = 0;
        }
    }

    if (!video_seen && audio_count == 0) return;
    if (!video_seen) tv.VideoPID = 0;
    tv.AudioPIDCount = audio_count;
    tv.PcrPID = program.PCR_PID;
    tv.PmtPID = program.PMT_PID;
    tv.pgnumber = program.program_number;
    tv.Scrambled = program.scrambled;
    tv.ManualAdd = 0;
    static_assert(sizeof tv.ProgramName <= sizeof program.name);
    std::memcpy(tv.ProgramName, program.name, sizeof tv.ProgramName);
    tv.TVorRadio = video_seen ? 1 : 0;
    if (programs < max_programs) ++programs;
}

void read_report(const SCAN_REPORT &report, SI_STRUCTURE &result) {
    result.LnbInfo = Currentlnb;
    identify_transponder(report, result.TrInfo);
    result.TrInfo.TransportID = report.transport_stream_id;

    u32 programs = 0;
    u32 data = 0;
    const int program_count = std::min<int>(report.program_count, scan_max_programs);
    for (int i = 0; i < program_count; ++i) walk_program(report.programs[i], result, programs, data);
    result.NumOfProgram = programs;
    result.NumOfData = data;
}

} // namespace

int Varo_SearchChannel(WAIT_FLAG wait, P_SI_STRUCTURE result) {
    // A waiting search needs somewhere to put its result; refuse before the
    // card starts a scan that nobody could read.
    if (wait == _WAIT && result == nullptr) return 1;
    RequestHandle handle;
    if (!handle.valid()) return 1;
    if (!Brix_ScanProgram(handle.get())) return 1;
    CancelScanProgram = 0;
    if (wait != _WAIT) return 0;

    // No time-out: the card ends every scan, cancelled ones included, with a
    // non-zero status.
    u8 status = 0;
    while (status == 0) {
        if (!Brix_GetScanStatus(handle.get(), &status)) return 1;
        Sleep(scan_poll_ms);
    }

    // Large, but owned by this search alone and only while it runs.
    SCAN_REPORT report{};
    if (!Brix_GetProgramInfo(handle.get(), &report)) return 1;
    read_report(report, *result);
    return 0;
}

int Varo_SearchCancel(void) {
    RequestHandle handle;
    if (!handle.valid()) return 1;
    if (!Brix_CancelScanProgram(handle.get())) return 1;
    CancelScanProgram = 1;
    return 0;
}
