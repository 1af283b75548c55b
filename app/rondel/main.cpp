// rondel: puts the data-receiver card into service, prints its status report
// and then watches the tuner lock until a signal or a failure ends it. main
// reads the command line; the Daemon runs the rest.
#include <cstdio>

#include "daemon.h"
#include "options.h"

int main(int argc, char **argv) {
    const DaemonOptions options = parse_options(argc, argv);
    if (!options.error.empty()) {
        std::fprintf(stderr, "rondel: %s (see rondel --help)\n", options.error.c_str());
        return exit_usage;
    }
    if (answered_option(options)) return std::fflush(stdout) == 0 ? 0 : 1;
    Daemon daemon(options);
    daemon.run(argc, argv);
}
