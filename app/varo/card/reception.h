// Data reception on the card: data PIDs, the card's IP address, the filter
// (varo pid, ip, filter).
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

namespace cli {

struct PidOptions {
    std::string pid;
    std::string encapsulation = "mpe";
    std::string transport_id = "0";
    std::string program_number = "0";
    std::string pmt_pid = "0";
};
/// The registration the options describe; a bad value is a usage error.
SETDATA_STRUCTURE pid_record(const PidOptions &options);

int run_pid(const PidOptions &options, bool add);
int run_pid_release_all();
int run_ip(const std::string &address);
int run_filter(const std::string &mode);

nlohmann::json pid_json(const SETDATA_STRUCTURE &record, bool added);
std::string pid_text(const SETDATA_STRUCTURE &record, bool added);

/// What a release did, as the card-state record knows it.
struct Release {
    std::uint16_t pid = 0;
    std::string asked;                     ///< the encapsulation the command line named
    std::optional<std::string> registered; ///< as the record lists the PID, when it does
    /// What the card holds after the release, as the record lists it; nothing
    /// when the record does not describe this card and boot, or does not know
    /// all the card's data PIDs.
    std::optional<std::vector<std::pair<std::uint16_t, std::string>>> remaining;
    /// Since when the record has not known all the card's data PIDs.
    std::optional<std::time_t> unknown_since;
};
nlohmann::json release_json(const Release &release);
std::string release_text(const Release &release);
nlohmann::json ip_json(const IP_ADDRESS &address);
std::string ip_text(const IP_ADDRESS &address);
nlohmann::json filter_json(IP_OR_MAC_FILTERING mode);
std::string filter_text(IP_OR_MAC_FILTERING mode);

} // namespace cli
