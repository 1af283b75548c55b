// varo align on a terminal: the terminal's modes while the display is up,
// restored however it ends, and frames written without a flood.
#pragma once

#include <termios.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "card/align_display.h"

namespace cli::align {

/// The escape sequences (plain ANSI/xterm, no terminal library) that begin
/// and end the display: the alternate screen, the cursor hidden, no line wrap.
inline constexpr const char *enter_sequence = "\x1b[?1049h\x1b[?25l\x1b[?7l\x1b[H\x1b[2J";
inline constexpr const char *leave_sequence = "\x1b[0m\x1b[?7h\x1b[?25h\x1b[?1049l";

/// The terminal while the display is up. Input (when it is a terminal) goes
/// to cbreak mode: no echo, each key at once, Ctrl-C still a signal, Ctrl-Z
/// off (a stopped display would leave the terminal as it is). The output gets
/// the alternate screen and a hidden cursor, and a descriptor of its own that
/// does not block (opened anew, so the shell's is left as it is). The
/// destructor puts everything back, however the display ends: q, a signal, an
/// exception (the card vanishing).
class TerminalSession {
  public:
    TerminalSession(int input, int output);
    ~TerminalSession();
    TerminalSession(const TerminalSession &) = delete;
    TerminalSession &operator=(const TerminalSession &) = delete;

    /// The descriptor frames go to: the terminal, not blocking.
    int output() const { return out_; }
    /// Whether keys can be read from the input.
    bool keys() const { return saved_.has_value(); }
    /// The terminal's size now (24 × 80 when it does not say).
    Size size() const;

  private:
    int input_;
    int output_;
    int out_ = -1;
    bool own_out_ = false;         ///< out_ was opened here (else it is output with O_NONBLOCK set)
    int output_flags_ = 0;         ///< output's flags, put back when they were changed
    std::optional<termios> saved_; ///< the input's modes before, when it is a terminal
};

/// Writes frames to a descriptor that does not block, so that a slow
/// terminal (a slow ssh link) gets no flood: only the rows that changed since
/// the frame before are sent, a frame equal to the last one sends nothing,
/// and at most one frame is under way. A frame offered while one is under way
/// waits until it is through, replacing any that waited before: the terminal
/// catches up with the latest state, never with a queue of old ones.
class FrameWriter {
  public:
    explicit FrameWriter(int fd) : fd_(fd) {}
    /// Completes what is under way (for at most half a second) so that what
    /// follows on the terminal does not land inside a frame.
    ~FrameWriter();
    FrameWriter(const FrameWriter &) = delete;
    FrameWriter &operator=(const FrameWriter &) = delete;

    void offer(const std::vector<std::string> &rows, Size size);
    /// The terminal bell; skipped while a frame is under way.
    void bell();
    /// Writes what the descriptor takes now of what is under way, then the
    /// frame that waited. False once the descriptor failed.
    bool pump();
    /// Bytes of a frame not yet written.
    bool busy() const { return sent_ < pending_.size(); }
    /// Pumps until nothing is under way or timeout_ms passed; true when done.
    bool flush(int timeout_ms);

    struct Counts {
        std::uint64_t frames = 0;    ///< frames started
        std::uint64_t unchanged = 0; ///< frames equal to the one shown: nothing sent
        std::uint64_t replaced = 0;  ///< frames that waited and were replaced by a newer one
        std::uint64_t bells = 0;
        std::uint64_t bytes = 0;
    };
    const Counts &counts() const { return counts_; }

    /// The bytes that take the screen from shown to rows (both at size; a
    /// new size redraws everything): each changed row cleared and written,
    /// rows no longer there cleared.
    static std::string difference(const std::vector<std::string> &shown, std::optional<Size> shown_size,
                                  const std::vector<std::string> &rows, Size size);

  private:
    void start(const std::vector<std::string> &rows, Size size);

    int fd_;
    bool failed_ = false;
    std::string pending_; ///< the frame under way
    std::size_t sent_ = 0;
    std::vector<std::string> shown_; ///< what the terminal shows once pending_ is through
    std::optional<Size> shown_size_;
    std::optional<std::pair<std::vector<std::string>, Size>> waiting_;
    Counts counts_;
};

/// Writes all of bytes to fd, waiting while it does not take them, for at most timeout_ms.
bool write_within(int fd, const std::string &bytes, int timeout_ms);

} // namespace cli::align
