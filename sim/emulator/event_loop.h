// The emulator's one thread: a poll() loop over watched descriptors and
// timers. The request socket and its clients are watched here; other parts
// of the emulator (a data path's interface, a playback timer) register their
// own descriptors and timers on the same loop, so every event is handled in
// turn and none needs a lock.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

namespace sim {

class EventLoop {
  public:
    using Clock = std::chrono::steady_clock;
    using FdHandler = std::function<void(short revents)>;
    using TimerHandler = std::function<void()>;
    using TimerId = std::uint64_t;

    /// Calls handler with the poll events of fd while it is watched; a second
    /// watch of the same fd replaces the first.
    void watch(int fd, short events, FdHandler handler);
    /// Changes the events watched on fd.
    void modify(int fd, short events);
    /// Stops watching fd (safe from inside any handler, its own included).
    void unwatch(int fd);
    bool watching(int fd) const { return watches_.count(fd) != 0; }

    /// Calls handler once after delay.
    TimerId after(Clock::duration delay, TimerHandler handler);
    /// Calls handler every period, the first time one period from now.
    TimerId every(Clock::duration period, TimerHandler handler);
    void cancel(TimerId id);

    /// Runs until stop(); returns stop's status. -1 if poll itself fails.
    int run();
    /// Ends run() once the current handler returns.
    void stop(int status = 0);
    bool running() const { return running_; }

  private:
    struct Watch {
        short events;
        FdHandler handler;
        std::uint64_t generation;
    };
    struct Timer {
        Clock::time_point due;
        Clock::duration period; // zero: once
        TimerHandler handler;
    };
    void run_due_timers();
    int poll_timeout() const;

    std::map<int, Watch> watches_;
    std::map<TimerId, Timer> timers_;
    std::uint64_t generation_ = 0;
    TimerId next_timer_ = 1;
    bool running_ = false;
    int status_ = 0;
};

} // namespace sim
