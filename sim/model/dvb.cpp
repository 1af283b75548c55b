// The DVB adapter's frontend on the satellite model, answering as the
// kernel's dvb_frontend does (its checks, its errno values).
#include "model/dvb.h"

#include <fcntl.h>
#include <linux/dvb/version.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "data/crc32.h"

namespace sim::dvb {

namespace {

// A plain unsigned a - b would wrap when b is larger: 5 - 7 gives 4294967294 instead of 2.
std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

// The ISI and the PLS code a DTV_STREAM_ID carries: the older multistream
// convention packs the code (and its mode) above the ISI.
std::uint32_t stream_isi(std::uint32_t id) { return id & 0xFF; }
// Takes the 18 bits from bit 8 up: an id of 0x00012305 holds ISI 0x05 and code 0x123. Whatever
// sits above bit 25 is dropped and plays no part in the match.
std::uint32_t stream_pls(std::uint32_t id) { return (id >> 8) & 0x3FFFF; }

// Bytes missing from a short argument stay zero in the result, and surplus ones are ignored.
template <typename T>
T from_bytes(const Bytes &arg) {
    T v{};
    std::memcpy(&v, arg.data(), std::min(sizeof v, arg.size()));
    return v;
}
// An enum field of the kernel's structures set to a value it may not name.
template <typename E>
void set_raw(E &field, std::uint32_t v) {
    // Equal sizes let the memcpy fill the whole field and nothing beyond it.
    static_assert(sizeof field == sizeof v);
    std::memcpy(&field, &v, sizeof v);
}

// The reply takes the size of T whatever size the argument came in, so the type named at the call
// sets its width: give<std::uint16_t> answers with 2 bytes.
template <typename T>
void give(Bytes &arg, const T &v) {
    arg.resize(sizeof v);
    std::memcpy(arg.data(), &v, sizeof v);
}

// The properties a program may set (the kernel's dtv_property_process_set);
// the rest are read-only or unknown.
bool settable(std::uint32_t cmd) {
    // The list is wider than what set_property() stores: the terrestrial and cable properties pass
    // here and are then accepted without effect.
    switch (cmd) {
    case DTV_CLEAR:
    case DTV_TUNE:
    case DTV_FREQUENCY:
    case DTV_MODULATION:
    case DTV_BANDWIDTH_HZ:
    case DTV_INVERSION:
    case DTV_SYMBOL_RATE:
    case DTV_INNER_FEC:
    case DTV_PILOT:
    case DTV_ROLLOFF:
    case DTV_DELIVERY_SYSTEM:
    case DTV_VOLTAGE:
    case DTV_TONE:
    case DTV_CODE_RATE_HP:
    case DTV_CODE_RATE_LP:
    case DTV_GUARD_INTERVAL:
    case DTV_TRANSMISSION_MODE:
    case DTV_HIERARCHY:
    case DTV_INTERLEAVING:
    case DTV_STREAM_ID:
    case DTV_SCRAMBLING_SEQUENCE_INDEX:
    case DTV_LNA: return true;
    default: return false;
    }
}

// dtv_stats holds its value in a union, signed for decibels and unsigned otherwise, and scale
// tells the reader which. Decibels are in thousandths: -90000 means -90 dBm.
dtv_stats stat(std::uint8_t scale, std::int64_t value) {
    dtv_stats s{};
    s.scale = scale;
    if (scale == FE_SCALE_DECIBEL) s.svalue = value;
    else s.uvalue = std::uint64_t(value);
    return s;
}

} // namespace

// Returns the first transponder, in list order, that fits the tuning in downlink, symbol rate,
// polarization, delivery system and, where it has one, stream. With an empty list any tuning under
// LNB power receives any. The result points into transponders or at any, so it is valid only as
// long as they are.
const Transponder *receive(const std::vector<Transponder> &transponders, const Tuning &t, fe_sec_voltage voltage,
                           fe_sec_tone_mode tone, const Transponder &any, const Lnb &lnb) {
    if (voltage != SEC_VOLTAGE_13 && voltage != SEC_VOLTAGE_18) return nullptr; // no LNB power: no signal
    if (transponders.empty()) return &any;
    // The tuning names the intermediate frequency, so the LNB's oscillator is added back: 1236000
    // kHz with an oscillator at 9750000 means a downlink of 10986000 kHz. The tone selects the
    // high oscillator.
    const std::uint32_t downlink = t.frequency_khz + (tone == SEC_TONE_ON ? lnb.high_khz : lnb.low_khz);
    // 13 V selects vertical polarization and 18 V horizontal; the first check has left only these
    // two.
    const bool vertical = voltage == SEC_VOLTAGE_13;
    for (const Transponder &tp : transponders) {
        // The transponder's rate is in thousands of symbols per second, the tuning's in single
        // ones: 27500 becomes 27500000. Each percent of tolerance is then 275000, and the floor of
        // 1000 keeps very low rates from needing a near exact match.
        const std::uint32_t rate = tp.symbol_rate * 1000;
        const std::uint32_t rate_tolerance =
            std::max<std::uint32_t>(1000, rate / 100 * TimedTuner::symbol_rate_tolerance_percent);
        if (distance(downlink, tp.downlink_frequency) > TimedTuner::frequency_tolerance_khz ||
            distance(t.symbol_rate, rate) > rate_tolerance || vertical != tp.vertical)
            continue;
        if ((t.delivery == SYS_DVBS2) != tp.dvbs2) continue;
        // A transponder without a stream id ignores the tuning's; one that has an id is missed by
        // a tuning that names none.
        if (tp.stream_id) {
            if (t.stream_id == NO_STREAM_ID_FILTER || stream_isi(t.stream_id) != *tp.stream_id) continue;
            // libdvbv5 1.22 drops a tuning file's PLS_CODE: none given
            // (0) is taken as the transponder's own, a wrong one misses.
            const std::uint32_t pls = t.scrambling_index ? t.scrambling_index : stream_pls(t.stream_id);
            // The code packed into the stream id counts only when the tuning's own scrambling
            // index is 0.
            if (pls != 0 && pls != tp.pls_code) continue;
        }
        return &tp;
    }
    return nullptr;
}

// Combines the last accepted tuning with the present tone, so switching the tone moves the result
// without a new tuning. It must stay the same sum as in receive().
std::uint32_t Frontend::downlink_khz() const {
    return tuned_.frequency_khz + (tone_ == SEC_TONE_ON ? lnb_.high_khz : lnb_.low_khz);
}

// Losing the signal drops reception at once. Its return goes through relock(), which finds
// receiving_ empty and so starts the lock time afresh.
void Frontend::set_signal(bool present) {
    signal_ = present;
    if (present) relock();
    else receiving_ = nullptr;
}

// Gives what is received once lock_time has passed, else nullptr: with 500 ms a poll after 200 ms
// finds no lock. A lock_time of zero locks at once. The steady clock keeps changes of the system's
// time out of the wait.
const Transponder *Frontend::locked() const {
    if (!receiving_ || lock_time.count() == 0) return receiving_;
    return std::chrono::steady_clock::now() - receiving_since_ >= lock_time ? receiving_ : nullptr;
}

// The stage is worked out at each call and not stored, so a program polling it sees the lock
// arrive without any timer running here.
fe_status Frontend::status() const {
    if (!receiving_) return fe_status(0);
    // Acquiring: the carrier is there, the decoder not yet in step.
    if (!locked()) return fe_status(FE_HAS_SIGNAL | FE_HAS_CARRIER);
    return fe_status(FE_HAS_SIGNAL | FE_HAS_CARRIER | FE_HAS_VITERBI | FE_HAS_SYNC | FE_HAS_LOCK);
}

// value carries arguments passed by value; arg carries a structure and takes the reply.
// FE_GET_EVENT is encoded as a read but takes an event off the queue, which is why the read-only
// check names it separately.
int Frontend::ioctl(unsigned long request, std::uint64_t value, Bytes &arg, int open_flags) {
    // A read-only opener may only read (the kernel's rule, events included).
    if ((open_flags & O_ACCMODE) == O_RDONLY &&
        (_IOC_DIR(request) != _IOC_READ || request == FE_GET_EVENT || request == FE_DISEQC_RECV_SLAVE_REPLY))
        return -EPERM;
    switch (request) {
    case FE_GET_INFO: return get_info(arg);
    case FE_SET_PROPERTY: return properties(true, arg);
    case FE_GET_PROPERTY: return properties(false, arg);
    case FE_READ_STATUS: give<std::uint32_t>(arg, status()); return 0;
    case FE_READ_SIGNAL_STRENGTH: give<std::uint16_t>(arg, locked() ? 0xA8F5 : 0x0800); return 0;
    case FE_READ_SNR:
        // The second locked() call cannot come back empty after the first succeeded: time only
        // moves on, and nothing changes reception in between.
        give<std::uint16_t>(arg, locked() ? std::uint16_t(locked()->dvbs2 ? 0x8A3D : 0x9EB8) : 0);
        return 0;
    case FE_READ_BER: give<std::uint32_t>(arg, locked() ? 1 : 0); return 0;
    case FE_READ_UNCORRECTED_BLOCKS: give<std::uint32_t>(arg, 0); return 0;
    case FE_SET_VOLTAGE:
        // SEC_VOLTAGE_OFF is the last value of its enum, after 13 V and 18 V, so one comparison
        // refuses the unknown ones. Off itself is accepted and ends reception in receive().
        if (value > SEC_VOLTAGE_OFF) return -EINVAL;
        voltage_ = fe_sec_voltage(value);
        relock();
        return 0;
    case FE_SET_TONE:
        if (value > SEC_TONE_OFF) return -EINVAL;
        tone_ = fe_sec_tone_mode(value);
        // The tone picks the LNB's oscillator, so the same tuning may now lie on another
        // transponder or on none.
        relock();
        return 0;
    case FE_ENABLE_HIGH_LNB_VOLTAGE:
    case FE_SET_FRONTEND_TUNE_MODE:
    case FE_DISEQC_RESET_OVERLOAD: return 0;
    case FE_DISEQC_SEND_MASTER_CMD: {
        const auto cmd = from_bytes<dvb_diseqc_master_cmd>(arg);
        // Only the length is checked, 3 to 6 bytes. The command is not carried out, so a switch
        // position it asks for does not alter what is received.
        return cmd.msg_len >= 3 && cmd.msg_len <= 6 ? 0 : -EINVAL;
    }
    case FE_DISEQC_SEND_BURST: return value == SEC_MINI_A || value == SEC_MINI_B ? 0 : -EINVAL;
    case FE_SET_FRONTEND: {
        // Read as the integers they are: a program may pass any value.
        const auto p = from_bytes<dvb_frontend_parameters>(arg);
        // The older call fills four fields of the cache; delivery system, modulation, stream id
        // and the rest stay as earlier properties left them, and tune() uses them all.
        cache_.frequency_khz = p.frequency;
        std::memcpy(&cache_.inversion, &p.inversion, sizeof cache_.inversion);
        cache_.symbol_rate = p.u.qpsk.symbol_rate;
        std::memcpy(&cache_.fec, &p.u.qpsk.fec_inner, sizeof cache_.fec);
        return tune();
    }
    // Reports the last accepted tuning; values set in the cache but not yet tuned do not show.
    case FE_GET_FRONTEND: {
        dvb_frontend_parameters p{};
        p.frequency = tuned_.frequency_khz;
        set_raw(p.inversion, tuned_.inversion);
        p.u.qpsk.symbol_rate = tuned_.symbol_rate;
        set_raw(p.u.qpsk.fec_inner, tuned_.fec);
        give(arg, p);
        return 0;
    }
    case FE_GET_EVENT:
        // The answer comes at once whether or not the file was opened non-blocking; any waiting is
        // left to the caller.
        if (events_.empty()) return -EWOULDBLOCK;
        give(arg, events_.front());
        events_.pop_front();
        return 0;
    default: return -ENOTTY;
    }
}

int Frontend::get_info(Bytes &arg) const {
    dvb_frontend_info info{};
    // The structure is zeroed and the last byte kept out of the copy, so the name stays terminated
    // whatever its length.
    std::strncpy(info.name, "Rondel ovexsim DVB-S/S2", sizeof info.name - 1);
    info.type = FE_QPSK;
    // These are the limits tune() enforces, so a program that keeps to the reported range is not
    // refused for it.
    info.frequency_min = if_min_khz;
    info.frequency_max = if_max_khz;
    info.frequency_stepsize = 1000;
    info.frequency_tolerance = TimedTuner::frequency_tolerance_khz;
    info.symbol_rate_min = symbol_rate_min;
    info.symbol_rate_max = symbol_rate_max;
    info.symbol_rate_tolerance = 500;
    info.caps = fe_caps(FE_CAN_INVERSION_AUTO | FE_CAN_FEC_1_2 | FE_CAN_FEC_2_3 | FE_CAN_FEC_3_4 | FE_CAN_FEC_5_6 |
                        FE_CAN_FEC_7_8 | FE_CAN_FEC_AUTO | FE_CAN_QPSK | FE_CAN_RECOVER | FE_CAN_2G_MODULATION |
                        FE_CAN_MULTISTREAM);
    give(arg, info);
    return 0;
}

int Frontend::properties(bool set, Bytes &arg) {
    // The count, then the array: what the emulator's client flattens
    // struct dtv_properties into.
    if (arg.size() < sizeof(std::uint32_t)) return -EFAULT;
    const auto n = from_bytes<std::uint32_t>(arg);
    if (n == 0 || n > DTV_IOCTL_MAX_MSGS) return -EINVAL;
    // The size must match exactly, surplus bytes included. n is bounded first, which keeps the
    // product small.
    if (arg.size() != sizeof n + n * sizeof(dtv_property)) return -EFAULT;
    for (std::uint32_t i = 0; i < n; ++i) {
        // Properties act one by one in array order and are not rolled back: if the third fails,
        // the first two stay in force. DTV_TUNE therefore uses only what stands before it in the
        // array or was set earlier.
        dtv_property p;
        std::uint8_t *at = arg.data() + sizeof n + i * sizeof p;
        std::memcpy(&p, at, sizeof p);
        const int result = set ? set_property(p) : get_property(p);
        std::memcpy(at, &p, sizeof p);
        if (result < 0) return result;
    }
    return 0;
}

int Frontend::set_property(dtv_property &p) {
    if (!settable(p.cmd)) return -EINVAL;
    // The kernel keeps the tuning values as given (libdvbv5 sends a pilot of
    // -1, say); the demodulator takes what it can. Only the delivery system
    // and the LNB's voltage and tone are refused when unknown.
    const std::uint32_t v = p.u.data;
    switch (p.cmd) {
    // Clears the cache alone, keeping the delivery system. tuned_, voltage and tone are untouched,
    // so reception goes on until the next DTV_TUNE.
    case DTV_CLEAR: {
        const fe_delivery_system keep = cache_.delivery;
        cache_ = Tuning{};
        cache_.delivery = keep;
        return 0;
    }
    case DTV_TUNE: return tune();
    case DTV_DELIVERY_SYSTEM:
        if (v != SYS_DVBS && v != SYS_DVBS2) return -EINVAL;
        cache_.delivery = fe_delivery_system(v);
        return 0;
    // These fill the cache without a range check: a frequency outside the limits is accepted here
    // and refused by tune().
    case DTV_FREQUENCY: cache_.frequency_khz = v; return 0;
    case DTV_SYMBOL_RATE: cache_.symbol_rate = v; return 0;
    case DTV_INNER_FEC: cache_.fec = v; return 0;
    case DTV_MODULATION: cache_.modulation = v; return 0;
    case DTV_ROLLOFF: cache_.rolloff = v; return 0;
    case DTV_PILOT: cache_.pilot = v; return 0;
    case DTV_INVERSION: cache_.inversion = v; return 0;
    case DTV_STREAM_ID: cache_.stream_id = v; return 0;
    case DTV_SCRAMBLING_SEQUENCE_INDEX: cache_.scrambling_index = v; return 0;
    // Unlike the cached values above, voltage and tone act at once, without a DTV_TUNE.
    case DTV_VOLTAGE:
        if (v > SEC_VOLTAGE_OFF) return -EINVAL;
        voltage_ = fe_sec_voltage(v);
        relock();
        return 0;
    case DTV_TONE:
        if (v > SEC_TONE_OFF) return -EINVAL;
        tone_ = fe_sec_tone_mode(v);
        relock();
        return 0;
    default: return 0; // the terrestrial and cable ones: kept by the kernel, of no use here
    }
}

int Frontend::get_property(dtv_property &p) {
    // After a tuning the cache holds what the demodulator found.
    const Tuning &t = tuned_once_ ? tuned_ : cache_;
    std::uint32_t v = 0;
    const int result = get_value(p, t, v);
    // p.u is a union, so storing v after an enumeration or a statistic would overwrite the start
    // of the reply that get_value() has just written there.
    if (result == 0 && !is_buffer_or_stat(p.cmd)) p.u.data = v;
    return result;
}

// Plain values go into v for get_property() to store; the list of delivery systems and the
// statistics are written straight into p.u.
int Frontend::get_value(dtv_property &p, const Tuning &t, std::uint32_t &v) {
    switch (p.cmd) {
    // The major number goes above the low byte: API 5.11 reads as 0x050B.
    case DTV_API_VERSION: v = (DVB_API_VERSION << 8) | DVB_API_VERSION_MINOR; return 0;
    case DTV_ENUM_DELSYS:
        std::memset(&p.u.buffer, 0, sizeof p.u.buffer);
        p.u.buffer.data[0] = SYS_DVBS;
        p.u.buffer.data[1] = SYS_DVBS2;
        p.u.buffer.len = 2;
        return 0;
    // Read from the cache rather than from t, so a delivery system just set shows before it is
    // tuned.
    case DTV_DELIVERY_SYSTEM: v = cache_.delivery; return 0;
    case DTV_FREQUENCY: v = t.frequency_khz; return 0;
    case DTV_SYMBOL_RATE: v = t.symbol_rate; return 0;
    case DTV_INNER_FEC: v = t.fec; return 0;
    case DTV_MODULATION: v = t.modulation; return 0;
    case DTV_ROLLOFF: v = t.rolloff; return 0;
    case DTV_PILOT: v = t.pilot; return 0;
    case DTV_INVERSION: v = t.inversion; return 0;
    case DTV_STREAM_ID: v = t.stream_id; return 0;
    case DTV_SCRAMBLING_SEQUENCE_INDEX: v = t.scrambling_index; return 0;
    case DTV_VOLTAGE: v = voltage_; return 0;
    case DTV_TONE: v = tone_; return 0;
    case DTV_STAT_SIGNAL_STRENGTH:
    case DTV_STAT_CNR:
    case DTV_STAT_PRE_ERROR_BIT_COUNT:
    case DTV_STAT_PRE_TOTAL_BIT_COUNT:
    case DTV_STAT_POST_ERROR_BIT_COUNT:
    case DTV_STAT_POST_TOTAL_BIT_COUNT:
    case DTV_STAT_ERROR_BLOCK_COUNT:
    case DTV_STAT_TOTAL_BLOCK_COUNT: statistics(p); return 0;
    default:
        // A command the kernel's header knows but the model has no value for succeeds with 0; only
        // numbers outside the header's range fail.
        if (p.cmd == 0 || p.cmd > DTV_MAX_COMMAND) return -EINVAL;
        v = 0;
        return 0;
    }
}

void Frontend::statistics(dtv_property &p) {
    dtv_fe_stats &st = p.u.st;
    std::memset(&st, 0, sizeof st);
    st.len = 1;
    if (!locked()) {
        // No carrier: only the signal level is known.
        st.stat[0] =
            p.cmd == DTV_STAT_SIGNAL_STRENGTH ? stat(FE_SCALE_DECIBEL, -90000) : stat(FE_SCALE_NOT_AVAILABLE, 0);
        return;
    }
    // A read moves the counters on by the bits of some 40 ms at 50 Mbit/s.
    if (p.cmd == DTV_STAT_PRE_ERROR_BIT_COUNT) {
        // Only a read of the pre-decoding error count moves the counters, so a program that reads
        // it first gets totals of the same step: 2 errors in 2000000 bits, a rate of one in a
        // million. Repeated reads of the other counters stand still.
        bits_ += 2000000;
        bit_errors_ += 2;
        blocks_ += 1000;
    }
    switch (p.cmd) {
    case DTV_STAT_SIGNAL_STRENGTH: st.stat[0] = stat(FE_SCALE_DECIBEL, locked_signal_mdbm); break;
    case DTV_STAT_CNR: st.stat[0] = stat(FE_SCALE_DECIBEL, locked()->dvbs2 ? locked_cnr_s2_mdb : locked_cnr_mdb); break;
    case DTV_STAT_PRE_ERROR_BIT_COUNT:
    case DTV_STAT_POST_ERROR_BIT_COUNT:
        // The post-decoding error count stays 0 while its total follows the same bits_ as the
        // pre-decoding one.
        st.stat[0] = stat(FE_SCALE_COUNTER, std::int64_t(p.cmd == DTV_STAT_PRE_ERROR_BIT_COUNT ? bit_errors_ : 0));
        break;
    case DTV_STAT_PRE_TOTAL_BIT_COUNT:
    case DTV_STAT_POST_TOTAL_BIT_COUNT: st.stat[0] = stat(FE_SCALE_COUNTER, std::int64_t(bits_)); break;
    case DTV_STAT_ERROR_BLOCK_COUNT: st.stat[0] = stat(FE_SCALE_COUNTER, 0); break;
    // This is DTV_STAT_TOTAL_BLOCK_COUNT: get_value() sends only the statistics commands here, and
    // the others have their cases above.
    default: st.stat[0] = stat(FE_SCALE_COUNTER, std::int64_t(blocks_)); break;
    }
}

// Looks reception up again after a change of tuning, voltage, tone or signal. Before the first
// accepted tuning there is nothing to look up.
void Frontend::relock() {
    if (!tuned_once_) return;
    // any_ stands in when the model has no transponders. It copies the tuned delivery system
    // because the signal readings depend on dvbs2, and it is refilled in place, so a receiving_
    // that points at it stays valid.
    any_ = Transponder{};
    any_.dvbs2 = tuned_.delivery == SYS_DVBS2;
    const Transponder *was = receiving_;
    receiving_ = signal_ ? receive(transponders_, tuned_, voltage_, tone_, any_, lnb_) : nullptr;
    // Only a change of transponder restarts the lock time; setting the voltage to the value it
    // already has keeps the lock.
    if (receiving_ != was) receiving_since_ = std::chrono::steady_clock::now();
}

bool Frontend::is_buffer_or_stat(std::uint32_t cmd) {
    // The range test relies on the kernel numbering the statistics commands consecutively from
    // signal strength to total block count.
    return cmd == DTV_ENUM_DELSYS || (cmd >= DTV_STAT_SIGNAL_STRENGTH && cmd <= DTV_STAT_TOTAL_BLOCK_COUNT);
}

// Makes the cache the current tuning. Both ranges are checked before anything changes, so a
// refused tuning leaves the old one received and queues no event. A result of 0 means accepted,
// not locked: that shows in status().
int Frontend::tune() {
    if (cache_.frequency_khz < if_min_khz || cache_.frequency_khz > if_max_khz) return -EINVAL;
    if (cache_.symbol_rate < symbol_rate_min || cache_.symbol_rate > symbol_rate_max) return -EINVAL;
    tuned_ = cache_;
    tuned_once_ = true;
    // Must follow the two lines above, since relock() reads tuned_ and does nothing while
    // tuned_once_ is false. It keeps the old start time when it finds the same transponder again,
    // hence the separate reset after it.
    relock();
    receiving_since_ = std::chrono::steady_clock::now(); // a tuning acquires anew
    bits_ = bit_errors_ = blocks_ = 0;
    dvb_frontend_event e{};
    // Taken after the start time is reset, so with a lock_time above zero the event shows signal
    // and carrier at most.
    e.status = status();
    e.parameters.frequency = tuned_.frequency_khz;
    set_raw(e.parameters.inversion, tuned_.inversion);
    e.parameters.u.qpsk.symbol_rate = tuned_.symbol_rate;
    set_raw(e.parameters.u.qpsk.fec_inner, tuned_.fec);
    if (events_.size() == 8) events_.pop_front(); // the kernel keeps the last few
    events_.push_back(e);
    return 0;
}

} // namespace sim::dvb

