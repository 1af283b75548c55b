// The environment of a program that the tests start under the preload library:
// this process's own, less any earlier preload, simulated-card or card-socket
// settings, with the library preloaded and AddressSanitizer told not to mind
// that it comes first.
#pragma once

#include <string>
#include <vector>

extern char **environ;

inline std::vector<std::string> preload_environment(const std::string &preload_library) {
    std::vector<std::string> env;
    std::string asan = "ASAN_OPTIONS=verify_asan_link_order=0";
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        if (entry.rfind("LD_PRELOAD=", 0) == 0 || entry.rfind("OVEXSIM_", 0) == 0 || entry.rfind("VARO_CARD=", 0) == 0)
            continue;
        if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = entry + ":verify_asan_link_order=0";
            continue;
        }
        env.push_back(entry);
    }
    env.push_back(asan);
    env.push_back("LD_PRELOAD=" + preload_library);
    return env;
}
