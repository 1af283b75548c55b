// The daemon's word to its service manager (systemd's notify protocol):
// ready once the card is in service, the lock state after every reading, and
// a watchdog beat every monitor cycle. Built on libsystemd's sd_notify where
// it is found; without it, or outside a notify service ($NOTIFY_SOCKET
// unset), each call does nothing.
#pragma once

#include <string>

/// Any state lines ("READY=1\nSTATUS=...").
void notify(const std::string &state);

/// READY=1 with the lock state as STATUS.
void notify_ready(bool locked);
/// STATUS= with the lock state after a reading.
void notify_status(bool locked);
/// WATCHDOG=1: the monitor is alive.
void notify_watchdog();
/// STOPPING=1: the clean-up has begun.
void notify_stopping();
