// Each area of varo adds its subcommands to the command line here; main
// creates the application, calls every registration and runs what was chosen.
#pragma once

#include <array>
#include <functional>
#include <string_view>

#include <CLI/CLI.hpp>

namespace cli {

/// The action of the subcommand the command line reached. An action returns
/// the exit status or ends the command by throwing Failure.
class Dispatch {
  public:
    /// Makes action the one to run when sub is reached.
    void on(CLI::App *sub, std::function<int()> action) {
        sub->callback([this, action] { chosen_ = action; });
    }
    bool chosen() const { return static_cast<bool>(chosen_); }
    int run() const { return chosen_(); }

  private:
    std::function<int()> chosen_;
};

// info, tune and status (tuning.cpp): each alone, since a quick status must
// not pay for building tune's many options.
void register_info(CLI::App &app, Dispatch &dispatch);
void register_tune(CLI::App &app, Dispatch &dispatch);
void register_status(CLI::App &app, Dispatch &dispatch);
void register_show(CLI::App &app, Dispatch &dispatch);      ///< show (card_record.cpp)
void register_align(CLI::App &app, Dispatch &dispatch);     ///< align (align.cpp)
void register_reception(CLI::App &app, Dispatch &dispatch); ///< pid, ip, filter (reception.cpp)
void register_scan(CLI::App &app, Dispatch &dispatch);      ///< scan (scan.cpp)
void register_lnb(CLI::App &app, Dispatch &dispatch);       ///< lnb list (lnb.cpp)
void register_programs(CLI::App &app, Dispatch &dispatch);  ///< play, stop, audio (programs.cpp)
void register_firmware(CLI::App &app, Dispatch &dispatch);  ///< firmware, reset (firmware.cpp)
/// channels show, add, remove (channels.cpp); returns the channels subcommand.
CLI::App &register_channels(CLI::App &app, Dispatch &dispatch);
void register_formats(CLI::App &channels, Dispatch &dispatch); ///< channels export, import (formats.cpp)
void register_favorites(CLI::App &app, Dispatch &dispatch);    ///< favorites (favorites.cpp)
void register_net(CLI::App &app, Dispatch &dispatch);          ///< net check, setup (net.cpp)

/// One area: the top-level subcommands it adds, and how it adds them.
struct Area {
    std::array<const char *, 3> commands; ///< unused places are null
    void (*add)(CLI::App &app, Dispatch &dispatch);
};

/// Every area, in the order --help lists them.
inline const std::array<Area, 13> &areas() {
    static constexpr std::array<Area, 13> all = {{
        {{"info"}, register_info},
        {{"tune"}, register_tune},
        {{"status"}, register_status},
        {{"align"}, register_align},
        {{"show"}, register_show},
        {{"pid", "ip", "filter"}, register_reception},
        {{"scan"}, register_scan},
        {{"lnb"}, register_lnb},
        {{"play", "stop", "audio"}, register_programs},
        {{"firmware", "reset"}, register_firmware},
        {{"channels"},
         [](CLI::App &app, Dispatch &dispatch) { register_formats(register_channels(app, dispatch), dispatch); }},
        {{"favorites"}, register_favorites},
        {{"net"}, register_net},
    }};
    return all;
}

/// Every area's subcommands, in the order --help lists them.
inline void register_all(CLI::App &app, Dispatch &dispatch) {
    for (const Area &area : areas()) area.add(app, dispatch);
}

/// The subcommands a command line can reach. Building every option of every
/// subcommand costs as much as a quick query's whole request, so when the
/// first word that is not an option names a subcommand, only its area is
/// added; help, an unknown word or none at all get every area.
inline void register_needed(CLI::App &app, Dispatch &dispatch, int argc, const char *const *argv) {
    std::string_view word;
    for (int i = 1; i < argc && word.empty(); ++i) {
        if (std::string_view(argv[i]) == "--card") ++i; // its value is no command
        else if (argv[i][0] != '-') word = argv[i];
    }
    for (const Area &area : areas())
        for (const char *command : area.commands)
            if (command && word == command) return area.add(app, dispatch);
    register_all(app, dispatch);
}

} // namespace cli
