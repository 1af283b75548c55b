// The daemon's fatal-error routine and the clean-up flags it reads: every end
// of rondel, from the configuration reader or the run sequence, goes through
// Error.
#pragma once

#include <varo/lib.h>

#include "settings.h"

/// The daemon's settings, once the configuration has been read.
extern Settings settings;

// Clean-up flags, each 0 or 1, set by the run sequence once its step succeeded.
extern int varoOpen;  ///< Varo_OpenSystem succeeded: Error closes the system
extern int varoStart; ///< Varo_StartSystem succeeded: Error stops it
extern int varoPIDs;  ///< every data PID registered: Error releases them all
/// Data PIDs registered so far, in configuration order: a failure or a signal
/// halfway through the registrations still releases these.
extern int pids_registered;


/// Prints the message (printf format) and a line end on stdout, undoes what
/// the flags say was set up on the card, in the reverse order, and exits with
/// status 1.
[[noreturn]] void Error(const char *format, ...) __attribute__((format(printf, 1, 2)));
