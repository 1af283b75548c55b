// The failure a piece of varo's code ends the command with, caught in process.
#pragma once

#include <functional>
#include <optional>

#include "core/common.h"

namespace cli {

/// The Failure f ends with, or nullopt when it returns.
inline std::optional<Failure> failure_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const Failure &failure) {
        return failure;
    }
    return std::nullopt;
}

} // namespace cli
