// The daemon's notices to systemd, through sd_notify where libsystemd is found.
#include "notify.h"

#ifdef RONDEL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

const char *lock_status(bool locked) { return locked ? "STATUS=Tuner locked" : "STATUS=Tuner unlocked"; }

void send(const char *state) {
#ifdef RONDEL_HAVE_SYSTEMD
    // Not a service of type notify: nothing to tell, nothing to fail.
    sd_notify(0, state);
#else
    (void)state;
#endif
}

} // namespace

void notify(const std::string &state) { send(state.c_str()); }

void notify_ready(bool locked) { send(locked ? "READY=1\nSTATUS=Tuner locked" : "READY=1\nSTATUS=Tuner unlocked"); }

void notify_status(bool locked) { send(lock_status(locked)); }

void notify_watchdog() { send("WATCHDOG=1"); }

void notify_stopping() { send("STOPPING=1"); }
