// varo align: a live signal display for pointing a dish, or JSON lines.
#include <langinfo.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>

#include "card/align_display.h"
#include "card/align_terminal.h"
#include "card/programs.h"
#include "card/show.h"
#include "card/tuner_report.h"
#include "card/tuning.h"
#include "core/common.h"
#include "core/registration.h"
#include "core/values.h"
#include "files/database.h"

namespace cli {
namespace {

using steady = std::chrono::steady_clock;

// The option parser writes straight into these fields, and check_options refuses bad combinations
// before the card is touched.
struct AlignOptions {
    TuneOptions tune;
    std::string channels; ///< CHANNELFILE
    std::string program;  ///< PROGRAM in it
    bool no_tune = false;
    // Kept as text because the default depends on where the output goes, and so that an error can
    // quote what was typed.
    std::string interval_text; ///< as given; empty: the default
    unsigned count = 0;        ///< readings, 0 for no end
    // Tells a typed --count 0, which is refused, from the 0 of a count not given, which means no
    // end.
    bool count_given = false;
    bool beep = false;
};

// Faster than this only loads the card's request channel: a reading takes its own time anyway.
constexpr double interval_floor = 0.1;
constexpr double terminal_interval = 0.1; ///< the display's default: ten readings a second
constexpr double json_interval = 1.0;     ///< a JSON line's default: one a second

// Each of these options is text, so an empty one was not given. A tuning option left out of this
// list would slip past check_options and be ignored silently beside --no-tune or a CHANNELFILE.
bool any_tuning(const TuneOptions &o) {
    for (const std::string *v : {&o.config, &o.frequency, &o.symbol_rate, &o.polarization, &o.local_oscillator, &o.band,
                                 &o.lnb_power, &o.tone_burst, &o.diseqc_port, &o.satellite, &o.lnb})
        if (!v->empty()) return true;
    return false;
}

double interval_of(const AlignOptions &o, bool terminal) {
    if (o.interval_text.empty()) return terminal ? terminal_interval : json_interval;
    char *end = nullptr;
    const double seconds = std::strtod(o.interval_text.c_str(), &end);
    // The whole text must be a number: "0.5s" stops at the s and is refused. "inf" and "nan" do
    // parse to the end, so isfinite has to catch them.
    if (end == o.interval_text.c_str() || *end != '\0' || !std::isfinite(seconds))
        usage_error("--interval takes a number of seconds, not \"" + o.interval_text + "\"");
    // This also turns away 0 and negative numbers, with which the next reading would be due at
    // once, for ever.
    if (seconds < interval_floor) usage_error("--interval takes at least 0.1 seconds, not " + o.interval_text);
    return seconds;
}

// The first rule broken gives the message. After these checks exactly one source of the tuning is
// left: options, a channel file's program, or what the card already holds.
void check_options(const AlignOptions &o) {
    const bool tuning = any_tuning(o.tune), file = !o.channels.empty();
    if (o.no_tune && (tuning || file))
        usage_error("--no-tune shows the tuning the card holds: it takes no tuning options and no CHANNELFILE");
    if (tuning && file) usage_error("give tuning options or CHANNELFILE PROGRAM, not both");
    if (file && o.program.empty()) usage_error("CHANNELFILE needs PROGRAM: the program whose transponder to point at");
    if (!o.no_tune && !tuning && !file)
        usage_error("align needs tuning options (-f, -s, -p), CHANNELFILE PROGRAM, or --no-tune");
    if (o.count_given && o.count == 0) usage_error("--count takes 1 or more readings");
    if (o.beep && global().json) usage_error("--beep goes with the display on a terminal, not with --json");
}

// Used for a fresh tuning and for a held one, so that both read alike in the title.
std::string tuning_text(u32 frequency_khz, const char *polarization, u32 symbol_rate) {
    return khz_as_mhz(frequency_khz) + " MHz " + polarization + " " + std::to_string(symbol_rate) + " kSym/s";
}

// The transponder of a program of a channel file, with the file's LNB.
Tuning tuning_of_program(const AlignOptions &o) {
    // Has to come first: the program is then looked up in the database this fills.
    load_channels(o.channels, false);
    const u32 number = resolve_program(database(), o.program, o.channels);
    Tuning t;
    // The transponder is the program number without its last two digits: program 1203 lies on
    // transponder 12. A result other than 0 means there is no such transponder.
    if (!program_exists(number) || Varo_GetInfoTransponder(number / 100, &t.transponder) != 0)
        fail(exit_failure, "no program " + o.program + " in " + o.channels);
    Varo_GetSatelliteInformation(&t.lnb);
    return t;
}

// Tunes as varo tune does (the daemon's hold respected, the tuning recorded)
// and says what the display points at.
std::string tune(const AlignOptions &o) {
    // Worked out before anything else, so that a program missing from the file ends the command
    // with the card still untouched.
    const Tuning t = o.channels.empty() ? tuning_from(o.tune) : tuning_of_program(o);
    check_hold();
    lock(t); // the display shows whether it locked, and keeps showing it
    // Written after the card was tuned, and only the tuning part of the record is replaced.
    record_change([&](rondel::state::Record &r) { r.tuning = recorded_tuning(t.lnb, t.transponder); });
    return tuning_text(t.transponder.DownlinkFrequency, polarization_name(t.transponder.SignalType),
                       t.transponder.SymbolRate);
}

// --no-tune: what the card-state record says the card was tuned to.
std::string held_tuning() {
    const auto held = trusted_tuning();
    // No trusted record is no failure here: the tuner can be read and shown without knowing its
    // tuning.
    if (!held) return "tuning not known (no card-state record of this card and boot)";
    // The record holds one character; the second element ends it as a C string.
    const char polarization[2] = {held->polarization, '\0'};
    return tuning_text(held->frequency_khz, polarization, held->symbol_rate_ksps) + " (held, set by " +
           held->stamp.set_by + ")";
}

align::Reading read_card(steady::time_point start) {
    align::Reading r;
    call("Varo_GetTunerInformation", [&] { return Varo_GetTunerInformation(&r.card); });
    // Taken after the card has answered, so it dates the end of the reading. All readings of a run
    // count from the same start, which the smoothing and the one-second columns rely on.
    r.seconds = std::chrono::duration<double>(steady::now() - start).count();
    return r;
}

// Waits until the time or a signal; false when a signal came.
bool wait_until(steady::time_point when) {
    // The signal is looked at before the clock, so one that has come wins even when the time is
    // already up.
    while (!caught_signal()) {
        const auto now = steady::now();
        if (now >= when) return true;
        // Rounded up: a wait cut to whole milliseconds would end before its time.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
        // Watching the signal's descriptor ends the wait early. The result of poll needs no look:
        // after a timeout, a signal or an interruption the loop checks both conditions afresh.
        pollfd p{signal_fd(), POLLIN, 0};
        ::poll(&p, 1, int(std::min<long long>(left, 1000)));
    }
    return false;
}

// Not a terminal, or --json: a line per reading.
int json_lines(const AlignOptions &o, double interval) {
    align::History history;
    const auto start = steady::now();
    for (unsigned n = 0; o.count == 0 || n < o.count; ++n) {
        // Each reading is due at a multiple of the interval from the start, not from the line
        // before, so the time a reading takes does not add up: at 0.5 s the fourth (n = 3) is due
        // at 1.5 s. The first is taken at once.
        if (n > 0 && !wait_until(start + std::chrono::duration_cast<steady::duration>(
                                             std::chrono::duration<double>(interval * n))))
            break;
        history.add(read_card(start));
        print_json(align::line_json(history, std::time(nullptr)));
    }
    return exit_ok;
}

align::Style terminal_style() {
    align::Style style;
    // Needed before nl_langinfo: a program starts in the "C" locale, whatever the user's is. Only
    // the character type is set, so numbers keep their decimal point.
    std::setlocale(LC_CTYPE, "");
    style.unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    const char *term = std::getenv("TERM");
    const char *no_colour = std::getenv("NO_COLOR");
    // An empty NO_COLOR counts as not set, and a missing TERM does not turn colour off.
    style.colour = !(no_colour && *no_colour) && !(term && std::strcmp(term, "dumb") == 0);
    return style;
}

std::string summary(const align::History &h) {
    // A signal can end the display before its first reading, and then there is no last one to
    // describe.
    if (h.empty()) return "No reading.\n";
    const align::Scale &s = h.scale();
    char text[160];
    // Reads like "Peak AGC 180 of 255; last 142, locked." Both levels are smoothed ones, while the
    // lock comes from the last reading as it was.
    std::snprintf(text, sizeof text, "Peak %s %.0f of %.0f; last %.0f, %s.\n", s.unit.c_str(), h.peak(), s.high,
                  h.smoothed(), all_locked(h.last().card) ? "locked" : "not locked");
    return text;
}

// The keys typed since the last look: r lets the peak go and redraws at
// once; true when q asks to end.
bool take_keys(align::History &history, align::FrameWriter &writer, const align::Context &context,
               const align::Size &size, const align::Style &style) {
    char keys[64];
    // Called only when poll has seen input, so this does not block. Keys beyond the 64 bytes stay
    // queued and wake the next poll; an error or end of input gives 0 or less and the loop is
    // skipped.
    const ssize_t got = ::read(STDIN_FILENO, keys, sizeof keys);
    bool quit = false;
    for (ssize_t i = 0; i < got; ++i) {
        if (keys[i] == 'q' || keys[i] == 'Q') quit = true;
        if (keys[i] == 'r' || keys[i] == 'R') {
            history.reset_peak();
            // Only offered here; the pump at the top of the display's next turn sends it.
            writer.offer(align::render(history, context, size, style), size);
        }
    }
    return quit;
}

// The display on the terminal until q, a signal, the count or the card's end.
int display(const AlignOptions &o, double interval, const std::string &tuning) {
    const align::Style style = terminal_style();
    align::History history;
    align::Context context{tuning, o.beep};
    {
        // Declared before the writer and so destroyed after it: the terminal is given back only
        // when nothing can draw on it any more.
        align::TerminalSession terminal(STDIN_FILENO, STDOUT_FILENO);
        align::FrameWriter writer(terminal.output());
        const auto start = steady::now();
        const auto period = std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(interval));
        auto next_read = start;
        auto next_bell = start;
        bool quit = false;
        std::optional<align::Size> drawn_size;
        // n counts readings, not turns: keys, bells and size changes bring extra turns that must
        // not use up the count.
        for (unsigned n = 0; !quit && !caught_signal();) {
            const auto now = steady::now();
            bool changed = false;
            if (now >= next_read) {
                // Looked at only when another reading would be due, so the last frame stays up for
                // one more interval: with --count 1 at 0.1 s the display ends after about 0.1 s.
                if (o.count != 0 && n == o.count) break;
                history.add(read_card(start));
                ++n;
                next_read += period;
                // With a period of 0.1 s, a reading due at 1.0 but begun at 1.25 would put the
                // next at 1.1, already past; it is set to 1.35 instead.
                if (next_read < now) next_read = now + period; // late: no burst to catch up
                changed = true;
            }
            if (o.beep && now >= next_bell && !history.empty()) {
                writer.bell();
                // Where the smoothed level lies on the scale, 0 at the bottom and 1 at the top;
                // beep_period clamps it. Halfway up gives a bell every half second.
                const double f =
                    (history.smoothed() - history.scale().low) / (history.scale().high - history.scale().low);
                next_bell = now + std::chrono::duration_cast<steady::duration>(
                                      std::chrono::duration<double>(align::beep_period(f)));
            }
            // Asked on every turn. As the poll below lasts a second at most, a resized window is
            // noticed even between slow readings.
            const align::Size size = terminal.size();
            if (changed || !drawn_size || drawn_size->rows != size.rows || drawn_size->columns != size.columns) {
                writer.offer(align::render(history, context, size, style), size);
                drawn_size = size;
            }
            if (!writer.pump()) fail(exit_failure, "cannot write to the terminal");

            // poll skips a negative descriptor. The output is watched only while the writer has
            // something left to send, since a writable terminal would otherwise end every wait at
            // once.
            pollfd p[3] = {{signal_fd(), POLLIN, 0},
                           {terminal.keys() ? STDIN_FILENO : -1, POLLIN, 0},
                           {writer.busy() ? terminal.output() : -1, POLLOUT, 0}};
            auto wake = next_read;
            // Without --beep next_bell never moves from the start, so it must not take part here.
            if (o.beep && next_bell < wake) wake = next_bell;
            // A time already past gives a negative number, which poll would take as no limit; the
            // clamp below makes it 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - steady::now()).count();
            ::poll(p, 3, int(std::clamp<long long>(left, 0, 1000)));
            if ((p[1].revents & POLLIN) && take_keys(history, writer, context, size, style)) quit = true;
        }
    } // the terminal is back as it was before anything more is printed
    std::cout << summary(history) << std::flush;
    return exit_ok;
}

int run_align(const AlignOptions &o) {
    // Options and interval are both checked before tune, so a mistake in either leaves the card as
    // it was.
    check_options(o);
    const bool terminal = on_terminal(STDOUT_FILENO);
    const double interval = interval_of(o, terminal);
    // The held tuning is only shown: JSON lines do not ask the card for it.
    const std::string tuning = !o.no_tune ? tune(o) : terminal ? held_tuning() : std::string();
    return terminal ? display(o, interval, tuning) : json_lines(o, interval);
}

} // namespace

