// Scenario files: JSON descriptions of a card, read into the model.
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "model/card.h"
#include "model/sweep.h"
#include "model/tuner.h"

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
        {"SIGINT", SIGINT}, {"SIGQUIT", SIGQUIT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}, {"SIGSTOP", SIGSTOP}};
    if (j.is_string())
        for (auto [name, sig] : names)
            if (j.get<std::string>() == name) return sig;
    const int n = int(number(j, "signal", 64));
    if (n == 0) fail("signal: 0 is no signal");
    return n;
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
            if (times == 0) fail(what + " times: at least 1");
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

bool boolean(const json &j, const std::string &what) {
    if (!j.is_boolean()) fail(what + ": expected true or false");
    return j.get<bool>();
}

const json &list(const json &j, const std::string &what) {
    if (!j.is_array()) fail(what + ": expected a list");
    return j;
}

const json &object(const json &j, const std::string &what, std::initializer_list<const char *> keys) {
    if (!j.is_object()) fail(what + ": expected an object");
    for (auto it = j.begin(); it != j.end(); ++it)
        if (std::find_if(keys.begin(), keys.end(), [&](const char *k) { return it.key() == k; }) == keys.end())
            fail(what + ": unknown key \"" + it.key() + "\"");
    return j;
}

const json &member(const json &j, const char *key, const std::string &what) {
    if (!j.contains(key)) fail(what + ": missing \"" + key + "\"");
    return j[key];
}

// A search's report from a "scan" object; the frequency and symbol rate it
// reports default to the given ones.
Bytes scan_report(const json &v, const std::string &what, std::uint32_t frequency, std::uint32_t symbol_rate) {
    object(v, what, {"transport_stream_id", "downlink_frequency", "symbol_rate", "programs"});
    return build_scan_report(
        std::uint16_t(number(v.value("transport_stream_id", json(0u)), "transport_stream_id", 0xFFFF)),
        std::uint32_t(number(v.value("downlink_frequency", json(frequency)), "downlink_frequency", 0xFFFFFFFF)),
        std::uint32_t(number(v.value("symbol_rate", json(symbol_rate)), "symbol_rate", 0xFFFFFFFF)),
        scan_programs(list(v.value("programs", json::array()), "programs")));
}

// Occurrences count from 1.
unsigned occurrence(const json &r, const std::string &what) {
    auto n = number(r.value("occurrence", json(1u)), what + " occurrence", 1u << 30);
    if (n == 0) fail(what + " occurrence: counts from 1");
    return unsigned(n);
}

// Seconds from the start, as a JSON number (fractions allowed) or text.
std::uint64_t seconds_us(const json &j, const std::string &what) {
    double s = 0;
    if (j.is_number()) {
        s = j.get<double>();
    } else if (j.is_string()) {
        const std::string text = j.get<std::string>();
        char *end = nullptr;
        s = std::strtod(text.c_str(), &end);
        if (text.empty() || *end != '\0') fail(what + ": not a number: " + text);
    } else {
        fail(what + ": expected seconds");
    }
    if (!(s >= 0) || s > 1e9) fail(what + ": out of range");
    return std::uint64_t(s * 1e6 + 0.5);
}

std::vector<TimelineEntry> timeline(const json &j, const std::string &what) {
    std::vector<TimelineEntry> out;
    for (const json &e : list(j, what)) {
        object(e, what, {"at", "locked", "status"});
        TimelineEntry entry;
        entry.at_us = seconds_us(member(e, "at", what), what + " at");
        if (e.contains("status") == e.contains("locked")) fail(what + ": each entry takes \"locked\" or \"status\"");
        if (e.contains("status")) entry.status = byte_array<8>(e["status"], what + " status");
        else entry.status = boolean(e["locked"], what + " locked") ? locked_status : unlocked_status;
        if (!out.empty() && entry.at_us <= out.back().at_us) fail(what + ": times must rise from entry to entry");
        out.push_back(entry);
    }
    return out;
}

