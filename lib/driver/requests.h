// Driver request block, command codes and the wire payloads that cross the
// private request channel. Every layout here is fixed by the card's driver
// (32-bit little-endian target); the static_asserts prove it on every host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

#include <varo/lib.h>

// The block the driver reads: command, payload length, payload address.
struct DRIVER_REQUEST {
    u16 Command;
    u32 Length;
    void *Buffer; // null when Length is 0
};
static_assert(offsetof(DRIVER_REQUEST, Command) == 0);
static_assert(offsetof(DRIVER_REQUEST, Length) == 4);
static_assert(offsetof(DRIVER_REQUEST, Buffer) == 8);
static_assert(sizeof(DRIVER_REQUEST) == 8 + sizeof(void *));

// What Brix_SetTuner hands to the driver (20 bytes).
struct TUNER_SETTING {
    u32 LocalOscillator;   // kHz
    u32 DownlinkFrequency; // kHz
    u32 SymbolRate;
    u8 Polarization; // 1 vertical, 2 any other
    u8 HighBand;     // 1 high band
    u8 LnbPowerOn;   // 1 supply on
    u8 ToneBurst;
    u8 DiseqcPort;
    u8 Padding[3];
};
static_assert(sizeof(TUNER_SETTING) == 20);
static_assert(offsetof(TUNER_SETTING, DownlinkFrequency) == 4);
static_assert(offsetof(TUNER_SETTING, SymbolRate) == 8);
static_assert(offsetof(TUNER_SETTING, Polarization) == 12);
static_assert(offsetof(TUNER_SETTING, HighBand) == 13);
static_assert(offsetof(TUNER_SETTING, LnbPowerOn) == 14);
static_assert(offsetof(TUNER_SETTING, ToneBurst) == 15);
static_assert(offsetof(TUNER_SETTING, DiseqcPort) == 16);

// One elementary stream of a scanned program.
struct SCAN_STREAM {
    u16 stream_type;
    u16 elementary_PID;
};
static_assert(sizeof(SCAN_STREAM) == 4);
static_assert(offsetof(SCAN_STREAM, elementary_PID) == 2);

inline constexpr int scan_max_streams = 99;
inline constexpr int scan_max_programs = 99;

struct SCAN_PROGRAM {
    u8 stream_count;
    u8 reserved0;
    SCAN_STREAM streams[scan_max_streams];
    u16 program_number;
    u16 PCR_PID;
    u16 reserved1;
    u16 PMT_PID;
    u16 scrambled;
    u16 reserved2;
    u8 name[35];
    u8 reserved3;
};
static_assert(sizeof(SCAN_PROGRAM) == 446);
static_assert(offsetof(SCAN_PROGRAM, streams) == 2);
static_assert(offsetof(SCAN_PROGRAM, program_number) == 398);
static_assert(offsetof(SCAN_PROGRAM, PCR_PID) == 400);
static_assert(offsetof(SCAN_PROGRAM, PMT_PID) == 404);
static_assert(offsetof(SCAN_PROGRAM, scrambled) == 406);
static_assert(offsetof(SCAN_PROGRAM, name) == 410);

// The card's scan report (44168 bytes).
struct SCAN_REPORT {
    u16 transport_stream_id;
    u8 program_count;
    u8 reserved0;
    SCAN_PROGRAM programs[scan_max_programs];
    u8 reserved1[2];
    u32 downlink_frequency;
    u32 symbol_rate;
};
static_assert(sizeof(SCAN_REPORT) == 44168);
static_assert(offsetof(SCAN_REPORT, program_count) == 2);
static_assert(offsetof(SCAN_REPORT, programs) == 4);
static_assert(offsetof(SCAN_REPORT, downlink_frequency) == 44160);
static_assert(offsetof(SCAN_REPORT, symbol_rate) == 44164);

// First request of a firmware write: 12 bytes on the 32-bit target; the
// pointer makes it 16 on a 64-bit host, and the record's own size is sent.
struct FIRMWARE_IMAGE {
    u32 Length; // image (half body) length in bytes
    u8 Bank;    // 1 or 2
    u8 Padding[3];
    const u8 *Data;
};
static_assert(offsetof(FIRMWARE_IMAGE, Bank) == 4);
static_assert(offsetof(FIRMWARE_IMAGE, Data) == 8);
static_assert(sizeof(FIRMWARE_IMAGE) == 8 + sizeof(void *));

