// Programs of a channel file on the card: varo play, stop and audio.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <varo/lib.h>

#include "files/database.h"

namespace cli {

struct PlayOptions {
    std::string channels;
    std::string number;
    std::string audio; ///< audio PID, or the index #N of the program's audio PIDs
    bool no_tune = false;
    bool force = false; ///< play an audio PID that the program does not list
};
int run_play(const PlayOptions &options);

/// The number of the program that choice names in transponders: the number
/// itself (digits, checked against the file later), "sid:N" for the service
/// id, or else a name: the one program so named (in any case), or the one
/// whose name begins so. None is a failure (1); several a usage error (64)
/// listing each candidate's number and name. file names the channel file in messages.
u32 resolve_program(const std::vector<Transponder> &transponders, const std::string &choice, const std::string &file);
int run_stop(const PlayOptions &options);

/// A program of the channel file and the selection sent for it.
struct Selection {
    TR_STRUCTURE transponder{};
    TVPROGRAM_STRUCTURE program{};
    SETCHANNEL_STRUCTURE channel{};
};
/// The audio PID chosen for program by --audio (empty: its first, or 0). A
/// PID that is not one of the program's audio PIDs is a usage error unless force.
u16 audio_pid(const TVPROGRAM_STRUCTURE &program, const std::string &choice, const std::string &number,
              bool force = false);
nlohmann::json selection_json(const Selection &selection);
/// "Playing 201 \"Das Erste\"\n" with verb "Playing".
std::string selection_text(const char *verb, const Selection &selection);

/// What a stop stopped: the card stops whatever plays, so the program is the
/// one the card-state record says was started, when it knows.
struct Stopped {
    bool known = false;         ///< the record describes this card and boot
    std::optional<u32> program; ///< the program the record said was playing
    std::string name;
    u32 asked = 0; ///< the number on the command line
};
nlohmann::json stopped_json(const Stopped &stopped);
std::string stopped_text(const Stopped &stopped);

struct AudioOptions {
    std::string pid;
    std::string volume;
    std::string mute;
    std::string mode;
};
int run_audio(const AudioOptions &options);

/// The settings varo audio sent and the video mode the card reported.
struct AudioResult {
    std::optional<u16> pid;
    std::optional<AUDIO_CONTROL> control;
    VIDEO_MODE video = 0;
};
/// The volume, mute and mode the options describe; all three go together.
AUDIO_CONTROL audio_control(const AudioOptions &options);
nlohmann::json audio_json(const AudioResult &result);
std::string audio_text(const AudioResult &result);

} // namespace cli
