// The monitor's lock state and history, and the plan of retune attempts.
#include "watch.h"

#include <algorithm>

// The AND is bitwise: 1, 1, 1, 1 is locked, but 1, 1, 1, 2 shares no bit and is not.
bool daemon_locked(const TUNER_RESULT &r) { return (r.TunerLock & r.QpskLock & r.ViterbiLock & r.FrameLock) != 0; }

void LockWatch::start(const TUNER_RESULT &reading, std::time_t now) {
    last_ = reading;
    last_time_ = now;
    locked_ = true;
    last_change_ = now;
    // The bring-up lock opens the history without counting as a loss.
    changes_.push_back({now, true});
}

bool LockWatch::read(const TUNER_RESULT &reading, unsigned slept, std::time_t now) {
    // The wait just ended belongs to the state the reading before it showed.
    if (!locked_) {
        unlocked_seconds_ += slept;
        unlocked_for_ += slept;
    }
    last_ = reading;
    last_time_ = now;
    const bool state = daemon_locked(reading);
    if (state == locked_) return false;
    locked_ = state;
    if (!state) ++losses_;
    // Cleared on a loss too: the wait during which the lock dropped is not counted as unlocked.
    unlocked_for_ = 0;
    last_change_ = now;
    changes_.push_back({now, state});
    while (changes_.size() > kept_changes) changes_.pop_front();
    return true;
}

RetunePlan::Attempt RetunePlan::attempted() {
    ++attempts_;
    const std::uint64_t cap = std::max<std::uint64_t>(max_pause, after_);
    std::uint64_t pause = after_;
    // With after_ 60 the pauses are 120, 240, 480, then 600, so attempts fall due at 60, 180, 420
    // and 900 unlocked seconds. Stopping at cap also keeps the doubling from overflowing.
    for (unsigned i = 0; i < attempts_ && pause < cap; ++i) pause *= 2;
    pause = std::min(pause, cap);
    next_at_ += pause;
    return {attempts_, pause};
}

void RetunePlan::regained() {
    attempts_ = 0;
    next_at_ = after_;
}
