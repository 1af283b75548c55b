// The request table: each card command, the DVB calls it makes, the reply.
#include "bridge.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <utility>

#include <rondel/byte_order.h>

#include "driver/requests.h"

namespace rondel::adapter {
namespace {

// Serves the card's commands by turning them into DVB frontend and demux calls and packing the
// results into the card's byte layouts. Bridge::request checks length and buffer, reopens a
// vanished adapter if it can, then dispatches through one switch. A device call that answers
// -ENODEV reaches check, which closes the open handles but keeps the setting, delivery and data
// PIDs, from which try_restore rebuilds them. Sections travel apart from requests: the caller
// polls filter_descriptors and calls pump, which feeds the decapsulator and so the sink. Automatic
// delivery changes system when the client asks for status, not on a timer.
constexpr std::size_t max_section = 4096;

dtv_property property(std::uint32_t cmd, std::uint32_t data = 0) {
    dtv_property p{};
    p.cmd = cmd;
    p.u.data = data;
    return p;
}

// The intermediate frequency the tuner sees: the downlink minus the
// oscillator (or the other way round under a C band LNB, whose oscillator
// lies above).
std::uint32_t intermediate_khz(const TunerSetting &s) {
    // Both values are unsigned, so the smaller is taken from the larger to keep the difference
    // from wrapping. A downlink of 11778000 with an oscillator of 10600000 gives 1178000; 3840000
    // with 5150000 gives 1310000.
    return s.downlink_frequency >= s.local_oscillator ? s.downlink_frequency - s.local_oscillator
                                                      : s.local_oscillator - s.downlink_frequency;
}

// A statistic of a DVBv5 reading: its first layer's value when it has one.
const dtv_stats *first_stat(const dtv_property &p) {
    // A driver may answer with no layers or with a layer marked not available; both count as no
    // statistic, which lets callers turn to another source. The pointer reaches into p and is good
    // only while p lives.
    if (p.u.st.len == 0 || p.u.st.stat[0].scale == FE_SCALE_NOT_AVAILABLE) return nullptr;
    return &p.u.st.stat[0];
}

std::optional<FrontendReading::BitCounts> bit_counts(const dtv_property &errors, const dtv_property &total) {
    const dtv_stats *e = first_stat(errors), *t = first_stat(total);
    if (!e || !t || e->scale != FE_SCALE_COUNTER || t->scale != FE_SCALE_COUNTER) return std::nullopt;
    return FrontendReading::BitCounts{e->uvalue, t->uvalue};
}

std::optional<double> count_ratio(const std::optional<FrontendReading::BitCounts> &c) {
    // With a total of 0 nothing has been counted yet, and there is no rate to give. 5 errors in
    // 1000000 bits give 0.000005.
    if (!c || c->total == 0) return std::nullopt;
    return double(c->errors) / double(c->total);
}

// A decibel figure as the reply's signed 32 bits, held at its ends.
std::uint32_t milli_s32(std::int64_t v) {
    // Clamping before narrowing keeps an outsized 64-bit value from wrapping to the other sign.
    // The unsigned cast keeps the two's complement bits: -45200 (-45.2 dBm) becomes 0xFFFF4F70.
    return std::uint32_t(std::int32_t(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX)));
}

// Maps low..high linearly onto 0..255; the ends return early, so the rounded result fits a byte.
// With -90 and -10 as the ends, -50 gives 40 * 255 / 80 = 127.5, rounded to 128.
std::uint8_t scale_to_byte(double value, double low, double high) {
    if (value <= low) return 0;
    if (value >= high) return 255;
    return std::uint8_t(std::lround((value - low) * 255.0 / (high - low)));
}

} // namespace

std::array<std::uint8_t, 6> adapter_mac(unsigned adapter, unsigned frontend) {
    return {0x02, 0x52, 0x4F, 0x00, std::uint8_t(adapter & 0xFF), std::uint8_t(frontend & 0xFF)};
}

