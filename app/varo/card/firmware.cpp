// varo firmware and reset: a firmware file's version, the upgrade with its
// progress bar, the board reset.
#include "card/firmware.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>

#include "card/show.h"
#include "core/common.h"
#include "core/registration.h"
#include "core/values.h"

namespace cli {
namespace {

// What the library found wrong with a file, in words.
const char *fault_text(FIRMWARE_FAULT fault) {
    // A sound and an unreadable file do not get here: check_firmware_file deals with both first.
    switch (fault) {
    case FIRMWARE_TOO_SMALL: return "too small for a header of 20 bytes and two images";
    case FIRMWARE_TABLE_OUTSIDE: return "its section table runs past the end of the image";
    case FIRMWARE_NO_SECTIONS: return "the image holds no section";
    case FIRMWARE_CONTENTS_OUTSIDE: return "its sections or stored CRC run past the end of the image";
    case FIRMWARE_CRC_MISMATCH: return "the stored CRC does not match the sections";
    default: return "unknown fault";
    }
}

// The whole file is checked before anything is printed or sent: the library's
// upgrade would look at one half only, and only after telling the card.
void check_firmware_file(const std::string &path) {
    // Opened only to learn from errno why it cannot be; the library's fault code has no such
    // detail.
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail(exit_failure, "cannot open firmware file " + path + ": " + std::strerror(errno));
    std::fclose(f);
    int bank = 0;
    const FIRMWARE_FAULT fault = Varo_CheckFirmFile(path.c_str(), &bank);
    if (fault == FIRMWARE_SOUND) return;
    if (fault == FIRMWARE_UNREADABLE) fail(exit_failure, "cannot read firmware file " + path);
    // The bank is named only when the library set one; 0 leaves it out of the message.
    const std::string where = bank == 0 ? "" : " (image for bank " + std::to_string(bank) + ")";
    fail(exit_data, path + " is not a firmware file: " + fault_text(fault) + where);
}

struct Bar {
    bool shown = false;
    // Above any percentage of a write, so the first piece counts as a change even at 0%.
    u32 last_percent = 101;
    RedrawPace pace;
};

// Multiplied in 64 bits: in 32 the product would overflow from 42,949,673 bytes on. Rounded down,
// so 100 appears only when done reaches total (999 of 1000 gives 99). A total of 0 counts as
// complete instead of dividing by zero.
u32 percent_of(u32 done, u32 total) { return total ? static_cast<u32>(std::uint64_t{done} * 100 / total) : 100; }

extern "C" void show_progress(u32 done, u32 total, void *context) {
    // The Bar that run_firmware_upgrade handed over with the callback; it carries the state from
    // one piece to the next.
    auto *bar = static_cast<Bar *>(context);
    const u32 percent = percent_of(done, total);
    // Each piece the card took is told; the bar shows it when its percentage
    // moved, at most ten times a second, and always the last piece.
    if (percent == bar->last_percent || !bar->pace.due(done == total)) return;
    // Noted only when drawn. If 6% comes too soon after 5%, last_percent stays 5 and the next
    // piece at 6% tries again.
    bar->last_percent = percent;
    bar->shown = true;
    std::fputs(progress_bar(done, total).c_str(), stderr);
    std::fflush(stderr);
}

} // namespace

std::string progress_bar(u32 done, u32 total) {
    constexpr u32 width = 40;
    const u32 percent = percent_of(done, total);
    // 37% gives 37 * 40 / 100 = 14 cells filled and 26 dots. The cap at width matters because
    // width - filled is unsigned and would wrap around below zero.
    const u32 filled = percent < 100 ? percent * width / 100 : width;
    const std::string cells = std::string(filled, '#') + std::string(width - filled, '.');
    char text[160];
    // Begins with a carriage return and has no line end, so each bar is drawn over the one before;
    // run_firmware_upgrade ends the line.
    std::snprintf(text, sizeof text, "\rwriting firmware [%s] %3u%% %u/%u bytes", cells.c_str(), percent, done, total);
    return text;
}

int run_firmware_version(const std::string &path) {
    check_firmware_file(path);
    VERSION_NUM v{};
    if (Varo_GetFirmFileVersion(path.c_str(), &v) != 0) fail(exit_failure, "Varo_GetFirmFileVersion failed");
    print_result({{"file", path}, {"firmware_version", version_text(v)}},
                 "Firmware file version: " + version_text(v) + '\n');
    return exit_ok;
}

int run_firmware_upgrade(const std::string &path) {
    // Both checks come before the card is touched: a bad file or a held card ends the command with
    // nothing written.
    check_firmware_file(path);
    check_hold();
    Bar bar;
    // Only for a terminal; in a log the redrawn bar would be a mess. Without the callback
    // bar.shown stays false and no line end is added either.
    if (on_terminal(STDERR_FILENO)) Varo_SetFirmwareProgress(show_progress, &bar);
    // Zeroed so that an older error cannot pass for the cause of a failed write.
    errno = 0;
    const int result = Varo_LoadFirmware(path.c_str());
    const int error = errno;
    // bar lives on this stack frame, so the library must lose its pointer before the function
    // returns.
    Varo_SetFirmwareProgress(nullptr, nullptr);
    if (bar.shown) std::fputs("\n", stderr);
    if (caught_signal()) std::cerr << "varo: the firmware write was not interrupted; it ran to its end\n";
    // The calls since the write may have changed errno, so the write's own value is put back right
    // before card() judges the result.
    errno = error;
    card(result, "Varo_LoadFirmware");
    print_result({{"file", path}, {"upgraded", true}},
                 "Firmware upgraded from " + path + "; reset the board (varo reset) to run it\n");
    return exit_ok;
}

int run_reset() {
    check_hold();
    call("Varo_ResetBoard", [] { return Varo_ResetBoard(); });
    // The board starts afresh: nothing it was told before can be counted on.
    record_change([](rondel::state::Record &r) {
        // Held across clear_items() so that the record keeps its owner whatever is emptied there:
        // a reset changes what the board does, not who has it.
        auto owner = r.owner;
        r.clear_items();
        r.owner = owner;
    });
    print_result({{"reset", true}}, "Board reset\n");
    return exit_ok;
}

void register_firmware(CLI::App &app, Dispatch &dispatch) {
    // Both subcommands fill the same string, as only one of them runs. The options refer to it and
    // the handlers hold the pointer, which keeps it alive after this function has returned.
    auto file = std::make_shared<std::string>();
    auto *firmware_cmd = app.add_subcommand("firmware", "firmware file version and upgrade");
    firmware_cmd->require_subcommand(1);
    auto *version_cmd = firmware_cmd->add_subcommand("version", "the version recorded in a firmware file");
    version_cmd->add_option("FILE", *file, "firmware file")->required();
    dispatch.on(version_cmd, [file] { return run_firmware_version(*file); });
    auto *upgrade_cmd = firmware_cmd->add_subcommand("upgrade", "write a firmware file to the card");
    upgrade_cmd->add_option("FILE", *file, "firmware file")->required();
    add_force_flag(*upgrade_cmd);
    dispatch.on(upgrade_cmd, [file] { return run_firmware_upgrade(*file); });
    auto *reset_cmd = app.add_subcommand("reset", "reset the board");
    add_force_flag(*reset_cmd);
    dispatch.on(reset_cmd, [] { return run_reset(); });
}

} // namespace cli
