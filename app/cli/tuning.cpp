// The subcommands that talk to the card.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "commands.h"
#include "common.h"
#include "config.h"
#include "fatal.h"
#include "database.h"

// The daemon's configuration reader ends through Error. varo defines its own:
// a fault in the file ends the command with the reader's message on stderr
// (this definition takes the place of the daemon's fatal.cpp, which the
// linker then leaves out of rondel_text, and its clean-up with it).
void Error(const char *format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    throw cli::Failure{cli::exit_failure, text};
}

namespace cli {
namespace {

using nlohmann::json;

bool on_terminal(int fd) { return isatty(fd) == 1 && !global().json; }

std::string lower(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// ---- tuning ---------------------------------------------------------------------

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
    GetPaths(file.c_str());
    LoadConfig();
    Tuning t;
    set_field(t.lnb.SatelliteName, "Rondel");
    t.lnb.LocalOscillator = static_cast<u32>(std::lround(double(settings.localoscillator) * 1000));
    t.lnb.SwitchOnOff = static_cast<LNB_HILOW>(settings.lnbmode);
    t.lnb.LNBPower = static_cast<LNB_POWER>(settings.lnbpower);
    t.lnb.ToneBurst = static_cast<u8>(settings.toneburst);
    t.lnb.DiseqcPort = static_cast<u8>(settings.diseqcport);
    t.transponder.DownlinkFrequency = static_cast<u32>(std::lround(double(settings.frequency) * 1000));
    t.transponder.SymbolRate = static_cast<u32>(std::lround(settings.symbolrate));
    t.transponder.SignalType = static_cast<SIGNAL_TYPE>(settings.alignment);
    return t;
}

const char *lock_word(u8 lock) { return lock ? "yes" : "no"; }

bool all_locked(const TUNER_RESULT &r) { return r.TunerLock && r.QpskLock && r.ViterbiLock && r.FrameLock; }

bool ber_ready(const TUNER_RESULT &r) { return r.Error1 != 255 && r.Error2 != 255; }

double ber_value(const TUNER_RESULT &r) { return r.Error1 * std::pow(10.0, -double(r.Error2)); }

std::string fec_text(const TUNER_RESULT &r) { return std::to_string(r.FECRate) + "/" + std::to_string(r.FECRate + 1); }

std::string ber_text(const TUNER_RESULT &r) {
    if (!ber_ready(r)) return "not measured yet";
    char text[32];
    std::snprintf(text, sizeof text, "%.1e", ber_value(r));
    return text;
}

// One reading; a reading whose error rate is not measured yet is repeated a
// few times, as the lock test does, before it is taken as it is.
TUNER_RESULT read_tuner() {
    TUNER_RESULT r{};
    for (int attempt = 0;; ++attempt) {
        call("Varo_GetTunerInformation", [&] { return Varo_GetTunerInformation(&r); });
        if (ber_ready(r) || attempt == 10) return r;
        usleep(50'000);
    }
}

json reading_json(const TUNER_RESULT &r) {
    json j = {{"tuner_lock", r.TunerLock != 0}, {"qpsk_lock", r.QpskLock != 0},
              {"viterbi_lock", r.ViterbiLock != 0}, {"frame_lock", r.FrameLock != 0},
              {"locked", all_locked(r)},          {"fec_rate", fec_text(r)},
              {"agc", r.AGCValue}};
    j["ber"] = ber_ready(r) ? json(ber_value(r)) : json(nullptr);
    return j;
}

void print_reading(const TUNER_RESULT &r) {
    std::cout << "Tuner lock:   " << lock_word(r.TunerLock) << '\n'
              << "QPSK lock:    " << lock_word(r.QpskLock) << '\n'
              << "Viterbi lock: " << lock_word(r.ViterbiLock) << '\n'
              << "Frame lock:   " << lock_word(r.FrameLock) << '\n'
              << "FEC rate:     " << fec_text(r) << '\n'
              << "AGC:          " << unsigned(r.AGCValue) << '\n'
              << "BER:          " << ber_text(r) << '\n';
}

// The Prometheus text exposition format, for node_exporter's textfile collector.
std::string prometheus_text(const TUNER_RESULT &r) {
    std::ostringstream s;
    auto gauge = [&](const char *name, const char *help, double value) {
        s << "# HELP " << name << ' ' << help << "\n# TYPE " << name << " gauge\n" << name << ' ' << value << '\n';
    };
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

std::string timestamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

std::string watch_line(const TUNER_RESULT &r, const TUNER_RESULT *previous) {
    std::ostringstream s;
    s << timestamp() << "  " << (all_locked(r) ? "locked    " : "NOT LOCKED") << "  locks "
      << unsigned(r.TunerLock != 0) << unsigned(r.QpskLock != 0) << unsigned(r.ViterbiLock != 0)
      << unsigned(r.FrameLock != 0) << "  fec " << fec_text(r) << "  agc " << unsigned(r.AGCValue) << "  ber "
      << ber_text(r);
    if (previous && all_locked(*previous) != all_locked(r)) s << (all_locked(r) ? "  <- lock gained" : "  <- lock lost");
    return s.str();
}

// Waits the given seconds or until a signal comes; false when a signal came.
bool wait_seconds(double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!caught_signal()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return true;
        pollfd p{signal_fd(), POLLIN, 0};
        poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
    }
    return false;
}

} // namespace

Tuning tuning_from(const TuneOptions &o) {
    if (!o.config.empty()) return tuning_from_config(o.config);
    if (o.frequency.empty() || o.symbol_rate.empty() || o.polarization.empty())
        usage_error("tuning needs --frequency, --symbol-rate and --polarization (or --config)");
    Tuning t;
    set_field(t.lnb.SatelliteName, o.satellite);
    t.transponder.DownlinkFrequency = parse_mhz(o.frequency, 10000, 13000, "frequency");
    t.transponder.SymbolRate = parse_number(o.symbol_rate, 1000, 30000, "symbol rate");
    t.transponder.SignalType = parse_polarization(o.polarization);
    const std::string lo = lower(o.local_oscillator);
    t.lnb.LocalOscillator = lo.empty() || lo == "universal" ? 0 : parse_mhz(o.local_oscillator, 5000, 12000, "local oscillator");
    const std::string band = lower(o.band);
    if (!band.empty() && t.lnb.LocalOscillator == 0)
        usage_error("--band goes with a fixed --local-oscillator; a universal LNB chooses its band itself");
    if (band.empty() || band == "low") t.lnb.SwitchOnOff = LNB_LOW;
    else if (band == "high") t.lnb.SwitchOnOff = LNB_HIGH;
    else usage_error("band must be high or low, not \"" + o.band + "\"");
    const std::string power = lower(o.lnb_power);
    if (power.empty() || power == "on") t.lnb.LNBPower = LNB_POWER_ON;
    else if (power == "off") t.lnb.LNBPower = LNB_POWER_OFF;
    else usage_error("LNB power must be on or off, not \"" + o.lnb_power + "\"");
    const std::string tone = lower(o.tone_burst);
    if (tone.empty() || tone == "none" || tone == "0") t.lnb.ToneBurst = 0;
    else if (tone == "a" || tone == "1") t.lnb.ToneBurst = 1;
    else if (tone == "b" || tone == "2") t.lnb.ToneBurst = 2;
    else usage_error("tone burst must be none, A or B, not \"" + o.tone_burst + "\"");
    t.lnb.DiseqcPort = o.diseqc_port.empty() ? 0 : static_cast<u8>(parse_number(o.diseqc_port, 0, 16, "DiSEqC port"));
    return t;
}

bool lock(const Tuning &t) {
    errno = 0;
    const int result = Varo_TunerLockTest(t.lnb, t.transponder);
    if (result == 3) card(1, "Varo_TunerLockTest");
    return result == 1;
}

int run_info() {
    VERSION_NUM firmware{}, driver{};
    MAC_ADDRESS mac{};
    call("Varo_GetFirmwareVersion", [&] { return Varo_GetFirmwareVersion(&firmware); });
    call("Varo_GetDriverVersion", [&] { return Varo_GetDriverVersion(&driver); });
    call("Varo_GetMacAddress", [&] { return Varo_GetMacAddress(&mac); });
    if (global().json) {
        print_json({{"firmware_version", version_text(firmware)},
                    {"driver_version", version_text(driver)},
                    {"mac", mac_text(mac)}});
    } else {
        std::cout << "Firmware version: " << version_text(firmware) << '\n'
                  << "Driver version:   " << version_text(driver) << '\n'
                  << "MAC address:      " << mac_text(mac) << '\n';
    }
    return exit_ok;
}

int run_tune(const TuneOptions &options) {
    const Tuning t = tuning_from(options);
    const bool locked = lock(t);
    const TUNER_RESULT r = read_tuner();
    if (global().json) {
        json j = reading_json(r);
        j["locked"] = locked;
        j["transponder"] = transponder_json(t.transponder);
        j["lnb"] = lnb_json(t.lnb);
        print_json(j);
    } else {
        std::cout << (locked ? "Locked" : "Not locked") << " on " << t.transponder.DownlinkFrequency / 1000 << '.'
                  << std::to_string(1000 + t.transponder.DownlinkFrequency % 1000).substr(1) << " MHz "
                  << polarization_name(t.transponder.SignalType) << ' ' << t.transponder.SymbolRate << " kSym/s\n";
        print_reading(r);
    }
    return locked ? exit_ok : exit_not_locked;
}

int run_status(const StatusOptions &o) {
    if (o.watch && (*o.watch < 0 || !std::isfinite(*o.watch))) usage_error("--watch takes a number of seconds >= 0");
    if (!o.watch) {
        const TUNER_RESULT r = read_tuner();
        if (!o.prometheus.empty()) write_file_atomically(o.prometheus, prometheus_text(r));
        if (global().json) print_json(reading_json(r));
        else print_reading(r);
        return exit_ok;
    }
    install_signal_handler();
    std::unique_ptr<TUNER_RESULT> previous;
    for (unsigned n = 0; o.count == 0 || n < o.count; ++n) {
        if (n > 0 && !wait_seconds(*o.watch)) break;
        const TUNER_RESULT r = read_tuner();
        if (!o.prometheus.empty()) write_file_atomically(o.prometheus, prometheus_text(r));
        if (global().json) {
            json j = reading_json(r);
            j["time"] = std::time(nullptr);
            if (previous && all_locked(*previous) != all_locked(r)) j["lock_changed"] = true;
            print_json(j);
        } else {
            std::cout << watch_line(r, previous.get()) << std::endl;
        }
        previous = std::make_unique<TUNER_RESULT>(r);
        if (caught_signal()) break;
    }
    return exit_ok;
}

// ---- network -----------------------------------------------------------------------

int run_pid(const PidOptions &o, bool add) {
    SETDATA_STRUCTURE d{};
    d.DataPID = parse_pid(o.pid);
    d.Encapsulation = parse_encapsulation(o.encapsulation);
    d.TransportID = static_cast<u16>(parse_number(o.transport_id, 0, 0xFFFF, "transport stream id"));
    d.pgnumber = static_cast<u16>(parse_number(o.program_number, 0, 0xFFFF, "program number"));
    d.PmtPID = parse_pid(o.pmt_pid);
    if (add) call("Varo_SetNetworkPID", [&] { return Varo_SetNetworkPID(d); });
    else call("Varo_ReleaseNetworkPID", [&] { return Varo_ReleaseNetworkPID(d); });
    if (global().json)
        print_json({{"pid", d.DataPID}, {"encapsulation", encapsulation_name(d.Encapsulation)},
                    {"registered", add}});
    else
        std::cout << (add ? "Registered" : "Released") << " data PID " << hex_pid(d.DataPID) << " ("
                  << encapsulation_name(d.Encapsulation) << ")\n";
    return exit_ok;
}

int run_pid_release_all() {
    call("Varo_ReleaseAllNetworkPID", [] { return Varo_ReleaseAllNetworkPID(); });
    if (global().json) print_json({{"released_all", true}});
    else std::cout << "Released all data PIDs\n";
    return exit_ok;
}

int run_ip(const std::string &text) {
    IP_ADDRESS a{};
    unsigned v[4];
    char end;
    if (std::sscanf(text.c_str(), "%3u.%3u.%3u.%3u%c", &v[0], &v[1], &v[2], &v[3], &end) != 4 || v[0] > 255 ||
        v[1] > 255 || v[2] > 255 || v[3] > 255 || text.find_first_not_of("0123456789.") != std::string::npos)
        usage_error("not an IPv4 address: \"" + text + "\"");
    a = IP_ADDRESS{u8(v[0]), u8(v[1]), u8(v[2]), u8(v[3])};
    call("Varo_SetIPAddress", [&] { return Varo_SetIPAddress(a); });
    const std::string dotted = std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]) + "." +
                               std::to_string(v[3]);
    if (global().json) print_json({{"ip_address", dotted}});
    else std::cout << "IP address set to " << dotted << '\n';
    return exit_ok;
}

