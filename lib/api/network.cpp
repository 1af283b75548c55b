// The public network-reception operations: data PIDs, IP address, MAC address,
// IP or MAC filtering and MAC registration, one driver request each.
#include "api/varo.h"
#include "driver/brix.h"

// Records taken by value go to the driver as the address of this call's copy.

int Varo_SetNetworkPID(SETDATA_STRUCTURE data) {
    return varo_call([&](int h) { return Brix_SetNetworkPID(h, &data); });
}

int Varo_ReleaseNetworkPID(SETDATA_STRUCTURE data) {
    return varo_call([&](int h) { return Brix_ReleaseNetworkPID(h, &data); });
}

int Varo_ReleaseAllNetworkPID() {
    return varo_call([](int h) { return Brix_ReleaseAllNetworkPID(h); });
}

int Varo_SetIPAddress(IP_ADDRESS address) {
    return varo_call([&](int h) { return Brix_SetIPAddress(h, &address); });
}

int Varo_GetMacAddress(P_MAC_ADDRESS address) {
    return varo_call([&](int h) { return Brix_GetMACAddress(h, address); });
}

int Varo_SetIPorMACfiltering(P_IP_OR_MAC_FILTERING mode) {
    return varo_call([&](int h) { return Brix_SetIPorMACfiltering(h, mode); });
}

int Varo_RegisterMACAddr() {
    // No handle is obtained here; the channel ignores the handle, so 0 serves.
    return Brix_RegisterMACAddr(0) ? 0 : 1;
}
