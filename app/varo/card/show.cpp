// varo's side of the card-state record.
#include "card/show.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "card_hold.h"
#include "core/common.h"
#include "core/registration.h"
#include "core/values.h"

namespace cli {
namespace {

namespace st = rondel::state;
using nlohmann::json;

// One flag for the whole process: add_force_flag binds the --force of every subcommand it is
// called for to this variable, and check_hold and forced read it. Being a static, it lasts until
// the program ends, so the reference CLI11 keeps stays valid.
bool &force() {
    static bool f = false;
    return f;
}

// The card's MAC address and driver version, nothing when it does not answer.
std::optional<std::pair<std::string, std::string>> card_identity() {
    MAC_ADDRESS mac{};
    VERSION_NUM driver{};
    // Both answers or nothing: a MAC address without a driver version is not handed on. When the
    // first call fails, the second is not made.
    if (Varo_GetMacAddress(&mac) != 0 || Varo_GetDriverVersion(&driver) != 0) return std::nullopt;
    return std::make_pair(mac_text(mac), version_text(driver));
}

void warn(const std::string &text) { std::cerr << "varo: warning: " << text << '\n'; }

std::string joined(const std::vector<std::string> &parts) {
    std::string out;
    for (const std::string &p : parts) out += (out.empty() ? "" : "; ") + p;
    return out;
}

// The value is an ordinary argument and so is evaluated even when present is false. Callers must
// pass an expression that is valid without the data, which is why show_json uses value_or and
// conditional expressions instead of plain dereferences.
json or_null(bool present, json value) { return present ? std::move(value) : json(nullptr); }

std::string mhz(std::uint32_t khz) { return khz_as_mhz(khz) + " MHz"; }

std::string stamp_text(const st::Stamp &s) { return "  (" + s.set_by + ", " + st::time_text(s.since) + ")"; }

} // namespace

void add_force_flag(CLI::App &sub, const std::string &also) {
    sub.add_flag("--force", force(), "change the card even while the daemon rondel holds it" + also);
}

bool forced() { return force(); }

// A failed query is a warning and not the end of the command: the holder is handed on as the query
// left it. Used by check_hold before a change, by record_change for the owner field and by
// run_show for the answer.
std::optional<st::Owner> card_holder() {
    const st::HoldQuery q = st::holder(st::directory());
    if (!q.error.empty()) warn(q.error + "; whether the daemon holds the card is not known");
    return q.holder;
}

void check_hold() {
    // Tested first, so with --force the lock is not queried here and no warning about it can
    // appear at this point.
    if (force()) return;
    // The lock, never the record's text: a damaged record does not free the card.
    const std::optional<st::Owner> holder = card_holder();
    if (!holder) return;
    fail(exit_busy, "the card is held by " + holder->program + " (pid " + std::to_string(holder->pid) +
                        "); stop it first, or give --force to change the card under it");
}

st::Stamp stamp() { return {st::set_by("varo", getpid()), std::time(nullptr)}; }

// The stamp is added here, so the tuning carries this process and the present time as its origin.
st::Tuning recorded_tuning(const LNB_STRUCTURE &lnb, const TR_STRUCTURE &transponder) {
    st::Tuning t = st::tuning_sent(lnb, transponder);
    t.stamp = stamp();
    return t;
}

namespace {

// The host's boot and, when the card answers, the card's identity.
st::Now now_with_card() {
    // When the card is silent, its two fields stay as host_now left them, and a comparison with
    // the record has only the boot to go by.
    st::Now now = st::host_now();
    if (const auto identity = card_identity()) {
        now.mac_address = identity->first;
        now.driver_version = identity->second;
    }
    return now;
}

} // namespace

// Reads the file first and asks the card just when there is a tuning to judge. An absent, damaged
// or unreadable record and a stale one all give nothing, without a warning, so the caller has to
// cope with not knowing.
std::optional<st::Tuning> trusted_tuning() {
    const st::Loaded loaded = st::load(st::directory());
    if (loaded.kind != st::Loaded::ok || !loaded.record.tuning) return std::nullopt;
    if (!st::stale_reasons(loaded.record, now_with_card()).empty()) return std::nullopt;
    return loaded.record.tuning;
}

Before record_change(const std::function<void(st::Record &)> &modify) {
    // The card and the hold lock are asked before st::change starts, so the record's own lock is
    // not held while waiting for the card to answer.
    const st::Now now = now_with_card();
    const std::optional<st::Owner> holder = card_holder();
    Before before;
    const std::string warning = st::change(st::directory(), [&](st::Record &r, const st::Loaded &loaded) {
        if (loaded.kind == st::Loaded::damaged || loaded.kind == st::Loaded::unreadable)
            warn(loaded.message + "; starting a new card-state record");
        // Copied before the restart and modify below can touch it. The copy is made for a stale
        // record too, so a caller must look at trusted before relying on it.
        before.record = r;
        const std::vector<std::string> stale = st::stale_reasons(r, now);
        // An absent record is not trusted even if no reason for staleness is found: the kind must
        // be ok as well.
        before.trusted = loaded.kind == st::Loaded::ok && stale.empty();
        // Limited to a record that could be read. Without the restart, entries from another card
        // or boot would be written back as if they were true of this one.
        if (loaded.kind == st::Loaded::ok && !stale.empty()) {
            warn("the card-state record was stale (" + joined(stale) + "); what it listed is dropped");
            r.restart(std::time(nullptr));
        }
        // Set just when the card answered, so a silent card does not blank what the record holds.
        if (now.mac_address) r.mac_address = *now.mac_address;
        if (now.driver_version) r.driver_version = *now.driver_version;
        // The holder is who holds the lock: one that ended without its
        // clean-up holds nothing, and a fresh record still names a live one.
        r.owner = holder;
        // Runs last: a change applied before the restart above would be thrown away with the stale
        // entries, and the identity and owner are already in place for it.
        modify(r);
    });
    if (!warning.empty()) warn(warning);
    return before;
}

json show_json(const Shown &s) {
    const st::Record &r = s.loaded.record;
    json listed = json::array();
    for (const st::DataPid &d : r.data_pids)
        listed.push_back({{"pid", d.pid},
                          {"encapsulation", d.encapsulation},
                          {"set_by", d.stamp.set_by},
                          {"since", st::time_text(d.stamp.since)}});
    // Unknown is null: what was registered since is not all the card holds.
    json pids = listed, unknown = nullptr;
    // While the PIDs are not known, the list moves to registered_since under data_pids_unknown.
    // With two PIDs added after a restart, data_pids is null and registered_since has two entries.
    if (r.data_pids_unknown) {
        pids = nullptr;
        unknown = {{"since", st::time_text(r.data_pids_unknown->since)}, {"registered_since", listed}};
    }
    json tuning = nullptr;
    // The polarization is a single char, which the JSON library would write as a number; a string
    // of length one keeps it a letter.
    if (r.tuning)
        tuning = {{"frequency_khz", r.tuning->frequency_khz},
                  {"symbol_rate_ksps", r.tuning->symbol_rate_ksps},
                  {"polarization", std::string(1, r.tuning->polarization)},
                  {"local_oscillator_khz", r.tuning->local_oscillator_khz},
                  {"band", r.tuning->band}};
    json reading = nullptr;
    if (r.reading) {
        const st::Reading &g = *r.reading;
        // value_or(0) is there because the argument is evaluated even without a figure; or_null
        // then drops that 0 and writes null, so it does not show up as an error rate.
        reading = {{"locked", g.locked},
                   {"tuner_lock", g.tuner_lock},
                   {"qpsk_lock", g.qpsk_lock},
                   {"viterbi_lock", g.viterbi_lock},
                   {"frame_lock", g.frame_lock},
                   {"agc", g.agc},
                   // No figure without a lock, whatever an older record kept.
                   {"bit_error_rate", or_null(g.locked && g.bit_error_rate, g.bit_error_rate.value_or(0))},
                   {"time", st::time_text(g.time)}};
    }
    json history = nullptr;
    if (r.lock_history) {
        const st::LockHistory &h = *r.lock_history;
        json changes = json::array();
        for (const st::LockChange &c : h.changes)
            changes.push_back({{"time", st::time_text(c.time)}, {"locked", c.locked}});
        history = {{"losses", h.losses},
                   {"unlocked_seconds", h.unlocked_seconds},
                   {"last_change", st::time_text(h.last_change)},
                   {"changes", changes}};
    }
    // The owner comes from the lock, not from the record's owner field: a program that ended
    // without its clean-up gives null here, while show_text names it. The conditionals inside the
    // or_null calls keep an empty optional from being dereferenced.
    return {{"data_pids", pids},
            {"data_pids_unknown", unknown},
            {"ip_address", or_null(r.ip_address.has_value(), r.ip_address ? r.ip_address->text : "")},
            {"filter", or_null(r.filter.has_value(), r.filter ? r.filter->mode : "")},
            {"tuning", tuning},
            {"program", or_null(r.program.has_value(), r.program ? r.program->number : 0)},
            {"owner", or_null(s.holder.has_value(),
                              s.holder ? json{{"program", s.holder->program}, {"pid", s.holder->pid}} : json())},
            // Without the card's answer only another boot can be told: otherwise
            // not known. No record lists nothing that could be stale.
            {"stale", !s.stale.empty()                            ? json(true)
                      : s.card || s.loaded.kind != st::Loaded::ok ? json(false)
                                                                  : json(nullptr)},
            {"reading", reading},
            {"lock_history", history}};
}

namespace {

std::string reading_text(const st::Reading &g) {
    auto yes = [](bool b) { return b ? "yes" : "no"; };
    // No figure without a lock: the record keeps none then.
    std::string ber = g.locked ? "not measured yet" : "\u2014";
    if (g.locked && g.bit_error_rate) {
        char text[32];
        // One digit after the point in exponent form: 0.000123 becomes 1.2e-04.
        std::snprintf(text, sizeof text, "%.1e", *g.bit_error_rate);
        ber = text;
    }
    return std::string(g.locked ? "locked" : "not locked") + " (tuner " + yes(g.tuner_lock) + ", QPSK " +
           yes(g.qpsk_lock) + ", Viterbi " + yes(g.viterbi_lock) + ", frame " + yes(g.frame_lock) + "), AGC " +
           std::to_string(g.agc) + ", BER " + ber + ", at " + st::time_text(g.time);
}

std::string history_text(const st::LockHistory &h) {
    std::string t = "Lock history: " + std::to_string(h.losses) + (h.losses == 1 ? " loss, " : " losses, ") +
                    std::to_string(h.unlocked_seconds) + " s unlocked, last change " + st::time_text(h.last_change) +
                    '\n';
    // The label stands on the first change; later ones get blanks of the same width, 14
    // characters, so the times line up. Nothing is added when there are no changes.
    for (std::size_t i = 0; i < h.changes.size(); ++i)
        t += std::string(i == 0 ? "Lock changes: " : "              ") + st::time_text(h.changes[i].time) + ' ' +
             (h.changes[i].locked ? "locked" : "unlocked") + '\n';
    return t;
}

// Four cases come from two questions, whether the list is complete and whether it is empty.
// Complete and empty gives "none"; incomplete and empty gives the unknown line alone, since "none"
// would claim too much.
std::string pids_text(const st::Record &r) {
    std::string t;
    if (r.data_pids_unknown)
        t = "Data PIDs:    unknown since " + st::time_text(r.data_pids_unknown->since) +
            " (the record restarted: the card may hold PIDs no record lists)" +
            (r.data_pids.empty() ? "\n" : "; registered since:\n");
    else if (r.data_pids.empty()) t = "Data PIDs:    none\n";
    for (std::size_t i = 0; i < r.data_pids.size(); ++i) {
        const st::DataPid &d = r.data_pids[i];
        // The label goes on the first entry just when the list is complete. Otherwise the "unknown
        // since" line already carries it, and the entries are indented below that line from the
        // first one on.
        t += std::string(i == 0 && !r.data_pids_unknown ? "Data PIDs:    " : "              ") + hex_pid(d.pid) + " (" +
             d.encapsulation + ")" + stamp_text(d.stamp) + '\n';
    }
    return t;
}

} // namespace

std::string show_text(const Shown &s) {
    // Returns before anything else is read: for an absent record run_show has asked neither the
    // card nor the lock, so the lines below would have nothing to say.
    if (s.loaded.kind == st::Loaded::absent)
        return "No card-state record (" + s.path + "): no program has changed the card since this boot\n";
    const st::Record &r = s.loaded.record;
    const std::string unknown = "unknown";
    std::string t = "Card-state record " + s.path + ", written " + st::time_text(r.written) + '\n';
    const std::string recorded = "MAC " + (r.mac_address.empty() ? unknown : r.mac_address) + ", driver " +
                                 (r.driver_version.empty() ? unknown : r.driver_version);
    if (s.card) t += "Card:         MAC " + s.card->first + ", driver " + s.card->second + ", as the card answered\n";
    else t += "Card:         did not answer (absent?); the record describes " + recorded + '\n';
    // A reason for staleness counts even when the card is silent, since another boot is enough.
    // Testing the silent card first would turn a certain "yes" into "not known".
    if (!s.stale.empty()) t += "Stale:        yes: " + joined(s.stale) + "; the card may hold none of this\n";
    else if (!s.card)
        t += "Stale:        not known: the card did not answer (absent?); checked against the boot only\n";
    else t += "Stale:        no\n";
    // The lock decides who holds the card. The record's owner serves to explain an unheld lock: no
    // owner means nobody, and an owner without the lock is one that ended early.
    if (s.holder) t += "Held by:      " + s.holder->program + " (pid " + std::to_string(s.holder->pid) + ")\n";
    else if (!r.owner) t += "Held by:      nobody\n";
    else
        t += "Held by:      nobody (the record names " + r.owner->program + ", pid " + std::to_string(r.owner->pid) +
             ", which holds no lock: it ended without its clean-up)\n";
    if (r.tuning) {
        const st::Tuning &u = *r.tuning;
        t += "Tuning:       " + mhz(u.frequency_khz) + ", " + std::to_string(u.symbol_rate_ksps) + " kSym/s, " +
             u.polarization + ", oscillator " + mhz(u.local_oscillator_khz) + " (" + u.band + " band)" +
             stamp_text(u.stamp) + '\n';
    } else {
        t += "Tuning:       " + unknown + '\n';
    }
    t += "IP address:   " + (r.ip_address ? r.ip_address->text + stamp_text(r.ip_address->stamp) : unknown) + '\n';
    // Any recorded mode other than "mac" is shown as filtering by IP address.
    t += "Filter:       " +
         (r.filter
              ? std::string(r.filter->mode == "mac" ? "by MAC address" : "by IP address") + stamp_text(r.filter->stamp)
              : unknown) +
         '\n';
    t += "Program:      " +
         (r.program ? std::to_string(r.program->number) + " \"" + r.program->name + "\"" + stamp_text(r.program->stamp)
                    : std::string("none known")) +
         '\n';
    t += pids_text(r);
    t += "Last reading: " +
         (r.reading ? reading_text(*r.reading) : std::string("none (the daemon has not read the tuner)")) + '\n';
    t += r.lock_history ? history_text(*r.lock_history) : "Lock history: none\n";
    return t;
}

// Changes nothing on the card, so it does not call check_hold and works while the daemon holds the
// card.
int run_show() {
    Shown s;
    const std::string dir = st::directory();
    s.path = st::record_path(dir);
    s.loaded = st::load(dir);
    // Both tests end the command, so show_json and show_text get a record that is either ok or
    // absent. A damaged record and one that cannot be read have different exit codes.
    if (s.loaded.kind == st::Loaded::damaged) fail(exit_data, s.loaded.message);
    if (s.loaded.kind == st::Loaded::unreadable) fail(exit_failure, "cannot read " + s.loaded.message);
    if (s.loaded.kind == st::Loaded::ok) {
        // The identity is fetched here rather than through now_with_card because it is also shown.
        // One answer from the card thus serves both the "Card:" line and the comparison.
        st::Now now = st::host_now();
        if (const auto identity = card_identity()) {
            s.card = identity;
            now.mac_address = identity->first;
            now.driver_version = identity->second;
        }
        s.stale = st::stale_reasons(s.loaded.record, now);
        s.holder = card_holder();
    }
    print_result(show_json(s), show_text(s));
    return exit_ok;
}

void register_show(CLI::App &app, Dispatch &dispatch) {
    // No --force here: the command has no hold check that the flag could lift.
    dispatch.on(app.add_subcommand("show", "what the card was told and by whom, from the card-state record"),
                [] { return run_show(); });
}

} // namespace cli
