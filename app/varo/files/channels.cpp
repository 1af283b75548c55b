// varo channels show, add and remove: the channel file through the library's
// database (no card needed).
#include "files/channels.h"

#include <iostream>
#include <memory>

#include "core/common.h"
#include "core/record_text.h"
#include "core/registration.h"
#include "core/values.h"

namespace cli {
namespace {

using nlohmann::json;

// A transponder number that exists in the loaded database.
u32 existing_transponder(const std::string &text, const std::string &path) {
    // Works on the database in memory, so the channel file must be loaded before this is called.
    // Transponders are numbered from 1 without gaps, so comparing with their count is enough.
    const u32 number = parse_number(text, 1, 0xFFFFFFFF, "transponder number");
    if (number > Varo_GetNumOfTransponder()) fail(exit_failure, "no transponder " + text + " in " + path);
    return number;
}

// Looks only at the entries of the given transponder; the same program under another transponder
// is not refused. Must run before the entry is added, or it would find itself.
void refuse_duplicate(u32 transponder, const TVPROGRAM_STRUCTURE &p, const std::string &path) {
    for (const auto &entry : transponder_entries(transponder).programs)
        if (same_program(entry, p))
            fail(exit_failure, path + " holds that program already: " + std::to_string(entry.ProgramNumber) + " \"" +
                                   field_text(entry.ProgramName) + '"');
}

// One data PID carries one data channel.
void refuse_duplicate(u32 transponder, const DATAPROGRAM_STRUCTURE &d, const std::string &path) {
    // The PID is compared within this transponder only, since each transponder carries a stream
    // with PIDs of its own.
    for (const auto &entry : transponder_entries(transponder).data)
        if (entry.DataPID == d.DataPID)
            fail(exit_failure, path + " holds a data channel on PID " + hex_pid(d.DataPID) + " of transponder " +
                                   std::to_string(transponder) + " already: " + std::to_string(entry.DataNumber));
}

// Call this after saving, as it tells the user that the file holds the entry. The same word serves
// as the JSON value and in the sentence.
void report_added(const char *what, u32 number, const std::string &path) {
    print_result({{"added", what}, {"number", number}, {"file", path}},
                 std::string("Added ") + what + ' ' + std::to_string(number) + " to " + path + '\n');
}

struct Removed {
    u32 number;
    std::string what; ///< the entry as the user knows it: a name, a PID, a frequency
};

// Removes the entry of that kind and number and says what it was.
Removed remove_entry(const std::string &path, const std::string &kind, const std::string &text,
                     const std::string &expected_name) {
    // Each branch reads the record before deleting it, because the description in the result can't
    // be had afterwards. Only the database in memory changes here; the caller saves it, so a
    // failure on the way leaves the file as it was.
    if (kind == "transponder") {
        const u32 number = existing_transponder(text, path);
        TR_STRUCTURE t{};
        if (Varo_GetInfoTransponder(number, &t) != 0) fail(exit_failure, "Varo_GetInfoTransponder failed");
        if (Varo_DeleteTransponder(number) != 0) fail(exit_failure, "Varo_DeleteTransponder failed");
        const std::string line = transponder_line(t); // "Transponder N: ..."
        // Drops the "Transponder N: " in front, since the caller's message gives the kind and
        // number itself. Deleting a transponder takes its programs and data channels with it.
        return {number, line.substr(line.find(": ") + 2) + ", with its entries"};
    }
    if (kind == "program") {
        TVPROGRAM_STRUCTURE p{};
        // Program numbers start at 101, so a smaller one is a usage error and not a program that
        // is missing.
        p.ProgramNumber = parse_number(text, 101, 0xFFFFFFFF, "program number");
        // The existence test comes first and keeps the library from being asked for a number the
        // database does not hold.
        if (!program_exists(p.ProgramNumber) || Varo_GetInfoProgram(&p) != 0)
            fail(exit_failure, "no program " + text + " in " + path);
        const std::string name = field_text(p.ProgramName);
        // Numbers move up after a removal, so one noted earlier may now mean another program. The
        // name is compared byte for byte, case included, and a difference ends the command before
        // anything is deleted.
        if (!expected_name.empty() && name != expected_name)
            fail(exit_failure, "program " + text + " of " + path + " is \"" + name + "\", not \"" + expected_name +
                                   "\"; nothing removed");
        if (Varo_DeleteProgram(p) != 0) fail(exit_failure, "Varo_DeleteProgram failed");
        return {p.ProgramNumber, name};
    }
    // Any other kind is treated as data. That holds because the check on KIND lets only the three
    // words through; a new kind needs a branch of its own before this point.
    DATAPROGRAM_STRUCTURE d{};
    d.DataNumber = parse_number(text, 101, 0xFFFFFFFF, "data channel number");
    if (!data_exists(d.DataNumber) || Varo_GetInfoData(&d) != 0)
        fail(exit_failure, "no data channel " + text + " in " + path);
    if (Varo_DeleteData(d) != 0) fail(exit_failure, "Varo_DeleteData failed");
    return {d.DataNumber, "PID " + hex_pid(d.DataPID)};
}

} // namespace

// Gives one object with the LNB and the transponders, each with its entries nested below it.
json channels_json(const LNB_STRUCTURE &lnb, const std::vector<Transponder> &db) {
    json transponders = json::array();
    for (const auto &t : db) {
        // Made arrays from the start, because a default json value is null and a transponder
        // without entries would then print null where a reader expects [].
        json programs = json::array(), data = json::array();
        for (const auto &p : t.programs) programs.push_back(program_json(p));
        for (const auto &d : t.data) data.push_back(data_json(d));
        json j = transponder_json(t.record);
        j["programs"] = programs;
        j["data_channels"] = data;
        transponders.push_back(j);
    }
    return {{"lnb", lnb_json(lnb)}, {"transponders", transponders}};
}

// The same content and order as channels_json, as lines of text: the LNB, then each transponder
// followed by its programs and its data channels.
std::string channels_text(const LNB_STRUCTURE &lnb, const std::vector<Transponder> &db) {
    std::string text = lnb_line(lnb) + '\n';
    if (db.empty()) text += "No transponders\n";
    for (const auto &t : db) {
        text += transponder_line(t.record) + '\n';
        for (const auto &p : t.programs) text += program_line(p) + '\n';
        for (const auto &d : t.data) text += data_line(d) + '\n';
    }
    return text;
}

// Turns the command line's text into a record, ending in a usage error at the first bad field. The
// file is not touched, so it can run before the lock is taken. The transponder number stays 0 at
// this point.
TR_STRUCTURE transponder_record(const TransponderFields &f) {
    TR_STRUCTURE t{};
    // The limits are in MHz and the stored value in kHz: "11778.5" is stored as 11778500.
    t.DownlinkFrequency = parse_mhz(f.frequency, 10000, 13000, "frequency");
    t.SymbolRate = parse_number(f.symbol_rate, 1000, 30000, "symbol rate");
    t.SignalType = parse_polarization(f.polarization);
    // The range check limits the number to 16 bits, so the cast loses nothing.
    t.TransportID = static_cast<u16>(parse_number(f.transport_id, 0, 0xFFFF, "transport stream id"));
    return t;
}

// Checks the fields one by one and then those that depend on each other, such as the PIDs a TV or
// radio program must have. ProgramNumber is not set here.
TVPROGRAM_STRUCTURE program_record(const ProgramFields &f) {
    TVPROGRAM_STRUCTURE p{};
    if (f.name.empty()) usage_error("a program needs a name (--name is empty)");
    // Longer names are refused because set_field would cut them without a word. A name that fills
    // the field leaves no closing zero, which field_text allows for by stopping at the field's
    // end.
    if (f.name.size() > sizeof p.ProgramName) usage_error("a program name holds at most 31 bytes");
    set_field(p.ProgramName, f.name);
    p.VideoPID = parse_pid(f.video_pid);
    // Has to come before the loop, which writes into the record's fixed array and uses
    // AudioPIDCount as its index.
    if (f.audio_pids.size() > 6) usage_error("a program has at most 6 audio PIDs");
    for (const auto &a : f.audio_pids) p.AudioPID[p.AudioPIDCount++] = parse_pid(a);
    // The clock reference is usually carried with the video, so the video PID stands in when none
    // is given. VideoPID must be set before this line.
    p.PcrPID = f.pcr_pid.empty() ? p.VideoPID : parse_pid(f.pcr_pid);
    p.TTxtPID = parse_pid(f.teletext_pid);
    p.pgnumber = static_cast<u16>(parse_number(f.service_id, 0, 0xFFFF, "service id"));
    p.PmtPID = parse_pid(f.pmt_pid);
    p.Scrambled = f.scrambled ? 1 : 0;
    // The field is 1 for TV and 0 for radio, the reverse of the --radio flag.
    p.TVorRadio = f.radio ? 0 : 1;
    // A video PID of 0 counts as not given, so naming 0 outright is refused for a TV program as
    // well.
    if (!f.radio && p.VideoPID == 0) usage_error("a TV program needs --video-pid (or say --radio)");
    if (f.radio && p.AudioPIDCount == 0) usage_error("a radio program needs --audio-pid");
    p.ManualAdd = 1;
    return p;
}

// The counterpart of program_record for data channels. DataNumber is left at 0, to be known only
// once the entry is added.
DATAPROGRAM_STRUCTURE data_record(const DataFields &f) {
    DATAPROGRAM_STRUCTURE d{};
    d.DataPID = parse_pid(f.pid);
    d.Encapsulation = parse_encapsulation(f.encapsulation);
    d.pgnumber = static_cast<u16>(parse_number(f.service_id, 0, 0xFFFF, "service id"));
    d.PmtPID = parse_pid(f.pmt_pid);
    d.ManualAdd = 1;
    return d;
}

// Takes the list by value so that it can cut entries out and move the rest into the result. A
// transponder number picks whole transponders, while name and kind thin out the entries below
// them. Without any filter all transponders come back, those without entries included.
std::vector<Transponder> filter_channels(std::vector<Transponder> db, const ChannelFilter &f) {
    const std::string kind = lower(f.kind);
    if (!kind.empty() && kind != "tv" && kind != "radio" && kind != "data")
        usage_error("--kind takes tv, radio or data, not \"" + f.kind + "\"");
    // 0 can stand for "no filter" because the numbers a user may give start at 1.
    const u32 number = f.transponder.empty() ? 0 : parse_number(f.transponder, 1, 0xFFFFFFFF, "transponder number");
    const std::string part = lower(f.name);
    std::vector<Transponder> kept;
    for (Transponder &t : db) {
        if (number != 0 && t.record.TransponderNumber != number) continue;
        // The function answers true for a program to be removed: first by kind, then by a name
        // that lacks the wanted part. Both names are in lower case by then, so "news" finds "BBC
        // News"-like spellings in any case.
        std::erase_if(t.programs, [&](const TVPROGRAM_STRUCTURE &p) {
            if (kind == "data" || (kind == "tv" && !p.TVorRadio) || (kind == "radio" && p.TVorRadio)) return true;
            return !part.empty() && lower(field_text(p.ProgramName)).find(part) == std::string::npos;
        });
        // Data channels have no name, so any name filter drops them all, and so does asking for tv
        // or radio.
        if (!part.empty() || (!kind.empty() && kind != "data")) t.data.clear();
        // Counts as emptied only when a name or kind was asked for; a transponder that never had
        // entries is still listed in a plain show.
        const bool emptied = t.programs.empty() && t.data.empty() && (!part.empty() || !kind.empty());
        // A transponder asked for by number is kept even when nothing below it matches.
        // run_channels_show needs that: an empty result must mean that the number does not exist.
        if (number != 0 || !emptied) kept.push_back(std::move(t));
    }
    return kept;
}

int run_channels_show(const std::string &path, const ChannelFilter &filter) {
    // The values are checked before the file is read: a usage error is one whatever the file.
    filter_channels({}, filter);
    // Puts the file into the library's database, from which the LNB data and the transponders
    // below are then read; nothing may be asked of it earlier.
    load_channels(path, false);
    LNB_STRUCTURE lnb{};
    Varo_GetSatelliteInformation(&lnb);
    const auto db = filter_channels(database(), filter);
    // Only a missing number is a failure. A name or kind that matches nothing gives an empty list
    // and exit 0.
    if (!filter.transponder.empty() && db.empty())
        fail(exit_failure, "no transponder " + filter.transponder + " in " + path);
    print_result(channels_json(lnb, db), channels_text(lnb, db));
    return exit_ok;
}

// The fields are checked first, so a usage error needs neither lock nor file. The lock is taken
// before loading and held until the function returns, so that no other program that respects it
// can change the file between the reading and the saving.
int run_channels_add_transponder(const std::string &path, const TransponderFields &f) {
    TR_STRUCTURE t = transponder_record(f);
    const FileLock lock(path);
    // The one call here that passes true: adding a transponder is the way a new channel file is
    // created.
    load_channels(path, true);
    // find_transponder gives 0 for none, which no real transponder can have as its number.
    // Frequency, symbol rate and polarization make a duplicate; the transport id does not count.
    if (find_transponder(t.DownlinkFrequency, t.SymbolRate, t.SignalType) != 0)
        fail(exit_failure, path + " holds that transponder already");
    if (Varo_AddTransponder(&t) != 0)
        fail(exit_failure, "Varo_AddTransponder failed (the file holds 100 transponders)");
    // Saved before the report, so a failed save is not announced as added. The number in the
    // report is read from the record, which the library was given by pointer.
    save_channels(path);
    report_added("transponder", t.TransponderNumber, path);
    return exit_ok;
}

// Goes through the same steps as adding a transponder, except that the file must exist, because
// the program needs a transponder to go under.
int run_channels_add_program(const std::string &path, const ProgramFields &f) {
    TVPROGRAM_STRUCTURE p = program_record(f);
    const FileLock lock(path);
    load_channels(path, false);
    // Only possible after loading, as the number is checked against the database in memory.
    const u32 transponder = existing_transponder(f.transponder, path);
    refuse_duplicate(transponder, p, path);
    add_entry(transponder, p, false);
    save_channels(path);
    // The number is read from p after add_entry, since program_record leaves it at 0.
    report_added("program", p.ProgramNumber, path);
    return exit_ok;
}

int run_channels_add_data(const std::string &path, const DataFields &f) {
    DATAPROGRAM_STRUCTURE d = data_record(f);
    const FileLock lock(path);
    load_channels(path, false);
    const u32 transponder = existing_transponder(f.transponder, path);
    // The type of the record picks the overload: for data channels the PID alone decides.
    refuse_duplicate(transponder, d, path);
    add_entry(transponder, d, false);
    save_channels(path);
    report_added("data channel", d.DataNumber, path);
    return exit_ok;
}

int run_channels_remove(const std::string &path, const std::string &kind, const std::string &text,
                        const std::string &expected_name) {
    // Refused before the lock and the load, because a name given for a transponder or data channel
    // could not be checked and would seem to confirm something.
    if (!expected_name.empty() && kind != "program")
        usage_error("--name confirms a program; a " + kind + " has no name");
    const FileLock lock(path);
    load_channels(path, false);
    // Ends the command on any failure, so the save below is reached only after a complete removal.
    const Removed removed = remove_entry(path, kind, text, expected_name);
    save_channels(path);
    json document = {{"removed", kind}, {"number", removed.number}, {"file", path}};
    // Only a program has a name to give. For the other kinds the description appears in the text
    // alone.
    if (kind == "program") document["name"] = removed.what;
    // A program's name is put in quotes and any other description in parentheses: program 102
    // "News", but data 101 (PID 0x0100).
    const std::string what = kind == "program" ? '"' + removed.what + '"' : "(" + removed.what + ")";
    print_result(document, "Removed " + kind + ' ' + std::to_string(removed.number) + ' ' + what + " from " + path +
                               "; the entries after it moved up\n");
    return exit_ok;
}

// ---- command line ---------------------------------------------------------------

namespace {

// Each kind has a set of fields on the heap, held by its action. The parser writes into them after
// this function has returned, so they can't be local variables. The file name comes from the
// argument of add itself, shared by all three.
void register_add(CLI::App &add_cmd, const std::shared_ptr<std::string> &file, Dispatch &dispatch) {
    auto tf = std::make_shared<TransponderFields>();
    auto *add_tr = add_cmd.add_subcommand("transponder", "add a transponder");
    add_tr->add_option("-f,--frequency", tf->frequency, "downlink frequency in MHz")->required();
    add_tr->add_option("-s,--symbol-rate,--symbolrate", tf->symbol_rate, "symbol rate in kSym/s")->required();
    add_tr->add_option("-p,--polarization,--alignment", tf->polarization, "H or V")->required();
    add_tr->add_option("--transport-id", tf->transport_id, "transport stream id");
    // The fields are read when the action runs, not when it is registered; at this point they
    // still hold their defaults.
    dispatch.on(add_tr, [file, tf] { return run_channels_add_transponder(*file, *tf); });

    auto pf = std::make_shared<ProgramFields>();
    auto *add_pg = add_cmd.add_subcommand("program", "add a TV or radio program under a transponder");
    add_pg->add_option("-T,--transponder", pf->transponder, "transponder number")->required();
    add_pg->add_option("--name", pf->name, "program name (at most 31 bytes)")->required();
    add_pg->add_option("--video-pid", pf->video_pid, "video PID");
    // Bound to a list, so the option can be repeated. The limit of six is checked in
    // program_record, not by the parser.
    add_pg->add_option("--audio-pid", pf->audio_pids, "audio PID (up to 6 times)");
    add_pg->add_option("--pcr-pid", pf->pcr_pid, "PCR PID (default: the video PID)");
    add_pg->add_option("--teletext-pid", pf->teletext_pid, "teletext PID");
    add_pg->add_option("--service-id", pf->service_id, "MPEG program number");
    add_pg->add_option("--pmt-pid", pf->pmt_pid, "PID of the program map table");
    add_pg->add_flag("--scrambled", pf->scrambled, "the program is scrambled");
    add_pg->add_flag("--radio", pf->radio, "a radio program (no video)");
    dispatch.on(add_pg, [file, pf] { return run_channels_add_program(*file, *pf); });

    auto df = std::make_shared<DataFields>();
    auto *add_dt = add_cmd.add_subcommand("data", "add a data channel under a transponder");
    add_dt->add_option("-T,--transponder", df->transponder, "transponder number")->required();
    add_dt->add_option("--pid", df->pid, "data PID")->required();
    add_dt->add_option("-e,--encapsulation", df->encapsulation,
                       "piping, streaming, mpe (default), carousel, sagem, 1 to 5");
    add_dt->add_option("--service-id", df->service_id, "MPEG program number");
    add_dt->add_option("--pmt-pid", df->pmt_pid, "PID of the program map table");
    // Holding the pointers by value in the action is what keeps the file name and the fields
    // alive.
    dispatch.on(add_dt, [file, df] { return run_channels_add_data(*file, *df); });
}

} // namespace

// Declares the channels command with show, add and remove, and ties each action to its values. The
// command is returned so that the caller can put more subcommands under it.
CLI::App &register_channels(CLI::App &app, Dispatch &dispatch) {
    // One string serves show, add and remove. They can't get in each other's way, as exactly one
    // subcommand of channels is accepted in a run.
    auto file = std::make_shared<std::string>();
    auto *channels_cmd = app.add_subcommand("channels", "the channel file: show, edit, convert");
    channels_cmd->require_subcommand(1);
    auto *show_cmd = channels_cmd->add_subcommand("show", "list transponders, programs and data channels");
    show_cmd->add_option("CHANNELFILE", *file, "the channel file")->required();
    auto filter = std::make_shared<ChannelFilter>();
    show_cmd->add_option("--name", filter->name, "only programs with NAME in their name (in any case)");
    show_cmd->add_option("-T,--transponder", filter->transponder, "only the transponder of this number");
    show_cmd->add_option("--kind", filter->kind, "only tv, radio or data entries");
    dispatch.on(show_cmd, [file, filter] { return run_channels_show(*file, *filter); });

    auto *add_cmd = channels_cmd->add_subcommand("add", "add a transponder, program or data channel");
    // Because add has an argument before its subcommands, check_command_words stops here and
    // leaves the words after it to the parser.
    add_cmd->add_option("CHANNELFILE", *file, "the channel file (created by adding a transponder)")->required();
    add_cmd->require_subcommand(1);
    register_add(*add_cmd, file, dispatch);

    auto *remove_cmd =
        channels_cmd->add_subcommand("remove", "remove a transponder (with its entries), program or data channel");
    auto kind = std::make_shared<std::string>();
    auto number = std::make_shared<std::string>();
    remove_cmd->add_option("CHANNELFILE", *file, "the channel file")->required();
    remove_cmd->add_option("KIND", *kind, "transponder, program or data")
        ->required()
        ->check(CLI::Validator(
            [](std::string &word) {
                // A CLI11 check accepts a value by returning an empty string; other text is the
                // error, which parse_error_text then words without the colon. Case counts here, so
                // "Program" is refused. remove_entry relies on this check.
                return word == "transponder" || word == "program" || word == "data"
                           ? std::string()
                           : "must be transponder, program or data, not \"" + word + "\"";
            },
            "transponder|program|data"));
    // Kept as text, because the valid range depends on KIND: from 1 for a transponder, from 101
    // for the others.
    remove_cmd->add_option("NUMBER", *number, "its number")->required();
    auto name = std::make_shared<std::string>();
    // Stays empty when not given, and then nothing is compared.
    remove_cmd->add_option("--name", *name,
                           "remove the program only if it is called NAME (numbers move up after a remove)");
    dispatch.on(remove_cmd, [file, kind, number, name] { return run_channels_remove(*file, *kind, *number, *name); });
    return *channels_cmd;
}

} // namespace cli
