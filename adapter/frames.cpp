// Whole frames in, replies out: the card server's rules on a byte buffer.
#include "frames.h"

namespace rondel::adapter {

FramesAnswered answer_frames(const std::uint8_t *in, std::size_t n, const FrameHandlers &handlers) {
    const framing::Server server{handlers.request, nullptr, nullptr, handlers.status};
    FramesAnswered a;
    while (n - a.consumed >= framing::header_size) {
        const std::optional<framing::RequestHeader> h = framing::decode_request(in + a.consumed, &a.error);
        if (!h) return a;
        if (n - a.consumed - framing::header_size < h->payload) break; // the rest is still coming
        const std::vector<std::uint8_t> reply = framing::answer(*h, in + a.consumed + framing::header_size, server);
        a.out.insert(a.out.end(), reply.begin(), reply.end());
        a.consumed += framing::header_size + h->payload;
        ++a.frames;
    }
    return a;
}

} // namespace rondel::adapter
