// varo info, tune and status: the card's versions, the lock test, readings.
#include "card/tuning.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>

#include "card/show.h"
#include "card/tuner_report.h"
#include "config.h"
#include "core/common.h"
#include "core/registration.h"
#include "core/values.h"
#include "interface_counters.h"
#include "scan/lnb.h"
#include "tuner_reading.h"

namespace cli {
namespace {

// Rondel.ini through the daemon's own reader.
Tuning tuning_from_config(const std::string &path) {
    std::string file = path;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) file = path + "/Rondel.ini";
    const auto slash = file.find_last_of('/');
    if (file.substr(slash == std::string::npos ? 0 : slash + 1) != "Rondel.ini")
        usage_error("--config takes a file named Rondel.ini (or its directory), not " + path);
    // The reader takes the directory before the last slash; a bare name would
    // send it to the directory of the executable, as the daemon wants.
    if (slash == std::string::npos) file = "./" + file;
    const ConfigResult config = read_config(file.c_str());
    if (!config.ok()) fail(exit_failure, config.error->message);
    // The daemon's own records: what it would send, to the kHz.
    const CardRecords records = settings_records(config.settings);
    Tuning t;
    t.lnb = records.lnb;
    t.transponder = records.transponder;
    return t;
}

// The LNB settings other than the oscillator's frequency.
void lnb_switches(const TuneOptions &o, LNB_STRUCTURE &lnb) {
    const std::string band = lower(o.band);
    // With --lnb the catalogue's LNB decides (check_band_with).
    if (!band.empty() && lnb.LocalOscillator == 0 && o.lnb.empty())
        usage_error("--band goes with a fixed --local-oscillator; a universal LNB chooses its band itself");
    if (band.empty() || band == "low") lnb.SwitchOnOff = LNB_LOW;
    else if (band == "high") lnb.SwitchOnOff = LNB_HIGH;
    else usage_error("band must be high or low, not \"" + o.band + "\"");
    const std::string power = lower(o.lnb_power);
    if (power.empty() || power == "on") lnb.LNBPower = LNB_POWER_ON;
    else if (power == "off") lnb.LNBPower = LNB_POWER_OFF;
    else usage_error("LNB power must be on or off, not \"" + o.lnb_power + "\"");
    const std::string tone = lower(o.tone_burst);
    if (tone.empty() || tone == "none" || tone == "0") lnb.ToneBurst = 0;
    else if (tone == "a" || tone == "1") lnb.ToneBurst = 1;
    else if (tone == "b" || tone == "2") lnb.ToneBurst = 2;
    else usage_error("tone burst must be none, A or B, not \"" + o.tone_burst + "\"");
    lnb.DiseqcPort = o.diseqc_port.empty() ? 0 : static_cast<u8>(parse_number(o.diseqc_port, 0, 16, "DiSEqC port"));
}

// One reading; a reading whose error rate is not measured yet is repeated a
// few times, as the lock test does, before it is taken as it is.
TUNER_RESULT read_tuner() {
    TUNER_RESULT r{};
    for (int attempt = 0;; ++attempt) {
        call("Varo_GetTunerInformation", [&] { return Varo_GetTunerInformation(&r); });
        if (rondel::state::ber_measured(r) || attempt == 10) return r;
        usleep(50'000);
    }
}

// The figures beyond the card's status, from a card server that has them;
// the card refuses the request as unknown (EINVAL), which means none.
Figures read_figures() {
    SIGNAL_FIGURES f{};
    errno = 0;
    if (Varo_GetSignalFigures(&f) == 0) return f;
    if (errno == EINVAL) return std::nullopt;
    card(1, "Varo_GetSignalFigures");
    return std::nullopt;
}

std::string local_timestamp(std::time_t now) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// The textfile replaced whole; made 0644 whatever the umask, as the daemon's
// is (node_exporter reads it as another user), or kept at the mode given it.
void write_prometheus(const std::string &path, const std::string &text) {
    write_file_atomically(path, text, rondel::FileMode::of_target_or(0644));
}

// One reading for status; with --prometheus the file tells a failed reading
// (varo_up 0, no reading) before the failure goes on.
TUNER_RESULT read_status(const StatusOptions &o, Counters &counters) {
    try {
        const TUNER_RESULT r = read_tuner();
        counters = rondel::state::read_interface_counters();
        if (!o.prometheus.empty()) write_prometheus(o.prometheus, prometheus_text(r, counters));
        return r;
    } catch (const Failure &) {
        counters = rondel::state::read_interface_counters();
        if (!o.prometheus.empty()) write_prometheus(o.prometheus, prometheus_down_text(counters));
        throw;
    }
}

// Waits the given seconds or until a signal comes; false when a signal came.
bool wait_seconds(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!caught_signal()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return true;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - now); // never short of the time
        pollfd p{signal_fd(), POLLIN, 0};
        poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
    return false;
}

struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using LogFile = std::unique_ptr<std::FILE, FileCloser>;

// Opened once, before the first reading, so that a file that cannot be
// written stops the watch before it starts.
LogFile open_log(const std::string &path) {
    if (path.empty()) return nullptr;
    LogFile f(std::fopen(path.c_str(), "ae"));
    if (!f) fail(exit_failure, "cannot open the log " + path + " for appending: " + std::strerror(errno));
    std::setvbuf(f.get(), nullptr, _IOLBF, 0); // each line reaches the file when it is printed
    return f;
}

// Where a watch line goes: standard output and the log.
class WatchOutput {
  public:
    explicit WatchOutput(const StatusOptions &o) : utc_(o.utc), log_(open_log(o.log)) {}
    std::string stamp(std::time_t now) const { return utc_ ? rondel::state::time_text(now) : local_timestamp(now); }
    void line(const std::string &text, const nlohmann::json &record) {
        const std::string out =
            global().json ? record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : text;
        std::cout << out << std::endl;
        if (log_ && std::fprintf(log_.get(), "%s\n", out.c_str()) < 0 && !log_failed_) {
            std::cerr << "varo: cannot write the log: " << std::strerror(errno) << '\n';
            log_failed_ = true;
        }
    }