// Public records that travel as payloads.
static_assert(sizeof(SETDATA_STRUCTURE) == 10);
static_assert(offsetof(SETDATA_STRUCTURE, Encapsulation) == 2);
static_assert(offsetof(SETDATA_STRUCTURE, TransportID) == 4);
static_assert(offsetof(SETDATA_STRUCTURE, pgnumber) == 6);
static_assert(offsetof(SETDATA_STRUCTURE, PmtPID) == 8);
static_assert(sizeof(SETCHANNEL_STRUCTURE) == 12);
static_assert(offsetof(SETCHANNEL_STRUCTURE, AudioPID) == 2);
static_assert(offsetof(SETCHANNEL_STRUCTURE, PcrPID) == 4);
static_assert(offsetof(SETCHANNEL_STRUCTURE, TransportID) == 6);
static_assert(offsetof(SETCHANNEL_STRUCTURE, pgnumber) == 8);
static_assert(offsetof(SETCHANNEL_STRUCTURE, PmtPID) == 10);
static_assert(sizeof(IP_ADDRESS) == 4 && offsetof(IP_ADDRESS, Ipaddress4) == 3);
static_assert(sizeof(MAC_ADDRESS) == 6 && offsetof(MAC_ADDRESS, Macaddress6) == 5);
static_assert(sizeof(VERSION_NUM) == 2 && offsetof(VERSION_NUM, LowVersion) == 1);
static_assert(sizeof(AUDIO_CONTROL) == 3 && offsetof(AUDIO_CONTROL, Mode) == 2);
static_assert(sizeof(TUNER_RESULT) == 8);
static_assert(offsetof(TUNER_RESULT, FrameLock) == 3 && offsetof(TUNER_RESULT, Error1) == 6 &&
              offsetof(TUNER_RESULT, Error2) == 7);
static_assert(sizeof(IP_OR_MAC_FILTERING) == 1 && sizeof(VIDEO_MODE) == 1);
static_assert(sizeof(LNB_HILOW) == 4 && sizeof(SIGNAL_TYPE) == 4 && sizeof(WAIT_FLAG) == 4);

// ---- command table --------------------------------------------------------

enum class Direction : u8 { none, to_driver, from_driver };

struct Command {
    u16 code;
    u32 length; // payload bytes; for the firmware data request, the largest piece
    Direction direction;
};

namespace cmd {
inline constexpr Command SetTuner{0x7307, 20, Direction::to_driver};
inline constexpr Command GetTuner{0x7308, 8, Direction::from_driver};
inline constexpr Command SetProgramPID{0x7309, 12, Direction::to_driver};
inline constexpr Command ReleaseProgramPID{0x730A, 12, Direction::to_driver};
inline constexpr Command SetAudioPID{0x730B, 2, Direction::to_driver};
inline constexpr Command SetNetworkPID{0x730C, 10, Direction::to_driver};
inline constexpr Command ReleaseNetworkPID{0x730D, 10, Direction::to_driver};
inline constexpr Command ReleaseAllNetworkPID{0x730E, 0, Direction::none};
inline constexpr Command SetIPAddress{0x730F, 4, Direction::to_driver};
inline constexpr Command GetMACAddress{0x7310, 6, Direction::from_driver};
inline constexpr Command GetVideoMode{0x7311, 1, Direction::from_driver};
inline constexpr Command CancelScanProgram{0x7313, 0, Direction::none};
inline constexpr Command SetAudioControl{0x7314, 3, Direction::to_driver};
inline constexpr Command GetAudioControl{0x7315, 3, Direction::from_driver};
inline constexpr Command GetModifiedTuner{0x7316, 8, Direction::from_driver};
inline constexpr Command SetIPorMACfiltering{0x7317, 1, Direction::to_driver};
inline constexpr Command GetFirmwareVersion{0x7318, 2, Direction::from_driver};
inline constexpr Command GetDriverVersion{0x7319, 2, Direction::from_driver};
inline constexpr Command RegisterApp{0x731A, 4, Direction::to_driver};
inline constexpr Command UnRegisterApp{0x731B, 4, Direction::to_driver};
inline constexpr Command GetProgramInfo{0x731C, 44168, Direction::from_driver};
inline constexpr Command ScanProgram{0x731D, 0, Direction::none};
inline constexpr Command GetScanStatus{0x731E, 1, Direction::from_driver};
inline constexpr Command ResetBoard{0x731F, 0, Direction::none};
inline constexpr Command RegisterMACAddr{0x7321, 0, Direction::none};
inline constexpr Command StartUpgrade{0x7322, 0, Direction::none};
inline constexpr Command GetBank{0x7323, 8, Direction::from_driver};
inline constexpr Command WriteFirmware{0x7324, sizeof(FIRMWARE_IMAGE), Direction::to_driver};
inline constexpr Command GetWriteStatus{0x7325, 1, Direction::from_driver};
inline constexpr Command WriteFirmData{0x7326, 10240, Direction::to_driver};
inline constexpr Command WriteFirmEnd{0x7327, 0, Direction::none};
} // namespace cmd

// Every request the library issues, in code order.
inline constexpr Command command_table[] = {
    cmd::SetTuner,           cmd::GetTuner,         cmd::SetProgramPID,     cmd::ReleaseProgramPID,
    cmd::SetAudioPID,        cmd::SetNetworkPID,    cmd::ReleaseNetworkPID, cmd::ReleaseAllNetworkPID,
    cmd::SetIPAddress,       cmd::GetMACAddress,    cmd::GetVideoMode,      cmd::CancelScanProgram,
    cmd::SetAudioControl,    cmd::GetAudioControl,  cmd::GetModifiedTuner,  cmd::SetIPorMACfiltering,
    cmd::GetFirmwareVersion, cmd::GetDriverVersion, cmd::RegisterApp,       cmd::UnRegisterApp,
    cmd::GetProgramInfo,     cmd::ScanProgram,      cmd::GetScanStatus,     cmd::ResetBoard,
    cmd::RegisterMACAddr,    cmd::StartUpgrade,     cmd::GetBank,           cmd::WriteFirmware,
    cmd::GetWriteStatus,     cmd::WriteFirmData,    cmd::WriteFirmEnd,
};

