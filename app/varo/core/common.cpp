// varo's common ground: failures and exit statuses, the signal handler,
// output, files replaced whole and file locks (over util/rondel's rules),
// and where the library's messages go.
#include "core/common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string_view>
#include <vector>

#include <rondel/bounded_lock.h>
#include <rondel/replace_file.h>
#include <rondel/unique_fd.h>

namespace cli {

namespace {
// The library's variable and its one form (the library refuses any other
// with EINVAL; varo says so before it asks).
constexpr char card_variable[] = "VARO_CARD";
constexpr std::string_view card_scheme = "unix:";
constexpr std::size_t max_socket_path = 107;

// Where VARO_CARD sends the requests, for messages; empty for the driver's interface.
std::string card_named() {
    const char *value = std::getenv(card_variable);
    return value ? value : "";
}
} // namespace

void name_card(const std::string &option_value) {
    const bool given = !option_value.empty();
    const std::string value = given ? option_value : card_named();
    if (value.empty()) return;
    const std::string_view text(value);
    const bool good = text.substr(0, card_scheme.size()) == card_scheme && text.size() > card_scheme.size() &&
                      text.size() - card_scheme.size() <= max_socket_path;
    if (!good)
        usage_error(std::string(given ? "--card" : card_variable) + ": expected unix:PATH (a socket path of 1 to " +
                    std::to_string(max_socket_path) + " bytes), not '" + value + "'");
    if (given && ::setenv(card_variable, value.c_str(), 1) != 0)
        fail(exit_failure, std::string("cannot set ") + card_variable + ": " + std::strerror(errno));
}

void fail(int status, const std::string &message) { throw Failure{status, message}; }

void usage_error(const std::string &message, bool hinted) { throw Failure{exit_usage, message, hinted}; }

void card(int result, const char *operation) {
    if (result == 0) return;
    const int error = errno;
    // The driver's private request on a missing interface fails with ENODEV,
    // as does one to a card socket nobody serves.
    const std::string socket = card_named();
    if ((error == ENODEV || error == ENXIO) && !socket.empty())
        fail(exit_no_card, "no card: nothing serves " + socket + " (" + operation + " failed)");
    if (error == ENODEV || error == ENXIO)
        fail(exit_no_card, std::string("no card: network interface ovexd is absent (") + operation + " failed)");
    // A card server that is no card (a DVB adapter's bridge) refuses what an adapter cannot do.
    if (error == EOPNOTSUPP) fail(exit_failure, std::string(operation) + " failed: not supported by a DVB adapter");
    if (error == EACCES && !socket.empty())
        fail(exit_failure, std::string(operation) + " failed: the card server at " + socket + " refuses this user");
    fail(exit_failure, std::string(operation) + " failed");
}

Global &global() {
    static Global g;
    return g;
}

namespace {
volatile std::sig_atomic_t signal_seen = 0;
int wake_pipe[2] = {-1, -1};

// The first signal is recorded: the running operation ends cleanly and the
// command decides what to do. A second one ends the process at once.
extern "C" void record_signal(int signal) {
    if (signal_seen != 0) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    signal_seen = signal;
    const int saved = errno;
    if (wake_pipe[1] >= 0) {
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(wake_pipe[1], &byte, 1);
    }
    errno = saved;
}
} // namespace

int caught_signal() { return signal_seen; }

int signal_fd() { return wake_pipe[0]; }

void install_signal_handler() {
    if (wake_pipe[0] < 0 && pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) fail(exit_failure, "pipe failed");
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int s : {SIGINT, SIGTERM, SIGQUIT}) sigaction(s, &action, nullptr);
}

