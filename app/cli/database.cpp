#include "database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common.h"

namespace cli {
namespace {

constexpr char signature[6] = {'V', 'A', 'R', 'O', '7', '1'};
constexpr std::uintmax_t channel_header = 62, channel_block = 28, program_record = 64, data_record = 20;
constexpr std::uintmax_t favorites_header = 10, favorite_record = 132;

// What the first ten bytes and the size tell about a file.
struct Header {
    bool exists = false;
    std::uintmax_t size = 0;
    bool signed_ = false; // starts with the signature
    u32 field6 = 0;       // channel file: open mode; favorites file: entry count
};

Header read_header(const std::string &path) {
    Header h;
    std::ifstream in(path, std::ios::binary);
    if (!in) return h;
    h.exists = true;
    std::error_code error;
    h.size = std::filesystem::file_size(path, error);
    if (error) fail(exit_failure, "cannot read " + path + ": " + error.message());
    unsigned char bytes[10] = {};
    in.read(reinterpret_cast<char *>(bytes), sizeof bytes);
    h.signed_ = in.gcount() >= 6 && std::memcmp(bytes, signature, sizeof signature) == 0;
    if (in.gcount() == 10) h.field6 = u32(bytes[6]) | u32(bytes[7]) << 8 | u32(bytes[8]) << 16 | u32(bytes[9]) << 24;
    return h;
}

// The size of a channel file holding the whole database.
std::uintmax_t channel_file_size() {
    std::uintmax_t size = channel_header;
    const u32 n = Varo_GetNumOfTransponder();
    for (u32 i = 1; i <= n; ++i)
        size += channel_block + program_record * Varo_GetNumOfProgram(i) + data_record * Varo_GetNumOfData(i);
    return size;
}

// True when the header and size are those of a favorites file with exactly its entries.
bool exact_favorites(const Header &h) {
    return h.size >= favorites_header && (h.size - favorites_header) % favorite_record == 0 &&
           (h.size - favorites_header) / favorite_record == h.field6;
}

// A private copy of a file, removed with this object.
class Copy {
  public:
    explicit Copy(const std::string &path) {
        std::string pattern = (std::filesystem::temp_directory_path() / "varo-XXXXXX").string();
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        const int fd = mkstemp(name.data());
        if (fd < 0) fail(exit_failure, "cannot make a temporary file");
        close(fd);
        path_ = name.data();
        std::error_code error;
        std::filesystem::copy_file(path, path_, std::filesystem::copy_options::overwrite_existing, error);
        if (error) fail(exit_failure, "cannot read " + path + ": " + error.message());
    }
    ~Copy() { ::unlink(path_.c_str()); }
    Copy(const Copy &) = delete;
    Copy &operator=(const Copy &) = delete;
    const std::string &path() const { return path_; }

