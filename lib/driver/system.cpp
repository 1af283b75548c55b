// Registration requests, each carrying the card system's open mode.
#include "driver/system.h"

#include "driver/brix.h"
#include "driver/channel.h"

u8 OpenFlag = 0;

namespace {
// The driver learns the application's open mode with both requests.
int send_mode(int handle, const Command &command) {
    u32 mode = OpenFlag;
    return brix_request(handle, command, &mode);
}
} // namespace

int Brix_RegisterApp(int handle) { return send_mode(handle, cmd::RegisterApp); }
int Brix_UnRegisterApp(int handle) { return send_mode(handle, cmd::UnRegisterApp); }
