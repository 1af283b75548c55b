// Conversion between the channel file and the channel formats of the Linux DVB
// tools (dvbv5, zap, VDR), through libdvbv5's own readers and writers.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string_view>
#include <vector>

#include <libdvbv5/dvb-file.h>
#include <libdvbv5/dvb-v5-std.h>

#include <rondel/unique_fd.h>

#include "core/common.h"
#include "core/registration.h"
#include "core/values.h"
#include "files/channels.h"
#include "files/database.h"
#include "files/dvbv5.h"

namespace cli {
namespace {

using nlohmann::json;

dvb_file_formats format_of(const std::string &name, bool for_reading) {
    if (name == "dvbv5") return FILE_DVBV5;
    if (name == "zap") return FILE_ZAP;
    if (name == "vdr" && !for_reading) return FILE_VDR;
    usage_error("unknown format \"" + name + "\" (" + (for_reading ? "dvbv5 or zap" : "dvbv5, zap or vdr") + ")");
}

// Stream types of the data channels in a dvbv5 file, by encapsulation code.
unsigned stream_type_of(unsigned encapsulation) {
    switch (encapsulation) {
    case 3: return 0x0D;  // DSM-CC sections: multiprotocol encapsulation
    case 4: return 0x0B;  // DSM-CC: data carousel
    default: return 0x06; // PES private data: piping, streaming, Sagem
    }
}

std::uint16_t encapsulation_of(unsigned stream_type) {
    switch (stream_type) {
    case 0x05:
    case 0x0D: return 3;
    case 0x0B: return 4;
    case 0x06: return 5;
    default: return 0;
    }
}

template <class T>
T *copy_array(const T *items, std::size_t n) {
    if (n == 0) return nullptr;
    auto *out = static_cast<T *>(std::calloc(n, sizeof(T)));
    if (out == nullptr) fail(exit_failure, "out of memory");
    std::memcpy(out, items, n * sizeof(T));
    return out;
}

char *copy_text(const std::string &text) {
    char *out = strdup(text.c_str());
    if (out == nullptr) fail(exit_failure, "out of memory");
    return out;
}

// A new entry at the end of the file's list, tuned to transponder t.
dvb_entry *append(dvb_file &file, dvb_entry **&tail, const TR_STRUCTURE &t, const LNB_STRUCTURE &lnb,
                  dvb_file_formats format) {
    auto *e = static_cast<dvb_entry *>(std::calloc(1, sizeof(dvb_entry)));
    if (e == nullptr) fail(exit_failure, "out of memory");
    *tail = e;
    tail = &e->next;
    ++file.n_entries;
    e->sat_number = -1;
    e->transport_id = t.TransportID;
    if (lnb.LocalOscillator == 0 && format == FILE_DVBV5) e->lnb = copy_text("UNIVERSAL");
    dvbv5().store_entry_prop(e, DTV_DELIVERY_SYSTEM, SYS_DVBS);
    dvbv5().store_entry_prop(e, DTV_FREQUENCY, t.DownlinkFrequency);
    // libdvbv5's zap reader multiplies the symbol rate by 1000 and its writer
    // writes it as stored: kSym/s there, symbols/s everywhere else.
    dvbv5().store_entry_prop(e, DTV_SYMBOL_RATE, format == FILE_ZAP ? t.SymbolRate : t.SymbolRate * 1000);
    dvbv5().store_entry_prop(e, DTV_POLARIZATION, t.SignalType == SIGNAL_VERTICAL ? POLARIZATION_V : POLARIZATION_H);
    dvbv5().store_entry_prop(e, DTV_INNER_FEC, FEC_AUTO);
    dvbv5().store_entry_prop(e, DTV_MODULATION, QPSK);
    dvbv5().store_entry_prop(e, DTV_INVERSION, INVERSION_AUTO);
    return e;
}

std::string entry_name(const dvb_entry &e, unsigned index) {
    std::string name;
    if (e.channel) {
        // The name goes into a one-line message: control bytes (a line end
        // kept from an unclosed "[") are shown escaped.
        name.append(1, '"');
        for (const char *c = e.channel; *c != '\0'; ++c) {
            const auto byte = static_cast<unsigned char>(*c);
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                name.append(escaped);
            } else {
                name.append(1, *c);
            }
        }
        name.append(1, '"');
    } else {
        name.append("entry ").append(std::to_string(index));
    }
    return name;
}

// The channel file's programs (and, for dvbv5, data channels) as libdvbv5's entries.
struct Exported {
    DvbFile file;
    unsigned programs = 0, data = 0, left_out = 0;
};

void export_program(Exported &x, dvb_entry **&tail, const Transponder &t, const TVPROGRAM_STRUCTURE &p,
                    const LNB_STRUCTURE &lnb, dvb_file_formats format) {
    dvb_entry *e = append(*x.file, tail, t.record, lnb, format);
    const std::string name = field_text(p.ProgramName);
    e->channel = copy_text(name.empty() ? "Program " + std::to_string(p.ProgramNumber) : name);
    e->service_id = p.pgnumber;
    if (p.TVorRadio && p.VideoPID) {
        e->video_pid = copy_array(&p.VideoPID, 1);
        e->video_pid_len = 1;
    }
    const unsigned audio = p.AudioPIDCount < 6 ? p.AudioPIDCount : 6;
    e->audio_pid = copy_array(p.AudioPID, audio);
    e->audio_pid_len = audio;
    ++x.programs;
}

void export_data(Exported &x, dvb_entry **&tail, const Transponder &t, const DATAPROGRAM_STRUCTURE &d,
                 const LNB_STRUCTURE &lnb, dvb_file_formats format) {
    if (format != FILE_DVBV5) {
        ++x.left_out;
        return;
    }
    dvb_entry *e = append(*x.file, tail, t.record, lnb, format);
    e->channel = copy_text("Data " + hex_pid(d.DataPID));
    e->service_id = d.pgnumber;
    const dvb_elementary_pid pid{static_cast<uint8_t>(stream_type_of(d.Encapsulation)), d.DataPID};
    e->other_el_pid = copy_array(&pid, 1);
    e->other_el_pid_len = 1;
    ++x.data;
}

Exported export_database(const LNB_STRUCTURE &lnb, dvb_file_formats format) {
    Exported x;
    x.file.reset(static_cast<dvb_file *>(std::calloc(1, sizeof(dvb_file))));
    if (!x.file) fail(exit_failure, "out of memory");
    dvb_entry **tail = &x.file->first_entry;
    for (const auto &t : database()) {
        for (const auto &p : t.programs) export_program(x, tail, t, p, lnb, format);
        for (const auto &d : t.data) export_data(x, tail, t, d, lnb, format);
    }
    return x;
}

// The transponder of a DVB-S entry; ends the import when it lacks a value.
TR_STRUCTURE entry_transponder(dvb_entry *e, const std::string &where, SIGNAL_TYPE fallback) {
    uint32_t frequency = 0, symbol_rate = 0, pol = POLARIZATION_OFF;
    if (dvbv5().retrieve_entry_prop(e, DTV_FREQUENCY, &frequency) != 0 ||
        dvbv5().retrieve_entry_prop(e, DTV_SYMBOL_RATE, &symbol_rate) != 0)
        fail(exit_failure, where + " has no frequency or symbol rate; nothing imported");
    if (frequency < 1'000'000) frequency *= 1000; // MHz, as szap files write it
    dvbv5().retrieve_entry_prop(e, DTV_POLARIZATION, &pol);
    TR_STRUCTURE t{};
    t.DownlinkFrequency = frequency;
    t.SymbolRate = (symbol_rate + 500) / 1000;
    t.TransportID = e->transport_id;
    if (pol == POLARIZATION_H || pol == POLARIZATION_L) t.SignalType = SIGNAL_HORIZONTAL;
    else if (pol == POLARIZATION_V || pol == POLARIZATION_R) t.SignalType = SIGNAL_VERTICAL;
    else if (fallback != SIGNAL_LIMIT) t.SignalType = fallback;
    else fail(exit_failure, where + " carries no polarization as libdvbv5 reads it; give --polarization H|V");
    if (t.DownlinkFrequency < 10'000'000 || t.DownlinkFrequency > 13'000'000 || t.SymbolRate < 1000 ||
        t.SymbolRate > 30000)
        fail(exit_failure, where + " is out of range (" + std::to_string(frequency) + " kHz, " +
                               std::to_string(symbol_rate) + " sym/s); nothing imported");
    return t;
}

struct Imported {
    unsigned programs = 0, data = 0, skipped = 0;
};

// libdvbv5 reads a PID as any 16-bit number; the card takes 13 bits.
void check_pids(const dvb_entry &e, const std::string &where) {
    auto check = [&](unsigned pid) {
        if (pid > 0x1FFF)
            fail(exit_failure, where + " has PID " + std::to_string(pid) + ", above 8191; nothing imported");
    };
    for (unsigned i = 0; i < e.video_pid_len; ++i) check(e.video_pid[i]);
    for (unsigned i = 0; i < e.audio_pid_len; ++i) check(e.audio_pid[i]);
    for (unsigned i = 0; i < e.other_el_pid_len; ++i)
        if (encapsulation_of(e.other_el_pid[i].type) != 0) check(e.other_el_pid[i].pid);
}

// The entry's program and data streams under transponder `number`.
void import_streams(const dvb_entry &e, u32 number, Imported &counts) {
    if (e.video_pid_len > 0 || e.audio_pid_len > 0) {
        TVPROGRAM_STRUCTURE p{};
        set_field(p.ProgramName, e.channel ? std::string(e.channel).substr(0, sizeof p.ProgramName) : "");
        p.pgnumber = e.service_id;
        p.VideoPID = e.video_pid_len ? e.video_pid[0] : 0;
        p.TVorRadio = p.VideoPID ? 1 : 0;
        for (unsigned a = 0; a < e.audio_pid_len && a < 6; ++a) p.AudioPID[p.AudioPIDCount++] = e.audio_pid[a];
        p.PcrPID = p.VideoPID ? p.VideoPID : p.AudioPID[0];
        p.ManualAdd = 1;
        ++(add_entry(number, p, true) ? counts.programs : counts.skipped);
    }
    for (unsigned i = 0; i < e.other_el_pid_len; ++i) {
        const dvb_elementary_pid &el = e.other_el_pid[i];
        const std::uint16_t encapsulation = encapsulation_of(el.type);
        if (encapsulation == 0) continue; // not a data stream
        DATAPROGRAM_STRUCTURE d{};
        d.DataPID = el.pid;
        d.Encapsulation = encapsulation;
        d.pgnumber = e.service_id;
        d.ManualAdd = 1;
        ++(add_entry(number, d, true) ? counts.data : counts.skipped);
    }
}

// A file of our own under $TMPDIR, removed when done: libdvbv5 reads and
// writes files by name, and `-` stands for standard input or output.
class ScratchFile {
  public:
    ScratchFile() {
        const char *dir = std::getenv("TMPDIR");
        std::string pattern = std::string(dir && *dir ? dir : "/tmp") + "/varo-channels.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        fd_.reset(mkostemp(name.data(), O_CLOEXEC));
        if (!fd_.valid())
            fail(exit_failure,
                 "cannot create a file in " + pattern.substr(0, pattern.rfind('/')) + ": " + std::strerror(errno));
        path_ = name.data();
    }
    ~ScratchFile() { ::unlink(path_.c_str()); }
    ScratchFile(const ScratchFile &) = delete;
    ScratchFile &operator=(const ScratchFile &) = delete;
    const std::string &path() const { return path_; }
    int fd() const { return fd_.get(); }

