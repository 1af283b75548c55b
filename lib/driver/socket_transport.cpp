// The socket transport: one connection per process, kept between requests and
// opened again once when the server closed it; VARO_CARD's value read.
#include "driver/socket_transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <new>

#include <rondel/unique_fd.h>

#include "driver/framing.h"

namespace {

constexpr std::string_view scheme = "unix:";
constexpr std::size_t max_path = sizeof(sockaddr_un::sun_path) - 1;
// The largest errno a result may name; beyond it the reply is not a driver's.
constexpr std::int32_t max_errno = 4095;

std::atomic<long long> timeout_ms{10000};

// The process's one connection to the card server.
struct Connection {
    std::mutex lock;
    rondel::unique_fd fd;
    pid_t owner = -1;       // the process that opened fd: a forked child opens its own
    long long timeout = -1; // the timeout fd was given, in ms
    char path[max_path + 1] = {};
    // A reply's payload lands here first: the caller's buffer takes it only whole.
    std::uint8_t reply[framing::max_request_payload];
};

// Built in static storage on first use and never destroyed: no allocation to
// fail, and a request from a static destructor at exit still finds it (the
// system closes the descriptor).
Connection &connection() {
    alignas(Connection) static unsigned char storage[sizeof(Connection)];
    static Connection *const c = new (storage) Connection;
    return *c;
}

int fail(int error) {
    errno = error;
    return -1;
}

bool timed_out(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

void set_timeouts(int fd, long long ms) {
    const timeval t{time_t(ms / 1000), suseconds_t(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t);
}

// Connects to path; an invalid descriptor with errno in the library's terms
// when it cannot: nobody serving there is an absent card.
rondel::unique_fd connect_to(std::string_view path, long long ms) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    rondel::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fd;
    set_timeouts(fd.get(), ms);
    int rc;
    do {
        rc = ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    int error = errno;
    if (error == ENOENT || error == ECONNREFUSED) error = ENODEV;
    if (timed_out(error)) error = ETIMEDOUT; // its backlog stayed full
    fd.reset();
    errno = error;
    return fd;
}

// The kept connection still serves path for this process: nothing readable
// between requests (a server that closed it, or sent what nobody asked for,
// makes it readable).
bool usable(const Connection &c, std::string_view path) {
    if (!c.fd.valid() || c.owner != ::getpid() || path != std::string_view(c.path)) return false;
    pollfd p{c.fd.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 0;
}

enum class Outcome {
    answered,   // a whole reply the framing allows
    unanswered, // the server closed the connection before a byte of its reply
    failed,     // error says why
};

Outcome exchange(Connection &c, const framing::RequestHeader &h, const std::uint8_t *payload, std::uint32_t back,
                 framing::ReplyHeader &reply, int &error) {
    const int fd = c.fd.get();
    if (!framing::send_frame(fd, framing::encode(h), payload, h.payload) && errno != EPIPE && errno != ECONNRESET) {
        error = timed_out(errno) ? ETIMEDOUT : errno;
        return Outcome::failed;
    }
    // A server that closed before taking the request may still have said
    // why (a refusal): its reply is read all the same.
    framing::Header head{};
    std::size_t got = framing::receive_exactly(fd, head.data(), head.size());
    if (got == 0 && (errno == 0 || errno == ECONNRESET)) return Outcome::unanswered;
    if (got < head.size()) {
        error = timed_out(errno) ? ETIMEDOUT : EPROTO;
        return Outcome::failed;
    }
    const auto decoded = framing::decode_reply(head.data());
    // The reply carries the "from" bytes, or nothing when it refuses; its
    // result is a count or an errno.
    if (!decoded || decoded->result < -max_errno ||
        (decoded->payload != back && (decoded->payload != 0 || decoded->result >= 0))) {
        error = EPROTO;
        return Outcome::failed;
    }
    got = framing::receive_exactly(fd, c.reply, decoded->payload);
    if (got < decoded->payload) {
        error = timed_out(errno) ? ETIMEDOUT : EPROTO;
        return Outcome::failed;
    }
    reply = *decoded;
    return Outcome::answered;
}

} // namespace

CardAddress parse_card_address(const char *value) {
    CardAddress address;
    if (!value || !*value) return address;
    const std::string_view text(value);
    address.transport = CardTransport::malformed;
    if (text.substr(0, scheme.size()) != scheme) return address;
    const std::string_view path = text.substr(scheme.size());
    if (path.empty() || path.size() > max_path) return address;
    address.transport = CardTransport::unix_socket;
    address.path = path;
    return address;
}

int socket_request(std::string_view path, DRIVER_REQUEST *request) {
    auto *bytes = static_cast<std::uint8_t *>(request->Buffer);
    const framing::RequestHeader h = framing::request_header(request->Command, request->Length, bytes == nullptr);
    const std::uint32_t back = framing::reply_payload(request->Command, request->Length, bytes == nullptr);
    framing::ReplyHeader reply;
    {
        Connection &c = connection();
        std::lock_guard<std::mutex> one_at_a_time(c.lock);
        const long long ms = timeout_ms.load();
        for (int attempt = 1;; ++attempt) {
            const bool kept = usable(c, path);
            if (!kept) {
                // A connection of the parent's is closed here for this process alone.
                c.fd = connect_to(path, ms);
                if (!c.fd.valid()) return fail(errno);
                c.owner = ::getpid();
                c.timeout = ms;
                std::memcpy(c.path, path.data(), path.size());
                c.path[path.size()] = '\0';
            } else if (c.timeout != ms) {
                set_timeouts(c.fd.get(), ms);
                c.timeout = ms;
            }
            int error = 0;
            const Outcome outcome = exchange(c, h, bytes, back, reply, error);
            if (outcome == Outcome::answered) break;
            // Never reused once a frame went astray on it.
            c.fd.reset();
            // A kept connection the server dropped (it restarted, or closed an
            // idle client): once more on a new one.
            if (outcome == Outcome::unanswered && kept && attempt == 1) continue;
            return fail(outcome == Outcome::unanswered ? ENODEV : error);
        }
        if (reply.payload != 0) std::memcpy(bytes, c.reply, reply.payload);
    }
    // The emulator's scenarios deliver a signal at a chosen request; a card
    // server sends none.
    if (reply.signal > 0 && reply.signal < NSIG) std::raise(reply.signal);
    return reply.result >= 0 ? reply.result : fail(-reply.result);
}

void set_socket_timeout(std::chrono::milliseconds timeout) { timeout_ms = timeout.count(); }

std::chrono::milliseconds socket_timeout() { return std::chrono::milliseconds(timeout_ms.load()); }
