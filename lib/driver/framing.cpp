// The framing's headers built and checked: each command's direction and
// allowed payload length, taken from the library's command table.
#include "driver/framing.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>

#include <rondel/byte_order.h>

#include "driver/requests.h"

namespace framing {
namespace {

// Field offsets, as in the table in framing.h.
constexpr std::size_t at_magic = 0, at_kind = 4, at_flags = 5, at_command = 6, at_length = 8, at_payload = 12;
// Both headers begin with the magic at offset 0, so at_magic serves them both; the two asserts
// below hold each layout to exactly 16 bytes, 12 + 4 for a request and 13 + 3 for a reply.
constexpr std::size_t at_result = 4, at_reply_payload = 8, at_signal = 12, at_reserved = 13;
static_assert(at_payload + 4 == header_size);
static_assert(at_reserved + 3 == header_size);

constexpr std::uint8_t direction_mask = 0x03, null_flag = 0x04;

// The flags carry the command table's own directions.
static_assert(std::uint8_t(::Direction::none) == std::uint8_t(Direction::none));
static_assert(std::uint8_t(::Direction::to_driver) == std::uint8_t(Direction::to));
static_assert(std::uint8_t(::Direction::from_driver) == std::uint8_t(Direction::from));

// Only command_table is counted: server_table's lengths, 12 and 64, lie far below GetProgramInfo's
// 44168. The socket transport sizes its reply buffer by max_request_payload, so a longer command
// must stop the build here until the constant follows.
constexpr std::uint32_t largest_command() {
    std::uint32_t largest = 0;
    for (const Command &c : command_table) largest = std::max(largest, c.length);
    return largest;
}
static_assert(max_request_payload == largest_command());

using rondel::get_le16;
using rondel::get_le32;
using rondel::get_le64;
using rondel::put_le16;
using rondel::put_le32;

const Command *find(std::uint16_t code) { return find_command(code); }

} // namespace

// The cast between the two enums goes by value and rests on the asserts above. The lookup covers
// both tables, so the server-only codes have a direction too.
Direction direction_of(std::uint16_t code) {
    const Command *c = find(code);
    return c ? Direction(c->direction) : Direction::none;
}

// A length that does not fit yields 0 rather than an error: GetTuner at length 8 carries 8 bytes,
// at length 7 none. WriteFirmData alone takes a range, 1 to 10240.
std::uint32_t request_payload(std::uint16_t code, std::uint32_t length, bool null_buffer) {
    const Command *c = find(code);
    if (!c || c->direction == ::Direction::none || null_buffer || !length_fits(*c, length)) return 0;
    return length;
}

std::uint32_t reply_payload(std::uint16_t code, std::uint32_t length, bool null_buffer) {
    return direction_of(code) == Direction::from ? request_payload(code, length, null_buffer) : 0;
}

RequestHeader request_header(std::uint16_t code, std::uint32_t length, bool null_buffer) {
    RequestHeader h;
    h.kind = Kind::request;
    h.direction = direction_of(code);
    h.null_buffer = null_buffer;
    h.command = code;
    // The length stays as the caller gave it even when the payload becomes 0, so the server still
    // sees the wrong length and can answer it.
    h.length = length;
    // The caller's bytes go out only when the command takes them at this
    // length, as a driver checks before it copies from user memory.
    h.payload = request_payload(code, length, null_buffer);
    return h;
}

Header encode(const RequestHeader &h) {
    Header b{};
    put_le32(&b[at_magic], request_magic);
    b[at_kind] = std::uint8_t(h.kind);
    // A GetTuner request with a null buffer gives 2 | 4 = 6.
    b[at_flags] = std::uint8_t(std::uint8_t(h.direction) | (h.null_buffer ? null_flag : 0));
    put_le16(&b[at_command], h.command);
    put_le32(&b[at_length], h.length);
    put_le32(&b[at_payload], h.payload);
    return b;
}

Header encode(const ReplyHeader &h) {
    // Zeroing matters here: bytes 13 to 15 are not written below, and decode_reply refuses a
    // header where they are not zero.
    Header b{};
    put_le32(&b[at_magic], reply_magic);
    put_le32(&b[at_result], std::uint32_t(h.result));
    put_le32(&b[at_reply_payload], h.payload);
    b[at_signal] = h.signal;
    return b;
}

// Reads 16 bytes at b, which the caller must have in full. error may be null and is left untouched
// on success. An accepted header announces at most max_request_payload bytes, so a server can
// bound its read by it.
std::optional<RequestHeader> decode_request(const std::uint8_t *b, std::string *error) {
    auto fail = [&](std::string text) -> std::optional<RequestHeader> {
        if (error) *error = std::move(text);
        return std::nullopt;
    };
    if (get_le32(&b[at_magic]) != request_magic) return fail("not a request frame (bad magic)");
    RequestHeader h;
    const std::uint8_t flags = b[at_flags];
    if (flags & ~(direction_mask | null_flag)) return fail("unknown flags");
    // Two bits can also hold 3, which names no direction.
    if ((flags & direction_mask) > std::uint8_t(Direction::from)) return fail("bad direction");
    // Any byte may be cast, as the enum's underlying type is fixed; a value without a case leaves
    // the switch and is refused at the end.
    h.kind = Kind(b[at_kind]);
    h.direction = Direction(flags & direction_mask);
    h.null_buffer = flags & null_flag;
    h.command = get_le16(&b[at_command]);
    h.length = get_le32(&b[at_length]);
    h.payload = get_le32(&b[at_payload]);
    const std::string sizes = "payload of " + std::to_string(h.payload) + " bytes";
    switch (h.kind) {
    case Kind::request:
        // The sender's idea of the command must be the table's own.
        if (h.direction != direction_of(h.command))
            return fail("wrong direction for command " + std::to_string(h.command));
        // A wrong length is not refused by itself: GetTuner with length 7 passes with payload 0,
        // and fails with payload 7.
        if (h.payload != request_payload(h.command, h.length, h.null_buffer))
            return fail(sizes + " for command " + std::to_string(h.command) + " of length " + std::to_string(h.length));
        return h;
    case Kind::wait:
        if (h.payload != 8) return fail(sizes + " for a wait");
        return h;
    case Kind::status:
        if (h.payload != 0) return fail(sizes + " for a status query");
        return h;
    }
    return fail("unknown kind " + std::to_string(b[at_kind]));
}

// The result, payload length and signal number come back unjudged; the socket transport checks
// them against the request it sent.
std::optional<ReplyHeader> decode_reply(const std::uint8_t *b) {
    if (get_le32(&b[at_magic]) != reply_magic) return std::nullopt;
    if (b[at_reserved] || b[at_reserved + 1] || b[at_reserved + 2]) return std::nullopt;
    ReplyHeader h;
    h.result = std::int32_t(get_le32(&b[at_result]));
    h.payload = get_le32(&b[at_reply_payload]);
    h.signal = b[at_signal];
    return h;
}

std::vector<std::uint8_t> answer(const RequestHeader &h, const std::uint8_t *payload, const Server &server) {
    ReplyHeader reply;
    std::vector<std::uint8_t> bytes;
    switch (h.kind) {
    case Kind::request: {
        std::vector<std::uint8_t> buffer(payload, payload + h.payload);
        std::uint8_t placeholder = 0; // left alone: no payload at this length
        // An empty vector's data() may be null, so the placeholder keeps a wrong length distinct
        // from a null buffer. The handler gets the length unchanged and must judge it before
        // touching the buffer.
        std::uint8_t *p = h.null_buffer ? nullptr : buffer.empty() ? &placeholder : buffer.data();
        reply.result = server.request(h.command, h.length, p);
        // Asked after the request has run, since the signal belongs to the request just answered.
        if (server.signal) reply.signal = server.signal();
        // The bytes go back whatever the result, so a failed "from" request still returns its full
        // payload.
        if (reply_payload(h.command, h.length, h.null_buffer)) bytes = std::move(buffer);
        break;
    }
    case Kind::wait:
        // decode_request accepts a wait only with 8 payload bytes, which this read needs.
        if (server.wait) reply.result = server.wait(get_le64(payload));
        break;
    case Kind::status: {
        const std::string text = server.status ? server.status() : std::string("{}");
        bytes.assign(text.begin(), text.end());
        break;
    }
    }
    // Taken before the header is put in front, or the length would count 16 bytes too many.
    reply.payload = std::uint32_t(bytes.size());
    const Header head = encode(reply);
    bytes.insert(bytes.begin(), head.begin(), head.end());
    return bytes;
}

bool send_frame(int fd, const Header &head, const std::uint8_t *payload, std::size_t n) {
    // One sendmsg for the header and its payload: one wake-up of the server.
    iovec parts[2] = {{const_cast<std::uint8_t *>(head.data()), head.size()}, {const_cast<std::uint8_t *>(payload), n}};
    msghdr msg{};
    msg.msg_iov = parts;
    // Without payload the second part is left out, so payload may then be null.
    msg.msg_iovlen = n ? 2 : 1;
    std::size_t left = head.size() + n;
    while (left > 0) {
        const ssize_t w = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        left -= std::size_t(w);
        // A short write: step over what went out.
        std::size_t done = std::size_t(w);
        // With a 16-byte header, 20 payload bytes and 18 written, the first pass drops the header
        // and the second moves the payload on by 2, leaving 18 to send.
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

std::size_t receive_exactly(int fd, std::uint8_t *bytes, std::size_t n) {
    std::size_t got = 0;
    while (got < n) {
        // MSG_WAITALL can still return early, for instance on a signal, hence the loop.
        const ssize_t r = ::recv(fd, bytes + got, n - got, MSG_WAITALL);
        if (r < 0 && errno == EINTR) continue;
        // recv leaves errno alone at the end of the stream; clearing it lets the socket transport
        // tell a closed connection from a failure.
        if (r == 0) errno = 0;
        if (r <= 0) break;
        got += std::size_t(r);
    }
    return got;
}

} // namespace framing
