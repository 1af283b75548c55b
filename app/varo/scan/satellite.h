// varo scan --initial: a whole satellite from an initial tuning file, and
// what it prints.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "scan/lnb.h"

namespace cli {

/// untried: not reached before the scan was cancelled (or not yet).
enum class Outcome { untried, locked, not_locked, skipped };

/// One entry of the initial file and what became of it.
struct PlannedTransponder {
    u32 frequency_khz = 0, symbol_rate_ksps = 0;
    char polarization = 0;        ///< 'H', 'V', or 0 when the file gives none
    unsigned delivery_system = 0; ///< libdvbv5's SYS_ value
    /// DVB-S2: its modulation, input stream and PLS code, as the file gives them.
    DELIVERY_STRUCTURE delivery{DELIVERY_DVBS, MODULATION_AUTO, PLS_ROOT, 0, VARO_NO_STREAM_ID, 0};
    Outcome outcome = Outcome::untried;
    std::string reason;                          ///< why skipped or not locked, or what was not added
    unsigned transport_id = 0;                   ///< locked: what the search found
    u32 number = 0;                              ///< locked: its transponder in the channel file (0: not added)
    unsigned programs = 0, data = 0;             ///< locked: found by the search
    unsigned added_programs = 0, added_data = 0; ///< locked: new to the channel file
};

struct SatelliteScan {
    std::string file, format, channels;
    LnbPlan lnb;
    std::vector<PlannedTransponder> transponders; ///< in the file's order
    bool cancelled = false;                       ///< Ctrl-C ended it: the entries not finished are untried
    bool written = true; ///< the findings went into the channel file (not so when cancelled without --keep-partial)
};

struct SatelliteTotals {
    unsigned tried = 0, locked = 0, skipped = 0, untried = 0, programs = 0, data = 0, added_programs = 0,
             added_data = 0;
};
SatelliteTotals totals(const SatelliteScan &scan);

/// Why the card does not try the entry (not a satellite, outside the LNB's
/// range, ...); empty when it does. A DVB-S2 entry is tried where the card
/// server takes its delivery (a DVB adapter's bridge), skipped where it does not.
std::string skip_reason(const PlannedTransponder &transponder, const LnbPlan &lnb);

nlohmann::json satellite_json(const SatelliteScan &scan);
std::string satellite_text(const SatelliteScan &scan);

} // namespace cli
