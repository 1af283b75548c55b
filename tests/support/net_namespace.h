// For tests that need a network namespace of their own (root): entering one,
// and giving an interface in it an IPv4 address.
#pragma once

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <rondel/unique_fd.h>

/// Moves this process into a network namespace of its own: empty when it
/// did, else why not (for GTEST_SKIP). needs names what the test makes there.
inline std::string enter_own_network_namespace(const std::string &needs) {
    if (::geteuid() != 0) return "needs root to create a network namespace and " + needs;
    if (::unshare(CLONE_NEWNET) != 0) return "cannot create a network namespace: " + std::string(std::strerror(errno));
    return "";
}

/// Gives interface name the address with a /24 mask; false with errno set.
inline bool set_address(const char *name, const char *address) {
    const rondel::unique_fd owner(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    auto *sin = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, address, &sin->sin_addr);
    const bool ok = ::ioctl(owner.get(), SIOCSIFADDR, &ifr) == 0;
    inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
    return ok && ::ioctl(owner.get(), SIOCSIFNETMASK, &ifr) == 0;
}
