// A scenario's sweep read, and the AGC, lock flags and error rate it gives at
// each moment.
#include "model/sweep.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <nlohmann/json.hpp>

namespace sim {
namespace {

using nlohmann::json;

// Turns the JSON description of an AGC curve into a Sweep, and works out from it the status bytes
// for a given moment. read_sweep checks and stores the curve once, reporting bad input by
// exception. After that reading_at asks agc_at for the AGC and derives the lock flags and error
// rate from that one number. The lookup does no checking of its own: it relies on the rising point
// times that read_sweep enforces.
[[noreturn]] void bad(const std::string &text) { throw std::invalid_argument(text); }

double seconds(const json &j, const std::string &what) {
    if (!j.is_number()) bad(what + ": expected seconds");
    const double s = j.get<double>();
    // Written as !(s >= 0) so that NaN fails too; the upper limit keeps the microsecond count, at
    // most 1e15, well inside 64 bits.
    if (!(s >= 0) || s > 1e9) bad(what + ": out of range");
    return s;
}

std::uint8_t byte(const json &j, const std::string &what) {
    // Compared at 64 bits before narrowing, so 256 is refused instead of becoming 0.
    if (!j.is_number_unsigned() || j.get<std::uint64_t>() > 255) bad(what + ": expected 0 to 255");
    return std::uint8_t(j.get<std::uint64_t>());
}

std::uint64_t microseconds(double s) { return std::uint64_t(s * 1e6 + 0.5); }

} // namespace

std::uint8_t Sweep::agc_at(std::uint64_t t) const {
    if (points.empty()) return 0;
    if (repeat_us > 0) t %= repeat_us;
    if (t <= points.front().first) return points.front().second;
    for (std::size_t i = 1; i < points.size(); ++i) {
        const auto &[t1, a1] = points[i];
        if (t > t1) continue;
        const auto &[t0, a0] = points[i - 1];
        // The scan has passed t0 and t is at most t1, so the divisor is above zero. From 20 at 0 s
        // to 120 at 10 s, 2.5 s gives f = 0.25 and an AGC of 45.
        const double f = double(t - t0) / double(t1 - t0);
        return std::uint8_t(std::lround(a0 + f * (double(a1) - double(a0))));
    }
    return points.back().second;
}

std::array<std::uint8_t, 8> Sweep::reading_at(std::uint64_t t) const {
    const std::uint8_t agc = agc_at(t);
    std::array<std::uint8_t, 8> r{};
    for (std::size_t i = 0; i < 4; ++i) r[i] = agc >= locks_at[i] ? 1 : 0;
    r[4] = fec_rate;
    r[5] = agc;
    if (r[3]) {
        // 10^-x written as Error1 × 10^-Error2 with one significant digit.
        const double x = std::min(8.0, 3.0 + double(agc - locks_at[3]) / agc_per_decade);
        // Rounding the exponent up keeps the digit at 1 or more: AGC 138 with frame lock at 130
        // gives x = 3.5, exponent 4 and 10^0.5 = 3.16, so 3 × 10^-4.
        const double exponent = std::ceil(x);
        r[6] = std::uint8_t(std::clamp(std::lround(std::pow(10.0, exponent - x)), 1L, 9L));
        r[7] = std::uint8_t(exponent);
    }
    return r;
}

Sweep read_sweep(const json &v) {
    if (!v.is_object()) bad("expected an object");
    for (auto it = v.begin(); it != v.end(); ++it)
        if (it.key() != "agc" && it.key() != "repeat" && it.key() != "locks_at" && it.key() != "fec_rate")
            bad("unknown key \"" + it.key() + "\"");
    Sweep s;
    if (!v.contains("agc") || !v["agc"].is_array() || v["agc"].empty())
        bad("\"agc\": expected a list of [seconds, AGC] points");
    for (const json &p : v["agc"]) {
        if (!p.is_array() || p.size() != 2) bad("\"agc\": each point is [seconds, AGC]");
        const std::uint64_t at = microseconds(seconds(p[0], "\"agc\" seconds"));
        if (!s.points.empty() && at <= s.points.back().first) bad("\"agc\": times must rise from point to point");
        s.points.emplace_back(at, byte(p[1], "\"agc\" AGC"));
    }
    if (v.contains("repeat")) {
        s.repeat_us = microseconds(seconds(v["repeat"], "\"repeat\""));
        // A period that rounds to 0 is refused because 0 in repeat_us means no repeat.
        if (s.repeat_us == 0 || s.repeat_us < s.points.back().first) bad("\"repeat\": a period after the last point");
    }
    if (v.contains("locks_at")) {
        const json &l = v["locks_at"];
        if (!l.is_array() || l.size() != 4) bad("\"locks_at\": expected four AGC values (tuner, QPSK, Viterbi, frame)");
        for (std::size_t i = 0; i < 4; ++i) {
            s.locks_at[i] = byte(l[i], "\"locks_at\"");
            // Equal thresholds pass. With this order, frame lock implies the other three.
            if (i > 0 && s.locks_at[i] < s.locks_at[i - 1]) bad("\"locks_at\": each lock needs the one before it");
        }
    }
    if (v.contains("fec_rate")) s.fec_rate = byte(v["fec_rate"], "\"fec_rate\"");
    return s;
}

} // namespace sim