std::array<std::uint8_t, 8> status_record(const FrontendReading &r, bool settling) {
    // Starting from zero settles the missing cases: a FEC rate that neither branch below matches,
    // such as 3/5, stays 0, and so do the AGC byte without a reading and the error bytes without
    // an error rate.
    std::array<std::uint8_t, 8> out{};
    out[0] = (r.status & FE_HAS_SIGNAL) ? 1 : 0;
    out[1] = (r.status & FE_HAS_CARRIER) ? 1 : 0;
    out[2] = (r.status & FE_HAS_VITERBI) ? 1 : 0;
    out[3] = (r.status & FE_HAS_SYNC) && (r.status & FE_HAS_LOCK) ? 1 : 0;
    // The card's rate n means n/(n+1): FEC_1_2 to FEC_8_9 are 1 to 8, FEC_9_10 is 9.
    if (r.fec && *r.fec >= FEC_1_2 && *r.fec <= FEC_8_9) out[4] = *r.fec;
    else if (r.fec && *r.fec == FEC_9_10) out[4] = 9;
    // The AGC byte grows with the signal: -90 dBm to -10 dBm, else the
    // relative scale's high byte; without a strength, the carrier to noise
    // ratio (0 to 20 dB, or its relative scale).
    if (r.strength_dbm_milli) out[5] = scale_to_byte(double(*r.strength_dbm_milli) / 1000.0, -90.0, -10.0);
    else if (r.strength_relative) out[5] = std::uint8_t(*r.strength_relative >> 8);
    else if (r.cnr_db_milli) out[5] = scale_to_byte(double(*r.cnr_db_milli) / 1000.0, 0.0, 20.0);
    else if (r.cnr_relative) out[5] = std::uint8_t(*r.cnr_relative >> 8);
    // A measured count cannot be mistaken for this 255/255 marker: the largest one is 8191 << 3 =
    // 0xFFF8, whose low byte is 248.
    if (settling && !(r.status & FE_HAS_LOCK)) {
        out[6] = out[7] = 255; // not measured yet: the lock test samples on
        return out;
    }
    // The card's raw error bytes: a 13-bit count of errors per 2^18 bits in
    // the top bits of Error1:Error2 (the library decodes them). A rate above
    // none but below half a step still counts one: errors are never shown as none.
    if (r.bit_error_rate && *r.bit_error_rate > 0) {
        // 262144 is 2^18. A rate of 0.001 gives 262.144, rounded to 262; shifted left by 3 that is
        // 2096 or 0x0830, sent as 0x08 and 0x30. The upper bound, 8191, is the largest 13-bit
        // value, so the shifted count stays within 16 bits.
        const long count = std::clamp<long>(std::lround(std::min(*r.bit_error_rate, 1.0) * 262144.0), 1, 8191);
        const auto raw = std::uint16_t(count << 3);
        out[6] = std::uint8_t(raw >> 8);
        out[7] = std::uint8_t(raw & 0xFF);
    }
    return out;
}

static_assert(figures::size == 64, "the reply figures_record writes");

// An absent figure leaves its field zero and its bit in the present mask clear, so a reader must
// test the bit before the value: a measured 0 and a missing figure have the same field bytes.
std::array<std::uint8_t, 64> figures_record(const FrontendReading &r) {
    std::array<std::uint8_t, 64> out{};
    std::uint8_t *p = out.data();
    std::uint32_t present = 0;
    if (r.strength_dbm_milli) {
        present |= VARO_FIGURE_STRENGTH;
        put_le32(p + figures::at_strength, milli_s32(*r.strength_dbm_milli));
    }
    if (r.cnr_db_milli) {
        present |= VARO_FIGURE_CNR;
        put_le32(p + figures::at_cnr, milli_s32(*r.cnr_db_milli));
    }
    if (r.pre_bits) {
        present |= VARO_FIGURE_PRE_BITS;
        put_le64(p + figures::at_pre_errors, r.pre_bits->errors);
        put_le64(p + figures::at_pre_total, r.pre_bits->total);
    }
    if (r.post_bits) {
        present |= VARO_FIGURE_POST_BITS;
        put_le64(p + figures::at_post_errors, r.post_bits->errors);
        put_le64(p + figures::at_post_total, r.post_bits->total);
    }
    if (r.error_blocks) {
        present |= VARO_FIGURE_UNCORRECTED;
        put_le64(p + figures::at_uncorrected, *r.error_blocks);
    }
    put_le32(p + figures::at_present, present);
    return out;
}