  private:
    rondel::unique_fd fd_;
    std::string path_;
};

// Copies everything from one descriptor to another; what names the stream in a failure.
void copy_stream(int from, int to, const std::string &what) {
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(from, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail(exit_failure, "cannot read " + what + ": " + std::strerror(errno));
        if (n == 0) return;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer + done, std::size_t(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) fail(exit_failure, "cannot write " + what + ": " + std::strerror(errno));
            done += w;
        }
    }
}

} // namespace

namespace {

// The keys whose value libdvbv5's dvbv5 reader looks up among names, ending
// the read with "value V is invalid for K" when none matches: the properties
// that have names (MODULATION, INNER_FEC, ...), POLARIZATION and COUNTRY.
bool names_its_values(std::string_view key) {
    const auto same = [key](std::string_view name) {
        return name.size() == key.size() && std::equal(name.begin(), name.end(), key.begin(), [](char a, char b) {
                   const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
                   return lower(a) == lower(b);
               });
    };
    if (same("POLARIZATION") || same("COUNTRY")) return true;
    const Dvbv5 &library = dvbv5();
    const auto &names = *library.v5_names;
    for (std::size_t cmd = 0; cmd < std::size(names); ++cmd) {
        if (names[cmd] == nullptr || !same(names[cmd])) continue;
        const char *const *values = library.attr_names(int(cmd));
        return values != nullptr && *values != nullptr; // the first match is the one libdvbv5 takes
    }
    return false;
}

} // namespace

