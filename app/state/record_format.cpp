#include "card_state.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <rondel/unique_fd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace rondel::state {
namespace {

constexpr const char *version_line = "rondel-card-state 1";
constexpr const char *record_name = "card-state";
constexpr const char *lock_name = "card-state.lock";
// A record holds a few dozen lines; anything far larger is not one.
constexpr std::size_t max_record_size = 1 << 20;
const char *const encapsulations[] = {"piping", "streaming", "mpe", "carousel", "sagem"};

// Names may hold any byte: blanks, controls, '%' and bytes above 0x7e are
// written as %XX so that a name stays one word of one line.
std::string escape(const std::string &text) {
    std::string out;
    for (unsigned char c : text) {
        if (c <= ' ' || c == '%' || c >= 0x7f) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out.empty() ? "%" : out; // a lone % is the empty name
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::string> unescape(const std::string &word) {
    if (word == "%") return std::string();
    std::string out;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (word[i] != '%') {
            out += word[i];
            continue;
        }
        if (i + 2 >= word.size()) return std::nullopt;
        const int high = hex_digit(word[i + 1]), low = hex_digit(word[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// A decimal number in [low, high], digits only.
std::optional<std::uint32_t> number(const std::string &word, std::uint32_t low, std::uint32_t high) {
    if (word.empty() || word.size() > 10) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < low || value > high) return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

bool mac_ok(const std::string &w) {
    if (w.size() != 17) return false;
    for (std::size_t i = 0; i < w.size(); ++i) {
        const char c = w[i];
        if (i % 3 == 2 ? c != ':' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool version_ok(const std::string &w) {
    const auto dot = w.find('.');
    return dot != std::string::npos && number(w.substr(0, dot), 0, 255) && w.size() - dot - 1 == 2 &&
           number(w.substr(dot + 1), 0, 99);
}

bool ipv4_ok(const std::string &w) {
    std::size_t start = 0;
    for (int part = 0; part < 4; ++part) {
        const std::size_t end = part < 3 ? w.find('.', start) : w.size();
        if (end == std::string::npos || end - start > 3 || !number(w.substr(start, end - start), 0, 255))
            return false;
        start = end + 1;
    }
    return true;
}

bool boot_id_ok(const std::string &w) {
    return !w.empty() && w.size() <= 64 &&
           std::all_of(w.begin(), w.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
}

bool encapsulation_ok(const std::string &w) {
    return std::find_if(std::begin(encapsulations), std::end(encapsulations),
                        [&](const char *name) { return w == name; }) != std::end(encapsulations);
}

std::string stamp_words(const Stamp &s) { return escape(s.set_by) + ' ' + time_text(s.since); }

// The shortest text that reads back as the same double.
std::string real_text(double value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::optional<double> real(const std::string &word) {
    double value = 0;
    const auto result = std::from_chars(word.data(), word.data() + word.size(), value);
    if (result.ec != std::errc() || result.ptr != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// A 64-bit count, digits only.
std::optional<std::uint64_t> count(const std::string &word) {
    if (word.empty() || word.size() > 19) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

std::optional<bool> lock_word(const std::string &word) {
    if (word == "locked") return true;
    if (word == "unlocked") return false;
    return std::nullopt;
}

std::optional<bool> flag(const std::string &word) {
    if (word == "1") return true;
    if (word == "0") return false;
    return std::nullopt;
}

std::vector<std::string> words_of(const std::string &line) {
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string read_line(const std::string &path, std::size_t limit) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text.substr(0, limit);
}

} // namespace

void Record::clear_items() {
    data_pids.clear();
    ip_address.reset();
    filter.reset();
    tuning.reset();
    program.reset();
    owner.reset();
}

std::optional<DataPid> Record::release_pid(std::uint16_t pid) {
    const auto it = std::find_if(data_pids.begin(), data_pids.end(), [&](const DataPid &d) { return d.pid == pid; });
    if (it == data_pids.end()) return std::nullopt;
    DataPid released = *it;
    data_pids.erase(it);
    return released;
}

std::string time_text(std::time_t time) {
    std::tm tm{};
    gmtime_r(&time, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return text;
}

std::optional<std::time_t> parse_time(const std::string &text) {
    // YYYY-MM-DDTHH:MM:SSZ exactly.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    const auto year = number(text.substr(0, 4), 1970, 9999), month = number(text.substr(5, 2), 1, 12),
               day = number(text.substr(8, 2), 1, 31), hour = number(text.substr(11, 2), 0, 23),
               minute = number(text.substr(14, 2), 0, 59), second = number(text.substr(17, 2), 0, 60);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    std::tm tm{};
    tm.tm_year = static_cast<int>(*year) - 1900;
    tm.tm_mon = static_cast<int>(*month) - 1;
    tm.tm_mday = static_cast<int>(*day);
    tm.tm_hour = static_cast<int>(*hour);
    tm.tm_min = static_cast<int>(*minute);
    tm.tm_sec = static_cast<int>(*second);
    const std::time_t t = timegm(&tm);
    if (time_text(t) != text) return std::nullopt; // 31 February and the like
    return t;
}

const char *encapsulation_word(unsigned code) {
    return code >= 1 && code <= 5 ? encapsulations[code - 1] : nullptr;
}

Tuning tuning_sent(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder) {
    Tuning t;
    t.frequency_khz = transponder.DownlinkFrequency;
    t.symbol_rate_ksps = transponder.SymbolRate;
    t.polarization = transponder.SignalType == SIGNAL_HORIZONTAL ? 'H' : 'V';
    u32 oscillator = 0;
    LNB_HILOW band = LNB_LOW;
    Varo_GetBandChoice(lnb, transponder, &oscillator, &band);
    t.local_oscillator_khz = oscillator;
    t.band = band == LNB_HIGH ? "high" : "low";
    return t;
}

std::string set_by(const std::string &program, pid_t pid) { return program + "[" + std::to_string(pid) + "]"; }

std::string format(const Record &r) {
    std::string out = std::string(version_line) + '\n';
    out += "written " + time_text(r.written) + '\n';
    if (!r.boot_id.empty()) out += "boot_id " + r.boot_id + '\n';
    if (!r.mac_address.empty()) out += "mac_address " + r.mac_address + '\n';
    if (!r.driver_version.empty()) out += "driver_version " + r.driver_version + '\n';
    if (r.owner) out += "owner " + escape(r.owner->program) + ' ' + std::to_string(r.owner->pid) + '\n';
    if (r.tuning) {
        const Tuning &t = *r.tuning;
        out += "tuning " + stamp_words(t.stamp) + ' ' + std::to_string(t.frequency_khz) + ' ' +
               std::to_string(t.symbol_rate_ksps) + ' ' + t.polarization + ' ' +
               std::to_string(t.local_oscillator_khz) + ' ' + t.band + '\n';
    }
    if (r.ip_address) out += "ip_address " + stamp_words(r.ip_address->stamp) + ' ' + r.ip_address->text + '\n';
    if (r.filter) out += "filter " + stamp_words(r.filter->stamp) + ' ' + r.filter->mode + '\n';
    if (r.program)
        out += "program " + stamp_words(r.program->stamp) + ' ' + std::to_string(r.program->number) + ' ' +
               escape(r.program->name) + '\n';
    for (const DataPid &d : r.data_pids)
        out += "data_pid " + stamp_words(d.stamp) + ' ' + std::to_string(d.pid) + ' ' + d.encapsulation + '\n';
    if (r.reading) {
        const Reading &g = *r.reading;
        auto bit = [](bool b) { return b ? " 1" : " 0"; };
        out += "reading " + time_text(g.time) + (g.locked ? " locked" : " unlocked") + bit(g.tuner_lock) +
               bit(g.qpsk_lock) + bit(g.viterbi_lock) + bit(g.frame_lock) + ' ' + std::to_string(g.agc) + ' ' +
               (g.bit_error_rate ? real_text(*g.bit_error_rate) : "-") + '\n';
    }
    if (r.lock_history) {
        const LockHistory &h = *r.lock_history;
        out += "lock_history " + std::to_string(h.losses) + ' ' + std::to_string(h.unlocked_seconds) + ' ' +
               time_text(h.last_change) + '\n';
        for (const LockChange &c : h.changes)
            out += "lock_change " + time_text(c.time) + (c.locked ? " locked" : " unlocked") + '\n';
    }
    return out;
}

Parsed parse(const std::string &text) {
    Parsed result;
    auto refuse = [&](std::size_t line, const std::string &why) {
        result.error = "line " + std::to_string(line) + ": " + why;
        return result;
    };
    if (text.size() > max_record_size) return refuse(1, "larger than a record can be");
    if (text.find('\0') != std::string::npos) {
        const auto at = text.find('\0');
        return refuse(1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')),
                      "a NUL byte");
    }
    Record r;
    std::set<std::string> seen;
    std::size_t start = 0, line = 0;
    bool written = false;
    while (start < text.size()) {
        ++line;
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) return refuse(line, "no line end (the file was cut short)");
        const std::string content = text.substr(start, end - start);
        start = end + 1;
        if (line == 1) {
            if (content != version_line)
                return refuse(1, "not \"" + std::string(version_line) + "\" (not a card-state record of this version)");
            continue;
        }
        const std::vector<std::string> w = words_of(content);
        if (w.empty()) return refuse(line, "an empty line");
        const std::string &key = w[0];
        if (key != "data_pid" && key != "lock_change" && !seen.insert(key).second)
            return refuse(line, key + " given twice");
        auto expect = [&](std::size_t count) { return w.size() == count; };
        auto bad = [&](const std::string &what) { return refuse(line, "bad " + key + " (" + what + ")"); };

        // Items the card was told carry their stamp first: who set them and when.
        Stamp stamp;
        const bool stamped = key == "tuning" || key == "ip_address" || key == "filter" || key == "program" ||
                             key == "data_pid";
        if (stamped) {
            if (w.size() < 3) return bad("who set it and when are missing");
            const auto by = unescape(w[1]);
            const auto since = parse_time(w[2]);
            if (!by || by->empty()) return bad("set by \"" + w[1] + "\"");
            if (!since) return bad("time \"" + w[2] + "\"");
            stamp = Stamp{*by, *since};
        }

        if (key == "written") {
            const auto t = expect(2) ? parse_time(w[1]) : std::nullopt;
            if (!t) return bad("a time like 2026-12-16T15:20:00Z");
            r.written = *t;
            written = true;
        } else if (key == "boot_id") {
            if (!expect(2) || !boot_id_ok(w[1])) return bad("a boot id");
            r.boot_id = w[1];
        } else if (key == "mac_address") {
            if (!expect(2) || !mac_ok(w[1])) return bad("a MAC address like 00:0a:5e:21:43:65");
            r.mac_address = w[1];
        } else if (key == "driver_version") {
            if (!expect(2) || !version_ok(w[1])) return bad("a version like 2.10");
            r.driver_version = w[1];
        } else if (key == "owner") {
            const auto name = expect(3) ? unescape(w[1]) : std::nullopt;
            const auto pid = expect(3) ? number(w[2], 1, 0x7FFFFFFF) : std::nullopt;
            if (!name || name->empty() || !pid) return bad("a program name and its process id");
            r.owner = Owner{*name, static_cast<pid_t>(*pid)};
        } else if (key == "tuning") {
            if (!expect(8)) return bad("frequency, symbol rate, polarization, oscillator and band");
            const auto frequency = number(w[3], 1, 0xFFFFFFFF), rate = number(w[4], 1, 0xFFFFFFFF),
                       oscillator = number(w[6], 0, 0xFFFFFFFF);
            if (!frequency) return bad("frequency in kHz \"" + w[3] + "\"");
            if (!rate) return bad("symbol rate in kSym/s \"" + w[4] + "\"");
            if (w[5] != "H" && w[5] != "V") return bad("polarization \"" + w[5] + "\", not H or V");
            if (!oscillator) return bad("local oscillator in kHz \"" + w[6] + "\"");
            if (w[7] != "low" && w[7] != "high") return bad("band \"" + w[7] + "\", not low or high");
            r.tuning = Tuning{*frequency, *rate, w[5][0], *oscillator, w[7], stamp};
        } else if (key == "ip_address") {
            if (!expect(4) || !ipv4_ok(w[3])) return bad("a dotted IPv4 address");
            r.ip_address = Address{w[3], stamp};
        } else if (key == "filter") {
            if (!expect(4) || (w[3] != "ip" && w[3] != "mac")) return bad("ip or mac");
            r.filter = Filter{w[3], stamp};
        } else if (key == "program") {
            const auto n = expect(5) ? number(w[3], 0, 0xFFFFFFFF) : std::nullopt;
            const auto name = expect(5) ? unescape(w[4]) : std::nullopt;
            if (!n || !name) return bad("a program number and name");
            r.program = Program{*n, *name, stamp};
        } else if (key == "data_pid") {
            // The card takes 16 bits: the record keeps what it was told.
            const auto pid = expect(5) ? number(w[3], 0, 0xFFFF) : std::nullopt;
            if (!pid) return bad("a PID from 0 to 65535 and its encapsulation");
            if (!encapsulation_ok(w[4])) return bad("encapsulation \"" + w[4] + "\"");
            r.data_pids.push_back(DataPid{static_cast<std::uint16_t>(*pid), w[4], stamp});
        } else if (key == "reading") {
            if (!expect(9)) return bad("time, lock state, four lock flags, AGC and bit error rate");
            Reading g;
            const auto time = parse_time(w[1]);
            const auto locked = lock_word(w[2]);
            const auto tuner = flag(w[3]), qpsk = flag(w[4]), viterbi = flag(w[5]), frame = flag(w[6]);
            const auto agc = number(w[7], 0, 255);
            const auto ber = w[8] == "-" ? std::optional<double>(0) : real(w[8]);
            if (!time) return bad("time \"" + w[1] + "\"");
            if (!locked) return bad("\"" + w[2] + "\", not locked or unlocked");
            if (!tuner || !qpsk || !viterbi || !frame) return bad("lock flags are 0 or 1");
            if (!agc) return bad("AGC \"" + w[7] + "\", not 0 to 255");
            if (!ber || *ber < 0) return bad("bit error rate \"" + w[8] + "\", not a number from 0 or -");
            g.time = *time;
            g.locked = *locked;
            g.tuner_lock = *tuner;
            g.qpsk_lock = *qpsk;
            g.viterbi_lock = *viterbi;
            g.frame_lock = *frame;
            g.agc = *agc;
            if (w[8] != "-") g.bit_error_rate = *ber;
            r.reading = g;
        } else if (key == "lock_history") {
            const auto losses = expect(4) ? count(w[1]) : std::nullopt;
            const auto unlocked = expect(4) ? count(w[2]) : std::nullopt;
            const auto last = expect(4) ? parse_time(w[3]) : std::nullopt;
            if (!losses || !unlocked || !last) return bad("losses, unlocked seconds and the last change's time");
            r.lock_history = LockHistory{*losses, *unlocked, *last, {}};
        } else if (key == "lock_change") {
            const auto time = expect(3) ? parse_time(w[1]) : std::nullopt;
            const auto locked = expect(3) ? lock_word(w[2]) : std::nullopt;
            if (!time || !locked) return bad("a time and locked or unlocked");
            if (!r.lock_history) return refuse(line, "lock_change before lock_history");
            if (r.lock_history->changes.size() == LockHistory::kept_changes)
                return refuse(line, "more than " + std::to_string(LockHistory::kept_changes) + " lock changes");
            r.lock_history->changes.push_back(LockChange{*time, *locked});
        } else {
            return refuse(line, "unknown item \"" + key.substr(0, 40) + "\"");
        }
    }
    if (line == 0) return refuse(1, "empty file");
    if (!written) return refuse(line, "the time it was written is missing");
    result.record = std::move(r);
    return result;
}

std::string directory() {
    const char *dir = std::getenv("RONDEL_STATE_DIR");
    return dir != nullptr && *dir != '\0' ? dir : "/run/rondel";
}

std::string record_path(const std::string &dir) { return dir + "/" + record_name; }

Now host_now() {
    Now now;
    const std::string id = read_line("/proc/sys/kernel/random/boot_id", 64);
    if (boot_id_ok(id)) now.boot_id = id;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);)
        if (line.rfind("btime ", 0) == 0) now.boot_time = static_cast<std::time_t>(std::atoll(line.c_str() + 6));
    return now;
}

std::vector<std::string> stale_reasons(const Record &r, const Now &now) {
    std::vector<std::string> reasons;
    if (now.mac_address && !r.mac_address.empty() && *now.mac_address != r.mac_address)
        reasons.push_back("the card's MAC address is " + *now.mac_address + ", the record's " + r.mac_address);
    if (now.driver_version && !r.driver_version.empty() && *now.driver_version != r.driver_version)
        reasons.push_back("the driver's version is " + *now.driver_version + ", the record's " + r.driver_version);
    if (!now.boot_id.empty() && !r.boot_id.empty()) {
        if (now.boot_id != r.boot_id) reasons.push_back("written before this boot");
    } else if (now.boot_time != 0 && r.written < now.boot_time) {
        reasons.push_back("written before this boot");
    }
    return reasons;
}

std::string process_name(pid_t pid) { return read_line("/proc/" + std::to_string(pid) + "/comm", 64); }

OwnerState owner_state(const Owner &owner) {
    if (owner.pid <= 0) return OwnerState::gone;
    // EPERM: the process exists under another user (the daemon runs as root).
    if (::kill(owner.pid, 0) != 0 && errno == ESRCH) return OwnerState::gone;
    // The kernel keeps 15 bytes of the name.
    const std::string name = process_name(owner.pid);
    return name == owner.program.substr(0, 15) ? OwnerState::live : OwnerState::gone;
}

Loaded load(const std::string &dir) {
    Loaded l;
    const std::string path = record_path(dir);
    const rondel::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (errno == ENOENT) return l;
        l.kind = Loaded::unreadable;
        l.message = path + ": " + std::strerror(errno);
        return l;
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            l.kind = Loaded::unreadable;
            l.message = path + ": " + std::strerror(errno);
            return l;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > max_record_size) break;
    }
    Parsed p = parse(text);
    if (!p.record) {
        l.kind = Loaded::damaged;
        l.message = path + ": " + p.error;
        return l;
    }
    l.kind = Loaded::ok;
    l.record = std::move(*p.record);
    return l;
}

namespace {

std::string reason(const std::string &what, const std::string &path) {
    return "card-state record " + path + " not updated: " + what + " (" + std::strerror(errno) + ")";
}

// dir and its missing parents, 0755 each.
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

// The exclusive lock, polled until wait_ms have passed.
bool take_lock(int fd, int wait_ms) {
    for (int waited = 0;; waited += 10) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        if (waited >= wait_ms) return false;
        ::usleep(10'000);
    }
}

} // namespace

std::string change(const std::string &dir, const std::function<void(Record &, const Loaded &)> &modify, int wait_ms) {
    const std::string path = record_path(dir);
    std::string warning;
    if (!make_directories(dir)) warning = reason("cannot create " + dir, path);
    rondel::unique_fd lock;
    if (warning.empty()) {
        const std::string lock_path = dir + "/" + lock_name;
        lock.reset(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        if (!lock.valid()) warning = reason("cannot open " + lock_path, path);
        else if (!take_lock(lock.get(), wait_ms)) {
            if (errno == EWOULDBLOCK) errno = ETIMEDOUT;
            warning = reason("another program held " + lock_path + " for " + std::to_string(wait_ms / 1000) + " s",
                             path);
        }
    }
    // Without the lock the record is still read, so that the caller can say
    // what the card was told; it is not written.
    const bool have_dir = warning.empty() || lock.valid();
    const Loaded loaded = have_dir ? load(dir) : Loaded{};
    Record record = loaded.kind == Loaded::ok ? loaded.record : Record{};
    modify(record, loaded);
    if (!warning.empty()) return warning;
    record.written = std::time(nullptr);
    record.boot_id = host_now().boot_id;
    const std::string why = replace_file(path, format(record), true);
    return why.empty() ? why : "card-state record " + path + " not updated: " + why;
}

std::string replace_file(const std::string &path, const std::string &text, bool durable) {
    std::vector<char> name(path.begin(), path.end());
    for (char c : std::string(".XXXXXX")) name.push_back(c);
    name.push_back('\0');
    const rondel::unique_fd fd(::mkostemp(name.data(), O_CLOEXEC));
    if (!fd.valid()) return std::string("cannot create a file beside it (") + std::strerror(errno) + ")";
    const std::string temp = name.data();
    auto fail = [&](const char *what) {
        const std::string why = std::string(what) + " (" + std::strerror(errno) + ")";
        ::unlink(temp.c_str());
        return why;
    };
    if (::fchmod(fd.get(), 0644) != 0) return fail("cannot set its mode");
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail("cannot write it");
        done += static_cast<std::size_t>(n);
    }
    if (durable && ::fsync(fd.get()) != 0) return fail("cannot write it");
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail("cannot replace it");
    return "";
}

} // namespace rondel::state
