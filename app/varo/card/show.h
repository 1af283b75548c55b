// varo and the card-state record: the daemon's hold checked before a change,
// each change written after the card took it, and varo show.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "card_state.h"

namespace cli {

/// Adds --force (change the card even while the daemon holds it) to a
/// subcommand that changes the card; also adds to the flag's description what
/// else it lets through for this subcommand.
void add_force_flag(CLI::App &sub, const std::string &also = "");
/// Whether --force was given.
bool forced();

/// Ends the command with exit 75 naming the daemon's process id when a
/// process holds the card's hold lock (card_hold.h), whatever the record
/// says, unless --force was given. A holder that ended holds nothing.
void check_hold();

/// The tuning the card-state record holds, when the record describes this
/// card and boot; nothing when it does not know.
std::optional<rondel::state::Tuning> trusted_tuning();

/// The record as it was before a change, and whether it can be trusted
/// (present, readable and describing this card and boot).
struct Before {
    rondel::state::Record record;
    bool trusted = false;
};

/// Writes a change the card took: asks the card for its MAC address and
/// driver version, takes the record under its lock (a stale or damaged one is
/// started afresh, said on stderr), applies modify and replaces the file. A
/// record that cannot be written is a warning on stderr naming the file and
/// the reason: the card's change stands, and so does the command's status.
Before record_change(const std::function<void(rondel::state::Record &)> &modify);

/// "varo[4242]" now.
rondel::state::Stamp stamp();

/// The tuning the card was sent for lnb and transponder: the oscillator and
/// band a universal LNB chooses are those the library chose.
rondel::state::Tuning recorded_tuning(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder);

/// varo show: the record, the card it describes compared with the card now
/// (when the card answers).
struct Shown {
    std::string path;
    rondel::state::Loaded loaded;
    /// The card's MAC address and driver version as it answered; none when it did not answer.
    std::optional<std::pair<std::string, std::string>> card;
    std::vector<std::string> stale;             ///< why the record does not describe this card and boot
    std::optional<rondel::state::Owner> holder; ///< the process holding the card's hold lock
};
nlohmann::json show_json(const Shown &shown);
std::string show_text(const Shown &shown);
int run_show();

} // namespace cli