// The device is kept by reference and must outlive the bridge. The configured MAC goes into the
// filter settings before apply_filter hands them to the decapsulator, so it is in place before the
// first section is fed.
Bridge::Bridge(Device &device, Options options, data::Decapsulator::Sink sink)
    : device_(device), options_(std::move(options)), decap_(std::move(sink)) {
    filter_.mac = options_.mac;
    apply_filter();
}

std::optional<std::uint32_t> pls_root_to_gold(std::uint32_t root) {
    // The x sequence of the scrambling generator (ETSI EN 302 307-1, 5.5.4):
    // the state after n steps from 1 is the root code of gold code n.
    std::uint32_t x = 1;
    // Steps the generator until its state equals root, and the step count is the gold code: root 1
    // gives 0, root 0x20000 gives 1, root 0x10000 gives 2. An 18-bit register has 2^18 - 1 nonzero
    // states, hence the bound. Zero is not among them, so root 0 runs the loop out and yields
    // nothing.
    for (std::uint32_t gold = 0; gold < 0x3FFFF; ++gold) {
        if (x == root) return gold;
        x = (((x ^ (x >> 7)) & 1) << 17) | (x >> 1);
    }
    return std::nullopt;
}

std::optional<DeliveryRequest> DeliveryRequest::decode(const std::uint8_t *p) {
    const std::uint8_t system = p[0], modulation = p[1], mode = p[2], reserved = p[3];
    const std::uint32_t stream = get_le32(p + 4), code = get_le32(p + 8);
    if (system > 1 || modulation > 4 || mode > 1 || reserved != 0) return std::nullopt;
    if (stream > 255 && stream != 0xFFFFFFFFu) return std::nullopt;
    if (code > 262143) return std::nullopt;
    DeliveryRequest d;
    d.system = system == 1 ? SYS_DVBS2 : SYS_DVBS;
    // Entry 0 is a filler, since modulation 0 leaves the field unset. The range test above keeps
    // the index within these five entries.
    static constexpr fe_modulation_t modulations[] = {QPSK, QPSK, PSK_8, APSK_16, APSK_32};
    if (modulation != 0) d.modulation = modulations[modulation];
    if (stream != 0xFFFFFFFFu) d.stream_id = stream;
    // Code 0 (root or gold) is the default sequence: nothing to ask for.
    if (code != 0) {
        d.pls_gold = mode == 1 ? std::optional<std::uint32_t>(code) : pls_root_to_gold(code);
        if (!d.pls_gold) return std::nullopt;
    }
    return d;
}

Bridge::~Bridge() {
    search_.reset();
    for (auto &[pid, handle] : filters_) device_.close_filter(handle);
}

// Returns the result unchanged, so callers can test it in place. The first -ENODEV closes what is
// open and clears present_, which keeps later ones from repeating the work. setting_, delivery_
// and pids_ survive for try_restore; a running search is lost. Because filters_ is emptied here, a
// loop over filters_ must not call check.
int Bridge::check(int result) {
    if (result == -ENODEV && present_) {
        present_ = false;
        for (auto &[pid, handle] : filters_) device_.close_filter(handle);
        filters_.clear();
        search_.reset();
        device_.close_frontend();
    }
    return result;
}

