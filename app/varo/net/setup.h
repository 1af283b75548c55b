// varo net setup: makes the host right for the card's data, now and at boot,
// one change at a time, each said before (or instead of, with --dry-run) it is made.
#pragma once

#include <string>

#include "net/wanted.h"

namespace cli::net {

/// Writes the persistent files (under root when given) and, when root is
/// empty, changes the live state: interface, address, sysctls, firewall.
/// Prints what it changed and notes; returns exit_ok or exit_failure when a
/// change failed (the others are still made).
int run_setup(const Wanted &wanted, bool dry_run, const std::string &root);

} // namespace cli::net
