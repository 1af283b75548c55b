// varo scan --initial: every transponder of an initial tuning file (the files
// of dtv-scan-tables, read by libdvbv5) tuned, lock-tested and, when locked,
// searched; the findings merged into a channel file written once at the end.
#include "scan/satellite.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include <libdvbv5/dvb-file.h>
#include <libdvbv5/dvb-v5-std.h>

#include "card/show.h"
#include "core/common.h"
#include "core/values.h"
#include "files/database.h"
#include "files/dvbv5.h"
#include "scan/lnb.h"
#include "scan/scan.h"

namespace cli {
namespace {

using nlohmann::json;

// The card's search fills at most 80 of each.
unsigned capped(u32 n) { return n < 80 ? n : 80; }

// The file through libdvbv5: the dvbv5 format first, then the older channel format.
struct Initial {
    DvbFile file;
    std::string format;
};

bool has_group_line(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '[') return true;
    }
    return false;
}

Initial read_initial(const std::string &path) {
    if (!file_exists(path)) fail(exit_failure, "cannot open " + path + ": " + std::strerror(ENOENT));
    refuse_values_libdvbv5_overruns(path, path, exit_data, "nothing scanned");
    Initial in;
    // A file without a [group] line is not dvbv5: libdvbv5 would only
    // complain on standard error of each of its lines.
    if (has_group_line(path)) {
        in.file = read_dvb_file(path, path, SYS_UNDEFINED, FILE_DVBV5, "nothing scanned");
        in.format = "dvbv5";
    }
    // The channel format's reader overruns a buffer of its own on a long word
    // (41 bytes at the start of a line): the child it reads in holds that.
    if (!in.file || in.file->first_entry == nullptr) {
        in.file = read_dvb_file(path, path, SYS_UNDEFINED, FILE_CHANNEL, "nothing scanned");
        in.format = "channel";
    }
    if (!in.file || in.file->first_entry == nullptr)
        fail(exit_data, path + " is not an initial tuning file libdvbv5 can read (neither dvbv5 nor channel "
                               "format); nothing scanned");
    return in;
}

// A DVB-S2 entry's modulation, input stream and PLS code; what the file does
// not give, or gives out of range, is left to the tuner (auto, no stream).
DELIVERY_STRUCTURE s2_delivery(dvb_entry *e) {
    DELIVERY_STRUCTURE d{DELIVERY_DVBS2, MODULATION_AUTO, PLS_ROOT, 0, VARO_NO_STREAM_ID, 0};
    uint32_t modulation = QPSK, stream = NO_STREAM_ID_FILTER, pls_code = 0, pls_mode = 0;
    dvbv5().retrieve_entry_prop(e, DTV_MODULATION, &modulation);
    dvbv5().retrieve_entry_prop(e, DTV_STREAM_ID, &stream);
    dvbv5().retrieve_entry_prop(e, DTV_PLS_CODE, &pls_code);
    dvbv5().retrieve_entry_prop(e, DTV_PLS_MODE, &pls_mode);
    switch (modulation) {
    case QPSK: d.Modulation = MODULATION_QPSK; break;
    case PSK_8: d.Modulation = MODULATION_8PSK; break;
    case APSK_16: d.Modulation = MODULATION_16APSK; break;
    case APSK_32: d.Modulation = MODULATION_32APSK; break;
    default: break;
    }
    if (stream <= 255) d.StreamId = stream;
    if (pls_code <= VARO_PLS_CODE_MAX) d.PlsCode = pls_code;
    d.PlsMode = pls_mode == 1 ? PLS_GOLD : PLS_ROOT;
    return d;
}

// What the file says of one entry, and why the card does not try it.
PlannedTransponder plan_entry(dvb_entry *e, const LnbPlan &lnb) {
    PlannedTransponder t;
    uint32_t delsys = SYS_UNDEFINED, frequency = 0, symbol_rate = 0, pol = POLARIZATION_OFF;
    dvbv5().retrieve_entry_prop(e, DTV_DELIVERY_SYSTEM, &delsys);
    dvbv5().retrieve_entry_prop(e, DTV_FREQUENCY, &frequency);
    dvbv5().retrieve_entry_prop(e, DTV_SYMBOL_RATE, &symbol_rate);
    dvbv5().retrieve_entry_prop(e, DTV_POLARIZATION, &pol);
    if (frequency != 0 && frequency < 1'000'000) frequency *= 1000; // MHz, as some files write it
    t.frequency_khz = frequency;
    t.symbol_rate_ksps = (symbol_rate + 500) / 1000;
    if (pol == POLARIZATION_H || pol == POLARIZATION_L) t.polarization = 'H';
    else if (pol == POLARIZATION_V || pol == POLARIZATION_R) t.polarization = 'V';
    t.delivery_system = delsys;
    if (delsys == SYS_DVBS2) t.delivery = s2_delivery(e);
    t.reason = skip_reason(t, lnb);
    t.outcome = t.reason.empty() ? Outcome::untried : Outcome::skipped;
    return t;
}

