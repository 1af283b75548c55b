// A child's standard output and error read to their ends, both at once (a
// child that fills one pipe is not stalled), within a time limit.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <string>

/// Reads the pipes out and err into out_text and err_text until both close,
/// then closes them; false when limit passed first (the caller ends the child).
/// A terminal's end reads as an error (EIO): it closes the same way.
inline bool collect_outputs(int out, int err, std::string &out_text, std::string &err_text,
                            std::chrono::seconds limit) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    std::string *into[2] = {&out_text, &err_text};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = true;
    for (int open = 2; open > 0;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 2, int(left.count())) <= 0) {
            ended = false;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                into[i]->append(buffer, std::size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd &f : fds)
        if (f.fd >= 0) close(f.fd);
    return ended;
}
