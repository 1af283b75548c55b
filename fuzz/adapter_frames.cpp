// Fuzz target: the server side of the card's framing in rondel-adapter, over
// a fake adapter: any bytes a client may send, cut into two reads at byte 0's
// choice. Properties: nothing is read outside the input (the sanitizers
// watch); the replies are whole reply frames, one for each frame taken and
// each of its announced length; the bytes taken are whole frames; a frame
// refused is one the shared decoder refuses.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bridge.h"
#include "fake_device.h"
#include "frames.h"
#include "fuzz_support.h"

using namespace rondel::adapter;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size == 0) return 0;
    FakeDevice device;
    device.open_frontend();
    device.status = fe_status_t(0x1F);
    Bridge::Options options;
    options.mac = adapter_mac(0, 0);
    Bridge bridge(device, options, [](const std::uint8_t *, std::size_t) {});
    const FrameHandlers handlers{[&](std::uint16_t code, std::uint32_t length, std::uint8_t *buffer) {
                                     return bridge.request(code, length, buffer);
                                 },
                                 [&] { return bridge.state_json(); }};

    std::vector<std::uint8_t> in;
    const std::size_t cut = std::min<std::size_t>(data[0], size - 1);
    for (const auto &[from, to] : {std::pair{std::size_t{1}, 1 + cut}, std::pair{1 + cut, size}}) {
        in.insert(in.end(), data + from, data + to);
        const FramesAnswered a = answer_frames(in.data(), in.size(), handlers);
        FUZZ_CHECK(a.consumed <= in.size());
        std::size_t at = 0;
        for (unsigned i = 0; i < a.frames; ++i) {
            FUZZ_CHECK(a.out.size() - at >= framing::header_size);
            const auto reply = framing::decode_reply(&a.out[at]);
            FUZZ_CHECK(reply.has_value());
            at += framing::header_size + reply->payload;
            FUZZ_CHECK(at <= a.out.size());
        }
        FUZZ_CHECK(at == a.out.size());
        if (!a.error.empty()) {
            std::string error;
            FUZZ_CHECK(in.size() - a.consumed >= framing::header_size);
            FUZZ_CHECK(!framing::decode_request(&in[a.consumed], &error));
            return 0; // the client is dropped
        }
        in.erase(in.begin(), in.begin() + std::ptrdiff_t(a.consumed));
    }
    return 0;
}
