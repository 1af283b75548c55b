// Each area of varo adds its subcommands to the command line here; main
// creates the application, calls every registration and runs what was chosen.
#pragma once

#include <functional>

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

void register_tuning(CLI::App &app, Dispatch &dispatch);    ///< info, tune, status (tuning.cpp)
void register_show(CLI::App &app, Dispatch &dispatch);      ///< show (card_record.cpp)
void register_reception(CLI::App &app, Dispatch &dispatch); ///< pid, ip, filter (reception.cpp)
void register_scan(CLI::App &app, Dispatch &dispatch);      ///< scan (scan.cpp)
void register_programs(CLI::App &app, Dispatch &dispatch);  ///< play, stop, audio (programs.cpp)
void register_firmware(CLI::App &app, Dispatch &dispatch);  ///< firmware, reset (firmware.cpp)
/// channels show, add, remove (channels.cpp); returns the channels subcommand.
CLI::App &register_channels(CLI::App &app, Dispatch &dispatch);
void register_formats(CLI::App &channels, Dispatch &dispatch); ///< channels export, import (formats.cpp)
void register_favorites(CLI::App &app, Dispatch &dispatch);    ///< favorites (favorites.cpp)

/// Every area's subcommands, in the order --help lists them.
inline void register_all(CLI::App &app, Dispatch &dispatch) {
    register_tuning(app, dispatch);
    register_show(app, dispatch);
    register_reception(app, dispatch);
    register_scan(app, dispatch);
    register_programs(app, dispatch);
    register_firmware(app, dispatch);
    register_formats(register_channels(app, dispatch), dispatch);
    register_favorites(app, dispatch);
}

} // namespace cli
