// A file read whole through its descriptor (read_file.h).
#include "rondel/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <rondel/unique_fd.h>

namespace rondel {

std::optional<std::string> read_whole_file(const std::string &path, std::size_t limit) {
    const unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    std::string text;
    // In large blocks: the daemon reads /proc/net/dev after every reading.
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > limit) break;
    }
    return text;
}

} // namespace rondel
