// rondel-adapter: the card's request set served from a Linux DVB adapter.
#include <cstdio>
#include <string>
#include <vector>

#include "daemon.h"

// Turns the command line into options, answers a bad one, help or version itself, and otherwise
// leaves the exit status to run.
int main(int argc, char **argv) {
    using namespace rondel::adapter;
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string error;
    const auto options = parse_options(args, error);
    if (!options) {
        std::fprintf(stderr, "rondel-adapter: %s\n%s", error.c_str(), usage_text().c_str());
        return exit_usage;
    }
    // Help comes first: with both flags set, the version is not printed.
    if (options->help) {
        std::fputs(usage_text().c_str(), stdout);
        return 0;
    }
    if (options->version) {
        std::printf("rondel-adapter %s\n", RONDEL_VERSION);
        return 0;
    }
    return run(*options);
}
