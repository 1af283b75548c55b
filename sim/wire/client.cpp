#include "wire/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <rondel/byte_order.h>
#include <rondel/unique_fd.h>
#include "wire/wire.h"

namespace sim {
namespace {

// A request in flight is not given up early: the emulator serves requests one
// at a time and a scan report is 44 KB. Only a hung emulator hits this bound.
constexpr int reply_timeout_s = 10;

// Connects to the emulator; an invalid descriptor with errno set when nobody serves path.
rondel::unique_fd connect_to(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr.sun_path) {
        errno = ENAMETOOLONG;
        return rondel::unique_fd();
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    rondel::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    const timeval timeout{reply_timeout_s, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) fd.reset();
    return fd;
}

// Sends the header and its payload in one go (one wake-up of the emulator).
bool send_frame(int fd, const wire::Header &head, const std::uint8_t *payload, std::size_t n) {
    iovec parts[2] = {{const_cast<std::uint8_t *>(head.data()), head.size()},
                      {const_cast<std::uint8_t *>(payload), n}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = n ? 2 : 1;
    std::size_t left = head.size() + n;
    while (left > 0) {
        const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        left -= std::size_t(w);
        // A short write: step over what went out.
        std::size_t done = std::size_t(w);
        while (done > 0 && msg.msg_iovlen > 0) {
            iovec &first = msg.msg_iov[0];
            const std::size_t step = std::min(done, first.iov_len);
            first.iov_base = static_cast<std::uint8_t *>(first.iov_base) + step;
            first.iov_len -= step;
            done -= step;
            if (first.iov_len == 0) {
                ++msg.msg_iov;
                --msg.msg_iovlen;
            }
        }
    }
    return true;
}

// Reads exactly n bytes; false on end, error or the socket's receive timeout.
bool read_all(int fd, std::uint8_t *p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, MSG_WAITALL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

struct Exchange {
    int error = 0; ///< 0, or -errno of the transport
    wire::ReplyHeader reply;
    std::vector<std::uint8_t> payload;
};

// Sends one frame and reads its reply; the reply's payload is checked
// against expected_payload (or bounded by the largest reply when absent).
Exchange exchange(const std::string &path, const wire::RequestHeader &h, const std::uint8_t *payload,
                  std::optional<std::uint32_t> expected_payload) {
    Exchange x;
    rondel::unique_fd fd = connect_to(path);
    if (!fd.valid()) {
        x.error = -ENODEV;
        return x;
    }
    if (!send_frame(fd.get(), wire::encode(h), payload, h.payload)) {
        x.error = -ENODEV; // gone before it took the request
        return x;
    }
    wire::Header reply{};
    if (!read_all(fd.get(), reply.data(), reply.size())) {
        x.error = -ENODEV; // gone (or hung) before it answered
        return x;
    }
    auto decoded = wire::decode_reply(reply.data());
    if (!decoded || (expected_payload ? decoded->payload != *expected_payload
                                      : decoded->payload > wire::max_reply_payload)) {
        x.error = -EPROTO;
        return x;
    }
    x.reply = *decoded;
    x.payload.resize(decoded->payload);
    if (!read_all(fd.get(), x.payload.data(), x.payload.size())) x.error = -ENODEV;
    return x;
}

} // namespace

int emulator_request(const std::string &path, std::uint16_t code, std::uint32_t length, void *buffer,
                     int *signal) {
    if (signal) *signal = 0;
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    wire::RequestHeader h;
    h.kind = wire::Kind::request;
    h.direction = direction(code).value_or(Direction::none);
    h.null_buffer = buffer == nullptr;
    h.command = code;
    h.length = length;
    // The caller's bytes go out only when the command takes them at this
    // length, as a driver checks before it copies from user memory.
    h.payload = wire::request_payload(code, length, h.null_buffer);
    const std::uint32_t back = wire::reply_payload(code, length, h.null_buffer);
    Exchange x = exchange(path, h, bytes, back);
    if (x.error) return x.error;
    if (back) std::memcpy(bytes, x.payload.data(), back);
    if (signal) *signal = x.reply.signal;
    return x.reply.result;
}

int emulator_wait(const std::string &path, std::uint64_t us) {
    wire::RequestHeader h;
    h.kind = wire::Kind::wait;
    h.payload = 8;
    std::uint8_t payload[8];
    rondel::put_le64(payload, us);
    Exchange x = exchange(path, h, payload, 0u);
    if (x.error) return x.error;
    return x.reply.result > 0 ? 1 : 0;
}

std::optional<std::string> emulator_status(const std::string &path, std::string *error) {
    wire::RequestHeader h;
    h.kind = wire::Kind::status;
    Exchange x = exchange(path, h, nullptr, std::nullopt);
    if (x.error || x.reply.result < 0) {
        if (error)
            *error = x.error == -ENODEV ? "no emulator answers on " + path
                                        : "bad reply from the emulator on " + path;
        return std::nullopt;
    }
    return std::string(x.payload.begin(), x.payload.end());
}

Route &route() {
    static Route the_route;
    return the_route;
}

} // namespace sim
