// The shape every card-facing public operation shares.
#pragma once

#include "driver/channel.h"

/// Obtains a handle, runs the driver-access call with it, releases the handle.
/// Returns 0 when the call returned non-zero, 1 otherwise (or without a handle).
template <class DriverCall>
int varo_call(DriverCall &&call) {
    RequestHandle handle;
    if (!handle.valid()) return 1;
    return call(handle.get()) != 0 ? 0 : 1;
}