// Whether the interface is there, from each entry's time on: [{"at": s, "present": bool}, ...].
std::vector<std::pair<std::uint64_t, bool>> presence_timeline(const json &j, const std::string &what) {
    std::vector<std::pair<std::uint64_t, bool>> out;
    for (const json &e : list(j, what)) {
        object(e, what, {"at", "present"});
        const std::uint64_t at = seconds_us(member(e, "at", what), what + " at");
        const bool present = boolean(member(e, "present", what), what + " present");
        if (!out.empty() && at <= out.back().first) fail(what + ": times must rise from entry to entry");
        out.emplace_back(at, present);
    }
    return out;
}

// The card's presence at each moment since now: on the virtual clock when it
// runs, else in real time, as a timeline of the tuner counts; there before
// the first entry.
std::function<bool()> presence_over_time(std::vector<std::pair<std::uint64_t, bool>> entries, const Clock &clock) {
    const std::uint64_t virtual_origin = clock.now_us;
    const auto real_origin = std::chrono::steady_clock::now();
    return [entries = std::move(entries), &clock, virtual_origin, real_origin] {
        const std::uint64_t now = clock.virtual_time
                                      ? clock.now_us - virtual_origin
                                      : std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                                                          std::chrono::steady_clock::now() - real_origin)
                                                          .count());
        bool present = true;
        for (const auto &[at, there] : entries) {
            if (at > now) break;
            present = there;
        }
        return present;
    };
}

// A transponder's delivery system, modulation and, for a multistream one, its
// stream and scrambling code: "delivery_system" "DVB-S" (default) or
// "DVB-S2", "modulation" "QPSK" (default), "8PSK", "16APSK", "32APSK".
void delivery(const json &e, const std::string &what, Transponder &t) {
    const std::string system = e.value("delivery_system", std::string("DVB-S"));
    if (system != "DVB-S" && system != "DVB-S2") fail(what + " delivery_system: \"DVB-S\" or \"DVB-S2\"");
    t.dvbs2 = system == "DVB-S2";
    static const std::pair<const char *, std::uint32_t> modulations[] = {
        {"QPSK", 0}, {"8PSK", 9}, {"16APSK", 10}, {"32APSK", 11}};
    const std::string modulation = e.value("modulation", std::string("QPSK"));
    const auto *m = std::find_if(std::begin(modulations), std::end(modulations),
                                 [&](const auto &row) { return modulation == row.first; });
    if (m == std::end(modulations)) fail(what + " modulation: \"QPSK\", \"8PSK\", \"16APSK\" or \"32APSK\"");
    if (!t.dvbs2 && m->second != 0) fail(what + " modulation: DVB-S is QPSK");
    t.modulation = m->second;
    if (e.contains("stream_id") || e.contains("pls_code")) {
        if (!t.dvbs2) fail(what + " stream_id: only a DVB-S2 transponder carries several streams");
        t.stream_id = std::uint32_t(number(member(e, "stream_id", what), what + " stream_id", 255));
        t.pls_code = std::uint32_t(number(e.value("pls_code", json(0u)), what + " pls_code", 0x3FFFF));
    }
}

std::vector<Transponder> transponders(const json &j, const std::string &what, const std::string &base) {
    std::vector<Transponder> out;
    for (const json &e : list(j, what)) {
        object(e, what,
               {"downlink_frequency", "symbol_rate", "polarization", "stream", "bitrate", "scan", "delivery_system",
                "modulation", "stream_id", "pls_code"});
        Transponder t;
        t.downlink_frequency =
            std::uint32_t(number(member(e, "downlink_frequency", what), what + " downlink_frequency", 0xFFFFFFFF));
        t.symbol_rate = std::uint32_t(number(member(e, "symbol_rate", what), what + " symbol_rate", 0xFFFFFFFF));
        if (t.downlink_frequency == 0 || t.symbol_rate == 0)
            fail(what + ": downlink_frequency and symbol_rate must not be 0");
        const json &p = member(e, "polarization", what);
        if (p != "horizontal" && p != "vertical") fail(what + " polarization: \"horizontal\" or \"vertical\"");
        t.vertical = p == "vertical";
        if (e.contains("stream")) {
            // A path relative to the scenario file; the file must be there to be played.
            if (!e["stream"].is_string() || e["stream"].get<std::string>().empty())
                fail(what + " stream: expected a file path");
            const std::string name = e["stream"].get<std::string>();
            t.stream = name[0] == '/' || base.empty() ? name : base + "/" + name;
            if (!std::ifstream(t.stream)) fail(what + " stream: cannot open " + t.stream);
        }
        if (e.contains("bitrate")) t.bitrate = number(e["bitrate"], what + " bitrate", 10000000000ull);
        if (e.contains("scan")) {
            t.scan_report = scan_report(e["scan"], what + " scan", t.downlink_frequency, t.symbol_rate);
            const json &scan = e["scan"];
            t.transport_stream_id =
                std::uint16_t(number(scan.value("transport_stream_id", json(0u)), "transport_stream_id", 0xFFFF));
            t.programs = scan_programs(list(scan.value("programs", json::array()), "programs"));
        }
        delivery(e, what, t);
        out.push_back(t);
    }
    return out;
}

