// The daemon's run sequence: the card put into service from Rondel.ini, the
// status report printed, then the tuner lock watched until a signal or a
// failure ends it. Every end goes through Error, which undoes on the card
// what had been set up. Each step that changes what the card holds writes
// the card-state record beside its request.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <initializer_list>
#include <utility>

#include <varo/lib.h>

#include "card_hold.h"
#include "daemon.h"
#include "notify.h"
#include "report.h"

namespace {

constexpr unsigned monitor_seconds = 5;
// The record is on /run, yet written only when the lock changes and at most
// once a minute otherwise.
constexpr std::uint64_t record_seconds = 60;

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

} // namespace

Daemon::Daemon(const DaemonOptions &options) : options_(options), metrics_(options.metrics) {}

void Daemon::run(int argc, char **argv) {
    start();
    read_settings(argc, argv);
    take_hold();
    open_card();
    report_versions();
    set_tuning();
    const TUNER_RESULT tuner = test_lock();
    set_network();
    register_pids();
    // In service, the report printed: the lock test has just passed.
    watch_.start(tuner, std::time(nullptr));
    record_.lock(watch_);
    metrics_.update(watch_);
    notify_ready(true);
    monitor();
}

void Daemon::start() {
    // Each line reaches a pipe or the journal as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    std::printf("Rondel V.%s started.\n", daemon_version);
    install_handler();
}

void Daemon::read_settings(int argc, char **argv) {
    if (argc < 1 || argv[0] == nullptr) Error("Invalid Command Line !");
    const ConfigResult paths = get_paths(argv[0]);
    if (!paths.ok()) Error("%s", paths.error->message.c_str());
    const ConfigResult config = load_config(paths.settings);
    if (!config.ok()) Error("%s", config.error->message.c_str());
    settings_ = config.settings;
    records_ = settings_records(settings_);
    check_signal();
}

void Daemon::take_hold() {
    namespace st = rondel::state;
    st::HoldAttempt hold = st::take_hold(st::directory());
    if (hold.holder)
        Error("The card is held by %s (pid %d) .... Exiting", hold.holder->program.c_str(), int(hold.holder->pid));
    // As with the record: a hold that cannot be kept costs a warning, not the daemon's work.
    if (!hold.error.empty())
        std::fprintf(stderr, "rondel: warning: the card's hold not taken: %s\n", hold.error.c_str());
    hold_ = std::move(hold.fd);
    check_signal();
}

void Daemon::open_card() {
    if (Varo_OpenSystem(3) != 0) Error("Varo_OpenSystem Error");
    set_up_.system_open = true;
    check_signal();
    if (Varo_StartSystem() != 0) Error("Varo_StartSystem Error");
    set_up_.system_started = true;
    check_signal();
}

void Daemon::report_versions() {
    VERSION_NUM firmware{}, driver{};
    step(Varo_GetFirmwareVersion(&firmware) == 0, "Varo_GetFirmwareVersion");
    step(Varo_GetDriverVersion(&driver) == 0, "Varo_GetDriverVersion");
    step(Varo_FreeTransponderStructure() == 0, "Varo_FreeTransponderStructure");
    print_versions(firmware, driver);
    record_.owner(driver);
}

void Daemon::set_tuning() {
    step(Varo_SetNewLNBInformation(records_.lnb) == 0, "Varo_SetNewLNBInformation");
    // The database numbers the transponder: the lock tests send it numbered.
    step(Varo_AddTransponder(&records_.transponder) == 0, "Varo_AddTransponder");
    for (int i = 0; i < records_.data_count; ++i) {
        DATAPROGRAM_STRUCTURE data = records_.data[i];
        step(Varo_AddData(1, &data) == 0, "Varo_AddData");
    }
    print_settings(settings_);
}

int Daemon::lock_test() {
    const int locked = Varo_TunerLockTest(records_.lnb, records_.transponder);
    // Locked or not, the card was told the tuning (3: the request failed).
    if (locked != 3) record_.tuning(records_.lnb, records_.transponder);
    return locked;
}

