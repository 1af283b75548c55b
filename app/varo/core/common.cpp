#include "core/common.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rondel/unique_fd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

namespace cli {

void fail(int status, const std::string &message) { throw Failure{status, message}; }

void usage_error(const std::string &message, bool hinted) { throw Failure{exit_usage, message, hinted}; }

void card(int result, const char *operation) {
    if (result == 0) return;
    const int error = errno;
    // The driver's private request on a missing interface fails with ENODEV.
    if (error == ENODEV || error == ENXIO)
        fail(exit_no_card, std::string("no card: network interface ovexd is absent (") + operation + " failed)");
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
    const long long now = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now().time_since_epoch())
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

TempFile::TempFile(const std::string &target, int new_mode) : target_(target) {
    std::string pattern = target + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const rondel::unique_fd fd(mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) fail(exit_failure, "cannot create a file beside " + target + ": " + std::strerror(errno));
    path_ = name.data();
    // The new file gets the target's permissions, or those a new file would get.
    struct stat st {};
    mode_t mode;
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else if (new_mode >= 0) {
        mode = static_cast<mode_t>(new_mode);
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd.get(), mode);
}

TempFile::~TempFile() {
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

void TempFile::commit() {
    rondel::unique_fd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    const bool synced = fd.valid() && fsync(fd.get()) == 0;
    const int error = errno;
    fd.reset();
    errno = error;
    if (!synced) fail(exit_failure, "cannot write " + target_ + ": " + std::strerror(errno));
    if (std::rename(path_.c_str(), target_.c_str()) != 0)
        fail(exit_failure, "cannot replace " + target_ + ": " + std::strerror(errno));
    committed_ = true;
}

namespace {

// Whether fd is the file that path names now.
bool still_named(int fd, const std::string &path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

} // namespace

FileLock::FileLock(const std::string &path) : path_(path), lock_path_(path + ".lock") {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::seconds(lock_wait_seconds);
    bool said = false;
    for (;;) {
        rondel::unique_fd fd(::open(lock_path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd.valid()) fail(exit_failure, "cannot open the lock file " + lock_path_ + ": " + std::strerror(errno));
        while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) fail(exit_failure, "cannot lock " + path + ": " + std::strerror(errno));
            if (global().no_wait) fail(exit_busy, path + " is locked by another program (--no-wait)");
            if (caught_signal()) fail(exit_signal, "interrupted while waiting for the lock on " + path);
            if (clock::now() >= deadline)
                fail(exit_busy, "the lock on " + path + " was not obtained within " +
                                    std::to_string(lock_wait_seconds) + " seconds; another program holds it");
            if (!said) {
                std::cerr << "varo: waiting for the lock on " << path << " held by another program\n";
                said = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

void write_file_atomically(const std::string &path, const std::string &text, int new_mode) {
    TempFile temp(path, new_mode);
    std::FILE *f = std::fopen(temp.path().c_str(), "wb");
    if (f == nullptr) fail(exit_failure, "cannot write " + path + ": " + std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) fail(exit_failure, "cannot write " + path + ": " + std::strerror(errno));
    temp.commit();
}

namespace {
extern "C" void write_to_stderr(VARO_MESSAGE_LEVEL, const char *text, void *) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}
} // namespace

void library_messages_to_stderr() { Varo_SetMessageHandler(write_to_stderr, nullptr); }

} // namespace cli
