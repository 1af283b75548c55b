// varo net check's conditions, judged on a snapshot of the host: the
// interface, its address, reverse-path filtering, the firewall and the socket
// buffer limit, each with what was found, how to fix it and its exit status.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/host_state.h"
#include "net/wanted.h"

namespace cli::net {

/// Exit status of net check: the first failing condition's own.
enum CheckExit : int {
    exit_interface = 10, ///< absent or down
    exit_address = 11,   ///< without the address
    exit_rp_filter = 12, ///< reverse-path filtering drops foreign senders
    exit_firewall = 13,  ///< the firewall drops the ports or IGMP
    exit_rmem = 14,      ///< net.core.rmem_max below what the bitrate needs; --live: a receive buffer overflowed
    exit_no_data = 15,   ///< --live: no packet arrived on the interface
    exit_no_socket = 16, ///< --live: no socket bound on a port
};

struct Check {
    std::string name; ///< interface, address, rp_filter, firewall, rmem_max
    bool ok = false;
    std::string detail; ///< what was found
    std::string fix;    ///< how to make it right; "" when ok
    int status = 0;     ///< exit status when it fails
};

std::vector<Check> run_checks(const HostState &host, const Wanted &wanted);
/// The exit status: 0 when every check is ok, else the first failing one's.
int check_status(const std::vector<Check> &checks);
nlohmann::json checks_json(const std::vector<Check> &checks, const std::string &interface);
std::string checks_text(const std::vector<Check> &checks);

/// The effective reverse-path filtering mode: the kernel applies the higher of
/// the two values; an unreadable one counts as 0.
int effective_rp_filter(const HostState &host);
/// Whether the effective mode lets datagrams from senders with no route back
/// through the interface in: 0 always, 2 (loose) only when a default route
/// gives every sender some route back, 1 (strict) never.
bool rp_filter_passes(const HostState &host);

} // namespace cli::net
