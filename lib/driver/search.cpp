// Channel search requests: the card scans by itself; these start it, poll it,
// fetch its report and cancel it.
#include "driver/brix.h"
#include "driver/channel.h"

int Brix_ScanProgram(int handle) { return brix_request(handle, cmd::ScanProgram); }

int Brix_GetScanStatus(int handle, u8 *status) { return brix_request(handle, cmd::GetScanStatus, status); }

int Brix_GetProgramInfo(int handle, SCAN_REPORT *report) { return brix_request(handle, cmd::GetProgramInfo, report); }

int Brix_CancelScanProgram(int handle) { return brix_request(handle, cmd::CancelScanProgram); }
