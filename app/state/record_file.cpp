// The card-state record's file: where it is, reading it, and changing it
// under the lock beside it, replaced whole and fsynced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <rondel/bounded_lock.h>
#include <rondel/read_file.h>
#include <rondel/replace_file.h>
#include <rondel/unique_fd.h>

#include "card_state.h"

namespace rondel::state {
namespace {

constexpr const char *record_name = "card-state";
constexpr const char *lock_name = "card-state.lock";

std::string reason(const std::string &what, const std::string &path) {
    return "card-state record " + path + " not updated: " + what + " (" + std::strerror(errno) + ")";
}

// Takes the record's lock in dir (the lock file made when missing); "" or the warning.
std::string take_lock(const std::string &dir, const std::string &path, unique_fd &lock, int wait_ms) {
    const std::string lock_path = dir + "/" + lock_name;
    lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    if (!lock.valid()) return reason("cannot open " + lock_path, path);
    switch (lock_within(lock.get(), std::chrono::milliseconds(wait_ms))) {
    case LockWait::taken: return "";
    case LockWait::timed_out:
    case LockWait::stopped: errno = ETIMEDOUT; break;
    case LockWait::failed: break;
    }
    return reason("another program held " + lock_path + " for " + std::to_string(wait_ms / 1000) + " s", path);
}

} // namespace

bool make_directories(const std::string &dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    const auto slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !make_directories(dir.substr(0, slash))) return false;
    return ::mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string directory() {
    const char *dir = std::getenv("RONDEL_STATE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/run/rondel";
}

std::string record_path(const std::string &dir) { return dir + "/" + record_name; }

Loaded load(const std::string &dir) {
    Loaded l;
    const std::string path = record_path(dir);
    // A file larger than a record is refused by parse(); no more of it is read.
    const auto text = read_whole_file(path, max_record_size);
    if (!text) {
        if (errno == ENOENT) return l;
        l.kind = Loaded::unreadable;
        l.message = path + ": " + std::strerror(errno);
        return l;
    }
    Parsed p = parse(*text);
    if (!p.record) {
        l.kind = Loaded::damaged;
        l.message = path + ": " + p.error;
        return l;
    }
    l.kind = Loaded::ok;
    l.record = std::move(*p.record);
    return l;
}

std::string change(const std::string &dir, const std::function<void(Record &, const Loaded &)> &modify, int wait_ms) {
    const std::string path = record_path(dir);
    std::string warning;
    if (!make_directories(dir)) warning = reason("cannot create " + dir, path);
    unique_fd lock;
    if (warning.empty()) warning = take_lock(dir, path, lock, wait_ms);
    // Without the lock the record is still read, so that the caller can say
    // what the card was told; it is not written.
    const bool have_dir = warning.empty() || lock.valid();
    const Loaded loaded = have_dir ? load(dir) : Loaded{};
    Record record = loaded.kind == Loaded::ok ? loaded.record : Record{};
    // A record that could not be read told what the card holds; nobody knows now.
    if (loaded.kind == Loaded::damaged || loaded.kind == Loaded::unreadable) record.restart(std::time(nullptr));
    modify(record, loaded);
    if (!warning.empty()) return warning;
    record.written = std::time(nullptr);
    record.boot_id = host_now().boot_id;
    const ReplaceFailure failed = replace_file(path, format(record), FileMode::fixed(0644), Durability::synced);
    return failed ? "card-state record " + path + " not updated: " + failed.text() : "";
}

} // namespace rondel::state
