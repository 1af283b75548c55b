// The timed tuner: its readings from the scenario's timeline, sweep or
// transponders, and not ready while it settles after a new setting.
#include "model/tuner.h"

#include <algorithm>

namespace sim {
namespace {

// Answers what the tuner's status bytes are at this moment, from the clock, the last setting and
// the scenario's lists. tuned() stamps a setting with the time; reading() then tests in turn for
// settling, for a matching transponder and for a sweep, and falls back to the timeline.
// Transponder lookups share find(), so the lock state and the reported transponder agree.
std::uint32_t distance(std::uint32_t a, std::uint32_t b) { return a > b ? a - b : b - a; }

} // namespace

TimedTuner::TimedTuner(const Clock &clock)
    : clock_(clock), virtual_origin_(clock.now_us), real_origin_(std::chrono::steady_clock::now()) {}

std::uint64_t TimedTuner::now_us() const {
    if (clock_.virtual_time) return clock_.now_us - virtual_origin_;
    return std::uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - real_origin_).count());
}

void TimedTuner::tuned(const TunerSetting &setting) {
    tuned_at_ = now_us();
    setting_ = setting;
}

bool TimedTuner::on_transponder(const TunerSetting &s) const { return find(s) != nullptr; }

// The pointer leads into transponders, so changing that vector can invalidate it.
const Transponder *TimedTuner::tuned_transponder() const { return setting_ ? find(*setting_) : nullptr; }

bool TimedTuner::has_streams() const {
    return std::any_of(transponders.begin(), transponders.end(),
                       [](const Transponder &t) { return !t.stream.empty(); });
}

const Transponder *TimedTuner::find(const TunerSetting &s) const {
    const std::uint32_t frequency = s.downlink_frequency, symbol_rate = s.symbol_rate;
    const bool vertical = s.vertical();
    for (const Transponder &t : transponders) {
        if (t.dvbs2) continue; // the card's demodulator is DVB-S alone
        // Divides before multiplying: 27500 gives 275, while a rate below 100 gives 0 and takes
        // the floor of 1.
        const std::uint32_t rate_tolerance =
            std::max<std::uint32_t>(1, t.symbol_rate / 100 * symbol_rate_tolerance_percent);
        if (distance(frequency, t.downlink_frequency) <= frequency_tolerance_khz &&
            distance(symbol_rate, t.symbol_rate) <= rate_tolerance && vertical == t.vertical)
            return &t;
    }
    return nullptr;
}

std::array<std::uint8_t, 8> TimedTuner::reading() {
    const std::uint64_t now = now_us();
    // Settling outranks the rest: tuned at 1 s with the default settle_us, these bytes last until
    // just before 1.2 s.
    if (tuned_at_ && now - *tuned_at_ < settle_us) return settling_status;
    if (!transponders.empty() && !(setting_ && on_transponder(*setting_))) return unlocked_status;
    if (sweep) return sweep->reading_at(now);
    std::array<std::uint8_t, 8> status = locked_status;
    for (const TimelineEntry &e : timeline) {
        // Stopping here relies on ascending times; the last entry at or before now wins.
        if (e.at_us > now) break;
        status = e.status;
    }
    return status;
}

} // namespace sim
