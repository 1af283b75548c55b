// libovexsim.so: the simulated card for a real program, by LD_PRELOAD.
//   OVEXSIM_SCENARIO  path of a JSON scenario (optional: a plain locked card)
//   OVEXSIM_LOG       path of a request log, one line per request (optional)
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "card.h"

namespace {

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
std::unique_ptr<std::FILE, FileCloser> log_file;

__attribute__((constructor)) void load() {
    sim::Card &card = sim::card();
    if (const char *path = std::getenv("OVEXSIM_SCENARIO"); path && *path) {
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
        card.on_request = [](const sim::LoggedRequest &r) {
            std::fprintf(log_file.get(), "%s\n", sim::format_request(r).c_str());
            std::fflush(log_file.get());
        };
    }
}

} // namespace
