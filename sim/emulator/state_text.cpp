// The state document as `ovexsim --status` prints it: one line per subject.
#include <cstdio>
#include <string>

#include "emulator/emulator.h"

namespace sim {
namespace {

using nlohmann::json;

std::string format(const char *fmt, auto... args) {
    char text[256];
    std::snprintf(text, sizeof text, fmt, args...);
    return text;
}

std::string encapsulation_name(unsigned mode) {
    switch (mode) {
    case 1: return "Data Piping";
    case 2: return "Data Streaming";
    case 3: return "Multiprotocol Encapsulation";
    case 4: return "Data Carousel";
    case 5: return "Sagem";
    default: return "encapsulation " + std::to_string(mode);
    }
}

unsigned u(const json &j, const char *key) { return j.value(key, 0u); }

} // namespace

std::string state_text(const json &s) {
    std::string out;
    auto line = [&](const char *label, const std::string &text) {
        out += format("%-14s", label) + text + "\n";
    };
    line("Emulator:", s.value("socket", std::string()) + ", " +
                          (s.value("virtual_clock", false) ? "virtual clock at " : "up ") +
                          format("%.3f s", double(s.value("time_ms", 0ull)) / 1000) + ", " +
                          std::to_string(s.value("requests", 0ull)) + " requests served");
    if (!s.value("present", true)) line("Interface:", "absent (every request fails with ENODEV)");
    line("Registered:", s.value("registered", false) ? "yes, open mode " + std::to_string(u(s, "open_mode")) : "no");
    line("Versions:", "firmware " + s.value("firmware_version", std::string()) + ", driver " +
                          s.value("driver_version", std::string()));

    const json &t = s["tuner"];
    if (t.is_object()) {
        std::string tone = u(t, "tone_burst") ? format("SAT%c", 64 + int(u(t, "tone_burst"))) : "off";
        std::string diseqc = u(t, "diseqc_port") ? std::to_string(u(t, "diseqc_port")) : "off";
        line("Tuner:", format("%.3f GHz, %.3f MSym/s, %s, LO %.3f GHz, %s band, LNB power %s, tone burst %s, "
                              "DiSEqC %s",
                              u(t, "downlink_frequency") / 1e6, u(t, "symbol_rate") / 1e3,
                              t.value("polarization", std::string()).c_str(), u(t, "local_oscillator") / 1e6,
                              t.value("high_band", false) ? "high" : "low", t.value("lnb_power", false) ? "on" : "off",
                              tone.c_str(), diseqc.c_str()));
    } else {
        line("Tuner:", "not set");
    }
    std::string reading;
    for (const json &b : s["tuner_status"]) reading += format(" %02x", b.get<unsigned>());
    line("Lock:", std::string(s.value("locked", false) ? "locked" : "not locked") + " (status" + reading + ")");

    std::string pids;
    for (const json &p : s["data_pids"])
        pids += (pids.empty() ? "" : ", ") + format("%04X ", u(p, "pid")) + encapsulation_name(u(p, "encapsulation"));
    line("Data PIDs:", pids.empty() ? "none" : pids);
    for (const json &p : s.value("data", json::object()).value("pids", json::array())) {
        if (!p.value("decoded", false)) {
            line("", format("%04X: %llu TS packets, not decoded (this card decodes Multiprotocol Encapsulation only)",
                            u(p, "pid"), p.value("ts_packets", 0ull)));
            continue;
        }
        const json &c = p.value("counters", json::object());
        auto n = [&](const char *key) { return c.value(key, 0ull); };
        line("", format("%04X: %llu TS packets, %llu sections, %llu datagrams delivered (%llu bytes, %llu from "
                        "several sections), %llu filtered out",
                        u(p, "pid"), p.value("ts_packets", 0ull), p.value("sections", 0ull), n("datagrams"),
                        n("bytes"), n("multi_section"), n("filtered")));
        line("", format("      lost: %llu CRC errors, %llu continuity errors, %llu scrambled, %llu length errors, "
                        "%llu not decoded",
                        n("crc_errors"), n("continuity_errors"), n("scrambled"), n("length_errors"),
                        n("not_decoded")));
    }
    if (s.contains("data") && s["data"].is_object()) {
        const json &d = s["data"];
        std::string text = d["interface"].is_string() ? "interface " + d["interface"].get<std::string>()
                                                      : std::string("no interface (counting only)");
        if (d.value("playing", false))
            text += ", playing " + d.value("stream", std::string()) +
                    (d.value("bitrate", 0ull) ? format(" at %.3f Mbit/s", double(d.value("bitrate", 0ull)) / 1e6)
                                              : std::string(" as fast as possible"));
        else
            text += ", no stream playing";
        text += format(", %llu bytes played", d.value("bytes_played", 0ull));
        line("Data path:", text);
    }
    line("IP address:", s.value("ip_address", std::string()));
    line("Filtering:", s.value("filter", std::string()) == "mac" ? "MAC address" : "IP address");
    line("MAC address:", s.value("mac_address", std::string()) +
                             (s.value("mac_registered", false) ? " (registered for filtering)" : ""));

    const json &p = s["program"];
    line("Program:", p.is_object() ? format("number %u, video %04X, audio %04X, PCR %04X, PMT %04X",
                                            u(p, "program_number"), u(p, "video_pid"), u(p, "audio_pid"),
                                            u(p, "pcr_pid"), u(p, "pmt_pid"))
                                   : "none");
    const json &a = s["audio_control"];
    line("Audio:", (s["audio_pid"].is_number() ? format("PID %04X, ", s["audio_pid"].get<unsigned>()) : "") +
                       format("volume %u, %s, mode %u", u(a, "volume"), u(a, "mute") ? "muted" : "not muted",
                              u(a, "mode")));
    line("Video mode:", std::to_string(u(s, "video_mode")));
    if (s.value("scanning", false)) line("Scan:", "running");
    return out;
}

} // namespace sim
