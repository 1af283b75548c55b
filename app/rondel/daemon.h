// The daemon as one object: what the configuration gave, what the run
// sequence set up on the card and the clean-up must undo, the card-state
// record and the metrics file it keeps, the lock it watches. The run
// sequence, the monitor and the fatal-error routine are its members: the
// clean-up reads this object, and nothing program-wide but the signal that
// the handler recorded.
#pragma once

#include <rondel/unique_fd.h>
#include <varo/lib.h>

#include "config.h"
#include "metrics.h"
#include "options.h"
#include "record.h"
#include "settings.h"
#include "watch.h"

class Daemon {
  public:
    explicit Daemon(const DaemonOptions &options);
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

    /// The run sequence: the banner, the settings, the card put into service
    /// and its report, then the monitor. Ends only through Error.
    [[noreturn]] void run(int argc, char **argv);

    /// The fatal-error routine: prints the message (printf format) and a line
    /// end on stdout, undoes what set_up says was done on the card, in the
    /// reverse order, and exits with status 1.
    [[noreturn]] void Error(const char *format, ...) __attribute__((format(printf, 2, 3)));

  private:
    // The run sequence's steps, in their order (run.cpp).
    void start();
    void read_settings(int argc, char **argv);
    void take_hold();
    void open_card();
    void report_versions();
    void set_tuning();
    TUNER_RESULT test_lock();
    void set_network();
    void register_pids();
    [[noreturn]] void monitor();
    void retune(RetunePlan &plan);

    /// Varo_TunerLockTest with the settings' tuning, and its record: 1 locked,
    /// 3 the request failed.
    int lock_test();
    /// Ends the daemon through Error when a signal was caught (fatal.cpp).
    void check_signal();
    /// One step of the run sequence: a failure ends the daemon with the
    /// operation's name; a signal that came meanwhile ends it right after.
    void step(bool ok, const char *operation);

    /// What the run sequence set up on the card, in bring-up order.
    struct SetUp {
        bool system_open = false;    ///< Varo_OpenSystem succeeded: Error closes the system
        bool system_started = false; ///< Varo_StartSystem succeeded: Error stops it
        /// Data PIDs registered so far, in configuration order: a failure or a
        /// signal halfway through the registrations still releases these.
        int pids_registered = 0;
    };

    const DaemonOptions options_;
    Settings settings_;   ///< once read, what Rondel.ini gave
    CardRecords records_; ///< what the settings ask of the card; the transponder as the database numbered it
    SetUp set_up_;
    DaemonRecord record_;
    MetricsFile metrics_;
    LockWatch watch_; ///< the monitor's readings; its counters also go in the metrics written at the end
    /// The hold on the card (card_hold.h), kept to the end: the kernel frees it
    /// when the process ends, however it ends.
    rondel::unique_fd hold_;
    bool stopping_ = false; ///< the end under way was asked for by a signal (a stop, not a crash)
};

/// The handler of the ending signals: it records the signal and nothing more
/// (async-signal-safe); the run sequence acts on it at its next step or wait.
extern "C" void SigHandler(int signal);
