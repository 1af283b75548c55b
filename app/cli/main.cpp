// varo: the data-receiver card from the shell, one subcommand per job, over
// the library's public Varo_ operations. Human output on stdout by default,
// --json for scripts; errors on stderr; sysexits-style exit statuses.
#include <CLI/CLI.hpp>

#include <cstdio>
#include <functional>
#include <iostream>

#include "commands.h"
#include "common.h"

namespace {

using namespace cli;

void add_tune_options(CLI::App &sub, TuneOptions &o, bool with_config) {
    const std::string group = "Tuning (the option names follow Rondel.ini's keys)";
    CLI::Option *config = nullptr;
    if (with_config)
        config = sub.add_option("-c,--config", o.config,
                                "Rondel.ini (or its directory) read by the daemon's own reader, for all the tuning")
                     ->group(group);
    std::vector<CLI::Option *> options = {
        sub.add_option("-f,--frequency", o.frequency, "downlink frequency in MHz (10000 to 13000)"),
        sub.add_option("-s,--symbol-rate,--symbolrate", o.symbol_rate, "symbol rate in kSym/s (1000 to 30000)"),
        sub.add_option("-p,--polarization,--alignment", o.polarization, "H or V"),
        sub.add_option("-l,--local-oscillator,--localoscillator", o.local_oscillator,
                       "LNB oscillator in MHz, or universal (the default: the band is chosen per frequency)"),
        sub.add_option("-b,--band", o.band, "high or low, with a fixed oscillator (default low)"),
        sub.add_option("--lnb-power,--lnbpower", o.lnb_power, "on (default) or off"),
        sub.add_option("-t,--tone-burst,--toneburst", o.tone_burst, "none (default), A or B"),
        sub.add_option("-d,--diseqc-port,--diseqcport", o.diseqc_port, "DiSEqC switch port 1 to 16, 0 for none"),
        sub.add_option("--satellite", o.satellite, "satellite name kept with the LNB settings")};
    for (CLI::Option *opt : options) {
        opt->group(group);
        if (config) config->excludes(opt);
    }
}

// The innermost subcommand the command line reached, and its full name.
std::pair<const CLI::App *, std::string> innermost(const CLI::App &app) {
    const CLI::App *at = &app;
    std::string name = app.get_name();
    for (bool deeper = true; deeper;) {
        deeper = false;
        for (const CLI::App *sub : at->get_subcommands()) {
            at = sub;
            name += " " + sub->get_name();
            deeper = true;
            break;
        }
    }
    return {at, name};
}

int usage(const CLI::App &app, const std::string &message) {
    const auto [at, name] = innermost(app);
    std::cerr << "varo: " << message << '\n' << CLI::Formatter().make_usage(at, name);
    std::cerr << "Run '" << name << " --help' for more.\n";
    return exit_usage;
}

} // namespace

