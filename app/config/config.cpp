// Reading Rondel.ini: one "key = value" per line, eleven keys; the first
// fault stops the reading with a message that names the file and the line.
#include "config.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>

#include <rondel/encapsulation.h>
#include <rondel/format.h>
#include <rondel/unique_fd.h>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The leading decimal number of text (sign, digits, fraction, exponent), in
// single precision; 0 when the text does not start with one. Only decimal
// notation counts: "0x10", "inf" and "nan" read as 0, a leading "0", or nothing.
float leading_number(const char *text) {
    const char *p = text;
    if (*p == '+' || *p == '-') ++p;
    const char *mantissa = p;
    while (is_digit(*p)) ++p;
    bool digits = p != mantissa;
    if (*p == '.') {
        const char *fraction = ++p;
        while (is_digit(*p)) ++p;
        digits = digits || p != fraction;
    }
    if (!digits) return 0;
    if (*p == 'e' || *p == 'E') {
        const char *q = p + 1;
        if (*q == '+' || *q == '-') ++q;
        if (is_digit(*q)) {
            while (is_digit(*q)) ++q;
            p = q;
        }
    }
    const std::string number(text, p);
    const double value = std::strtod(number.c_str(), nullptr);
    // Beyond any range the file accepts; keeps the narrowing well defined.
    if (!std::isfinite(value) || std::fabs(value) > 1e30) return value < 0 ? -1e30f : 1e30f;
    return static_cast<float>(value);
}

// The leading whole decimal number of text, with optional sign; 0 without
// one. Saturates far outside every accepted range instead of overflowing.
long long leading_integer(const char *text) {
    const char *p = text;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; is_digit(*p); ++p)
        if (value < 1000000000000LL) value = value * 10 + (*p - '0');
    return negative ? -value : value;
}

