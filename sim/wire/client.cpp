// The preload library's client of the emulator: one connection per request,
// its frame and reply, a virtual wait, and the emulator's status.
#include "wire/client.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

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
    // A server that closed before taking the request may still have said
    // why (a refusal): its reply is read all the same.
    if (!framing::send_frame(fd.get(), wire::encode(h), payload, h.payload) && errno != EPIPE && errno != ECONNRESET) {
        x.error = -ENODEV; // gone (or hung) before it took the request
        return x;
    }
    wire::Header reply{};
    if (framing::receive_exactly(fd.get(), reply.data(), reply.size()) < reply.size()) {
        x.error = -ENODEV; // gone (or hung) before it answered
        return x;
    }
    auto decoded = wire::decode_reply(reply.data());
    // A refusal (a negative result) may carry nothing.
    const bool refusal = decoded && decoded->result < 0 && decoded->payload == 0;
    if (!decoded || (!refusal && (expected_payload ? decoded->payload != *expected_payload
                                                   : decoded->payload > wire::max_reply_payload))) {
        x.error = -EPROTO;
        return x;
    }
    x.reply = *decoded;
    x.payload.resize(decoded->payload);
    if (framing::receive_exactly(fd.get(), x.payload.data(), x.payload.size()) < x.payload.size()) x.error = -ENODEV;
    return x;
}

} // namespace

int emulator_request(const std::string &path, std::uint16_t code, std::uint32_t length, void *buffer, int *signal) {
    if (signal) *signal = 0;
    auto *bytes = static_cast<std::uint8_t *>(buffer);
    const wire::RequestHeader h = framing::request_header(code, length, buffer == nullptr);
    const std::uint32_t back = wire::reply_payload(code, length, h.null_buffer);
    Exchange x = exchange(path, h, bytes, back);
    if (x.error) return x.error;
    if (!x.payload.empty()) std::memcpy(bytes, x.payload.data(), x.payload.size());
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
    if (x.reply.result < 0) return x.reply.result; // refused
    return x.reply.result > 0 ? 1 : 0;
}

std::optional<std::string> emulator_status(const std::string &path, std::string *error) {
    wire::RequestHeader h;
    h.kind = wire::Kind::status;
    Exchange x = exchange(path, h, nullptr, std::nullopt);
    if (x.error || x.reply.result < 0) {
        if (error)
            *error = x.error == -ENODEV                      ? "no emulator answers on " + path
                     : !x.error && x.reply.result == -EACCES ? "the emulator on " + path + " refuses this user"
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
