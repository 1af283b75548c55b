// rondel: puts the data-receiver card into service, prints its status report
// and then watches the tuner lock until a signal or a failure ends it. Every
// end goes through Error, which undoes on the card what had been set up.
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <unistd.h>
#include <varo/lib.h>

#include "config.h"
#include "fatal.h"
#include "metrics.h"
#include "notify.h"
#include "options.h"
#include "record.h"
#include "watch.h"

namespace {

constexpr const char *version_text = "2.01";
constexpr unsigned monitor_seconds = 5;
// The record is on /run, yet written only when the lock changes and at most
// once a minute otherwise.
constexpr std::uint64_t record_seconds = 60;
// sysexits' EX_USAGE.
constexpr int exit_usage = 64;

// Set by SigHandler; the main flow acts on it at its next step or wait.
volatile std::sig_atomic_t caught_signal = 0;

const char *ok_or_bad(u8 lock) { return lock == 1 ? "Ok" : "Bad"; }

void check_signal() {
    if (!caught_signal) return;
    metrics_stopping();
    Error("Signal Caught .... Exiting");
}

// One step of the run sequence: a failure ends the daemon with the
// operation's name; a signal that came meanwhile ends it right after.
void step(bool ok, const char *operation) {
    if (!ok) Error("%s Error", operation);
    check_signal();
}

extern "C" void SigHandler(int) { caught_signal = 1; }

void install_handler() {
    struct sigaction action {};
    action.sa_handler = SigHandler;
    sigemptyset(&action.sa_mask);
    // Writes and driver requests resume; the sleeps still end early.
    action.sa_flags = SA_RESTART;
    // SIGHUP (the terminal gone, a service manager's reload) and SIGPIPE (the
    // reader of stdout gone: a pager quit, rondel | head -1) end the daemon as
    // the three ending signals do, through the clean-up: left to their default
    // action they would kill it with the application registered on the card.
    for (int signal : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) sigaction(signal, &action, nullptr);
}

void print_settings() {
    std::printf("Requested Frequency :       %.3fGhz\n", static_cast<double>(settings.frequency) / 1000);
    std::printf("Requested Symbol Rate :     %.3fMSym/s\n", static_cast<double>(settings.symbolrate) / 1000);
    std::printf("Local Oscillator :          %.3fGhz\n", static_cast<double>(settings.localoscillator) / 1000);
    std::printf("Alignment :                 %s\n", settings.alignment == 1 ? "Horizontal" : "Vertical");
    std::printf("LNB Mode :                  %s\n", settings.lnbmode == 0 ? "High" : "Low");
    std::printf("LNB Power :                 %s\n", settings.lnbpower == 0 ? "On" : "Off");
    if (settings.toneburst == 0) std::printf("Tone Burst :                Off\n");
    else std::printf("Tone Burst :                SAT%c\n", 64 + settings.toneburst);
    if (settings.diseqcport == 0) std::printf("Diseqc Port :               Off\n");
    else std::printf("Diseqc Port :               %d\n", settings.diseqcport);
}

void print_tuner(const TUNER_RESULT &tuner) {
    std::printf("Tuner Lock :                %s\n", ok_or_bad(tuner.TunerLock));
    std::printf("QPSK Lock :                 %s\n", ok_or_bad(tuner.QpskLock));
    std::printf("Viterbi Lock :              %s\n", ok_or_bad(tuner.ViterbiLock));
    std::printf("Frame Lock :                %s\n", ok_or_bad(tuner.FrameLock));
    std::printf("FEC Rate :                  %d/%d\n", tuner.FECRate, tuner.FECRate + 1);
    std::printf("AGC Value :                 %d\n", tuner.AGCValue);
    std::printf("Error 1 :                   %d\n", tuner.Error1);
    std::printf("Error 2 :                   %d\n", tuner.Error2);
}

void print_network(const MAC_ADDRESS &mac) {
    std::printf("MAC Address :               %02x:%02x:%02x:%02x:%02x:%02x\n", mac.Macaddress1,
                mac.Macaddress2, mac.Macaddress3, mac.Macaddress4, mac.Macaddress5, mac.Macaddress6);
    std::printf("IP Address :                %d.%d.%d.%d\n", settings.ipaddr[0], settings.ipaddr[1],
                settings.ipaddr[2], settings.ipaddr[3]);
    std::printf("Filtering :                 %s\n", settings.macfilter != 0 ? "MAC Address" : "IP Address");
}

// Sets the LNB and the transponder again and runs the lock test, as the
// bring-up did; unlike the bring-up's, a failure here never ends the daemon.
void retune(LockWatch &watch, RetunePlan &plan, const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder) {
    const RetunePlan::Attempt attempt = plan.attempted();
    std::fprintf(stderr, "rondel: lock lost for %llu s, retuning (attempt %u)\n",
                 static_cast<unsigned long long>(watch.unlocked_for()), attempt.number);
    int locked = 3;
    if (Varo_SetNewLNBInformation(lnb) == 0) {
        locked = Varo_TunerLockTest(lnb, transponder);
        if (locked != 3) record_tuning(lnb, transponder);
    }
    watch.retuned();
    metrics_update(watch);
    if (locked == 1) {
        std::fprintf(stderr, "rondel: retune attempt %u: locked\n", attempt.number);
    } else {
        std::fprintf(stderr, "rondel: retune attempt %u: %s, next attempt in %llu s\n", attempt.number,
                     locked == 3 ? "the tuner could not be set" : "not locked",
                     static_cast<unsigned long long>(attempt.pause));
    }
}

[[noreturn]] void monitor(LockWatch &watch, unsigned retune_after, const LNB_STRUCTURE &lnb,
                          const TR_STRUCTURE &transponder) {
    RetunePlan plan(retune_after);
    unsigned slept = 0;                // the wait before this reading, in seconds
    std::uint64_t since_record = 0;    // seconds since the record was last written
    for (;;) {
        TUNER_RESULT tuner{};
        if (Varo_GetTunerInformation(&tuner) != 0) Error("Varo_GetTunerInformation Error");
        // Any lock byte pattern whose AND is not 0 counts as locked: only
        // the two states have a text.
        const bool changed = watch.read(tuner, slept, std::time(nullptr));
        if (changed) std::printf("Tuner %s !!!\n", watch.locked() ? "Locked" : "UnLocked");
        since_record += slept;
        if (changed || since_record >= record_seconds) {
            record_lock(watch);
            since_record = 0;
        }
        if (changed && watch.locked()) plan.regained();
        metrics_update(watch);
        notify_status(watch.locked());
        notify_watchdog();
        // A signal that came during the read ends the daemon after its line.
        check_signal();
        if (plan.due(watch.unlocked_for())) {
            retune(watch, plan, lnb, transponder);
            check_signal();
        }
        // A signal ends the wait early; sleep returns what was left of it.
        slept = monitor_seconds - sleep(monitor_seconds);
        check_signal();
    }
}

// --help and --version answer without touching the card; a command line that
// is refused ends the daemon before it too.
bool answered_option(const DaemonOptions &options) {
    if (options.help) {
        std::printf("Usage: rondel [--metrics FILE] [--retune-after SECONDS]\n"
                    "       rondel --help | --version\n"
                    "Puts the DVB-S data-receiver card into service from Rondel.ini (beside the\n"
                    "program), prints its status report, then reports every loss and regain of\n"
                    "the tuner lock until SIGINT, SIGTERM, SIGQUIT or SIGHUP ends it.\n"
                    "  --metrics FILE            after every reading, replace FILE with the readings\n"
                    "                            and counters in Prometheus's text format\n"
                    "  --retune-after SECONDS    when the lock has been lost that long, tune again,\n"
                    "                            then after pauses that double up to 600 s\n"
                    "Exit status: 1 for every end of the daemon (a stop included), 64 for a\n"
                    "command line it does not take, 0 for --help and --version.\n"
                    "See rondel(8) and Rondel.ini(5).\n");
        return true;
    }
    if (options.version) {
        std::printf("rondel %s\n", version_text);
        return true;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    const DaemonOptions options = parse_options(argc, argv);
    if (!options.error.empty()) {
        std::fprintf(stderr, "rondel: %s (see rondel --help)\n", options.error.c_str());
        return exit_usage;
    }
    if (answered_option(options)) return std::fflush(stdout) == 0 ? 0 : 1;
    metrics_open(options.metrics);
    // Each line reaches a pipe or the journal as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Rondel V.%s started.\n", version_text);

    install_handler();
    varoOpen = varoStart = varoPIDs = 0;

    if (argc < 1 || argv[0] == nullptr) Error("Invalid Command Line !");
    const ConfigResult paths = GetPaths(argv[0]);
    if (!paths.ok()) Error("%s", paths.error->message.c_str());
    const ConfigResult config = LoadConfig(paths.settings);
    if (!config.ok()) Error("%s", config.error->message.c_str());
    settings = config.settings;
    const CardRecords records = settings_records(settings);
    check_signal();

    if (Varo_OpenSystem(3) != 0) Error("Varo_OpenSystem Error");
    varoOpen = 1;
    check_signal();
    if (Varo_StartSystem() != 0) Error("Varo_StartSystem Error");
    varoStart = 1;
    check_signal();

    VERSION_NUM firmware{}, driver{};
    step(Varo_GetFirmwareVersion(&firmware) == 0, "Varo_GetFirmwareVersion");
    step(Varo_GetDriverVersion(&driver) == 0, "Varo_GetDriverVersion");
    step(Varo_FreeTransponderStructure() == 0, "Varo_FreeTransponderStructure");
    std::printf("Lumeotek Firmware Version : %d.%02d\n", firmware.HighVersion, firmware.LowVersion);
    std::printf("Lumeotek Driver Version :   %d.%02d\n", driver.HighVersion, driver.LowVersion);
    record_owner(driver);

    const LNB_STRUCTURE lnb = records.lnb;
    step(Varo_SetNewLNBInformation(lnb) == 0, "Varo_SetNewLNBInformation");
    TR_STRUCTURE transponder = records.transponder;
    step(Varo_AddTransponder(&transponder) == 0, "Varo_AddTransponder");
    for (int i = 0; i < records.data_count; ++i) {
        DATAPROGRAM_STRUCTURE data = records.data[i];
        step(Varo_AddData(1, &data) == 0, "Varo_AddData");
    }
    print_settings();

    const int locked = Varo_TunerLockTest(lnb, transponder);
    // Locked or not, the card was told the tuning (3: the request failed).
    if (locked != 3) record_tuning(lnb, transponder);
    step(locked == 1, "Varo_TunerLockTest");
    TUNER_RESULT tuner{};
    step(Varo_GetTunerInformation(&tuner) == 0, "Varo_GetTunerInformation");
    print_tuner(tuner);

    MAC_ADDRESS mac{};
    step(Varo_GetMacAddress(&mac) == 0, "Varo_GetMacAddress");
    IP_ADDRESS address{};
    address.Ipaddress1 = static_cast<u8>(settings.ipaddr[0]);
    address.Ipaddress2 = static_cast<u8>(settings.ipaddr[1]);
    address.Ipaddress3 = static_cast<u8>(settings.ipaddr[2]);
    address.Ipaddress4 = static_cast<u8>(settings.ipaddr[3]);
    const bool address_set = Varo_SetIPAddress(address) == 0;
    if (address_set) record_address(mac, address);
    step(address_set, "Varo_SetIPAddress");
    IP_OR_MAC_FILTERING filtering = settings.macfilter != 0 ? 1 : 0;
    const bool filter_set = Varo_SetIPorMACfiltering(&filtering) == 0;
    if (filter_set) record_filter(filtering);
    step(filter_set, "Varo_SetIPorMACfiltering");
    print_network(mac);

    for (int i = 0; i < settings.qtpids; ++i) {
        std::printf("Data PID :                  %04X %s\n", static_cast<unsigned>(settings.datapid[i]),
                    encapsulation_name(settings.datamode[i]));
        if (Varo_SetNetworkPID(records.registration[i]) != 0) Error("Varo_SetNetworkPID Error");
        ++pids_registered;
        check_signal();
    }
    varoPIDs = 1;
    record_pids(records.registration, settings.qtpids);
    // In service, the report printed: the lock test has just passed.
    LockWatch watch;
    watch.start(tuner, std::time(nullptr));
    record_lock(watch);
    metrics_update(watch);
    notify_ready(true);
    monitor(watch, options.retune_after, lnb, transponder);
}
