// The emulator's poll() loop: watched descriptors and timers, each handled in
// turn on the one thread.
#include "emulator/event_loop.h"

#include <cerrno>
#include <climits>
#include <vector>

namespace sim {

void EventLoop::watch(int fd, short events, FdHandler handler) {
    watches_[fd] = Watch{events, std::move(handler), ++generation_};
}

void EventLoop::modify(int fd, short events) {
    if (auto w = watches_.find(fd); w != watches_.end()) w->second.events = events;
}

void EventLoop::unwatch(int fd) { watches_.erase(fd); }

EventLoop::TimerId EventLoop::after(Clock::duration delay, TimerHandler handler) {
    const TimerId id = next_timer_++;
    timers_[id] = Timer{Clock::now() + delay, Clock::duration::zero(), std::move(handler)};
    return id;
}

EventLoop::TimerId EventLoop::every(Clock::duration period, TimerHandler handler) {
    const TimerId id = next_timer_++;
    timers_[id] = Timer{Clock::now() + period, period, std::move(handler)};
    return id;
}

void EventLoop::cancel(TimerId id) { timers_.erase(id); }

void EventLoop::stop(int status) {
    running_ = false;
    status_ = status;
}

int EventLoop::poll_timeout() const {
    if (timers_.empty()) return -1;
    auto first = timers_.begin()->second.due;
    for (const auto &[id, t] : timers_)
        if (t.due < first) first = t.due;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : int(left);
}

void EventLoop::run_due_timers() {
    const auto now = Clock::now();
    std::vector<TimerId> due;
    for (const auto &[id, t] : timers_)
        if (t.due <= now) due.push_back(id);
    for (TimerId id : due) {
        auto t = timers_.find(id);
        if (t == timers_.end() || !running_) continue; // cancelled by an earlier handler
        TimerHandler handler = t->second.handler;
        if (t->second.period == Clock::duration::zero()) timers_.erase(t);
        else t->second.due += t->second.period;
        handler();
    }
}

int EventLoop::run() {
    running_ = true;
    status_ = 0;
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> generations;
    while (running_) {
        fds.clear();
        generations.clear();
        for (const auto &[fd, w] : watches_) {
            fds.push_back(pollfd{fd, w.events, 0});
            generations.push_back(w.generation);
        }
        const int ready = ::poll(fds.data(), fds.size(), poll_timeout());
        if (ready < 0) {
            if (errno == EINTR) continue;
            running_ = false;
            return -1;
        }
        for (std::size_t i = 0; i < fds.size() && running_; ++i) {
            if (!fds[i].revents) continue;
            // A handler may have closed this descriptor, and another may
            // have been opened on its number since: the generation tells.
            auto w = watches_.find(fds[i].fd);
            if (w == watches_.end() || w->second.generation != generations[i]) continue;
            FdHandler handler = w->second.handler;
            handler(fds[i].revents);
        }
        if (running_) run_due_timers();
    }
    return status_;
}

} // namespace sim
