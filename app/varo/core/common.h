// What every varo subcommand shares: exit statuses, the failure that ends a
// command, signals, output and atomic files.
#pragma once

#include <cerrno>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include <rondel/replace_file.h>
#include <varo/lib.h>

namespace cli {

/// Exit statuses, sysexits style where one fits.
enum Exit : int {
    exit_ok = 0,
    exit_failure = 1,    ///< an operation failed; the message names it
    exit_not_locked = 2, ///< tune: the tuner did not lock
    exit_usage = 64,     ///< bad command line or bad value (EX_USAGE)
    exit_data = 65,      ///< a file is not what it should be (EX_DATAERR)
    exit_no_card = 69,   ///< the card's interface is absent (EX_UNAVAILABLE)
    exit_busy = 75,      ///< the card is held by the daemon, or a file lock was not obtained (EX_TEMPFAIL)
    exit_signal = 130,   ///< ended by Ctrl-C (128 + SIGINT)
};

/// Ends the running command: main prints "varo: <message>" and exits with status.
struct Failure {
    int status;
    std::string message;
    bool hinted = false; ///< a usage error whose message names where to look: no "Run --help" after it
};

[[noreturn]] void fail(int status, const std::string &message);
/// A bad value on the command line (exit 64); hinted: the message names the
/// command that lists the right values, the one hint printed.
[[noreturn]] void usage_error(const std::string &message, bool hinted = false);

/// Checks the result of a card-facing Varo_ operation (0 = success). On failure
/// ends the command: 69 when the card's interface is absent, else 1 naming the
/// operation. errno is read at once, before anything else can change it.
void card(int result, const char *operation);
/// Runs a card-facing operation with errno cleared first, then checks it as card() does.
template <class Operation>
void call(const char *name, Operation &&operation) {
    errno = 0;
    const int result = operation();
    card(result, name);
}

/// Names the card for the library before any of its calls: with --card (its
/// value, put into VARO_CARD), else VARO_CARD as the environment gives it.
/// A value that is not unix:PATH (PATH 1 to 107 bytes) is a usage error
/// naming where it came from; empty and absent mean the driver's interface.
void name_card(const std::string &option_value);

/// Options that every subcommand has.
struct Global {
    bool json = false;
    bool no_wait = false; ///< a file lock held by another program fails at once (exit 75)
};
Global &global();

/// Set by the handler of SIGINT, SIGTERM and SIGQUIT; 0 while none came.
int caught_signal();
/// Installs the recording handler (and the self-pipe that wakes a waiting poll):
/// a first signal lets the running operation finish (a firmware write, a file
/// written and renamed), a second ends the process at once.
void install_signal_handler();
/// Read end of the self-pipe: readable once a signal came.
int signal_fd();

/// Prints one JSON document on a line of its own.
void print_json(const nlohmann::json &document);
/// Prints a command's result: the document with --json, else the text as it is.
void print_result(const nlohmann::json &document, const std::string &text);
/// Whether fd is a terminal and the output is for people (no --json).
bool on_terminal(int fd);

/// Paces a progress line: at most ten redraws a second, however often the
/// work reports (a terminal is not a log).
class RedrawPace {
  public:
    static constexpr int per_second = 10;
    /// True on the first call and then when a tenth of a second has passed
    /// since the last true; a final state passes with force.
    bool due(bool force = false);

  private:
    long long last_ms_ = -1;
};

// ---- files ------------------------------------------------------------------

/// A temporary file beside a target, with the target's mode (or a new file's),
/// removed unless committed by rename; written by name (the library and
/// libdvbv5 open files themselves). Ends the command when it cannot be made.
class TempFile {
  public:
    explicit TempFile(const std::string &target);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const;
    /// Flushes the file to disk and renames it over the target; ends the command on failure.
    void commit();

  private:
    std::string target_;
    std::unique_ptr<rondel::ReplacementFile> file_;
};

/// An exclusive lock for one read-modify-write of a file, held until destroyed.
/// The file itself is replaced by rename, so a lock on it would not exclude a
/// program that opens the new one: the lock is taken on FILE.lock beside it,
/// which is never replaced. It stays beside FILE; when FILE does not exist at
/// the release (nothing was written) it is removed, and a lock taken on a
/// FILE.lock removed meanwhile is taken again on the new one. While another
/// program holds it the constructor says so once on stderr and waits up to
/// lock_wait_seconds; after that, or at once with --no-wait, the command ends
/// with exit 75. A signal while waiting ends it with exit 130.
class FileLock {
  public:
    static constexpr int lock_wait_seconds = 5;
    explicit FileLock(const std::string &path);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

  private:
    std::string path_, lock_path_;
    int fd_ = -1;
};

/// Writes text to path atomically (temporary file beside it, then rename),
/// the new file with the mode asked for.
void write_file_atomically(const std::string &path, const std::string &text,
                           rondel::FileMode mode = rondel::FileMode::of_target());

bool file_exists(const std::string &path);

/// Sends the library's messages to standard error, byte for byte as the
/// library would print them: standard output belongs to the command's results.
void library_messages_to_stderr();

} // namespace cli
