// varo scan: the card's channel search, cancelled by Ctrl-C, its findings
// printed and, with --channels, added to a channel file.
#include "scan/scan.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <thread>

#include <rondel/unique_fd.h>

#include "card/show.h"
#include "core/common.h"
#include "core/record_text.h"
#include "core/registration.h"
#include "core/values.h"
#include "files/database.h"

namespace cli {
namespace {

using nlohmann::json;

// The search's entries that the card filled in (it promises at most 80).
u32 programs_found(const SI_STRUCTURE &si) { return si.NumOfProgram < 80 ? si.NumOfProgram : 80; }
u32 data_found(const SI_STRUCTURE &si) { return si.NumOfData < 80 ? si.NumOfData : 80; }

struct Search {
    std::unique_ptr<SI_STRUCTURE> result = std::make_unique<SI_STRUCTURE>();
    std::atomic<int> status{-1};             // Varo_SearchChannel's result once it returned
    std::atomic<int> error{0};               // its errno
    rondel::unique_fd done_read, done_write; // the worker tells it is done
};

// Shows the time since start on stderr, overwriting the line.
void show_progress(std::chrono::steady_clock::time_point start, bool cancelled) {
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "\r%s %5.1f s", cancelled ? "cancelling" : "scanning  ", elapsed);
    std::fflush(stderr);
}

} // namespace

// The library's waiting search holds its thread until the card ends the scan,
// so it runs on a thread of its own: this one shows the progress and sends the
// cancel when Ctrl-C comes.
std::unique_ptr<SI_STRUCTURE> search_channels(const std::function<void(bool)> &draw) {
    Search search;
    int done_pipe[2];
    if (pipe2(done_pipe, O_CLOEXEC) != 0) fail(exit_failure, "pipe failed");
    search.done_read.reset(done_pipe[0]);
    search.done_write.reset(done_pipe[1]);
    std::thread worker([&search] {
        errno = 0;
        search.status = Varo_SearchChannel(_WAIT, search.result.get());
        search.error = errno;
        const char byte = 1;
        [[maybe_unused]] ssize_t ignored = write(search.done_write.get(), &byte, 1);
    });
    RedrawPace pace;
    bool cancelled = false;
    std::string cancel_error;
    for (;;) {
        // Once the cancel is sent the signal pipe stays readable: from then on
        // only the worker's end is waited for, or this loop would spin.
        pollfd fds[2] = {{search.done_read.get(), POLLIN, 0}, {cancelled ? -1 : signal_fd(), POLLIN, 0}};
        poll(fds, 2, 1000 / RedrawPace::per_second);
        if (fds[0].revents & POLLIN) break;
        if (caught_signal() && !cancelled) {
            cancelled = true;
            errno = 0;
            if (Varo_SearchCancel() != 0) cancel_error = std::strerror(errno);
        }
        if (draw && pace.due()) draw(cancelled);
    }
    worker.join();
    if (cancelled) {
        if (!cancel_error.empty()) fail(exit_failure, "Varo_SearchCancel failed: " + cancel_error);
        return nullptr;
    }
    errno = search.error;
    card(search.status, "Varo_SearchChannel");
    return std::move(search.result);
}

namespace {

// The transponder of the channel file that the findings go under.
u32 target_transponder(const ScanOptions &o, const Tuning *tuning, bool existed, const SI_STRUCTURE &si) {
    if (tuning == nullptr) {
        if (si.TrInfo.TransponderNumber == 0)
            fail(exit_failure, "the card's transponder is not in " + o.channels +
                                   "; give the tuning options so that scan can add it");
        return si.TrInfo.TransponderNumber;
    }
    TR_STRUCTURE t = tuning->transponder;
    t.TransportID = si.TrInfo.TransportID;
    const u32 number = find_or_add_transponder(t);
    if (!existed) Varo_SetNewLNBInformation(tuning->lnb); // a new file takes the LNB of its first scan
    return number;
}

} // namespace

ScanAdded add_findings(u32 number, const SI_STRUCTURE &si, std::string *refused) {
    ScanAdded added;
    added.transponder = number;
    try {
        for (u32 i = 0; i < programs_found(si); ++i) {
            TVPROGRAM_STRUCTURE p = si.TvInfo[i];
            p.TTxtPID = 0;
            for (unsigned a = p.AudioPIDCount; a < 6; ++a) p.AudioPID[a] = 0;
            if (add_entry(number, p, true)) ++added.programs;
        }
    } catch (const Failure &f) {
        if (refused == nullptr) throw;
        *refused = f.message;
    }
    try {
        for (u32 i = 0; i < data_found(si); ++i) {
            DATAPROGRAM_STRUCTURE d = si.DataInfo[i];
            if (add_entry(number, d, true)) ++added.data;
        }
    } catch (const Failure &f) {
        if (refused == nullptr) throw;
        if (refused->empty()) *refused = f.message;
    }
    return added;
}

json scan_json(const SI_STRUCTURE &si, const std::optional<TR_STRUCTURE> &tuned,
               const std::optional<ScanAdded> &added) {
    json programs = json::array(), data = json::array();
    for (u32 i = 0; i < programs_found(si); ++i) {
        TVPROGRAM_STRUCTURE found = si.TvInfo[i];
        found.TTxtPID = 0; // the search reports no teletext
        json p = program_json(found);
        p["number"] = nullptr; // found entries have none until they are added
        programs.push_back(p);
    }
    for (u32 i = 0; i < data_found(si); ++i) {
        json d = data_json(si.DataInfo[i]);
        d["number"] = nullptr;
        data.push_back(d);
    }
    json j = {{"transport_id", si.TrInfo.TransportID}, {"programs", programs}, {"data_channels", data}};
    // The transport id is the one the scan found (above); the tuned
    // transponder has neither that nor a number in any file.
    j["transponder"] = nullptr;
    if (tuned) {
        j["transponder"] = transponder_json(*tuned);
        j["transponder"].erase("transport_id");
        j["transponder"].erase("number");
    }
    j["added"] = added ? json{{"file", added->file},
                              {"transponder", added->transponder},
                              {"programs", added->programs},
                              {"data_channels", added->data}}
                       : json(nullptr);
    return j;
}

