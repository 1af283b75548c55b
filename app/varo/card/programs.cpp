// varo play, stop and audio: a program of a channel file selected on the card.
#include "card/programs.h"

#include <algorithm>
#include <iostream>
#include <memory>

#include <rondel/numbers.h>

#include "card/show.h"
#include "card/tuning.h"
#include "core/common.h"
#include "core/record_text.h"
#include "core/registration.h"
#include "core/values.h"
#include "files/database.h"

namespace cli {
namespace {

using nlohmann::json;

// Turns the options into what the card is sent: the choice becomes a program number, the number
// the file's program and transponder, and these the channel. play and stop both begin here, before
// the card is asked for anything, so a wrong choice has no effect on it.
Selection select(const PlayOptions &o) {
    // A number or service id is checked before the file is read.
    if (rondel::all_digits(o.number)) parse_number(o.number, 101, 0xFFFFFFFF, "program number");
    else if (lower(o.number).rfind("sid:", 0) == 0) parse_number(o.number.substr(4), 0, 0xFFFF, "service id");
    load_channels(o.channels, false);
    const u32 number = resolve_program(database(), o.number, o.channels);
    Selection s;
    s.program.ProgramNumber = number;
    // resolve_program passes a plain number on without looking it up, so a program missing from
    // the file is caught here. The transponder is the number without its last two digits: program
    // 1203 is position 3 on transponder 12.
    if (!program_exists(number) || Varo_GetInfoProgram(&s.program) != 0 ||
        Varo_GetInfoTransponder(number / 100, &s.transponder) != 0)
        fail(exit_failure, "no program " + o.number + " in " + o.channels);
    // Filled by position, so the order here has to stay that of the structure's fields. An audio
    // choice that does not fit ends the command inside audio_pid.
    s.channel = SETCHANNEL_STRUCTURE{s.program.VideoPID, audio_pid(s.program, o.audio, std::to_string(number), o.force),
                                     s.program.PcrPID,   s.transponder.TransportID,
                                     s.program.pgnumber, s.program.PmtPID};
    return s;
}

const char *video_name(VIDEO_MODE video) { return video == PAL_MODE ? "PAL" : video == NTSC_MODE ? "NTSC" : "unknown"; }

} // namespace

// Tried in this order: digits alone are a program number, sid: (in any case) a service id, the
// rest the start of a name. A program whose name is all digits is therefore not found by name.
// Exactly one match must remain; the last line relies on fail and usage_error not returning.
u32 resolve_program(const std::vector<Transponder> &transponders, const std::string &choice, const std::string &file) {
    if (rondel::all_digits(choice)) return parse_number(choice, 101, 0xFFFFFFFF, "program number");
    // Points into transponders and copies nothing, so the list must stay unchanged until the
    // number is read at the end.
    std::vector<const TVPROGRAM_STRUCTURE *> found;
    std::string what;
    if (lower(choice).rfind("sid:", 0) == 0) {
        const u32 sid = parse_number(choice.substr(4), 0, 0xFFFF, "service id");
        // All transponders are searched even after a hit, since a service id can occur on more
        // than one; two hits are reported, not silently settled.
        for (const Transponder &t : transponders)
            for (const TVPROGRAM_STRUCTURE &p : t.programs)
                if (p.pgnumber == sid) found.push_back(&p);
        what = "service id " + std::to_string(sid);
    } else {
        const std::string name = lower(choice);
        std::vector<const TVPROGRAM_STRUCTURE *> exact;
        for (const Transponder &t : transponders)
            for (const TVPROGRAM_STRUCTURE &p : t.programs) {
                const std::string own = lower(field_text(p.ProgramName));
                if (own == name) exact.push_back(&p);
                // Looks at position 0 only, so this asks whether the name begins with the choice.
                // Whole matches land here too, which makes exact a part of found.
                if (own.rfind(name, 0) == 0) found.push_back(&p);
            }
        // A whole name wins over the longer names it begins.
        if (exact.size() == 1) found = exact;
        what = "name \"" + choice + "\"";
    }
    if (found.empty()) fail(exit_failure, "no program with " + what + " in " + file);
    // Refused with every match and its number, so that the user can repeat the command with one of
    // the numbers.
    if (found.size() > 1) {
        std::string list;
        for (const TVPROGRAM_STRUCTURE *p : found)
            list += (list.empty() ? "" : ", ") + std::to_string(p->ProgramNumber) + " \"" + field_text(p->ProgramName) +
                    "\"";
        usage_error(std::to_string(found.size()) + " programs with " + what + " in " + file + ": " + list);
    }
    return found.front()->ProgramNumber;
}

// Without a choice the first audio PID is taken, or 0 when the program has none. A plain PID has
// to be in the program's list unless force is set; #N picks from the list by position.
u16 audio_pid(const TVPROGRAM_STRUCTURE &p, const std::string &choice, const std::string &number, bool force) {
    if (choice.empty()) return p.AudioPIDCount ? p.AudioPID[0] : 0;
    if (choice[0] != '#') {
        const u16 pid = parse_pid(choice);
        // However large the count in the file, no more than six entries are read.
        const unsigned count = p.AudioPIDCount < 6 ? p.AudioPIDCount : 6;
        for (unsigned i = 0; i < count; ++i)
            if (p.AudioPID[i] == pid) return pid;
        if (force) return pid;
        usage_error("audio PID " + hex_pid(pid) + " is not one of program " + number +
                    "'s audio PIDs (--force plays it all the same)");
    }
    // Counted from 1, so #2 is AudioPID[1]. The limit of 6 keeps the index inside the entries read
    // above, and the count below refuses, say, #3 for a program with two.
    const u32 index = parse_number(choice.substr(1), 1, 6, "audio index");
    if (index > p.AudioPIDCount)
        usage_error("program " + number + " has " + std::to_string(p.AudioPIDCount) + " audio PIDs");
    return p.AudioPID[index - 1];
}

json selection_json(const Selection &s) {
    // Number and name come from the file's program, the PIDs from the channel as it was put
    // together: audio_pid is the one chosen, not the program's first.
    return {{"number", s.program.ProgramNumber},
            {"name", field_text(s.program.ProgramName)},
            {"video_pid", pid_or_null(s.channel.VideoPID)},
            {"audio_pid", pid_or_null(s.channel.AudioPID)},
            {"pcr_pid", pid_or_null(s.channel.PcrPID)},
            {"transport_id", s.channel.TransportID},
            {"program", s.channel.pgnumber},
            {"pmt_pid", pid_or_null(s.channel.PmtPID)}};
}

std::string selection_text(const char *verb, const Selection &s) {
    return std::string(verb) + " " + std::to_string(s.program.ProgramNumber) + " \"" +
           field_text(s.program.ProgramName) + "\"\n";
}

// Volume has no default, as a made-up one would change what is heard; mute falls back to off and
// mode to 0. Volume 128 with mute "ON" gives Volume 128, Mute 1, Mode 0. The limits of 255 let the
// values fit their single bytes.
AUDIO_CONTROL audio_control(const AudioOptions &o) {
    // The card's settings cannot be read back: all three go together.
    if (o.volume.empty()) usage_error("--volume is needed with --mute and --mode (the card's settings go together)");
    AUDIO_CONTROL a{};
    a.Volume = static_cast<u8>(parse_number(o.volume, 0, 255, "volume"));
    const std::string mute = lower(o.mute);
    if (mute.empty() || mute == "off" || mute == "0") a.Mute = 0;
    else if (mute == "on" || mute == "1") a.Mute = 1;
    else usage_error("mute must be on or off, not \"" + o.mute + "\"");
    a.Mode = o.mode.empty() ? 0 : static_cast<u8>(parse_number(o.mode, 0, 255, "audio mode"));
    return a;
}

json audio_json(const AudioResult &r) {
    // What this command did not set is null: the card cannot be asked for it.
    json j = {{"video_mode", video_name(r.video)},
              {"audio_pid", r.pid ? json(*r.pid) : json(nullptr)},
              {"volume", nullptr},
              {"mute", nullptr},
              {"mode", nullptr}};
    // control is set only after the card took the settings, so these values are what was sent in
    // this run, not a reading.
    if (r.control) {
        j["volume"] = r.control->Volume;
        j["mute"] = r.control->Mute != 0;
        j["mode"] = r.control->Mode;
    }
    return j;
}

// Where the JSON has null, the text leaves the line out; the video mode is the one line that is
// always there.
std::string audio_text(const AudioResult &r) {
    std::string text;
    if (r.pid) text += "Audio PID:  " + hex_pid(*r.pid) + '\n';
    if (r.control)
        text += "Volume:     " + std::to_string(r.control->Volume) +
                "\nMute:       " + (r.control->Mute != 0 ? "on" : "off") +
                "\nAudio mode: " + std::to_string(r.control->Mode) + '\n';
    return text + "Video mode: " + video_name(r.video) + '\n';
}

json stopped_json(const Stopped &s) {
    // Three cases: known false when the record could not be relied on; known true with program
    // null when it names no program; known true with number and name when it does.
    return {{"known", s.known},
            {"program", s.program ? json(*s.program) : json(nullptr)},
            {"name", s.program ? json(s.name) : json(nullptr)}};
}

std::string stopped_text(const Stopped &s) {
    if (!s.known)
        return "Stopped the program playing (which one is not known: no card-state record of this card and boot)\n";
    if (!s.program) return "Stop sent; the card-state record knows of no program playing\n";
    std::string text = "Stopped the program playing: " + std::to_string(*s.program) + " \"" + s.name + "\"";
    // The program named on the command line need not be the one playing: asked for 101 while the
    // record has 205, the text names 205 and adds that 101 was asked for.
    if (*s.program != s.asked) text += " (the card stops whatever plays, not " + std::to_string(s.asked) + ")";
    return text + '\n';
}

// The order matters: choice and hold are checked before anything is sent, then the card is tuned,
// and only on a lock is the channel set. The record is changed after the card, so it tells what
// was done and not what was planned.
int run_play(const PlayOptions &o) {
    const Selection s = select(o);
    // TVorRadio 0 marks a radio program, and 0 as audio PID means none was found: there would be
    // nothing to play. A television program without audio goes on.
    if (s.program.TVorRadio == 0 && s.channel.AudioPID == 0)
        fail(exit_data, "program " + std::to_string(s.program.ProgramNumber) + " of " + o.channels +
                            " is a radio program without an audio PID");
    check_hold();
    // Stays empty with --no-tune, and the record then keeps the tuning it has.
    std::optional<Tuning> tuned;
    if (!o.no_tune) {
        tuned.emplace();
        Varo_GetSatelliteInformation(&tuned->lnb);
        tuned->transponder = s.transponder;
        // No lock ends with an exit code of its own and without setting the channel.
        if (!lock(*tuned)) {
            // Not locked, the card was still sent the tuning; what played before is gone with it.
            record_change([&](rondel::state::Record &r) {
                r.tuning = recorded_tuning(tuned->lnb, tuned->transponder);
                r.program.reset();
            });
            std::cerr << "varo: not locked on transponder " << s.transponder.TransponderNumber << "; nothing played\n";
            return exit_not_locked;
        }
    }
    // A failure here leaves the record without the tuning that was sent: the
    // command ends before; the next change of the tuning records it.
    call("Varo_SetChannel", [&] { return Varo_SetChannel(s.channel); });
    // Tuning and program go into one change, so the record does not show the new program beside
    // the old tuning.
    record_change([&](rondel::state::Record &r) {
        if (tuned) r.tuning = recorded_tuning(tuned->lnb, tuned->transponder);
        r.program = rondel::state::Program{s.program.ProgramNumber, field_text(s.program.ProgramName), stamp()};
    });
    print_result(selection_json(s), selection_text("Playing", s));
    return exit_ok;
}

int run_stop(const PlayOptions &o) {
    // The card's stop call takes a channel too, so the program is looked up in full as for play,
    // although the card stops whatever is playing.
    const Selection s = select(o);
    check_hold();
    call("Varo_StopChannel", [&] { return Varo_StopChannel(s.channel); });
    Stopped stopped;
    stopped.asked = s.program.ProgramNumber;
    // Changed only after the stop went through. What comes back is the record as it was before,
    // the only source here for what had been playing.
    const Before before = record_change([](rondel::state::Record &r) { r.program.reset(); });
    stopped.known = before.trusted;
    // A record that is not trusted is not quoted: program stays empty and stopped_text says that
    // it is not known.
    if (before.trusted && before.record.program) {
        stopped.program = before.record.program->number;
        stopped.name = before.record.program->name;
    }
    print_result(stopped_json(stopped), stopped_text(stopped));
    return exit_ok;
}

// Each part is optional: a PID is switched first, then the settings are sent, and the video mode
// is read in any case. With no options the command only shows that mode.
int run_audio(const AudioOptions &o) {
    AudioResult r;
    if (!o.pid.empty()) {
        const u16 pid = parse_pid(o.pid);
        // PIDs have 13 bits. 0 carries the program association table and 0x1FFF the null packets,
        // so neither can be audio.
        if (pid == 0 || pid > 0x1FFE) usage_error("audio PID must be 1 to 0x1FFE");
        call("Varo_SetAudioChannel", [&] { return Varo_SetAudioChannel(pid); });
        r.pid = pid;
    }
    // Any one of the three leads to audio_control, which insists on the volume.
    if (!o.volume.empty() || !o.mute.empty() || !o.mode.empty()) {
        const AUDIO_CONTROL a = audio_control(o);
        call("Varo_SetAudioControl", [&] { return Varo_SetAudioControl(a); });
        r.control = a;
    }
    call("Varo_GetVideoMode", [&] { return Varo_GetVideoMode(&r.video); });
    print_result(audio_json(r), audio_text(r));
    return exit_ok;
}

void register_programs(CLI::App &app, Dispatch &dispatch) {
    // One set of options for both commands, as only one of them runs. The handlers share
    // ownership, since they are called after this function has returned.
    auto play = std::make_shared<PlayOptions>();
    auto *play_cmd = app.add_subcommand("play", "tune to a program of a channel file and select it");
    auto *stop_cmd = app.add_subcommand("stop", "release a program selected with play");
    for (auto *sub : {play_cmd, stop_cmd}) {
        sub->add_option("CHANNELFILE", play->channels, "the channel file")->required();
        sub->add_option("PROGRAM", play->number,
                        "program number (transponder x 100 + position), sid:N for the service id, or the start of "
                        "its name (in any case)")
            ->required();
        sub->add_option("-a,--audio", play->audio, "audio PID, or #N for the program's Nth audio PID (default #1)");
    }
    play_cmd->add_flag("--no-tune", play->no_tune, "select the program on the transponder the card is tuned to");
    // One --force: past the daemon's hold, and past the program's list of audio PIDs.
    add_force_flag(*play_cmd, "; play an --audio PID that is not one of the program's");
    add_force_flag(*stop_cmd);
    dispatch.on(play_cmd, [play] {
        // Asked when the command runs: at registration the command line has not been parsed yet.
        play->force = forced();
        return run_play(*play);
    });
    dispatch.on(stop_cmd, [play] { return run_stop(*play); });

    // The values stay text until run_audio, where an empty string means not given; a number could
    // not tell --volume 0 from no volume.
    auto audio = std::make_shared<AudioOptions>();
    auto *audio_cmd = app.add_subcommand("audio", "audio PID, volume, mute and mode; shows the video mode");
    audio_cmd->add_option("-p,--pid", audio->pid, "switch the running program to this audio PID");
    audio_cmd->add_option("-v,--volume", audio->volume, "volume 0 to 255");
    audio_cmd->add_option("-m,--mute", audio->mute, "on or off (default off)");
    audio_cmd->add_option("--mode", audio->mode, "audio mode as the card numbers it (default 0)");
    dispatch.on(audio_cmd, [audio] { return run_audio(*audio); });
}

} // namespace cli