int main(int argc, char **argv) {
    CLI::App app{"varo: the data-receiver card from the shell (firmware, tuning, data PIDs, programs, scan, files)",
                 "varo"};
    app.fallthrough();
    app.require_subcommand(1);
    app.add_flag("-j,--json", global().json, "print one JSON document (one per line with --watch)");
    app.set_version_flag("--version", "varo " VARO_VERSION);
    std::function<int()> action;
    auto on = [&](CLI::App *sub, std::function<int()> f) { sub->callback([&action, f] { action = f; }); };

    on(app.add_subcommand("info", "firmware and driver versions, MAC address"), [] { return run_info(); });

    static TuneOptions tune;
    auto *tune_cmd = app.add_subcommand("tune", "set LNB and transponder, run the lock test (0 locked, 2 not locked)");
    add_tune_options(*tune_cmd, tune, true);
    on(tune_cmd, [] { return run_tune(tune); });

    static StatusOptions status;
    static std::string watch_text;
    auto *status_cmd = app.add_subcommand("status", "one tuner reading: locks, FEC rate, AGC, bit error rate");
    auto *watch = status_cmd->add_option("-w,--watch", watch_text, "repeat every SECONDS (default 1) until Ctrl-C")
                      ->expected(0, 1);
    status_cmd->add_option("-n,--count", status.count, "with --watch: stop after this many readings");
    status_cmd->add_option("--prometheus", status.prometheus,
                           "also write the reading to FILE in the Prometheus text format (atomically)");
    on(status_cmd, [watch] {
        if (watch->count() > 0) status.watch = 1.0;
        if (watch->count() > 0 && !watch_text.empty()) {
            char *end = nullptr;
            status.watch = std::strtod(watch_text.c_str(), &end);
            if (*end != '\0') usage_error("--watch takes a number of seconds, not \"" + watch_text + "\"");
        }
        return run_status(status);
    });

    static PidOptions pid;
    auto *pid_cmd = app.add_subcommand("pid", "data PID registration on the card");
    pid_cmd->require_subcommand(1);
    for (bool add : {true, false}) {
        auto *sub = pid_cmd->add_subcommand(add ? "add" : "release", add ? "register a data PID" : "release a data PID");
        sub->add_option("PID", pid.pid, "the data PID (decimal, or hexadecimal with 0x)")->required();
        sub->add_option("-e,--encapsulation", pid.encapsulation,
                        "piping, streaming, mpe (default), carousel, sagem, or 1 to 5");
        sub->add_option("--transport-id", pid.transport_id, "transport stream id (default 0)");
        sub->add_option("--program-number,--service-id", pid.program_number, "MPEG program number (default 0)");
        sub->add_option("--pmt-pid", pid.pmt_pid, "PID of the program map table (default 0)");
        on(sub, [add] { return run_pid(pid, add); });
    }
    on(pid_cmd->add_subcommand("release-all", "release every data PID"), [] { return run_pid_release_all(); });

    static std::string ip, filter;
    auto *ip_cmd = app.add_subcommand("ip", "set the card's IP address");
    ip_cmd->add_option("ADDRESS", ip, "dotted IPv4 address")->required();
    on(ip_cmd, [] { return run_ip(ip); });
    auto *filter_cmd = app.add_subcommand("filter", "filter received data by IP or MAC address");
    filter_cmd->add_option("MODE", filter, "ip or mac")->required();
    on(filter_cmd, [] { return run_filter(filter); });

    static ScanOptions scan;
    auto *scan_cmd = app.add_subcommand("scan", "the card's channel search (Ctrl-C cancels it)");
    add_tune_options(*scan_cmd, scan.tune, true);
    scan_cmd->add_option("--channels", scan.channels,
                         "add what is found under the tuned transponder of this channel file (created if missing)");
    on(scan_cmd, [] { return run_scan(scan); });

    static PlayOptions play;
    auto *play_cmd = app.add_subcommand("play", "tune to a program of a channel file and select it");
    auto *stop_cmd = app.add_subcommand("stop", "release a program selected with play");
    for (auto *sub : {play_cmd, stop_cmd}) {
        sub->add_option("CHANNELFILE", play.channels, "the channel file")->required();
        sub->add_option("NUMBER", play.number, "program number (transponder x 100 + position)")->required();
        sub->add_option("-a,--audio", play.audio, "audio PID, or #N for the program's Nth audio PID (default #1)");
    }
    play_cmd->add_flag("--no-tune", play.no_tune, "select the program on the transponder the card is tuned to");
    on(play_cmd, [] { return run_play(play); });
    on(stop_cmd, [] { return run_stop(play); });

    static AudioOptions audio;
    auto *audio_cmd = app.add_subcommand("audio", "audio PID, volume, mute and mode; shows the video mode");
    audio_cmd->add_option("-p,--pid", audio.pid, "switch the running program to this audio PID");
    audio_cmd->add_option("-v,--volume", audio.volume, "volume 0 to 255");
    audio_cmd->add_option("-m,--mute", audio.mute, "on or off (default off)");
    audio_cmd->add_option("--mode", audio.mode, "audio mode as the card numbers it (default 0)");
    on(audio_cmd, [] { return run_audio(audio); });

    static std::string firmware_file;
    auto *firmware_cmd = app.add_subcommand("firmware", "firmware file version and upgrade");
    firmware_cmd->require_subcommand(1);
    auto *version_cmd = firmware_cmd->add_subcommand("version", "the version recorded in a firmware file");
    version_cmd->add_option("FILE", firmware_file, "firmware file")->required();
    on(version_cmd, [] { return run_firmware_version(firmware_file); });
    auto *upgrade_cmd = firmware_cmd->add_subcommand("upgrade", "write a firmware file to the card");
    upgrade_cmd->add_option("FILE", firmware_file, "firmware file")->required();
    on(upgrade_cmd, [] { return run_firmware_upgrade(firmware_file); });
    on(app.add_subcommand("reset", "reset the board"), [] { return run_reset(); });

    // ---- channel file ----
    static std::string channel_file, other_file, format, number, import_polarization;
    auto *channels_cmd = app.add_subcommand("channels", "the channel file: show, edit, convert");
    channels_cmd->require_subcommand(1);
    auto *show_cmd = channels_cmd->add_subcommand("show", "list transponders, programs and data channels");
    show_cmd->add_option("CHANNELFILE", channel_file, "the channel file")->required();
    on(show_cmd, [] { return run_channels_show(channel_file); });

    auto *add_cmd = channels_cmd->add_subcommand("add", "add a transponder, program or data channel");
    add_cmd->add_option("CHANNELFILE", channel_file, "the channel file (created by adding a transponder)")->required();
    add_cmd->require_subcommand(1);
    static TransponderFields tf;
    auto *add_tr = add_cmd->add_subcommand("transponder", "add a transponder");
    add_tr->add_option("-f,--frequency", tf.frequency, "downlink frequency in MHz")->required();
    add_tr->add_option("-s,--symbol-rate,--symbolrate", tf.symbol_rate, "symbol rate in kSym/s")->required();
    add_tr->add_option("-p,--polarization,--alignment", tf.polarization, "H or V")->required();
    add_tr->add_option("--transport-id", tf.transport_id, "transport stream id");
    on(add_tr, [] { return run_channels_add_transponder(channel_file, tf); });
    static ProgramFields pf;
    auto *add_pg = add_cmd->add_subcommand("program", "add a TV or radio program under a transponder");
    add_pg->add_option("-T,--transponder", pf.transponder, "transponder number")->required();
    add_pg->add_option("--name", pf.name, "program name (at most 31 bytes)")->required();
    add_pg->add_option("--video-pid", pf.video_pid, "video PID");
    add_pg->add_option("--audio-pid", pf.audio_pids, "audio PID (up to 6 times)");
    add_pg->add_option("--pcr-pid", pf.pcr_pid, "PCR PID (default: the video PID)");
    add_pg->add_option("--teletext-pid", pf.teletext_pid, "teletext PID");
    add_pg->add_option("--service-id", pf.service_id, "MPEG program number");
    add_pg->add_option("--pmt-pid", pf.pmt_pid, "PID of the program map table");
    add_pg->add_flag("--scrambled", pf.scrambled, "the program is scrambled");
    add_pg->add_flag("--radio", pf.radio, "a radio program (no video)");
    on(add_pg, [] { return run_channels_add_program(channel_file, pf); });
    static DataFields df;
    auto *add_dt = add_cmd->add_subcommand("data", "add a data channel under a transponder");
    add_dt->add_option("-T,--transponder", df.transponder, "transponder number")->required();
    add_dt->add_option("--pid", df.pid, "data PID")->required();
    add_dt->add_option("-e,--encapsulation", df.encapsulation, "piping, streaming, mpe (default), carousel, sagem, 1 to 5");
    add_dt->add_option("--service-id", df.service_id, "MPEG program number");
    add_dt->add_option("--pmt-pid", df.pmt_pid, "PID of the program map table");
    on(add_dt, [] { return run_channels_add_data(channel_file, df); });

    auto *remove_cmd = channels_cmd->add_subcommand("remove", "remove a transponder (with its entries), program or data channel");
    remove_cmd->add_option("CHANNELFILE", channel_file, "the channel file")->required();
    static std::string kind;
    remove_cmd->add_option("KIND", kind, "transponder, program or data")
        ->required()
        ->check(CLI::IsMember({"transponder", "program", "data"}));
    remove_cmd->add_option("NUMBER", number, "its number")->required();
    on(remove_cmd, [] { return run_channels_remove(channel_file, kind, number); });

    auto *export_cmd = channels_cmd->add_subcommand("export", "write the channel file as dvbv5, zap or VDR channels");
    export_cmd->add_option("CHANNELFILE", channel_file, "the channel file")->required();
    export_cmd->add_option("OUTFILE", other_file, "the file to write")->required();
    export_cmd->add_option("-F,--format", format, "dvbv5, zap or vdr")->required();
    on(export_cmd, [] { return run_channels_export(channel_file, other_file, format); });
    auto *import_cmd = channels_cmd->add_subcommand("import", "add dvbv5 or zap channels to a channel file");
    import_cmd->add_option("INFILE", other_file, "the dvbv5 or zap file")->required();
    import_cmd->add_option("CHANNELFILE", channel_file, "the channel file (created if missing)")->required();
    import_cmd->add_option("-F,--format", format, "dvbv5 or zap")->required();
    import_cmd->add_option("-p,--polarization", import_polarization,
                           "H or V for entries that carry none (libdvbv5 reads none from zap files)");
    on(import_cmd, [] { return run_channels_import(other_file, channel_file, format, import_polarization); });

    // ---- favorites file ----
    static std::string favorites_file, position;
    auto *fav_cmd = app.add_subcommand("favorites", "the favorites file");
    fav_cmd->require_subcommand(1);
    auto *fav_show = fav_cmd->add_subcommand("show", "list the favorites");
    fav_show->add_option("FAVORITESFILE", favorites_file, "the favorites file")->required();
    on(fav_show, [] { return run_favorites_show(favorites_file); });
    auto *fav_add = fav_cmd->add_subcommand("add", "add a program of a channel file (file created if missing)");
    fav_add->add_option("FAVORITESFILE", favorites_file, "the favorites file")->required();
    fav_add->add_option("CHANNELFILE", channel_file, "the channel file holding the program")->required();
    fav_add->add_option("NUMBER", number, "program number")->required();
    on(fav_add, [] { return run_favorites_add(favorites_file, channel_file, number); });
    auto *fav_remove = fav_cmd->add_subcommand("remove", "remove the favorite at a position (1 is the first)");
    fav_remove->add_option("FAVORITESFILE", favorites_file, "the favorites file")->required();
    fav_remove->add_option("POSITION", position, "its position")->required();
    on(fav_remove, [] { return run_favorites_remove(favorites_file, position); });

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        return usage(app, e.what());
    } catch (const Failure &f) {
        return usage(app, f.message);
    }

    try {
        install_signal_handler();
        const int result = action ? action() : exit_usage;
        std::cout.flush();
        return result;
    } catch (const Failure &f) {
        std::cout.flush();
        if (f.status == exit_usage) return usage(app, f.message);
        std::cerr << "varo: " << f.message << '\n';
        return f.status;
    } catch (const std::exception &e) {
        std::cerr << "varo: " << e.what() << '\n';
        return exit_failure;
    }
}