  private:
    bool utc_;
    LogFile log_;
    bool log_failed_ = false;
};

// Readings every o.watch seconds until the count or a signal ends them. When
// the card goes away the watch says so once, keeps asking at the same period
// and says when it came back and after how long (with --exit-on-loss it ends
// at once, as a single reading would).
int watch(const StatusOptions &o) {
    WatchOutput out(o);
    install_signal_handler();
    using clock = std::chrono::steady_clock;
    std::unique_ptr<TUNER_RESULT> previous;
    Counters last_counters;
    clock::time_point last_time{};
    std::optional<clock::time_point> absent_since;
    for (unsigned n = 0; o.count == 0 || n < o.count; ++n) {
        if (n > 0 && !wait_seconds(*o.watch)) break;
        Counters counters;
        TUNER_RESULT r{};
        try {
            r = read_status(o, counters);
        } catch (const Failure &f) {
            if (f.status != exit_no_card) throw;
            const std::time_t now = std::time(nullptr);
            if (!absent_since) {
                absent_since = clock::now();
                std::string reason = f.message;
                const std::string prefix = "no card: ";
                if (reason.rfind(prefix, 0) == 0) reason.erase(0, prefix.size());
                out.line(absent_line(out.stamp(now), reason), absent_json(now, reason));
            }
            // The last line is out (and in the log) before the watch ends.
            if (o.exit_on_loss) throw;
            if (o.count != 0 && n + 1 == o.count) return exit_no_card; // ended while the card is away
            continue;
        }
        const auto read_at = clock::now();
        const std::time_t now = std::time(nullptr);
        std::optional<InterfaceRates> rates;
        if (absent_since) {
            const double gap = std::chrono::duration<double>(read_at - *absent_since).count();
            out.line(back_line(out.stamp(now), gap), back_json(now, gap));
            absent_since.reset();
        } else if (counters && last_counters) {
            rates =
                interface_rates(*last_counters, *counters, std::chrono::duration<double>(read_at - last_time).count());
        }
        out.line(watch_line(r, previous.get(), out.stamp(now), counters, rates),
                 watch_json(r, previous.get(), now, counters, rates));
        previous = std::make_unique<TUNER_RESULT>(r);
        last_counters = counters;
        last_time = read_at;
        if (caught_signal()) break;
    }
    return exit_ok;
}

} // namespace

