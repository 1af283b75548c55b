// Scenario files: JSON descriptions of a card, read into the model.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "card.h"

namespace sim {
namespace {

using nlohmann::json;

struct ScenarioError {
    std::string text;
};

[[noreturn]] void fail(const std::string &text) { throw ScenarioError{text}; }

// A number, written as a JSON integer or as text ("0x2000").
std::uint64_t number(const json &j, const std::string &what, std::uint64_t max) {
    std::uint64_t v = 0;
    if (j.is_number_unsigned()) {
        v = j.get<std::uint64_t>();
    } else if (j.is_string()) {
        const std::string s = j.get<std::string>();
        char *end = nullptr;
        v = std::strtoull(s.c_str(), &end, 0);
        if (s.empty() || *end != '\0') fail(what + ": not a number: " + s);
    } else {
        fail(what + ": expected a number");
    }
    if (v > max) fail(what + ": out of range");
    return v;
}

template <std::size_t N>
std::array<std::uint8_t, N> byte_array(const json &j, const std::string &what) {
    if (!j.is_array() || j.size() != N) fail(what + ": expected " + std::to_string(N) + " bytes");
    std::array<std::uint8_t, N> a{};
    for (std::size_t i = 0; i < N; ++i) a[i] = std::uint8_t(number(j[i], what, 255));
    return a;
}

std::uint16_t command(const json &j, const std::string &what) {
    std::string text = j.is_string() ? j.get<std::string>() : std::to_string(number(j, what, 0xFFFF));
    auto code = parse_code(text);
    if (!code) fail(what + ": unknown command " + text);
    return *code;
}

int signal_number(const json &j) {
    static const std::pair<const char *, int> names[] = {
        {"SIGINT", SIGINT}, {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
        {"SIGSTOP", SIGSTOP}};
    if (j.is_string())
        for (auto [name, sig] : names)
            if (j.get<std::string>() == name) return sig;
    return int(number(j, "signal", 64));
}

// A sequence of readings: each element a reading, or {"status": reading, "times": n}.
template <class T, class Parse>
std::deque<T> sequence(const json &j, const std::string &what, Parse parse) {
    if (!j.is_array()) fail(what + ": expected a list");
    std::deque<T> out;
    for (const json &e : j) {
        if (e.is_object()) {
            if (!e.contains("status")) fail(what + ": entry without \"status\"");
            auto times = e.contains("times") ? number(e["times"], what + " times", 1000000) : 1;
            T value = parse(e["status"]);
            for (std::uint64_t i = 0; i < times; ++i) out.push_back(value);
        } else {
            out.push_back(parse(e));
        }
    }
    return out;
}

std::vector<ProgramSpec> scan_programs(const json &j) {
    std::vector<ProgramSpec> out;
    for (const json &p : j) {
        ProgramSpec sp;
        sp.program_number = std::uint16_t(number(p.value("program_number", json(0u)), "program_number", 0xFFFF));
        sp.pcr_pid = std::uint16_t(number(p.value("pcr_pid", json(0u)), "pcr_pid", 0xFFFF));
        sp.pmt_pid = std::uint16_t(number(p.value("pmt_pid", json(0u)), "pmt_pid", 0xFFFF));
        sp.scrambled = std::uint16_t(number(p.value("scrambled", json(0u)), "scrambled", 0xFFFF));
        sp.name = p.value("name", std::string());
        for (const json &s : p.value("streams", json::array())) {
            if (!s.is_array() || s.size() != 2) fail("stream: expected [type, pid]");
            sp.streams.push_back({std::uint16_t(number(s[0], "stream type", 0xFFFF)),
                                  std::uint16_t(number(s[1], "stream pid", 0xFFFF))});
        }
        out.push_back(std::move(sp));
    }
    return out;
}

void apply(const json &s, Card &card, Clock &clock) {
    if (!s.is_object()) fail("a scenario is a JSON object");
    for (auto it = s.begin(); it != s.end(); ++it) {
        const std::string &key = it.key();
        const json &v = it.value();
        if (key == "description") {
        } else if (key == "present") {
            card.present = v.get<bool>();
        } else if (key == "history") {
            const auto n = std::size_t(number(v, key, 1u << 30));
            card.log.set_limit(n);
            clock.waits_us.set_limit(n);
        } else if (key == "virtual_clock") {
            clock.virtual_time = v.get<bool>();
        } else if (key == "firmware_version") {
            card.firmware_version = byte_array<2>(v, key);
        } else if (key == "driver_version") {
            card.driver_version = byte_array<2>(v, key);
        } else if (key == "mac") {
            card.mac = byte_array<6>(v, key);
        } else if (key == "tuner_status") {
            card.tuner_status = sequence<std::array<std::uint8_t, 8>>(
                v, key, [&](const json &e) { return byte_array<8>(e, key); });
        } else if (key == "video_mode") {
            card.video_mode = std::uint8_t(number(v, key, 255));
        } else if (key == "audio_control") {
            card.audio_control = byte_array<3>(v, key);
        } else if (key == "bank_report") {
            card.bank_report = byte_array<8>(v, key);
        } else if (key == "scan_status") {
            card.scan_status = sequence<std::uint8_t>(
                v, key, [&](const json &e) { return std::uint8_t(number(e, key, 255)); });
        } else if (key == "write_status") {
            card.write_status = sequence<Reply>(v, key, [&](const json &e) {
                auto pair = byte_array<2>(e, key);
                return Reply{pair[0], {pair[1]}};
            });
        } else if (key == "scan") {
            card.scan_report = build_scan_report(
                std::uint16_t(number(v.value("transport_stream_id", json(0u)), "transport_stream_id", 0xFFFF)),
                std::uint32_t(number(v.value("downlink_frequency", json(0u)), "downlink_frequency", 0xFFFFFFFF)),
                std::uint32_t(number(v.value("symbol_rate", json(0u)), "symbol_rate", 0xFFFFFFFF)),
                scan_programs(v.value("programs", json::array())));
        } else if (key == "refuse") {
            for (const json &r : v)
                card.refuse(command(r.at("command"), "refuse"),
                            unsigned(number(r.value("occurrence", json(1u)), "occurrence", 1u << 30)),
                            r.contains("error") ? r["error"].get<int>() : -5);
        } else if (key == "signals") {
            for (const json &r : v)
                card.signal_after(command(r.at("command"), "signals"),
                                  unsigned(number(r.value("occurrence", json(1u)), "occurrence", 1u << 30)),
                                  signal_number(r.at("signal")));
        } else {
            fail("unknown key \"" + key + "\"");
        }
    }
}

} // namespace

std::string load_scenario_text(const std::string &text, Card &card, Clock &clock) {
    try {
        apply(json::parse(text), card, clock);
        return {};
    } catch (const ScenarioError &e) {
        return e.text;
    } catch (const std::exception &e) {
        return e.what();
    }
}

std::string load_scenario(const std::string &path, Card &card, Clock &clock) {
    std::ifstream in(path);
    if (!in) return "cannot open " + path;
    std::stringstream text;
    text << in.rdbuf();
    std::string error = load_scenario_text(text.str(), card, clock);
    return error.empty() ? error : path + ": " + error;
}

} // namespace sim
