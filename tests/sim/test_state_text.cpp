// The lines `ovexsim --status` prints for the data path: per PID the counters
// of one it decodes (two lines) or the packets of one it does not, and the
// data path's own line, with and without an interface, a stream and a rate.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emulator/emulator.h"

namespace {

using nlohmann::json;

// A state document with the given data path; the rest as a card just started.
json state_with(const json &data) {
    json s = json::parse(R"({
        "socket": "/s", "virtual_clock": false, "time_ms": 1234, "requests": 5, "present": true,
        "registered": false, "open_mode": null, "firmware_version": "1.05", "driver_version": "2.10",
        "locked": true, "tuner_status": [1, 1, 1, 1, 2, 20, 0, 3], "tuner": null, "data_pids": [],
        "ip_address": "1.2.3.4", "filter": "ip", "mac_address": "00:0a:5e:21:43:65", "mac_registered": false,
        "selected_program": null, "audio_pid": null, "audio_control": {"volume": 1, "mute": false, "mode": 0},
        "video_mode": "PAL", "scanning": false})");
    s["data"] = data;
    return s;
}

// The lines from "Data PIDs:" up to "IP address:", that line left out.
std::string data_lines(const std::string &text) {
    const auto from = text.find("Data PIDs:");
    const auto to = text.find("IP address:");
    return from == std::string::npos || to == std::string::npos ? text : text.substr(from, to - from);
}

TEST(StateText, DataPathLines) {
    const struct {
        const char *name;
        const char *data;
        std::string lines;
    } cases[] = {
        {"no data path", "null", "Data PIDs:    none\n"},
        {"counting only, as fast as possible, a PID decoded and one not",
         R"({"interface": null, "playing": true, "stream": "x.ts", "bitrate_bps": null, "bytes_played": 77,
             "pids": [{"pid": 256, "decoded": true, "ts_packets": 9, "sections": 3, "rx_packets": 2,
                       "rx_bytes": 100, "rx_errors": 1, "rx_dropped": 4,
                       "counters": {"crc_errors": 11, "continuity_errors": 12, "length_errors": 13,
                                    "filtered": 14, "scrambled": 15, "not_decoded": 16, "multi_section": 17}},
                      {"pid": 257, "decoded": false, "ts_packets": 21}]})",
         "Data PIDs:    none\n"
         "              0x0100: 9 TS packets, 3 sections, 2 packets (100 bytes) received, 1 errors, 4 dropped\n"
         "                      errors: 11 CRC, 12 continuity, 13 length; dropped: 14 filtered out, 15 scrambled, "
         "16 not decoded; 17 joined from several sections\n"
         "              0x0101: 21 TS packets, not decoded (this card decodes Multiprotocol Encapsulation only)\n"
         "Data path:    no interface (counting only), playing x.ts as fast as possible, 77 bytes played\n"},
        {"an interface and a rate",
         R"({"interface": "ovexd", "playing": true, "stream": "d.ts", "bitrate_bps": 2500000, "bytes_played": 0,
             "pids": []})",
         "Data PIDs:    none\nData path:    interface ovexd, playing d.ts at 2.500 Mbit/s, 0 bytes played\n"},
        {"nothing playing", R"({"interface": "ovexd", "playing": false, "bytes_played": 5, "pids": []})",
         "Data PIDs:    none\nData path:    interface ovexd, no stream playing, 5 bytes played\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(data_lines(sim::state_text(state_with(json::parse(c.data)))), c.lines);
    }
}

} // namespace