bool Bridge::try_restore() {
    if (present_) return true;
    if (device_.open_frontend() != 0) return false;
    // Set before the calls below, because check reacts to -ENODEV only while present_ is true: an
    // adapter that goes again during the restore is then closed again.
    present_ = true;
    // What the card was told before the adapter went: tuning, then data PIDs.
    next_delivery_ = delivery_;
    // tune takes its delivery from next_delivery_, which is why the kept one is put back there
    // first. A failure other than -ENODEV does not stop the restore: the adapter counts as present
    // and the PIDs are still opened.
    if (setting_ && tune(*setting_) == -ENODEV) return false;
    for (const DataPid &p : pids_)
        if (p.encapsulation == data::encapsulation_mpe && !filters_.count(p.pid) && open_filter(p.pid) == -ENODEV)
            return false;
    return present_;
}

// Long on purpose: the whole table in one switch, read as the card's answer to each command.
int Bridge::request(std::uint16_t code, std::uint32_t length, std::uint8_t *p) {
    const Command *c = find_command(code);
    if (!c || !length_fits(*c, length)) return -EINVAL;
    // Commands without a payload may come with no buffer. The length was tested just before, so
    // the cases below can read and write p without checks of their own.
    if (c->direction != Direction::none && !p) return -EFAULT;
    if (!present_ && !try_restore()) return -ENODEV;

    switch (code) {
    case cmd::SetTuner.code: {
        const TunerSetting s = TunerSetting::decode(p);
        const int r = tune(s);
        // Kept only after a successful tune, so a refused setting does not become the one that
        // try_restore and the search use.
        if (r == 0) setting_ = s;
        return r;
    }
    case cmd::SetDelivery.code: {
        const auto d = DeliveryRequest::decode(p);
        if (!d) return -EINVAL;
        // Nothing goes to the frontend yet: the delivery waits for the next SetTuner. A second one
        // before that replaces the first.
        next_delivery_ = d;
        return 0;
    }
    case cmd::GetTuner.code:
    case cmd::GetModifiedTuner.code: return read_status(p);
    case cmd::GetSignalFigures.code: {
        int error = 0;
        const FrontendReading reading = read_frontend(error);
        if (error != 0) return error;
        const auto bytes = figures_record(reading);
        std::memcpy(p, bytes.data(), bytes.size());
        return 0;
    }
    case cmd::SetNetworkPID.code: return add_pid({get_le16(p), get_le16(p + 2)});
    case cmd::ReleaseNetworkPID.code: {
        // Matched by the data PID alone, as the card matches it.
        const std::uint16_t pid = get_le16(p);
        auto it = std::find_if(pids_.begin(), pids_.end(), [&](const DataPid &d) { return d.pid == pid; });
        if (it == pids_.end()) return -ENOENT;
        pids_.erase(it);
        // A PID may have been added more than once, and one entry goes per release. After two
        // adds, the first release leaves an entry and its filter in place; the second closes the
        // filter and tells the decapsulator.
        if (std::none_of(pids_.begin(), pids_.end(), [&](const DataPid &d) { return d.pid == pid; })) {
            close_filter(pid);
            decap_.remove_pid(pid);
        }
        return 0;
    }
    case cmd::ReleaseAllNetworkPID.code:
        for (auto &[pid, handle] : filters_) device_.close_filter(handle);
        filters_.clear();
        pids_.clear();
        decap_.remove_all();
        return 0;
    case cmd::SetIPAddress.code:
        std::memcpy(filter_.ip.data(), p, 4);
        apply_filter();
        return 0;
    case cmd::SetIPorMACfiltering.code:
        filter_.mode = p[0];
        apply_filter();
        return 0;
    case cmd::GetMACAddress.code: std::memcpy(p, options_.mac.data(), 6); return 0;
    case cmd::RegisterMACAddr.code: mac_registered_ = true; return 0;
    case cmd::RegisterApp.code: registered_mode_ = get_le32(p); return 0;
    case cmd::UnRegisterApp.code: registered_mode_.reset(); return 0;
    case cmd::GetFirmwareVersion.code: {
        // The adapter's "firmware" is the kernel's DVB API: its version, major.minor.
        std::vector<dtv_property> props{property(DTV_API_VERSION)};
        const int r = check(device_.get_properties(props));
        if (r != 0) return r;
        // The API version comes as major << 8 | minor, so 0x050B is answered as 5 and 11.
        p[0] = std::uint8_t(props[0].u.data >> 8);
        p[1] = std::uint8_t(props[0].u.data & 0xFF);
        return 0;
    }
    case cmd::GetDriverVersion.code: std::memcpy(p, options_.driver_version.data(), 2); return 0;
    case cmd::ScanProgram.code: return start_search();
    case cmd::CancelScanProgram.code:
        if (search_) search_->cancel();
        return 0;
    case cmd::GetScanStatus.code:
        // 0 while the tables are read; any other value ends the library's wait.
        pump_search();
        // pump_search can find the adapter gone, and check then drops the search. Without this
        // test that would look like a finished scan.
        if (!present_) return -ENODEV;
        p[0] = searching() ? 0 : 1;
        return 0;
    case cmd::GetProgramInfo.code: {
        const ScanReport report = search_ ? search_->report() : ScanReport(scan_report_size, 0);
        std::memcpy(p, report.data(), report.size());
        return 0;
    }
    // A DVB adapter has no decoder, no firmware to write and no board to reset.
    case cmd::SetProgramPID.code:
    case cmd::ReleaseProgramPID.code:
    case cmd::SetAudioPID.code:
    case cmd::SetAudioControl.code:
    case cmd::GetAudioControl.code:
    case cmd::GetVideoMode.code:
    case cmd::ResetBoard.code:
    case cmd::StartUpgrade.code:
    case cmd::GetBank.code:
    case cmd::WriteFirmware.code:
    case cmd::GetWriteStatus.code:
    case cmd::WriteFirmData.code:
    case cmd::WriteFirmEnd.code: return -EOPNOTSUPP;
    default: return -EINVAL;
    }
}

