// A file replaced whole through a new file beside it (replace_file.h).
#include "rondel/replace_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include <rondel/unique_fd.h>

namespace rondel {

std::string ReplaceFailure::text() const {
    const char *what = "";
    switch (step) {
    case Step::none: return "";
    case Step::create: what = "cannot create a file beside it"; break;
    case Step::mode: what = "cannot set its mode"; break;
    case Step::write:
    case Step::sync: what = "cannot write it"; break;
    case Step::rename: what = "cannot replace it"; break;
    }
    return std::string(what) + " (" + std::strerror(error) + ")";
}

namespace {

mode_t mode_for(const std::string &target, FileMode mode) {
    if (mode.rule == FileMode::Rule::fixed) return mode.mode;
    struct stat st {};
    const bool kept = mode.rule == FileMode::Rule::of_target || mode.rule == FileMode::Rule::of_target_or;
    if (kept && ::stat(target.c_str(), &st) == 0) return st.st_mode & 07777;
    if (mode.rule == FileMode::Rule::of_target_or) return mode.mode;
    // umask can only be read by setting it: set it back at once.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

} // namespace

ReplacementFile::ReplacementFile(std::string target, FileMode mode) : target_(std::move(target)) {
    std::vector<char> name(target_.begin(), target_.end());
    for (char c : std::string_view(".XXXXXX")) name.push_back(c);
    name.push_back('\0');
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) {
        failure_ = {ReplaceFailure::Step::create, errno};
        return;
    }
    path_ = name.data();
    if (::fchmod(fd_, mode_for(target_, mode)) != 0) failure_ = {ReplaceFailure::Step::mode, errno};
}

ReplacementFile::~ReplacementFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

ReplaceFailure ReplacementFile::write(std::string_view text) {
    if (failure_) return failure_;
    while (!text.empty()) {
        const ssize_t n = ::write(fd_, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {ReplaceFailure::Step::write, n < 0 ? errno : EIO};
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

ReplaceFailure ReplacementFile::commit(Durability durability) {
    if (failure_) return failure_;
    if (durability == Durability::synced) {
        // The content may have come by name from another writer: sync what the name holds now.
        const unique_fd named(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
        if (!named.valid() || ::fsync(named.get()) != 0) return {ReplaceFailure::Step::sync, errno};
    }
    if (::rename(path_.c_str(), target_.c_str()) != 0) return {ReplaceFailure::Step::rename, errno};
    committed_ = true;
    return {};
}

ReplaceFailure replace_file(const std::string &path, std::string_view text, FileMode mode, Durability durability) {
    ReplacementFile file(path, mode);
    if (const ReplaceFailure failed = file.write(text)) return failed;
    return file.commit(durability);
}

} // namespace rondel
