// The hold file and its lock. A POSIX record lock rather than flock: F_GETLK
// tells whether it is held, and by which process id, without taking it, so
// that asking never gets in the way of a daemon starting.
#include "card_hold.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rondel::state {
namespace {

constexpr const char *hold_name = "card-hold";

struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0; // to the end, however long
    return lock;
}

// The process holding a lock on fd that would keep a write lock out; none when free.
std::optional<Owner> asked(int fd, std::string &error, const std::string &path) {
    struct flock lock = whole_file(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &lock) != 0) {
        error = "cannot ask the lock on " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    if (lock.l_type == F_UNLCK) return std::nullopt;
    // The kernel gives the id in this process's namespace: 0 when the holder lies outside it.
    const std::string name = lock.l_pid > 0 ? process_name(lock.l_pid) : std::string();
    return Owner{name.empty() ? "a process" : name, lock.l_pid};
}

} // namespace

std::string hold_path(const std::string &dir) { return dir + "/" + hold_name; }

HoldQuery holder(const std::string &dir) {
    HoldQuery q;
    const std::string path = hold_path(dir);
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        // No file, or no directory for one: no daemon ever held the card here.
        if (errno != ENOENT && errno != ENOTDIR) q.error = "cannot open " + path + ": " + std::strerror(errno);
        return q;
    }
    q.holder = asked(fd.get(), q.error, path);
    return q;
}

HoldAttempt take_hold(const std::string &dir) {
    HoldAttempt a;
    const std::string path = hold_path(dir);
    if (!make_directories(dir)) {
        a.error = "cannot create " + dir + ": " + std::strerror(errno);
        return a;
    }
    unique_fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        a.error = "cannot open " + path + ": " + std::strerror(errno);
        return a;
    }
    // A holder that ends between the refusal and the question leaves the lock
    // free: try again, a few times.
    for (int tries = 0; tries < 3; ++tries) {
        struct flock lock = whole_file(F_WRLCK);
        if (::fcntl(fd.get(), F_SETLK, &lock) == 0) {
            a.fd = std::move(fd);
            return a;
        }
        if (errno != EACCES && errno != EAGAIN) break;
        a.holder = asked(fd.get(), a.error, path);
        if (a.holder || !a.error.empty()) return a;
    }
    a.error = "cannot lock " + path + ": " + std::strerror(errno);
    return a;
}

} // namespace rondel::state