int Bridge::tune(const TunerSetting &s) {
    // Checked before the first device call, so a bad setting leaves the LNB and switch as they
    // were. Tone 0 sends no burst, 1 and 2 choose between A and B; port 0 means no committed
    // switch command.
    if (s.tone > 2 || s.diseqc_port > 4) return -EINVAL;
    system_locked_ = false;
    const bool vertical = s.polarization == 1, high = s.band == 1;
    // The switch listens with the tone off; voltage first, as the LNB needs its supply.
    if (int r = check(device_.set_tone(SEC_TONE_OFF)); r != 0) return r;
    if (int r = check(device_.set_voltage(s.power != 1 ? SEC_VOLTAGE_OFF
                                          : vertical   ? SEC_VOLTAGE_13
                                                       : SEC_VOLTAGE_18));
        r != 0)
        return r;
    if (s.power == 1 && s.diseqc_port != 0) {
        // Committed switch: framing E0 (no reply), any switch 10, write N0 38;
        // input (port - 1) in bits 3-2, horizontal bit 1, high band bit 0.
        dvb_diseqc_master_cmd c{};
        c.msg_len = 4;
        c.msg[0] = 0xE0;
        c.msg[1] = 0x10;
        c.msg[2] = 0x38;
        // Port 3, vertical, high band gives 0xF0 | 8 | 0 | 1 = 0xF9; port 1, horizontal, low band
        // gives 0xF2.
        c.msg[3] = std::uint8_t(0xF0 | (s.diseqc_port - 1) << 2 | (vertical ? 0 : 2) | (high ? 1 : 0));
        if (int r = check(device_.send_diseqc(c)); r != 0) return r;
    }
    if (s.power == 1 && s.tone != 0)
        if (int r = check(device_.send_burst(s.tone == 1 ? SEC_MINI_A : SEC_MINI_B)); r != 0) return r;
    // The continuous tone selects the LNB's high band. It starts after the switch messages because
    // they are sent on the same 22 kHz carrier and would be garbled by it.
    if (int r = check(device_.set_tone(s.power == 1 && high ? SEC_TONE_ON : SEC_TONE_OFF)); r != 0) return r;

    // A delivery given for this setting is tuned as given, and only so.
    delivery_ = std::exchange(next_delivery_, std::nullopt);
    if (delivery_) {
        const int r = tune_system(s, delivery_->system);
        // tuned_at_ marks the start of the setting, system_since_ that of the current system. They
        // begin equal, and read_status moves only system_since_ when it changes system.
        if (r == 0) tuned_at_ = system_since_ = options_.now();
        return r;
    }
    int r = -EINVAL;
    switch (options_.delivery) {
    case Delivery::dvbs: r = tune_system(s, SYS_DVBS); break;
    case Delivery::dvbs2: r = tune_system(s, SYS_DVBS2); break;
    case Delivery::automatic:
        // DVB-S2 first; a frontend that does not know it is tuned as DVB-S.
        r = tune_system(s, SYS_DVBS2);
        if (r != 0 && r != -ENODEV) r = tune_system(s, SYS_DVBS);
        break;
    }
    if (r == 0) tuned_at_ = system_since_ = options_.now();
    return r;
}

