// An exclusive lock on a file (flock) waited for a bounded time: the one way
// the programs of this tree wait for each other's read-modify-write of a file.
#pragma once

#include <chrono>
#include <functional>

namespace rondel {

enum class LockWait {
    taken,     ///< the lock is held through the descriptor
    timed_out, ///< another holder kept it for the whole wait
    stopped,   ///< busy() ended the wait
    failed,    ///< flock failed otherwise; errno says why
};

/// How often a held lock is tried again.
inline constexpr std::chrono::milliseconds lock_retry{10};

/// Takes the exclusive lock on fd, trying again every lock_retry while another
/// program holds it, the last time when wait has passed (a wait of 0 tries
/// once): wait / lock_retry + 1 tries in all. The tries are set on the
/// monotonic clock and slept for to the absolute time: another program holds
/// the lock in real time, even where a test's virtual clock takes the
/// program's relative sleeps. busy, when given, is called each time the lock
/// is found held, before the wait is judged; false ends the wait.
LockWait lock_within(int fd, std::chrono::milliseconds wait, const std::function<bool()> &busy = {});

} // namespace rondel
