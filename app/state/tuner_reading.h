// What a tuner reading says beyond its lock bytes, computed one way for every
// program of the project (varo's status, the daemon's metrics and record).
#pragma once

#include <optional>

#include <varo/lib.h>

namespace rondel::state {

/// False while the tuner has not measured its errors yet (Error1 or Error2 255).
bool ber_measured(const TUNER_RESULT &reading);
/// The bit error rate, Error1 × 10^-Error2; meaningful only when ber_measured.
double bit_error_rate(const TUNER_RESULT &reading);
/// The bit error rate as a figure to show: only while locked (as the caller
/// judges the lock bytes) and measured. An unlocked tuner's error bytes
/// describe no signal: a 0 there would read as a perfect one.
std::optional<double> bit_error_rate_figure(const TUNER_RESULT &reading, bool locked);

} // namespace rondel::state