TUNER_RESULT Daemon::test_lock() {
    step(lock_test() == 1, "Varo_TunerLockTest");
    TUNER_RESULT tuner{};
    step(Varo_GetTunerInformation(&tuner) == 0, "Varo_GetTunerInformation");
    print_tuner(tuner);
    return tuner;
}

void Daemon::set_network() {
    MAC_ADDRESS mac{};
    step(Varo_GetMacAddress(&mac) == 0, "Varo_GetMacAddress");
    IP_ADDRESS address{};
    address.Ipaddress1 = static_cast<u8>(settings_.ipaddr[0]);
    address.Ipaddress2 = static_cast<u8>(settings_.ipaddr[1]);
    address.Ipaddress3 = static_cast<u8>(settings_.ipaddr[2]);
    address.Ipaddress4 = static_cast<u8>(settings_.ipaddr[3]);
    const bool address_set = Varo_SetIPAddress(address) == 0;
    if (address_set) record_.address(mac, address);
    step(address_set, "Varo_SetIPAddress");
    IP_OR_MAC_FILTERING filtering = settings_.macfilter != 0 ? 1 : 0;
    const bool filter_set = Varo_SetIPorMACfiltering(&filtering) == 0;
    if (filter_set) record_.filter(filtering);
    step(filter_set, "Varo_SetIPorMACfiltering");
    print_network(mac, settings_);
}

void Daemon::register_pids() {
    for (int i = 0; i < settings_.pid_count; ++i) {
        print_data_pid(settings_.datapid[i], settings_.datamode[i]);
        if (Varo_SetNetworkPID(records_.registration[i]) != 0) Error("Varo_SetNetworkPID Error");
        // Counted before a signal is acted on: the clean-up releases this one too.
        ++set_up_.pids_registered;
        check_signal();
    }
    record_.pids(records_.registration, set_up_.pids_registered);
}

// Sets the LNB and the transponder again and runs the lock test, as the
// bring-up did; unlike the bring-up's, a failure here never ends the daemon.
void Daemon::retune(RetunePlan &plan) {
    const RetunePlan::Attempt attempt = plan.attempted();
    std::fprintf(stderr, "rondel: lock lost for %llu s, retuning (attempt %u)\n",
                 static_cast<unsigned long long>(watch_.unlocked_for()), attempt.number);
    int locked = 3;
    if (Varo_SetNewLNBInformation(records_.lnb) == 0) locked = lock_test();
    watch_.retuned();
    metrics_.update(watch_);
    if (locked == 1) {
        std::fprintf(stderr, "rondel: retune attempt %u: locked\n", attempt.number);
    } else {
        std::fprintf(stderr, "rondel: retune attempt %u: %s, next attempt in %llu s\n", attempt.number,
                     locked == 3 ? "the tuner could not be set" : "not locked",
                     static_cast<unsigned long long>(attempt.pause));
    }
}

void Daemon::monitor() {
    RetunePlan plan(options_.retune_after);
    unsigned slept = 0;             // the wait before this reading, in seconds
    std::uint64_t since_record = 0; // seconds since the record was last written
    for (;;) {
        TUNER_RESULT tuner{};
        if (Varo_GetTunerInformation(&tuner) != 0) Error("Varo_GetTunerInformation Error");
        // Any lock byte pattern whose AND is not 0 counts as locked: only
        // the two states have a text.
        const bool changed = watch_.read(tuner, slept, std::time(nullptr));
        if (changed) std::printf("Tuner %s !!!\n", watch_.locked() ? "Locked" : "UnLocked");
        since_record += slept;
        if (changed || since_record >= record_seconds) {
            record_.lock(watch_);
            since_record = 0;
        }
        if (changed && watch_.locked()) plan.regained();
        metrics_.update(watch_);
        notify_status(watch_.locked());
        notify_watchdog();
        // A signal that came during the read ends the daemon after its line.
        check_signal();
        if (plan.due(watch_.unlocked_for())) {
            retune(plan);
            check_signal();
        }
        // A signal ends the wait early; sleep returns what was left of it.
        slept = monitor_seconds - sleep(monitor_seconds);
        check_signal();
    }
}
