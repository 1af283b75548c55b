// varo favorites show, add and remove: the favorites file through the
// library's favorites list (no card needed).
#include "files/favorites.h"

#include <memory>

#include "core/common.h"
#include "core/record_text.h"
#include "core/registration.h"
#include "core/values.h"
#include "files/database.h"

namespace cli {
namespace {

using nlohmann::json;

// Copies the favorites currently loaded in the library, in their order. The library counts from 1
// and the vector from 0, so favorite i lands in all[i - 1]; an empty list gives an empty vector.
// Call it after load_favorites.
std::vector<FAVORITE_STRUCTURE> favorites_list() {
    std::vector<FAVORITE_STRUCTURE> all(Varo_GetNumOfFavorite());
    for (u32 i = 1; i <= all.size(); ++i)
        if (Varo_GetFavoriteInfo(i, &all[i - 1]) != 0) fail(exit_failure, "Varo_GetFavoriteInfo failed");
    return all;
}

} // namespace

// Positions come from the order of the vector, not from a stored field, so they are the numbers
// that remove accepts for the same list.
json favorites_json(const std::vector<FAVORITE_STRUCTURE> &all) {
    json list = json::array();
    u32 position = 0;
    for (const auto &f : all) {
        // The program's own fields, with where it is received.
        json entry = program_json(f.TvInfo);
        entry["position"] = ++position;
        entry["transponder"] = transponder_json(f.TrInfo);
        entry["lnb"] = lnb_json(f.LnbInfo);
        list.push_back(entry);
    }
    return {{"favorites", list}};
}

std::string favorites_text(const std::vector<FAVORITE_STRUCTURE> &all) {
    if (all.empty()) return "No favorites\n";
    std::string text;
    u32 position = 0;
    for (const auto &f : all)
        text += std::to_string(++position) + ". " + transponder_line(f.TrInfo) + "; " + lnb_line(f.LnbInfo) + "\n   " +
                program_line(f.TvInfo) + '\n';
    return text;
}

// Passes false to load_favorites, as remove does; only add, which may create the file, passes
// true.
int run_favorites_show(const std::string &path) {
    load_favorites(path, false);
    const auto all = favorites_list();
    print_result(favorites_json(all), favorites_text(all));
    return exit_ok;
}

int run_favorites_add(const std::string &path, const std::string &channels, const std::string &number) {
    // A program number holds its transponder in the hundreds and up: 203 / 100 gives transponder
    // 2. The lowest accepted, 101, therefore belongs to transponder 1.
    const u32 program_number = parse_number(number, 101, 0xFFFFFFFF, "program number");
    // Held from before the load until the function returns, so that another varo taking the same
    // lock cannot change the file between the read and the save.
    const FileLock lock(path);
    load_favorites(path, true);
    load_channels(channels, false);
    FAVORITE_STRUCTURE f{};
    Varo_GetSatelliteInformation(&f.LnbInfo);
    f.TvInfo.ProgramNumber = program_number;
    // The number is checked for existence before the two lookups, which fill f in place;
    // Varo_GetInfoProgram finds its program by the ProgramNumber set above.
    if (!program_exists(program_number) || Varo_GetInfoProgram(&f.TvInfo) != 0 ||
        Varo_GetInfoTransponder(program_number / 100, &f.TrInfo) != 0)
        fail(exit_failure, "no program " + number + " in " + channels);
    const std::vector<FAVORITE_STRUCTURE> present = favorites_list();
    for (std::size_t i = 0; i < present.size(); ++i) {
        const FAVORITE_STRUCTURE &e = present[i];
        // The LNB settings are not compared: the same program on the same transponder counts as a
        // duplicate even if it was stored with another LNB.
        if (e.TrInfo.DownlinkFrequency == f.TrInfo.DownlinkFrequency && e.TrInfo.SymbolRate == f.TrInfo.SymbolRate &&
            e.TrInfo.SignalType == f.TrInfo.SignalType && same_program(e.TvInfo, f.TvInfo))
            fail(exit_failure, path + " holds that program already: favorite " + std::to_string(i + 1) + " \"" +
                                   field_text(e.TvInfo.ProgramName) + '"');
    }
    if (Varo_AddFavorite(&f) != 0) fail(exit_failure, "Varo_AddFavorite failed");
    save_favorites(path);
    // The new count serves as the position of the added entry, which relies on the library adding
    // at the end of its list.
    const u32 position = Varo_GetNumOfFavorite();
    print_result({{"added", "favorite"}, {"position", position}, {"file", path}},
                 "Added favorite " + std::to_string(position) + " \"" + field_text(f.TvInfo.ProgramName) + "\" to " +
                     path + '\n');
    return exit_ok;
}

int run_favorites_remove(const std::string &path, const std::string &text, const std::string &expected_name) {
    // The lower bound of 1 matters: position - 1 is an index below, and 0 would wrap around.
    const u32 position = parse_number(text, 1, 0xFFFFFFFF, "position");
    const FileLock lock(path);
    load_favorites(path, false);
    const u32 n = Varo_GetNumOfFavorite();
    if (position > n)
        fail(exit_failure, "no favorite " + text + " in " + path + " (it holds " + std::to_string(n) + ")");
    // Deletion goes by identity, which several entries may share: rebuild the
    // list without the one at that position so that exactly it goes.
    std::vector<FAVORITE_STRUCTURE> all = favorites_list();
    const std::string name = field_text(all[position - 1].TvInfo.ProgramName);
    // Checked before the first deletion. An empty expected_name turns the check off.
    if (!expected_name.empty() && name != expected_name)
        fail(exit_failure, "favorite " + text + " of " + path + " is \"" + name + "\", not \"" + expected_name +
                               "\"; nothing removed");
    // The loop walks the copy, so deleting from the library's list does not disturb it.
    for (const auto &f : all)
        if (Varo_DeleteFavorite(f) != 0) fail(exit_failure, "Varo_DeleteFavorite failed");
    // Uses the count taken before the deletions. With n = 3 and position = 2, all[0] and all[2] go
    // back in, and the old favorite 3 becomes favorite 2.
    for (u32 i = 1; i <= n; ++i)
        if (i != position && Varo_AddFavorite(&all[i - 1]) != 0) fail(exit_failure, "Varo_AddFavorite failed");
    // The file is written only once the list is rebuilt; a failure above ends the command with the
    // file as it was.
    save_favorites(path);
    print_result({{"removed", "favorite"}, {"position", position}, {"name", name}, {"file", path}},
                 "Removed favorite " + std::to_string(position) + " \"" + name + "\" from " + path + '\n');
    return exit_ok;
}

void register_favorites(CLI::App &app, Dispatch &dispatch) {
    // The options write into these strings during parsing, and the handlers read them after this
    // function has returned; the shared pointers held by the handlers keep them alive. The
    // subcommands can share them because exactly one runs.
    auto file = std::make_shared<std::string>();
    auto channels = std::make_shared<std::string>();
    auto number = std::make_shared<std::string>();
    auto *fav_cmd = app.add_subcommand("favorites", "the favorites file");
    fav_cmd->require_subcommand(1);
    auto *show = fav_cmd->add_subcommand("show", "list the favorites");
    show->add_option("FAVORITESFILE", *file, "the favorites file")->required();
    dispatch.on(show, [file] { return run_favorites_show(*file); });
    auto *add = fav_cmd->add_subcommand("add", "add a program of a channel file (file created if missing)");
    add->add_option("FAVORITESFILE", *file, "the favorites file")->required();
    add->add_option("CHANNELFILE", *channels, "the channel file holding the program")->required();
    add->add_option("NUMBER", *number, "program number")->required();
    dispatch.on(add, [file, channels, number] { return run_favorites_add(*file, *channels, *number); });
    auto *remove = fav_cmd->add_subcommand("remove", "remove the favorite at a position (1 is the first)");
    remove->add_option("FAVORITESFILE", *file, "the favorites file")->required();
    remove->add_option("POSITION", *number, "its position")->required();
    auto name = std::make_shared<std::string>();
    // Not required: when left out, name stays empty and remove goes by position alone.
    remove->add_option("--name", *name,
                       "remove it only if its program is called NAME (positions move up after a remove)");
    dispatch.on(remove, [file, number, name] { return run_favorites_remove(*file, *number, *name); });
}

} // namespace cli
