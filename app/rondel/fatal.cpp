// The fatal-error routine and the signal that leads to it: the message, then
// the card put back as it was, from what the daemon object says was set up.
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "daemon.h"
#include "notify.h"

namespace {

// Set by SigHandler; the run sequence acts on it at its next step or wait.
volatile std::sig_atomic_t caught_signal = 0;

} // namespace

extern "C" void SigHandler(int) { caught_signal = 1; }

void Daemon::check_signal() {
    if (!caught_signal) return;
    stopping_ = true;
    Error("Signal Caught .... Exiting");
}

void Daemon::step(bool ok, const char *operation) {
    if (!ok) Error("%s Error", operation);
    check_signal();
}

[[noreturn]] void Daemon::Error(const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::printf("%s\n", message);
    notify_stopping();
    metrics_.end(watch_, stopping_);

    // Undo in the reverse order of the bring-up; a failing call does not stop the rest.
    // Only a release the card took leaves the record: a refused one (the card
    // gone, say) leaves the PID registered, and so listed.
    SETDATA_STRUCTURE released[max_data_pids];
    int count = 0;
    for (int i = 0; i < set_up_.pids_registered; ++i)
        if (Varo_ReleaseNetworkPID(records_.registration[i]) == 0) released[count++] = records_.registration[i];
    if (set_up_.system_open) record_.release(released, count);
    if (set_up_.system_started) Varo_StopSystem();
    if (set_up_.system_open) Varo_CloseSystem();
    std::exit(1);
}
