// Network-reception requests (data PIDs, IP address, MAC address, filtering,
// MAC registration), passed to the driver as the caller gave them.
#include "driver/brix.h"
#include "driver/channel.h"

// Nothing is checked here: the driver decides what it accepts.

int Brix_SetNetworkPID(int handle, P_SETDATA_STRUCTURE data) { return brix_request(handle, cmd::SetNetworkPID, data); }

int Brix_ReleaseNetworkPID(int handle, P_SETDATA_STRUCTURE data) {
    return brix_request(handle, cmd::ReleaseNetworkPID, data);
}

int Brix_ReleaseAllNetworkPID(int handle) { return brix_request(handle, cmd::ReleaseAllNetworkPID); }

int Brix_SetIPAddress(int handle, P_IP_ADDRESS address) { return brix_request(handle, cmd::SetIPAddress, address); }

int Brix_GetMACAddress(int handle, P_MAC_ADDRESS address) { return brix_request(handle, cmd::GetMACAddress, address); }

int Brix_SetIPorMACfiltering(int handle, P_IP_OR_MAC_FILTERING mode) {
    return brix_request(handle, cmd::SetIPorMACfiltering, mode);
}

int Brix_RegisterMACAddr(int handle) { return brix_request(handle, cmd::RegisterMACAddr); }
