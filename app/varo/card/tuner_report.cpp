// The text, JSON and Prometheus forms of what the card answered to varo info,
// tune and status: versions, readings, lock changes and interface rates.
#include "card/tuner_report.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <sstream>

#include "card_state.h"
#include "core/record_text.h"
#include "core/values.h"
#include "tuner_reading.h"

namespace cli {
namespace {

using nlohmann::json;

// Any nonzero value counts as locked, as it does in all_locked and in the JSON, so the text and
// the JSON cannot disagree on a lock.
const char *lock_word(u8 lock) { return lock ? "yes" : "no"; }

// The field holds the numerator n of a rate n/(n+1): 3 gives "3/4" and 7 gives "7/8".
std::string fec_text(const TUNER_RESULT &r) { return std::to_string(r.FECRate) + "/" + std::to_string(r.FECRate + 1); }

std::string ber_text(const TUNER_RESULT &r) {
    const std::optional<double> ber = ber_figure(r);
    // Tells two reasons for a missing figure apart: with the four locks held a figure may still
    // come, without them there is none to expect.
    if (!ber) return all_locked(r) ? "not measured yet" : "\u2014"; // an em dash: no figure without a lock
    char text[32];
    std::snprintf(text, sizeof text, "%.1e", *ber);
    return text;
}

// Compares the overall verdict, not the single locks: going from four locks to three is a change,
// from three to two is not. The first reading has no predecessor and so counts as no change.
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

// The one meaning of "locked" for a reading in this code. The BER figure, the lock changes, the
// watch line and the varo_locked gauge all rest on it, so a change here moves them together.
bool all_locked(const TUNER_RESULT &r) { return r.TunerLock && r.QpskLock && r.ViterbiLock && r.FrameLock; }

// Hands the verdict to the function of rondel::state that decides whether a figure exists. The
// text, JSON and Prometheus forms come through here and so agree on when there is one.
std::optional<double> ber_figure(const TUNER_RESULT &r) {
    return rondel::state::bit_error_rate_figure(r, all_locked(r));
}

// The common base of the status, watch and tune JSON, which add their own keys to it; tune_json
// also overwrites "locked".
json reading_json(const TUNER_RESULT &r) {
    json j = {{"tuner_lock", r.TunerLock != 0},
              {"qpsk_lock", r.QpskLock != 0},
              {"viterbi_lock", r.ViterbiLock != 0},
              {"frame_lock", r.FrameLock != 0},
              {"locked", all_locked(r)},
              {"fec_rate", fec_text(r)},
              {"agc", r.AGCValue}};
    const std::optional<double> ber = ber_figure(r);
    // The key stays, with null, when there is no figure, so a reader finds the same keys in each
    // reading.
    j["bit_error_rate"] = ber ? json(*ber) : json(nullptr);
    return j;
}

std::string reading_text(const TUNER_RESULT &r) {
    std::ostringstream s;
    // The cast to unsigned makes the AGC print as a number; an 8-bit type would be streamed as a
    // character.
    s << "Tuner lock:   " << lock_word(r.TunerLock) << '\n'
      << "QPSK lock:    " << lock_word(r.QpskLock) << '\n'
      << "Viterbi lock: " << lock_word(r.ViterbiLock) << '\n'
      << "Frame lock:   " << lock_word(r.FrameLock) << '\n'
      << "FEC rate:     " << fec_text(r) << '\n'
      << "AGC:          " << unsigned(r.AGCValue) << '\n'
      << "BER:          " << ber_text(r) << '\n';
    return s.str();
}

std::optional<InterfaceRates> interface_rates(const rondel::state::InterfaceCounters &before,
                                              const rondel::state::InterfaceCounters &now, double seconds) {
    // Written as !(seconds > 0) so that a NaN is refused along with zero and negative times. A
    // counter below its earlier value means the counting started again, and the difference would
    // not be what arrived in between; equal counters pass and give a rate of 0.
    if (!(seconds > 0) || now.rx_packets < before.rx_packets || now.rx_bytes < before.rx_bytes ||
        now.rx_errors < before.rx_errors)
        return std::nullopt;
    InterfaceRates rates;
    // From 1000 to 1500 packets in 2 seconds gives 250 packets per second.
    rates.packets = double(now.rx_packets - before.rx_packets) / seconds;
    rates.bytes = double(now.rx_bytes - before.rx_bytes) / seconds;
    rates.errors = double(now.rx_errors - before.rx_errors) / seconds;
    return rates;
}

std::string bit_rate_text(double bytes_per_second) {
    const double bits = bytes_per_second * 8;
    char text[32];
    if (bits < 1000) std::snprintf(text, sizeof text, "%.0f bit/s", bits);
    else if (bits < 1e6) std::snprintf(text, sizeof text, "%.1f kbit/s", bits / 1e3);
    else std::snprintf(text, sizeof text, "%.1f Mbit/s", bits / 1e6);
    return text;
}

json interface_json(const Counters &c) {
    // Counters are empty when the data interface is absent; the JSON is then null as a whole,
    // which watch_json has to allow for.
    if (!c) return nullptr;
    return {{"name", c->name},
            {"rx_packets", c->rx_packets},
            {"rx_bytes", c->rx_bytes},
            {"rx_errors", c->rx_errors},
            {"rx_dropped", c->rx_dropped}};
}

std::string interface_text(const Counters &c) {
    // The name comes from the constant here, as there are no counters to take it from.
    if (!c) return std::string("Interface:    ") + rondel::state::data_interface + " absent\n";
    return "Interface:    " + c->name + ", " + std::to_string(c->rx_packets) + " packets (" +
           std::to_string(c->rx_bytes) + " bytes) received, " + std::to_string(c->rx_errors) + " errors, " +
           std::to_string(c->rx_dropped) + " dropped\n";
}

namespace {

std::optional<double> bits_ratio(const SIGNAL_FIGURES &f, u32 bit, std::uint64_t errors, std::uint64_t total) {
    // Two ways to have no ratio: the figure is not marked as present, or no bits have been counted
    // yet and the division would be by zero. With 5 errors in 1000000 bits the ratio is 5e-06.
    if (!(f.Present & bit) || total == 0) return std::nullopt;
    return double(errors) / double(total);
}

json figure(bool present, double value) { return present ? json(value) : json(nullptr); }
json figure(const std::optional<double> &value) { return value ? json(*value) : json(nullptr); }

} // namespace

json signal_json(const Figures &figures) {
    if (!figures) return nullptr;
    const SIGNAL_FIGURES &f = *figures;
    // Strength and Cnr are held in thousandths, so a Cnr of 12500 gives 12.5 dB. The bits in
    // Present decide what is reported, not the values: a field whose bit is clear becomes null,
    // even if it holds a number.
    return {{"strength_dbm", figure(f.Present & VARO_FIGURE_STRENGTH, f.Strength / 1000.0)},
            {"cnr_db", figure(f.Present & VARO_FIGURE_CNR, f.Cnr / 1000.0)},
            {"pre_ber", figure(bits_ratio(f, VARO_FIGURE_PRE_BITS, f.PreErrorBits, f.PreTotalBits))},
            {"post_ber", figure(bits_ratio(f, VARO_FIGURE_POST_BITS, f.PostErrorBits, f.PostTotalBits))},
            {"uncorrected_blocks", (f.Present & VARO_FIGURE_UNCORRECTED) ? json(f.UncorrectedBlocks) : json(nullptr)}};
}

std::string signal_text(const Figures &figures) {
    // Without figures the section vanishes from status_text, whereas the JSON keeps its "signal"
    // key with null.
    if (!figures) return "";
    const SIGNAL_FIGURES &f = *figures;
    std::string out;
    char text[64];
    if (f.Present & VARO_FIGURE_STRENGTH) {
        std::snprintf(text, sizeof text, "Strength:     %.1f dBm\n", f.Strength / 1000.0);
        out += text;
    }
    if (f.Present & VARO_FIGURE_CNR) {
        std::snprintf(text, sizeof text, "C/N:          %.1f dB\n", f.Cnr / 1000.0);
        out += text;
    }
    // Shares the buffer and the output string with the code around it, and adds no line for a
    // ratio that does not exist.
    const auto ratio_line = [&](const char *label, const std::optional<double> &ratio) {
        if (!ratio) return;
        std::snprintf(text, sizeof text, "%s%.1e\n", label, *ratio);
        out += text;
    };
    ratio_line("Pre BER:      ", bits_ratio(f, VARO_FIGURE_PRE_BITS, f.PreErrorBits, f.PreTotalBits));
    ratio_line("Post BER:     ", bits_ratio(f, VARO_FIGURE_POST_BITS, f.PostErrorBits, f.PostTotalBits));
    if (f.Present & VARO_FIGURE_UNCORRECTED)
        out += "Uncorrected:  " + std::to_string(f.UncorrectedBlocks) + " blocks\n";
    return out;
}

json status_json(const TUNER_RESULT &r, const Counters &c, const Figures &figures) {
    json j = reading_json(r);
    j["interface"] = interface_json(c);
    j["signal"] = signal_json(figures);
    return j;
}

std::string status_text(const TUNER_RESULT &r, const Counters &c, const Figures &figures) {
    return reading_text(r) + signal_text(figures) + interface_text(c);
}

namespace {

// The value is streamed with the default six significant digits, so 0.0000123 comes out as
// 1.23e-05. Flags passed as bool become 1 or 0.
void gauge(std::ostringstream &s, const char *name, const char *help, double value) {
    s << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n" << name << ' ' << value << '\n';
}

void interface_counters(std::ostringstream &s, const Counters &c) {
    // An absent interface yields no counter lines at all: a 0 would look like a counter that had
    // been reset.
    if (!c) return;
    // Takes an integer, unlike gauge, so that large totals keep their digits: 12345678 is written
    // in full, where a double would be streamed as 1.23457e+07.
    auto counter = [&](const char *name, const char *help, std::uint64_t value) {
        s << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " counter\n"
          << name << "{interface=\"" << c->name << "\"} " << value << '\n';
    };
    counter("varo_interface_receive_packets_total", "Packets the data interface received.", c->rx_packets);
    counter("varo_interface_receive_bytes_total", "Bytes the data interface received.", c->rx_bytes);
    counter("varo_interface_receive_errors_total", "Receive errors of the data interface.", c->rx_errors);
    counter("varo_interface_receive_dropped_total", "Received packets the host dropped.", c->rx_dropped);
}

} // namespace

std::string prometheus_text(const TUNER_RESULT &r, const Counters &c) {
    std::ostringstream s;
    // The constant 1 is right because a reading exists here; prometheus_down_text writes the 0 for
    // the same name.
    gauge(s, "varo_up", "Whether the card answered the last reading (1) or not (0).", 1);
    gauge(s, "varo_tuner_lock", "Whether the tuner is locked (1) or not (0).", r.TunerLock != 0);
    gauge(s, "varo_qpsk_lock", "Whether the QPSK demodulator is locked (1) or not (0).", r.QpskLock != 0);
    gauge(s, "varo_viterbi_lock", "Whether the Viterbi decoder is locked (1) or not (0).", r.ViterbiLock != 0);
    gauge(s, "varo_frame_lock", "Whether frame synchronisation is locked (1) or not (0).", r.FrameLock != 0);
    gauge(s, "varo_locked", "Whether all four locks hold (1) or not (0).", all_locked(r));
    // The conversion to double comes before the division: 3 gives 0.75, where integers would give
    // 0. The denominator is at least 1.
    gauge(s, "varo_fec_rate_ratio", "Inner code rate n/(n+1).", double(r.FECRate) / (r.FECRate + 1));
    gauge(s, "varo_agc", "AGC level as the card reports it.", r.AGCValue);
    // The gauge is left out when there is no figure, since a 0 would read as reception without
    // errors.
    if (const std::optional<double> ber = ber_figure(r))
        gauge(s, "varo_bit_error_rate", "Bit error rate, while all four locks hold.", *ber);
    interface_counters(s, c);
    return s.str();
}

// Gives no lock, AGC or error-rate gauges, as there is no reading to take them from. The interface
// counters are passed in separately and are still written if there are any.
std::string prometheus_down_text(const Counters &c) {
    std::ostringstream s;
    gauge(s, "varo_up", "Whether the card answered the last reading (1) or not (0).", 0);
    interface_counters(s, c);
    return s.str();
}

json tune_json(const TuneResult &t) {
    json j = reading_json(t.reading);
    // The lock test's verdict, which may differ from the reading taken after it.
    j["locked"] = t.locked;
    j["transponder"] = transponder_json(t.tuning.transponder);
    // The object must be in place before the two keys below are set; assigned after them, it would
    // replace them.
    j["lnb"] = lnb_json(t.tuning.lnb);
    // What was sent, not what was asked: a universal LNB's band is the library's choice.
    j["lnb"]["local_oscillator_khz"] = t.local_oscillator;
    // Any band other than LNB_HIGH is reported as low.
    j["lnb"]["band"] = t.band == LNB_HIGH ? "high" : "low";
    return j;
}

std::string tune_text(const TuneResult &t) {
    const TR_STRUCTURE &tr = t.tuning.transponder;
    // The heading uses the lock test's verdict, while the lines after it show the reading, so
    // "Locked" can stand above a lock that reads "no".
    return std::string(t.locked ? "Locked" : "Not locked") + " on " + khz_as_mhz(tr.DownlinkFrequency) + " MHz " +
           polarization_name(tr.SignalType) + ' ' + std::to_string(tr.SymbolRate) + " kSym/s\n" +
           reading_text(t.reading);
}

std::string watch_line(const TUNER_RESULT &r, const TUNER_RESULT *previous, const std::string &time, const Counters &c,
                       const std::optional<InterfaceRates> &rates) {
    std::ostringstream s;
    // "locked" is padded to the ten characters of "NOT LOCKED" to keep the columns in line. The
    // four digits are tuner, QPSK, Viterbi and frame: "locks 1110" means that just the frame lock
    // is missing.
    s << time << "  " << (all_locked(r) ? "locked    " : "NOT LOCKED") << "  locks " << unsigned(r.TunerLock != 0)
      << unsigned(r.QpskLock != 0) << unsigned(r.ViterbiLock != 0) << unsigned(r.FrameLock != 0) << "  fec "
      << fec_text(r) << "  agc " << unsigned(r.AGCValue) << "  ber " << ber_text(r);
    // Three forms: an absent interface, totals when no rates could be worked out, and rates
    // otherwise. The totals cover the cases in which interface_rates gives nothing, such as
    // counters that went back.
    if (!c) {
        s << "  " << rondel::state::data_interface << " absent";
    } else if (!rates) {
        s << "  " << c->name << ' ' << c->rx_packets << " packets " << c->rx_errors << " errors";
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f packets/s ", rates->packets);
        // The byte rate is printed in bits by bit_rate_text, whereas watch_json gives it in bytes.
        s << "  " << c->name << ' ' << text << bit_rate_text(rates->bytes);
        std::snprintf(text, sizeof text, " %.1f errors/s", rates->errors);
        s << text;
    }
    // The mark stands at the end of the line, so the columns before it do not shift. Its direction
    // follows from the present reading, since a change is already certain.
    if (lock_changed(r, previous)) s << (all_locked(r) ? "  <- lock gained" : "  <- lock lost");
    return s.str();
}

json watch_json(const TUNER_RESULT &r, const TUNER_RESULT *previous, std::time_t time, const Counters &c,
                const std::optional<InterfaceRates> &rates) {
    json j = reading_json(r);
    j["time"] = rondel::state::time_text(time);
    j["lock_changed"] = lock_changed(r, previous);
    json iface = interface_json(c);
    // The test keeps an absent interface null: setting a key on a JSON null would turn it into an
    // object holding nothing but rates.
    if (c) {
        iface["rx_packets_per_second"] = rates ? json(rates->packets) : json(nullptr);
        iface["rx_bytes_per_second"] = rates ? json(rates->bytes) : json(nullptr);
        iface["rx_errors_per_second"] = rates ? json(rates->errors) : json(nullptr);
    }
    j["interface"] = iface;
    return j;
}

std::string absent_line(const std::string &time, const std::string &reason) {
    return time + "  card absent (" + reason + ")";
}

// Has the same four keys as back_json, with null for the one that does not apply, so a reader can
// treat both events alike.
json absent_json(std::time_t time, const std::string &reason) {
    return {
        {"time", rondel::state::time_text(time)}, {"event", "absent"}, {"reason", reason}, {"gap_seconds", nullptr}};
}

std::string back_line(const std::string &time, double gap_seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", gap_seconds);
    return time + "  card back after " + text + " s";
}

// The gap is scaled, rounded and scaled back: 12.34 becomes 123.4, then 123, and is written as
// 12.3.
json back_json(std::time_t time, double gap_seconds) {
    // A tenth of a second, as the line says it: no false precision.
    return {{"time", rondel::state::time_text(time)},
            {"event", "back"},
            {"reason", nullptr},
            {"gap_seconds", std::round(gap_seconds * 10) / 10}};
}

} // namespace cli
