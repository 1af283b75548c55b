// A descriptor owned by one scope: closed on every way out.
#pragma once

#include <unistd.h>

class UniqueFd {
  public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    /// Closes the descriptor now (when the caller is done before the scope ends).
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};