std::string entry_text(const PlannedTransponder &t) {
    return khz_as_mhz(t.frequency_khz) + " MHz " + (t.polarization ? std::string(1, t.polarization) : "-") + " " +
           std::to_string(t.symbol_rate_ksps) + " kSym/s";
}

std::string time_left(double seconds) {
    if (seconds >= 90) return "about " + std::to_string(std::lround(seconds / 60)) + " min left";
    return "about " + std::to_string(std::lround(seconds)) + " s left";
}

// The progress line on a terminal: what is being done to which transponder.
class Progress {
  public:
    Progress(bool shown, unsigned total) : shown_(shown), total_(total) {}
    void start(unsigned done) { done_ = done; }
    /// An entry skipped as it came up: one fewer to go.
    void drop_one() { --total_; }
    void draw(const PlannedTransponder &t, const std::string &state, bool force = false) {
        if (!shown_ || !pace_.due(force)) return;
        std::string line =
            std::to_string(done_ + 1) + "/" + std::to_string(total_) + " " + entry_text(t) + ": " + state;
        if (done_ > 0) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
            line += "; " + time_left(elapsed / done_ * (total_ - done_));
        }
        std::fprintf(stderr, "\r\033[K%s", line.c_str());
        std::fflush(stderr);
    }
    void clear() const {
        if (shown_) std::fputs("\r\033[K", stderr);
    }

  private:
    bool shown_;
    unsigned total_, done_ = 0;
    RedrawPace pace_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// "1 program", "4 programs".
std::string counted(unsigned n, const std::string &what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

std::string found_text(const PlannedTransponder &t) { return "locked, " + counted(t.programs, "program"); }

// Merges one search into the database under its transponder. A full list
// (99 entries, 100 transponders) ends this transponder's merge, not the scan;
// what went in before it is counted.
void merge(PlannedTransponder &t, const TR_STRUCTURE &tuned, const SI_STRUCTURE &found) {
    try {
        TR_STRUCTURE record = tuned;
        record.TransportID = found.TrInfo.TransportID;
        t.number = find_or_add_transponder(record);
        std::string refused;
        const ScanAdded added = add_findings(t.number, found, &refused);
        t.added_programs = added.programs;
        t.added_data = added.data;
        if (!refused.empty()) t.reason = "not all added: " + refused;
    } catch (const Failure &f) {
        t.reason = "not all added: " + f.message;
    }
}

} // namespace

std::string skip_reason(const PlannedTransponder &t, const LnbPlan &lnb) {
    if (t.delivery_system != SYS_DVBS && t.delivery_system != SYS_DVBS2 && t.delivery_system != SYS_UNDEFINED)
        return "not a satellite transponder (delivery system " + std::to_string(t.delivery_system) + ")";
    if (t.polarization == 0) return "no polarization";
    if (t.symbol_rate_ksps < 1000 || t.symbol_rate_ksps > 30000)
        return "symbol rate " + std::to_string(t.symbol_rate_ksps) + " kSym/s: the card takes 1000 to 30000";
    if (!receives(lnb, t.frequency_khz)) return "outside the LNB's range (" + ranges_text(lnb) + ")";
    return "";
}

namespace {

const char *outcome_name(Outcome o) {
    switch (o) {
    case Outcome::locked: return "locked";
    case Outcome::not_locked: return "not locked";
    case Outcome::skipped: return "skipped";
    case Outcome::untried: break;
    }
    return "not tried";
}

} // namespace

json satellite_json(const SatelliteScan &s) {
    json transponders = json::array();
    for (const PlannedTransponder &t : s.transponders) {
        const bool searched = t.outcome == Outcome::locked;
        transponders.push_back({
            {"frequency_khz", t.frequency_khz},
            {"symbol_rate_ksps", t.symbol_rate_ksps},
            {"polarization", t.polarization ? json(std::string(1, t.polarization)) : json(nullptr)},
            {"outcome", outcome_name(t.outcome)},
            {"reason", t.reason.empty() ? json(nullptr) : json(t.reason)},
            {"transport_id", searched ? json(t.transport_id) : json(nullptr)},
            // A number in the file only when the findings went into it.
            {"transponder", searched && s.written && t.number != 0 ? json(t.number) : json(nullptr)},
            {"programs", searched ? json(t.programs) : json(nullptr)},
            {"data_channels", searched ? json(t.data) : json(nullptr)},
        });
    }
    const SatelliteTotals n = totals(s);
    return {{"file", s.file},
            {"format", s.format},
            {"channels", s.channels},
            {"lnb", lnb_plan_json(s.lnb)},
            {"transponders", transponders},
            {"cancelled", s.cancelled},
            {"written", s.written},
            {"totals",
             {{"transponders", s.transponders.size()},
              {"tried", n.tried},
              {"locked", n.locked},
              {"not_locked", n.tried - n.locked},
              {"skipped", n.skipped},
              {"not_tried", n.untried},
              {"programs", n.programs},
              {"data_channels", n.data},
              {"added_programs", n.added_programs},
              {"added_data_channels", n.added_data}}}};
}

