// Driver-access operations: one guarded private request each.
// Each returns 1 when the driver accepted the request and 0 otherwise, unless
// its comment says different. The first argument is the handle of varo_open.
#pragma once

#include "driver/requests.h"

// versions: 2-byte reply, HighVersion then LowVersion
int Brix_GetFirmwareVersion(int handle, P_VERSION_NUM version);
int Brix_GetDriverVersion(int handle, P_VERSION_NUM version);

// tuning
int Brix_SetTuner(int handle, TUNER_SETTING *setting);
/// Delivery for the next tuner setting; a request beyond the card's set.
int Brix_SetDelivery(int handle, DELIVERY_STRUCTURE *delivery);
/// The 64-byte signal figures read and decoded into *figures after success;
/// a request beyond the card's set.
int Brix_GetSignalFigures(int handle, P_SIGNAL_FIGURES figures);
/// Reads the 8-byte status and decodes Error1/Error2 in place after success.
int Brix_GetTuner(int handle, P_TUNER_RESULT result);
/// Reads 8 raw bytes into buffer; nothing decoded.
int Brix_GetModifiedTuner(int handle, u8 *buffer);

// network data reception
int Brix_SetNetworkPID(int handle, P_SETDATA_STRUCTURE data);
int Brix_ReleaseNetworkPID(int handle, P_SETDATA_STRUCTURE data);
int Brix_ReleaseAllNetworkPID(int handle);
int Brix_SetIPAddress(int handle, P_IP_ADDRESS address);
int Brix_GetMACAddress(int handle, P_MAC_ADDRESS address);
int Brix_SetIPorMACfiltering(int handle, P_IP_OR_MAC_FILTERING mode);
int Brix_RegisterMACAddr(int handle);

// program, audio, video
int Brix_SetProgramPID(int handle, P_SETCHANNEL_STRUCTURE channel);
int Brix_ReleaseProgramPID(int handle, P_SETCHANNEL_STRUCTURE channel);
int Brix_SetAudioPID(int handle, u16 *audio_pid);
int Brix_GetVideoMode(int handle, P_VIDEO_MODE mode);
int Brix_SetAudioControl(int handle, P_AUDIO_CONTROL control);
int Brix_GetAudioControl(int handle, P_AUDIO_CONTROL control);
/// Sends nothing; returns 1.
int Brix_GetRemoconData();

// channel search
int Brix_ScanProgram(int handle);
int Brix_GetScanStatus(int handle, u8 *status);
int Brix_GetProgramInfo(int handle, SCAN_REPORT *report);
int Brix_CancelScanProgram(int handle);

// firmware and board
/// The whole upgrade from a firmware file; obtains and releases its own handle.
int Brix_LoadFirmware(const char *path);
/// Checks a firmware file's size and both its images (image_fault) without
/// touching the card; *bank, when given, names the half at fault (0: the file).
FIRMWARE_FAULT brix_check_firmware_file(const char *path, int *bank);
int Brix_GetFileVersion(const char *path, P_VERSION_NUM version);
int Brix_StartUpgrade(int handle);
/// 8-byte bank report into buffer.
int Brix_GetBank(int handle, u8 *buffer);
/// Tells the registered progress callback (if any) after each data piece.
int Brix_WriteFirmware(int handle, FIRMWARE_IMAGE *image);
/// Registers the callback Brix_WriteFirmware tells; nullptr for none.
void brix_set_firmware_progress(VARO_FIRMWARE_PROGRESS callback, void *context);
/// The driver's own non-negative result (1 = writing has finished), 0 on failure.
int Brix_GetWriteStatus(int handle, u8 *status);
/// Obtains its own handle.
int Brix_ResetBoard();

// card system
/// 4-byte payload: OpenFlag zero-extended.
int Brix_RegisterApp(int handle);
int Brix_UnRegisterApp(int handle);