constexpr bool command_table_is_sound() {
    for (const Command &c : command_table) {
        if ((c.code >> 8) != 's') return false;
        if ((c.length == 0) != (c.direction == Direction::none)) return false;
    }
    for (std::size_t i = 1; i < std::size(command_table); ++i)
        if (command_table[i - 1].code >= command_table[i].code) return false;
    return true;
}
static_assert(command_table_is_sound(), "codes carry 's', payload-less means no direction, sorted");
static_assert(std::size(command_table) == 31);

// Requests beyond the card's own set, for a card server that reaches more than
// the card (a DVB adapter's bridge). Framed as the card's own; the card and
// the emulated card refuse them as unknown commands.
namespace cmd {
inline constexpr Command SetDelivery{0x7340, 12, Direction::to_driver};
inline constexpr Command GetSignalFigures{0x7341, 64, Direction::from_driver};
} // namespace cmd
inline constexpr Command server_table[] = {cmd::SetDelivery, cmd::GetSignalFigures};

static_assert(sizeof(DELIVERY_STRUCTURE) == 12);
static_assert(offsetof(DELIVERY_STRUCTURE, Modulation) == 1);
static_assert(offsetof(DELIVERY_STRUCTURE, PlsMode) == 2);
static_assert(offsetof(DELIVERY_STRUCTURE, StreamId) == 4);
static_assert(offsetof(DELIVERY_STRUCTURE, PlsCode) == 8);
static_assert(cmd::SetDelivery.code > command_table[std::size(command_table) - 1].code, "apart from the card's codes");
static_assert(cmd::GetSignalFigures.code > cmd::SetDelivery.code, "in code order");

// The signal figures' reply (64 bytes, little-endian, written and read field
// by field): the presence mask (VARO_FIGURE_ bits), strength in 0.001 dBm and
// C/N in 0.001 dB (signed), then the bit and block counters. A figure whose
// bit is clear is zero; reserved bytes are zero.
namespace figures {
inline constexpr std::size_t at_present = 0;     // u32
inline constexpr std::size_t at_strength = 4;    // s32, 0.001 dBm
inline constexpr std::size_t at_cnr = 8;         // s32, 0.001 dB
inline constexpr std::size_t at_reserved0 = 12;  // 4 bytes
inline constexpr std::size_t at_pre_errors = 16; // u64 bits
inline constexpr std::size_t at_pre_total = 24;  // u64 bits
inline constexpr std::size_t at_post_errors = 32;
inline constexpr std::size_t at_post_total = 40;
inline constexpr std::size_t at_uncorrected = 48; // u64 blocks
inline constexpr std::size_t at_reserved1 = 56;   // 8 bytes
inline constexpr std::size_t size = 64;
inline constexpr u32 known =
    VARO_FIGURE_STRENGTH | VARO_FIGURE_CNR | VARO_FIGURE_PRE_BITS | VARO_FIGURE_POST_BITS | VARO_FIGURE_UNCORRECTED;
} // namespace figures
static_assert(figures::at_strength == figures::at_present + 4 && figures::at_cnr == figures::at_strength + 4);
static_assert(figures::at_reserved0 == figures::at_cnr + 4 && figures::at_pre_errors == figures::at_reserved0 + 4);
static_assert(figures::at_pre_errors % 8 == 0, "counters 8-aligned");
static_assert(figures::at_pre_total == figures::at_pre_errors + 8 &&
              figures::at_post_errors == figures::at_pre_total + 8);
static_assert(figures::at_post_total == figures::at_post_errors + 8 &&
              figures::at_uncorrected == figures::at_post_total + 8);
static_assert(figures::at_reserved1 == figures::at_uncorrected + 8 && figures::size == figures::at_reserved1 + 8);
static_assert(cmd::GetSignalFigures.length == figures::size);
static_assert(sizeof(SIGNAL_FIGURES) == 56 && offsetof(SIGNAL_FIGURES, PreErrorBits) == 16 &&
              offsetof(SIGNAL_FIGURES, UncorrectedBlocks) == 48);
static_assert(figures::known == 0x1F, "one bit per figure, from bit 0");

/// The command of code in either table, for a card server or the framing; nullptr for one neither holds.
constexpr const Command *find_command(u16 code) {
    for (const Command &c : command_table)
        if (c.code == code) return &c;
    for (const Command &c : server_table)
        if (c.code == code) return &c;
    return nullptr;
}

/// What the driver takes: the table's length, or a firmware piece of 1 up to the table's largest.
constexpr bool length_fits(const Command &c, u32 length) {
    if (c.code == cmd::WriteFirmData.code) return length >= 1 && length <= c.length;
    return length == c.length;
}