int run_filter(const std::string &text) {
    const std::string m = lower(text);
    IP_OR_MAC_FILTERING mode;
    if (m == "ip") mode = 0;
    else if (m == "mac") mode = 1;
    else usage_error("filter must be ip or mac, not \"" + text + "\"");
    call("Varo_SetIPorMACfiltering", [&] { return Varo_SetIPorMACfiltering(&mode); });
    if (global().json) print_json({{"filter", mode ? "mac" : "ip"}});
    else std::cout << "Filtering by " << (mode ? "MAC" : "IP") << " address\n";
    return exit_ok;
}

// ---- search ------------------------------------------------------------------------

namespace {

// Adds what a search found under transponder `number`, skipping entries that
// are there already (same service id, or same data PID). Returns the counts added.
std::pair<unsigned, unsigned> add_findings(u32 number, const SI_STRUCTURE &si) {
    unsigned programs = 0, data = 0;
    const Transponder t = transponder_entries(number);
    for (u32 i = 0; i < si.NumOfProgram && i < 80; ++i) {
        TVPROGRAM_STRUCTURE p = si.TvInfo[i];
        bool known = false;
        for (const auto &q : t.programs) known = known || q.pgnumber == p.pgnumber;
        if (known) continue;
        if (Varo_GetNumOfProgram(number) >= max_entries)
            fail(exit_failure, "transponder " + std::to_string(number) + " holds " + std::to_string(max_entries) +
                                   " programs already");
        p.TTxtPID = 0;
        for (unsigned a = p.AudioPIDCount; a < 6; ++a) p.AudioPID[a] = 0;
        if (Varo_AddProgram(number, &p) != 0) fail(exit_failure, "Varo_AddProgram failed");
        ++programs;
    }
    for (u32 i = 0; i < si.NumOfData && i < 80; ++i) {
        DATAPROGRAM_STRUCTURE d = si.DataInfo[i];
        bool known = false;
        for (const auto &q : t.data) known = known || q.DataPID == d.DataPID;
        if (known) continue;
        if (Varo_GetNumOfData(number) >= max_entries)
            fail(exit_failure, "transponder " + std::to_string(number) + " holds " + std::to_string(max_entries) +
                                   " data channels already");
        if (Varo_AddData(number, &d) != 0) fail(exit_failure, "Varo_AddData failed");
        ++data;
    }
    return {programs, data};
}

struct Search {
    std::unique_ptr<SI_STRUCTURE> result = std::make_unique<SI_STRUCTURE>();
    std::atomic<int> status{-1}; // Varo_SearchChannel's result once it returned
    std::atomic<int> error{0};   // its errno
    int done_pipe[2] = {-1, -1};
};

} // namespace

