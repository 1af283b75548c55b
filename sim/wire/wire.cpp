#include "wire/wire.h"

namespace sim::wire {
namespace {

// Field offsets, as in the table in wire.h.
constexpr std::size_t at_magic = 0, at_kind = 4, at_flags = 5, at_command = 6, at_length = 8,
                      at_payload = 12;
constexpr std::size_t at_result = 4, at_reply_payload = 8, at_signal = 12, at_reserved = 13;
static_assert(at_payload + 4 == header_size);
static_assert(at_reserved + 3 == header_size);

constexpr std::uint8_t direction_mask = 0x03, null_flag = 0x04;

void put16(std::uint8_t *p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void put32(std::uint8_t *p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint16_t get16(const std::uint8_t *p) { return std::uint16_t(p[0] | p[1] << 8); }
std::uint32_t get32(const std::uint8_t *p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

void put_u64(std::uint8_t *p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint64_t get_u64(const std::uint8_t *p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

std::uint32_t request_payload(std::uint16_t code, std::uint32_t length, bool null_buffer) {
    auto dir = direction(code);
    if (!dir || *dir == Direction::none || null_buffer || !length_fits(code, length)) return 0;
    return length;
}

std::uint32_t reply_payload(std::uint16_t code, std::uint32_t length, bool null_buffer) {
    return direction(code) == Direction::from ? request_payload(code, length, null_buffer) : 0;
}

Header encode(const RequestHeader &h) {
    Header b{};
    put32(&b[at_magic], request_magic);
    b[at_kind] = std::uint8_t(h.kind);
    b[at_flags] = std::uint8_t(std::uint8_t(h.direction) | (h.null_buffer ? null_flag : 0));
    put16(&b[at_command], h.command);
    put32(&b[at_length], h.length);
    put32(&b[at_payload], h.payload);
    return b;
}

Header encode(const ReplyHeader &h) {
    Header b{};
    put32(&b[at_magic], reply_magic);
    put32(&b[at_result], std::uint32_t(h.result));
    put32(&b[at_reply_payload], h.payload);
    b[at_signal] = h.signal;
    return b;
}

std::optional<RequestHeader> decode_request(const std::uint8_t *b, std::string *error) {
    auto fail = [&](std::string text) -> std::optional<RequestHeader> {
        if (error) *error = std::move(text);
        return std::nullopt;
    };
    if (get32(&b[at_magic]) != request_magic) return fail("not a request frame (bad magic)");
    RequestHeader h;
    const std::uint8_t flags = b[at_flags];
    if (flags & ~(direction_mask | null_flag)) return fail("unknown flags");
    if ((flags & direction_mask) > std::uint8_t(Direction::from)) return fail("bad direction");
    h.kind = Kind(b[at_kind]);
    h.direction = Direction(flags & direction_mask);
    h.null_buffer = flags & null_flag;
    h.command = get16(&b[at_command]);
    h.length = get32(&b[at_length]);
    h.payload = get32(&b[at_payload]);
    const std::string sizes = "payload of " + std::to_string(h.payload) + " bytes";
    switch (h.kind) {
    case Kind::request: {
        // The sender's idea of the command must be the driver's own.
        const Direction expected = direction(h.command).value_or(Direction::none);
        if (h.direction != expected) return fail("wrong direction for command " + std::to_string(h.command));
        if (h.payload != request_payload(h.command, h.length, h.null_buffer))
            return fail(sizes + " for command " + std::to_string(h.command) + " of length " +
                        std::to_string(h.length));
        return h;
    }
    case Kind::wait:
        if (h.payload != 8) return fail(sizes + " for a wait");
        return h;
    case Kind::status:
        if (h.payload != 0) return fail(sizes + " for a status query");
        return h;
    }
    return fail("unknown kind " + std::to_string(b[at_kind]));
}

std::optional<ReplyHeader> decode_reply(const std::uint8_t *b) {
    if (get32(&b[at_magic]) != reply_magic) return std::nullopt;
    if (b[at_reserved] || b[at_reserved + 1] || b[at_reserved + 2]) return std::nullopt;
    ReplyHeader h;
    h.result = std::int32_t(get32(&b[at_result]));
    h.payload = get32(&b[at_reply_payload]);
    h.signal = b[at_signal];
    return h;
}

} // namespace sim::wire