// libdvbv5's dvbv5 reader (Debian 1.22) writes "value V is invalid for K"
// with sprintf into an 80-byte buffer on its stack: a key and value longer
// than 57 bytes together overrun it and the process aborts. The line is
// measured here as the reader cuts it, byte for byte:
//  - a line ends at a line feed or, as a C string, at its first NUL;
//  - blanks (spaces and tabs) before the key are skipped; a line then empty or
//    starting with '#' or BEL is skipped, one starting with '[' opens an entry;
//  - the key runs from the first byte that is not '=' to the next '='; its
//    last byte is dropped, then the blanks before it (so "KEY =" gives KEY
//    and "KEY=" gives KE);
//  - the value is the rest of the line, blanks before it skipped and nothing
//    after it: carriage returns, form feeds, trailing blanks and bytes above
//    0x7F count.
// The reader stops at the first line it cannot take (a key and value before
// any entry, no key, no value, "[" with no name): nothing after it is read.
void refuse_values_libdvbv5_overruns(const std::string &path, const std::string &shown, int status,
                                     const std::string &consequence) {
    constexpr std::size_t message_buffer = 80;
    constexpr std::size_t message_text = std::string_view("value  is invalid for ").size() + 1; // and its NUL
    std::ifstream in(path, std::ios::binary);
    if (!in) fail(exit_failure, "cannot open " + shown + ": " + std::strerror(errno));
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    bool in_entry = false;
    unsigned number = 0;
    for (std::string read; std::getline(in, read);) {
        ++number;
        std::string_view line(read.data(), std::min(read.find('\0'), read.size()));
        const bool line_feed = line.size() == read.size() && !in.eof(); // still part of the C string
        while (!line.empty() && blank(line.front())) line.remove_prefix(1);
        if (line.empty() || line.front() == '#' || line.front() == '\a') continue;
        if (line.front() == '[') {
            if (!line_feed && line.find_first_not_of(']', 1) == std::string_view::npos) return;
            in_entry = true;
            continue;
        }
        const std::size_t key_at = line.find_first_not_of('=');
        const std::size_t equals = key_at == std::string_view::npos ? key_at : line.find('=', key_at);
        if (!in_entry || equals == std::string_view::npos || equals + 1 == line.size()) return;
        std::string_view key = line.substr(key_at, equals - key_at);
        key.remove_suffix(1);
        while (!key.empty() && blank(key.back())) key.remove_suffix(1);
        std::string_view value = line.substr(equals + 1);
        while (!value.empty() && blank(value.front())) value.remove_prefix(1);
        if (message_text + key.size() + value.size() > message_buffer && names_its_values(key))
            fail(status, shown + " line " + std::to_string(number) + ": a value of " + std::to_string(value.size()) +
                             " bytes for " + std::string(key) +
                             " is not a dvbv5 value (libdvbv5 would overrun its buffer); " + consequence);
    }
}

