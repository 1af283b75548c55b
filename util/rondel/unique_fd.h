// A descriptor owned by one object: closed when the owner goes, movable. The
// one descriptor owner of this tree.
#pragma once

#include <unistd.h>

#include <utility>

namespace rondel {

class unique_fd {
  public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    ~unique_fd() { reset(); }
    unique_fd(unique_fd &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    unique_fd &operator=(unique_fd &&other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;

    bool valid() const { return fd_ >= 0; }
    int get() const { return fd_; }
    explicit operator bool() const { return valid(); }
    /// Closes the descriptor held now and takes fd (none by default).
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }
    /// Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_ = -1;
};

} // namespace rondel
