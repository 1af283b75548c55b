// The state document that `ovexsim --status` shows (as JSON with --json, as
// lines through state_text.cpp): the card's state in the project's one JSON
// vocabulary, each quantity with its unit in its name, null where unset.
#include <cstdio>
#include <string>

#include <rondel/addresses.h>
#include <rondel/encapsulation.h>

#include "emulator/emulator.h"

namespace sim {
namespace {

std::string version(const std::array<std::uint8_t, 2> &v) {
    char text[8];
    std::snprintf(text, sizeof text, "%u.%02u", v[0], v[1]);
    return text;
}

// The card's codes for "none" (0) and for the tone burst, as the state document names them.
nlohmann::json pid_or_null(unsigned pid) { return pid != 0 ? nlohmann::json(pid) : nlohmann::json(nullptr); }
const char *tone_burst_name(unsigned tone) { return tone == 1 ? "A" : tone == 2 ? "B" : "none"; }
const char *video_mode_name(unsigned mode) { return mode == 0 ? "PAL" : mode == 1 ? "NTSC" : "unknown"; }

} // namespace

const char *encapsulation_name(unsigned code) {
    const char *word = rondel::encapsulation_word(code);
    return word ? word : "unknown";
}

nlohmann::json Emulator::state() const {
    using nlohmann::json;
    const Card &k = card_;
    json s;
    s["socket"] = socket_.path();
    s["virtual_clock"] = clock_.virtual_time;
    s["time_ms"] = now_us() / 1000;
    s["requests"] = served_;
    s["present"] = k.is_present();
    s["registered"] = k.registered_mode.has_value();
    s["open_mode"] = k.registered_mode ? json(*k.registered_mode) : json(nullptr);
    s["firmware_version"] = version(k.firmware_version);
    s["driver_version"] = version(k.driver_version);

    const auto reading = tuner_reading();
    s["locked"] = all_locked(reading);
    s["tuner_status"] = reading;
    if (const auto &t = k.tuner_setting) {
        s["tuner"] = {{"frequency_khz", t->downlink_frequency},    {"symbol_rate_ksps", t->symbol_rate},
                      {"polarization", t->vertical() ? "V" : "H"}, {"local_oscillator_khz", t->local_oscillator},
                      {"band", t->high_band() ? "high" : "low"},   {"lnb_power", t->lnb_power()},
                      {"tone_burst", tone_burst_name(t->tone)},    {"diseqc_port", t->diseqc_port}};
    } else {
        s["tuner"] = nullptr;
    }

    json pids = json::array();
    for (const NetworkPid &p : k.network_pids)
        pids.push_back({{"pid", p.pid},
                        {"encapsulation", encapsulation_name(p.encapsulation)},
                        {"transport_id", p.transport_id},
                        {"program", p.program_number},
                        {"pmt_pid", pid_or_null(p.pmt_pid)}});
    s["data_pids"] = pids;
    s["ip_address"] = rondel::ipv4_text(k.ip_address);
    s["filter"] = k.filter_mode.value_or(0) ? "mac" : "ip";
    s["mac_address"] = rondel::mac_text(k.mac);
    s["mac_registered"] = k.mac_registered;

    if (const auto &p = k.program) {
        s["selected_program"] = {{"video_pid", pid_or_null(p->video_pid)}, {"audio_pid", pid_or_null(p->audio_pid)},
                                 {"pcr_pid", pid_or_null(p->pcr_pid)},     {"transport_id", p->transport_id},
                                 {"program", p->program_number},           {"pmt_pid", pid_or_null(p->pmt_pid)}};
    } else {
        s["selected_program"] = nullptr;
    }
    s["audio_pid"] = k.audio_pid ? json(*k.audio_pid) : json(nullptr);
    s["audio_control"] = {
        {"volume", k.audio_control[0]}, {"mute", k.audio_control[1] != 0}, {"mode", k.audio_control[2]}};
    s["video_mode"] = video_mode_name(k.video_mode);
    s["scanning"] = k.scanning;
    s["data"] = nullptr; // the data path, when there is one, describes itself
    if (on_state) on_state(s);
    return s;
}

} // namespace sim