SatelliteTotals totals(const SatelliteScan &s) {
    SatelliteTotals n;
    for (const PlannedTransponder &t : s.transponders) {
        if (t.outcome == Outcome::skipped) ++n.skipped;
        if (t.outcome == Outcome::locked || t.outcome == Outcome::not_locked) ++n.tried;
        if (t.outcome == Outcome::untried) ++n.untried;
        if (t.outcome != Outcome::locked) continue;
        ++n.locked;
        n.programs += t.programs;
        n.data += t.data;
        if (!s.written) continue; // found, yet not in the file
        n.added_programs += t.added_programs;
        n.added_data += t.added_data;
    }
    return n;
}

std::string satellite_text(const SatelliteScan &s) {
    std::string text = "Scanned " + s.file + " (" + s.format + " format) with LNB " +
                       (s.lnb.alias.empty() ? s.lnb.name : s.lnb.alias) + " (" + ranges_text(s.lnb) + ")\n";
    for (const PlannedTransponder &t : s.transponders) {
        text += "  " + entry_text(t) + "  ";
        if (t.outcome == Outcome::skipped) text += "skipped: " + t.reason;
        else if (t.outcome == Outcome::not_locked) text += "not locked";
        else if (t.outcome == Outcome::untried) text += "not tried: " + t.reason;
        else {
            text += "locked: " + counted(t.programs, "program") + ", " + counted(t.data, "data channel");
            if (t.number != 0 && s.written) text += " (transponder " + std::to_string(t.number) + ")";
            if (!t.reason.empty()) text += "; " + t.reason;
        }
        text += '\n';
    }
    const SatelliteTotals n = totals(s);
    if (s.cancelled)
        text += "Cancelled with " + std::to_string(n.untried) + " of " + std::to_string(n.tried + n.untried) +
                " transponders not tried\n";
    text += "Tried " + std::to_string(n.tried) + ", locked " + std::to_string(n.locked) + ", skipped " +
            std::to_string(n.skipped) + "; found " + counted(n.programs, "program") + " and " +
            counted(n.data, "data channel") +
            (s.written ? ", added " + counted(n.added_programs, "program") + " and " +
                             counted(n.added_data, "data channel") + " to " + s.channels
                       : "; " + s.channels + " left as it was") +
            '\n';
    return text;
}

