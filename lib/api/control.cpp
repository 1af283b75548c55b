// Program, audio and video control: one request each, PIDs from the caller.
#include "api/varo.h"
#include "driver/brix.h"
#include "sys/sleep.h"

namespace {

// A program without video goes to the driver with video PID 0xFFFF, never 0.
constexpr u16 no_video_pid = 0xFFFF;
constexpr u16 highest_audio_pid = 0x1FFE; // 8191 is the null packet PID

void mark_missing_video(SETCHANNEL_STRUCTURE &channel) {
    if (channel.VideoPID == 0) channel.VideoPID = no_video_pid;
}

} // namespace

int Varo_SetChannel(SETCHANNEL_STRUCTURE channel) {
    mark_missing_video(channel);
    return varo_call([&](int h) {
        int ok = Brix_SetProgramPID(h, &channel);
        // The card needs a moment to switch before the next request.
        if (ok) Sleep(10);
        return ok;
    });
}

int Varo_StopChannel(SETCHANNEL_STRUCTURE channel) {
    mark_missing_video(channel);
    return varo_call([&](int h) { return Brix_ReleaseProgramPID(h, &channel); });
}

int Varo_SetAudioChannel(u16 audio_pid) {
    return varo_call([&](int h) {
        if (audio_pid == 0 || audio_pid > highest_audio_pid) return 0;
        return Brix_SetAudioPID(h, &audio_pid);
    });
}

int Varo_SetAudioControl(AUDIO_CONTROL control) {
    return varo_call([&](int h) { return Brix_SetAudioControl(h, &control); });
}

int Varo_GetVideoMode(P_VIDEO_MODE mode) {
    return varo_call([&](int h) { return Brix_GetVideoMode(h, mode); });
}
