#include "bridge.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "card.h"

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
} // namespace

void sim::set_interposer(bool enabled) { interposer_on = enabled; }

extern "C" int ovexsim_interposer_enabled(void) { return interposer_on ? 1 : 0; }

extern "C" int ovexsim_driver_request(void *block) {
    if (!block) return -14; // -EFAULT
    RequestBlock request;
    std::memcpy(&request, block, sizeof request);
    std::lock_guard<std::mutex> one_at_a_time(card_mutex);
    return sim::card().request(request.command, request.length, request.buffer);
}

extern "C" int ovexsim_virtual_wait(uint64_t us) {
    sim::Clock &c = sim::clock();
    if (!c.virtual_time) return 0;
    if (c.thread != std::thread::id{} && c.thread != std::this_thread::get_id()) return 0;
    c.now_us += us;
    c.waits_us.push_back(us);
    if (c.on_wait) c.on_wait(us);
    return 1;
}