// "sweep" (model/sweep.h), its faults in this reader's words.
Sweep sweep_key(const json &v) {
    try {
        return read_sweep(v);
    } catch (const std::invalid_argument &e) {
        fail(e.what());
    }
}

// What a key's value is applied to: the card, its clock, the tuner over time
// (made when a key needs it) and the scenario file's directory.
struct Target {
    Card &card;
    Clock &clock;
    std::shared_ptr<TimedTuner> &tuner;
    const std::string &base;

    TimedTuner &timed() {
        if (!tuner) tuner = std::make_shared<TimedTuner>(clock);
        return *tuner;
    }
};

void refusals(const json &v, const std::string &key, Card &card) {
    for (const json &r : list(v, key)) {
        object(r, key, {"command", "occurrence", "error"});
        int error = -5;
        if (r.contains("error")) {
            if (!r["error"].is_number_integer()) fail("error: expected a negative number (-errno)");
            error = r["error"].get<int>();
            if (error >= 0) fail("error: a refusal is negative (-errno)");
        }
        card.refuse(command(member(r, "command", key), key), occurrence(r, key), error);
    }
}

void signals(const json &v, const std::string &key, Card &card) {
    for (const json &r : list(v, key)) {
        object(r, key, {"command", "occurrence", "signal"});
        card.signal_after(command(member(r, "command", key), key), occurrence(r, key),
                          signal_number(member(r, "signal", key)));
    }
}

// One row per key of a scenario: its name and what its value sets.
struct KeyRow {
    const char *key;
    void (*apply)(const json &v, const std::string &key, Target &t);
};