namespace {

// The scan as it goes through the transponders.
struct ScanRun {
    ScanRun(unsigned untried, bool lnb_in_file)
        : progress(on_terminal(STDERR_FILENO), untried), total(untried), lnb_kept(lnb_in_file) {}
    Progress progress;
    unsigned total, done = 0;
    std::optional<Tuning> last; ///< what the card was sent last
    bool lnb_kept;              ///< the channel file has its LNB
    bool dvbs2_refused = false; ///< the card refused a DVB-S2 delivery: the rest are not asked
};

// Gives a DVB-S2 entry's delivery to the card server for its lock test: false
// (the entry skipped) where the card does not take it. Any other failure ends
// the scan as a refused tuning does.
bool deliver_s2(PlannedTransponder &t, ScanRun &run) {
    if (!run.dvbs2_refused) {
        errno = 0;
        const int result = Varo_SetDeliverySystem(t.delivery);
        if (result == 0) return true;
        if (errno != EINVAL) card(result, "Varo_SetDeliverySystem");
        run.dvbs2_refused = true;
    }
    t.outcome = Outcome::skipped;
    t.reason = "DVB-S2: the card receives DVB-S only";
    --run.total;
    run.progress.drop_one();
    return false;
}

// Tunes one transponder, tests the lock and searches it: false when a signal
// cancelled the scan there.
bool scan_transponder(PlannedTransponder &t, const SatelliteScan &s, const LNB_STRUCTURE &base, ScanRun &run) {
    if (t.delivery_system == SYS_DVBS2 && !deliver_s2(t, run)) return true;
    run.progress.start(run.done);
    run.progress.draw(t, "tuning");
    Tuning tuning;
    tuning.lnb = base;
    tuning.transponder.DownlinkFrequency = t.frequency_khz;
    tuning.transponder.SymbolRate = t.symbol_rate_ksps;
    tuning.transponder.SignalType = t.polarization == 'V' ? SIGNAL_VERTICAL : SIGNAL_HORIZONTAL;
    apply_lnb(s.lnb, t.frequency_khz, tuning.lnb);
    const bool locked = lock(tuning); // ends the scan when the card refuses the tuning
    run.last = tuning;
    if (caught_signal()) {
        t.reason = "the scan was cancelled in its lock test";
        return false;
    }
    if (!locked) {
        t.outcome = Outcome::not_locked;
        t.reason = "the lock test found no signal";
        run.progress.draw(t, "not locked", run.done + 1 == run.total);
        ++run.done;
        return true;
    }
    const std::unique_ptr<SI_STRUCTURE> found = search_channels(
        [&](bool cancelling) { run.progress.draw(t, cancelling ? "cancelling" : "locked, searching"); });
    if (!found) {
        t.reason = "the scan was cancelled in its search";
        return false;
    }
    t.outcome = Outcome::locked;
    t.transport_id = found->TrInfo.TransportID;
    t.programs = capped(found->NumOfProgram);
    t.data = capped(found->NumOfData);
    merge(t, tuning.transponder, *found);
    if (!run.lnb_kept) {
        Varo_SetNewLNBInformation(tuning.lnb); // a new file takes the LNB of its first scan
        run.lnb_kept = true;
    }
    run.progress.draw(t, found_text(t), run.done + 1 == run.total);
    ++run.done;
    return true;
}

// A cancelled scan: what was finished is reported as a whole scan's would be,
// the rest as not tried.
int report_cancelled(SatelliteScan &s, const ScanOptions &o, const ScanRun &run) {
    s.cancelled = true;
    s.written = o.keep_partial;
    for (PlannedTransponder &t : s.transponders)
        if (t.outcome == Outcome::untried && t.reason.empty()) t.reason = "the scan was cancelled before it";
    if (o.keep_partial) save_channels(o.channels);
    print_result(satellite_json(s), satellite_text(s));
    std::cerr << "varo: scan cancelled after " << run.done << " of " << run.total << " transponders; " << o.channels
              << (o.keep_partial ? " holds what they found\n" : " left as it was\n");
    return exit_signal;
}

} // namespace

int run_satellite_scan(const ScanOptions &o) {
    if (o.channels.empty()) usage_error("--initial needs --channels: the channel file the findings go into");
    if (!o.tune.frequency.empty() || !o.tune.symbol_rate.empty() || !o.tune.polarization.empty())
        usage_error("--initial takes the transponders from its file: no --frequency, --symbol-rate or --polarization");
    const LNB_STRUCTURE base = lnb_from(o.tune);
    SatelliteScan s;
    s.lnb = o.tune.lnb.empty() ? plan_of_record(base) : named_lnb(o.tune.lnb);
    s.file = o.initial;
    s.channels = o.channels;
    const Initial initial = read_initial(o.initial);
    s.format = initial.format;
    for (dvb_entry *e = initial.file->first_entry; e; e = e->next) s.transponders.push_back(plan_entry(e, s.lnb));

    // The channel file is held from its reading to its writing.
    const FileLock file_lock(o.channels);
    const bool existed = load_channels(o.channels, true);
    check_hold();
    install_signal_handler();

    unsigned untried = 0;
    for (const PlannedTransponder &t : s.transponders) untried += t.outcome == Outcome::untried ? 1 : 0;
    ScanRun run(untried, existed);
    bool cancelled = false;
    // What the card was sent is recorded however the scan ends; a failure of
    // the card ends it with the channel file as it was.
    const auto record_last = [&] {
        run.progress.clear();
        if (run.last)
            record_change(
                [&](rondel::state::Record &r) { r.tuning = recorded_tuning(run.last->lnb, run.last->transponder); });
    };
    try {
        for (PlannedTransponder &t : s.transponders) {
            if (t.outcome != Outcome::untried) continue;
            if (!scan_transponder(t, s, base, run)) {
                cancelled = true;
                break;
            }
        }
    } catch (const Failure &) {
        record_last();
        throw;
    }
    record_last();
    if (cancelled) return report_cancelled(s, o, run);
    save_channels(o.channels);
    print_result(satellite_json(s), satellite_text(s));
    return run.total > 0 && totals(s).locked == 0 ? exit_not_locked : exit_ok;
}

} // namespace cli
