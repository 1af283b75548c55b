// Reading Rondel.ini: one "key = value" per line, eleven keys; the first
// fault stops the reading with a message that names the file and the line.
#include "config.h"

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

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
            while ((c = std::getc(file)) != EOF && c != '\n') {
            }
            return LineRead::too_long;
        }
        buffer[length++] = static_cast<char>(c);
    }
    return any ? LineRead::line : LineRead::end;
}

enum Key { Frequency, SymbolRate, LocalOscillator, Alignment, LNBHigh, LNBPower, ToneBurst,
           DiseqcPort, DataPID, MACFilter, IPAddress, key_count };

struct KeyRule {
    const char *name;
    const char *redefined; // "%s line %d"
    const char *bad;       // "%s line %d"
    const char *missing;   // "%s"
};

// In the order in which keys are matched and missing keys are reported.
constexpr KeyRule rules[key_count] = {
    {"Frequency", "Frequency redefined in %s line %d", "Frequency out of limits in %s line %d",
     "Frequency does not appear in %s"},
    {"SymbolRate", "SymbolRate redefined in %s line %d", "SymbolRate out of limits in %s line %d",
     "SymbolRate does not appear in %s"},
    {"LocalOscillator", "LocalOscillator redefined in %s line %d",
     "LocalOscillator out of limits in %s line %d", "LocalOscillator does not appear in %s"},
    {"Alignment", "Alignment redefined in %s line %d", "Invalid Alignment in %s line %d",
     "Alignment does not appear in %s"},
    {"LNBHigh", "LNBHigh redefined in %s line %d", "Invalid LNBHigh in %s line %d",
     "LNBHigh does not appear in %s"},
    {"LNBPower", "LNBPower redefined in %s line %d", "Invalid LNBPower in %s line %d",
     "LNBPower does not appear in %s"},
    {"ToneBurst", "ToneBurst redefined in %s line %d", "ToneBurst out of limits in %s line %d",
     "ToneBurst does not appear in %s"},
    {"DiseqcPort", "DiseqcPort redefined in %s line %d", "DiseqcPort out of limits in %s line %d",
     "DiseqcPort does not appear in %s"},
    {"DataPID", nullptr, "DataPID Mode of limits in %s line %d",
     "At least one DataPID must appear in %s"},
    {"MACFilter", "MACFilter redefined in %s line %d", "Invalid MACFilter in %s line %d",
     "MACFilter does not appear in %s"},
    {"IPAddress", "IPAddress redefined in %s line %d", "IPAddress error in %s line %d", nullptr},
};

bool in_range(float value, float low, float high) { return value >= low && value <= high; }
bool in_range(long long value, long long low, long long high) { return value >= low && value <= high; }

// Four fields separated by "."; false on a missing or extra "." or a field
// out of 0..255.
bool read_ip_address(char *value, Settings &settings) {
    char *field = value;
    for (int i = 0; i < 4; ++i) {
        char *dot = std::strchr(field, '.');
        if ((i < 3) != (dot != nullptr)) return false;
        if (dot) *dot = '\0';
        const long long number = leading_integer(field);
        if (!in_range(number, 0, 255)) return false;
        settings.ipaddr[i] = static_cast<int>(number);
        if (dot) field = dot + 1;
    }
    return true;
}

