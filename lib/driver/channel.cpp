// The request channel: each driver request sent as an ioctl on "ovexd", or
// over the socket transport when VARO_CARD names one.
#include "driver/channel.h"

#include <linux/sockios.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <rondel/unique_fd.h>

#include "driver/socket_transport.h"

int ovexnode = 0;

namespace {

constexpr char interface_name[] = "ovexd";

} // namespace

int varo_open(int, int) { return 0; }

int varo_close(int) { return 0; }

int varo_ioctl(int, u16 command, DRIVER_REQUEST *request) {
    request->Command = command;
    // Read at every request: a program may name its card at any time before one.
    const CardAddress card = parse_card_address(std::getenv(card_variable));
    if (card.transport == CardTransport::unix_socket) return socket_request(card.path, request);
    if (card.transport == CardTransport::malformed) {
        errno = EINVAL;
        return -1;
    }
    // A socket of its own for every request, closed on every path.
    rondel::unique_fd sock(socket(AF_INET, SOCK_DGRAM, 0));
    if (!sock.valid()) return -1;
    ifreq ifr{};
    static_assert(sizeof(interface_name) <= IFNAMSIZ);
    std::memcpy(ifr.ifr_name, interface_name, sizeof(interface_name));
    ifr.ifr_data = reinterpret_cast<char *>(request);
    const int result = ioctl(sock.get(), SIOCDEVPRIVATE, &ifr);
    // The caller reads the request's errno after the failure: closing the
    // socket must not replace it.
    const int error = errno;
    sock.reset();
    errno = error;
    return result;
}

int wait_access() { return 1; }

void clean_access() {}

int brix_send(int handle, const Command &command, void *payload, u32 length) {
    if (!wait_access()) return -1;
    DRIVER_REQUEST request{};
    request.Length = length;
    request.Buffer = length == 0 ? nullptr : payload;
    int result = varo_ioctl(handle, command.code, &request);
    clean_access();
    return result;
}