void register_align(CLI::App &app, Dispatch &dispatch) {
    // Shared because the parser fills the fields, and the handler reads them, after this function
    // has returned. The handler's copy of the pointer keeps them alive.
    auto o = std::make_shared<AlignOptions>();
    auto *sub = app.add_subcommand(
        "align", "point the dish: a live signal display (bar, peak, lock ladder, sparkline), or JSON lines");
    add_tune_options(*sub, o->tune);
    sub->add_option("CHANNELFILE", o->channels, "a channel file: point at the transponder of one of its programs");
    sub->add_option("PROGRAM", o->program, "the program in CHANNELFILE: number, sid:N, or the start of its name");
    sub->add_flag("--no-tune", o->no_tune,
                  "tune nothing: show the tuning the card holds (allowed while the daemon rondel runs)");
    sub->add_option("-i,--interval", o->interval_text,
                    "seconds between readings, at least 0.1 (default 0.1 on a terminal, 1 for JSON lines)");
    auto *count = sub->add_option("-n,--count", o->count, "stop after this many readings");
    sub->add_flag("--beep", o->beep,
                  "the terminal bell, faster as the signal rises (2 s apart at the bottom, 1/8 s at the top)");
    add_force_flag(*sub);
    sub->footer(std::string("On a terminal: the level (the card's AGC, 0 to 255; it gives no dBm) smoothed by an "
                            "exponential moving average with a ") +
                "time constant of 0.5 s, as a bar with its peak marked and the distance from the peak; the lock "
                "ladder (signal, carrier, Viterbi, sync, lock: the card's tuner, QPSK, Viterbi and frame locks and all "
                "four); after lock the bit error rate; a sparkline of the last 60 s, one column a second, each the "
                "mean of that second's readings. Keys: r resets the peak, q quits (0). Ctrl-C ends it (130), the "
                "card vanishing too (69); the terminal is left as it was. Not a terminal, or --json: one JSON line "
                "per reading (schema varo-align.schema.json).");
    dispatch.on(sub, [o, count] {
        // count->count() is how often the option stood on the command line, not its value.
        o->count_given = count->count() > 0;
        return run_align(*o);
    });
}

} // namespace cli