int Bridge::tune_system(const TunerSetting &s, fe_delivery_system_t system) {
    // DTV_CLEAR comes first to drop what an earlier tuning left set, and DTV_TUNE must come last,
    // as it starts the tuning with the properties before it. The symbol rate is scaled by 1000:
    // 27500 goes out as 27500000.
    std::vector<dtv_property> props{property(DTV_CLEAR),
                                    property(DTV_DELIVERY_SYSTEM, system),
                                    property(DTV_FREQUENCY, intermediate_khz(s)),
                                    property(DTV_SYMBOL_RATE, s.symbol_rate * 1000),
                                    property(DTV_INNER_FEC, FEC_AUTO),
                                    property(DTV_INVERSION, INVERSION_AUTO)};
    // DVB-S is tuned as QPSK whatever the delivery says; its modulation, stream and scrambling
    // code are passed on for DVB-S2 alone.
    if (system == SYS_DVBS) props.push_back(property(DTV_MODULATION, QPSK));
    else {
        props.push_back(property(DTV_ROLLOFF, ROLLOFF_AUTO));
        props.push_back(property(DTV_PILOT, PILOT_AUTO));
        delivery_properties(props);
    }
    props.push_back(property(DTV_TUNE));
    const int r = check(device_.set_properties(props));
    if (r == 0) system_ = system;
    return r;
}

void Bridge::delivery_properties(std::vector<dtv_property> &props) const {
    if (!delivery_) return;
    if (delivery_->modulation) props.push_back(property(DTV_MODULATION, *delivery_->modulation));
    if (delivery_->stream_id) props.push_back(property(DTV_STREAM_ID, *delivery_->stream_id));
    if (delivery_->pls_gold) props.push_back(property(DTV_SCRAMBLING_SEQUENCE_INDEX, *delivery_->pls_gold));
}

