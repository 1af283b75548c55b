// The state document as `ovexsim --status` prints it: one line per subject.
#include <cstdint>
#include <cstdio>
#include <string>

#include <rondel/encapsulation.h>

#include "emulator/emulator.h"

namespace sim {
namespace {

using nlohmann::json;

std::string format(const char *fmt, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

std::string encapsulation_text(const std::string &word) {
    const char *name = rondel::encapsulation_name(rondel::encapsulation_code(word));
    return name ? name : "unknown encapsulation";
}

// Frequencies, symbol rates and PIDs as every program of the project shows them.
std::string mhz(unsigned khz) { return format("%u.%03u MHz", khz / 1000, khz % 1000); }
std::string pid_text(const json &pid) { return pid.is_number() ? format("0x%04X", pid.get<unsigned>()) : "none"; }

unsigned u(const json &j, const char *key) { return j.value(key, 0u); }

// The lines under construction: a label padded to a column, then the text.
struct Lines {
    std::string out;
    void operator()(const char *label, const std::string &text) { out += format("%-14s", label) + text + "\n"; }
};

std::string tuner_text(const json &t) {
    if (!t.is_object()) return "not set";
    const std::string tone = t.value("tone_burst", std::string("none"));
    std::string diseqc = u(t, "diseqc_port") ? std::to_string(u(t, "diseqc_port")) : "off";
    return mhz(u(t, "frequency_khz")) +
           format(" %s %u kSym/s, LO ", t.value("polarization", std::string()).c_str(), u(t, "symbol_rate_ksps")) +
           mhz(u(t, "local_oscillator_khz")) +
           format(" %s band, LNB power %s, tone burst %s, DiSEqC %s", t.value("band", std::string("low")).c_str(),
                  t.value("lnb_power", false) ? "on" : "off", tone == "none" ? "off" : ("SAT " + tone).c_str(),
                  diseqc.c_str());
}

// The data path's counters of each registered PID, two lines for a PID it decodes.
void data_pid_lines(const json &s, Lines &line) {
    const json no_pids = json::array();
    const json &data_pids = s.contains("data") && s["data"].is_object() ? s["data"]["pids"] : no_pids;
    for (const json &p : data_pids) {
        if (!p.value("decoded", false)) {
            line("", pid_text(p["pid"]) +
                         format(": %llu TS packets, not decoded (this card decodes Multiprotocol Encapsulation only)",
                                p.value("ts_packets", 0ull)));
            continue;
        }
        const json &c = p.value("counters", json::object());
        auto n = [&](const char *key) { return c.value(key, 0ull); };
        line("", pid_text(p["pid"]) +
                     format(": %llu TS packets, %llu sections, %llu packets (%llu bytes) received, %llu errors, "
                            "%llu dropped",
                            p.value("ts_packets", 0ull), p.value("sections", 0ull), p.value("rx_packets", 0ull),
                            p.value("rx_bytes", 0ull), p.value("rx_errors", 0ull), p.value("rx_dropped", 0ull)));
        line("", format("        errors: %llu CRC, %llu continuity, %llu length; dropped: %llu filtered out, "
                        "%llu scrambled, %llu not decoded; %llu joined from several sections",
                        n("crc_errors"), n("continuity_errors"), n("length_errors"), n("filtered"), n("scrambled"),
                        n("not_decoded"), n("multi_section")));
    }
}

std::string data_path_text(const json &d) {
    std::string text = d["interface"].is_string() ? "interface " + d["interface"].get<std::string>()
                                                  : std::string("no interface (counting only)");
    if (d.value("playing", false))
        text += ", playing " + d.value("stream", std::string()) +
                (d["bitrate_bps"].is_number()
                     ? format(" at %.3f Mbit/s", double(d["bitrate_bps"].get<std::uint64_t>()) / 1e6)
                     : std::string(" as fast as possible"));
    else text += ", no stream playing";
    return text + format(", %llu bytes played", d.value("bytes_played", 0ull));
}

std::string program_text(const json &p) {
    if (!p.is_object()) return "none";
    return "number " + std::to_string(u(p, "program")) + ", video " + pid_text(p["video_pid"]) + ", audio " +
           pid_text(p["audio_pid"]) + ", PCR " + pid_text(p["pcr_pid"]) + ", PMT " + pid_text(p["pmt_pid"]);
}

} // namespace

std::string state_text(const json &s) {
    Lines line;
    line("Emulator:", s.value("socket", std::string()) + ", " +
                          (s.value("virtual_clock", false) ? "virtual clock at " : "up ") +
                          format("%.3f s", double(s.value("time_ms", 0ull)) / 1000) + ", " +
                          std::to_string(s.value("requests", 0ull)) + " requests served");
    if (!s.value("present", true)) line("Interface:", "absent (every request fails with ENODEV)");
    line("Registered:", s.value("registered", false) ? "yes, open mode " + std::to_string(u(s, "open_mode")) : "no");
    line("Versions:", "firmware " + s.value("firmware_version", std::string()) + ", driver " +
                          s.value("driver_version", std::string()));
    line("Tuner:", tuner_text(s["tuner"]));
    std::string reading;
    for (const json &b : s["tuner_status"]) reading += format(" %02x", b.get<unsigned>());
    line("Lock:", std::string(s.value("locked", false) ? "locked" : "not locked") + " (status" + reading + ")");

    std::string pids;
    for (const json &p : s["data_pids"])
        pids += (pids.empty() ? "" : ", ") + pid_text(p["pid"]) + " " +
                encapsulation_text(p.value("encapsulation", std::string()));
    line("Data PIDs:", pids.empty() ? "none" : pids);
    data_pid_lines(s, line);
    if (s.contains("data") && s["data"].is_object()) line("Data path:", data_path_text(s["data"]));
    line("IP address:", s.value("ip_address", std::string()));
    line("Filtering:", s.value("filter", std::string()) == "mac" ? "MAC address" : "IP address");
    line("MAC address:", s.value("mac_address", std::string()) +
                             (s.value("mac_registered", false) ? " (registered for filtering)" : ""));
    line("Program:", program_text(s["selected_program"]));
    const json &a = s["audio_control"];
    line("Audio:", (s["audio_pid"].is_number() ? "PID " + pid_text(s["audio_pid"]) + ", " : "") +
                       format("volume %u, %s, mode %u", u(a, "volume"), a.value("mute", false) ? "muted" : "not muted",
                              u(a, "mode")));
    line("Video mode:", s.value("video_mode", std::string()));
    if (s.value("scanning", false)) line("Scan:", "running");
    return line.out;
}

} // namespace sim