int run_channels_export(const std::string &path, const std::string &out, const std::string &format_name) {
    const dvb_file_formats format = format_of(format_name, false);
    load_channels(path, false);
    LNB_STRUCTURE lnb{};
    Varo_GetSatelliteInformation(&lnb);
    const Exported x = export_database(lnb, format);

    const bool to_stdout = out == "-";
    if (to_stdout) {
        ScratchFile scratch;
        if (dvbv5().write_file_format(scratch.path().c_str(), x.file.get(), SYS_DVBS, format) != 0)
            fail(exit_failure, "dvb_write_file_format failed for standard output");
        copy_stream(scratch.fd(), STDOUT_FILENO, "standard output");
    } else {
        TempFile temp(out);
        if (dvbv5().write_file_format(temp.path().c_str(), x.file.get(), SYS_DVBS, format) != 0)
            fail(exit_failure, "dvb_write_file_format failed for " + out);
        temp.commit();
    }
    std::string text = "Wrote " + std::to_string(x.programs) + " programs";
    if (format == FILE_DVBV5) text += " and " + std::to_string(x.data) + " data channels";
    text += " to " + out + " (" + format_name + ")\n";
    if (x.left_out)
        text += std::to_string(x.left_out) + " data channels left out: the " + format_name +
                " format has no place for them\n";
    const json report = {{"file", out},
                         {"format", format_name},
                         {"programs", x.programs},
                         {"data_channels", x.data},
                         {"left_out", x.left_out}};
    // Standard output holds the channels: the report goes to standard error.
    if (!to_stdout) print_result(report, text);
    else std::cerr << (global().json ? report.dump() + "\n" : text) << std::flush;
    return exit_ok;
}

