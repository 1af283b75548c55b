// The simulated card's command table and its answer to every request: lengths
// checked, state kept, the request logged and faults injected.
#include "model/card.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <rondel/byte_order.h>

#include "model/tuner.h"

namespace sim {
namespace {

using rondel::get_le16;
using rondel::get_le32;
using rondel::put_le16;
using rondel::put_le32;

using Dir = Direction;

// A code without a row here is unknown to the whole file: direction() gives nullopt for it,
// code_name() "unknown" and answer() -EINVAL before its switch is reached.
struct Entry {
    std::uint16_t code;
    const char *name;
    std::uint32_t length; // exact length, or the largest for WriteFirmData
    Dir dir;
};

// The driver's own view of its commands (kept apart from the library's table
// on purpose: the card is the oracle the library is tested against).
constexpr std::uint32_t firmware_image_size = 8 + sizeof(void *);
// WriteFirmware's length follows the pointer size: 8 + 8 = 16 bytes in a 64-bit build, 12 in a
// 32-bit one. A new Dir::from row needs a case in reply_from(), which otherwise answers -EINVAL; a
// row of another direction without a case in answer() is accepted and does nothing.
const Entry entries[] = {
    {SetTuner, "SetTuner", 20, Dir::to},
    {GetTuner, "GetTuner", 8, Dir::from},
    {SetProgramPID, "SetProgramPID", 12, Dir::to},
    {ReleaseProgramPID, "ReleaseProgramPID", 12, Dir::to},
    {SetAudioPID, "SetAudioPID", 2, Dir::to},
    {SetNetworkPID, "SetNetworkPID", 10, Dir::to},
    {ReleaseNetworkPID, "ReleaseNetworkPID", 10, Dir::to},
    {ReleaseAllNetworkPID, "ReleaseAllNetworkPID", 0, Dir::none},
    {SetIPAddress, "SetIPAddress", 4, Dir::to},
    {GetMACAddress, "GetMACAddress", 6, Dir::from},
    {GetVideoMode, "GetVideoMode", 1, Dir::from},
    {CancelScanProgram, "CancelScanProgram", 0, Dir::none},
    {SetAudioControl, "SetAudioControl", 3, Dir::to},
    {GetAudioControl, "GetAudioControl", 3, Dir::from},
    {GetModifiedTuner, "GetModifiedTuner", 8, Dir::from},
    {SetIPorMACfiltering, "SetIPorMACfiltering", 1, Dir::to},
    {GetFirmwareVersion, "GetFirmwareVersion", 2, Dir::from},
    {GetDriverVersion, "GetDriverVersion", 2, Dir::from},
    {RegisterApp, "RegisterApp", 4, Dir::to},
    {UnRegisterApp, "UnRegisterApp", 4, Dir::to},
    {GetProgramInfo, "GetProgramInfo", 44168, Dir::from},
    {ScanProgram, "ScanProgram", 0, Dir::none},
    {GetScanStatus, "GetScanStatus", 1, Dir::from},
    {ResetBoard, "ResetBoard", 0, Dir::none},
    {RegisterMACAddr, "RegisterMACAddr", 0, Dir::none},
    {StartUpgrade, "StartUpgrade", 0, Dir::none},
    {GetBank, "GetBank", 8, Dir::from},
    {WriteFirmware, "WriteFirmware", firmware_image_size, Dir::to},
    {GetWriteStatus, "GetWriteStatus", 1, Dir::from},
    {WriteFirmData, "WriteFirmData", 10240, Dir::to},
    {WriteFirmEnd, "WriteFirmEnd", 0, Dir::none},
};

const Entry *find(std::uint16_t code) {
    for (const Entry &e : entries)
        if (e.code == code) return &e;
    return nullptr;
}

// WriteFirmData takes a range, 1 to 10240 bytes, so an empty piece is refused. Other commands need
// the exact length: GetTuner with 7 or 9 bytes fails.
bool length_ok(const Entry &e, std::uint32_t length) {
    if (e.code == WriteFirmData) return length >= 1 && length <= e.length;
    return length == e.length;
}

// Copies N bytes without a length to check against; it relies on answer() having matched the
// request's length with the table first.
template <std::size_t N>
std::array<std::uint8_t, N> take(const std::uint8_t *p) {
    std::array<std::uint8_t, N> a{};
    std::memcpy(a.data(), p, N);
    return a;
}

// Takes the next reading of a sequence; the last one stays for later reads.
template <class T>
T next_of(std::deque<T> &sequence, const T &fallback) {
    if (sequence.empty()) return fallback;
    T value = sequence.front();
    // Readings A, B come out as A, B, B and so on, since the last element is not popped. The value
    // is copied before the pop destroys the element.
    if (sequence.size() > 1) sequence.pop_front();
    return value;
}

} // namespace

std::optional<Direction> direction(std::uint16_t code) {
    const Entry *e = find(code);
    if (!e) return std::nullopt;
    return e->dir;
}

bool length_fits(std::uint16_t code, std::uint32_t length) {
    const Entry *e = find(code);
    return e && length_ok(*e, length);
}

const char *code_name(std::uint16_t code) {
    const Entry *e = find(code);
    return e ? e->name : "unknown";
}

std::optional<std::uint16_t> parse_code(const std::string &text) {
    for (const Entry &e : entries)
        if (text == e.name) return e.code;
    char *end = nullptr;
    unsigned long v = std::strtoul(text.c_str(), &end, 0);
    // The cast alone would turn 0x17308 into 0x7308, a known code, so v needs its own range check.
    // Trailing characters, as in "29448x", leave end short of the terminator and are refused.
    if (text.empty() || *end != '\0' || !find(std::uint16_t(v)) || v > 0xFFFF) return std::nullopt;
    return std::uint16_t(v);
}

// The layout is a 4-byte head, 99 program records of 446 bytes (ending at 4 + 99 * 446 = 44158),
// then two 32-bit values at 44160 and 44164, which end at exactly the 44168 bytes GetProgramInfo
// demands.
Bytes build_scan_report(std::uint16_t tsid, std::uint32_t freq, std::uint32_t symbol_rate,
                        const std::vector<ProgramSpec> &programs) {
    constexpr std::size_t program_size = 446, max_entries = 99;
    Bytes b(44168, 0);
    put_le16(&b[0], tsid);
    b[2] = std::uint8_t(programs.size());
    for (std::size_t i = 0; i < std::min(programs.size(), max_entries); ++i) {
        const ProgramSpec &p = programs[i];
        std::size_t at = 4 + i * program_size;
        b[at] = std::uint8_t(p.streams.size());
        // Stream entries take 4 bytes each from offset 2 of the record. With 99 of them the last
        // ends at 2 + 396 = 398, where the program number begins, so the cap keeps them off the
        // fields behind.
        for (std::size_t s = 0; s < std::min(p.streams.size(), max_entries); ++s) {
            put_le16(&b[at + 2 + s * 4], p.streams[s].type);
            put_le16(&b[at + 4 + s * 4], p.streams[s].pid);
        }
        put_le16(&b[at + 398], p.program_number);
        put_le16(&b[at + 400], p.pcr_pid);
        put_le16(&b[at + 404], p.pmt_pid);
        put_le16(&b[at + 406], p.scrambled);
        // 35 bytes from offset 410 end at 445, one short of the record, and the report starts
        // zeroed, so even a cut name keeps a terminating zero.
        std::memcpy(&b[at + 410], p.name.data(), std::min<std::size_t>(p.name.size(), 35));
    }
    put_le32(&b[44160], freq);
    put_le32(&b[44164], symbol_rate);
    return b;
}

// The old state goes as a whole, with planned faults, queued replies, occurrence counts, callbacks
// and the tuner model; whoever needs on_request, on_signal or tuner_model must set them again.
void Card::reset() { *this = Card(); }

// Occurrences count from the last reset, not from this call: once a code has been requested twice,
// a refusal for occurrence 2 no longer takes effect.
void Card::refuse(std::uint16_t code, unsigned occurrence, int error) { refusals_[code][occurrence] = error; }

void Card::signal_after(std::uint16_t code, unsigned occurrence, int signal) { signals_[code][occurrence] = signal; }

// Only reply_from() reads this queue, so a reply queued for a command that sends data to the card
// stays unused.
void Card::queue_reply(std::uint16_t code, Reply reply) { queued_[code].push_back(std::move(reply)); }

std::vector<LoggedRequest> Card::requests(std::uint16_t code) const {
    std::vector<LoggedRequest> out;
    for (const LoggedRequest &r : log)
        if (r.code == code) out.push_back(r);
    return out;
}

// Counts the request, chooses its result, logs it, tells the observer and then delivers a planned
// signal. A planned refusal replaces answer() as a whole, so it changes no card state and uses up
// no queued reply or reading.
int Card::request(std::uint16_t code, std::uint32_t length, void *buffer) {
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    // Counted before the presence test, so requests to an absent card use up occurrences too.
    unsigned occurrence = ++seen_[code];
    int result;
    if (!is_present()) {
        result = -ENODEV;
    } else if (auto r = refusals_.find(code); r != refusals_.end() && r->second.count(occurrence)) {
        result = r->second[occurrence];
    } else {
        result = answer(code, length, bytes);
    }

    LoggedRequest entry{code, length, buffer == nullptr, {}, result};
    const Entry *e = find(code);
    // The buffer is read only when the length fits the table, since a wrong length says nothing
    // about how much memory the caller gave. Data sent to the card is logged even when refused, a
    // reply only when the result is not negative.
    if (bytes && e && e->dir != Dir::none && length_ok(*e, length) && (e->dir == Dir::to || result >= 0))
        entry.payload.assign(bytes, bytes + length);
    log.push_back(entry);
    if (on_request) on_request(log.back());

    // The signal comes last, with the reply in the buffer and the entry in the log, so its handler
    // finds a finished request. Refused requests raise it as well.
    if (auto s = signals_.find(code); s != signals_.end() && s->second.count(occurrence)) {
        if (on_signal) on_signal(s->second[occurrence]);
        else std::raise(s->second[occurrence]);
    }
    return result;
}

// Long on purpose: one case per command the card takes, read best as one switch.
int Card::answer(std::uint16_t code, std::uint32_t length, std::uint8_t *p) {
    const Entry *e = find(code);
    if (!e) return -EINVAL;
    if (!length_ok(*e, length)) return -EINVAL;
    // The order of the checks decides the errno: a wrong length with a null buffer gives -EINVAL,
    // and -EFAULT appears only once code and length fit. The cases below use p without testing it
    // again.
    if (e->dir != Dir::none && !p) return -EFAULT;
    if (e->dir == Dir::from) return reply_from(code, length, p);

    switch (code) {
    case SetTuner:
        tuner_setting = TunerSetting::decode(p);
        if (tuner_model) tuner_model->tuned(*tuner_setting);
        break;
    case SetProgramPID: program = ProgramSelection::decode(p); break;
    // The payload is not compared with the selection: a release clears whatever program is
    // selected and succeeds when there is none.
    case ReleaseProgramPID: program.reset(); break;
    case SetAudioPID: audio_pid = get_le16(p); break;
    // Duplicates are kept, so a PID registered twice takes two releases; each erases the first
    // match only.
    case SetNetworkPID: network_pids.push_back(NetworkPid::decode(p)); break;
    case ReleaseNetworkPID: {
        // The card matches a release by its data PID alone.
        const std::uint16_t pid = NetworkPid::decode(p).pid;
        auto it = std::find_if(network_pids.begin(), network_pids.end(),
                               [&](const NetworkPid &registered) { return registered.pid == pid; });
        if (it == network_pids.end()) return -ENOENT;
        network_pids.erase(it);
        break;
    }
    case ReleaseAllNetworkPID: network_pids.clear(); break;
    case SetIPAddress: ip_address = take<4>(p); break;
    case SetAudioControl: audio_control = take<3>(p); break;
    case SetIPorMACfiltering: filter_mode = p[0]; break;
    case RegisterApp:
        // registered_mode holds the latest registration alone, and a single UnRegisterApp clears
        // it however many came before; the vectors keep the history.
        registered_mode = get_le32(p);
        registrations.push_back(get_le32(p));
        break;
    case UnRegisterApp:
        registered_mode.reset();
        unregistrations.push_back(get_le32(p));
        break;
    case ScanProgram: scanning = true; break;
    case CancelScanProgram:
        ++scan_cancels;
        scanning = false;
        break;
    case ResetBoard:
        ++resets;
        release_firmware(); // the card runs what it has; the image is not kept
        break;
    case RegisterMACAddr: mac_registered = true; break;
    case StartUpgrade:
        upgrade_started = true;
        release_firmware();
        firmware_ended = false;
        break;
    case WriteFirmware: {
        // The image record holds a pointer into the caller's memory at offset 8,
        // read here as the kernel would copy it from user space.
        const std::uint32_t image_length = get_le32(p);
        // Tested before any field changes, so a refused record leaves the earlier state alone and
        // reserves no memory.
        if (image_length > max_firmware_image) return -EINVAL; // more than a bank holds
        firmware_length = image_length;
        firmware_bank = p[4];
        release_firmware();
        firmware_received.reserve(image_length); // the whole image, and never more
        firmware_ended = false;
        break;
    }
    case WriteFirmData: {
        // Data beyond the image is refused, so a client cannot make the card
        // hold more than one image. A record of length 0 gives no bound of
        // its own: the card's largest image bounds it.
        const std::uint32_t image = firmware_length != 0 ? firmware_length : max_firmware_image;
        // min() keeps the unsigned subtraction from wrapping. With an image of 15000 bytes and
        // 10240 received, 4760 are left: a piece of 4761 is refused whole.
        if (length > image - std::min<std::size_t>(image, firmware_received.size())) return -EINVAL;
        firmware_received.insert(firmware_received.end(), p, p + length);
        break;
    }
    case WriteFirmEnd: firmware_ended = true; break;
    default: break;
    }
    return 0;
}

// Expects the length and null checks of answer(). A queued reply wins over the card's state and
// leaves it untouched, so a queued GetScanStatus reply does not end a scan.
int Card::reply_from(std::uint16_t code, std::uint32_t length, std::uint8_t *p) {
    if (auto q = queued_.find(code); q != queued_.end() && !q->second.empty()) {
        Reply r = std::move(q->second.front());
        q->second.pop_front();
        // A reply shorter than the request leaves the rest of the caller's buffer as it was; a
        // longer one is cut.
        if (!r.bytes.empty()) std::memcpy(p, r.bytes.data(), std::min<std::size_t>(r.bytes.size(), length));
        return r.result;
    }
    auto put = [&](const auto &source) {
        if (source.size() != 0) std::memcpy(p, source.data(), std::min<std::size_t>(source.size(), length));
    };
    switch (code) {
    case GetTuner:
    // Both requests draw on one sequence: with readings A, B a GetTuner gives A and the next
    // GetModifiedTuner B.
    case GetModifiedTuner: put(tuner_model ? tuner_model->reading() : next_of(tuner_status, locked_status)); return 0;
    case GetMACAddress: put(mac); return 0;
    case GetVideoMode: p[0] = video_mode; return 0;
    case GetAudioControl: put(audio_control); return 0;
    case GetFirmwareVersion: put(firmware_version); return 0;
    case GetDriverVersion: put(driver_version); return 0;
    case GetScanStatus: {
        // Readings 0, 0, 1 keep a scan running for two requests and end it at the third. Without a
        // scan the answer is 1 and no reading is used up; with no readings given, the first
        // request ends the scan.
        std::uint8_t status = scanning ? next_of(scan_status, std::uint8_t{1}) : 1;
        if (status != 0) scanning = false;
        p[0] = status;
        return 0;
    }
    case GetProgramInfo: {
        // Cleared first, so that whatever a short or empty report does not cover reads as zero.
        std::memset(p, 0, length);
        // A satellite's transponders each carry their own programs.
        const Transponder *tuned = tuner_model ? tuner_model->tuned_transponder() : nullptr;
        put(tuned && !tuned->scan_report.empty() ? tuned->scan_report : scan_report);
        return 0;
    }
    case GetBank: put(bank_report); return 0;
    case GetWriteStatus: {
        Reply r = next_of(write_status, Reply{1, {0}});
        if (!r.bytes.empty()) p[0] = r.bytes[0];
        return r.result;
    }
    default: return -EINVAL;
    }
}

Card &card() {
    static Card the_card;
    return the_card;
}

Clock &clock() {
    static Clock the_clock;
    return the_clock;
}

// A GetVideoMode reply of 0 becomes "0x7311 GetVideoMode len=1 00 -> 0". hex has room for exactly
// a space, two digits and the terminator.
std::string format_request(const LoggedRequest &r) {
    std::string line;
    char head[96];
    std::snprintf(head, sizeof head, "0x%04X %s len=%u%s", unsigned(r.code), code_name(r.code), unsigned(r.length),
                  r.null_buffer ? " null" : "");
    line = head;
    for (std::uint8_t b : r.payload) {
        char hex[4];
        std::snprintf(hex, sizeof hex, " %02x", unsigned(b));
        line += hex;
    }
    line += " -> " + std::to_string(r.result);
    return line;
}

} // namespace sim
