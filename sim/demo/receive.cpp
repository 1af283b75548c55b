// ovexsim-receive: prints the UDP datagrams that reach a port, one line each
// (source, destination group or address, the payload's first line), for the
// demo. Usage: ovexsim-receive PORT [GROUP INTERFACE]...
// Exit status: 0 stopped by SIGINT or SIGTERM, 64 bad usage, 71 socket trouble.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <rondel/unique_fd.h>

namespace {

volatile std::sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

// A socket bound to port that has joined each GROUP INTERFACE pair of
// argv[2..]: invalid after a line on standard error.
rondel::unique_fd open_receiver(int port, int argc, char **argv) {
    rondel::unique_fd udp(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    const int fd = udp.get();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(std::uint16_t(port));
    const int on = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "ovexsim-receive: cannot receive on port %d: %s\n", port, std::strerror(errno));
        return {};
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        ip_mreqn group{};
        group.imr_ifindex = int(if_nametoindex(argv[i + 1]));
        if (inet_pton(AF_INET, argv[i], &group.imr_multiaddr) != 1 ||
            ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group) != 0) {
            std::fprintf(stderr, "ovexsim-receive: cannot join %s on %s: %s\n", argv[i], argv[i + 1],
                         std::strerror(errno));
            return {};
        }
    }
    return udp;
}

// Receives one datagram and prints its line; false on a failure other than
// a signal.
bool print_datagram(int fd) {
    char buffer[65536], control[256];
    sockaddr_in from{};
    iovec io{buffer, sizeof buffer};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd, &m, 0);
    if (n < 0) {
        if (errno == EINTR) return true;
        std::fprintf(stderr, "ovexsim-receive: %s\n", std::strerror(errno));
        return false;
    }
    char source[INET_ADDRSTRLEN] = "?", destination[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    for (cmsghdr *c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
            inet_ntop(AF_INET, &reinterpret_cast<in_pktinfo *>(CMSG_DATA(c))->ipi_addr, destination,
                      sizeof destination);
    std::string text(buffer, std::size_t(n));
    text = text.substr(0, text.find('\n'));
    for (char &ch : text)
        if (ch < 32 || ch > 126) ch = '.';
    std::printf("received %zd bytes %s -> %s: %s\n", n, source, destination, text.c_str());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    const int port = argc >= 2 ? std::atoi(argv[1]) : 0;
    if (port <= 0 || port > 65535 || argc % 2 != 0) {
        std::fprintf(stderr, "usage: ovexsim-receive PORT [GROUP INTERFACE]...\n");
        return 64;
    }
    struct sigaction action {};
    action.sa_handler = on_signal; // no SA_RESTART: recvmsg returns at a signal
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    const rondel::unique_fd udp = open_receiver(port, argc, argv);
    if (!udp.valid()) return 71;
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    while (!stop)
        if (!print_datagram(udp.get())) return 71;
    return 0;
}
