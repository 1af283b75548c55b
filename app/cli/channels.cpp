// The channel file and favorites file subcommands (no card needed).
#include <iostream>

#include "commands.h"
#include "common.h"
#include "database.h"

namespace cli {
namespace {

using nlohmann::json;

// A transponder number that exists in the loaded database.
u32 existing_transponder(const std::string &text, const std::string &path) {
    const u32 number = parse_number(text, 1, 0xFFFFFFFF, "transponder number");
    if (number > Varo_GetNumOfTransponder())
        fail(exit_failure, "no transponder " + text + " in " + path);
    return number;
}

void report_added(const char *what, u32 number, const std::string &path) {
    if (global().json) print_json({{"added", what}, {"number", number}, {"file", path}});
    else std::cout << "Added " << what << ' ' << number << " to " << path << '\n';
}

} // namespace

int run_channels_show(const std::string &path) {
    load_channels(path, false);
    LNB_STRUCTURE lnb{};
    Varo_GetSatelliteInformation(&lnb);
    const auto db = database();
    if (global().json) {
        json transponders = json::array();
        for (const auto &t : db) {
            json programs = json::array(), data = json::array();
            for (const auto &p : t.programs) programs.push_back(program_json(p));
            for (const auto &d : t.data) data.push_back(data_json(d));
            json j = transponder_json(t.record);
            j["programs"] = programs;
            j["data_channels"] = data;
            transponders.push_back(j);
        }
        print_json({{"lnb", lnb_json(lnb)}, {"transponders", transponders}});
        return exit_ok;
    }
    std::cout << lnb_line(lnb) << '\n';
    if (db.empty()) std::cout << "No transponders\n";
    for (const auto &t : db) {
        std::cout << transponder_line(t.record) << '\n';
        for (const auto &p : t.programs) std::cout << program_line(p) << '\n';
        for (const auto &d : t.data) std::cout << data_line(d) << '\n';
    }
    return exit_ok;
}

int run_channels_add_transponder(const std::string &path, const TransponderFields &f) {
    TR_STRUCTURE t{};
    t.DownlinkFrequency = parse_mhz(f.frequency, 10000, 13000, "frequency");
    t.SymbolRate = parse_number(f.symbol_rate, 1000, 30000, "symbol rate");
    t.SignalType = parse_polarization(f.polarization);
    t.TransportID = static_cast<u16>(parse_number(f.transport_id, 0, 0xFFFF, "transport stream id"));
    load_channels(path, true);
    if (find_transponder(t.DownlinkFrequency, t.SymbolRate, t.SignalType) != 0)
        fail(exit_failure, path + " holds that transponder already");
    if (Varo_AddTransponder(&t) != 0) fail(exit_failure, "Varo_AddTransponder failed (the file holds 100 transponders)");
    save_channels(path);
    report_added("transponder", t.TransponderNumber, path);
    return exit_ok;
}

int run_channels_add_program(const std::string &path, const ProgramFields &f) {
    TVPROGRAM_STRUCTURE p{};
    if (f.name.size() > sizeof p.ProgramName) usage_error("a program name holds at most 31 bytes");
    set_field(p.ProgramName, f.name);
    p.VideoPID = parse_pid(f.video_pid);
    if (f.audio_pids.size() > 6) usage_error("a program has at most 6 audio PIDs");
    for (const auto &a : f.audio_pids) p.AudioPID[p.AudioPIDCount++] = parse_pid(a);
    p.PcrPID = f.pcr_pid.empty() ? p.VideoPID : parse_pid(f.pcr_pid);
    p.TTxtPID = parse_pid(f.teletext_pid);
    p.pgnumber = static_cast<u16>(parse_number(f.service_id, 0, 0xFFFF, "service id"));
    p.PmtPID = parse_pid(f.pmt_pid);
    p.Scrambled = f.scrambled ? 1 : 0;
    p.TVorRadio = f.radio ? 0 : 1;
    if (!f.radio && p.VideoPID == 0) usage_error("a TV program needs --video-pid (or say --radio)");
    p.ManualAdd = 1;
    load_channels(path, false);
    const u32 number = existing_transponder(f.transponder, path);
    if (Varo_GetNumOfProgram(number) >= max_entries)
        fail(exit_failure, "transponder " + f.transponder + " holds 99 programs already");
    if (Varo_AddProgram(number, &p) != 0) fail(exit_failure, "Varo_AddProgram failed");
    save_channels(path);
    report_added("program", p.ProgramNumber, path);
    return exit_ok;
}

int run_channels_add_data(const std::string &path, const DataFields &f) {
    DATAPROGRAM_STRUCTURE d{};
    d.DataPID = parse_pid(f.pid);
    d.Encapsulation = parse_encapsulation(f.encapsulation);
    d.pgnumber = static_cast<u16>(parse_number(f.service_id, 0, 0xFFFF, "service id"));
    d.PmtPID = parse_pid(f.pmt_pid);
    d.ManualAdd = 1;
    load_channels(path, false);
    const u32 number = existing_transponder(f.transponder, path);
    if (Varo_GetNumOfData(number) >= max_entries)
        fail(exit_failure, "transponder " + f.transponder + " holds 99 data channels already");
    if (Varo_AddData(number, &d) != 0) fail(exit_failure, "Varo_AddData failed");
    save_channels(path);
    report_added("data channel", d.DataNumber, path);
    return exit_ok;
}

int run_channels_remove(const std::string &path, const std::string &kind, const std::string &text) {
    load_channels(path, false);
    u32 number = 0;
    if (kind == "transponder") {
        number = existing_transponder(text, path);
        if (Varo_DeleteTransponder(number) != 0) fail(exit_failure, "Varo_DeleteTransponder failed");
    } else if (kind == "program") {
        TVPROGRAM_STRUCTURE p{};
        p.ProgramNumber = parse_number(text, 101, 0xFFFFFFFF, "program number");
        if (!program_exists(p.ProgramNumber) || Varo_GetInfoProgram(&p) != 0) fail(exit_failure, "no program " + text + " in " + path);
        if (Varo_DeleteProgram(p) != 0) fail(exit_failure, "Varo_DeleteProgram failed");
        number = p.ProgramNumber;
    } else {
        DATAPROGRAM_STRUCTURE d{};
        d.DataNumber = parse_number(text, 101, 0xFFFFFFFF, "data channel number");
        if (!data_exists(d.DataNumber) || Varo_GetInfoData(&d) != 0) fail(exit_failure, "no data channel " + text + " in " + path);
        if (Varo_DeleteData(d) != 0) fail(exit_failure, "Varo_DeleteData failed");
        number = d.DataNumber;
    }
    save_channels(path);
    if (global().json) print_json({{"removed", kind}, {"number", number}, {"file", path}});
    else std::cout << "Removed " << kind << ' ' << text << " from " << path << " (the entries after it moved up)\n";
    return exit_ok;
}

// ---- favorites ----------------------------------------------------------------------------

int run_favorites_show(const std::string &path) {
    load_favorites(path, false);
    const u32 n = Varo_GetNumOfFavorite();
    json list = json::array();
    for (u32 i = 1; i <= n; ++i) {
        FAVORITE_STRUCTURE f{};
        if (Varo_GetFavoriteInfo(i, &f) != 0) fail(exit_failure, "Varo_GetFavoriteInfo failed");
        if (global().json) {
            list.push_back({{"position", i}, {"lnb", lnb_json(f.LnbInfo)}, {"transponder", transponder_json(f.TrInfo)},
                            {"program", program_json(f.TvInfo)}});
        } else {
            std::cout << i << ". " << transponder_line(f.TrInfo) << "; " << lnb_line(f.LnbInfo) << "\n   "
                      << program_line(f.TvInfo) << '\n';
        }
    }
    if (global().json) print_json({{"favorites", list}});
    else if (n == 0) std::cout << "No favorites\n";
    return exit_ok;
}

int run_favorites_add(const std::string &path, const std::string &channels, const std::string &number) {
    const u32 program_number = parse_number(number, 101, 0xFFFFFFFF, "program number");
    load_favorites(path, true);
    load_channels(channels, false);
    FAVORITE_STRUCTURE f{};
    Varo_GetSatelliteInformation(&f.LnbInfo);
    f.TvInfo.ProgramNumber = program_number;
    if (!program_exists(program_number) || Varo_GetInfoProgram(&f.TvInfo) != 0 || Varo_GetInfoTransponder(program_number / 100, &f.TrInfo) != 0)
        fail(exit_failure, "no program " + number + " in " + channels);
    if (Varo_AddFavorite(&f) != 0) fail(exit_failure, "Varo_AddFavorite failed");
    save_favorites(path);
    const u32 position = Varo_GetNumOfFavorite();
    if (global().json) print_json({{"added", "favorite"}, {"position", position}, {"file", path}});
    else std::cout << "Added favorite " << position << " \"" << field_text(f.TvInfo.ProgramName) << "\" to " << path
                   << '\n';
    return exit_ok;
}

int run_favorites_remove(const std::string &path, const std::string &text) {
    load_favorites(path, false);
    const u32 n = Varo_GetNumOfFavorite();
    const u32 position = parse_number(text, 1, 0xFFFFFFFF, "position");
    if (position > n) fail(exit_failure, "no favorite " + text + " in " + path + " (it holds " + std::to_string(n) + ")");
    // Deletion goes by identity, which several entries may share: rebuild the
    // list without the one at that position so that exactly it goes.
    std::vector<FAVORITE_STRUCTURE> all(n);
    for (u32 i = 1; i <= n; ++i)
        if (Varo_GetFavoriteInfo(i, &all[i - 1]) != 0) fail(exit_failure, "Varo_GetFavoriteInfo failed");
    for (const auto &f : all)
        if (Varo_DeleteFavorite(f) != 0) fail(exit_failure, "Varo_DeleteFavorite failed");
    for (u32 i = 1; i <= n; ++i)
        if (i != position && Varo_AddFavorite(&all[i - 1]) != 0) fail(exit_failure, "Varo_AddFavorite failed");
    save_favorites(path);
    if (global().json) print_json({{"removed", "favorite"}, {"position", position}, {"file", path}});
    else std::cout << "Removed favorite " << position << " from " << path << '\n';
    return exit_ok;
}

} // namespace cli
