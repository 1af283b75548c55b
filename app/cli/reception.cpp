// varo pid, ip and filter: what the card receives and hands on.
#include "reception.h"

#include <memory>

#include "common.h"
#include "registration.h"
#include "values.h"

namespace cli {

SETDATA_STRUCTURE pid_record(const PidOptions &o) {
    SETDATA_STRUCTURE d{};
    d.DataPID = parse_pid(o.pid);
    d.Encapsulation = parse_encapsulation(o.encapsulation);
    d.TransportID = static_cast<u16>(parse_number(o.transport_id, 0, 0xFFFF, "transport stream id"));
    d.pgnumber = static_cast<u16>(parse_number(o.program_number, 0, 0xFFFF, "program number"));
    d.PmtPID = parse_pid(o.pmt_pid);
    return d;
}

nlohmann::json pid_json(const SETDATA_STRUCTURE &d, bool added) {
    return {{"pid", d.DataPID}, {"encapsulation", encapsulation_name(d.Encapsulation)}, {"registered", added}};
}

std::string pid_text(const SETDATA_STRUCTURE &d, bool added) {
    return std::string(added ? "Registered" : "Released") + " data PID " + hex_pid(d.DataPID) + " (" +
           encapsulation_name(d.Encapsulation) + ")\n";
}

nlohmann::json ip_json(const IP_ADDRESS &a) { return {{"ip_address", ipv4_text(a)}}; }

std::string ip_text(const IP_ADDRESS &a) { return "IP address set to " + ipv4_text(a) + "\n"; }

nlohmann::json filter_json(IP_OR_MAC_FILTERING mode) { return {{"filter", mode ? "mac" : "ip"}}; }

std::string filter_text(IP_OR_MAC_FILTERING mode) {
    return std::string("Filtering by ") + (mode ? "MAC" : "IP") + " address\n";
}

int run_pid(const PidOptions &o, bool add) {
    const SETDATA_STRUCTURE d = pid_record(o);
    if (add) call("Varo_SetNetworkPID", [&] { return Varo_SetNetworkPID(d); });
    else call("Varo_ReleaseNetworkPID", [&] { return Varo_ReleaseNetworkPID(d); });
    print_result(pid_json(d, add), pid_text(d, add));
    return exit_ok;
}

int run_pid_release_all() {
    call("Varo_ReleaseAllNetworkPID", [] { return Varo_ReleaseAllNetworkPID(); });
    print_result({{"released_all", true}}, "Released all data PIDs\n");
    return exit_ok;
}

int run_ip(const std::string &text) {
    const IP_ADDRESS a = parse_ipv4(text);
    call("Varo_SetIPAddress", [&] { return Varo_SetIPAddress(a); });
    print_result(ip_json(a), ip_text(a));
    return exit_ok;
}

int run_filter(const std::string &text) {
    IP_OR_MAC_FILTERING mode = parse_filter(text);
    call("Varo_SetIPorMACfiltering", [&] { return Varo_SetIPorMACfiltering(&mode); });
    print_result(filter_json(mode), filter_text(mode));
    return exit_ok;
}

void register_reception(CLI::App &app, Dispatch &dispatch) {
    auto pid = std::make_shared<PidOptions>();
    auto *pid_cmd = app.add_subcommand("pid", "data PID registration on the card");
    pid_cmd->require_subcommand(1);
    for (bool add : {true, false}) {
        auto *sub = pid_cmd->add_subcommand(add ? "add" : "release", add ? "register a data PID" : "release a data PID");
        sub->add_option("PID", pid->pid, "the data PID (decimal, or hexadecimal with 0x)")->required();
        sub->add_option("-e,--encapsulation", pid->encapsulation,
                        "piping, streaming, mpe (default), carousel, sagem, or 1 to 5");
        sub->add_option("--transport-id", pid->transport_id, "transport stream id (default 0)");
        sub->add_option("--program-number,--service-id", pid->program_number, "MPEG program number (default 0)");
        sub->add_option("--pmt-pid", pid->pmt_pid, "PID of the program map table (default 0)");
        dispatch.on(sub, [pid, add] { return run_pid(*pid, add); });
    }
    dispatch.on(pid_cmd->add_subcommand("release-all", "release every data PID"),
                [] { return run_pid_release_all(); });

    auto address = std::make_shared<std::string>();
    auto *ip_cmd = app.add_subcommand("ip", "set the card's IP address");
    ip_cmd->add_option("ADDRESS", *address, "dotted IPv4 address")->required();
    dispatch.on(ip_cmd, [address] { return run_ip(*address); });

    auto mode = std::make_shared<std::string>();
    auto *filter_cmd = app.add_subcommand("filter", "filter received data by IP or MAC address");
    filter_cmd->add_option("MODE", *mode, "ip or mac")->required();
    dispatch.on(filter_cmd, [mode] { return run_filter(*mode); });
}

} // namespace cli
