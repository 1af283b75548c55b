// What the card-state record is checked against on this host: the boot it
// was written on (/proc), whether the card is the same, and the name /proc
// gives a process.
#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "card_state.h"
#include "record_words.h"

namespace rondel::state {
namespace {

std::string read_line(const std::string &path, std::size_t limit) {
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    return text.substr(0, limit);
}

} // namespace

Now host_now() {
    Now now;
    const std::string id = read_line("/proc/sys/kernel/random/boot_id", 64);
    if (words::boot_id_ok(id)) now.boot_id = id;
    std::ifstream stat("/proc/stat");
    for (std::string line; std::getline(stat, line);)
        if (line.rfind("btime ", 0) == 0) now.boot_time = static_cast<std::time_t>(std::atoll(line.c_str() + 6));
    return now;
}

std::vector<std::string> stale_reasons(const Record &r, const Now &now) {
    std::vector<std::string> reasons;
    if (now.mac_address && !r.mac_address.empty() && *now.mac_address != r.mac_address)
        reasons.push_back("the card's MAC address is " + *now.mac_address + ", the record's " + r.mac_address);
    if (now.driver_version && !r.driver_version.empty() && *now.driver_version != r.driver_version)
        reasons.push_back("the driver's version is " + *now.driver_version + ", the record's " + r.driver_version);
    if (!now.boot_id.empty() && !r.boot_id.empty()) {
        if (now.boot_id != r.boot_id) reasons.push_back("written before this boot");
    } else if (now.boot_time != 0 && r.written < now.boot_time) {
        reasons.push_back("written before this boot");
    }
    return reasons;
}

std::string process_name(pid_t pid) { return read_line("/proc/" + std::to_string(pid) + "/comm", 64); }

} // namespace rondel::state
