// A tuner whose readings follow time and tuning: a scenario's timeline (lock
// state over time since the start) or sweep (a dish swept through the beam),
// and transponders (lock only while tuned to one), with not-ready readings
// while it settles after each new setting.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model/card.h"
#include "model/sweep.h"

namespace sim {

struct Transponder {
    std::uint32_t downlink_frequency = 0; ///< kHz
    std::uint32_t symbol_rate = 0;        ///< ksym/s
    bool vertical = false;
    std::string stream;        ///< transport stream file played while locked here; empty: none
    std::uint64_t bitrate = 0; ///< bit/s of the stream; 0: as fast as the emulator can
    /// What the card's channel search reports while tuned here (44168 bytes);
    /// empty: the card's own report (a scenario's top-level "scan").
    Bytes scan_report;
    /// The same search's transport stream and programs, which the DVB
    /// adapter's tables (PAT, PMT, SDT) are built from.
    std::uint16_t transport_stream_id = 0;
    std::vector<ProgramSpec> programs{};

    /// DVB-S2 (the card tunes DVB-S alone and never locks on these).
    bool dvbs2 = false;
    /// Linux's enum fe_modulation: QPSK 0, 8PSK 9, 16APSK 10, 32APSK 11.
    std::uint32_t modulation = 0;
    /// A multistream DVB-S2 transponder's input stream and its physical
    /// layer scrambling code (the tuning files' STREAM_ID and PLS_CODE).
    std::optional<std::uint32_t> stream_id{};
    std::uint32_t pls_code = 0;
};

struct TimelineEntry {
    std::uint64_t at_us = 0; ///< from the start
    std::array<std::uint8_t, 8> status{};
};

/// The readings of a tuner that has not locked, and of one still settling.
inline constexpr std::array<std::uint8_t, 8> unlocked_status{0, 0, 0, 0, 2, 20, 0, 0};
inline constexpr std::array<std::uint8_t, 8> settling_status{0, 0, 0, 0, 2, 20, 255, 255};

class TimedTuner : public TunerModel {
  public:
    /// How far a setting may lie from a listed transponder and still lock:
    /// the carrier within 2 MHz (the tuner's capture range), the symbol rate
    /// within 1 % (at least 1 ksym/s), the same polarization.
    static constexpr std::uint32_t frequency_tolerance_khz = 2000;
    static constexpr std::uint32_t symbol_rate_tolerance_percent = 1;

    /// Time runs on clock when its virtual time is on, else in real time;
    /// either way from now.
    explicit TimedTuner(const Clock &clock);

    std::vector<Transponder> transponders; ///< empty: any setting locks
    std::vector<TimelineEntry> timeline;   ///< ascending; before the first entry: locked
    std::optional<Sweep> sweep;            ///< when set, the readings follow it in place of the timeline
    std::uint64_t settle_us = 200000;
    /// The dish's LNB as the DVB adapter's frontend sees it: the low and the
    /// high band's oscillator (kHz); a universal LNB unless the scenario says.
    std::array<std::uint32_t, 2> lnb_oscillators_khz{9750000, 10600000};

    void tuned(const TunerSetting &setting) override;
    std::array<std::uint8_t, 8> reading() override;
    /// The listed transponder the current setting lies on; nullptr when none.
    const Transponder *tuned_transponder() const override;
    bool has_streams() const override;

    /// True when the tuner setting lies on a listed transponder.
    bool on_transponder(const TunerSetting &setting) const;

  private:
    std::uint64_t now_us() const;
    const Transponder *find(const TunerSetting &setting) const;

    const Clock &clock_;
    std::uint64_t virtual_origin_;
    std::chrono::steady_clock::time_point real_origin_;
    std::optional<std::uint64_t> tuned_at_;
    std::optional<TunerSetting> setting_;
};

} // namespace sim
