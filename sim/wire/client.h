// The client side of the emulator socket: what the preload library does in
// place of the in-process card when OVEXSIM_SOCKET names an emulator. Each
// call is one connection, one frame and its reply, like the driver request
// it stands for (a socket of its own, closed again).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/card.h"

namespace sim {

/// One driver request to the emulator at path: the driver's result (>= 0, or
/// -errno), with the reply copied into buffer for a "from" command. -ENODEV
/// when no emulator answers there (the card is absent), -EACCES when it
/// refuses this user, -EPROTO when its reply is malformed. *signal receives the signal the scenario raises after this
/// request (0: none); the caller raises it.
int emulator_request(const std::string &path, std::uint16_t code, std::uint32_t length, void *buffer, int *signal);

/// Tells the emulator that the caller waits us microseconds: 1 when the
/// emulator runs a virtual clock (it advanced; the caller returns at once),
/// 0 when it runs in real time, -errno when it cannot be reached or refuses.
int emulator_wait(const std::string &path, std::uint64_t us);

/// The emulator's state document (JSON text); nullopt with the reason in *error.
std::optional<std::string> emulator_status(const std::string &path, std::string *error);

/// Where this process's driver requests go.
struct Route {
    std::string socket;                                    ///< the emulator's socket; empty: the in-process card
    bool waits = false;                                    ///< send this process's sleeps to the emulator's clock
    bool virtual_seen = false;                             ///< the emulator once said its clock is virtual
    std::function<void(const LoggedRequest &)> on_request; ///< sees each request (a log)
};
Route &route();

} // namespace sim
