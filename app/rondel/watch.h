// What the monitor knows of the lock beyond its last line: the last reading,
// the lock history of this run, and when to retune a lost lock. Durations are
// the monitor's own: the seconds its waits between readings lasted.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>

#include <varo/lib.h>

#include "card_state.h"

/// The daemon's lock state: the AND of the four lock bytes is not 0.
bool daemon_locked(const TUNER_RESULT &reading);

using rondel::state::LockChange;

class LockWatch {
  public:
    /// The changes kept, the newest last.
    static constexpr std::size_t kept_changes = rondel::state::LockHistory::kept_changes;

    /// The bring-up: its status read at now, locked by the lock test that passed.
    void start(const TUNER_RESULT &reading, std::time_t now);
    /// A monitor reading at now, slept seconds after the one before. Returns
    /// true when the lock state changed with it.
    bool read(const TUNER_RESULT &reading, unsigned slept, std::time_t now);
    /// A retune attempt was made.
    void retuned() { ++retunes_; }

    bool locked() const { return locked_; }
    const TUNER_RESULT &last() const { return last_; }
    std::time_t last_time() const { return last_time_; }
    std::uint64_t losses() const { return losses_; }
    std::uint64_t unlocked_seconds() const { return unlocked_seconds_; }
    /// Seconds since the lock was lost; 0 while locked.
    std::uint64_t unlocked_for() const { return unlocked_for_; }
    std::time_t last_change() const { return last_change_; }
    const std::deque<LockChange> &changes() const { return changes_; }
    std::uint64_t retunes() const { return retunes_; }

  private:
    TUNER_RESULT last_{};
    std::time_t last_time_ = 0;
    bool locked_ = true;
    std::uint64_t losses_ = 0;
    std::uint64_t unlocked_seconds_ = 0;
    std::uint64_t unlocked_for_ = 0;
    std::time_t last_change_ = 0;
    std::deque<LockChange> changes_;
    std::uint64_t retunes_ = 0;
};

/// When a lost lock is tuned again: after `after` seconds unlocked, then
/// after pauses that double from twice that, up to max_pause (or `after`
/// when that is longer). A regained lock starts over.
class RetunePlan {
  public:
    static constexpr std::uint64_t max_pause = 600;

    explicit RetunePlan(unsigned after) : after_(after), next_at_(after) {}
    /// True when an attempt is due, the lock lost for unlocked_for seconds.
    bool due(std::uint64_t unlocked_for) const { return after_ != 0 && unlocked_for >= next_at_; }
    /// An attempt was made: its number (1 for the first of this loss) and the
    /// pause until the next.
    struct Attempt {
        unsigned number;
        std::uint64_t pause;
    };
    Attempt attempted();
    /// The lock is back.
    void regained();

  private:
    unsigned after_;
    std::uint64_t next_at_;
    unsigned attempts_ = 0;
};