// A PID in hexadecimal with an optional "0x": reading stops at the first
// character that is not a hex digit, no digits give 0. The PID has no range;
// overlong values keep their low 32 bits (the card takes the low 16).
int hex_pid(const char *text) {
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) p += 2;
    std::uint32_t value = 0;
    for (int digit; (digit = hex_value(*p)) >= 0; ++p) value = value << 4 | std::uint32_t(digit);
    return static_cast<int>(value);
}

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens path for reading when it is a regular file; null otherwise. Opening
// does not wait: a FIFO would block open() until a writer came, beyond the
// reach of the ending signals, and a directory would read as an empty file.
std::FILE *open_regular(const char *path) {
    rondel::unique_fd descriptor(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!descriptor.valid() || fstat(descriptor.get(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    if (fcntl(descriptor.get(), F_SETFL, 0) != 0) return nullptr; // reads may wait again
    std::FILE *file = fdopen(descriptor.get(), "rb");
    if (file != nullptr) descriptor.release(); // the stream owns it now
    return file;
}

enum class LineRead { line, end, too_long };

// One line without its line end into buffer (max_line_length + 1 bytes).
// A line with more characters than fit is consumed whole and reported.
LineRead read_line(std::FILE *file, char *buffer) {
    std::memset(buffer, 0, max_line_length + 1);
    std::size_t length = 0;
    bool any = false;
    int c;
    while ((c = std::getc(file)) != EOF) {
        any = true;
        if (c == '\n') return LineRead::line;
        if (length == max_line_length) {
            while ((c = std::getc(file)) != EOF && c != '\n') {}
            return LineRead::too_long;
        }
        buffer[length++] = static_cast<char>(c);
    }
    return any ? LineRead::line : LineRead::end;
}

// How a key's value is read and stored.
enum class Read {
    decimal,    // a decimal number in single precision
    whole,      // a whole number
    on_off,     // 1 (on) or 0 (off), stored the library's way round
    alignment,  // V or H
    ip_address, // four dotted fields, each in the row's range
    data_pid,   // "pid, mode", one more entry each time, the mode in the row's range
};
// How a value out of its range is reported.
enum class Refusal { out_of_limits, invalid, error, mode_of_limits };
// Whether the file must give the key.
enum class Presence { required, at_least_one, optional };

// One row per key: its name as messages spell it, how its value is read,
// the values it takes, where it goes, how a fault is reported.
struct KeyRow {
    const char *name;
    Read read;
    int low, high;
    float Settings::*decimal; // the target of a decimal value
    int Settings::*whole;     // the target of a whole, on/off or alignment value
    Refusal refusal;
    Presence presence;
};

// In the order in which keys are matched and missing keys are reported.
constexpr KeyRow keys[] = {
    {"Frequency", Read::decimal, 10000, 13000, &Settings::frequency, nullptr, Refusal::out_of_limits,
     Presence::required},
    {"SymbolRate", Read::decimal, 1000, 30000, &Settings::symbolrate, nullptr, Refusal::out_of_limits,
     Presence::required},
    {"LocalOscillator", Read::decimal, 10750, 11500, &Settings::localoscillator, nullptr, Refusal::out_of_limits,
     Presence::required},
    {"Alignment", Read::alignment, 0, 1, nullptr, &Settings::alignment, Refusal::invalid, Presence::required},
    {"LNBHigh", Read::on_off, 0, 1, nullptr, &Settings::lnbmode, Refusal::invalid, Presence::required},
    {"LNBPower", Read::on_off, 0, 1, nullptr, &Settings::lnbpower, Refusal::invalid, Presence::required},
    {"ToneBurst", Read::whole, 0, 2, nullptr, &Settings::toneburst, Refusal::out_of_limits, Presence::required},
    {"DiseqcPort", Read::whole, 0, 16, nullptr, &Settings::diseqcport, Refusal::out_of_limits, Presence::required},
    {"DataPID", Read::data_pid, 1, 5, nullptr, nullptr, Refusal::mode_of_limits, Presence::at_least_one},
    {"MACFilter", Read::whole, 0, 1, nullptr, &Settings::macfilter, Refusal::invalid, Presence::required},
    // Needed only when filtering by IP address: checked once the file is read.
    {"IPAddress", Read::ip_address, 0, 255, nullptr, nullptr, Refusal::error, Presence::optional},
};
constexpr std::size_t key_count = std::size(keys);

constexpr std::size_t row_of(Read read) {
    std::size_t row = 0;
    while (keys[row].read != read) ++row;
    return row;
}

bool in_range(float value, const KeyRow &row) {
    return value >= static_cast<float>(row.low) && value <= static_cast<float>(row.high);
}
bool in_range(long long value, const KeyRow &row) { return value >= row.low && value <= row.high; }

// Four fields separated by "."; false on a missing or extra "." or a field
// out of the row's range.
bool read_ip_address(char *value, const KeyRow &row, Settings &settings) {
    char *field = value;
    for (int i = 0; i < 4; ++i) {
        char *dot = std::strchr(field, '.');
        if ((i < 3) != (dot != nullptr)) return false;
        if (dot) *dot = '\0';
        const long long number = leading_integer(field);
        if (!in_range(number, row)) return false;
        settings.ipaddr[i] = static_cast<int>(number);
        if (dot) field = dot + 1;
    }
    return true;
}

// Reads one value into settings; false when it is out of its range.
bool store(const KeyRow &row, char *value, Settings &settings) {
    switch (row.read) {
    case Read::decimal: {
        const float number = leading_number(value);
        if (!in_range(number, row)) return false;
        settings.*row.decimal = number;
        return true;
    }
    case Read::whole:
    case Read::on_off: {
        const long long number = leading_integer(value);
        if (!in_range(number, row)) return false;
        // The file says "on" with 1; the library's enumerations say it with 0.
        settings.*row.whole = row.read == Read::on_off ? (number == 1 ? 0 : 1) : static_cast<int>(number);
        return true;
    }
    case Read::alignment:
        if (std::strlen(value) != 1) return false;
        if (value[0] == 'V' || value[0] == 'v') settings.*row.whole = 0;
        else if (value[0] == 'H' || value[0] == 'h') settings.*row.whole = 1;
        else return false;
        return true;
    case Read::ip_address: return read_ip_address(value, row, settings);
    case Read::data_pid: break; // read_data_pid reads it
    }
    return false;
}

// The fault at line (0: the file's) with the printf-formatted message.
ConfigResult fault(const std::string &file, int line, const char *format, ...) __attribute__((format(printf, 3, 4)));
ConfigResult fault(const std::string &file, int line, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = rondel::vformat(format, args);
    va_end(args);
    ConfigResult result;
    result.error = ConfigError{file, line, std::move(message)};
    return result;
}

// The messages built from the key's name: a value given twice, a value out
// of range, a key the file lacks.
ConfigResult redefined(const KeyRow &row, const std::string &file, int line) {
    return fault(file, line, "%s redefined in %s line %d", row.name, file.c_str(), line);
}

ConfigResult refused(const KeyRow &row, const std::string &file, int line) {
    const char *f = file.c_str();
    switch (row.refusal) {
    case Refusal::out_of_limits: return fault(file, line, "%s out of limits in %s line %d", row.name, f, line);
    case Refusal::invalid: return fault(file, line, "Invalid %s in %s line %d", row.name, f, line);
    case Refusal::error: return fault(file, line, "%s error in %s line %d", row.name, f, line);
    case Refusal::mode_of_limits: break;
    }
    return fault(file, line, "%s Mode of limits in %s line %d", row.name, f, line);
}

std::optional<ConfigResult> missing(const KeyRow &row, const std::string &file) {
    switch (row.presence) {
    case Presence::required: return fault(file, 0, "%s does not appear in %s", row.name, file.c_str());
    case Presence::at_least_one: return fault(file, 0, "At least one %s must appear in %s", row.name, file.c_str());
    case Presence::optional: break;
    }
    return std::nullopt;
}

// Reads one DataPID value ("pid, mode") into the next entry; a fault's result otherwise.
std::optional<ConfigResult> read_data_pid(char *value, const KeyRow &row, Settings &settings, const std::string &file,
                                          int line) {
    if (settings.pid_count == max_data_pids)
        return fault(file, line, "Too many DataPID in %s line %d", file.c_str(), line);
    char *comma = std::strchr(value, ',');
    if (!comma) return fault(file, line, "Syntax error in %s line %d", file.c_str(), line);
    *comma = '\0';
    char *mode = comma + 1;
    remove_spaces(value);
    remove_spaces(mode);
    const long long mode_number = leading_integer(mode);
    settings.datapid[settings.pid_count] = hex_pid(value);
    if (!in_range(mode_number, row)) return refused(row, file, line);
    settings.datamode[settings.pid_count] = static_cast<int>(mode_number);
    ++settings.pid_count;
    return std::nullopt;
}

// After the last line: every key that must appear did.
std::optional<ConfigResult> check_complete(const bool (&seen)[key_count], const Settings &settings,
                                           const std::string &file) {
    for (std::size_t row = 0; row < key_count; ++row)
        if (!seen[row])
            if (auto failed = missing(keys[row], file)) return failed;
    if (settings.macfilter == 0 && !seen[row_of(Read::ip_address)])
        return fault(file, 0, "IPAddress not defined, but MACFilter = 0 in %s", file.c_str());
    return std::nullopt;
}

// One "key = value" line, its blanks removed, into settings; a fault's result
// when it is refused.
std::optional<ConfigResult> read_key_line(char *line, bool (&seen)[key_count], Settings &settings,
                                          const std::string &file, int number) {
    char *equals = std::strchr(line, '=');
    if (!equals) return fault(file, number, "Syntax error in %s line %d", file.c_str(), number);
    *equals = '\0';
    char *key_text = line;
    char *value = equals + 1;
    remove_spaces(key_text);

    std::size_t row = 0;
    while (row < key_count && strcasecmp(key_text, keys[row].name) != 0) ++row;
    if (row == key_count)
        return fault(file, number, "Command %s not understood in %s line %d", key_text, file.c_str(), number);
    const KeyRow &key = keys[row];
    if (key.read == Read::data_pid) return read_data_pid(value, key, settings, file, number);
    if (seen[row]) return redefined(key, file, number);
    remove_spaces(value);
    if (!store(key, value, settings)) return refused(key, file, number);
    seen[row] = true;
    return std::nullopt;
}

} // namespace

void remove_spaces(char *text) {
    std::size_t start = 0;
    while (is_blank(text[start])) ++start;
    std::size_t end = std::strlen(text);
    while (end > start && is_blank(text[end - 1])) --end;
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
}

ConfigResult get_paths(const char *start_path) {
    ConfigResult result;
    if (std::strlen(start_path) > max_start_path) return fault("", 0, "Working PATH too long !");
    char *path = result.settings.program_path;
    std::strcpy(path, start_path);
    if (std::strchr(path, '/') == nullptr) {
        // Started through the search path: the name says nothing about where
        // the executable lies, and the current directory is anyone's.
        // Its own directory comes from the kernel instead.
        char exe[max_start_path + 2];
        const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe);
        if (length < 0)
            return fault("", 0, "Cannot find the executable's directory: /proc/self/exe: %s", std::strerror(errno));
        if (static_cast<std::size_t>(length) > max_start_path) return fault("", 0, "Working PATH too long !");
        std::memcpy(path, exe, static_cast<std::size_t>(length));
        path[length] = '\0';
    }
    *std::strrchr(path, '/') = '\0';
    return result;
}

ConfigResult load_config(const Settings &start) {
    ConfigResult result;
    Settings &settings = result.settings;
    std::memcpy(settings.program_path, start.program_path, sizeof settings.program_path);
    bool seen[key_count] = {};

    const std::string file_name = std::string(settings.program_path) + "/Rondel.ini";
    const char *name = file_name.c_str();
    File file(open_regular(name));
    if (!file) return fault(file_name, 0, "Cannot open %s", name);

    char line[max_line_length + 1];
    int number = 0;
    for (LineRead read; (read = read_line(file.get(), line)) != LineRead::end;) {
        ++number;
        if (read == LineRead::too_long)
            return fault(file_name, number, "Line longer than %zu characters in %s line %d", max_line_length, name,
                         number);
        remove_spaces(line);
        if (line[0] == '\0' || line[0] == '#') continue;
        if (auto failed = read_key_line(line, seen, settings, file_name, number)) return *failed;
    }
    file.reset();

    seen[row_of(Read::data_pid)] = settings.pid_count > 0;
    if (auto failed = check_complete(seen, settings, file_name)) return *failed;
    return result;
}

ConfigResult read_config(const char *start_path) {
    ConfigResult paths = get_paths(start_path);
    if (!paths.ok()) return paths;
    return load_config(paths.settings);
}

const char *encapsulation_name(int mode) {
    const char *name = mode >= 1 ? rondel::encapsulation_name(static_cast<unsigned>(mode)) : nullptr;
    return name ? name : "Unknown";
}

CardRecords settings_records(const Settings &settings) {
    CardRecords records;
    LNB_STRUCTURE &lnb = records.lnb;
    std::memcpy(lnb.SatelliteName, "Rondel", sizeof "Rondel");
    lnb.LocalOscillator = static_cast<u32>(static_cast<double>(settings.localoscillator) * 1000);
    lnb.SwitchOnOff = static_cast<LNB_HILOW>(settings.lnbmode);
    lnb.LNBPower = static_cast<LNB_POWER>(settings.lnbpower);
    lnb.ToneBurst = static_cast<u8>(settings.toneburst);
    lnb.DiseqcPort = static_cast<u8>(settings.diseqcport);

    TR_STRUCTURE &transponder = records.transponder;
    transponder.DownlinkFrequency = static_cast<u32>(static_cast<double>(settings.frequency) * 1000);
    transponder.SymbolRate = static_cast<u32>(settings.symbolrate);
    transponder.SignalType = static_cast<SIGNAL_TYPE>(settings.alignment);

    records.data_count = settings.pid_count;
    for (int i = 0; i < settings.pid_count; ++i) {
        DATAPROGRAM_STRUCTURE &data = records.data[i];
        data.DataNumber = static_cast<u32>(i);
        data.pgnumber = static_cast<u16>(i);
        data.DataPID = static_cast<u16>(settings.datapid[i]);
        data.Encapsulation = static_cast<u16>(settings.datamode[i]);
        data.SetFlag = 1;
        data.ManualAdd = 1;

        SETDATA_STRUCTURE &registration = records.registration[i];
        registration.DataPID = static_cast<u16>(settings.datapid[i]);
        registration.Encapsulation = static_cast<u16>(settings.datamode[i]);
    }
    return records;
}
