// The emulator's DVB adapter inside a preloaded program: opens of
// /dev/dvb/adapterN/{frontend0,demux0,dvr0} give the descriptor the emulator
// passes (a socket whose other end it writes), ioctls on them go to the
// emulator over a connection kept per descriptor, reads take one section at
// a time, and libudev's enumeration of subsystem "dvb" lists the adapter, so
// that libdvbv5 finds it. Everything else goes on to the real functions.
#include "preload/dvb_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <linux/dvb/frontend.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "wire/dvb_wire.h"

namespace {

namespace wire = sim::dvb::wire;

struct Open {
    int control; // the connection its requests go on
    std::uint32_t device;
    int generation; // the demux filter's, once a request told it; -1 before
};

// This library's own close() is the interposed one: its descriptors close
// directly.
void close_fd(int fd) { ::syscall(SYS_close, fd); }

std::mutex table_mutex;
std::map<int, Open> &table() {
    static auto *t = new std::map<int, Open>; // outlives every static destructor: close() may run after them
    return *t;
}

std::string adapter_socket() {
    const char *s = std::getenv("OVEXSIM_SOCKET");
    return s && *s ? wire::socket_path(s) : std::string();
}

// A connection to the emulator's adapter; -1 when none serves.
int connect_adapter() {
    const std::string path = adapter_socket();
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    timeval ten_seconds{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &ten_seconds, sizeof ten_seconds);
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        close_fd(fd);
        return -1;
    }
    return fd;
}

// One request and its reply; the reply's descriptor (an open's) in *passed.
// False when the emulator did not answer.
bool exchange(int control, const wire::Request &request, std::vector<std::uint8_t> &arg, wire::Reply &reply,
              int *passed, int recv_flags) {
    iovec out[2] = {{const_cast<wire::Request *>(&request), sizeof request}, {arg.data(), arg.size()}};
    msghdr m{};
    m.msg_iov = out;
    m.msg_iovlen = 2;
    if (::sendmsg(control, &m, MSG_NOSIGNAL) < 0) return false;
    std::vector<std::uint8_t> in(wire::max_message);
    iovec back[2] = {{&reply, sizeof reply}, {in.data(), in.size()}};
    alignas(cmsghdr) char cbuf[CMSG_SPACE(sizeof(int))] = {};
    msghdr r{};
    r.msg_iov = back;
    r.msg_iovlen = 2;
    r.msg_control = cbuf;
    r.msg_controllen = sizeof cbuf;
    ssize_t got;
    do got = ::recvmsg(control, &r, recv_flags);
    while (got < 0 && errno == EINTR);
    if (got < ssize_t(sizeof reply)) return false;
    arg.assign(in.begin(), in.begin() + (got - ssize_t(sizeof reply)));
    if (passed) {
        *passed = -1;
        for (cmsghdr *c = CMSG_FIRSTHDR(&r); c; c = CMSG_NXTHDR(&r, c))
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
                std::memcpy(passed, CMSG_DATA(c), sizeof(int));
    }
    return true;
}

// "/dev/dvb/adapterN/frontendM" and the like: adapter, device, index.
bool parse_path(const char *path, unsigned &adapter, std::uint32_t &device, unsigned &index) {
    static const char prefix[] = "/dev/dvb/adapter";
    if (!path || std::strncmp(path, prefix, sizeof prefix - 1) != 0) return false;
    char name[16] = {};
    int used = 0;
    if (std::sscanf(path + sizeof prefix - 1, "%u/%15[a-z]%u%n", &adapter, name, &index, &used) != 3 ||
        path[sizeof prefix - 1 + std::size_t(used)] != '\0')
        return false;
    static const char *const names[] = {"frontend", "demux", "dvr"};
    for (std::uint32_t d = 0; d < 3; ++d)
        if (std::strcmp(name, names[d]) == 0) {
            device = d;
            return true;
        }
    return false;
}

std::optional<Open> find(int fd) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = table().find(fd);
    if (it == table().end()) return std::nullopt;
    return it->second;
}

} // namespace

extern "C" int ovexsim_dvb_adapter(void) {
    // Asked once: libudev's enumeration may run several times a second.
    static const int adapter = [] {
        const int control = connect_adapter();
        if (control < 0) return -1;
        std::vector<std::uint8_t> none;
        wire::Reply reply{};
        const bool ok = exchange(control, wire::Request{wire::Op::hello, 0, 0, 0, 0, 0, 0, 0}, none, reply, nullptr, 0);
        close_fd(control);
        return ok ? int(reply.adapter) : -1;
    }();
    return adapter;
}

