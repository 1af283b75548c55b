// The fatal-error routine: the message, then the card put back as it was.
#include "fatal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "config.h"
#include "metrics.h"
#include "notify.h"
#include "record.h"

Settings settings;
int varoOpen = 0;
int varoStart = 0;
int varoPIDs = 0;
int pids_registered = 0;

[[noreturn]] void Error(const char *format, ...) {
    char message[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    std::printf("%s\n", message);
    notify_stopping();
    metrics_end();

    // Undo in the reverse order of the bring-up; a failing call does not stop the rest.
    const int registered = varoPIDs ? settings.qtpids : pids_registered;
    // The same records the run sequence registered, from the same rule.
    const CardRecords records = settings_records(settings);
    for (int i = 0; i < registered; ++i) Varo_ReleaseNetworkPID(records.registration[i]);
    if (varoOpen) record_release(records.registration, registered);
    if (varoStart) Varo_StopSystem();
    if (varoOpen) Varo_CloseSystem();
    std::exit(1);
}
