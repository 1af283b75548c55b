// What every varo subcommand shares: exit statuses, the failure that ends a
// command, value parsers for the command line, output and atomic files.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

namespace cli {

/// Exit statuses, sysexits style where one fits.
enum Exit : int {
    exit_ok = 0,
    exit_failure = 1,    ///< an operation failed; the message names it
    exit_not_locked = 2, ///< tune: the tuner did not lock
    exit_usage = 64,     ///< bad command line or bad value (EX_USAGE)
    exit_no_card = 69,   ///< the card's interface is absent (EX_UNAVAILABLE)
    exit_signal = 130,   ///< ended by Ctrl-C (128 + SIGINT)
};

/// Ends the running command: main prints "varo: <message>" and exits with status.
struct Failure {
    int status;
    std::string message;
};

[[noreturn]] void fail(int status, const std::string &message);
/// A bad value on the command line (exit 64).
[[noreturn]] void usage_error(const std::string &message);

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

/// Options that every subcommand has.
struct Global {
    bool json = false;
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

// ---- values -----------------------------------------------------------------

/// A PID: decimal, or hexadecimal with 0x; at most 0x1FFF.
std::uint16_t parse_pid(const std::string &text);
/// An encapsulation by name (piping, streaming, mpe, carousel, sagem) or code 1..5.
std::uint16_t parse_encapsulation(const std::string &text);
const char *encapsulation_name(unsigned code); ///< "mpe" and the like, "unknown" otherwise
/// H or V (also horizontal, vertical), any case.
SIGNAL_TYPE parse_polarization(const std::string &text);
const char *polarization_name(SIGNAL_TYPE type); ///< "H" or "V"
/// A whole number within [low, high]; what names the value in the message.
std::uint32_t parse_number(const std::string &text, std::uint32_t low, std::uint32_t high, const std::string &what);
/// MHz (decimals allowed) to kHz within [low_mhz, high_mhz].
std::uint32_t parse_mhz(const std::string &text, double low_mhz, double high_mhz, const std::string &what);

std::string version_text(const VERSION_NUM &version); ///< "1.05"
std::string mac_text(const MAC_ADDRESS &mac);         ///< "00:0a:5e:21:43:65"
std::string hex_pid(unsigned pid);                    ///< "0x1FF0"
template <std::size_t N>
std::string field_text(const u8 (&field)[N]) {
    std::size_t n = 0;
    while (n < N && field[n] != 0) ++n;
    return std::string(reinterpret_cast<const char *>(field), n);
}
template <std::size_t N>
void set_field(u8 (&field)[N], const std::string &text) {
    for (std::size_t i = 0; i < N; ++i) field[i] = i < text.size() ? static_cast<u8>(text[i]) : 0;
}

/// Prints one JSON document on a line of its own.
void print_json(const nlohmann::json &document);

// ---- files ------------------------------------------------------------------

/// A temporary file beside a target, removed unless committed by rename.
class TempFile {
  public:
    explicit TempFile(const std::string &target);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return path_; }
    /// Flushes the file to disk and renames it over the target; ends the command on failure.
    void commit();

  private:
    std::string target_;
    std::string path_;
    bool committed_ = false;
};

/// Writes text to path atomically (temporary file beside it, then rename).
void write_file_atomically(const std::string &path, const std::string &text);

bool file_exists(const std::string &path);

/// While it lives, standard output goes to standard error: the library prints
/// its few messages on standard output, which belongs to the command's results.
class LibraryMessagesToStderr {
  public:
    LibraryMessagesToStderr();
    ~LibraryMessagesToStderr();
    LibraryMessagesToStderr(const LibraryMessagesToStderr &) = delete;
    LibraryMessagesToStderr &operator=(const LibraryMessagesToStderr &) = delete;

  private:
    int saved_ = -1;
};

} // namespace cli
