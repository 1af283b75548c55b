// A tuner reading's bit error rate and whether the card has measured one.
#include "tuner_reading.h"

#include <cmath>

namespace rondel::state {

bool ber_measured(const TUNER_RESULT &r) { return r.Error1 != 255 && r.Error2 != 255; }

double bit_error_rate(const TUNER_RESULT &r) { return r.Error1 * std::pow(10.0, -double(r.Error2)); }

std::optional<double> bit_error_rate_figure(const TUNER_RESULT &r, bool locked) {
    if (!locked || !ber_measured(r)) return std::nullopt;
    return bit_error_rate(r);
}

} // namespace rondel::state
