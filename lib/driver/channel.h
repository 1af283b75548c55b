// The private request channel to the card's driver and the access guard.
#pragma once

#include "driver/requests.h"

extern int ovexnode; // node argument of varo_open; always 0

/// Returns the handle 0; the channel keeps no state behind it.
int varo_open(int node, int flags);
/// Does nothing; returns 0.
int varo_close(int handle);
/// Stores command into request->Command and sends the request to the card:
/// by default SIOCDEVPRIVATE on a socket of its own naming "ovexd"; with
/// VARO_CARD=unix:PATH over that socket (driver/socket_transport.h); with a
/// malformed VARO_CARD not at all (EINVAL). Returns the driver's result:
/// >= 0 accepted, < 0 refused, with errno from the request that failed.
int varo_ioctl(int handle, u16 command, DRIVER_REQUEST *request);
/// The access guard: grants access at once (1).
int wait_access();
/// Releases the access guard; does nothing.
void clean_access();

/// A handle from varo_open(ovexnode, 0), released with varo_close on every path.
class RequestHandle {
  public:
    RequestHandle() : handle_(varo_open(ovexnode, 0)) {}
    ~RequestHandle() {
        if (handle_ >= 0) varo_close(handle_);
    }
    RequestHandle(const RequestHandle &) = delete;
    RequestHandle &operator=(const RequestHandle &) = delete;
    bool valid() const { return handle_ >= 0; }
    int get() const { return handle_; }

  private:
    int handle_;
};

/// One request in the driver-access shape: guard, block (Length and Buffer, or
/// 0 and null for a payload-less command), varo_ioctl, release. Returns the
/// driver's raw result; a refused guard sends nothing and gives -1.
int brix_send(int handle, const Command &command, void *payload, u32 length);

/// brix_send with the table's length, as the driver-access result: 1 accepted, 0 not.
inline int brix_request(int handle, const Command &command, void *payload = nullptr) {
    return brix_send(handle, command, payload, command.length) >= 0 ? 1 : 0;
}
