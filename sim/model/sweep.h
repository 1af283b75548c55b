// A dish swept through the beam: the AGC follows a curve over time, and the
// lock flags and error rate follow the AGC, as a scenario's "sweep" gives them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace sim {

struct Sweep {
    /// (microseconds since the start, AGC) in rising time; straight lines
    /// between points, the first value before the first point, the last after.
    std::vector<std::pair<std::uint64_t, std::uint8_t>> points;
    /// The curve starts again every so many microseconds (0: it runs once).
    std::uint64_t repeat_us = 0;
    /// The AGC at and above which the tuner, QPSK, Viterbi and frame locks hold.
    std::array<std::uint8_t, 4> locks_at{40, 70, 100, 130};
    std::uint8_t fec_rate = 2;
    /// Above the frame lock the error rate falls from 1e-3 by a decade every
    /// this much AGC, down to 1e-8.
    static constexpr int agc_per_decade = 16;

    /// The AGC at t microseconds since the start.
    std::uint8_t agc_at(std::uint64_t t_us) const;
    /// The 8-byte status reading at t: locks, FEC rate, AGC, error rate
    /// (0 × 10^0 while frame lock does not hold, as an unlocked tuner reads).
    std::array<std::uint8_t, 8> reading_at(std::uint64_t t_us) const;
};

/// A scenario's "sweep" object; throws std::invalid_argument naming what is wrong.
Sweep read_sweep(const nlohmann::json &value);

} // namespace sim
