// The request channel's second transport: with VARO_CARD=unix:PATH each
// driver request goes over the framing (driver/framing.h) to whatever serves
// PATH (the emulator ovexsim, a DVB adapter bridge), instead of the ioctl on
// "ovexd".
//
// One connection per process, kept between requests: a request costs one
// round trip on an open socket, as an ioctl costs one system call. It is
// opened on the first request, checked before each one (a server that closed
// it, a new path, a forked child: a new connection), and when the server
// closes it without answering, the request is sent once more on a new
// connection, so a restarted server is found again. Requests are serialised
// by a lock: one request at a time, as the driver takes them.
#pragma once

#include <chrono>
#include <string_view>

#include "driver/requests.h"

/// How the card is reached.
enum class CardTransport { ioctl, unix_socket, malformed };

struct CardAddress {
    CardTransport transport = CardTransport::ioctl;
    std::string_view path; ///< the socket's path (unix_socket): a view into the value parsed
};

/// The environment variable that names the card.
inline constexpr char card_variable[] = "VARO_CARD";

/// What a VARO_CARD value says: null or empty, the ioctl; "unix:PATH" with a
/// PATH of 1 to 107 bytes, that socket; anything else malformed.
CardAddress parse_card_address(const char *value);

/// One driver request (request->Command already set) to the card server at
/// path: the server's result when >= 0, else -1 with errno: the server's
/// error, ENODEV when nothing serves path (or it closes without answering
/// twice), EACCES when it refuses this process, ETIMEDOUT when no reply comes
/// within the receive timeout, EPROTO for a reply the framing does not
/// allow (cut short included). A "from" payload is copied back only from a
/// whole, well-formed reply.
int socket_request(std::string_view path, DRIVER_REQUEST *request);

/// How long a request waits for the server (sending, then for each read of
/// its reply): 10 s by default. A request in flight is not given up early:
/// only a hung server reaches it.
void set_socket_timeout(std::chrono::milliseconds timeout);
std::chrono::milliseconds socket_timeout();
