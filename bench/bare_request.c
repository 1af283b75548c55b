/* bare-request: the floor for timing a whole varo process. One driver request
 * (the tuner status, 8 bytes) straight through socket, ioctl and close, with
 * nothing of the library or of a command line around it. */
#include <linux/sockios.h>
#include <net/if.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

struct request {
    uint16_t command;
    uint32_t length;
    void *buffer;
};

int main(void) {
    uint8_t status[8] = {0};
    struct request r = {0x7308, sizeof status, status};
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "ovexd", IFNAMSIZ - 1);
    ifr.ifr_data = (char *)&r;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return 1;
    int result = ioctl(fd, SIOCDEVPRIVATE, &ifr);
    close(fd);
    if (result < 0) {
        fprintf(stderr, "bare-request: request failed\n");
        return 1;
    }
    printf("%u %u %u %u\n", status[0], status[1], status[2], status[3]);
    return 0;
}
