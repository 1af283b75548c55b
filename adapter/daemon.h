// rondel-adapter's whole run: the command line, the lock on the adapter, the
// frontend held open, the card socket served with the credentials check,
// the data PIDs' sections onto the TUN interface, systemd told, and every
// end (a signal, a failure) leaving no socket, interface or lock behind.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bridge.h"
#include "device.h"

namespace rondel::adapter {

/// Exit statuses: 0 stopped by a signal, 1 a failure, 64 a usage error,
/// 75 the adapter is served or held by another program.
inline constexpr int exit_stopped = 0, exit_failure = 1, exit_usage = 64, exit_busy = 75;

struct Options {
    unsigned adapter = 0;
    unsigned frontend = 0;
    std::string socket;              ///< default /run/rondel-adapter/adapterN.sock
    std::string interface = "ovexd"; ///< the TUN interface; "none": the data is decoded and counted only
    Delivery delivery = Delivery::automatic;
    std::optional<gid_t> socket_group;
    bool help = false;
    bool version = false;
};

/// Reads the command line; nullopt with error set to one line on a bad one.
std::optional<Options> parse_options(const std::vector<std::string> &args, std::string &error);
std::string usage_text();

/// Makes the device for adapter/frontend (the real one; tests link another).
std::unique_ptr<Device> make_device(unsigned adapter, unsigned frontend);

/// The whole run: returns the exit status.
int run(const Options &options);

} // namespace rondel::adapter
