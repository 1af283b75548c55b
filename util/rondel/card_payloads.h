// The payloads the card takes, decoded once where a request is served (the
// emulated card, the DVB adapter bridge): they read these records, never the bytes. The
// offsets are the driver's (little-endian fields of a 32-bit target); each
// record writes its bytes back unchanged, so the card can show what it was sent.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace rondel {

/// SetTuner's 20 bytes.
struct TunerSetting {
    static constexpr std::size_t size = 20;
    static constexpr std::size_t at_local_oscillator = 0, at_downlink_frequency = 4, at_symbol_rate = 8,
                                 at_polarization = 12, at_band = 13, at_power = 14, at_tone = 15, at_diseqc_port = 16,
                                 at_padding = 17;

    std::uint32_t local_oscillator = 0;   ///< kHz
    std::uint32_t downlink_frequency = 0; ///< kHz
    std::uint32_t symbol_rate = 0;        ///< ksym/s
    std::uint8_t polarization = 0;        ///< 1 vertical, anything else horizontal
    std::uint8_t band = 0;                ///< 1 high band
    std::uint8_t power = 0;               ///< 1 LNB supply on
    std::uint8_t tone = 0;                ///< tone burst: 0 off, 1 SAT A, 2 SAT B
    std::uint8_t diseqc_port = 0;         ///< 0 none
    std::array<std::uint8_t, 3> padding{};

    bool vertical() const { return polarization == 1; }
    bool high_band() const { return band == 1; }
    bool lnb_power() const { return power == 1; }

    static TunerSetting decode(const std::uint8_t *bytes);
    std::array<std::uint8_t, size> bytes() const;
    friend bool operator==(const TunerSetting &, const TunerSetting &) = default;
};

/// SetNetworkPID's and ReleaseNetworkPID's 10 bytes: one data PID.
struct NetworkPid {
    static constexpr std::size_t size = 10;
    static constexpr std::size_t at_pid = 0, at_encapsulation = 2, at_transport_id = 4, at_program_number = 6,
                                 at_pmt_pid = 8;

    std::uint16_t pid = 0;
    std::uint16_t encapsulation = 0;
    std::uint16_t transport_id = 0;
    std::uint16_t program_number = 0;
    std::uint16_t pmt_pid = 0;

    static NetworkPid decode(const std::uint8_t *bytes);
    std::array<std::uint8_t, size> bytes() const;
    friend bool operator==(const NetworkPid &, const NetworkPid &) = default;
};

/// SetProgramPID's 12 bytes: the selected program.
struct ProgramSelection {
    static constexpr std::size_t size = 12;
    static constexpr std::size_t at_video_pid = 0, at_audio_pid = 2, at_pcr_pid = 4, at_transport_id = 6,
                                 at_program_number = 8, at_pmt_pid = 10;

    std::uint16_t video_pid = 0;
    std::uint16_t audio_pid = 0;
    std::uint16_t pcr_pid = 0;
    std::uint16_t transport_id = 0;
    std::uint16_t program_number = 0;
    std::uint16_t pmt_pid = 0;

    static ProgramSelection decode(const std::uint8_t *bytes);
    std::array<std::uint8_t, size> bytes() const;
    friend bool operator==(const ProgramSelection &, const ProgramSelection &) = default;
};

} // namespace rondel