int run_scan(const ScanOptions &o) {
    const bool tune = o.tune.given();
    Tuning tuning;
    if (tune) tuning = tuning_from(o.tune);
    const bool existed = !o.channels.empty() && load_channels(o.channels, true);
    install_signal_handler();
    if (tune && !lock(tuning)) {
        std::cerr << "varo: not locked; nothing scanned\n";
        return exit_not_locked;
    }

    // The library's waiting search holds its thread until the card ends the
    // scan, so it runs on a thread of its own: this one shows the progress and
    // sends the cancel when Ctrl-C comes.
    Search search;
    if (pipe2(search.done_pipe, O_CLOEXEC) != 0) fail(exit_failure, "pipe failed");
    std::thread worker([&search] {
        errno = 0;
        search.status = Varo_SearchChannel(_WAIT, search.result.get());
        search.error = errno;
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(search.done_pipe[1], &byte, 1);
    });
    const bool progress = on_terminal(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    bool cancelled = false;
    std::string cancel_error;
    for (;;) {
        pollfd fds[2] = {{search.done_pipe[0], POLLIN, 0}, {signal_fd(), POLLIN, 0}};
        poll(fds, 2, 200);
        if (fds[0].revents & POLLIN) break;
        if (caught_signal() && !cancelled) {
            cancelled = true;
            errno = 0;
            if (Varo_SearchCancel() != 0) cancel_error = std::strerror(errno);
        }
        if (progress) {
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            std::fprintf(stderr, "\r%s %5.1f s", cancelled ? "cancelling" : "scanning  ", elapsed);
            std::fflush(stderr);
        }
    }
    worker.join();
    close(search.done_pipe[0]);
    close(search.done_pipe[1]);
    if (progress) std::fputs("\r\033[K", stderr);
    if (cancelled) {
        if (!cancel_error.empty()) fail(exit_failure, "Varo_SearchCancel failed: " + cancel_error);
        std::cerr << "varo: scan cancelled" << (o.channels.empty() ? "" : "; " + o.channels + " left as it was")
                  << '\n';
        return exit_signal;
    }
    errno = search.error;
    card(search.status, "Varo_SearchChannel");

    const SI_STRUCTURE &si = *search.result;
    json added;
    std::string added_line;
    if (!o.channels.empty()) {
        u32 number = 0;
        if (tune) {
            TR_STRUCTURE t = tuning.transponder;
            number = find_transponder(t.DownlinkFrequency, t.SymbolRate, t.SignalType);
            if (number == 0) {
                t.TransportID = si.TrInfo.TransportID;
                if (Varo_AddTransponder(&t) != 0) fail(exit_failure, "Varo_AddTransponder failed (100 transponders?)");
                number = t.TransponderNumber;
            }
            if (!existed) Varo_SetNewLNBInformation(tuning.lnb); // a new file takes the LNB of its first scan
        } else {
            number = si.TrInfo.TransponderNumber;
            if (number == 0)
                fail(exit_failure, "the card's transponder is not in " + o.channels +
                                       "; give the tuning options so that scan can add it");
        }
        const auto [programs, data] = add_findings(number, si);
        save_channels(o.channels);
        added = {{"file", o.channels}, {"transponder", number}, {"programs", programs}, {"data_channels", data}};
        added_line = "Added " + std::to_string(programs) + " programs and " + std::to_string(data) +
                     " data channels under transponder " + std::to_string(number) + " of " + o.channels;
    }

    if (global().json) {
        json programs = json::array(), data = json::array();
        for (u32 i = 0; i < si.NumOfProgram && i < 80; ++i) {
            json p = program_json(si.TvInfo[i]);
            p.erase("number");
            p.erase("teletext_pid");
            programs.push_back(p);
        }
        for (u32 i = 0; i < si.NumOfData && i < 80; ++i) {
            json d = data_json(si.DataInfo[i]);
            d.erase("number");
            data.push_back(d);
        }
        json j = {{"transport_id", si.TrInfo.TransportID}, {"programs", programs}, {"data_channels", data}};
        if (tune) j["transponder"] = transponder_json(tuning.transponder);
        if (!added.is_null()) j["added"] = added;
        print_json(j);
    } else {
        std::cout << "Transport stream " << si.TrInfo.TransportID << ": " << si.NumOfProgram << " programs, "
                  << si.NumOfData << " data channels\n";
        for (u32 i = 0; i < si.NumOfProgram && i < 80; ++i) {
            TVPROGRAM_STRUCTURE p = si.TvInfo[i];
            p.ProgramNumber = i + 1;
            p.TTxtPID = 0;
            std::cout << program_line(p) << '\n';
        }
        for (u32 i = 0; i < si.NumOfData && i < 80; ++i) {
            DATAPROGRAM_STRUCTURE d = si.DataInfo[i];
            d.DataNumber = i + 1;
            std::cout << data_line(d) << '\n';
        }
        if (!added_line.empty()) std::cout << added_line << '\n';
    }
    return exit_ok;
}

// ---- programs and audio ----------------------------------------------------------------

namespace {

struct Selection {
    TR_STRUCTURE transponder{};
    TVPROGRAM_STRUCTURE program{};
    SETCHANNEL_STRUCTURE channel{};
};

Selection select(const PlayOptions &o) {
    const u32 number = parse_number(o.number, 101, 0xFFFFFFFF, "program number");
    load_channels(o.channels, false);
    Selection s;
    s.program.ProgramNumber = number;
    if (!program_exists(number) || Varo_GetInfoProgram(&s.program) != 0 || Varo_GetInfoTransponder(number / 100, &s.transponder) != 0)
        fail(exit_failure, "no program " + o.number + " in " + o.channels);
    u16 audio = s.program.AudioPIDCount ? s.program.AudioPID[0] : 0;
    if (!o.audio.empty()) {
        if (o.audio[0] == '#') {
            const u32 index = parse_number(o.audio.substr(1), 1, 6, "audio index");
            if (index > s.program.AudioPIDCount)
                usage_error("program " + o.number + " has " + std::to_string(s.program.AudioPIDCount) + " audio PIDs");
            audio = s.program.AudioPID[index - 1];
        } else {
            audio = parse_pid(o.audio);
        }
    }
    s.channel = SETCHANNEL_STRUCTURE{s.program.VideoPID, audio, s.program.PcrPID, s.transponder.TransportID,
                                     s.program.pgnumber, s.program.PmtPID};
    return s;
}

json channel_json(const Selection &s) {
    return {{"number", s.program.ProgramNumber}, {"name", field_text(s.program.ProgramName)},
            {"video_pid", s.channel.VideoPID},   {"audio_pid", s.channel.AudioPID},
            {"pcr_pid", s.channel.PcrPID},       {"transport_id", s.channel.TransportID},
            {"service_id", s.channel.pgnumber},  {"pmt_pid", s.channel.PmtPID}};
}

} // namespace

int run_play(const PlayOptions &o) {
    const Selection s = select(o);
    if (!o.no_tune) {
        Tuning t;
        Varo_GetSatelliteInformation(&t.lnb);
        t.transponder = s.transponder;
        if (!lock(t)) {
            std::cerr << "varo: not locked on transponder " << s.transponder.TransponderNumber << "; nothing played\n";
            return exit_not_locked;
        }
    }
    call("Varo_SetChannel", [&] { return Varo_SetChannel(s.channel); });
    if (global().json) print_json(channel_json(s));
    else std::cout << "Playing " << s.program.ProgramNumber << " \"" << field_text(s.program.ProgramName) << "\"\n";
    return exit_ok;
}

int run_stop(const PlayOptions &o) {
    const Selection s = select(o);
    call("Varo_StopChannel", [&] { return Varo_StopChannel(s.channel); });
    if (global().json) print_json(channel_json(s));
    else std::cout << "Stopped " << s.program.ProgramNumber << " \"" << field_text(s.program.ProgramName) << "\"\n";
    return exit_ok;
}

int run_audio(const AudioOptions &o) {
    json j = json::object();
    const bool control = !o.volume.empty() || !o.mute.empty() || !o.mode.empty();
    if (!o.pid.empty()) {
        const u16 pid = parse_pid(o.pid);
        if (pid == 0 || pid > 0x1FFE) usage_error("audio PID must be 1 to 0x1FFE");
        call("Varo_SetAudioChannel", [&] { return Varo_SetAudioChannel(pid); });
        j["audio_pid"] = pid;
    }
    if (control) {
        // The card's settings cannot be read back: all three go together.
        if (o.volume.empty()) usage_error("--volume is needed with --mute and --mode (the card's settings go together)");
        AUDIO_CONTROL a{};
        a.Volume = static_cast<u8>(parse_number(o.volume, 0, 255, "volume"));
        const std::string mute = lower(o.mute);
        if (mute.empty() || mute == "off" || mute == "0") a.Mute = 0;
        else if (mute == "on" || mute == "1") a.Mute = 1;
        else usage_error("mute must be on or off, not \"" + o.mute + "\"");
        a.Mode = o.mode.empty() ? 0 : static_cast<u8>(parse_number(o.mode, 0, 255, "audio mode"));
        call("Varo_SetAudioControl", [&] { return Varo_SetAudioControl(a); });
        j["volume"] = a.Volume;
        j["mute"] = a.Mute != 0;
        j["mode"] = a.Mode;
    }
    VIDEO_MODE video = 0;
    call("Varo_GetVideoMode", [&] { return Varo_GetVideoMode(&video); });
    const char *video_name = video == PAL_MODE ? "PAL" : video == NTSC_MODE ? "NTSC" : "unknown";
    j["video_mode"] = video_name;
    j["video_mode_code"] = video;
    if (global().json) {
        print_json(j);
    } else {
        if (j.contains("audio_pid")) std::cout << "Audio PID:  " << hex_pid(j["audio_pid"].get<unsigned>()) << '\n';
        if (control)
            std::cout << "Volume:     " << j["volume"].get<unsigned>() << '\n'
                      << "Mute:       " << (j["mute"].get<bool>() ? "on" : "off") << '\n'
                      << "Audio mode: " << j["mode"].get<unsigned>() << '\n';
        std::cout << "Video mode: " << video_name << '\n';
    }
    return exit_ok;
}

// ---- firmware -------------------------------------------------------------------------

namespace {

// The checks the library makes with a message on standard output, made here first.
void check_firmware_file(const std::string &path) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) fail(exit_failure, "cannot open firmware file " + path + ": " + std::strerror(errno));
    std::fclose(f);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_size <= 20)
        fail(exit_failure, path + " is not a firmware file (" + std::to_string(st.st_size) +
                               " bytes; a header of 20 and a body are needed)");
}

