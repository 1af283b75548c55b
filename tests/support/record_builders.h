// Builders of the library's records from their fields, in the order the
// channel file stores them: the golden records (golden_records.h) and the
// tests' own are made with them.
#pragma once

#include <cstring>
#include <vector>

#include <varo/lib.h>

namespace files {

// Fills the library's records from plain arguments, so that tests can state one in a single line;
// favorite nests the results of lnb, transponder and program. Texts are copied without their
// terminator over a zeroed field: one may be at most N bytes long, and one of exactly N leaves no
// closing zero.
template <std::size_t N>
void set_text(u8 (&field)[N], const char *value) {
    std::memset(field, 0, N);
    std::memcpy(field, value, std::strlen(value));
}

inline LNB_STRUCTURE lnb(const char *name, u32 oscillator, LNB_HILOW band, LNB_POWER power, u8 tone, u8 diseqc) {
    LNB_STRUCTURE l{};
    set_text(l.SatelliteName, name);
    l.LocalOscillator = oscillator;
    l.SwitchOnOff = band;
    l.LNBPower = power;
    l.ToneBurst = tone;
    l.DiseqcPort = diseqc;
    return l;
}

inline TR_STRUCTURE transponder(u32 number, u32 frequency, u32 symbol_rate, SIGNAL_TYPE signal, u16 transport_id) {
    // Initialised by position, so the arguments must keep the order of the structure's fields.
    return TR_STRUCTURE{number, frequency, symbol_rate, signal, transport_id};
}

inline TVPROGRAM_STRUCTURE program(u32 number, u16 video, std::vector<u16> audio, u16 pcr, u16 teletext, u16 pgnumber,
                                   u16 pmt, u16 scrambled, u16 tv, const char *name, u8 manual) {
    TVPROGRAM_STRUCTURE p{};
    p.ProgramNumber = number;
    p.VideoPID = video;
    p.AudioPIDCount = static_cast<u16>(audio.size());
    // The list must fit the array. Entries past it stay zero from p{}: {0x01F5} gives a count of 1
    // and AudioPID[0] = 0x01F5, and an empty list a count of 0.
    for (std::size_t i = 0; i < audio.size(); ++i) p.AudioPID[i] = audio[i];
    p.PcrPID = pcr;
    p.TTxtPID = teletext;
    p.pgnumber = pgnumber;
    p.PmtPID = pmt;
    p.Scrambled = scrambled;
    p.TVorRadio = tv;
    set_text(p.ProgramName, name);
    p.ManualAdd = manual;
    return p;
}

inline DATAPROGRAM_STRUCTURE data(u32 number, u16 pgnumber, u16 pmt, u16 pid, u16 encapsulation, u32 set_flag,
                                  u8 manual) {
    return DATAPROGRAM_STRUCTURE{number, pgnumber, pmt, pid, encapsulation, set_flag, manual};
}

inline FAVORITE_STRUCTURE favorite(const LNB_STRUCTURE &l, const TR_STRUCTURE &t, const TVPROGRAM_STRUCTURE &p) {
    return FAVORITE_STRUCTURE{l, t, p};
}

} // namespace files