void add_tune_options(CLI::App &sub, TuneOptions &o) {
    const std::string group = "Tuning (the option names follow Rondel.ini's keys)";
    CLI::Option *config =
        sub.add_option("-c,--config", o.config,
                       "Rondel.ini (or its directory) read by the daemon's own reader, for all the tuning")
            ->group(group);
    std::vector<CLI::Option *> options = {
        sub.add_option("-f,--frequency", o.frequency, "downlink frequency in MHz (10000 to 13000)"),
        sub.add_option("-s,--symbol-rate,--symbolrate", o.symbol_rate, "symbol rate in kSym/s (1000 to 30000)"),
        sub.add_option("-p,--polarization,--alignment", o.polarization, "H or V"),
        sub.add_option("-l,--local-oscillator,--localoscillator", o.local_oscillator,
                       "LNB oscillator in MHz, or universal (the default: the band is chosen per frequency)"),
        sub.add_option("-b,--band", o.band, "high or low, with a fixed oscillator (default low)"),
        sub.add_option("--lnb-power,--lnbpower", o.lnb_power, "on (default) or off"),
        sub.add_option("-t,--tone-burst,--toneburst", o.tone_burst, "none (default), A or B"),
        sub.add_option("-d,--diseqc-port,--diseqcport", o.diseqc_port, "DiSEqC switch port 1 to 16, 0 for none"),
        sub.add_option("--satellite", o.satellite, "satellite name kept with the LNB settings")};
    for (CLI::Option *opt : options) {
        opt->group(group);
        config->excludes(opt);
    }
    // The catalogue's LNB sets the oscillator (and band); --config may still
    // give power, tone burst and DiSEqC port.
    sub.add_option("--lnb", o.lnb,
                   "an LNB by alias or name (varo lnb list): UNIVERSAL, the card's own universal LNB (10700 to "
                   "12750 MHz), or one of libdvbv5's catalogue, whose older UNIVERSAL is OLD-UNIVERSAL")
        ->group(group)
        ->excludes(options[3]);
}

namespace {

// --band with an LNB of the catalogue: only one of a single oscillator takes it.
void check_band_with(const TuneOptions &o, const LnbPlan &plan) {
    if (!o.band.empty() && plan.use != LnbUse::fixed)
        usage_error("--band goes with an LNB of one oscillator; " + plan.alias + " chooses its band itself");
}

LNB_STRUCTURE lnb_of_options(const TuneOptions &o) {
    LNB_STRUCTURE lnb{};
    if (!o.config.empty()) return tuning_from_config(o.config).lnb;
    set_field(lnb.SatelliteName, o.satellite);
    const std::string lo = lower(o.local_oscillator);
    lnb.LocalOscillator =
        lo.empty() || lo == "universal" ? 0 : parse_mhz(o.local_oscillator, 5000, 12000, "local oscillator");
    lnb_switches(o, lnb);
    return lnb;
}

} // namespace

LNB_STRUCTURE lnb_from(const TuneOptions &o) {
    LNB_STRUCTURE lnb = lnb_of_options(o);
    if (!o.lnb.empty()) check_band_with(o, named_lnb(o.lnb));
    return lnb;
}

Tuning tuning_from(const TuneOptions &o) {
    Tuning t;
    if (!o.config.empty()) {
        t = tuning_from_config(o.config);
    } else {
        if (o.frequency.empty() || o.symbol_rate.empty() || o.polarization.empty())
            usage_error("tuning needs --frequency, --symbol-rate and --polarization (or --config)");
        t.lnb = lnb_of_options(o);
        t.transponder.DownlinkFrequency = parse_mhz(o.frequency, 10000, 13000, "frequency");
        t.transponder.SymbolRate = parse_number(o.symbol_rate, 1000, 30000, "symbol rate");
        t.transponder.SignalType = parse_polarization(o.polarization);
    }
    if (!o.lnb.empty()) {
        const LnbPlan plan = named_lnb(o.lnb);
        check_band_with(o, plan);
        if (!receives(plan, t.transponder.DownlinkFrequency))
            usage_error(khz_as_mhz(t.transponder.DownlinkFrequency) + " MHz is outside what LNB " + plan.alias +
                        " receives (" + ranges_text(plan) + ")");
        apply_lnb(plan, t.transponder.DownlinkFrequency, t.lnb);
    }
    return t;
}

bool lock(const Tuning &t) {
    errno = 0;
    const int result = Varo_TunerLockTest(t.lnb, t.transponder);
    if (result == 3) card(1, "Varo_TunerLockTest");
    return result == 1;
}

