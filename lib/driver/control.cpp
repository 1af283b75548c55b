// Program selection, audio and video requests. Each hands the caller's own
// payload to the driver; nothing is copied.
#include "driver/brix.h"
#include "driver/channel.h"

int Brix_SetProgramPID(int handle, P_SETCHANNEL_STRUCTURE channel) {
    return brix_request(handle, cmd::SetProgramPID, channel);
}

int Brix_ReleaseProgramPID(int handle, P_SETCHANNEL_STRUCTURE channel) {
    return brix_request(handle, cmd::ReleaseProgramPID, channel);
}

int Brix_SetAudioPID(int handle, u16 *audio_pid) { return brix_request(handle, cmd::SetAudioPID, audio_pid); }

int Brix_GetVideoMode(int handle, P_VIDEO_MODE mode) { return brix_request(handle, cmd::GetVideoMode, mode); }

int Brix_SetAudioControl(int handle, P_AUDIO_CONTROL control) {
    return brix_request(handle, cmd::SetAudioControl, control);
}

int Brix_GetAudioControl(int handle, P_AUDIO_CONTROL control) {
    return brix_request(handle, cmd::GetAudioControl, control);
}

// The card has no remote-control channel behind this request; kept for
// applications that call it.
int Brix_GetRemoconData() { return 1; }
