// varo lnb list and --lnb: libdvbv5's LNB catalogue mapped onto the card's LNB
// record, which holds one oscillator (0: the card's universal pair, its band
// chosen by the library) and a band that switches the 22 kHz tone.
#include "scan/lnb.h"

#include <libdvbv5/dvb-sat.h>

#include "core/common.h"
#include "core/registration.h"
#include "core/values.h"
#include "files/dvbv5.h"

namespace cli {
namespace {

using nlohmann::json;

// The card's universal pair, and the downlink band its tuner reaches.
constexpr unsigned universal_low_mhz = 9750, universal_high_mhz = 10600;
constexpr unsigned card_lowest_mhz = 10000, card_highest_mhz = 13000;
// Both ends are accepted: refusal turns down 4999 or 12001 MHz but lets 5000 and 12000 through.
constexpr unsigned oscillator_lowest_mhz = 5000, oscillator_highest_mhz = 12000;
// Intermediate frequencies the tuner takes (kHz).
constexpr u32 if_lowest_khz = 950000, if_highest_khz = 2150000;

// UNIVERSAL names the card's own universal LNB (what the tuning options
// without --lnb give); libdvbv5's older entry of that alias (10800 to 11800
// and 11600 to 12700 MHz) goes by this one.
constexpr const char *card_universal_alias = "UNIVERSAL";
constexpr const char *old_universal_alias = "OLD-UNIVERSAL";

bool contains(const std::string &text, const char *word) { return text.find(word) != std::string::npos; }

std::string mhz(unsigned value) { return std::to_string(value) + " MHz"; }

// A refused plan has no name for its use; the null becomes JSON null in lnb_plan_json, so the
// result must be tested before it is made into a string.
const char *use_name(LnbUse use) {
    switch (use) {
    case LnbUse::universal: return "universal";
    case LnbUse::fixed: return "fixed";
    case LnbUse::switched: return "switched";
    case LnbUse::refused: break;
    }
    return nullptr;
}

std::string use_text(const LnbPlan &p) {
    switch (p.use) {
    case LnbUse::universal: return "usable: the card's universal LNB (the library chooses the band)";
    case LnbUse::fixed: return "usable: one oscillator, the band (22 kHz tone) as --band gives it";
    case LnbUse::switched: return "usable: its oscillator and 22 kHz tone set per transponder";
    case LnbUse::refused: break;
    }
    return "refused: " + p.reason;
}

// Why the card cannot use the LNB; empty when it can.
std::string refusal(const CatalogueLnb &c, const LnbPlan &p) {
    // Name and alias are searched as one lower-case text, with a blank between them so that the
    // end of one and the start of the other cannot form a word.
    const std::string words = lower(c.name + " " + c.alias);
    if (contains(words, "unicable") || contains(words, "scr") || contains(words, "jess"))
        return "Unicable (SCR): the card sends no channel-router commands";
    // Past this test the low oscillator is known to be set, which apply_lnb relies on when it
    // takes entry 0 as the low one and entry 1 as the high one.
    if (c.low_oscillator_mhz == 0)
        return "more than two frequency ranges (libdvbv5 gives no oscillator for it): the card's LNB record "
               "holds one oscillator or the universal pair";
    if (p.ranges.empty()) return "no frequency range";
    bool c_band = false, outside = false;
    for (const FrequencyRange &r : p.ranges) {
        // C band means a range that lies wholly below 10000 MHz, such as 3700 to 4200. A range of
        // 9900 to 11000 is outside but not C band, and one such range is enough to refuse the LNB.
        c_band = c_band || r.high_khz < card_lowest_mhz * 1000;
        outside = outside || r.low_khz < card_lowest_mhz * 1000 || r.high_khz > card_highest_mhz * 1000;
    }
    // Two oscillators without a switch frequency leave nothing for the 22 kHz tone to select by:
    // 5150 and 5750 MHz with switch 0 count as stacked. This comes before the plain range test so
    // that the more exact reason is given.
    const bool stacked = c.high_oscillator_mhz != 0 && c.switch_mhz == 0;
    if (stacked && c_band)
        return "multi-point C band (the oscillator follows the polarization): the card's LNB record holds one "
               "oscillator, and it tunes 10000 to 13000 MHz";
    if (stacked)
        return "band-stacked (the oscillator follows the polarization): the card's LNB record holds one oscillator";
    if (outside)
        return (c_band ? "C band (" : "frequencies (") + ranges_text(p) + "): the card tunes 10000 to 13000 MHz";
    // A zero here is the missing high oscillator of a single-oscillator LNB, not a value to
    // refuse.
    for (unsigned o : {c.low_oscillator_mhz, c.high_oscillator_mhz})
        if (o != 0 && (o < oscillator_lowest_mhz || o > oscillator_highest_mhz))
            return "oscillator " + mhz(o) + ": the card takes 5000 to 12000 MHz";
    return "";
}

} // namespace

// Ranges and oscillators are filled in first because refusal reads the plan's ranges; the use is
// chosen last, from the reason and the oscillators.
LnbPlan plan_lnb(const CatalogueLnb &c) {
    LnbPlan p;
    p.name = c.name;
    p.alias = c.alias;
    // The catalogue's ranges hold MHz although the fields are named for kHz; this is where they
    // become kHz (10700 becomes 10700000). An unused slot, with high end 0, is dropped.
    for (const FrequencyRange &r : c.ranges_mhz)
        if (r.high_khz != 0) p.ranges.push_back({r.low_khz * 1000, r.high_khz * 1000});
    for (unsigned o : {c.low_oscillator_mhz, c.high_oscillator_mhz})
        if (o != 0) p.oscillators_khz.push_back(o * 1000);
    // A switch frequency counts only with a second oscillator; otherwise it is 0 and no band
    // switch is listed.
    p.switch_khz = c.high_oscillator_mhz != 0 ? c.switch_mhz * 1000 : 0;
    p.reason = refusal(c, p);
    // The reason is tested first, so an LNB with 9750 and 10600 MHz is still refused if, say, it
    // has no switch frequency. Any other usable pair is switched per transponder.
    if (!p.reason.empty()) p.use = LnbUse::refused;
    else if (c.high_oscillator_mhz == 0) p.use = LnbUse::fixed;
    else if (c.low_oscillator_mhz == universal_low_mhz && c.high_oscillator_mhz == universal_high_mhz)
        p.use = LnbUse::universal;
    else p.use = LnbUse::switched;
    return p;
}

// A record with oscillator 0 stands for the universal pair, so callers pass an empty LNB_STRUCTURE
// to get that plan.
LnbPlan plan_of_record(const LNB_STRUCTURE &lnb) {
    LnbPlan p;
    if (lnb.LocalOscillator == 0) {
        p.name = "the card's universal LNB (the library chooses the band)";
        p.alias = card_universal_alias;
        p.use = LnbUse::universal;
        p.oscillators_khz = {universal_low_mhz * 1000, universal_high_mhz * 1000};
        // From the low oscillator's lowest intermediate frequency to the high one's highest: 9750
        // + 950 = 10700 MHz up to 10600 + 2150 = 12750 MHz.
        p.ranges = {{universal_low_mhz * 1000 + if_lowest_khz, universal_high_mhz * 1000 + if_highest_khz}};
    } else {
        p.name = "oscillator " + khz_as_mhz(lnb.LocalOscillator) + " MHz";
        p.use = LnbUse::fixed;
        p.oscillators_khz = {lnb.LocalOscillator};
        // A single oscillator reaches one tuner width above itself: 10750 MHz gives 11700 to 12900
        // MHz.
        p.ranges = {{lnb.LocalOscillator + if_lowest_khz, lnb.LocalOscillator + if_highest_khz}};
    }
    return p;
}

// Each range is tested by itself, so a frequency in the gap between two ranges is not received,
// and a plan without ranges receives nothing.
bool receives(const LnbPlan &plan, u32 frequency_khz) {
    for (const FrequencyRange &r : plan.ranges)
        if (frequency_khz >= r.low_khz && frequency_khz <= r.high_khz) return true;
    return false;
}

std::string ranges_text(const LnbPlan &plan) {
    std::string text;
    for (const FrequencyRange &r : plan.ranges)
        text += (text.empty() ? "" : " and ") + khz_as_mhz(r.low_khz) + " to " + khz_as_mhz(r.high_khz) + " MHz";
    return text.empty() ? "no frequency range in libdvbv5's record" : text;
}

void apply_lnb(const LnbPlan &plan, u32 frequency_khz, LNB_STRUCTURE &lnb) {
    switch (plan.use) {
    // The band in SwitchOnOff is left alone here, since oscillator 0 hands the choice to the
    // library.
    case LnbUse::universal: lnb.LocalOscillator = 0; break;
    case LnbUse::fixed: lnb.LocalOscillator = plan.oscillators_khz.at(0); break;
    case LnbUse::switched: {
        // The switch frequency itself belongs to the high band: with 11700000 kHz, 11700000 takes
        // the high oscillator and 11699999 the low one. Oscillator and tone must change together,
        // or the LNB and the tuner would work with different oscillators.
        const bool high = frequency_khz >= plan.switch_khz;
        lnb.LocalOscillator = plan.oscillators_khz.at(high ? 1 : 0);
        lnb.SwitchOnOff = high ? LNB_HIGH : LNB_LOW;
        break;
    }
    // Plans from named_lnb and plan_of_record are never refused; this stops one that came straight
    // from plan_lnb.
    case LnbUse::refused: fail(exit_usage, "the card cannot use LNB " + plan.alias + ": " + plan.reason);
    }
}

std::vector<CatalogueLnb> lnb_catalogue() {
    std::vector<CatalogueLnb> out;
    for (int i = 0;; ++i) {
        // The catalogue's length is not asked for: entries are taken by index until the library
        // returns null.
        const dvb_sat_lnb *l = dvbv5().sat_get_lnb(i);
        if (l == nullptr) break;
        CatalogueLnb c;
        // A std::string must not be built from a null pointer, so a missing name or alias becomes
        // empty text.
        c.name = l->name ? l->name : "";
        c.alias = l->alias ? l->alias : "";
        // Without the new name this entry could not be picked by its alias, because named_lnb
        // answers UNIVERSAL before it looks in the catalogue.
        if (c.alias == card_universal_alias) c.alias = old_universal_alias;
        c.low_oscillator_mhz = l->lowfreq;
        c.high_oscillator_mhz = l->highfreq;
        c.switch_mhz = l->rangeswitch;
        for (int r = 0; r < 2; ++r) c.ranges_mhz[r] = {l->freqrange[r].low, l->freqrange[r].high};
        out.push_back(c);
    }
    return out;
}

LnbPlan named_lnb(const std::string &name) {
    const std::string wanted = lower(name);
    if (wanted == lower(card_universal_alias)) return plan_of_record(LNB_STRUCTURE{});
    const std::vector<CatalogueLnb> catalogue = lnb_catalogue();
    // By alias, as libdvbv5 searches (any case), then by name.
    std::size_t index = catalogue.size();
    // An index equal to the catalogue's size means not found yet. The first match ends the loop,
    // and the search by name runs only when no alias matched, so an alias wins over another
    // entry's equal name.
    for (std::size_t i = 0; index == catalogue.size() && i < catalogue.size(); ++i)
        if (lower(catalogue[i].alias) == wanted) index = i;
    for (std::size_t i = 0; index == catalogue.size() && i < catalogue.size(); ++i)
        if (lower(catalogue[i].name) == wanted) index = i;
    // This must come before the index is used, which would otherwise point one past the last
    // entry.
    if (index == catalogue.size()) usage_error("no LNB \"" + name + "\"; varo lnb list names them", true);
    const LnbPlan plan = plan_lnb(catalogue[index]);
    if (plan.use == LnbUse::refused)
        usage_error("the card cannot use LNB " + plan.alias + " (" + plan.name + "): " + plan.reason);
    return plan;
}

// What does not apply is written as null rather than as empty text or 0, so the same keys are
// present for every LNB.
json lnb_plan_json(const LnbPlan &p) {
    json ranges = json::array();
    for (const FrequencyRange &r : p.ranges) ranges.push_back({{"low_khz", r.low_khz}, {"high_khz", r.high_khz}});
    const char *use = use_name(p.use);
    return {{"name", p.name},
            {"alias", p.alias.empty() ? json(nullptr) : json(p.alias)},
            {"usable", p.use != LnbUse::refused},
            {"use", use ? json(use) : json(nullptr)},
            {"reason", p.reason.empty() ? json(nullptr) : json(p.reason)},
            {"ranges", ranges},
            {"local_oscillators_khz", p.oscillators_khz},
            {"switch_khz", p.switch_khz != 0 ? json(p.switch_khz) : json(nullptr)}};
}

json lnb_list_json(const std::vector<LnbPlan> &plans) {
    json lnbs = json::array();
    for (const LnbPlan &p : plans) lnbs.push_back(lnb_plan_json(p));
    return {{"lnbs", lnbs}};
}

std::string lnb_list_text(const std::vector<LnbPlan> &plans) {
    std::string text;
    for (const LnbPlan &p : plans) {
        text += p.alias + ": " + p.name + "\n    " + ranges_text(p);
        // A refused LNB may have no oscillator at all, and then this part is left out.
        if (!p.oscillators_khz.empty()) {
            text += "; oscillator";
            text += p.oscillators_khz.size() > 1 ? "s " : " ";
            for (std::size_t i = 0; i < p.oscillators_khz.size(); ++i)
                text += (i ? " and " : "") + khz_as_mhz(p.oscillators_khz[i]);
            text += " MHz";
        }
        if (p.switch_khz != 0) text += ", 22 kHz from " + khz_as_mhz(p.switch_khz) + " MHz";
        text += "\n    " + use_text(p) + "\n";
    }
    return text;
}

int run_lnb_list() {
    // The card's own LNB leads the list. Refused catalogue entries follow with the rest, each with
    // its reason, so a user can see why --lnb would not take them.
    std::vector<LnbPlan> plans = {plan_of_record(LNB_STRUCTURE{})};
    for (const CatalogueLnb &c : lnb_catalogue()) plans.push_back(plan_lnb(c));
    print_result(lnb_list_json(plans), lnb_list_text(plans));
    return exit_ok;
}

void register_lnb(CLI::App &app, Dispatch &dispatch) {
    auto *lnb = app.add_subcommand("lnb", "LNBs of libdvbv5's catalogue, for --lnb");
    lnb->require_subcommand(1);
    auto *list = lnb->add_subcommand(
        "list", "each LNB: name, alias, frequencies, and whether the card can use it; UNIVERSAL first, the card's "
                "own universal LNB (libdvbv5's older UNIVERSAL is OLD-UNIVERSAL)");
    dispatch.on(list, [] { return run_lnb_list(); });
}

} // namespace cli
