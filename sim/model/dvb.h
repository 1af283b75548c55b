// The satellite model as a Linux DVB adapter: one DVB-S/S2 frontend behind a
// universal LNB, and demux filters that deliver the tuned transponder's
// tables (PAT, PMT, SDT) as sections. The emulator serves it to programs run
// under libovexsim.so; the answers follow the kernel's DVB API (errno
// values included), so Debian's own DVB tools work on it unchanged.
#pragma once

#include <linux/dvb/dmx.h>
#include <linux/dvb/frontend.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "model/tuner.h"

namespace sim::dvb {

using Bytes = std::vector<std::uint8_t>;

/// The devices of an adapter, as /dev/dvb/adapterN/ names them.
enum class Device : std::uint32_t { frontend = 0, demux = 1, dvr = 2 };

/// A universal LNB: 13 V vertical, 18 V horizontal; the 22 kHz tone selects
/// the high band (local oscillator 10600 MHz, else 9750 MHz).
inline constexpr std::uint32_t lnb_low_khz = 9750000, lnb_high_khz = 10600000;

/// The dish's LNB oscillators (kHz): the low band's with the tone off, the
/// high band's with it on. A single-oscillator LNB gives the same twice.
struct Lnb {
    std::uint32_t low_khz = lnb_low_khz;
    std::uint32_t high_khz = lnb_high_khz;
};

/// The tuner's range of intermediate frequencies (kHz) and symbol rates.
inline constexpr std::uint32_t if_min_khz = 950000, if_max_khz = 2150000;
inline constexpr std::uint32_t symbol_rate_min = 1000000, symbol_rate_max = 45000000;

/// What a frontend is tuned to, as its property cache holds it.
struct Tuning {
    fe_delivery_system delivery = SYS_DVBS;
    std::uint32_t frequency_khz = 0; ///< intermediate frequency
    std::uint32_t symbol_rate = 0;   ///< symbols/s
    // As given: the kernel keeps any value (libdvbv5 sends a pilot of -1).
    std::uint32_t fec = FEC_AUTO;             ///< enum fe_code_rate
    std::uint32_t modulation = QPSK;          ///< enum fe_modulation
    std::uint32_t rolloff = ROLLOFF_AUTO;     ///< enum fe_rolloff
    std::uint32_t pilot = PILOT_AUTO;         ///< enum fe_pilot
    std::uint32_t inversion = INVERSION_AUTO; ///< enum fe_spectral_inversion
    std::uint32_t stream_id = NO_STREAM_ID_FILTER;
    std::uint32_t scrambling_index = 0; ///< PLS code
};

/// The transponder of transponders that a tuning with this voltage and tone
/// receives: IF plus the local oscillator within the capture range, symbol
/// rate within 1 %, the polarization, the delivery system, and on a
/// multistream transponder the stream id and PLS code. nullptr when none.
/// An empty list (a scenario without a satellite) receives any tuning: the
/// result is then &any.
const Transponder *receive(const std::vector<Transponder> &transponders, const Tuning &tuning, fe_sec_voltage voltage,
                           fe_sec_tone_mode tone, const Transponder &any, const Lnb &lnb = {});

/// The adapter's frontend: one for every opener, as the kernel's is.
class Frontend {
  public:
    explicit Frontend(std::vector<Transponder> transponders, Lnb lnb = {})
        : transponders_(std::move(transponders)), lnb_(lnb) {}

    /// Answers an ioctl for an opener with the given open flags. arg holds the
    /// argument's bytes (for FE_SET/GET_PROPERTY: the count as a __u32, then
    /// the dtv_property array); value the integer of the by-value requests.
    /// >= 0, or -errno.
    int ioctl(unsigned long request, std::uint64_t value, Bytes &arg, int open_flags);

    /// The lock status now (FE_READ_STATUS).
    fe_status status() const;
    /// The transponder the frontend is locked on; nullptr when unlocked, or
    /// while it is still acquiring the one it receives.
    const Transponder *locked() const;
    /// How long the frontend takes to lock once it receives a transponder
    /// (after a tuning, an LNB change or the signal's return); none by default.
    std::chrono::microseconds lock_time{0};
    const Tuning &tuning() const { return tuned_; }
    fe_sec_voltage voltage() const { return voltage_; }
    fe_sec_tone_mode tone() const { return tone_; }
    /// The downlink frequency (kHz) the last tuning aimed at.
    std::uint32_t downlink_khz() const;
    /// The signal reaching the dish: without it nothing locks (a blocked
    /// dish, rain fade) until it is back, the tuning kept.
    void set_signal(bool present);
    bool signal() const { return signal_; }

  private:
    int get_info(Bytes &arg) const;
    int properties(bool set, Bytes &arg);
    int set_property(dtv_property &p);
    int get_property(dtv_property &p);
    int get_value(dtv_property &p, const Tuning &t, std::uint32_t &v);
    static bool is_buffer_or_stat(std::uint32_t cmd);
    int tune();
    /// The lock again after the LNB's voltage or tone changed.
    void relock();
    void statistics(dtv_property &p);

