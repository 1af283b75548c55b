#include "reading.h"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "card_state.h"
#include "tuner_reading.h"
#include "records.h"
#include "values.h"

namespace cli {
namespace {

using nlohmann::json;

const char *lock_word(u8 lock) { return lock ? "yes" : "no"; }

double ber_value(const TUNER_RESULT &r) { return rondel::state::bit_error_rate(r); }

std::string fec_text(const TUNER_RESULT &r) { return std::to_string(r.FECRate) + "/" + std::to_string(r.FECRate + 1); }

std::string ber_text(const TUNER_RESULT &r) {
    if (!ber_ready(r)) return "not measured yet";
    char text[32];
    std::snprintf(text, sizeof text, "%.1e", ber_value(r));
    return text;
}

bool lock_changed(const TUNER_RESULT &r, const TUNER_RESULT *previous) {
    return previous != nullptr && all_locked(*previous) != all_locked(r);
}

} // namespace


json info_json(const CardInfo &info) {
    return {{"firmware_version", version_text(info.firmware)},
            {"driver_version", version_text(info.driver)},
            {"mac_address", mac_text(info.mac)}};
}

std::string info_text(const CardInfo &info) {
    return "Firmware version: " + version_text(info.firmware) + "\nDriver version:   " + version_text(info.driver) +
           "\nMAC address:      " + mac_text(info.mac) + "\n";
}

bool all_locked(const TUNER_RESULT &r) { return r.TunerLock && r.QpskLock && r.ViterbiLock && r.FrameLock; }

bool ber_ready(const TUNER_RESULT &r) { return rondel::state::ber_measured(r); }

json reading_json(const TUNER_RESULT &r) {
    json j = {{"tuner_lock", r.TunerLock != 0}, {"qpsk_lock", r.QpskLock != 0},
              {"viterbi_lock", r.ViterbiLock != 0}, {"frame_lock", r.FrameLock != 0},
              {"locked", all_locked(r)},          {"fec_rate", fec_text(r)},
              {"agc", r.AGCValue}};
    j["ber"] = ber_ready(r) ? json(ber_value(r)) : json(nullptr);
    return j;
}

std::string reading_text(const TUNER_RESULT &r) {
    std::ostringstream s;
    s << "Tuner lock:   " << lock_word(r.TunerLock) << '\n'
      << "QPSK lock:    " << lock_word(r.QpskLock) << '\n'
      << "Viterbi lock: " << lock_word(r.ViterbiLock) << '\n'
      << "Frame lock:   " << lock_word(r.FrameLock) << '\n'
      << "FEC rate:     " << fec_text(r) << '\n'
      << "AGC:          " << unsigned(r.AGCValue) << '\n'
      << "BER:          " << ber_text(r) << '\n';
    return s.str();
}

std::string prometheus_text(const TUNER_RESULT &r) {
    std::ostringstream s;
    auto gauge = [&](const char *name, const char *help, double value) {
        s << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n" << name << ' ' << value << '\n';
    };
    gauge("varo_up", "Whether the card answered the last reading (1) or not (0).", 1);
    gauge("varo_tuner_lock", "Whether the tuner is locked (1) or not (0).", r.TunerLock != 0);
    gauge("varo_qpsk_lock", "Whether the QPSK demodulator is locked (1) or not (0).", r.QpskLock != 0);
    gauge("varo_viterbi_lock", "Whether the Viterbi decoder is locked (1) or not (0).", r.ViterbiLock != 0);
    gauge("varo_frame_lock", "Whether frame synchronisation is locked (1) or not (0).", r.FrameLock != 0);
    gauge("varo_locked", "Whether all four locks hold (1) or not (0).", all_locked(r));
    gauge("varo_fec_rate_ratio", "Inner code rate n/(n+1).", double(r.FECRate) / (r.FECRate + 1));
    gauge("varo_agc", "AGC level as the card reports it.", r.AGCValue);
    if (ber_ready(r)) gauge("varo_bit_error_rate", "Bit error rate.", ber_value(r));
    return s.str();
}

std::string prometheus_down_text() {
    return "# HELP varo_up Whether the card answered the last reading (1) or not (0).\n"
           "# TYPE varo_up gauge\nvaro_up 0\n";
}

json tune_json(const TuneResult &t) {
    json j = reading_json(t.reading);
    // The lock test's verdict, which may differ from the reading taken after it.
    j["locked"] = t.locked;
    j["transponder"] = transponder_json(t.tuning.transponder);
    j["lnb"] = lnb_json(t.tuning.lnb);
    // What was sent, not what was asked: a universal LNB's band is the library's choice.
    j["lnb"]["local_oscillator_khz"] = t.local_oscillator;
    j["lnb"]["band"] = t.band == LNB_HIGH ? "high" : "low";
    return j;
}

std::string tune_text(const TuneResult &t) {
    const TR_STRUCTURE &tr = t.tuning.transponder;
    return std::string(t.locked ? "Locked" : "Not locked") + " on " + khz_as_mhz(tr.DownlinkFrequency) + " MHz " +
           polarization_name(tr.SignalType) + ' ' + std::to_string(tr.SymbolRate) + " kSym/s\n" +
           reading_text(t.reading);
}

std::string watch_line(const TUNER_RESULT &r, const TUNER_RESULT *previous, const std::string &time) {
    std::ostringstream s;
    s << time << "  " << (all_locked(r) ? "locked    " : "NOT LOCKED") << "  locks " << unsigned(r.TunerLock != 0)
      << unsigned(r.QpskLock != 0) << unsigned(r.ViterbiLock != 0) << unsigned(r.FrameLock != 0) << "  fec "
      << fec_text(r) << "  agc " << unsigned(r.AGCValue) << "  ber " << ber_text(r);
    if (lock_changed(r, previous)) s << (all_locked(r) ? "  <- lock gained" : "  <- lock lost");
    return s.str();
}

json watch_json(const TUNER_RESULT &r, const TUNER_RESULT *previous, std::time_t time) {
    json j = reading_json(r);
    j["time"] = rondel::state::time_text(time);
    j["lock_changed"] = lock_changed(r, previous);
    return j;
}

} // namespace cli
