// Opening and closing the card system: registration with the driver, and the
// lists that the open mode resets at open and frees at close.
#include "driver/system.h"

#include "api/varo.h"
#include "database/favorites.h"
#include "database/transponders.h"
#include "driver/brix.h"

namespace {
bool keeps_transponders() { return OpenFlag == 1 || OpenFlag == 3; }
bool keeps_favorites() { return OpenFlag == 1; }
} // namespace

int Varo_OpenSystem(int mode) {
    OpenFlag = static_cast<u8>(mode & 0xFF);
    if (keeps_transponders() && !TR_InitializeQueue()) return 1;
    if (keeps_favorites() && !FA_InitializeQueue()) return 1;
    return varo_call([](int h) { return Brix_RegisterApp(h); });
}

int Varo_CloseSystem(void) {
    if (keeps_transponders() && !TR_FreeQueue()) return 1;
    if (keeps_favorites() && !FA_FreeQueue()) return 1;
    return varo_call([](int h) { return Brix_UnRegisterApp(h); });
}

int Varo_StartSystem(void) { return 0; }
int Varo_StopSystem(void) { return 0; }