std::string scan_text(const SI_STRUCTURE &si, const std::optional<ScanAdded> &added) {
    std::string text = "Transport stream " + std::to_string(si.TrInfo.TransportID) + ": " +
                       std::to_string(si.NumOfProgram) + " programs, " + std::to_string(si.NumOfData) +
                       " data channels\n";
    for (u32 i = 0; i < programs_found(si); ++i) {
        TVPROGRAM_STRUCTURE p = si.TvInfo[i];
        p.ProgramNumber = i + 1;
        p.TTxtPID = 0;
        text += program_line(p) + '\n';
    }
    for (u32 i = 0; i < data_found(si); ++i) {
        DATAPROGRAM_STRUCTURE d = si.DataInfo[i];
        d.DataNumber = i + 1;
        text += data_line(d) + '\n';
    }
    if (added)
        text += "Added " + std::to_string(added->programs) + " programs and " + std::to_string(added->data) +
                " data channels under transponder " + std::to_string(added->transponder) + " of " + added->file + '\n';
    return text;
}

int run_scan(const ScanOptions &o) {
    if (!o.initial.empty()) return run_satellite_scan(o);
    if (o.keep_partial) usage_error("--keep-partial goes with --initial");
    if (!o.tune.lnb.empty() && !o.tune.given()) usage_error("--lnb goes with the tuning options or --initial");
    const bool tune = o.tune.given();
    Tuning tuning;
    if (tune) tuning = tuning_from(o.tune);
    // The file is held from its reading to its writing: what the scan adds
    // must not undo an edit made meanwhile.
    std::optional<FileLock> file_lock;
    if (!o.channels.empty()) file_lock.emplace(o.channels);
    const bool existed = !o.channels.empty() && load_channels(o.channels, true);
    check_hold();
    // Without the tuning options the findings can only go under a transponder
    // the file already holds: a file with none is refused before the card
    // spends a whole scan on it.
    if (!o.channels.empty() && !tune && Varo_GetNumOfTransponder() == 0)
        fail(exit_failure, "the card's transponder is not in " + o.channels + " (it holds no transponder" +
                               (existed ? "" : "; it does not exist") +
                               "); give the tuning options so that scan can add it");
    // What the card is tuned to is known from the card-state record alone.
    if (!o.channels.empty() && !tune)
        if (const auto t = trusted_tuning())
            if (find_transponder(t->frequency_khz, t->symbol_rate_ksps,
                                 t->polarization == 'H' ? SIGNAL_HORIZONTAL : SIGNAL_VERTICAL) == 0)
                fail(exit_failure, "the card's transponder (" + khz_as_mhz(t->frequency_khz) + " MHz " +
                                       t->polarization + " " + std::to_string(t->symbol_rate_ksps) +
                                       " kSym/s, as the card-state record has it) is not in " + o.channels +
                                       "; give the tuning options so that scan can add it");
    install_signal_handler();
    const bool locked = !tune || lock(tuning);
    if (tune)
        record_change([&](rondel::state::Record &r) { r.tuning = recorded_tuning(tuning.lnb, tuning.transponder); });
    if (!locked) {
        std::cerr << "varo: not locked; nothing scanned\n";
        return exit_not_locked;
    }
    std::function<void(bool)> draw;
    const auto start = std::chrono::steady_clock::now();
    if (on_terminal(STDERR_FILENO)) draw = [start](bool cancelled) { show_progress(start, cancelled); };
    const std::unique_ptr<SI_STRUCTURE> found = search_channels(draw);
    if (draw) std::fputs("\r\033[K", stderr);
    if (!found) {
        std::cerr << "varo: scan cancelled" << (o.channels.empty() ? "" : "; " + o.channels + " left as it was")
                  << '\n';
        return exit_signal;
    }
    std::optional<ScanAdded> added;
    if (!o.channels.empty()) {
        added = add_findings(target_transponder(o, tune ? &tuning : nullptr, existed, *found), *found);
        added->file = o.channels;
        save_channels(o.channels);
    }
    std::optional<TR_STRUCTURE> tuned;
    if (tune) tuned = tuning.transponder;
    print_result(scan_json(*found, tuned, added), scan_text(*found, added));
    return exit_ok;
}

void register_scan(CLI::App &app, Dispatch &dispatch) {
    auto scan = std::make_shared<ScanOptions>();
    auto *scan_cmd = app.add_subcommand("scan", "the card's channel search (Ctrl-C cancels it)");
    add_tune_options(*scan_cmd, scan->tune);
    add_force_flag(*scan_cmd);
    scan_cmd->add_option("--channels", scan->channels,
                         "add what is found under the tuned transponder of this channel file (created if missing)");
    scan_cmd->add_option("--initial", scan->initial,
                         "scan every transponder of this initial tuning file (dvbv5 or channel format, as "
                         "dtv-scan-tables ships them) into --channels");
    scan_cmd->add_flag("--keep-partial", scan->keep_partial,
                       "with --initial: on Ctrl-C, write the transponders finished so far");
    dispatch.on(scan_cmd, [scan] { return run_scan(*scan); });
}

} // namespace cli
