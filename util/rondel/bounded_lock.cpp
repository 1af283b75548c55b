// An exclusive lock waited for a bounded time (bounded_lock.h).
#include "rondel/bounded_lock.h"

#include <sys/file.h>
#include <time.h>

#include <cerrno>

namespace rondel {
namespace {

// Sleeps until start + offset on the monotonic clock; a signal does not cut it short.
void sleep_until(const timespec &start, std::chrono::milliseconds offset) {
    const auto ns = std::chrono::nanoseconds(offset).count() + start.tv_nsec;
    timespec until{};
    until.tv_sec = start.tv_sec + static_cast<time_t>(ns / 1'000'000'000);
    until.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {}
}

} // namespace

LockWait lock_within(int fd, std::chrono::milliseconds wait, const std::function<bool()> &busy) {
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (std::chrono::milliseconds tried{0};; tried += lock_retry) {
        int result = 0;
        while ((result = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {}
        if (result == 0) return LockWait::taken;
        if (errno != EWOULDBLOCK) return LockWait::failed;
        if (busy && !busy()) return LockWait::stopped;
        if (tried >= wait) return LockWait::timed_out;
        sleep_until(start, tried + lock_retry);
    }
}

} // namespace rondel
