// The card's request set served from a DVB adapter: one table, each card
// command mapped to the frontend and demux calls that do its work, answered
// with the bytes and result the card would give. The card's own state
// (registration, data PIDs, address, filter) is kept here as the card keeps
// it; what the adapter cannot do is refused with -EOPNOTSUPP, never
// pretended.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <rondel/card_payloads.h>

#include "data/decap.h"
#include "device.h"
#include "search.h"

namespace rondel::adapter {

namespace data = ::sim::data; // the receive path keeps the namespace it grew up in

enum class Delivery { automatic, dvbs, dvbs2 };

/// The delivery a client gave for its next tuner setting (beyond the card's
/// request set): the system, and for DVB-S2 what its properties need.
struct DeliveryRequest {
    fe_delivery_system_t system = SYS_DVBS;
    std::optional<fe_modulation_t> modulation; ///< none: the driver finds it
    std::optional<std::uint32_t> stream_id;    ///< a multistream's input stream
    std::optional<std::uint32_t> pls_gold;     ///< the scrambling sequence as a gold code

    /// Reads the 12 bytes (little-endian); nothing when a value is out of range.
    static std::optional<DeliveryRequest> decode(const std::uint8_t *bytes);
};

/// The gold code of a physical layer scrambling root code; nothing for a
/// value no root code has.
std::optional<std::uint32_t> pls_root_to_gold(std::uint32_t root);

/// The stable locally administered MAC address of adapter N, frontend M:
/// 02:52:4f:00:NN:MM (the bytes modulo 256).
std::array<std::uint8_t, 6> adapter_mac(unsigned adapter, unsigned frontend);

/// What the frontend says about the signal, as read for one status request.
struct FrontendReading {
    fe_status_t status{};
    std::optional<std::uint8_t> fec;                ///< fe_code_rate_t of the signal
    std::optional<std::int64_t> strength_dbm_milli; ///< v5, decibel scale (0.001 dBm)
    std::optional<std::uint16_t> strength_relative; ///< v5 relative, or v3
    std::optional<std::int64_t> cnr_db_milli;       ///< v5, decibel scale (0.001 dB)
    std::optional<std::uint16_t> cnr_relative;      ///< v5 relative, or v3 SNR
    std::optional<double> bit_error_rate;           ///< from v5 bit counts, or v3
    std::optional<std::uint64_t> error_blocks;      ///< v5, or v3 uncorrected blocks
    /// The v5 bit counters as read (errors, total), when the driver counts them.
    struct BitCounts {
        std::uint64_t errors = 0;
        std::uint64_t total = 0;
    };
    std::optional<BitCounts> pre_bits, post_bits;
};

/// The signal figures' 64-byte reply for a reading (little-endian, the
/// layout of requests.h): only figures with a unit are given; a relative
/// scale or a v3 ratio sets no bit.
std::array<std::uint8_t, 64> figures_record(const FrontendReading &reading);

/// The card's 8-byte status record for a reading: lock bytes, FEC rate, AGC,
/// BER as the card gives it: errors per 2^18 bits in the top 13 bits of
/// Error1:Error2 (255/255 while settling).
std::array<std::uint8_t, 8> status_record(const FrontendReading &reading, bool settling);

class Bridge {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    struct Options {
        Delivery delivery = Delivery::automatic;
        std::array<std::uint8_t, 6> mac{};
        std::array<std::uint8_t, 2> driver_version{2, 1};
        /// How long one delivery system is given to lock before the status
        /// says "not locked" (and, with automatic delivery, the other is tried).
        std::chrono::milliseconds settle{1500};
        /// The longest a channel search waits for its tables (a transponder
        /// without an SDT, or a PMT never sent, ends it at this).
        std::chrono::milliseconds search_time{10000};
        Clock now = std::chrono::steady_clock::now;
    };

    /// The device must be open; datagrams that pass the filter go to sink.
    Bridge(Device &device, Options options, data::Decapsulator::Sink sink);
    ~Bridge();
    Bridge(const Bridge &) = delete;
    Bridge &operator=(const Bridge &) = delete;

    /// One card request: buffer holds the caller's payload (read for "to"
    /// commands, written for "from" ones), null when the caller gave none.
    /// >= 0 accepted, -errno refused.
    int request(std::uint16_t code, std::uint32_t length, std::uint8_t *buffer);

    /// Reads every section waiting on the filter of pid and decodes it.
    void pump(std::uint16_t pid);
    /// The data PIDs with an open filter, and the descriptor to poll for each
    /// (-1: read them on a beat).
    std::map<std::uint16_t, int> filter_descriptors() const;
    /// A channel search is reading its tables.
    bool searching() const { return search_ && search_->running(); }
    /// The descriptors of the search's filters (-1: read them on a beat).
    std::vector<int> search_descriptors() const;
    /// Reads the search's waiting sections and ends it when done or late.
    void pump_search();
    /// False while the adapter is gone (a call answered ENODEV); requests then
    /// fail with -ENODEV until reopening it succeeds.
    bool present() const { return present_; }
    /// Tries to reopen a vanished adapter and restore tuning and data PIDs.
    bool try_restore();

    const data::Decapsulator &decapsulator() const { return decap_; }
    /// The last reading, for the status document.
    const FrontendReading &last_reading() const { return last_reading_; }
    std::optional<std::uint32_t> registered_mode() const { return registered_mode_; }
    /// The status document's JSON text (Kind::status).
    std::string state_json() const;

  private:
    struct DataPid {
        std::uint16_t pid;
        std::uint16_t encapsulation;
    };
    int tune(const TunerSetting &setting);
    int tune_system(const TunerSetting &setting, fe_delivery_system_t system);
    /// What the setting's delivery adds to the properties of a tuning.
    void delivery_properties(std::vector<dtv_property> &properties) const;
    int read_status(std::uint8_t *record);
    FrontendReading read_frontend(int &error);
    int add_pid(const DataPid &pid);
    int open_filter(std::uint16_t pid);
    void close_filter(std::uint16_t pid);
    void apply_filter();
    int start_search();
    /// Notes a device call's result: -ENODEV marks the adapter gone.
    int check(int result);

    Device &device_;
    Options options_;
    data::Decapsulator decap_;
    bool present_ = true;

    std::optional<TunerSetting> setting_;
    std::optional<DeliveryRequest> next_delivery_; ///< for the next tuner setting only
    std::optional<DeliveryRequest> delivery_;      ///< the one the current setting was tuned with
    fe_delivery_system_t system_ = SYS_DVBS2;
    // The system has locked on this setting: a lock lost later is the
    // signal's (a storm, a blocked dish), not the system's, and it stays.
    bool system_locked_ = false;
    std::chrono::steady_clock::time_point tuned_at_{};
    std::chrono::steady_clock::time_point system_since_{};
    FrontendReading last_reading_;

    std::optional<std::uint32_t> registered_mode_;
    bool mac_registered_ = false;
    std::vector<DataPid> pids_;
    std::map<std::uint16_t, int> filters_; // data PID -> device handle
    data::FilterSettings filter_;
    std::unique_ptr<Search> search_; // the last channel search, its report kept
};

} // namespace rondel::adapter
