#include "wire/wire.h"

#include <rondel/byte_order.h>

namespace sim::wire {
namespace {

// Field offsets, as in the table in wire.h.
constexpr std::size_t at_magic = 0, at_kind = 4, at_flags = 5, at_command = 6, at_length = 8,
                      at_payload = 12;
constexpr std::size_t at_result = 4, at_reply_payload = 8, at_signal = 12, at_reserved = 13;
static_assert(at_payload + 4 == header_size);
static_assert(at_reserved + 3 == header_size);

constexpr std::uint8_t direction_mask = 0x03, null_flag = 0x04;

using rondel::get_le16;
using rondel::get_le32;
using rondel::put_le16;
using rondel::put_le32;

} // namespace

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
    put_le32(&b[at_magic], request_magic);
    b[at_kind] = std::uint8_t(h.kind);
    b[at_flags] = std::uint8_t(std::uint8_t(h.direction) | (h.null_buffer ? null_flag : 0));
    put_le16(&b[at_command], h.command);
    put_le32(&b[at_length], h.length);
    put_le32(&b[at_payload], h.payload);
    return b;
}

Header encode(const ReplyHeader &h) {
    Header b{};
    put_le32(&b[at_magic], reply_magic);
    put_le32(&b[at_result], std::uint32_t(h.result));
    put_le32(&b[at_reply_payload], h.payload);
    b[at_signal] = h.signal;
    return b;
}

std::optional<RequestHeader> decode_request(const std::uint8_t *b, std::string *error) {
    auto fail = [&](std::string text) -> std::optional<RequestHeader> {
        if (error) *error = std::move(text);
        return std::nullopt;
    };
    if (get_le32(&b[at_magic]) != request_magic) return fail("not a request frame (bad magic)");
    RequestHeader h;
    const std::uint8_t flags = b[at_flags];
    if (flags & ~(direction_mask | null_flag)) return fail("unknown flags");
    if ((flags & direction_mask) > std::uint8_t(Direction::from)) return fail("bad direction");
    h.kind = Kind(b[at_kind]);
    h.direction = Direction(flags & direction_mask);
    h.null_buffer = flags & null_flag;
    h.command = get_le16(&b[at_command]);
    h.length = get_le32(&b[at_length]);
    h.payload = get_le32(&b[at_payload]);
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
    if (get_le32(&b[at_magic]) != reply_magic) return std::nullopt;
    if (b[at_reserved] || b[at_reserved + 1] || b[at_reserved + 2]) return std::nullopt;
    ReplyHeader h;
    h.result = std::int32_t(get_le32(&b[at_result]));
    h.payload = get_le32(&b[at_reply_payload]);
    h.signal = b[at_signal];
    return h;
}

} // namespace sim::wire
