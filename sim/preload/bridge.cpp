// The interposer's way into the card: each request block answered one at a
// time by the in-process card or the emulator, and waits on the virtual clock.
#include "preload/bridge.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>

#include "model/card.h"
#include "wire/client.h"

namespace {
std::atomic<bool> interposer_on{true};
// One request at a time, as the driver takes them: a program may send a
// request from a second thread (a cancel while another thread polls).
std::mutex card_mutex;

// The request block as the driver sees it: command, two padding bytes,
// length, then the payload address.
struct RequestBlock {
    std::uint16_t command;
    std::uint32_t length;
    void *buffer;
};
static_assert(sizeof(RequestBlock) == 8 + sizeof(void *));

// One request answered by the emulator process, logged here as the card
// would log it in-process.
int emulator_request(const sim::Route &route, const RequestBlock &request) {
    int signal = 0;
    const int result = sim::emulator_request(route.socket, request.command, request.length, request.buffer, &signal);
    if (route.on_request) {
        sim::LoggedRequest entry{request.command, request.length, request.buffer == nullptr, {}, result};
        const auto dir = sim::direction(request.command);
        const auto *bytes = static_cast<const std::uint8_t *>(request.buffer);
        if (bytes && dir && *dir != sim::Direction::none && sim::length_fits(request.command, request.length) &&
            (*dir == sim::Direction::to || result >= 0))
            entry.payload.assign(bytes, bytes + request.length);
        route.on_request(entry);
    }
    if (signal > 0) std::raise(signal);
    return result;
}
} // namespace

void sim::set_interposer(bool enabled) { interposer_on = enabled; }

extern "C" int ovexsim_interposer_enabled(void) { return interposer_on ? 1 : 0; }

extern "C" int ovexsim_driver_request(void *block) {
    if (!block) return -14; // -EFAULT
    RequestBlock request;
    std::memcpy(&request, block, sizeof request);
    std::lock_guard<std::mutex> one_at_a_time(card_mutex);
    if (const sim::Route &r = sim::route(); !r.socket.empty()) return emulator_request(r, request);
    return sim::card().request(request.command, request.length, request.buffer);
}

extern "C" int ovexsim_virtual_wait(uint64_t us) {
    if (sim::Route &r = sim::route(); !r.socket.empty() && r.waits) {
        // A process that has run on the emulator's virtual clock stays on it
        // when the emulator goes: its waits still take no time.
        const int virtual_time = sim::emulator_wait(r.socket, us);
        if (virtual_time > 0) r.virtual_seen = true;
        return virtual_time > 0 || (virtual_time < 0 && r.virtual_seen) ? 1 : 0;
    }
    sim::Clock &c = sim::clock();
    if (!c.virtual_time) return 0;
    if (c.thread != std::thread::id{} && c.thread != std::this_thread::get_id()) return 0;
    c.now_us += us;
    c.waits_us.push_back(us);
    if (c.on_wait) c.on_wait(us);
    return 1;
}