// Reads one value into settings; false when it is out of its range.
bool store(Key key, char *value, Settings &settings) {
    switch (key) {
    case Frequency:
    case SymbolRate:
    case LocalOscillator: {
        static constexpr float low[] = {10000, 1000, 10750}, high[] = {13000, 30000, 11500};
        const float number = leading_number(value);
        if (!in_range(number, low[key], high[key])) return false;
        (key == Frequency ? settings.frequency
         : key == SymbolRate ? settings.symbolrate : settings.localoscillator) = number;
        return true;
    }
    case Alignment:
        if (std::strlen(value) != 1) return false;
        if (value[0] == 'V' || value[0] == 'v') settings.alignment = 0;
        else if (value[0] == 'H' || value[0] == 'h') settings.alignment = 1;
        else return false;
        return true;
    case LNBHigh:
    case LNBPower:
    case MACFilter: {
        const long long number = leading_integer(value);
        if (!in_range(number, 0, 1)) return false;
        // The file says "on" with 1; the library's enumerations say it with 0.
        if (key == LNBHigh) settings.lnbmode = number == 1 ? 0 : 1;
        else if (key == LNBPower) settings.lnbpower = number == 1 ? 0 : 1;
        else settings.macfilter = static_cast<int>(number);
        return true;
    }
    case ToneBurst:
    case DiseqcPort: {
        const long long number = leading_integer(value);
        if (!in_range(number, 0, key == ToneBurst ? 2 : 16)) return false;
        (key == ToneBurst ? settings.toneburst : settings.diseqcport) = static_cast<int>(number);
        return true;
    }
    case IPAddress: return read_ip_address(value, settings);
    default: return false;
    }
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

// Reads one DataPID value ("pid, mode") into the next entry; a fault's result otherwise.
std::optional<ConfigResult> read_data_pid(char *value, Settings &settings, const std::string &file, int line) {
    if (settings.qtpids == max_data_pids) return fault(file, line, "Too many DataPID in %s line %d", file.c_str(), line);
    char *comma = std::strchr(value, ',');
    if (!comma) return fault(file, line, "Syntax error in %s line %d", file.c_str(), line);
    *comma = '\0';
    char *mode = comma + 1;
    RemoveSpaces(value);
    RemoveSpaces(mode);
    const long long mode_number = leading_integer(mode);
    settings.datapid[settings.qtpids] = hex_pid(value);
    if (!in_range(mode_number, 1, 5)) return fault(file, line, rules[DataPID].bad, file.c_str(), line);
    settings.datamode[settings.qtpids] = static_cast<int>(mode_number);
    ++settings.qtpids;
    return std::nullopt;
}

// After the last line: every key that must appear did.
std::optional<ConfigResult> check_complete(const bool (&seen)[key_count], const Settings &settings,
                                           const std::string &file) {
    for (int key = 0; key < IPAddress; ++key)
        if (!seen[key]) return fault(file, 0, rules[key].missing, file.c_str());
    if (settings.macfilter == 0 && !seen[IPAddress])
        return fault(file, 0, "IPAddress not defined, but MACFilter = 0 in %s", file.c_str());
    return std::nullopt;
}

} // namespace

void RemoveSpaces(char *text) {
    std::size_t start = 0;
    while (is_blank(text[start])) ++start;
    std::size_t end = std::strlen(text);
    while (end > start && is_blank(text[end - 1])) --end;
    std::memmove(text, text + start, end - start);
    text[end - start] = '\0';
}

ConfigResult GetPaths(const char *start_path) {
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

ConfigResult LoadConfig(const Settings &start) {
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
        RemoveSpaces(line);
        if (line[0] == '\0' || line[0] == '#') continue;

        char *equals = std::strchr(line, '=');
        if (!equals) return fault(file_name, number, "Syntax error in %s line %d", name, number);
        *equals = '\0';
        char *key_text = line;
        char *value = equals + 1;
        RemoveSpaces(key_text);

        int key = 0;
        while (key < key_count && strcasecmp(key_text, rules[key].name) != 0) ++key;
        if (key == key_count)
            return fault(file_name, number, "Command %s not understood in %s line %d", key_text, name, number);

        if (key == DataPID) {
            if (auto failed = read_data_pid(value, settings, file_name, number)) return *failed;
            continue;
        }
        if (seen[key]) return fault(file_name, number, rules[key].redefined, name, number);
        RemoveSpaces(value);
        if (!store(static_cast<Key>(key), value, settings)) return fault(file_name, number, rules[key].bad, name, number);
        seen[key] = true;
    }
    file.reset();

    seen[DataPID] = settings.qtpids > 0;
    if (auto failed = check_complete(seen, settings, file_name)) return *failed;
    return result;
}

ConfigResult read_config(const char *start_path) {
    ConfigResult paths = GetPaths(start_path);
    if (!paths.ok()) return paths;
    return LoadConfig(paths.settings);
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

    records.data_count = settings.qtpids;
    for (int i = 0; i < settings.qtpids; ++i) {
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
