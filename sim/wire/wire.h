// The framing between the emulator and its clients, as sim/ names it: the
// one definition lives in the library (lib/driver/framing.h, documented
// there), which speaks it itself with VARO_CARD=unix:PATH. The preload
// library's client (wire/client.h) and the emulator's server use it from here.
#pragma once

#include "driver/framing.h"
#include "model/card.h"

namespace sim::wire {

using framing::answer;
using framing::decode_reply;
using framing::decode_request;
using framing::encode;
using framing::Header;
using framing::header_size;
using framing::Kind;
using framing::max_reply_payload;
using framing::max_request_payload;
using framing::reply_magic;
using framing::reply_payload;
using framing::ReplyHeader;
using framing::request_magic;
using framing::request_payload;
using framing::RequestHeader;
using framing::Server;

} // namespace sim::wire
