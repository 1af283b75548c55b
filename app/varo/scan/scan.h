// The card's channel search (varo scan) and what it prints.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "card/tuning.h"

namespace cli {

struct ScanOptions {
    TuneOptions tune;
    std::string channels;      ///< channel file to add the findings to
    std::string initial;       ///< an initial tuning file: scan each of its transponders
    bool keep_partial = false; ///< on Ctrl-C, write what is finished
};
int run_scan(const ScanOptions &options);
/// scan --initial: every transponder of the file (satellite.cpp).
int run_satellite_scan(const ScanOptions &options);

/// Runs the card's search (Ctrl-C sends the cancel); draw, when set, is called
/// at most ten times a second with whether the cancel was sent. Returns the
/// findings, or null when cancelled; ends the command when the search fails.
std::unique_ptr<SI_STRUCTURE> search_channels(const std::function<void(bool)> &draw);

/// What a scan added to a channel file.
struct ScanAdded {
    std::string file;
    u32 transponder = 0;
    unsigned programs = 0;
    unsigned data = 0;
};

/// Adds what a search found under transponder `number` of the loaded
/// database, leaving out what is there already. Returns the counts added.
/// A full list (99 entries) ends the command, or, given refused, ends that
/// list's adding with the reason there, what went in before it counted.
ScanAdded add_findings(u32 number, const SI_STRUCTURE &found, std::string *refused = nullptr);

/// The search's findings, the transponder tuned first (when scan tuned), and
/// what was added to a channel file (when one was given).
nlohmann::json scan_json(const SI_STRUCTURE &found, const std::optional<TR_STRUCTURE> &tuned,
                         const std::optional<ScanAdded> &added);
std::string scan_text(const SI_STRUCTURE &found, const std::optional<ScanAdded> &added);

} // namespace cli