int run_info() {
    CardInfo info;
    call("Varo_GetFirmwareVersion", [&] { return Varo_GetFirmwareVersion(&info.firmware); });
    call("Varo_GetDriverVersion", [&] { return Varo_GetDriverVersion(&info.driver); });
    call("Varo_GetMacAddress", [&] { return Varo_GetMacAddress(&info.mac); });
    print_result(info_json(info), info_text(info));
    return exit_ok;
}

int run_tune(const TuneOptions &options) {
    TuneResult result;
    result.tuning = tuning_from(options);
    check_hold();
    Varo_GetBandChoice(result.tuning.lnb, result.tuning.transponder, &result.local_oscillator, &result.band);
    result.locked = lock(result.tuning);
    // Locked or not, the card was sent the tuning.
    record_change(
        [&](rondel::state::Record &r) { r.tuning = recorded_tuning(result.tuning.lnb, result.tuning.transponder); });
    result.reading = read_tuner();
    print_result(tune_json(result), tune_text(result));
    return result.locked ? exit_ok : exit_not_locked;
}

int run_status(const StatusOptions &o) {
    // Faster than this only loads the card's request channel: a reading takes its own time anyway.
    constexpr double watch_floor = 0.1;
    if (o.watch && (!std::isfinite(*o.watch) || *o.watch < watch_floor))
        usage_error("--watch takes at least 0.1 seconds, not " + std::string(o.watch_text));
    if (o.count_given && !o.watch) usage_error("--count goes with --watch");
    if (o.count_given && o.count == 0) usage_error("--count takes 1 or more readings");
    if (!o.watch) {
        if (o.utc) usage_error("--utc goes with --watch");
        if (!o.log.empty()) usage_error("--log goes with --watch");
        if (o.exit_on_loss) usage_error("--exit-on-loss goes with --watch");
    }
    if (o.watch) return watch(o);
    Counters counters;
    const TUNER_RESULT r = read_status(o, counters);
    const Figures figures = read_figures();
    print_result(status_json(r, counters, figures), status_text(r, counters, figures));
    return exit_ok;
}

void register_info(CLI::App &app, Dispatch &dispatch) {
    dispatch.on(app.add_subcommand("info", "firmware and driver versions, MAC address"), [] { return run_info(); });
}

void register_tune(CLI::App &app, Dispatch &dispatch) {
    auto tune = std::make_shared<TuneOptions>();
    auto *tune_cmd = app.add_subcommand("tune", "set LNB and transponder, run the lock test (0 locked, 2 not locked)");
    add_tune_options(*tune_cmd, *tune);
    add_force_flag(*tune_cmd);
    dispatch.on(tune_cmd, [tune] { return run_tune(*tune); });
}

void register_status(CLI::App &app, Dispatch &dispatch) {
    auto status = std::make_shared<StatusOptions>();
    auto watch_text = std::make_shared<std::string>();
    auto *status_cmd = app.add_subcommand("status", "one tuner reading: locks, FEC rate, AGC, bit error rate");
    auto *watch_option =
        status_cmd->add_option("-w,--watch", *watch_text, "repeat every SECONDS (default 1, at least 0.1) until Ctrl-C")
            ->expected(0, 1);
    auto *count_option =
        status_cmd->add_option("-n,--count", status->count, "with --watch: stop after this many readings");
    status_cmd->add_option("--prometheus", status->prometheus,
                           "also write the reading to FILE in the Prometheus text format (atomically)");
    status_cmd->add_flag("--utc", status->utc, "with --watch: stamp lines in UTC (RFC 3339), not local time");
    status_cmd->add_option("--log", status->log, "with --watch: append every line to FILE as well");
    status_cmd->add_flag("--exit-on-loss", status->exit_on_loss,
                         "with --watch: end at once (69) when the card goes, instead of waiting for it");
    dispatch.on(status_cmd, [status, watch_text, watch_option, count_option] {
        status->count_given = count_option->count() > 0;
        status->watch_text = watch_text->empty() ? "1" : *watch_text;
        if (watch_option->count() > 0) status->watch = 1.0;
        if (watch_option->count() > 0 && !watch_text->empty()) {
            char *end = nullptr;
            status->watch = std::strtod(watch_text->c_str(), &end);
            if (*end != '\0') usage_error("--watch takes a number of seconds, not \"" + *watch_text + "\"");
        }
        return run_status(*status);
    });
}

} // namespace cli
