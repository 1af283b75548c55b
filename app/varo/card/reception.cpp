// varo pid, ip and filter: what the card receives and hands on.
#include "card/reception.h"

#include <memory>

#include "card/show.h"
#include "core/common.h"
#include "core/registration.h"
#include "core/values.h"

namespace cli {

// Each field goes through a parser before run_pid checks the hold or calls the card, so a bad
// option ends the command with the card untouched. With the defaults of PidOptions, a bare PID
// means MPE with zero for the three other fields.
SETDATA_STRUCTURE pid_record(const PidOptions &o) {
    SETDATA_STRUCTURE d{};
    d.DataPID = parse_pid(o.pid);
    d.Encapsulation = parse_encapsulation(o.encapsulation);
    // The range given to parse_number is that of u16, so the cast drops no bits; without the upper
    // bound 65536 would wrap to 0.
    d.TransportID = static_cast<u16>(parse_number(o.transport_id, 0, 0xFFFF, "transport stream id"));
    d.pgnumber = static_cast<u16>(parse_number(o.program_number, 0, 0xFFFF, "program number"));
    d.PmtPID = parse_pid(o.pmt_pid);
    return d;
}

nlohmann::json pid_json(const SETDATA_STRUCTURE &d, bool added) {
    return {{"pid", d.DataPID}, {"encapsulation", encapsulation_name(d.Encapsulation)}, {"registered", added}};
}

std::string pid_text(const SETDATA_STRUCTURE &d, bool added) {
    // The std::string around the choice is needed: the verb and the text after it are both C
    // strings, which + cannot join.
    return std::string(added ? "Registered" : "Released") + " data PID " + hex_pid(d.DataPID) + " (" +
           encapsulation_name(d.Encapsulation) + ")\n";
}

nlohmann::json ip_json(const IP_ADDRESS &a) { return {{"ip_address", ipv4_text(a)}}; }

std::string ip_text(const IP_ADDRESS &a) { return "IP address set to " + ipv4_text(a) + "\n"; }

// A nonzero mode means MAC and zero means IP; filter_text and the record written by run_filter
// read it the same way.
nlohmann::json filter_json(IP_OR_MAC_FILTERING mode) { return {{"filter", mode ? "mac" : "ip"}}; }

std::string filter_text(IP_OR_MAC_FILTERING mode) {
    return std::string("Filtering by ") + (mode ? "MAC" : "IP") + " address\n";
}

nlohmann::json release_json(const Release &r) {
    // Null says that what remains is not known, an empty array that nothing remains. A reader of
    // the JSON has to keep the two apart.
    nlohmann::json remaining = nullptr;
    if (r.remaining) {
        remaining = nlohmann::json::array();
        for (const auto &[pid, encapsulation] : *r.remaining)
            remaining.push_back({{"pid", pid}, {"encapsulation", encapsulation}});
    }
    // The encapsulation the record listed wins over the one asked for, because the card matches by
    // PID alone. A PID recorded as mpe and released with -e piping is thus reported as mpe with
    // listed true; the asked one appears just when the record had no entry.
    return {{"pid", r.pid},
            {"encapsulation", r.registered ? *r.registered : r.asked},
            {"registered", false},
            {"listed", r.registered.has_value()},
            {"remaining", remaining}};
}

// Builds the answer in two parts: what was released, by whether the record listed it, and then one
// of four endings on what remains. Every ending closes the line itself, so the caller adds
// nothing.
std::string release_text(const Release &r) {
    std::string text;
    if (r.registered) {
        text = "Released data PID " + hex_pid(r.pid) + " (" + *r.registered + ")\n";
    } else {
        // The card took the release, so it held the PID: registered before the
        // record knew of it, or under a record of another card or boot.
        text = "Released data PID " + hex_pid(r.pid) +
               ": the card held it, though the card-state record did not list it\n";
    }
    // Tested before the plain unknown case below, which it would otherwise fall into: run_pid
    // leaves remaining unset for both, and this one has a time to tell.
    if (!r.remaining && r.unknown_since)
        return text +
               "What remains registered is not known (the card-state record has not known all the card's "
               "data PIDs since " +
               rondel::state::time_text(*r.unknown_since) + ")\n";
    if (!r.remaining)
        return text + "What remains registered is not known (no card-state record of this card and boot)\n";
    if (r.remaining->empty()) return text + "No data PIDs remain registered\n";
    text += "Still registered:";
    // The first entry follows the colon after a space, later ones after a comma, so two PIDs read
    // "Still registered: A (x), B (y)".
    for (std::size_t i = 0; i < r.remaining->size(); ++i)
        text += std::string(i ? ", " : " ") + hex_pid((*r.remaining)[i].first) + " (" + (*r.remaining)[i].second + ")";
    return text + '\n';
}

// The order matters: options are parsed, then the hold is checked, then the card is called, and
// the record is written last. The record therefore lists changes the card took, not ones that were
// merely asked for.
int run_pid(const PidOptions &o, bool add) {
    const SETDATA_STRUCTURE d = pid_record(o);
    check_hold();
    if (add) {
        call("Varo_SetNetworkPID", [&] { return Varo_SetNetworkPID(d); });
        record_change([&](rondel::state::Record &r) {
            // Appended without looking for an entry with the same PID: registering one PID twice
            // lists it twice, and a later release takes one entry off.
            r.data_pids.push_back({d.DataPID, encapsulation_name(d.Encapsulation), stamp()});
        });
        print_result(pid_json(d, add), pid_text(d, add));
        return exit_ok;
    }
    call("Varo_ReleaseNetworkPID", [&] { return Varo_ReleaseNetworkPID(d); });
    Release release;
    release.pid = d.DataPID;
    release.asked = encapsulation_name(d.Encapsulation);
    std::vector<std::pair<std::uint16_t, std::string>> remaining;
    // The callback works on the record about to be written, so remaining is gathered after the
    // released entry is gone. It fills release and remaining by reference; both are read once
    // record_change has returned.
    const Before before = record_change([&](rondel::state::Record &r) {
        // The card matches a release by the PID alone: its first entry goes.
        if (const auto released = r.release_pid(d.DataPID)) release.registered = released->encapsulation;
        for (const auto &entry : r.data_pids) remaining.emplace_back(entry.pid, entry.encapsulation);
        if (r.data_pids_unknown) release.unknown_since = r.data_pids_unknown->since;
    });
    // A list is given when the record was good before the change and knows the card's data PIDs
    // now. If the callback did not run, before.trusted is still false, so the empty vector is not
    // reported as "No data PIDs remain registered".
    if (before.trusted && !release.unknown_since) release.remaining = remaining;
    print_result(release_json(release), release_text(release));
    return exit_ok;
}

// Has no options to parse, so the hold check comes first. The answer does not depend on what the
// record listed, hence the Before that record_change returns is dropped.
int run_pid_release_all() {
    check_hold();
    call("Varo_ReleaseAllNetworkPID", [] { return Varo_ReleaseAllNetworkPID(); });
    record_change([](rondel::state::Record &r) { r.release_all_pids(); });
    print_result({{"released_all", true}}, "Released all data PIDs\n");
    return exit_ok;
}

int run_ip(const std::string &text) {
    const IP_ADDRESS a = parse_ipv4(text);
    check_hold();
    call("Varo_SetIPAddress", [&] { return Varo_SetIPAddress(a); });
    // Records the address as ipv4_text writes it from the parsed value, not as typed, so the
    // record and the printed answer agree.
    record_change([&](rondel::state::Record &r) { r.ip_address = rondel::state::Address{ipv4_text(a), stamp()}; });
    print_result(ip_json(a), ip_text(a));
    return exit_ok;
}

int run_filter(const std::string &text) {
    IP_OR_MAC_FILTERING mode = parse_filter(text);
    check_hold();
    // The mode is passed by address; what is recorded and printed below is the variable as it
    // stands after the call.
    call("Varo_SetIPorMACfiltering", [&] { return Varo_SetIPorMACfiltering(&mode); });
    record_change([&](rondel::state::Record &r) { r.filter = rondel::state::Filter{mode ? "mac" : "ip", stamp()}; });
    print_result(filter_json(mode), filter_text(mode));
    return exit_ok;
}

void register_reception(CLI::App &app, Dispatch &dispatch) {
    // Shared ownership because the options outlive this function: CLI11 fills them while parsing,
    // and the callback, which holds a copy of the pointer, reads them after that.
    auto pid = std::make_shared<PidOptions>();
    auto *pid_cmd = app.add_subcommand("pid", "data PID registration on the card");
    // Exactly one of add, release and release-all must be given. That lets add and release share a
    // single PidOptions without one overwriting the other.
    pid_cmd->require_subcommand(1);
    for (bool add : {true, false}) {
        auto *sub =
            pid_cmd->add_subcommand(add ? "add" : "release", add ? "register a data PID" : "release a data PID");
        sub->add_option("PID", pid->pid, "the data PID (decimal, or hexadecimal with 0x)")->required();
        sub->add_option("-e,--encapsulation", pid->encapsulation,
                        "piping, streaming, mpe (default), carousel, sagem, or 1 to 5");
        sub->add_option("--transport-id", pid->transport_id, "transport stream id (default 0)");
        sub->add_option("--program-number,--service-id", pid->program_number, "MPEG program number (default 0)");
        sub->add_option("--pmt-pid", pid->pmt_pid, "PID of the program map table (default 0)");
        add_force_flag(*sub);
        // add is captured by value, since the loop variable is gone by the time the callback runs.
        dispatch.on(sub, [pid, add] { return run_pid(*pid, add); });
    }
    auto *release_all = pid_cmd->add_subcommand("release-all", "release every data PID");
    add_force_flag(*release_all);
    dispatch.on(release_all, [] { return run_pid_release_all(); });

    auto address = std::make_shared<std::string>();
    auto *ip_cmd = app.add_subcommand("ip", "set the card's IP address");
    ip_cmd->add_option("ADDRESS", *address, "dotted IPv4 address")->required();
    add_force_flag(*ip_cmd);
    dispatch.on(ip_cmd, [address] { return run_ip(*address); });

    auto mode = std::make_shared<std::string>();
    auto *filter_cmd = app.add_subcommand("filter", "filter received data by IP or MAC address");
    // CLI11 takes any text here; run_filter parses it, before the hold check and the card call.
    filter_cmd->add_option("MODE", *mode, "ip or mac")->required();
    add_force_flag(*filter_cmd);
    dispatch.on(filter_cmd, [mode] { return run_filter(*mode); });
}

} // namespace cli
