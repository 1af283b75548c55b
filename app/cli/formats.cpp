// Conversion between the channel file and the channel formats of the Linux DVB
// tools (dvbv5, zap, VDR), through libdvbv5's own readers and writers.
#include <libdvbv5/dvb-file.h>
#include <libdvbv5/dvb-v5-std.h>

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "commands.h"
#include "common.h"
#include "database.h"

namespace cli {
namespace {

using nlohmann::json;

struct FileFree {
    void operator()(dvb_file *f) const { dvb_file_free(f); }
};
using DvbFile = std::unique_ptr<dvb_file, FileFree>;

dvb_file_formats format_of(const std::string &name, bool for_reading) {
    if (name == "dvbv5") return FILE_DVBV5;
    if (name == "zap") return FILE_ZAP;
    if (name == "vdr" && !for_reading) return FILE_VDR;
    usage_error("unknown format \"" + name + "\" (" + (for_reading ? "dvbv5 or zap" : "dvbv5, zap or vdr") + ")");
}

// Stream types of the data channels in a dvbv5 file, by encapsulation code.
unsigned stream_type_of(unsigned encapsulation) {
    switch (encapsulation) {
    case 3: return 0x0D; // DSM-CC sections: multiprotocol encapsulation
    case 4: return 0x0B; // DSM-CC: data carousel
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
    dvb_store_entry_prop(e, DTV_DELIVERY_SYSTEM, SYS_DVBS);
    dvb_store_entry_prop(e, DTV_FREQUENCY, t.DownlinkFrequency);
    // libdvbv5's zap reader multiplies the symbol rate by 1000 and its writer
    // writes it as stored: kSym/s there, symbols/s everywhere else.
    dvb_store_entry_prop(e, DTV_SYMBOL_RATE, format == FILE_ZAP ? t.SymbolRate : t.SymbolRate * 1000);
    dvb_store_entry_prop(e, DTV_POLARIZATION, t.SignalType == SIGNAL_VERTICAL ? POLARIZATION_V : POLARIZATION_H);
    dvb_store_entry_prop(e, DTV_INNER_FEC, FEC_AUTO);
    dvb_store_entry_prop(e, DTV_MODULATION, QPSK);
    dvb_store_entry_prop(e, DTV_INVERSION, INVERSION_AUTO);
    return e;
}

std::string entry_name(const dvb_entry &e, unsigned index) {
    std::string name;
    if (e.channel) {
        name.append(1, '"').append(e.channel).append(1, '"');
    } else {
        name.append("entry ").append(std::to_string(index));
    }
    return name;
}

} // namespace

int run_channels_export(const std::string &path, const std::string &out, const std::string &format_name) {
    const dvb_file_formats format = format_of(format_name, false);
    load_channels(path, false);
    LNB_STRUCTURE lnb{};
    Varo_GetSatelliteInformation(&lnb);
    const auto db = database();

    DvbFile file(static_cast<dvb_file *>(std::calloc(1, sizeof(dvb_file))));
    if (!file) fail(exit_failure, "out of memory");
    dvb_entry **tail = &file->first_entry;
    unsigned programs = 0, data = 0, left_out = 0;
    for (const auto &t : db) {
        for (const auto &p : t.programs) {
            dvb_entry *e = append(*file, tail, t.record, lnb, format);
            std::string name = field_text(p.ProgramName);
            e->channel = copy_text(name.empty() ? "Program " + std::to_string(p.ProgramNumber) : name);
            e->service_id = p.pgnumber;
            if (p.TVorRadio && p.VideoPID) {
                e->video_pid = copy_array(&p.VideoPID, 1);
                e->video_pid_len = 1;
            }
            const unsigned audio = p.AudioPIDCount < 6 ? p.AudioPIDCount : 6;
            e->audio_pid = copy_array(p.AudioPID, audio);
            e->audio_pid_len = audio;
            ++programs;
        }
        for (const auto &d : t.data) {
            if (format != FILE_DVBV5) {
                ++left_out;
                continue;
            }
            dvb_entry *e = append(*file, tail, t.record, lnb, format);
            e->channel = copy_text("Data " + hex_pid(d.DataPID));
            e->service_id = d.pgnumber;
            const dvb_elementary_pid pid{static_cast<uint8_t>(stream_type_of(d.Encapsulation)), d.DataPID};
            e->other_el_pid = copy_array(&pid, 1);
            e->other_el_pid_len = 1;
            ++data;
        }
    }

    TempFile temp(out);
    if (dvb_write_file_format(temp.path().c_str(), file.get(), SYS_DVBS, format) != 0)
        fail(exit_failure, "dvb_write_file_format failed for " + out);
    temp.commit();
    if (global().json) {
        print_json({{"file", out}, {"format", format_name}, {"programs", programs}, {"data_channels", data},
                    {"left_out", left_out}});
    } else {
        std::cout << "Wrote " << programs << " programs";
        if (format == FILE_DVBV5) std::cout << " and " << data << " data channels";
        std::cout << " to " << out << " (" << format_name << ")\n";
        if (left_out) std::cout << left_out << " data channels left out: the " << format_name << " format has no place for them\n";
    }
    return exit_ok;
}

int run_channels_import(const std::string &in, const std::string &path, const std::string &format_name,
                        const std::string &polarization) {
    const dvb_file_formats format = format_of(format_name, true);
    const SIGNAL_TYPE fallback = polarization.empty() ? SIGNAL_LIMIT : parse_polarization(polarization);
    if (!file_exists(in)) fail(exit_failure, "cannot open " + in + ": " + std::strerror(ENOENT));
    DvbFile file(dvb_read_file_format(in.c_str(), SYS_DVBS, format));
    if (!file) fail(exit_failure, in + " is not a " + format_name + " channel file libdvbv5 can read");
    load_channels(path, true);

    unsigned programs = 0, data = 0, skipped = 0, index = 0;
    for (dvb_entry *e = file->first_entry; e; e = e->next) {
        ++index;
        const std::string name = entry_name(*e, index);
        uint32_t delsys = SYS_DVBS, frequency = 0, symbol_rate = 0, pol = POLARIZATION_OFF;
        dvb_retrieve_entry_prop(e, DTV_DELIVERY_SYSTEM, &delsys);
        if (delsys != SYS_DVBS && delsys != SYS_DVBS2) {
            ++skipped; // not a satellite channel: nothing this card can receive
            continue;
        }
        if (dvb_retrieve_entry_prop(e, DTV_FREQUENCY, &frequency) != 0 ||
            dvb_retrieve_entry_prop(e, DTV_SYMBOL_RATE, &symbol_rate) != 0)
            fail(exit_failure, in + ": " + name + " has no frequency or symbol rate; nothing imported");
        if (frequency < 1'000'000) frequency *= 1000; // MHz, as szap files write it
        dvb_retrieve_entry_prop(e, DTV_POLARIZATION, &pol);
        TR_STRUCTURE t{};
        t.DownlinkFrequency = frequency;
        t.SymbolRate = (symbol_rate + 500) / 1000;
        t.TransportID = e->transport_id;
        if (pol == POLARIZATION_H || pol == POLARIZATION_L) t.SignalType = SIGNAL_HORIZONTAL;
        else if (pol == POLARIZATION_V || pol == POLARIZATION_R) t.SignalType = SIGNAL_VERTICAL;
        else if (fallback != SIGNAL_LIMIT) t.SignalType = fallback;
        else
            fail(exit_failure, in + ": " + name + " carries no polarization as libdvbv5 reads it; give --polarization H|V");
        if (t.DownlinkFrequency < 10'000'000 || t.DownlinkFrequency > 13'000'000 || t.SymbolRate < 1000 ||
            t.SymbolRate > 30000)
            fail(exit_failure, in + ": " + name + " is out of range (" + std::to_string(frequency) + " kHz, " +
                                   std::to_string(symbol_rate) + " sym/s); nothing imported");

        u32 number = find_transponder(t.DownlinkFrequency, t.SymbolRate, t.SignalType);
        if (number == 0) {
            if (Varo_AddTransponder(&t) != 0) fail(exit_failure, "Varo_AddTransponder failed (100 transponders?)");
            number = t.TransponderNumber;
        }
        const Transponder existing = transponder_entries(number);

        if (e->video_pid_len > 0 || e->audio_pid_len > 0) {
            bool known = false;
            for (const auto &q : existing.programs) known = known || q.pgnumber == e->service_id;
            if (known) {
                ++skipped;
            } else {
                TVPROGRAM_STRUCTURE p{};
                set_field(p.ProgramName, e->channel ? std::string(e->channel).substr(0, sizeof p.ProgramName) : "");
                p.pgnumber = e->service_id;
                p.VideoPID = e->video_pid_len ? e->video_pid[0] : 0;
                p.TVorRadio = p.VideoPID ? 1 : 0;
                for (unsigned a = 0; a < e->audio_pid_len && a < 6; ++a) p.AudioPID[p.AudioPIDCount++] = e->audio_pid[a];
                p.PcrPID = p.VideoPID ? p.VideoPID : p.AudioPID[0];
                p.ManualAdd = 1;
                if (Varo_GetNumOfProgram(number) >= max_entries)
                    fail(exit_failure, "transponder " + std::to_string(number) + " holds 99 programs already");
                if (Varo_AddProgram(number, &p) != 0) fail(exit_failure, "Varo_AddProgram failed");
                ++programs;
            }
        }
        for (unsigned i = 0; i < e->other_el_pid_len; ++i) {
            const dvb_elementary_pid &el = e->other_el_pid[i];
            const std::uint16_t encapsulation = encapsulation_of(el.type);
            if (encapsulation == 0) continue; // not a data stream
            bool known = false;
            for (const auto &q : existing.data) known = known || q.DataPID == el.pid;
            if (known) {
                ++skipped;
                continue;
            }
            DATAPROGRAM_STRUCTURE d{};
            d.DataPID = el.pid;
            d.Encapsulation = encapsulation;
            d.pgnumber = e->service_id;
            d.ManualAdd = 1;
            if (Varo_GetNumOfData(number) >= max_entries)
                fail(exit_failure, "transponder " + std::to_string(number) + " holds 99 data channels already");
            if (Varo_AddData(number, &d) != 0) fail(exit_failure, "Varo_AddData failed");
            ++data;
        }
    }
    save_channels(path);
    if (global().json)
        print_json({{"file", path}, {"programs", programs}, {"data_channels", data}, {"skipped", skipped}});
    else
        std::cout << "Imported " << programs << " programs and " << data << " data channels into " << path << " ("
                  << skipped << " skipped: already there or not DVB-S)\n";
    return exit_ok;
}

} // namespace cli