// ---- demux --------------------------------------------------------------

namespace sim::dvb {

namespace {

// Sections store numbers high byte first: 0xE010 becomes E0 10. Bits above 16 are dropped.
void put16(Bytes &b, std::uint32_t v) {
    b.push_back(std::uint8_t(v >> 8));
    b.push_back(std::uint8_t(v));
}

// A long-form section: the header, body, and CRC_32, section_length filled in.
Bytes section(std::uint8_t table_id, std::uint16_t extension, const Bytes &body) {
    Bytes s{table_id, 0, 0};
    put16(s, extension);
    s.push_back(0xC1); // version 0, current
    s.push_back(0);    // section_number
    s.push_back(0);    // last_section_number
    s.insert(s.end(), body.begin(), body.end());
    // section_length counts what follows its own field, CRC included: less the 3 bytes so far,
    // plus 4 to come. A 4-byte body makes s 12 bytes long here and the length 13, for a section of
    // 16 bytes.
    const std::size_t length = s.size() - 3 + 4;
    s[1] = std::uint8_t(0xB0 | (length >> 8));
    s[2] = std::uint8_t(length);
    // The length bytes must be final by now, as the checksum covers them too.
    const std::uint32_t crc = sim::data::mpeg_crc32(s.data(), s.size());
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(std::uint8_t(crc >> shift));
    return s;
}

// Types outside both lists count as neither, so a program whose only stream has type 0x06 is
// announced as data.
bool is_video(std::uint16_t type) { return type == 0x01 || type == 0x02 || type == 0x1B || type == 0x24; }
bool is_audio(std::uint16_t type) { return type == 0x03 || type == 0x04 || type == 0x0F || type == 0x11; }

// The SDT's service_type: TV, radio, else data broadcast.
std::uint8_t service_type(const ProgramSpec &p) {
    bool video = false, audio = false;
    for (const StreamSpec &s : p.streams) {
        video |= is_video(s.type);
        audio |= is_audio(s.type);
    }
    return video ? 0x01 : audio ? 0x02 : 0x0C;
}

Bytes pat(const Transponder &t) {
    Bytes body;
    put16(body, 0);
    // 0xE000 sets the three reserved bits above a 13-bit PID, giving 0xE010 here; the other
    // tables' PIDs are packed the same way.
    put16(body, 0xE000 | 0x0010); // program 0: the NIT
    for (const ProgramSpec &p : t.programs) {
        put16(body, p.program_number);
        put16(body, 0xE000 | p.pmt_pid);
    }
    return section(0x00, t.transport_stream_id, body);
}

Bytes pmt(const ProgramSpec &p) {
    Bytes body;
    put16(body, 0xE000 | p.pcr_pid);
    put16(body, 0xF000); // no program descriptors
    for (const StreamSpec &s : p.streams) {
        body.push_back(std::uint8_t(s.type));
        put16(body, 0xE000 | s.pid);
        put16(body, 0xF000);
    }
    return section(0x02, p.program_number, body);
}

Bytes sdt(const Transponder &t) {
    static const std::string provider = "Rondel";
    Bytes body;
    put16(body, network_id);
    body.push_back(0xFF);
    for (const ProgramSpec &p : t.programs) {
        put16(body, p.program_number);
        body.push_back(0xFC); // no EIT
        Bytes descriptor{0x48, 0, service_type(p), std::uint8_t(provider.size())};
        descriptor.insert(descriptor.end(), provider.begin(), provider.end());
        // The descriptor's length is a single byte, so the name is cut: type, two length bytes, 6
        // provider bytes and 200 of name make 209, below the limit of 255.
        const std::string name = p.name.substr(0, 200);
        descriptor.push_back(std::uint8_t(name.size()));
        descriptor.insert(descriptor.end(), name.begin(), name.end());
        // Filled in last, when the size is known; the tag and the length byte itself do not count.
        descriptor[1] = std::uint8_t(descriptor.size() - 2);
        // running (4), free_CA_mode, descriptors_loop_length
        put16(body, 0x8000u | (p.scrambled ? 0x1000u : 0u) | std::uint32_t(descriptor.size()));
        body.insert(body.end(), descriptor.begin(), descriptor.end());
    }
    return section(0x42, t.transport_stream_id, body);
}

Bytes nit(const Transponder &t) {
    static const std::string name = "Rondel satellite";
    Bytes body;
    // The 2 added are the descriptor's tag and length bytes: a 16-character name gives 18, written
    // as 0xF012.
    put16(body, 0xF000u | std::uint32_t(name.size() + 2));
    body.push_back(0x40); // network_name_descriptor
    body.push_back(std::uint8_t(name.size()));
    body.insert(body.end(), name.begin(), name.end());
    // The 6 bytes are the stream id, the network id and an empty descriptor length, 2 bytes each.
    put16(body, 0xF000 | 6); // one transport stream, no descriptors
    put16(body, t.transport_stream_id);
    put16(body, network_id);
    put16(body, 0xF000);
    return section(0x40, network_id, body);
}

} // namespace

// Builds the sections anew at each call. PAT, NIT and SDT have fixed PIDs; any other is looked up
// among the programs' PMT PIDs. Programs sharing one give a section each, and an unused PID gives
// none.
std::vector<Bytes> sections_on(const Transponder &t, std::uint16_t pid) {
    if (pid == 0x0000) return {pat(t)};
    if (pid == 0x0010) return {nit(t)};
    if (pid == 0x0011) return {sdt(t)};
    std::vector<Bytes> out;
    for (const ProgramSpec &p : t.programs)
        if (p.pmt_pid == pid) out.push_back(pmt(p));
    return out;
}

bool matches(const dmx_filter &f, const Bytes &s) {
    bool want_unequal = false, unequal = false;
    for (std::size_t i = 0; i < DMX_FILTER_SIZE; ++i) {
        // The filter skips the two length bytes of a section: its byte 0 tests table_id, byte 1
        // tests section byte 3, and byte 15 section byte 17. Bytes past the section's end count as
        // 0.
        const std::size_t at = i == 0 ? 0 : i + 2;
        const std::uint8_t data = at < s.size() ? s[at] : 0;
        const std::uint8_t x = std::uint8_t((data ^ f.filter[i]) & f.mask[i]);
        // Mode bit 0: these bits must be equal; 1: at least one such bit of
        // the whole filter must differ.
        if (x & std::uint8_t(~f.mode[i])) return false;
        want_unequal |= (f.mask[i] & f.mode[i]) != 0;
        unequal |= (x & f.mode[i]) != 0;
    }
    // This is how a reader waits for a new version: with the version bits set in mask and mode and
    // the known version in filter, a section of that version gives no unequal bit and is rejected,
    // while a changed one passes.
    return !want_unequal || unequal;
}

int Filter::ioctl(unsigned long request, std::uint64_t value, Bytes &arg) {
    switch (request) {
    case DMX_SET_FILTER: {
        const auto p = from_bytes<dmx_sct_filter_params>(arg);
        if (p.pid > 0x1FFF) return -EINVAL;
        // Drops what the old filter queued and moves the generation on, so its messages cannot
        // come back through unread(). It also clears started_, so without DMX_IMMEDIATE_START the
        // new filter waits for DMX_START.
        flush();
        pid_ = p.pid;
        filter_ = p.filter;
        flags_ = p.flags;
        section_filter_ = set_ = true;
        if (flags_ & DMX_IMMEDIATE_START) started_ = true;
        return 0;
    }
    case DMX_SET_PES_FILTER: {
        const auto p = from_bytes<dmx_pes_filter_params>(arg);
        if (p.pid > 0x1FFF || p.pes_type > DMX_PES_OTHER) return -EINVAL;
        flush();
        pid_ = p.pid;
        flags_ = p.flags;
        // feed() and feed_section() pass a PES filter by: it can be set and started, but no
        // section is queued for it.
        section_filter_ = false;
        set_ = true;
        if (flags_ & DMX_IMMEDIATE_START) started_ = true;
        return 0;
    }
    case DMX_START:
        if (!set_) return -EINVAL;
        started_ = true;
        return 0;
    // Unread sections are dropped, but the filter itself stays set, so a later DMX_START goes on
    // with it.
    case DMX_STOP: flush(); return 0;
    case DMX_SET_BUFFER_SIZE:
        if (started_) return -EBUSY;
        if (value == 0) return -EINVAL;
        buffer_ = std::size_t(value);
        return 0;
    case DMX_ADD_PID:
    case DMX_REMOVE_PID: return set_ && !section_filter_ ? 0 : -EINVAL;
    default: return -ENOTTY;
    }
}

void Filter::flush() {
    started_ = false;
    queue_.clear();
    queued_ = 0;
    overflowed_ = false;
    // Seven bits, because the generation shares a message's first byte with the kind in bit 0; 127
    // is followed by 0.
    generation_ = std::uint8_t((generation_ + 1) & 0x7F);
}

void Filter::take(const Bytes &s) {
    // A section that fills the buffer exactly still fits. With 4000 of 4096 bytes queued, one of
    // 100 empties the queue and is itself lost.
    if (queued_ + s.size() > buffer_) {
        // The kernel flushes a full buffer and tells the reader once.
        queue_.clear();
        queued_ = 0;
        overflowed_ = true;
        return;
    }
    queue_.push_back(s);
    queued_ += s.size();
}

// Queues the sections the model builds for t. A null t, when nothing is received, feeds nothing.
void Filter::feed(const Transponder *t) {
    if (!started_ || !section_filter_ || !t) return;
    for (const Bytes &s : sections_on(*t, pid_)) {
        if (!matches(filter_, s)) continue;
        take(s);
        // One-shot stops after the first match even if the PID carries more. started_ is cleared
        // directly, since flush() would drop the section just queued.
        if (flags_ & DMX_ONESHOT) {
            started_ = false;
            return;
        }
    }
}

// Takes a section that is already built, so unlike feed() it has to compare the PID itself.
void Filter::feed_section(std::uint16_t pid, const Bytes &s) {
    if (!started_ || !section_filter_ || pid != pid_ || !matches(filter_, s)) return;
    take(s);
    if (flags_ & DMX_ONESHOT) started_ = false;
}

// Moves finished sections from the front of part_ to out. Three bytes are needed before a length
// can be read; what is left at the end is the start of a section that waits for the next packet.
void SectionAssembler::complete(std::vector<Bytes> &out) {
    while (in_section_ && part_.size() >= 3) {
        if (part_[0] == 0xFF) { // stuffing to the packet's end
            part_.clear();
            in_section_ = false;
            return;
        }
        // The length is 12 bits wide: B0 0D gives 13, so with the 3 bytes before it the section
        // takes 16.
        const std::size_t length = 3 + std::size_t(((part_[1] & 0x0F) << 8) | part_[2]);
        if (part_.size() < length) return;
        out.emplace_back(part_.begin(), part_.begin() + std::ptrdiff_t(length));
        part_.erase(part_.begin(), part_.begin() + std::ptrdiff_t(length));
    }
}

// p must point at a whole 188-byte packet. The PID is not looked at, so an assembler must be given
// the packets of one PID only: the counter and the partial section belong to that stream.
void SectionAssembler::packet(const std::uint8_t *p, std::vector<Bytes> &out) {
    const bool error = p[1] & 0x80, start = p[1] & 0x40;
    const unsigned control = (p[3] >> 4) & 3, cc = p[3] & 0x0F;
    if (error) {
        part_.clear();
        in_section_ = false;
        // -1 accepts any counter value next, and with in_section_ false the payload is skipped
        // until a packet starts a section.
        last_cc_ = -1;
        return;
    }
    if (!(control & 1)) return; // no payload: the counter stays
    // The adaptation field's discontinuity_indicator announces a new count.
    const bool discontinuity = (control & 2) && p[4] > 0 && (p[5] & 0x80);
    // A repeat has to be dropped before its payload is appended a second time. The counter has 4
    // bits, so 15 is followed by 0 in the test below.
    if (!discontinuity && last_cc_ >= 0 && cc == unsigned(last_cc_)) return; // a repeated packet
    if (!discontinuity && last_cc_ >= 0 && cc != ((unsigned(last_cc_) + 1) & 0x0F)) {
        part_.clear(); // lost packets: the section they broke goes
        in_section_ = false;
    }
    last_cc_ = int(cc);
    std::size_t at = 4;
    // An adaptation field adds its length byte and its content: with p[4] = 7 the payload starts
    // at 4 + 1 + 7 = 12.
    if (control & 2) at += 1 + std::size_t(p[4]);
    if (at >= 188) return;
    if (start) {
        // The pointer counts the bytes that still belong to the previous section. With at = 4 and
        // a pointer of 10, bytes 5 to 14 finish the old section and the new one starts at 15.
        const std::size_t pointer = p[at];
        if (at + 1 + pointer > 188) {
            part_.clear();
            in_section_ = false;
            return;
        }
        if (in_section_) {
            part_.insert(part_.end(), p + at + 1, p + at + 1 + pointer);
            complete(out);
        }
        // assign() discards an old section that its tail did not complete, so it cannot run into
        // the new one. in_section_ is set again because complete() clears it on stuffing.
        part_.assign(p + at + 1 + pointer, p + 188);
        in_section_ = true;
    } else if (in_section_) {
        part_.insert(part_.end(), p + at, p + 188);
    }
    complete(out);
}

// Gives the oldest message, its first byte holding generation and kind, or nullopt when there is
// nothing to read. A pending overflow goes out first, once, ahead of sections queued after it.
std::optional<Bytes> Filter::next() {
    if (overflowed_) {
        overflowed_ = false;
        return Bytes{std::uint8_t(generation_ << 1 | wire_overflow)};
    }
    if (queue_.empty()) return std::nullopt;
    Bytes message{std::uint8_t(generation_ << 1 | wire_data)};
    message.insert(message.end(), queue_.front().begin(), queue_.front().end());
    queued_ -= queue_.front().size();
    queue_.pop_front();
    return message;
}

void Filter::unread(Bytes message) {
    if (message.empty()) return;
    if (message_generation(message[0]) != generation_) return; // an earlier filter's
    if (message[0] & wire_overflow) {
        overflowed_ = true;
        return;
    }
    // The first byte is left out because next() puts it on again. The section goes back to the
    // front to keep the order, and its size is counted before the move, after which s no longer
    // has a known size.
    Bytes s(message.begin() + 1, message.end());
    queued_ += s.size();
    queue_.push_front(std::move(s));
}

} // namespace sim::dvb
