// The host as it is now, for varo net: the interface, /proc/sys, the routes
// and the nftables ruleset read into a HostState, and the programs (nft) run
// without a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "net/host_state.h"

namespace cli::net {

/// A snapshot of the host for the interface.
HostState read_host(const std::string &interface);

/// The whole file, nothing when it cannot be read.
std::optional<std::string> read_text(const std::string &path);
/// The /proc/sys file of a sysctl key (dots or slashes).
std::string sysctl_path(const std::string &key);

struct SpawnResult {
    int status = -1; ///< exit status; -1 when it could not start
    std::string out, err;
};
/// Runs program with args (no shell), collecting both outputs.
SpawnResult spawn(const std::string &program, const std::vector<std::string> &args);
/// nft in the search path, or where Debian installs it; "" when absent.
std::string find_nft();
/// The first line of a program's message ("no message" when it said nothing).
std::string first_line(const std::string &text);

} // namespace cli::net