  private:
    std::string path_;
};

// Reads a signed file of at least the header's size as a channel file into the
// database. The library's close writes 0 into the open-mode field; a file whose
// field is not 0 (another program's, or a favorites file) is read from a copy
// so that reading never changes it.
bool read_channel_file(const std::string &path, const Header &h) {
    std::unique_ptr<Copy> copy;
    if (h.field6 != 0) copy = std::make_unique<Copy>(path);
    const std::string &source = copy ? copy->path() : path;
    LibraryMessagesToStderr quiet;
    if (Varo_ChannelFileOpen(source.c_str()) != 0) fail(exit_failure, "cannot open channel file " + path);
    const bool read = Varo_ChannelFileRead() == 0;
    Varo_ChannelFileClose();
    return read;
}

void empty_database() {
    Varo_FreeTransponderStructure();
    LNB_STRUCTURE none{};
    Varo_SetNewLNBInformation(none);
}

} // namespace

bool load_channels(const std::string &path, bool missing_ok) {
    const Header h = read_header(path);
    empty_database();
    if (!h.exists) {
        if (missing_ok && !file_exists(path)) return false;
        fail(exit_failure, "cannot open channel file " + path + ": " + std::strerror(errno));
    }
    if (!h.signed_) fail(exit_failure, path + " is not a channel file (no VARO71 signature)");
    if (h.size < channel_header) {
        if (exact_favorites(h)) fail(exit_failure, path + " is a favorites file, not a channel file");
        fail(exit_failure, path + " is not a channel file (too short: " + std::to_string(h.size) + " bytes)");
    }
    const bool read = read_channel_file(path, h);
    const bool whole = read && channel_file_size() == h.size;
    if (!whole && exact_favorites(h)) {
        empty_database();
        fail(exit_failure, path + " is a favorites file, not a channel file");
    }
    if (!read) {
        empty_database();
        fail(exit_failure, path + " is a damaged channel file (its records do not add up)");
    }
    return true;
}

void save_channels(const std::string &path) {
    TempFile temp(path);
    {
        LibraryMessagesToStderr quiet;
        if (Varo_ChannelFileCreate(temp.path().c_str()) != 0)
            fail(exit_failure, "cannot write " + path + ": " + std::strerror(errno));
        const bool written = Varo_ChannelFileWrite() == 0;
        Varo_ChannelFileClose();
        if (!written) fail(exit_failure, "Varo_ChannelFileWrite failed for " + path);
    }
    // The library does not see failed writes (a full disk, say): the size does.
    std::error_code error;
    if (std::filesystem::file_size(temp.path(), error) != channel_file_size() || error)
        fail(exit_failure, "cannot write " + path + ": the file came out short");
    temp.commit();
}

bool load_favorites(const std::string &path, bool missing_ok) {
    const Header h = read_header(path);
    // The list has no public way to be emptied but deleting its entries one by one.
    for (FAVORITE_STRUCTURE f{}; Varo_GetFirstProgramInFavorite(&f) == 0;) Varo_DeleteFavorite(f);
    if (!h.exists) {
        if (missing_ok && !file_exists(path)) return false;
        fail(exit_failure, "cannot open favorites file " + path + ": " + std::strerror(errno));
    }
    if (!h.signed_) fail(exit_failure, path + " is not a favorites file (no VARO71 signature)");
    if (h.size < favorites_header)
        fail(exit_failure, path + " is not a favorites file (too short: " + std::to_string(h.size) + " bytes)");
    if (!exact_favorites(h) && h.size >= channel_header) {
        const bool channel = read_channel_file(path, h) && channel_file_size() == h.size;
        empty_database();
        if (channel) fail(exit_failure, path + " is a channel file, not a favorites file");
    }
    if (h.size < favorites_header + std::uintmax_t(h.field6) * favorite_record)
        fail(exit_failure, path + " is a damaged favorites file (" + std::to_string(h.field6) +
                               " entries promised, not all there)");
    if (Varo_FavoriteFileOpen(path.c_str()) != 0) fail(exit_failure, "cannot open favorites file " + path);
    const bool read = Varo_FavoriteReadFile() == 0;
    Varo_FavoriteFileClose();
    if (!read) fail(exit_failure, "Varo_FavoriteReadFile failed for " + path);
    return true;
}

void save_favorites(const std::string &path) {
    TempFile temp(path);
    if (Varo_FavoriteFileCreate(temp.path().c_str()) != 0)
        fail(exit_failure, "cannot write " + path + ": " + std::strerror(errno));
    const bool written = Varo_FavoriteWriteFile() == 0;
    Varo_FavoriteFileClose();
    if (!written) fail(exit_failure, "Varo_FavoriteWriteFile failed for " + path);
    std::error_code error;
    const std::uintmax_t expected = favorites_header + favorite_record * Varo_GetNumOfFavorite();
    if (std::filesystem::file_size(temp.path(), error) != expected || error)
        fail(exit_failure, "cannot write " + path + ": the file came out short");
    temp.commit();
}

std::vector<Transponder> database() {
    std::vector<Transponder> out;
    const u32 n = Varo_GetNumOfTransponder();
    out.reserve(n);
    for (u32 i = 1; i <= n; ++i) out.push_back(transponder_entries(i));
    return out;
}

Transponder transponder_entries(u32 i) {
    Transponder t{};
    if (Varo_GetInfoTransponder(i, &t.record) != 0) fail(exit_failure, "Varo_GetInfoTransponder failed");
    const u32 programs = Varo_GetNumOfProgram(i), data = Varo_GetNumOfData(i);
    t.programs.resize(programs);
    for (u32 j = 0; j < programs; ++j) {
        t.programs[j].ProgramNumber = i * 100 + j + 1;
        if (Varo_GetInfoProgram(&t.programs[j]) != 0) fail(exit_failure, "Varo_GetInfoProgram failed");
    }
    t.data.resize(data);
    for (u32 j = 0; j < data; ++j) {
        t.data[j].DataNumber = i * 100 + j + 1;
        if (Varo_GetInfoData(&t.data[j]) != 0) fail(exit_failure, "Varo_GetInfoData failed");
    }
    return t;
}

u32 find_transponder(u32 frequency_khz, u32 symbol_rate, SIGNAL_TYPE polarization) {
    const u32 n = Varo_GetNumOfTransponder();
    for (u32 i = 1; i <= n; ++i) {
        TR_STRUCTURE t{};
        if (Varo_GetInfoTransponder(i, &t) == 0 && t.DownlinkFrequency == frequency_khz &&
            t.SymbolRate == symbol_rate && t.SignalType == polarization)
            return i;
    }
    return 0;
}

bool program_exists(u32 number) {
    const u32 t = number / 100, position = number % 100;
    return t >= 1 && t <= Varo_GetNumOfTransponder() && position >= 1 && position <= Varo_GetNumOfProgram(t);
}

bool data_exists(u32 number) {
    const u32 t = number / 100, position = number % 100;
    return t >= 1 && t <= Varo_GetNumOfTransponder() && position >= 1 && position <= Varo_GetNumOfData(t);
}

// ---- descriptions ------------------------------------------------------------------

nlohmann::json program_json(const TVPROGRAM_STRUCTURE &p) {
    nlohmann::json audio = nlohmann::json::array();
    for (unsigned i = 0; i < p.AudioPIDCount && i < 6; ++i) audio.push_back(p.AudioPID[i]);
    return {{"number", p.ProgramNumber},   {"name", field_text(p.ProgramName)},
            {"type", p.TVorRadio ? "tv" : "radio"},
            {"service_id", p.pgnumber},    {"video_pid", p.VideoPID},
            {"audio_pids", audio},         {"pcr_pid", p.PcrPID},
            {"teletext_pid", p.TTxtPID},   {"pmt_pid", p.PmtPID},
            {"scrambled", p.Scrambled != 0}, {"manual", p.ManualAdd != 0}};
}

nlohmann::json data_json(const DATAPROGRAM_STRUCTURE &d) {
    return {{"number", d.DataNumber},
            {"pid", d.DataPID},
            {"encapsulation", encapsulation_name(d.Encapsulation)},
            {"encapsulation_code", d.Encapsulation},
            {"service_id", d.pgnumber},
            {"pmt_pid", d.PmtPID},
            {"set_flag", d.SetFlag},
            {"manual", d.ManualAdd != 0}};
}

nlohmann::json transponder_json(const TR_STRUCTURE &t) {
    return {{"number", t.TransponderNumber},
            {"frequency_khz", t.DownlinkFrequency},
            {"symbol_rate", t.SymbolRate},
            {"polarization", polarization_name(t.SignalType)},
            {"transport_id", t.TransportID}};
}

nlohmann::json lnb_json(const LNB_STRUCTURE &l) {
    return {{"satellite", field_text(l.SatelliteName)},
            {"local_oscillator_khz", l.LocalOscillator},
            {"universal", l.LocalOscillator == 0},
            {"band", l.SwitchOnOff == LNB_HIGH ? "high" : "low"},
            {"lnb_power", l.LNBPower == LNB_POWER_ON ? "on" : "off"},
            {"tone_burst", l.ToneBurst},
            {"diseqc_port", l.DiseqcPort}};
}

std::string program_line(const TVPROGRAM_STRUCTURE &p) {
    std::ostringstream s;
    char head[48];
    std::snprintf(head, sizeof head, "%5u  %-5s ", p.ProgramNumber, p.TVorRadio ? "TV" : "Radio");
    s << head << '"' << field_text(p.ProgramName) << '"' << "  service " << p.pgnumber;
    if (p.TVorRadio) s << "  video " << hex_pid(p.VideoPID);
    s << "  audio";
    if (p.AudioPIDCount == 0) s << " none";
    for (unsigned i = 0; i < p.AudioPIDCount && i < 6; ++i) s << (i ? "," : " ") << hex_pid(p.AudioPID[i]);
    s << "  pcr " << hex_pid(p.PcrPID) << "  pmt " << hex_pid(p.PmtPID);
    if (p.TTxtPID) s << "  teletext " << hex_pid(p.TTxtPID);
    if (p.Scrambled) s << "  scrambled";
    return s.str();
}

std::string data_line(const DATAPROGRAM_STRUCTURE &d) {
    char text[160];
    std::snprintf(text, sizeof text, "%5u  Data  pid %s  %s  service %u  pmt %s", d.DataNumber,
                  hex_pid(d.DataPID).c_str(), encapsulation_name(d.Encapsulation), d.pgnumber,
                  hex_pid(d.PmtPID).c_str());
    return text;
}

std::string transponder_line(const TR_STRUCTURE &t) {
    char text[128];
    std::snprintf(text, sizeof text, "Transponder %u: %u.%03u MHz %s %u kSym/s, transport stream %u",
                  t.TransponderNumber, t.DownlinkFrequency / 1000, t.DownlinkFrequency % 1000,
                  polarization_name(t.SignalType), t.SymbolRate, t.TransportID);
    return text;
}

std::string lnb_line(const LNB_STRUCTURE &l) {
    std::ostringstream s;
    s << "LNB: \"" << field_text(l.SatelliteName) << "\" ";
    if (l.LocalOscillator == 0) {
        s << "universal";
    } else {
        char osc[48];
        std::snprintf(osc, sizeof osc, "oscillator %u.%03u MHz %s band", l.LocalOscillator / 1000,
                      l.LocalOscillator % 1000, l.SwitchOnOff == LNB_HIGH ? "high" : "low");
        s << osc;
    }
    s << ", power " << (l.LNBPower == LNB_POWER_ON ? "on" : "off") << ", tone burst "
      << (l.ToneBurst == 1 ? "A" : l.ToneBurst == 2 ? "B" : "none") << ", DiSEqC port " << unsigned(l.DiseqcPort);
    return s.str();
}

} // namespace cli
