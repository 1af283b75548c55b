// The simulated card and its kernel driver: answers the private requests that
// the real driver answers on "ovexd", keeps the card's state, logs every
// request and injects faults. Tests reach it in-process through the ioctl
// interposer; the real daemon reaches it through libovexsim.so (LD_PRELOAD).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <rondel/card_payloads.h>

#include "driver/framing.h"
#include "model/recent.h"

namespace sim {

using rondel::NetworkPid;
using rondel::ProgramSelection;
using rondel::TunerSetting;
using Bytes = std::vector<std::uint8_t>;

// Command codes the driver knows.
enum Code : std::uint16_t {
    SetTuner = 0x7307,
    GetTuner = 0x7308,
    SetProgramPID = 0x7309,
    ReleaseProgramPID = 0x730A,
    SetAudioPID = 0x730B,
    SetNetworkPID = 0x730C,
    ReleaseNetworkPID = 0x730D,
    ReleaseAllNetworkPID = 0x730E,
    SetIPAddress = 0x730F,
    GetMACAddress = 0x7310,
    GetVideoMode = 0x7311,
    CancelScanProgram = 0x7313,
    SetAudioControl = 0x7314,
    GetAudioControl = 0x7315,
    GetModifiedTuner = 0x7316,
    SetIPorMACfiltering = 0x7317,
    GetFirmwareVersion = 0x7318,
    GetDriverVersion = 0x7319,
    RegisterApp = 0x731A,
    UnRegisterApp = 0x731B,
    GetProgramInfo = 0x731C,
    ScanProgram = 0x731D,
    GetScanStatus = 0x731E,
    ResetBoard = 0x731F,
    RegisterMACAddr = 0x7321,
    StartUpgrade = 0x7322,
    GetBank = 0x7323,
    WriteFirmware = 0x7324,
    GetWriteStatus = 0x7325,
    WriteFirmData = 0x7326,
    WriteFirmEnd = 0x7327,
};

/// Name of a command code for logs ("GetTuner"), or "unknown".
const char *code_name(std::uint16_t code);
/// Parses "0x7308", "29448" or a name such as "GetTuner"; nullopt when unknown.
std::optional<std::uint16_t> parse_code(const std::string &text);

/// Which way a payload goes (none, to, from): the framing's own values.
using Direction = framing::Direction;
/// Direction of a known code's payload; nullopt for a code the driver does not know.
std::optional<Direction> direction(std::uint16_t code);
/// True when length is what the driver takes for code (the driver checks this
/// before it touches the caller's payload).
bool length_fits(std::uint16_t code, std::uint32_t length);

struct LoggedRequest {
    std::uint16_t code;
    std::uint32_t length;
    bool null_buffer;
    Bytes payload; // bytes sent to the driver, or the reply it wrote; empty without payload
    int result;    // what the driver answered (>= 0, or -errno)
};

// A result and payload for one "from" request, taking precedence over the state.
struct Reply {
    int result = 0;
    Bytes bytes;
};

struct StreamSpec {
    std::uint16_t type;
    std::uint16_t pid;
};
struct ProgramSpec {
    std::uint16_t program_number = 0;
    std::uint16_t pcr_pid = 0;
    std::uint16_t pmt_pid = 0;
    std::uint16_t scrambled = 0;
    std::string name;
    std::vector<StreamSpec> streams;
};

/// A 44168-byte scan report as the driver writes it. Counts above 99 (what
/// a byte-wide count and the tables can hold) are written as given in the
/// count bytes (truncated to 8 bits) but only 99 entries are stored.
Bytes build_scan_report(std::uint16_t transport_stream_id, std::uint32_t downlink_frequency, std::uint32_t symbol_rate,
                        const std::vector<ProgramSpec> &programs);

/// The largest image the card takes in one upgrade (a bank of its flash): a
/// longer image is refused, and so is firmware data beyond the image.
inline constexpr std::uint32_t max_firmware_image = 4u << 20;

/// The status reading of a locked tuner, when a scenario gives none.
inline constexpr std::array<std::uint8_t, 8> locked_status{1, 1, 1, 1, 2, 0x80, 0x00, 0x08};

struct Transponder;

/// A tuner whose readings follow time and tuning (a scenario's timeline or
/// transponders) rather than a per-request sequence.
class TunerModel {
  public:
    virtual ~TunerModel() = default;
    /// The card accepted a new tuner setting.
    virtual void tuned(const TunerSetting &setting) = 0;
    /// The status reading at this moment.
    virtual std::array<std::uint8_t, 8> reading() = 0;
    /// The transponder the current setting lies on; nullptr when none (or
    /// when the model knows no transponders).
    virtual const Transponder *tuned_transponder() const { return nullptr; }
    /// True when some transponder carries a stream to play.
    virtual bool has_streams() const { return false; }
};

class Card {
  public:
    /// Back to power-on state: default replies, empty log (of the default length), no faults.
    void reset();

    /// The driver's handling of one request: >= 0 accepted, -errno refused.
    /// buffer is the caller's payload (read for "to" requests, written for "from").
    int request(std::uint16_t code, std::uint32_t length, void *buffer);

