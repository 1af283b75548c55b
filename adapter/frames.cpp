// Whole frames in, replies out: the card server's rules on a byte buffer.
#include "frames.h"

namespace rondel::adapter {

FramesAnswered answer_frames(const std::uint8_t *in, std::size_t n, const FrameHandlers &handlers) {
    FramesAnswered a;
    while (n - a.consumed >= framing::header_size) {
        const std::optional<framing::RequestHeader> h = framing::decode_request(in + a.consumed, &a.error);
        if (!h) return a;
        if (n - a.consumed - framing::header_size < h->payload) break; // the rest is still coming
        const std::uint8_t *payload = in + a.consumed + framing::header_size;

        framing::ReplyHeader reply;
        std::vector<std::uint8_t> bytes;
        switch (h->kind) {
        case framing::Kind::request: {
            // The request works on a copy, as the driver on its kernel copy;
            // "from" bytes go back as the request left them.
            std::vector<std::uint8_t> buffer(payload, payload + h->payload);
            std::uint8_t placeholder = 0; // untouched: no payload at this length
            std::uint8_t *p = h->null_buffer ? nullptr : buffer.empty() ? &placeholder : buffer.data();
            reply.result = handlers.request(h->command, h->length, p);
            if (framing::reply_payload(h->command, h->length, h->null_buffer)) bytes = std::move(buffer);
            break;
        }
        case framing::Kind::wait: break; // real time: nothing to advance
        case framing::Kind::status: {
            const std::string text = handlers.status();
            bytes.assign(text.begin(), text.end());
            break;
        }
        }
        a.consumed += framing::header_size + h->payload;
        ++a.frames;
        reply.payload = std::uint32_t(bytes.size());
        const framing::Header head = framing::encode(reply);
        a.out.insert(a.out.end(), head.begin(), head.end());
        a.out.insert(a.out.end(), bytes.begin(), bytes.end());
    }
    return a;
}

} // namespace rondel::adapter