const KeyRow key_rows[] = {
    {"description",
     [](const json &v, const std::string &, Target &) {
         if (!v.is_string()) fail("expected text");
     }},
    {"present", [](const json &v, const std::string &key, Target &t) { t.card.present = boolean(v, key); }},
    {"presence", [](const json &v, const std::string &key,
                    Target &t) { t.card.presence = presence_over_time(presence_timeline(v, key), t.clock); }},
    {"history",
     [](const json &v, const std::string &key, Target &t) {
         const auto n = std::size_t(number(v, key, 1u << 30));
         t.card.log.set_limit(n);
         t.clock.waits_us.set_limit(n);
     }},
    {"virtual_clock", [](const json &v, const std::string &key, Target &t) { t.clock.virtual_time = boolean(v, key); }},
    {"firmware_version",
     [](const json &v, const std::string &key, Target &t) { t.card.firmware_version = byte_array<2>(v, key); }},
    {"driver_version",
     [](const json &v, const std::string &key, Target &t) { t.card.driver_version = byte_array<2>(v, key); }},
    {"mac", [](const json &v, const std::string &key, Target &t) { t.card.mac = byte_array<6>(v, key); }},
    {"tuner_status",
     [](const json &v, const std::string &key, Target &t) {
         t.card.tuner_status =
             sequence<std::array<std::uint8_t, 8>>(v, key, [&](const json &e) { return byte_array<8>(e, key); });
     }},
    {"timeline", [](const json &v, const std::string &key, Target &t) { t.timed().timeline = timeline(v, key); }},
    {"sweep", [](const json &v, const std::string &, Target &t) { t.timed().sweep = sweep_key(v); }},
    {"transponders",
     [](const json &v, const std::string &key, Target &t) { t.timed().transponders = transponders(v, key, t.base); }},
    {"lnb_oscillators_khz",
     [](const json &v, const std::string &key, Target &t) {
         if (!v.is_array() || v.size() != 2) fail(key + ": expected [low band kHz, high band kHz]");
         for (std::size_t i = 0; i < 2; ++i) {
             const auto khz = number(v[i], key, 20000000);
             if (khz < 1000000) fail(key + ": an oscillator from 1000000 to 20000000 kHz");
             t.timed().lnb_oscillators_khz[i] = std::uint32_t(khz);
         }
     }},
    {"settle_ms",
     [](const json &v, const std::string &key, Target &t) { t.timed().settle_us = number(v, key, 600000) * 1000; }},
    {"video_mode",
     [](const json &v, const std::string &key, Target &t) { t.card.video_mode = std::uint8_t(number(v, key, 255)); }},
    {"audio_control",
     [](const json &v, const std::string &key, Target &t) { t.card.audio_control = byte_array<3>(v, key); }},
    {"bank_report",
     [](const json &v, const std::string &key, Target &t) { t.card.bank_report = byte_array<8>(v, key); }},
    {"scan_status",
     [](const json &v, const std::string &key, Target &t) {
         t.card.scan_status =
             sequence<std::uint8_t>(v, key, [&](const json &e) { return std::uint8_t(number(e, key, 255)); });
     }},
    {"write_status",
     [](const json &v, const std::string &key, Target &t) {
         t.card.write_status = sequence<Reply>(v, key, [&](const json &e) {
             auto pair = byte_array<2>(e, key);
             return Reply{pair[0], {pair[1]}};
         });
     }},
    {"scan", [](const json &v, const std::string &key, Target &t) { t.card.scan_report = scan_report(v, key, 0, 0); }},
    {"refuse", [](const json &v, const std::string &key, Target &t) { refusals(v, key, t.card); }},
    {"signals", [](const json &v, const std::string &key, Target &t) { signals(v, key, t.card); }},
};

void apply_key(const std::string &key, const json &v, Target &target) {
    for (const KeyRow &row : key_rows)
        if (key == row.key) return row.apply(v, key, target);
    fail("unknown key");
}

void apply(const json &s, Card &card, Clock &clock, const std::string &base) {
    if (!s.is_object()) fail("a scenario is a JSON object");
    std::shared_ptr<TimedTuner> tuner;
    Target target{card, clock, tuner, base};
    for (auto it = s.begin(); it != s.end(); ++it) {
        // Every fault names the key it lies under.
        try {
            apply_key(it.key(), it.value(), target);
        } catch (const ScenarioError &e) {
            const std::string &key = it.key();
            const bool named = e.text.rfind(key, 0) == 0 && e.text.size() > key.size() &&
                               (e.text[key.size()] == ':' || e.text[key.size()] == ' ');
            fail("\"" + key + "\"" + (named ? e.text.substr(key.size()) : ": " + e.text));
        } catch (const json::exception &e) {
            fail("\"" + it.key() + "\": wrong type or value (" + e.what() + ")");
        }
    }
    if (s.contains("sweep") && s.contains("timeline"))
        fail("\"sweep\": cannot be combined with \"timeline\" (both give the readings over time)");
    if (tuner) {
        if (s.contains("tuner_status"))
            fail(
                "\"tuner_status\": cannot be combined with \"timeline\", \"sweep\", \"transponders\" or \"settle_ms\"");
        card.tuner_model = tuner;
    }
}

} // namespace

std::string load_scenario_text(const std::string &text, Card &card, Clock &clock, const std::string &base) {
    try {
        apply(json::parse(text), card, clock, base);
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
    const auto slash = path.rfind('/');
    const std::string base = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    std::string error = load_scenario_text(text.str(), card, clock, base);
    return error.empty() ? error : path + ": " + error;
}

} // namespace sim