    std::vector<Transponder> transponders_;
    Lnb lnb_;
    bool signal_ = true;
    Transponder any_; // what an empty satellite locks on
    Tuning cache_;    // DTV_* set since the last DTV_TUNE
    Tuning tuned_;    // what the last DTV_TUNE applied
    fe_sec_voltage voltage_ = SEC_VOLTAGE_OFF;
    fe_sec_tone_mode tone_ = SEC_TONE_OFF;
    const Transponder *receiving_ = nullptr; // locked on once lock_time has passed
    std::chrono::steady_clock::time_point receiving_since_{};
    bool tuned_once_ = false;
    std::deque<dvb_frontend_event> events_;
    // Error counters, advanced at each statistics read while locked.
    std::uint64_t bits_ = 0, bit_errors_ = 0, blocks_ = 0;
};

/// The sections a transponder carries on pid, each whole with its CRC_32:
/// the PAT (PID 0), the NIT (0x10), the SDT (0x11) and each program's PMT,
/// built from its programs. None on other PIDs.
std::vector<Bytes> sections_on(const Transponder &transponder, std::uint16_t pid);
/// The network the tables name (original_network_id and network_id).
inline constexpr std::uint16_t network_id = 0x013E;

/// Whether a section passes a section filter, as the kernel's demux matches
/// it: filter byte 0 against table_id, bytes 1 to 15 against the section
/// from byte 3 (after section_length); under mask, mode bits 0 must be
/// equal, and of the bits with mode 1 at least one must differ.
bool matches(const dmx_filter &filter, const Bytes &section);

/// The first byte of each message a filter gives its reader: bit 0 says
/// whether a section follows (wire_data) or the buffer overflowed
/// (wire_overflow: the read gets EOVERFLOW); bits 1 to 7 the filter's
/// generation, so that a reader drops what an earlier filter sent before a
/// DMX_SET_FILTER or DMX_STOP flushed it (the kernel's buffer is flushed then).
inline constexpr std::uint8_t wire_data = 0, wire_overflow = 1;
/// The generation a message's first byte carries.
inline constexpr std::uint8_t message_generation(std::uint8_t tag) { return std::uint8_t(tag >> 1); }

/// One demux descriptor's filter: set, started and stopped by its ioctls;
/// the sections it takes queue in its buffer, from which the reader (the
/// emulator, sending them on) takes one message at a time. A section that
/// does not fit the buffer flushes it and the next read is EOVERFLOW, as
/// the kernel's.
class Filter {
  public:
    /// The kernel's default buffer of a demux descriptor.
    static constexpr std::size_t default_buffer = 8192;

    /// DMX_SET_FILTER, DMX_SET_PES_FILTER, DMX_START, DMX_STOP,
    /// DMX_SET_BUFFER_SIZE, DMX_ADD_PID, DMX_REMOVE_PID: >= 0 or -errno.
    int ioctl(unsigned long request, std::uint64_t value, Bytes &arg);
    /// Takes what the transponder (nullptr: none, unlocked) carries on the
    /// filter's PID once, as one repetition of its tables.
    void feed(const Transponder *transponder);
    /// Takes one section that came on pid in the transponder's stream (the
    /// data PIDs' datagram sections) when the filter wants it.
    void feed_section(std::uint16_t pid, const Bytes &section);
    /// The next message for the reader: a tag byte (wire: data, overflow)
    /// then the section. nullopt when nothing waits.
    std::optional<Bytes> next();
    /// Puts back a message the reader could not take yet.
    void unread(Bytes message);

    bool started() const { return started_; }
    bool sections() const { return section_filter_; }
    std::uint16_t pid() const { return pid_; }
    std::size_t buffered() const { return queued_; }
    /// Moves on at each DMX_SET_FILTER, DMX_SET_PES_FILTER and DMX_STOP,
    /// modulo 128.
    std::uint8_t generation() const { return generation_; }

  private:
    void take(const Bytes &section);

    bool set_ = false, started_ = false, section_filter_ = false;
    std::uint16_t pid_ = 0;
    dmx_filter filter_{};
    std::uint32_t flags_ = 0;
    std::size_t buffer_ = default_buffer;
    std::deque<Bytes> queue_;
    std::size_t queued_ = 0;
    bool overflowed_ = false;
    std::uint8_t generation_ = 0;
    void flush();
};

/// The sections of one PID put together again from its transport stream
/// packets: pointer_field and payload_unit_start, several sections in a
/// packet, 0xFF stuffing; a packet lost (continuity counter) or flagged in
/// error drops the section it broke.
class SectionAssembler {
  public:
    /// One 188-byte packet of this PID; the sections it completed in out.
    void packet(const std::uint8_t *p, std::vector<Bytes> &out);

  private:
    void complete(std::vector<Bytes> &out);
    Bytes part_;
    bool in_section_ = false;
    int last_cc_ = -1;
};

/// The frontend's statistics while locked: signal in 0.001 dBm, C/N in
/// 0.001 dB (DVB-S2 a little lower), one bit error per million.
inline constexpr std::int64_t locked_signal_mdbm = -42500, locked_cnr_mdb = 12400, locked_cnr_s2_mdb = 10800;

} // namespace sim::dvb
