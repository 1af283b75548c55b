// The card's TUN interface created, brought up and written to.
#include "data/tun.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <rondel/unique_fd.h>

namespace sim::data {

namespace {

// Takes the error code as a value, so errno is read at the call, before building the string can
// change it.
std::string failure(const std::string &name, const char *what, int error) {
    return "cannot " + std::string(what) + " interface " + name + ": " + std::strerror(error);
}

} // namespace

std::unique_ptr<Tun> Tun::open(const std::string &name, std::string &error) {
    // IFNAMSIZ (16 on Linux) counts the terminating null, so 15 characters is the longest name
    // that fits.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        error = "bad interface name \"" + name + "\"";
        return nullptr;
    }
    rondel::unique_fd tun(::open("/dev/net/tun", O_RDWR | O_CLOEXEC));
    if (!tun.valid()) {
        error = failure(name, "create", errno);
        return nullptr;
    }
    // Zeroed first: the copy below leaves out the terminator.
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::memcpy(ifr.ifr_name, name.c_str(), name.size());
    if (::ioctl(tun.get(), TUNSETIFF, &ifr) < 0) {
        error = failure(name, "create", errno);
        return nullptr;
    }
    // Interface flags are read and set through a socket, not the TUN descriptor; it carries no
    // traffic.
    rondel::unique_fd control(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!control.valid() || ::ioctl(control.get(), SIOCGIFFLAGS, &ifr) < 0) {
        error = failure(name, "read flags of", errno);
        return nullptr;
    }
    // SIOCGIFFLAGS replaced the TUN flags in ifr_flags with the interface's current ones; adding
    // IFF_UP to them keeps the rest.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(control.get(), SIOCSIFFLAGS, &ifr) < 0) {
        error = failure(name, "bring up", errno);
        return nullptr;
    }
    return std::unique_ptr<Tun>(new Tun(std::move(tun), name));
}

Tun::~Tun() = default;

// Each write carries one datagram, so a short count is a failure like -1: counted, not retried.
bool Tun::write(const std::uint8_t *datagram, std::size_t length) {
    const ssize_t n = ::write(fd_.get(), datagram, length);
    if (n == static_cast<ssize_t>(length)) return true;
    ++write_errors_;
    return false;
}

} // namespace sim::data
