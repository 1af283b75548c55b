// The library's program, data, transponder and LNB records as JSON and as one
// line of text each.
#include "core/record_text.h"

#include <cstdio>
#include <sstream>

#include "core/values.h"

namespace cli {

// Both branches are wrapped in json because a conditional expression needs one common type.
nlohmann::json pid_or_null(unsigned pid) { return pid != 0 ? nlohmann::json(pid) : nlohmann::json(nullptr); }

// Values other than 1 and 2 all read "none", so callers can stream the result without checking it.
const char *tone_burst_name(unsigned tone) { return tone == 1 ? "A" : tone == 2 ? "B" : "none"; }

nlohmann::json program_json(const TVPROGRAM_STRUCTURE &p) {
    nlohmann::json audio = nlohmann::json::array();
    // At most six PIDs are read, whatever the count says: a count of 8 gives AudioPID[0] to
    // AudioPID[5]. A count of 0 leaves an empty array, not null.
    for (unsigned i = 0; i < p.AudioPIDCount && i < 6; ++i) audio.push_back(p.AudioPID[i]);
    return {{"number", p.ProgramNumber},
            {"name", field_text(p.ProgramName)},
            {"type", p.TVorRadio ? "tv" : "radio"},
            {"program", p.pgnumber},
            {"video_pid", pid_or_null(p.VideoPID)},
            {"audio_pids", audio},
            {"pcr_pid", pid_or_null(p.PcrPID)},
            {"teletext_pid", pid_or_null(p.TTxtPID)},
            {"pmt_pid", pid_or_null(p.PmtPID)},
            {"scrambled", p.Scrambled != 0}};
}

// DataPID goes out as the plain number, so a 0 there stays 0; only the PMT PID turns into null.
nlohmann::json data_json(const DATAPROGRAM_STRUCTURE &d) {
    return {{"number", d.DataNumber},
            {"pid", d.DataPID},
            {"encapsulation", encapsulation_name(d.Encapsulation)},
            {"program", d.pgnumber},
            {"pmt_pid", pid_or_null(d.PmtPID)}};
}

nlohmann::json transponder_json(const TR_STRUCTURE &t) {
    return {{"number", t.TransponderNumber},
            {"frequency_khz", t.DownlinkFrequency},
            {"symbol_rate_ksps", t.SymbolRate},
            {"polarization", polarization_name(t.SignalType)},
            {"transport_id", t.TransportID}};
}

nlohmann::json lnb_json(const LNB_STRUCTURE &l) {
    // A universal LNB has no fixed oscillator: it picks oscillator and band per frequency.
    const bool universal = l.LocalOscillator == 0;
    // Both oscillator keys stay present for a universal LNB, with null values, so a reader finds
    // the same keys in either case.
    return {{"satellite", field_text(l.SatelliteName)},
            {"universal", universal},
            {"local_oscillator_khz", universal ? nlohmann::json(nullptr) : nlohmann::json(l.LocalOscillator)},
            {"band", universal ? nlohmann::json(nullptr) : nlohmann::json(l.SwitchOnOff == LNB_HIGH ? "high" : "low")},
            {"lnb_power", l.LNBPower == LNB_POWER_ON},
            {"tone_burst", tone_burst_name(l.ToneBurst)},
            {"diseqc_port", l.DiseqcPort}};
}

// A PID the entry does not have (0, as the JSON's null) reads "none".
static std::string pid_or_none(unsigned pid) { return pid != 0 ? hex_pid(pid) : "none"; }

std::string program_line(const TVPROGRAM_STRUCTURE &p) {
    std::ostringstream s;
    char head[48];
    // The padding lines up the names that follow: number 12 on TV gives "   12  TV    ", as wide
    // as a "Radio" entry. The name itself is streamed afterwards, so its length is not bound by
    // head.
    std::snprintf(head, sizeof head, "%5u  %-5s ", p.ProgramNumber, p.TVorRadio ? "TV" : "Radio");
    s << head << '"' << field_text(p.ProgramName) << '"' << "  service " << p.pgnumber;
    if (p.TVorRadio) s << "  video " << pid_or_none(p.VideoPID);
    s << "  audio";
    if (p.AudioPIDCount == 0) s << " none";
    // The first PID follows a space and later ones a comma, under the same limit of six as in
    // program_json.
    for (unsigned i = 0; i < p.AudioPIDCount && i < 6; ++i) s << (i ? "," : " ") << hex_pid(p.AudioPID[i]);
    s << "  pcr " << pid_or_none(p.PcrPID) << "  pmt " << pid_or_none(p.PmtPID);
    if (p.TTxtPID) s << "  teletext " << hex_pid(p.TTxtPID);
    if (p.Scrambled) s << "  scrambled";
    return s.str();
}

std::string data_line(const DATAPROGRAM_STRUCTURE &d) {
    char text[160];
    // The strings behind the c_str() pointers are temporaries that live until this whole call
    // ends, so they must be made inside it.
    std::snprintf(text, sizeof text, "%5u  Data  pid %s  %s  service %u  pmt %s", d.DataNumber,
                  hex_pid(d.DataPID).c_str(), encapsulation_name(d.Encapsulation), d.pgnumber,
                  pid_or_none(d.PmtPID).c_str());
    return text;
}

std::string transponder_line(const TR_STRUCTURE &t) {
    char text[128];
    // The frequency is in kHz and is split with integers: 10714050 gives 10714 and 50, printed as
    // 10714.050 MHz. Without the zero padding of %03u it would read 10714.50.
    std::snprintf(text, sizeof text, "Transponder %u: %u.%03u MHz %s %u kSym/s, transport stream %u",
                  t.TransponderNumber, t.DownlinkFrequency / 1000, t.DownlinkFrequency % 1000,
                  polarization_name(t.SignalType), t.SymbolRate, t.TransportID);
    return text;
}

std::string lnb_line(const LNB_STRUCTURE &l) {
    std::ostringstream s;
    s << "LNB: \"" << field_text(l.SatelliteName) << "\" ";
    // The same test for 0 as in lnb_json, so both forms agree on what is universal.
    if (l.LocalOscillator == 0) {
        s << "universal";
    } else {
        char osc[48];
        std::snprintf(osc, sizeof osc, "oscillator %u.%03u MHz %s band", l.LocalOscillator / 1000,
                      l.LocalOscillator % 1000, l.SwitchOnOff == LNB_HIGH ? "high" : "low");
        s << osc;
    }
    // The cast makes the port print as a number even if the field is a character-sized type, which
    // a stream would write as a character.
    s << ", power " << (l.LNBPower == LNB_POWER_ON ? "on" : "off") << ", tone burst " << tone_burst_name(l.ToneBurst)
      << ", DiSEqC port " << unsigned(l.DiseqcPort);
    return s.str();
}

} // namespace cli
