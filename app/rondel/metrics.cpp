// The daemon's Prometheus text and the file it is written to.
#include "metrics.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <type_traits>

#include <rondel/replace_file.h>

#include "card_state.h"
#include "tuner_reading.h"

namespace {

// Builds the Prometheus text in one string and hands it to rondel::replace_file. Small helpers
// append a metric's HELP and TYPE lines and then its samples, so the order of calls is the order
// in the file. While the daemon runs, update renders the watch's reading and counters, the
// interface counters and the card's signal figures; end renders a shorter text from the watch
// alone. MetricsFile carries two flags between calls: one stops the requests for signal figures,
// the other limits the warnings.
void family(std::string &out, const char *name, const char *type, const char *help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// Labels go straight after the name, so they are either empty or a complete brace group:
// {lock="qpsk"} with the value 1 gives rondel_lock_flags{lock="qpsk"} 1. Floating values keep six
// significant digits; other types are cast to an unsigned 64-bit number, so a negative integer
// would come out as a huge one.
template <class Value>
void sample(std::string &out, const char *name, std::string_view labels, Value value) {
    char text[64];
    if constexpr (std::is_floating_point_v<Value>) std::snprintf(text, sizeof text, " %.6g\n", value);
    else std::snprintf(text, sizeof text, " %" PRIu64 "\n", static_cast<std::uint64_t>(value));
    out += name;
    out += labels;
    out += text;
}

template <class Value>
void single(std::string &out, const char *name, const char *type, const char *help, Value value) {
    family(out, name, type, help);
    sample(out, name, "", value);
}

void counters(std::string &out, const LockWatch &w) {
    single(out, "rondel_lock_losses_total", "counter", "Losses of the tuner lock since rondel started.", w.losses());
    single(out, "rondel_unlocked_seconds_total", "counter", "Seconds the tuner was not locked since rondel started.",
           w.unlocked_seconds());
    single(out, "rondel_retunes_total", "counter", "Attempts to tune a lost lock again since rondel started.",
           w.retunes());
}

// What a card server reading a DVB frontend knows beyond the card's status.
void signal_figures(std::string &out, const SIGNAL_FIGURES &f) {
    // A figure whose bit is not set in Present is left out instead of being shown as 0. The
    // divisor is a double to keep the fraction: a Cnr of 12500 becomes 12.5.
    if (f.Present & VARO_FIGURE_STRENGTH)
        single(out, "rondel_signal_strength_dbm", "gauge", "The signal strength the frontend last measured, in dBm.",
               f.Strength / 1000.0);
    if (f.Present & VARO_FIGURE_CNR)
        single(out, "rondel_signal_cnr_db", "gauge", "The carrier to noise ratio the frontend last measured, in dB.",
               f.Cnr / 1000.0);
    const struct {
        std::string_view label;
        u32 bit;
        std::uint64_t errors, total;
    } stages[] = {{"{stage=\"pre\"}", VARO_FIGURE_PRE_BITS, f.PreErrorBits, f.PreTotalBits},
                  {"{stage=\"post\"}", VARO_FIGURE_POST_BITS, f.PostErrorBits, f.PostTotalBits}};
    bool named = false;
    for (const auto &s : stages) {
        if (!(f.Present & s.bit) || s.total == 0) continue; // no bits counted yet: no ratio
        // Both stages are samples of one metric, whose HELP and TYPE lines may appear only once in
        // the text. They wait for the first stage that has a ratio, so no header is written when
        // neither has one.
        if (!named)
            family(out, "rondel_bit_error_ratio", "gauge",
                   "Bit errors per bit the frontend counted before (pre) and after (post) the inner code.");
        named = true;
        // The casts come before the division, since integers would give 0 whenever the errors are
        // fewer than the bits: 3 errors in 1000000 bits print as 3e-06.
        sample(out, "rondel_bit_error_ratio", s.label, double(s.errors) / double(s.total));
    }
    if (f.Present & VARO_FIGURE_UNCORRECTED)
        single(out, "rondel_uncorrected_blocks_total", "counter",
               "Blocks the frontend could not correct since it was tuned.", f.UncorrectedBlocks);
}

} // namespace

std::string metrics_text(const LockWatch &w, const std::optional<rondel::state::InterfaceCounters> &interface,
                         const std::optional<SIGNAL_FIGURES> &figures) {
    std::string out;
    out.reserve(2048);
    single(out, "rondel_up", "gauge", "1 while rondel runs, 0 once it has ended.", 1);
    single(out, "rondel_locked", "gauge", "1 when the tuner is locked (the AND of its four lock bytes).",
           w.locked() ? 1 : 0);
    family(out, "rondel_lock_flags", "gauge", "Each lock of the tuner's last reading, 1 when set.");
    const TUNER_RESULT &r = w.last();
    const struct {
        std::string_view label;
        u8 value;
    } flags[] = {{"{lock=\"tuner\"}", r.TunerLock},
                 {"{lock=\"qpsk\"}", r.QpskLock},
                 {"{lock=\"viterbi\"}", r.ViterbiLock},
                 {"{lock=\"frame\"}", r.FrameLock}};
    for (const auto &f : flags) sample(out, "rondel_lock_flags", f.label, f.value != 0 ? 1 : 0);
    single(out, "rondel_agc", "gauge", "The tuner's automatic gain control value in its last reading.", r.AGCValue);
    // Not locked or not measured yet: no sample rather than a made-up rate.
    if (const auto ber = rondel::state::bit_error_rate_figure(r, w.locked()))
        single(out, "rondel_bit_error_rate", "gauge", "The tuner's bit error rate in its last reading, while locked.",
               *ber);
    single(out, "rondel_last_change_timestamp_seconds", "gauge",
           "Unix time of the last change of the lock (the bring-up's lock at first).",
           static_cast<std::uint64_t>(w.last_change()));
    counters(out, w);
    if (figures) signal_figures(out, *figures);
    if (interface) {
        const std::string label = "{interface=\"" + interface->name + "\"}";
        const struct {
            const char *name, *help;
            std::uint64_t value;
        } rx[] = {
            {"rondel_interface_receive_packets_total", "Packets received on the card's data interface.",
             interface->rx_packets},
            {"rondel_interface_receive_bytes_total", "Bytes received on the card's data interface.",
             interface->rx_bytes},
            {"rondel_interface_receive_errors_total", "Receive errors on the card's data interface.",
             interface->rx_errors},
            {"rondel_interface_receive_dropped_total", "Received packets dropped on the card's data interface.",
             interface->rx_dropped},
        };
        // Unlike the lock flags, which share one metric, each entry is a metric of its own and
        // needs its own HELP and TYPE lines.
        for (const auto &c : rx) {
            family(out, c.name, "counter", c.help);
            sample(out, c.name, label, c.value);
        }
    }
    return out;
}

// The file is replaced whole, so leaving out the lock, gain and signal metrics removes the last
// reading from it, while the counters stay with their final values.
std::string ended_metrics_text(const LockWatch &w, bool stopped) {
    std::string out;
    single(out, "rondel_up", "gauge", "1 while rondel runs, 0 once it has ended.", 0);
    single(out, "rondel_stopped", "gauge",
           "Once rondel has ended: 1 when a signal asked for the end (a stop), 0 when a failure forced it.",
           stopped ? 1 : 0);
    counters(out, w);
    return out;
}

void MetricsFile::update(const LockWatch &watch) {
    // Returning here, before the arguments below are evaluated, means that without a file neither
    // the interface counters nor the card's figures are read.
    if (path_.empty()) return;
    write(metrics_text(watch, rondel::state::read_interface_counters(), read_figures()));
}

std::optional<SIGNAL_FIGURES> MetricsFile::read_figures() {
    if (figures_refused_) return std::nullopt;
    const int saved = errno;
    SIGNAL_FIGURES f{};
    // A failing call may leave errno untouched. Clearing it first keeps an EINVAL from some
    // earlier call from turning the figures off for good.
    errno = 0;
    const int result = Varo_GetSignalFigures(&f);
    // The card refuses the request as unknown, an adapter's bridge that
    // cannot read them as unsupported: neither is asked again.
    if (result != 0 && (errno == EINVAL || errno == EOPNOTSUPP)) figures_refused_ = true;
    errno = saved;
    // Any other failure costs only this update its figures; the next one asks again.
    if (result != 0) return std::nullopt;
    return f;
}

void MetricsFile::end(const LockWatch &watch, bool stopped) {
    if (!path_.empty()) write(ended_metrics_text(watch, stopped));
}

void MetricsFile::write(const std::string &text) {
    const std::string why =
        rondel::replace_file(path_, text, rondel::FileMode::fixed(0644), rondel::Durability::buffered).text();
    // The flag is never cleared, so a file that fails, recovers and fails again gives one warning
    // in all, though every update still tries to write.
    if (why.empty() || warned_) return;
    warned_ = true;
    std::fprintf(stderr, "rondel: warning: metrics file %s not written: %s\n", path_.c_str(), why.c_str());
}
