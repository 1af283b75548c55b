/* Interposes the system calls the library uses to reach the card and to wait:
 * ioctl(SIOCDEVPRIVATE) on "ovexd" goes to the simulated card, every other
 * call goes on to the real one; the sleeps go to the virtual clock while it
 * runs. Linked into test programs directly, or preloaded as libovexsim.so. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "preload/bridge.h"

/* The DVB adapter's descriptors (dvb_client.cpp, in libovexsim.so alone). */
extern int ovexsim_dvb_ioctl(int fd, unsigned long request, void *arg, int *result) __attribute__((weak));

typedef int (*ioctl_fn)(int, unsigned long, void *);
typedef int (*usleep_fn)(useconds_t);
typedef int (*nanosleep_fn)(const struct timespec *, struct timespec *);
typedef int (*clock_nanosleep_fn)(clockid_t, int, const struct timespec *, struct timespec *);
typedef unsigned (*sleep_fn)(unsigned);

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

static int is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);

    if (request == SIOCDEVPRIVATE && arg && ovexsim_interposer_enabled()) {
        struct ifreq *ifr = (struct ifreq *)arg;
        if (strncmp(ifr->ifr_name, "ovexd", IFNAMSIZ) == 0) {
            int result = is_socket(fd) ? ovexsim_driver_request(ifr->ifr_data) : -ENOTTY;
            if (result < 0) {
                errno = -result;
                return -1;
            }
            return result;
        }
    }
    int dvb_result;
    if (ovexsim_dvb_ioctl && ovexsim_dvb_ioctl(fd, request, arg, &dvb_result)) return dvb_result;
    /* Looked up once: a lookup costs several times the request itself. */
    static ioctl_fn real;
    if (!real) real = (ioctl_fn)next_symbol("ioctl");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, request, arg);
}

static uint64_t timespec_us(const struct timespec *t) {
    if (!t || t->tv_sec < 0) return 0;
    return (uint64_t)t->tv_sec * 1000000u + (uint64_t)t->tv_nsec / 1000u;
}

int usleep(useconds_t us) {
    if (ovexsim_virtual_wait(us)) return 0;
    return ((usleep_fn)next_symbol("usleep"))(us);
}

int nanosleep(const struct timespec *req, struct timespec *rem) {
    if (ovexsim_virtual_wait(timespec_us(req))) return 0;
    return ((nanosleep_fn)next_symbol("nanosleep"))(req, rem);
}

int clock_nanosleep(clockid_t id, int flags, const struct timespec *req, struct timespec *rem) {
    /* Absolute waits are real-time matters; only relative ones are virtual. */
    if (!(flags & TIMER_ABSTIME) && ovexsim_virtual_wait(timespec_us(req))) return 0;
    return ((clock_nanosleep_fn)next_symbol("clock_nanosleep"))(id, flags, req, rem);
}

unsigned sleep(unsigned seconds) {
    if (ovexsim_virtual_wait((uint64_t)seconds * 1000000u)) return 0;
    return ((sleep_fn)next_symbol("sleep"))(seconds);
}