void print_json(const nlohmann::json &document) {
    // Names and other text from files may hold any byte: never fail on them.
    std::cout << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

void print_result(const nlohmann::json &document, const std::string &text) {
    if (global().json) print_json(document);
    else std::cout << text << std::flush;
}

bool on_terminal(int fd) { return isatty(fd) == 1 && !global().json; }

bool RedrawPace::due(bool force) {
    const long long now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    if (!force && last_ms_ >= 0 && now - last_ms_ < 1000 / per_second) return false;
    last_ms_ = now;
    return true;
}

// ---- files -------------------------------------------------------------------

bool file_exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

namespace {

// Ends the command naming target when replacing it failed.
void check_replaced(const std::string &target, const rondel::ReplaceFailure &failed) {
    using Step = rondel::ReplaceFailure::Step;
    switch (failed.step) {
    case Step::none: return;
    case Step::create:
    case Step::mode: fail(exit_failure, "cannot create a file beside " + target + ": " + std::strerror(failed.error));
    case Step::write:
    case Step::sync: fail(exit_failure, "cannot write " + target + ": " + std::strerror(failed.error));
    case Step::rename: fail(exit_failure, "cannot replace " + target + ": " + std::strerror(failed.error));
    }
}

} // namespace

TempFile::TempFile(const std::string &target)
    : target_(target), file_(std::make_unique<rondel::ReplacementFile>(target, rondel::FileMode::of_target())) {
    check_replaced(target_, file_->failure());
}

TempFile::~TempFile() = default;

const std::string &TempFile::path() const { return file_->path(); }

void TempFile::commit() { check_replaced(target_, file_->commit(rondel::Durability::synced)); }

namespace {

// Whether fd is the file that path names now.
bool still_named(int fd, const std::string &path) {
    struct stat held {
    }, named{};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

FileLock::FileLock(const std::string &path) : path_(path), lock_path_(path + ".lock") {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(lock_wait_seconds);
    bool said = false;
    const auto busy = [&] {
        if (global().no_wait) fail(exit_busy, path + " is locked by another program (--no-wait)");
        if (caught_signal()) fail(exit_signal, "interrupted while waiting for the lock on " + path);
        if (!said) std::cerr << "varo: waiting for the lock on " << path << " held by another program\n";
        said = true;
        return true;
    };
    for (;;) {
        rondel::unique_fd fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd.valid()) fail(exit_failure, "cannot open the lock file " + lock_path_ + ": " + std::strerror(errno));
        const auto left =
            std::max(clock::duration::zero(), std::chrono::duration_cast<clock::duration>(deadline - clock::now()));
        switch (rondel::lock_within(fd.get(), std::chrono::duration_cast<std::chrono::milliseconds>(left), busy)) {
        case rondel::LockWait::taken: break;
        case rondel::LockWait::failed: fail(exit_failure, "cannot lock " + path + ": " + std::strerror(errno));
        case rondel::LockWait::timed_out:
        case rondel::LockWait::stopped:
            fail(exit_busy, "the lock on " + path + " was not obtained within " + std::to_string(lock_wait_seconds) +
                                " seconds; another program holds it");
        }
        // The holder before may have removed the lock file while this one
        // waited on it: a lock on a name no longer there excludes nobody.
        if (still_named(fd.get(), lock_path_)) {
            fd_ = fd.release();
            return;
        }
    }
}

FileLock::~FileLock() {
    if (fd_ < 0) return;
    // Nothing was written: no FILE.lock stays beside a FILE that does not
    // exist. Removed while still held, so that a program waiting on it finds
    // it gone and takes a new one.
    if (!file_exists(path_)) ::unlink(lock_path_.c_str());
    ::close(fd_); // closing the only descriptor releases the lock
}

void write_file_atomically(const std::string &path, const std::string &text, rondel::FileMode mode) {
    check_replaced(path, rondel::replace_file(path, text, mode, rondel::Durability::synced));
}

namespace {
extern "C" void write_to_stderr(VARO_MESSAGE_LEVEL, const char *text, void *) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}
} // namespace

void library_messages_to_stderr() { Varo_SetMessageHandler(write_to_stderr, nullptr); }

} // namespace cli
