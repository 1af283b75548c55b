// The public version operations: the card's firmware and driver versions.
#include "api/varo.h"
#include "driver/brix.h"

int Varo_GetFirmwareVersion(P_VERSION_NUM version) {
    return varo_call([&](int h) { return Brix_GetFirmwareVersion(h, version); });
}

int Varo_GetDriverVersion(P_VERSION_NUM version) {
    return varo_call([&](int h) { return Brix_GetDriverVersion(h, version); });
}
