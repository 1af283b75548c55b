#include "common.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <vector>

namespace cli {

void fail(int status, const std::string &message) { throw Failure{status, message}; }

void usage_error(const std::string &message) { fail(exit_usage, message); }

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

// ---- values -------------------------------------------------------------------

namespace {

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A whole number, decimal or 0x-hexadecimal, nothing after it.
std::optional<unsigned long long> whole(const std::string &text) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || std::isspace(static_cast<unsigned char>(text[0])))
        return std::nullopt;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return std::nullopt;
    return v;
}

const char *const encapsulation_names[] = {"piping", "streaming", "mpe", "carousel", "sagem"};

} // namespace

std::uint16_t parse_pid(const std::string &text) {
    auto v = whole(text);
    if (!v) usage_error("not a PID: \"" + text + "\" (decimal, or hexadecimal with 0x)");
    if (*v > 0x1FFF) usage_error("PID " + text + " is above 0x1FFF");
    return static_cast<std::uint16_t>(*v);
}

std::uint16_t parse_encapsulation(const std::string &text) {
    const std::string name = lower(text);
    for (unsigned i = 0; i < 5; ++i)
        if (name == encapsulation_names[i]) return static_cast<std::uint16_t>(i + 1);
    static const std::pair<const char *, unsigned> aliases[] = {
        {"data-piping", 1}, {"data-streaming", 2}, {"multiprotocol", 3}, {"multiprotocol-encapsulation", 3},
        {"data-carousel", 4}};
    for (auto [alias, code] : aliases)
        if (name == alias) return static_cast<std::uint16_t>(code);
    if (auto v = whole(text); v && *v >= 1 && *v <= 5) return static_cast<std::uint16_t>(*v);
    usage_error("unknown encapsulation \"" + text + "\" (piping, streaming, mpe, carousel, sagem or 1 to 5)");
}

const char *encapsulation_name(unsigned code) {
    return code >= 1 && code <= 5 ? encapsulation_names[code - 1] : "unknown";
}

SIGNAL_TYPE parse_polarization(const std::string &text) {
    const std::string p = lower(text);
    if (p == "h" || p == "horizontal") return SIGNAL_HORIZONTAL;
    if (p == "v" || p == "vertical") return SIGNAL_VERTICAL;
    usage_error("polarization must be H or V, not \"" + text + "\"");
}

const char *polarization_name(SIGNAL_TYPE type) { return type == SIGNAL_VERTICAL ? "V" : "H"; }

std::uint32_t parse_number(const std::string &text, std::uint32_t low, std::uint32_t high, const std::string &what) {
    auto v = whole(text);
    if (!v) usage_error(what + ": not a whole number: \"" + text + "\"");
    if (*v < low || *v > high)
        usage_error(what + " " + text + " is out of range (" + std::to_string(low) + " to " + std::to_string(high) + ")");
    return static_cast<std::uint32_t>(*v);
}

std::uint32_t parse_mhz(const std::string &text, double low_mhz, double high_mhz, const std::string &what) {
    char *end = nullptr;
    errno = 0;
    const double mhz = std::strtod(text.c_str(), &end);
    if (text.empty() || errno != 0 || *end != '\0' || !std::isfinite(mhz))
        usage_error(what + ": not a number of MHz: \"" + text + "\"");
    if (mhz < low_mhz || mhz > high_mhz) {
        char range[64];
        std::snprintf(range, sizeof range, " (%g to %g MHz)", low_mhz, high_mhz);
        usage_error(what + " " + text + " MHz is out of range" + range);
    }
    return static_cast<std::uint32_t>(std::lround(mhz * 1000));
}

std::string version_text(const VERSION_NUM &version) {
    char text[16];
    std::snprintf(text, sizeof text, "%d.%02d", version.HighVersion, version.LowVersion);
    return text;
}

std::string mac_text(const MAC_ADDRESS &m) {
    char text[24];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", m.Macaddress1, m.Macaddress2, m.Macaddress3,
                  m.Macaddress4, m.Macaddress5, m.Macaddress6);
    return text;
}

std::string hex_pid(unsigned pid) {
    char text[12];
    std::snprintf(text, sizeof text, "0x%04X", pid);
    return text;
}

void print_json(const nlohmann::json &document) {
    // Names and other text from files may hold any byte: never fail on them.
    std::cout << document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << '\n' << std::flush;
}

// ---- files -------------------------------------------------------------------

bool file_exists(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

TempFile::TempFile(const std::string &target) : target_(target) {
    std::string pattern = target + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) fail(exit_failure, "cannot create a file beside " + target + ": " + std::strerror(errno));
    path_ = name.data();
    // The new file gets the target's permissions, or those a new file would get.
    struct stat st {};
    mode_t mode;
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    fchmod(fd, mode);
    close(fd);
}

TempFile::~TempFile() {
    if (!committed_ && !path_.empty()) ::unlink(path_.c_str());
}

void TempFile::commit() {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    const bool synced = fd >= 0 && fsync(fd) == 0;
    if (fd >= 0) close(fd);
    if (!synced) fail(exit_failure, "cannot write " + target_ + ": " + std::strerror(errno));
    if (std::rename(path_.c_str(), target_.c_str()) != 0)
        fail(exit_failure, "cannot replace " + target_ + ": " + std::strerror(errno));
    committed_ = true;
}

void write_file_atomically(const std::string &path, const std::string &text) {
    TempFile temp(path);
    std::FILE *f = std::fopen(temp.path().c_str(), "wb");
    if (f == nullptr) fail(exit_failure, "cannot write " + path + ": " + std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) fail(exit_failure, "cannot write " + path + ": " + std::strerror(errno));
    temp.commit();
}

LibraryMessagesToStderr::LibraryMessagesToStderr() {
    std::fflush(stdout);
    std::cout.flush();
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    if (saved_ >= 0) dup2(STDERR_FILENO, STDOUT_FILENO);
}

LibraryMessagesToStderr::~LibraryMessagesToStderr() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

} // namespace cli