int run_channels_import(const std::string &in, const std::string &path, const std::string &format_name,
                        const std::string &polarization) {
    const dvb_file_formats format = format_of(format_name, true);
    const SIGNAL_TYPE fallback = polarization.empty() ? SIGNAL_LIMIT : parse_polarization(polarization);
    std::unique_ptr<ScratchFile> input;
    if (in == "-") {
        input = std::make_unique<ScratchFile>();
        copy_stream(STDIN_FILENO, input->fd(), "standard input");
    } else if (!file_exists(in)) {
        fail(exit_failure, "cannot open " + in + ": " + std::strerror(ENOENT));
    }
    const std::string read_from = input ? input->path() : in;
    const std::string shown = input ? "standard input" : in;
    if (format == FILE_DVBV5) refuse_values_libdvbv5_overruns(read_from, shown, exit_data, "nothing imported");
    const DvbFile file = read_dvb_file(read_from, shown, SYS_DVBS, format, "nothing imported");
    if (!file) fail(exit_failure, shown + " is not a " + format_name + " channel file libdvbv5 can read");
    const FileLock lock(path);
    load_channels(path, true);

    Imported counts;
    unsigned index = 0;
    for (dvb_entry *e = file->first_entry; e; e = e->next) {
        ++index;
        uint32_t delsys = SYS_DVBS;
        dvbv5().retrieve_entry_prop(e, DTV_DELIVERY_SYSTEM, &delsys);
        if (delsys != SYS_DVBS && delsys != SYS_DVBS2) {
            ++counts.skipped; // not a satellite channel: nothing this card can receive
            continue;
        }
        const std::string where = shown + ": " + entry_name(*e, index);
        const TR_STRUCTURE t = entry_transponder(e, where, fallback);
        check_pids(*e, where);
        import_streams(*e, find_or_add_transponder(t), counts);
    }
    save_channels(path);
    print_result(
        {{"file", path}, {"programs", counts.programs}, {"data_channels", counts.data}, {"skipped", counts.skipped}},
        "Imported " + std::to_string(counts.programs) + " programs and " + std::to_string(counts.data) +
            " data channels into " + path + " (" + std::to_string(counts.skipped) +
            " skipped: already there or not DVB-S)\n");
    return exit_ok;
}

void register_formats(CLI::App &channels, Dispatch &dispatch) {
    auto file = std::make_shared<std::string>();
    auto other = std::make_shared<std::string>();
    auto format = std::make_shared<std::string>();
    auto polarization = std::make_shared<std::string>();
    auto *export_cmd = channels.add_subcommand("export", "write the channel file as dvbv5, zap or VDR channels");
    export_cmd->add_option("CHANNELFILE", *file, "the channel file")->required();
    export_cmd->add_option("OUTFILE", *other, "the file to write, - for standard output")->required();
    export_cmd->add_option("-F,--format", *format, "dvbv5, zap or vdr")->required();
    dispatch.on(export_cmd, [file, other, format] { return run_channels_export(*file, *other, *format); });
    auto *import_cmd = channels.add_subcommand("import", "add dvbv5 or zap channels to a channel file");
    import_cmd->add_option("INFILE", *other, "the dvbv5 or zap file, - for standard input")->required();
    import_cmd->add_option("CHANNELFILE", *file, "the channel file (created if missing)")->required();
    import_cmd->add_option("-F,--format", *format, "dvbv5 or zap")->required();
    import_cmd->add_option("-p,--polarization", *polarization,
                           "H or V for entries that carry none (libdvbv5 reads none from zap files)");
    dispatch.on(import_cmd, [file, other, format, polarization] {
        return run_channels_import(*other, *file, *format, *polarization);
    });
}

} // namespace cli
