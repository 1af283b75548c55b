// LNBs of libdvbv5's catalogue and how the card's LNB record expresses them:
// varo lnb list, and --lnb NAME on tune and scan.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

namespace cli {

/// A frequency range in kHz, both ends included.
struct FrequencyRange {
    u32 low_khz = 0, high_khz = 0;
};

/// One LNB as libdvbv5's public record gives it (its legacy fields, MHz there).
struct CatalogueLnb {
    std::string name, alias;
    unsigned low_oscillator_mhz = 0, high_oscillator_mhz = 0, switch_mhz = 0;
    FrequencyRange ranges_mhz[2]; ///< an empty range has both ends 0
};

/// How the card's LNB record carries an LNB.
enum class LnbUse {
    refused,   ///< the card cannot receive through it (reason says why)
    universal, ///< 9750/10600 MHz switched by 22 kHz: the card's own band choice (oscillator 0)
    fixed,     ///< one oscillator; the band (22 kHz tone) from the options as for any fixed oscillator
    switched,  ///< two oscillators switched by 22 kHz at a frequency: oscillator and band per transponder
};

/// An LNB and what the card makes of it.
struct LnbPlan {
    std::string name, alias; ///< alias empty: not from the catalogue
    LnbUse use = LnbUse::universal;
    std::string reason;                 ///< why refused; empty otherwise
    std::vector<FrequencyRange> ranges; ///< downlink frequencies it receives (kHz)
    std::vector<u32> oscillators_khz;   ///< low, then high
    u32 switch_khz = 0;                 ///< 0: no 22 kHz band switch
};

/// What the card can make of a catalogue entry (pure: no library involved).
LnbPlan plan_lnb(const CatalogueLnb &lnb);
/// The LNB that an LNB record describes when no catalogue entry is named: the
/// card's universal LNB (oscillator 0; alias UNIVERSAL) or a fixed
/// oscillator, with the frequencies the tuner's intermediate band reaches
/// through it.
LnbPlan plan_of_record(const LNB_STRUCTURE &lnb);

/// Whether the LNB receives frequency_khz.
bool receives(const LnbPlan &plan, u32 frequency_khz);
/// "10700.000 to 12750.000 MHz" (ranges joined by " and ").
std::string ranges_text(const LnbPlan &plan);
/// Sets the oscillator and band of lnb for a transponder at frequency_khz; LNB
/// power, tone burst, DiSEqC port and (for a fixed oscillator) the band stay.
void apply_lnb(const LnbPlan &plan, u32 frequency_khz, LNB_STRUCTURE &lnb);

/// libdvbv5's whole catalogue, in its order (its UNIVERSAL as OLD-UNIVERSAL).
std::vector<CatalogueLnb> lnb_catalogue();
/// The LNB of that alias or name (case-insensitive, as libdvbv5 searches):
/// UNIVERSAL is the card's own universal LNB (plan_of_record's), any other
/// one of the catalogue's, whose UNIVERSAL entry is called OLD-UNIVERSAL.
/// Ends the command with exit 64 when there is none, or when the card cannot
/// use it (the reason named).
LnbPlan named_lnb(const std::string &name);

/// The plan as JSON (name, alias, use, reason, ranges, oscillators, switch).
nlohmann::json lnb_plan_json(const LnbPlan &plan);
nlohmann::json lnb_list_json(const std::vector<LnbPlan> &plans);
std::string lnb_list_text(const std::vector<LnbPlan> &plans);

int run_lnb_list();

} // namespace cli
