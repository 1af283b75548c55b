// The card's network interface: a TUN device without packet information
// header, up while this object lives; the kernel removes it when the
// descriptor closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <rondel/unique_fd.h>

namespace sim::data {

class Tun {
  public:
    /// Creates and brings up the interface name. nullptr with error set to one
    /// line (e.g. "cannot create interface ovexd: Operation not permitted").
    static std::unique_ptr<Tun> open(const std::string &name, std::string &error);
    ~Tun();
    Tun(const Tun &) = delete;
    Tun &operator=(const Tun &) = delete;

    /// Hands one IP datagram to the host's network stack; false when refused.
    bool write(const std::uint8_t *datagram, std::size_t length);
    const std::string &name() const { return name_; }
    std::uint64_t write_errors() const { return write_errors_; }

  private:
    Tun(rondel::unique_fd fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
    rondel::unique_fd fd_;
    std::string name_;
    std::uint64_t write_errors_ = 0;
};

} // namespace sim::data
