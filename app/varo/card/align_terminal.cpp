// varo align's terminal: no echo or line editing and the alternate screen
// while the display runs, and frames written as differences without blocking.
#include "card/align_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>

#include "core/common.h"

namespace cli::align {
namespace {

using steady = std::chrono::steady_clock;

// Never negative, because poll() takes a negative timeout as no limit at all. The cast drops
// fractions, so less than a millisecond left gives 0, which write_within and flush both take as
// time up.
int milliseconds_left(steady::time_point end) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
    return left < 0 ? 0 : int(std::min<long long>(left, INT_MAX));
}

// The terminal behind output, opened anew (its own open file description),
// so that not blocking on it leaves the shell's descriptor as it was.
int reopen_not_blocking(int output) {
    // First the terminal's own name, then, when it has none or it cannot be opened, the
    // descriptor's entry under /proc. O_NOCTTY keeps the opened terminal from becoming the
    // controlling one. A negative result sends the constructor to its fallback.
    char name[256];
    if (ttyname_r(output, name, sizeof name) == 0) {
        const int fd = ::open(name, O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) return fd;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(output);
    return ::open(self.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

} // namespace

// The end is fixed once, so timeout_ms bounds the whole text and not each wait. False can mean
// that part of bytes was written.
bool write_within(int fd, const std::string &bytes, int timeout_ms) {
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return false;
        // Reached when the descriptor is full (EAGAIN) or took nothing: wait for room, for no
        // longer than what is left.
        pollfd p{fd, POLLOUT, 0};
        const int left = milliseconds_left(end);
        if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
    }
    return true;
}

TerminalSession::TerminalSession(int input, int output) : input_(input), output_(output) {
    termios modes{};
    if (::isatty(input) == 1 && ::tcgetattr(input, &modes) == 0) {
        saved_ = modes;
        // ISIG is left alone, which is why Ctrl-C still raises its signal and why the suspend key
        // has to be disabled on its own below.
        modes.c_lflag &= ~tcflag_t(ICANON | ECHO);
        // With both at 0 a read returns at once, with or without a key, so looking for keys does
        // not hold up the display.
        modes.c_cc[VMIN] = 0;
        modes.c_cc[VTIME] = 0;
        modes.c_cc[VSUSP] = _POSIX_VDISABLE;
        // Without the new modes there is nothing to put back: saved_ is emptied, keys() says false
        // and the destructor leaves the input alone.
        if (::tcsetattr(input, TCSANOW, &modes) != 0) saved_.reset();
    }
    out_ = reopen_not_blocking(output);
    if (out_ >= 0) {
        own_out_ = true;
    } else {
        // No path to the terminal: not blocking on the shared one, put back at the end.
        out_ = output;
        output_flags_ = ::fcntl(output, F_GETFL);
        ::fcntl(output, F_SETFL, output_flags_ | O_NONBLOCK);
    }
    write_within(out_, enter_sequence, 1000);
}

TerminalSession::~TerminalSession() {
    // Written first, while out_ is still open and not blocking; a terminal that takes nothing
    // holds up the exit for a second at most.
    write_within(out_, leave_sequence, 1000);
    if (own_out_) ::close(out_);
    else ::fcntl(output_, F_SETFL, output_flags_);
    if (saved_) {
        // Keys pressed for the display are not for the shell.
        ::tcflush(input_, TCIFLUSH);
        ::tcsetattr(input_, TCSANOW, &*saved_);
    }
}

Size TerminalSession::size() const {
    winsize w{};
    if (::ioctl(out_, TIOCGWINSZ, &w) != 0 || w.ws_row == 0 || w.ws_col == 0) return {};
    return {int(w.ws_row), int(w.ws_col)};
}

FrameWriter::~FrameWriter() { flush(500); }

std::string FrameWriter::difference(const std::vector<std::string> &shown, std::optional<Size> shown_size,
                                    const std::vector<std::string> &rows, Size size) {
    std::string out;
    // After a change of size the old rows count for nothing: the screen is cleared and before is
    // taken as empty, so empty rows need no bytes.
    const bool whole = !shown_size || shown_size->rows != size.rows || shown_size->columns != size.columns;
    if (whole) out = "\x1b[H\x1b[2J";
    // Going on to the longer of the two clears rows that are gone. With a, b, c shown and a, x to
    // come at the same size, row 1 is skipped, row 2 is cleared and gets x, row 3 is only cleared.
    const std::size_t n = std::max(rows.size(), whole ? 0 : shown.size());
    for (std::size_t i = 0; i < n; ++i) {
        const std::string now = i < rows.size() ? rows[i] : std::string();
        const std::string before = !whole && i < shown.size() ? shown[i] : std::string();
        if (now == before) continue;
        // Cleared first, then written: clearing after would take the last
        // column of a full row with it.
        out += "\x1b[" + std::to_string(i + 1) + ";1H\x1b[K" + now;
    }
    return out;
}

// Called only when nothing is under way, since it overwrites pending_. shown_ moves on before the
// bytes are out: the next difference is taken from the state the terminal will have once they are
// through.
void FrameWriter::start(const std::vector<std::string> &rows, Size size) {
    std::string bytes = difference(shown_, shown_size_, rows, size);
    if (bytes.empty()) {
        ++counts_.unchanged;
        return;
    }
    shown_ = rows;
    shown_size_ = size;
    pending_ = std::move(bytes);
    sent_ = 0;
    ++counts_.frames;
}

void FrameWriter::offer(const std::vector<std::string> &rows, Size size) {
    if (failed_) return;
    if (busy()) {
        if (waiting_) ++counts_.replaced;
        // Kept as whole rows, not as a difference: what it has to be compared with is settled only
        // when start() takes it up.
        waiting_.emplace(rows, size);
        pump();
        return;
    }
    start(rows, size);
    pump();
}

void FrameWriter::bell() {
    if (failed_ || busy()) return;
    // The bell borrows pending_ but leaves shown_ as it is, as it changes no row. A frame offered
    // before it is out waits like behind any other.
    pending_.assign(1, '\a');
    sent_ = 0;
    ++counts_.bells;
    pump();
}

bool FrameWriter::pump() {
    while (!failed_) {
        while (busy()) {
            const ssize_t n = ::write(fd_, pending_.data() + sent_, pending_.size() - sent_);
            if (n > 0) {
                sent_ += std::size_t(n);
                counts_.bytes += std::uint64_t(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && errno == EAGAIN) {
                // The descriptor is full, which is no failure: sent_ keeps the place and the next
                // pump() goes on from there.
                return true;
            } else {
                failed_ = true;
                return false;
            }
        }
        if (!waiting_) return true;
        // Taken out and waiting_ emptied before start(), so the loop ends after this frame. If it
        // equals the one shown, start() leaves nothing to write and the next round returns.
        auto [rows, size] = std::move(*waiting_);
        waiting_.reset();
        start(rows, size);
    }
    return false;
}

bool FrameWriter::flush(int timeout_ms) {
    const auto end = steady::now() + std::chrono::milliseconds(timeout_ms);
    // pump() returns true also when the descriptor is merely full, so what is left has to be asked
    // for separately.
    while (pump() && (busy() || waiting_)) {
        pollfd p{fd_, POLLOUT, 0};
        const int left = milliseconds_left(end);
        if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
    }
    return !failed_;
}

} // namespace cli::align
