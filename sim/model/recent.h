// A record of the last N items: what the simulated card keeps of its requests
// and the virtual clock of its waits, so that a long run holds a bounded
// amount of memory and measures the program, not the simulator. Reads like the
// vector it replaces (size, [], front, back, iteration) and compares with one.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace sim {

/// How many requests and waits are kept unless a scenario ("history") or a
/// test (set_limit) says otherwise.
inline constexpr std::size_t default_history = 4096;

template <class T>
class Recent {
  public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = typename std::deque<T>::const_iterator;
    using const_iterator = iterator;

    Recent() = default;
    explicit Recent(std::size_t limit) : limit_(limit) {}

    /// Appends, dropping the oldest item once limit items are held (limit 0 keeps nothing).
    void push_back(T item) {
        if (limit_ == 0) return;
        if (items_.size() == limit_) items_.pop_front();
        items_.push_back(std::move(item));
    }
    /// Keeps the newest n items from now on.
    void set_limit(std::size_t n) {
        limit_ = n;
        while (items_.size() > limit_) items_.pop_front();
    }
    std::size_t limit() const { return limit_; }

    void clear() { items_.clear(); }
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const T &operator[](std::size_t i) const { return items_[i]; }
    const T &front() const { return items_.front(); }
    const T &back() const { return items_.back(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

    friend bool operator==(const Recent &a, const std::vector<T> &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    std::deque<T> items_;
    std::size_t limit_ = default_history;
};

} // namespace sim