FrontendReading Bridge::read_frontend(int &error) {
    FrontendReading reading;
    error = check(device_.read_status(reading.status));
    if (error != 0) return reading;
    // The answers are read by position: 0 FEC, 1 strength, 2 carrier to noise, 3 and 4 the pre
    // counts, 5 and 6 the post counts, 7 error blocks. A property inserted in the middle shifts
    // the indexes used below.
    std::vector<dtv_property> props{property(DTV_INNER_FEC),
                                    property(DTV_STAT_SIGNAL_STRENGTH),
                                    property(DTV_STAT_CNR),
                                    property(DTV_STAT_PRE_ERROR_BIT_COUNT),
                                    property(DTV_STAT_PRE_TOTAL_BIT_COUNT),
                                    property(DTV_STAT_POST_ERROR_BIT_COUNT),
                                    property(DTV_STAT_POST_TOTAL_BIT_COUNT),
                                    property(DTV_STAT_ERROR_BLOCK_COUNT)};
    const int got = check(device_.get_properties(props));
    // Other failures of this call are tolerated: no v5 figure is filled in, and the older readings
    // further down are tried instead.
    if (got == -ENODEV) {
        error = got;
        return reading;
    }
    if (got == 0) {
        if (reading.status & FE_HAS_LOCK) reading.fec = std::uint8_t(props[0].u.data);
        if (const dtv_stats *s = first_stat(props[1])) {
            if (s->scale == FE_SCALE_DECIBEL) reading.strength_dbm_milli = s->svalue;
            else if (s->scale == FE_SCALE_RELATIVE) reading.strength_relative = std::uint16_t(s->uvalue);
        }
        if (const dtv_stats *s = first_stat(props[2])) {
            if (s->scale == FE_SCALE_DECIBEL) reading.cnr_db_milli = s->svalue;
            else if (s->scale == FE_SCALE_RELATIVE) reading.cnr_relative = std::uint16_t(s->uvalue);
        }
        reading.pre_bits = bit_counts(props[3], props[4]);
        reading.post_bits = bit_counts(props[5], props[6]);
        reading.bit_error_rate = count_ratio(reading.pre_bits);
        // The pre counts are preferred; the post counts step in when the driver gives no such pair
        // or its total is still 0.
        if (!reading.bit_error_rate) reading.bit_error_rate = count_ratio(reading.post_bits);
        if (const dtv_stats *s = first_stat(props[7]); s && s->scale == FE_SCALE_COUNTER)
            reading.error_blocks = s->uvalue;
    }
    // The version 3 readings where the driver gives no DVBv5 statistic.
    if (!reading.strength_dbm_milli && !reading.strength_relative) {
        std::uint16_t v = 0;
        if (check(device_.read_signal_strength(v)) == 0) reading.strength_relative = v;
    }
    if (!reading.cnr_db_milli && !reading.cnr_relative) {
        std::uint16_t v = 0;
        if (check(device_.read_snr(v)) == 0) reading.cnr_relative = v;
    }
    if (!reading.bit_error_rate) {
        std::uint32_t v = 0;
        if (check(device_.read_ber(v)) == 0) reading.bit_error_rate = double(v) * 1e-8;
    }
    if (!reading.error_blocks) {
        std::uint32_t v = 0;
        if (check(device_.read_uncorrected_blocks(v)) == 0) reading.error_blocks = v;
    }
    // The fallback calls above test for success alone, so an adapter that vanished during one of
    // them shows here, through the flag that check cleared.
    if (!present_) error = -ENODEV;
    return reading;
}

int Bridge::read_status(std::uint8_t *record) {
    int error = 0;
    FrontendReading reading = read_frontend(error);
    if (error != 0) return error;
    const auto now = options_.now();
    bool settling = false;
    if (reading.status & FE_HAS_LOCK) system_locked_ = true;
    if (setting_ && !(reading.status & FE_HAS_LOCK)) {
        // Automatic delivery: the other system once this one had its time,
        // unless this one has locked here.
        if (options_.delivery == Delivery::automatic && !delivery_ && !system_locked_ &&
            now - system_since_ >= options_.settle) {
            const fe_delivery_system_t other = system_ == SYS_DVBS2 ? SYS_DVBS : SYS_DVBS2;
            // Only a tuning the frontend accepted restarts the clock; a refused one is tried again
            // at the next status request without lock.
            if (tune_system(*setting_, other) == 0) system_since_ = now;
            if (!present_) return -ENODEV;
        }
        // Both systems get a turn before the status says not locked: with the default settle of
        // 1500 ms that is 3000 ms from tuned_at_, against 1500 ms when the system is fixed.
        const int systems = options_.delivery == Delivery::automatic && !delivery_ ? 2 : 1;
        settling = now - tuned_at_ < options_.settle * systems;
    }
    // state_json reads this copy, so its lock and error blocks are as old as the last status
    // request.
    last_reading_ = reading;
    const auto bytes = status_record(reading, settling);
    std::memcpy(record, bytes.data(), bytes.size());
    return 0;
}

