// varo's scans in-process: the renderers of a scan's findings, what the card
// makes of each LNB of the catalogue, and the satellite scan's reasons and
// summary.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libdvbv5/dvb-frontend.h>

#include "core/common.h"
#include "scan/lnb.h"
#include "scan/satellite.h"
#include "scan/scan.h"
#include "schema_check.h"

namespace {

using namespace cli;
using nlohmann::json;

TEST(Scan, Renderers) {
    // make_unique value-initialises the structure, so whatever is not assigned below is zero. The
    // last checks rely on this: they raise the two counts far past the filled entries and render
    // the zeroed ones.
    auto si = std::make_unique<SI_STRUCTURE>();
    si->TrInfo.TransportID = 1101;
    si->NumOfProgram = 2;
    // The values are positional, so their order must match the structure's fields. This entry
    // carries a nonzero teletext PID, 0x102, so that the later checks have something to catch if a
    // renderer lets it through. The second entry has 0 as its video PID, which the JSON must turn
    // into null, and it is the one expected as radio.
    si->TvInfo[0] = TVPROGRAM_STRUCTURE{0, 0x100, 1, {0x101}, 0x100, 0x102, 101, 0x20, 0, 1, {'O', 'n', 'e'}, 0};
    si->TvInfo[1] = TVPROGRAM_STRUCTURE{0, 0, 1, {0x301}, 0x300, 0, 201, 0x22, 1, 0, {'R'}, 0};
    si->NumOfData = 1;
    si->DataInfo[0] = DATAPROGRAM_STRUCTURE{0, 301, 0x23, 0x400, 3, 0, 0};
    const std::string text = scan_text(*si, std::nullopt);
    EXPECT_EQ(text.substr(0, text.find('\n')), "Transport stream 1101: 2 programs, 1 data channels");
    EXPECT_NE(text.find("    1  TV    \"One\""), std::string::npos) << text;
    EXPECT_NE(text.find("    2  Radio \"R\""), std::string::npos) << text;
    EXPECT_NE(text.find("    1  Data  pid 0x0400  mpe"), std::string::npos) << text;
    EXPECT_EQ(text.find("teletext"), std::string::npos) << "the search's teletext PID is not shown";
    // Four line ends are one heading, two programs and one data channel. With no ScanAdded given,
    // there must be no closing line about what was added.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4);

    json j = scan_json(*si, std::nullopt, std::nullopt);
    EXPECT_EQ(j.at("transport_id"), 1101);
    ASSERT_EQ(j.at("programs").size(), 2u);
    EXPECT_EQ(j["programs"][0].at("number"), nullptr) << "found entries have no number until added";
    EXPECT_EQ(j["programs"][0].at("teletext_pid"), nullptr) << "the search reports no teletext";
    EXPECT_EQ(j["programs"][1].at("type"), "radio");
    EXPECT_EQ(j["programs"][1].at("video_pid"), nullptr);
    EXPECT_EQ(j.at("data_channels")[0].at("pid"), 0x400);
    EXPECT_EQ(j.at("transponder"), nullptr);
    EXPECT_EQ(j.at("added"), nullptr);
    EXPECT_SCHEMA(j.dump(), "varo-scan");

    const ScanAdded added{"ch.bin", 2, 1, 0};
    // The transponder carries a transport id of its own, 1101, equal to the one in the scan's
    // result. The renderer has to leave it out of the transponder object, since the document
    // already gives the id at its top level.
    j = scan_json(*si, TR_STRUCTURE{2, 11778000, 27500, SIGNAL_HORIZONTAL, 1101}, added);
    EXPECT_EQ(j.at("transponder").at("frequency_khz"), 11778000);
    EXPECT_FALSE(j.at("transponder").contains("transport_id")) << "one transport id, the one found";
    EXPECT_FALSE(j.at("transponder").contains("number"));
    EXPECT_EQ(j.at("added"), (json{{"file", "ch.bin"}, {"transponder", 2}, {"programs", 1}, {"data_channels", 0}}));
    EXPECT_SCHEMA(j.dump(), "varo-scan");
    const std::string with_added = scan_text(*si, added);
    // The search for a line end starts at size - 2, just before the final newline, so it finds the
    // end of the line before the last. One past it the last line begins, and the comparison covers
    // that whole line with its own newline.
    EXPECT_EQ(with_added.substr(with_added.rfind('\n', with_added.size() - 2) + 1),
              "Added 1 programs and 0 data channels under transponder 2 of ch.bin\n");

    si->NumOfProgram = 200; // the card promises at most 80: no more are read
    si->NumOfData = 81;
    // Two programs and one data channel are filled in, so the size of 80 can come only from
    // limiting the count, not from stopping at an empty entry. The counts 200 and 81 try the limit
    // from far above and from one above.
    EXPECT_EQ(scan_json(*si, std::nullopt, std::nullopt).at("programs").size(), 80u);
    EXPECT_EQ(scan_json(*si, std::nullopt, std::nullopt).at("data_channels").size(), 80u);
}

// ---- LNBs of the catalogue and the satellite scan ---------------------------------------------

CatalogueLnb catalogue_lnb(const char *alias, unsigned low, unsigned high, unsigned switch_mhz, FrequencyRange r0,
                           FrequencyRange r1 = {}) {
    // A high oscillator of 0 stands for an LNB with a single oscillator, and leaving out the
    // second range gives it an empty one. The rows below use both shortcuts, so a case names just
    // the values that matter to it.
    CatalogueLnb c;
    c.name = std::string("LNB ") + alias;
    c.alias = alias;
    c.low_oscillator_mhz = low;
    c.high_oscillator_mhz = high;
    c.switch_mhz = switch_mhz;
    c.ranges_mhz[0] = r0;
    c.ranges_mhz[1] = r1;
    return c;
}

TEST(Lnb, WhatTheCardMakesOfEachKind) {
    // Limits are tried in pairs, one value on the limit and one a step beyond: 10000 and 9999,
    // 13000 and 13001 for the frequencies, 5000 and 4999, 12000 and 12001 for the oscillator.
    // UNICABLE-1 has the same numbers as EXTENDED, so its refusal can rest on nothing but its name
    // or alias.
    const struct {
        CatalogueLnb lnb;
        LnbUse use;
        std::string reason_has;
    } cases[] = {
        {catalogue_lnb("EXTENDED", 9750, 10600, 11700, {10700, 11700}, {11700, 12750}), LnbUse::universal, ""},
        {catalogue_lnb("QPH031", 10750, 11250, 12200, {11700, 12200}, {12200, 12700}), LnbUse::switched, ""},
        // Only the card's own pair is its universal LNB: either oscillator alike is not.
        {catalogue_lnb("LOW-ALIKE", 9750, 11300, 12000, {10700, 12000}, {12000, 12750}), LnbUse::switched, ""},
        {catalogue_lnb("HIGH-ALIKE", 9000, 10600, 11000, {10000, 11000}, {11000, 12700}), LnbUse::switched, ""},
        {catalogue_lnb("L10750", 10750, 0, 0, {11700, 12200}), LnbUse::fixed, ""},
        // Its ranges' edges at the card's own: 10000 and 13000 MHz, oscillators 5000 and 12000 MHz.
        {catalogue_lnb("EDGES", 5000, 12000, 12000, {10000, 12000}, {12000, 13000}), LnbUse::switched, ""},
        {catalogue_lnb("LOW-EDGE", 9999, 0, 0, {9999, 11000}), LnbUse::refused,
         "frequencies (9999.000 to 11000.000 MHz)"},
        {catalogue_lnb("HIGH-EDGE", 10000, 0, 0, {11000, 13001}), LnbUse::refused, "the card tunes 10000 to 13000 MHz"},
        {catalogue_lnb("LO-LOW", 4999, 0, 0, {10000, 11000}), LnbUse::refused, "oscillator 4999 MHz"},
        {catalogue_lnb("LO-HIGH", 12001, 0, 0, {12500, 13000}), LnbUse::refused, "oscillator 12001 MHz"},
        {catalogue_lnb("C-BAND", 5150, 0, 0, {3700, 4200}), LnbUse::refused, "C band (3700.000 to 4200.000 MHz)"},
        {catalogue_lnb("C-MULT", 5150, 5750, 0, {3700, 4200}), LnbUse::refused, "multi-point C band"},
        {catalogue_lnb("DISHPRO", 11250, 14350, 0, {12200, 12700}), LnbUse::refused, "band-stacked"},
        {catalogue_lnb("AMAZONAS", 0, 0, 0, {}), LnbUse::refused, "more than two frequency ranges"},
        {catalogue_lnb("UNICABLE-1", 9750, 10600, 11700, {10700, 11700}, {11700, 12750}), LnbUse::refused,
         "Unicable (SCR)"},
        {catalogue_lnb("SCR-2", 9750, 0, 0, {10700, 11700}), LnbUse::refused, "Unicable (SCR)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lnb.alias);
        const LnbPlan p = plan_lnb(c.lnb);
        EXPECT_EQ(p.use, c.use) << p.reason;
        // An empty reason_has demands an empty reason, since searching for an empty string would
        // succeed in any text and prove nothing. Refused rows need just a part of the reason,
        // which leaves the rest of the wording free.
        if (c.reason_has.empty()) EXPECT_EQ(p.reason, "");
        else EXPECT_NE(p.reason.find(c.reason_has), std::string::npos) << p.reason;
        const json j = lnb_plan_json(p);
        EXPECT_EQ(j.at("usable"), c.use != LnbUse::refused);
        // The schema describes the whole list document, so the single plan is wrapped in an array
        // under "lnbs" before it is checked. Refused plans pass through here too and must fit the
        // same schema.
        EXPECT_SCHEMA(json({{"lnbs", json::array({j})}}).dump(), "varo-lnb-list");
    }
}

TEST(Lnb, OscillatorAndBandPerTransponderAndTheRangesReceived) {
    const LnbPlan qph = plan_lnb(catalogue_lnb("QPH031", 10750, 11250, 12200, {11700, 12200}, {12200, 12700}));
    const LnbPlan oi = plan_lnb(catalogue_lnb("OI", 10000, 10445, 11700, {10950, 11200}, {11800, 12200}));
    // A zeroed record stands for the card's universal LNB. Its rows expect an oscillator of 0 and
    // the low band at every received frequency. Its reach is 9750 + 950 = 10700 MHz up to 10600 +
    // 2150 = 12750 MHz, which is where the rows place their edges.
    const LnbPlan universal = plan_of_record(LNB_STRUCTURE{});
    LNB_STRUCTURE fixed_record{};
    fixed_record.LocalOscillator = 10750000;
    fixed_record.SwitchOnOff = LNB_HIGH;
    // This record names no ranges, so the reach follows from the oscillator and the tuner: 10750 +
    // 950 = 11700 MHz up to 10750 + 2150 = 12900 MHz. The last row lies 1 kHz above that.
    const LnbPlan fixed = plan_of_record(fixed_record);
    const struct {
        // The rows hold references to the plans above, so those plans must outlive the table. In
        // rows that are not received, the oscillator and band are fillers and are never compared.
        const LnbPlan &plan;
        u32 frequency_khz;
        bool received;
        u32 oscillator_khz;
        LNB_HILOW band;
    } cases[] = {
        {qph, 11699999, false, 0, LNB_LOW},
        {qph, 11700000, true, 10750000, LNB_LOW},
        {qph, 12199999, true, 10750000, LNB_LOW},
        {qph, 12200000, true, 11250000, LNB_HIGH},
        {qph, 12700000, true, 11250000, LNB_HIGH},
        {qph, 12700001, false, 0, LNB_LOW},
        {oi, 11500000, false, 0, LNB_LOW}, // between its two ranges
        {oi, 11000000, true, 10000000, LNB_LOW},
        {oi, 11800000, true, 10445000, LNB_HIGH},
        // The card's universal LNB: the tuner's 950 to 2150 MHz through 9750 and 10600 MHz.
        {universal, 10699999, false, 0, LNB_LOW},
        {universal, 10700000, true, 0, LNB_LOW},
        {universal, 12750000, true, 0, LNB_LOW},
        {universal, 12750001, false, 0, LNB_LOW},
        // A fixed oscillator keeps the band it was given.
        {fixed, 11700000, true, 10750000, LNB_HIGH},
        {fixed, 12900001, false, 0, LNB_LOW},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.plan.name + " " + std::to_string(c.frequency_khz));
        EXPECT_EQ(receives(c.plan, c.frequency_khz), c.received);
        if (!c.received) continue;
        LNB_STRUCTURE lnb = c.plan.use == LnbUse::fixed ? fixed_record : LNB_STRUCTURE{};
        // A meaningless oscillator goes in first, so the check passes only if apply_lnb writes the
        // field, including the 0 of the universal LNB. The fixed case starts from its own record
        // instead of an empty one, because its high band has to survive the call.
        lnb.LocalOscillator = 1234;
        if (c.plan.use != LnbUse::fixed) lnb.SwitchOnOff = LNB_LOW;
        apply_lnb(c.plan, c.frequency_khz, lnb);
        EXPECT_EQ(lnb.LocalOscillator, c.oscillator_khz);
        EXPECT_EQ(lnb.SwitchOnOff, c.band);
    }
    EXPECT_EQ(ranges_text(oi), "10950.000 to 11200.000 MHz and 11800.000 to 12200.000 MHz");
}

TEST(Satellite, WhyAnEntryIsNotTried) {
    const LnbPlan lnb = plan_of_record(LNB_STRUCTURE{});
    auto entry = [](u32 f, u32 sr, char pol, unsigned delsys) {
        PlannedTransponder t;
        t.frequency_khz = f;
        t.symbol_rate_ksps = sr;
        t.polarization = pol;
        t.delivery_system = delsys;
        return t;
    };
    // An empty reason means the entry is tried. Reasons have an order: the DVB-T row also has a
    // symbol rate of 0 and a frequency far outside the range, yet its delivery system is what gets
    // reported. A polarization of 0 is the null character, meaning none was given.
    const struct {
        PlannedTransponder t;
        std::string reason;
    } cases[] = {
        {entry(11778000, 27500, 'V', SYS_DVBS), ""},
        {entry(11778000, 27500, 'H', SYS_UNDEFINED), ""},
        {entry(11778000, 27500, 'V', SYS_DVBS2), ""}, // tried where the card server takes its delivery
        {entry(474000000, 0, 'V', SYS_DVBT), "not a satellite transponder (delivery system 3)"},
        {entry(11778000, 27500, 0, SYS_DVBS), "no polarization"},
        {entry(11778000, 1000, 'V', SYS_DVBS), ""},
        {entry(11778000, 999, 'V', SYS_DVBS), "symbol rate 999 kSym/s: the card takes 1000 to 30000"},
        {entry(11778000, 30000, 'V', SYS_DVBS), ""},
        {entry(11778000, 30001, 'V', SYS_DVBS), "symbol rate 30001 kSym/s: the card takes 1000 to 30000"},
        {entry(10600000, 27500, 'V', SYS_DVBS), "outside the LNB's range (10700.000 to 12750.000 MHz)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_EQ(skip_reason(c.t, lnb), c.reason);
    }
}

TEST(Satellite, SummaryCountsEachOutcome) {
    SatelliteScan s;
    s.file = "Hotbird-13.0E";
    s.format = "dvbv5";
    s.channels = "c.bin";
    s.lnb = plan_of_record(LNB_STRUCTURE{});
    PlannedTransponder locked;
    locked.frequency_khz = 11034000;
    locked.symbol_rate_ksps = 27500;
    locked.polarization = 'V';
    locked.outcome = Outcome::locked;
    locked.transport_id = 1016;
    locked.number = 2;
    locked.programs = 3;
    locked.data = 1;
    locked.added_programs = 2;
    locked.added_data = 1;
    // The copies keep the locked entry's counts and ids on purpose. A total that summed every
    // entry would give 12 programs instead of 6, and the JSON must show null for the missed entry
    // although its fields still hold 3 programs and transport id 1016.
    PlannedTransponder missed = locked;
    missed.outcome = Outcome::not_locked;
    missed.reason = "the lock test found no signal";
    PlannedTransponder skipped = locked;
    skipped.outcome = Outcome::skipped;
    skipped.reason = "DVB-S2: the card receives DVB-S only";
    s.transponders = {locked, missed, skipped, locked};
    const json j = satellite_json(s);
    EXPECT_SCHEMA(j.dump(), "varo-scan-initial");
    // Tried is locked plus not locked, 2 + 1, and the skipped entry stays out of it. The found and
    // added figures come from the two locked entries: 2 x 3 programs found and 2 x 2 added, 2 x 1
    // data channels for both.
    EXPECT_EQ(j.at("totals"), json::parse(R"({"transponders": 4, "tried": 3, "locked": 2, "not_locked": 1,
        "skipped": 1, "not_tried": 0, "programs": 6, "data_channels": 2, "added_programs": 4,
        "added_data_channels": 2})"));
    EXPECT_EQ(j.at("transponders")[0].at("transponder"), 2);
    EXPECT_EQ(j.at("transponders")[1].at("programs"), nullptr) << "not searched";
    EXPECT_EQ(j.at("transponders")[1].at("transport_id"), nullptr);
    EXPECT_EQ(j.at("transponders")[2].at("outcome"), "skipped");
    const std::string text = satellite_text(s);
    EXPECT_NE(text.find("  11034.000 MHz V 27500 kSym/s  locked: 3 programs, 1 data channel (transponder 2)\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("  11034.000 MHz V 27500 kSym/s  skipped: DVB-S2: the card receives DVB-S only\n"),
              std::string::npos);
    EXPECT_NE(text.find("Tried 3, locked 2, skipped 1; found 6 programs and 2 data channels, added 4 programs and 2 "
                        "data channels to c.bin\n"),
              std::string::npos)
        << text;
}

} // namespace
