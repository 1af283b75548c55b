// The public firmware operations: upgrade from an image file, the file's
// version and check, the progress callback, board reset and the message handler.
#include "driver/brix.h"
#include "sys/message.h"

// Neither needs a handle here: the upgrade obtains its own, and the file
// version is read without touching the card.

int Varo_LoadFirmware(const char *path) { return Brix_LoadFirmware(path) ? 0 : 1; }

int Varo_GetFirmFileVersion(const char *path, P_VERSION_NUM version) {
    return Brix_GetFileVersion(path, version) ? 0 : 1;
}

FIRMWARE_FAULT Varo_CheckFirmFile(const char *path, int *bank) { return brix_check_firmware_file(path, bank); }

void Varo_SetFirmwareProgress(VARO_FIRMWARE_PROGRESS callback, void *context) {
    brix_set_firmware_progress(callback, context);
}

int Varo_ResetBoard() { return Brix_ResetBoard() ? 0 : 1; }

void Varo_SetMessageHandler(VARO_MESSAGE_HANDLER handler, void *context) { varo_set_message_handler(handler, context); }