extern "C" int ovexsim_dvb_open(const char *path, int flags, int *fd) {
    unsigned adapter = 0, index = 0;
    std::uint32_t device = 0;
    if (!parse_path(path, adapter, device, index)) return 0;
    const int control = connect_adapter();
    if (control < 0) return 0; // no emulator: the host's own devices
    std::vector<std::uint8_t> none;
    wire::Reply reply{};
    int passed = -1;
    const wire::Request request{wire::Op::open, device, index, adapter, flags, 0, 0, 0};
    const bool ok = exchange(control, request, none, reply, &passed, (flags & O_CLOEXEC) ? MSG_CMSG_CLOEXEC : 0);
    if (!ok || reply.result == -ENODEV) {
        // Not the emulator's adapter: the host's.
        if (passed >= 0) close_fd(passed);
        close_fd(control);
        return 0;
    }
    if (reply.result < 0 || passed < 0) {
        if (passed >= 0) close_fd(passed);
        close_fd(control);
        errno = reply.result < 0 ? -reply.result : EIO;
        *fd = -1;
        return 1;
    }
    if (flags & O_NONBLOCK) ::fcntl(passed, F_SETFL, O_NONBLOCK);
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        table()[passed] = Open{control, device, -1};
    }
    *fd = passed;
    return 1;
}

extern "C" int ovexsim_dvb_ioctl(int fd, unsigned long request, void *arg, int *result) {
    const std::optional<Open> open = find(fd);
    if (!open) return 0;
    std::vector<std::uint8_t> bytes;
    const bool properties = request == FE_SET_PROPERTY || request == FE_GET_PROPERTY;
    const std::size_t size = _IOC_SIZE(request);
    const unsigned dir = _IOC_DIR(request);
    if (properties) {
        // The list the pointer in struct dtv_properties names, flattened.
        const auto *p = static_cast<const dtv_properties *>(arg);
        if (!p || (p->num && p->num <= DTV_IOCTL_MAX_MSGS && !p->props)) {
            errno = EFAULT;
            *result = -1;
            return 1;
        }
        bytes.resize(sizeof p->num);
        std::memcpy(bytes.data(), &p->num, sizeof p->num);
        if (p->num <= DTV_IOCTL_MAX_MSGS) {
            const auto *from = reinterpret_cast<const std::uint8_t *>(p->props);
            bytes.insert(bytes.end(), from, from + p->num * sizeof(dtv_property));
        }
    } else if (size > 0 && dir != _IOC_NONE) {
        if (!arg) {
            errno = EFAULT;
            *result = -1;
            return 1;
        }
        bytes.assign(size, 0);
        if (dir & _IOC_WRITE) std::memcpy(bytes.data(), arg, size);
    }
    const wire::Request r{wire::Op::ioctl, open->device, 0, 0, 0, 0, request, std::uint64_t(std::uintptr_t(arg))};
    wire::Reply reply{};
    if (!exchange(open->control, r, bytes, reply, nullptr, 0)) {
        errno = ENODEV; // the emulator went: as a device unplugged
        *result = -1;
        return 1;
    }
    if (reply.result < 0) {
        errno = -reply.result;
        *result = -1;
        return 1;
    }
    if (open->device == 1) { // the demux: what its filter sent before this request is flushed
        std::lock_guard<std::mutex> lock(table_mutex);
        if (auto it = table().find(fd); it != table().end()) it->second.generation = int(reply.generation & 0x7F);
    }
    if (properties) {
        auto *p = static_cast<dtv_properties *>(arg);
        const std::size_t n = p->num * sizeof(dtv_property);
        if (bytes.size() == sizeof p->num + n) std::memcpy(p->props, bytes.data() + sizeof p->num, n);
    } else if (size > 0 && (dir & _IOC_READ) && bytes.size() >= size) {
        std::memcpy(arg, bytes.data(), size);
    }
    *result = reply.result;
    return 1;
}

extern "C" int ovexsim_dvb_read(int fd, void *buffer, size_t count, ssize_t *result) {
    const std::optional<Open> open = find(fd);
    if (!open || open->device == 0 /* the frontend delivers nothing to read */) return 0;
    // One message: the tag, then one section; an earlier filter's are dropped.
    std::vector<std::uint8_t> message(count + 1);
    ssize_t got;
    for (;;) {
        got = ::recv(fd, message.data(), message.size(), 0);
        if (got <= 0) {
            *result = got;
            return 1;
        }
        const std::optional<Open> now = find(fd);
        if (!now || now->generation < 0 || (message[0] >> 1) == now->generation) break;
    }
    if (message[0] & wire::overflow) {
        errno = EOVERFLOW;
        *result = -1;
        return 1;
    }
    std::memcpy(buffer, message.data() + 1, std::size_t(got - 1));
    *result = got - 1;
    return 1;
}

extern "C" void ovexsim_dvb_close(int fd) {
    std::lock_guard<std::mutex> lock(table_mutex);
    auto it = table().find(fd);
    if (it == table().end()) return;
    close_fd(it->second.control); // the emulator lets the device go
    table().erase(it);
}