    // ---- faults -----------------------------------------------------------
    bool present = true; ///< false: the interface does not exist (-ENODEV)
    /// When set, whether the interface exists at this moment (a scenario's
    /// presence over time); present must hold as well.
    std::function<bool()> presence;
    /// Whether the interface exists now.
    bool is_present() const { return present && (!presence || presence()); }
    /// Refuses the occurrence-th request (1-based) of code with error.
    void refuse(std::uint16_t code, unsigned occurrence, int error = -5 /* -EIO */);
    /// Raises signal right after answering the occurrence-th request of code.
    void signal_after(std::uint16_t code, unsigned occurrence, int signal);
    /// Overrides the next "from" replies of code, in order.
    void queue_reply(std::uint16_t code, Reply reply);

    // ---- replies and state -------------------------------------------------
    std::array<std::uint8_t, 2> firmware_version{1, 5};
    std::array<std::uint8_t, 2> driver_version{2, 10};
    std::array<std::uint8_t, 6> mac{0x00, 0x0A, 0x5E, 0x21, 0x43, 0x65};
    /// Tuner status readings, one per GetTuner/GetModifiedTuner; the last one repeats.
    std::deque<std::array<std::uint8_t, 8>> tuner_status;
    /// When set, answers the status requests in place of tuner_status.
    std::shared_ptr<TunerModel> tuner_model;
    /// Scan status bytes, one per GetScanStatus while a scan runs; the last one repeats.
    std::deque<std::uint8_t> scan_status;
    Bytes scan_report; ///< what GetProgramInfo writes (44168 bytes)
    std::array<std::uint8_t, 8> bank_report{};
    /// Write status replies (result, status byte) while writing; the last one repeats.
    std::deque<Reply> write_status;
    std::uint8_t video_mode = 0;

    std::optional<std::uint32_t> registered_mode; ///< mode of the registered application
    std::vector<std::uint32_t> registrations;     ///< every RegisterApp payload
    std::vector<std::uint32_t> unregistrations;   ///< every UnRegisterApp payload
    std::optional<TunerSetting> tuner_setting;
    std::vector<NetworkPid> network_pids; ///< registered, in order
    std::array<std::uint8_t, 4> ip_address{};
    std::optional<std::uint8_t> filter_mode;
    bool mac_registered = false;
    std::optional<ProgramSelection> program; ///< selected program
    std::optional<std::uint16_t> audio_pid;
    std::array<std::uint8_t, 3> audio_control{50, 0, 0};
    bool scanning = false;
    unsigned scan_cancels = 0;
    bool upgrade_started = false;
    std::uint32_t firmware_length = 0; ///< from the first write request
    std::uint8_t firmware_bank = 0;
    /// The data pieces, reassembled: never more than the image the card
    /// takes (firmware_length once given, else max_firmware_image); kept
    /// after the end request, released by the next upgrade, a board reset
    /// or release_firmware().
    Bytes firmware_received;
    bool firmware_ended = false;
    /// Frees the received image (what a long-running card does once it has it).
    void release_firmware() { Bytes().swap(firmware_received); }
    unsigned resets = 0;

    /// The last requests (default_history of them unless set_limit or a
    /// scenario's "history" says otherwise), oldest first.
    Recent<LoggedRequest> log;
    /// Called with each request once answered (the preload library writes its log file).
    std::function<void(const LoggedRequest &)> on_request;
    /// Delivers a scenario's signal; without it the signal is raised in this process.
    std::function<void(int)> on_signal;

    /// Requests of one code in the log, in order.
    std::vector<LoggedRequest> requests(std::uint16_t code) const;

  private:
    int answer(std::uint16_t code, std::uint32_t length, std::uint8_t *buffer);
    int reply_from(std::uint16_t code, std::uint32_t length, std::uint8_t *buffer);

    std::map<std::uint16_t, unsigned> seen_;
    std::map<std::uint16_t, std::map<unsigned, int>> refusals_;
    std::map<std::uint16_t, std::map<unsigned, int>> signals_;
    std::map<std::uint16_t, std::deque<Reply>> queued_;
};

/// The process-wide card behind "ovexd".
Card &card();

// ---- interposer controls -------------------------------------------------

/// When false, the ioctl interposer passes everything on to the real kernel.
void set_interposer(bool enabled);

/// The virtual clock: while on, usleep/nanosleep/clock_nanosleep/sleep return at
/// once and each wait is recorded in microseconds.
struct Clock {
    bool virtual_time = false;
    /// When set, only this thread's waits are virtual: other threads of the
    /// process (a fuzzer's watchdog, say) keep sleeping in real time.
    std::thread::id thread{};
    std::uint64_t now_us = 0;
    Recent<std::uint64_t> waits_us;             ///< the last waits, bounded as the card's log is
    std::function<void(std::uint64_t)> on_wait; ///< called after each virtual wait
};
Clock &clock();

/// Loads a JSON scenario into the card (and clock). Returns an error text, empty on success.
std::string load_scenario(const std::string &path, Card &card, Clock &clock);
/// base: the directory that relative file names in the scenario (streams) start from.
std::string load_scenario_text(const std::string &json, Card &card, Clock &clock, const std::string &base = "");

/// One log line: "0x7308 GetTuner len=8 from 01 01 ... -> 0".
std::string format_request(const LoggedRequest &request);

} // namespace sim
