// The DVB adapter's wire between libovexsim.so and the emulator: a
// SOCK_SEQPACKET socket beside the card's (its path plus ".dvb"), one
// connection per open device, one message per request and per reply in the
// host's byte order (both ends run on the one host). The reply to an open
// carries the device's descriptor (SCM_RIGHTS): one end of a socket pair on
// which the emulator sends what the device delivers, each message a tag
// byte (the kind in bit 0, the filter's generation above) and then one
// section, or a marker that the buffer overflowed.
#pragma once

#include <cstdint>
#include <string>

namespace sim::dvb::wire {

enum class Op : std::uint32_t {
    hello = 1, ///< which adapter the emulator presents (reply: adapter)
    open = 2,  ///< open device/index of adapter with flags (reply: result, the descriptor)
    ioctl = 3, ///< request with value, then the argument's bytes (reply: result, the bytes back)
};

struct Request {
    Op op;
    std::uint32_t device; ///< dvb::Device
    std::uint32_t index;  ///< frontend0, demux0...
    std::uint32_t adapter;
    std::int32_t flags; ///< the open flags
    std::uint32_t reserved;
    std::uint64_t request; ///< the ioctl's request code
    std::uint64_t value;   ///< its integer argument (FE_SET_TONE and the like)
};
static_assert(sizeof(Request) == 40);

struct Reply {
    std::int32_t result; ///< >= 0, or -errno
    std::uint32_t adapter;
    /// A demux's filter generation after the request: the reader drops the
    /// messages of others (their first byte carries theirs in bits 1 to 7).
    std::uint32_t generation;
    std::uint32_t reserved;
};
static_assert(sizeof(Reply) == 16);

/// Bit 0 of the tag byte before each message on a device's descriptor.
enum Tag : std::uint8_t { data = 0, overflow = 1 };

/// The largest message either way: a property list of 64 entries and more.
inline constexpr std::size_t max_message = 64 * 1024;

/// The adapter's socket beside the card's.
inline std::string socket_path(const std::string &card_socket) { return card_socket + ".dvb"; }

} // namespace sim::dvb::wire