int Bridge::add_pid(const DataPid &pid) {
    if (pid.pid > 0x1FFF) return -EINVAL;
    // The filter opens before the PID is recorded, so a failed open leaves no half-added entry.
    // Encapsulations other than MPE are recorded without a section filter, and a PID that already
    // has a filter shares it.
    if (pid.encapsulation == data::encapsulation_mpe && !filters_.count(pid.pid))
        if (int r = open_filter(pid.pid); r < 0) return r;
    pids_.push_back(pid);
    decap_.add_pid(pid.pid, pid.encapsulation);
    return 0;
}

int Bridge::open_filter(std::uint16_t pid) {
    const int handle = check(device_.open_section_filter(pid, data::datagram_table_id));
    if (handle < 0) return handle;
    filters_[pid] = handle;
    return 0;
}

void Bridge::close_filter(std::uint16_t pid) {
    auto it = filters_.find(pid);
    if (it == filters_.end()) return;
    device_.close_filter(it->second);
    filters_.erase(it);
}

void Bridge::apply_filter() { decap_.set_filter(filter_); }

int Bridge::start_search() {
    search_.reset(); // a new scan ends the one before
    fe_status_t status{};
    const int r = check(device_.read_status(status));
    if (r == -ENODEV) return r;
    // Off any signal the card ends its scan at once with an empty report.
    if (r != 0 || !setting_ || !(status & FE_HAS_LOCK)) {
        search_ = std::make_unique<Search>(device_);
        return 0;
    }
    search_ = std::make_unique<Search>(device_, options_.now() + options_.search_time, setting_->downlink_frequency,
                                       setting_->symbol_rate);
    pump_search();
    return present_ ? 0 : -ENODEV;
}

void Bridge::pump_search() {
    if (!searching()) return;
    // The search's own pump has returned by the time check runs, so check may destroy the search
    // on -ENODEV.
    check(search_->pump(options_.now()));
}

std::vector<int> Bridge::search_descriptors() const {
    return searching() ? search_->descriptors() : std::vector<int>{};
}

void Bridge::pump(std::uint16_t pid) {
    std::uint8_t section[max_section];
    for (;;) {
        // The caller's list of PIDs can be older than filters_, so a PID without a filter is
        // passed over.
        auto it = filters_.find(pid);
        if (it == filters_.end()) return;
        const long n = device_.read_section(it->second, section, sizeof section);
        if (n == -EAGAIN || n == 0) return;
        if (n < 0) {
            // An overflow loses sections but not the filter; a vanished adapter loses both.
            if (check(int(n)) == -ENODEV) return;
            if (n == -EOVERFLOW) continue;
            return;
        }
        decap_.feed_section(pid, section, std::size_t(n));
    }
}

std::map<std::uint16_t, int> Bridge::filter_descriptors() const {
    std::map<std::uint16_t, int> out;
    for (const auto &[pid, handle] : filters_) out[pid] = device_.poll_descriptor(handle);
    return out;
}

std::string Bridge::state_json() const {
    std::string s = "{\"present\":";
    s += present_ ? "true" : "false";
    s += ",\"registered\":" + (registered_mode_ ? std::to_string(*registered_mode_) : std::string("null"));
    s += ",\"locked\":";
    s += (last_reading_.status & FE_HAS_LOCK) ? "true" : "false";
    s += ",\"delivery_system\":\"";
    // Before the first tuning this shows the starting value of system_, DVB-S2.
    s += system_ == SYS_DVBS ? "DVB-S" : "DVB-S2";
    s += "\",\"error_blocks\":" +
         (last_reading_.error_blocks ? std::to_string(*last_reading_.error_blocks) : std::string("null"));
    s += ",\"pids\":[";
    bool first = true;
    for (const data::PidStatus &p : decap_.status()) {
        if (!first) s += ',';
        first = false;
        s += "{\"pid\":" + std::to_string(p.pid) + ",\"encapsulation\":" + std::to_string(p.encapsulation) +
             ",\"sections\":" + std::to_string(p.counters.sections);
        for (const auto &[name, value] : data::counter_fields(p.counters))
            s += ",\"" + std::string(name) + "\":" + std::to_string(value);
        s += '}';
    }
    s += "]}";
    return s;
}

} // namespace rondel::adapter