struct Bar {
    bool shown = false;
    u32 last_percent = 101;
};

extern "C" void show_progress(u32 done, u32 total, void *context) {
    auto *bar = static_cast<Bar *>(context);
    const u32 percent = total ? u32(std::uint64_t(done) * 100 / total) : 100;
    if (percent == bar->last_percent) return;
    bar->last_percent = percent;
    bar->shown = true;
    constexpr int width = 40;
    char cells[width + 1];
    const int filled = int(percent * width / 100);
    for (int i = 0; i < width; ++i) cells[i] = i < filled ? '#' : '.';
    cells[width] = '\0';
    std::fprintf(stderr, "\rwriting firmware [%s] %3u%% %u/%u bytes", cells, percent, done, total);
    std::fflush(stderr);
}

} // namespace

int run_firmware_version(const std::string &path) {
    check_firmware_file(path);
    VERSION_NUM v{};
    {
        LibraryMessagesToStderr quiet;
        if (Varo_GetFirmFileVersion(path.c_str(), &v) != 0) fail(exit_failure, "Varo_GetFirmFileVersion failed");
    }
    if (global().json) print_json({{"file", path}, {"version", version_text(v)}});
    else std::cout << "Firmware file version: " << version_text(v) << '\n';
    return exit_ok;
}

int run_firmware_upgrade(const std::string &path) {
    check_firmware_file(path);
    Bar bar;
    if (on_terminal(STDERR_FILENO)) Varo_SetFirmwareProgress(show_progress, &bar);
    int result;
    int error;
    {
        LibraryMessagesToStderr quiet;
        errno = 0;
        result = Varo_LoadFirmware(path.c_str());
        error = errno;
    }
    Varo_SetFirmwareProgress(nullptr, nullptr);
    if (bar.shown) std::fputs("\n", stderr);
    if (caught_signal()) std::cerr << "varo: the firmware write was not interrupted; it ran to its end\n";
    errno = error;
    card(result, "Varo_LoadFirmware");
    if (global().json) print_json({{"file", path}, {"upgraded", true}});
    else std::cout << "Firmware upgraded from " << path << "; reset the board (varo reset) to run it\n";
    return exit_ok;
}

int run_reset() {
    call("Varo_ResetBoard", [] { return Varo_ResetBoard(); });
    if (global().json) print_json({{"reset", true}});
    else std::cout << "Board reset\n";
    return exit_ok;
}

} // namespace cli
