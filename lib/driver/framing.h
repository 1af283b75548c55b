// The framing of the card's requests on a Unix stream socket, one definition
// for both ends: the library's socket transport (VARO_CARD=unix:PATH) and the
// preload library are clients, the emulator (and any other card server)
// serves it. Every frame is a fixed 16-byte header, written byte by byte in
// little-endian, followed by exactly the payload bytes the header announces.
// Both sides check the announced length against what the command allows
// before they read or copy any payload.
//
// Request header                      Reply header
//   0  u32 magic "OVXQ"                 0  u32 magic "OVXR"
//   4  u8  kind (Kind)                  4  i32 result (>= 0, or -errno)
//   5  u8  flags: bits 0-1 direction,   8  u32 payload length
//          bit 2 null buffer           12  u8  signal to raise after the reply (0: none)
//   6  u16 command code                13  3 bytes zero
//   8  u32 request length (the request block's Length)
//  12  u32 payload length
//
// Payloads. A driver request carries the caller's bytes when the command has a
// payload (either direction), its length fits the command and the buffer is
// not null; its reply carries the bytes of a "from" request (as the card left
// them) and nothing else. A wait carries its microseconds (u64); a status
// query carries nothing and its reply carries the state as JSON text. What a
// command allows comes from the library's command table (driver/requests.h);
// a code it does not hold carries nothing.
//
// A connection takes any number of frames, one reply to each in order. A
// server that refuses the peer (its credentials) sends one reply header with
// result -EACCES and no payload as soon as it accepts, then closes: a client
// reads it as the answer to its first request.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace framing {

constexpr std::size_t header_size = 16;
constexpr std::uint32_t request_magic = 0x5158564F; // "OVXQ"
constexpr std::uint32_t reply_magic = 0x5258564F;   // "OVXR"
/// The largest payload of a driver request: the largest command (the scan report).
constexpr std::uint32_t max_request_payload = 44168;
/// The largest reply a client accepts (the state document).
constexpr std::uint32_t max_reply_payload = 1u << 20;

enum class Kind : std::uint8_t {
    request = 1, ///< one driver request
    wait = 2,    ///< the client waits: the emulator's virtual clock advances
    status = 3,  ///< the card's state as JSON
};

/// Which way a command's payload goes, as the flags carry it.
enum class Direction : std::uint8_t { none = 0, to = 1, from = 2 };

using Header = std::array<std::uint8_t, header_size>;

struct RequestHeader {
    Kind kind = Kind::request;
    Direction direction = Direction::none;
    bool null_buffer = false;
    std::uint16_t command = 0;
    std::uint32_t length = 0;
    std::uint32_t payload = 0;
};

struct ReplyHeader {
    std::int32_t result = 0;
    std::uint32_t payload = 0;
    std::uint8_t signal = 0;
};

Header encode(const RequestHeader &h);
Header encode(const ReplyHeader &h);

/// Decodes and checks a request header: the error text when it is not a
/// frame this side accepts (bad magic, kind, flags, or a payload length that
/// does not match the command).
std::optional<RequestHeader> decode_request(const std::uint8_t *bytes, std::string *error);
/// Decodes a reply header; nullopt when its magic or reserved bytes are wrong.
std::optional<ReplyHeader> decode_reply(const std::uint8_t *bytes);

/// The direction of code's payload in the command table; none for a code it does not hold.
Direction direction_of(std::uint16_t code);
/// The payload a driver request carries: the request length when the command
/// has a payload, its length fits and the buffer is not null; else 0.
std::uint32_t request_payload(std::uint16_t code, std::uint32_t length, bool null_buffer);
/// The payload of the reply to that request: the same bytes for a "from" command, else 0.
std::uint32_t reply_payload(std::uint16_t code, std::uint32_t length, bool null_buffer);

/// The header of a driver request of code with length bytes at a buffer
/// (null_buffer: none), as a client sends it.
RequestHeader request_header(std::uint16_t code, std::uint32_t length, bool null_buffer);

/// What a card server does with the frames it accepts (the emulator, the DVB
/// adapter bridge): only request is required.
struct Server {
    /// One driver request on buffer (null for a null buffer): >= 0, or -errno.
    std::function<int(std::uint16_t code, std::uint32_t length, std::uint8_t *buffer)> request;
    /// The signal the request just answered raised, to carry in its reply (0: none).
    std::function<std::uint8_t()> signal;
    /// A client's wait of that many microseconds: the reply's result (1 when
    /// a virtual clock took it). Unset: 0, real time needs nothing.
    std::function<std::int32_t(std::uint64_t microseconds)> wait;
    /// The state as JSON text, for a status query. Unset: "{}".
    std::function<std::string()> status;
};

/// The reply, header and payload, to one accepted frame: h as decode_request
/// gave it and its h.payload bytes. A request works on a copy of the
/// caller's bytes, as the driver on its kernel copy; a "from" request's
/// bytes go back as the server left them.
std::vector<std::uint8_t> answer(const RequestHeader &h, const std::uint8_t *payload, const Server &server);

/// Writes the header and its n payload bytes in full on a connected stream
/// socket (one sendmsg when it can; no SIGPIPE). False with errno set when
/// the socket fails or its send timeout passes.
bool send_frame(int fd, const Header &head, const std::uint8_t *payload, std::size_t n);
/// Reads n bytes, waiting for all of them: the count read. Fewer than n at
/// the end of the stream (errno 0) or on an error (errno; EAGAIN when the
/// socket's receive timeout passed).
std::size_t receive_exactly(int fd, std::uint8_t *bytes, std::size_t n);

} // namespace framing
