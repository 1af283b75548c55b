// libovexsim.so: the simulated card for a real program, by LD_PRELOAD.
//   OVEXSIM_SOCKET    the socket of a running emulator (ovexsim): every
//                     request goes to the card it holds, shared with every
//                     other program; without it, a card of this process's own
//   OVEXSIM_SCENARIO  path of a JSON scenario for the card of its own
//                     (optional: a plain locked card); the emulator loads its own
//   OVEXSIM_LOG       path of a request log, one line per request of this
//                     process (optional)
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "model/card.h"
#include "wire/client.h"

namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
std::unique_ptr<std::FILE, FileCloser> log_file;

void write_log(const sim::LoggedRequest &r) {
    std::fprintf(log_file.get(), "%s\n", sim::format_request(r).c_str());
    std::fflush(log_file.get());
}

__attribute__((constructor)) void load() {
    sim::Card &card = sim::card();
    const char *socket = std::getenv("OVEXSIM_SOCKET");
    const bool client = socket && *socket;
    if (client) {
        sim::Route &route = sim::route();
        route.socket = socket;
        route.waits = true;
    } else if (const char *path = std::getenv("OVEXSIM_SCENARIO"); path && *path) {
        std::string error = sim::load_scenario(path, card, sim::clock());
        if (!error.empty()) {
            std::fprintf(stderr, "ovexsim: %s\n", error.c_str());
            std::_Exit(2);
        }
    }
    if (const char *path = std::getenv("OVEXSIM_LOG"); path && *path) {
        log_file.reset(std::fopen(path, "w"));
        if (!log_file) {
            std::fprintf(stderr, "ovexsim: cannot write %s\n", path);
            std::_Exit(2);
        }
        if (client) sim::route().on_request = write_log;
        else card.on_request = write_log;
    }
}

} // namespace
