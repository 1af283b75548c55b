// The firmware and driver version requests.
#include "driver/brix.h"
#include "driver/channel.h"

int Brix_GetFirmwareVersion(int handle, P_VERSION_NUM version) {
    return brix_request(handle, cmd::GetFirmwareVersion, version);
}

int Brix_GetDriverVersion(int handle, P_VERSION_NUM version) {
    return brix_request(handle, cmd::GetDriverVersion, version);
}
