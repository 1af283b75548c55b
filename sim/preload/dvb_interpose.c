/* The libc and libudev entry points that Debian's DVB tools reach the
 * adapter through, for libovexsim.so: open (all its spellings), read and
 * close take the emulator's adapter (dvb_client.cpp) and pass everything
 * else on; libudev's enumeration of subsystem "dvb" lists the adapter's
 * three devices before the host's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "preload/dvb_client.h"

static void *next_symbol(const char *name) { return dlsym(RTLD_NEXT, name); }

/* ---- open, read, close ------------------------------------------------- */

typedef int (*open_fn)(const char *, int, ...);
typedef int (*openat_fn)(int, const char *, int, ...);
typedef int (*open2_fn)(const char *, int);
typedef ssize_t (*read_fn)(int, void *, size_t);
typedef int (*close_fn)(int);

enum open_kind { PLAIN_OPEN, OPEN_AT, FORTIFIED_OPEN };

/* The adapter's device when path names one, else the next library's function
 * of that name (the mode only where flags say one was given). */
static int open_or_next(const char *name, enum open_kind kind, int dir, const char *path, int flags, mode_t mode) {
    int fd;
    if (ovexsim_dvb_open(path, flags, &fd)) return fd;
    void *real = next_symbol(name);
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    switch (kind) {
    case OPEN_AT: return ((openat_fn)real)(dir, path, flags, mode);
    case FORTIFIED_OPEN: return ((open2_fn)real)(path, flags);
    default: return ((open_fn)real)(path, flags, mode);
    }
}

static int takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

/* The mode argument of an open that has one, read after the flags. */
#define MODE_AFTER(flags)                                                                                              \
    mode_t mode = 0;                                                                                                   \
    if (takes_mode(flags)) {                                                                                           \
        va_list ap;                                                                                                    \
        va_start(ap, flags);                                                                                           \
        mode = va_arg(ap, mode_t);                                                                                     \
        va_end(ap);                                                                                                    \
    }

int open(const char *path, int flags, ...) {
    MODE_AFTER(flags)
    return open_or_next("open", PLAIN_OPEN, AT_FDCWD, path, flags, mode);
}
int open64(const char *path, int flags, ...) {
    MODE_AFTER(flags)
    return open_or_next("open64", PLAIN_OPEN, AT_FDCWD, path, flags, mode);
}
int openat(int dir, const char *path, int flags, ...) {
    MODE_AFTER(flags)
    return open_or_next("openat", OPEN_AT, dir, path, flags, mode);
}
int openat64(int dir, const char *path, int flags, ...) {
    MODE_AFTER(flags)
    return open_or_next("openat64", OPEN_AT, dir, path, flags, mode);
}
/* The fortified open of programs built with _FORTIFY_SOURCE (libdvbapi). */
int __open_2(const char *path, int flags) { return open_or_next("__open_2", FORTIFIED_OPEN, AT_FDCWD, path, flags, 0); }
int __open64_2(const char *path, int flags) {
    return open_or_next("__open64_2", FORTIFIED_OPEN, AT_FDCWD, path, flags, 0);
}

ssize_t read(int fd, void *buffer, size_t count) {
    ssize_t result;
    if (ovexsim_dvb_read(fd, buffer, count, &result)) return result;
    static read_fn real;
    if (!real) real = (read_fn)next_symbol("read");
    return real(fd, buffer, count);
}

int close(int fd) {
    ovexsim_dvb_close(fd);
    static close_fn real;
    if (!real) real = (close_fn)next_symbol("close");
    return real(fd);
}

/* ---- libudev ------------------------------------------------------------ */

struct udev;
struct udev_enumerate;
struct udev_list_entry;
struct udev_device;

enum { devices = 3 };
static const char *const device_names[devices] = {"frontend", "demux", "dvr"};

/* The adapter's devices as udev would list them: the list entries name the
 * sys paths, the devices answer for them. */
struct fake_entry {
    char syspath[96];
};
struct fake_device {
    char devnode[64];
    char sysname[32];
    char adapter[8];
    int index;
};
static struct fake_entry entries[devices];
/* The last one, the devices' parent: libdvbv5 lists a device only with a
 * parent and its bus ("platform:ovexsim"). */
static struct fake_device fakes[devices + 1];
static int adapter_number = -1;
static pthread_once_t fakes_once = PTHREAD_ONCE_INIT;

static void make_fakes(void) {
    adapter_number = ovexsim_dvb_adapter();
    if (adapter_number < 0) return;
    for (int i = 0; i < devices; ++i) {
        snprintf(entries[i].syspath, sizeof entries[i].syspath, "/sys/devices/virtual/dvb/dvb%d.%s0", adapter_number,
                 device_names[i]);
        snprintf(fakes[i].devnode, sizeof fakes[i].devnode, "/dev/dvb/adapter%d/%s0", adapter_number, device_names[i]);
        snprintf(fakes[i].sysname, sizeof fakes[i].sysname, "dvb%d.%s0", adapter_number, device_names[i]);
        snprintf(fakes[i].adapter, sizeof fakes[i].adapter, "%d", adapter_number);
        fakes[i].index = i;
    }
    snprintf(fakes[devices].sysname, sizeof fakes[devices].sysname, "ovexsim");
    fakes[devices].index = devices;
}

static int have_adapter(void) {
    pthread_once(&fakes_once, make_fakes);
    return adapter_number >= 0;
}

static struct fake_entry *as_entry(const void *p) {
    for (int i = 0; i < devices; ++i)
        if (p == &entries[i]) return &entries[i];
    return NULL;
}
static struct fake_device *as_device(const void *p) {
    for (int i = 0; i <= devices; ++i)
        if (p == &fakes[i]) return &fakes[i];
    return NULL;
}

/* The enumerations asked for subsystem "dvb", and the host's list that
 * follows the adapter's entries. */
static pthread_mutex_t udev_mutex = PTHREAD_MUTEX_INITIALIZER;
static struct udev_enumerate *dvb_enumerates[8];
static struct udev_list_entry *host_list;

int udev_enumerate_add_match_subsystem(struct udev_enumerate *e, const char *subsystem) {
    if (subsystem && strcmp(subsystem, "dvb") == 0) {
        pthread_mutex_lock(&udev_mutex);
        for (int i = 0; i < 8; ++i)
            if (!dvb_enumerates[i] || dvb_enumerates[i] == e) {
                dvb_enumerates[i] = e;
                break;
            }
        pthread_mutex_unlock(&udev_mutex);
    }
    int (*real)(struct udev_enumerate *, const char *) = next_symbol("udev_enumerate_add_match_subsystem");
    return real ? real(e, subsystem) : -ENOSYS;
}

struct udev_enumerate *udev_enumerate_unref(struct udev_enumerate *e) {
    pthread_mutex_lock(&udev_mutex);
    for (int i = 0; i < 8; ++i)
        if (dvb_enumerates[i] == e) dvb_enumerates[i] = NULL;
    pthread_mutex_unlock(&udev_mutex);
    struct udev_enumerate *(*real)(struct udev_enumerate *) = next_symbol("udev_enumerate_unref");
    return real ? real(e) : NULL;
}

struct udev_list_entry *udev_enumerate_get_list_entry(struct udev_enumerate *e) {
    struct udev_list_entry *(*real)(struct udev_enumerate *) = next_symbol("udev_enumerate_get_list_entry");
    struct udev_list_entry *host = real ? real(e) : NULL;
    int dvb = 0;
    pthread_mutex_lock(&udev_mutex);
    for (int i = 0; i < 8; ++i)
        if (e && dvb_enumerates[i] == e) dvb = 1;
    if (dvb) host_list = host;
    pthread_mutex_unlock(&udev_mutex);
    if (!dvb || !have_adapter()) return host;
    return (struct udev_list_entry *)&entries[0];
}

struct udev_list_entry *udev_list_entry_get_next(struct udev_list_entry *entry) {
    const struct fake_entry *f = as_entry(entry);
    if (f) {
        if (f < &entries[devices - 1]) return (struct udev_list_entry *)(f + 1);
        pthread_mutex_lock(&udev_mutex);
        struct udev_list_entry *host = host_list;
        pthread_mutex_unlock(&udev_mutex);
        return host;
    }
    struct udev_list_entry *(*real)(struct udev_list_entry *) = next_symbol("udev_list_entry_get_next");
    return real ? real(entry) : NULL;
}

const char *udev_list_entry_get_name(struct udev_list_entry *entry) {
    const struct fake_entry *f = as_entry(entry);
    if (f) return f->syspath;
    const char *(*real)(struct udev_list_entry *) = next_symbol("udev_list_entry_get_name");
    return real ? real(entry) : NULL;
}

struct udev_device *udev_device_new_from_syspath(struct udev *udev, const char *syspath) {
    if (syspath && have_adapter())
        for (int i = 0; i < devices; ++i)
            if (strcmp(syspath, entries[i].syspath) == 0) return (struct udev_device *)&fakes[i];
    struct udev_device *(*real)(struct udev *, const char *) = next_symbol("udev_device_new_from_syspath");
    return real ? real(udev, syspath) : NULL;
}

#define DEVICE_CALL(type, name, fake_answer)                                                                           \
    type name(struct udev_device *d) {                                                                                 \
        const struct fake_device *f = as_device(d);                                                                    \
        if (f) return fake_answer;                                                                                     \
        type (*real)(struct udev_device *) = next_symbol(#name);                                                       \
        return real ? real(d) : NULL;                                                                                  \
    }
DEVICE_CALL(struct udev_device *, udev_device_unref, NULL)
DEVICE_CALL(struct udev_device *, udev_device_ref, d)
DEVICE_CALL(const char *, udev_device_get_devnode, f->index < devices ? f->devnode : NULL)
DEVICE_CALL(const char *, udev_device_get_sysname, f->sysname)
DEVICE_CALL(const char *, udev_device_get_subsystem, f->index < devices ? "dvb" : "platform")
DEVICE_CALL(const char *, udev_device_get_action, NULL)
DEVICE_CALL(const char *, udev_device_get_devtype, NULL)
DEVICE_CALL(struct udev_device *, udev_device_get_parent,
            f->index < devices ? (struct udev_device *)&fakes[devices] : NULL)

/* The properties libdvbv5 reads: DVB_ADAPTER_NUM, DVB_DEVICE_TYPE, DVB_DEVICE_NUM. */
const char *udev_device_get_property_value(struct udev_device *d, const char *key) {
    const struct fake_device *f = as_device(d);
    if (f) {
        if (!key || f->index == devices) return NULL;
        if (strcmp(key, "DVB_ADAPTER_NUM") == 0) return f->adapter;
        if (strcmp(key, "DVB_DEVICE_TYPE") == 0) return device_names[f->index];
        if (strcmp(key, "DVB_DEVICE_NUM") == 0) return "0";
        if (strcmp(key, "SUBSYSTEM") == 0) return "dvb";
        if (strcmp(key, "DEVNAME") == 0) return f->devnode;
        return NULL;
    }
    const char *(*real)(struct udev_device *, const char *) = next_symbol("udev_device_get_property_value");
    return real ? real(d, key) : NULL;
}

const char *udev_device_get_sysattr_value(struct udev_device *d, const char *name) {
    if (as_device(d)) return NULL;
    const char *(*real)(struct udev_device *, const char *) = next_symbol("udev_device_get_sysattr_value");
    return real ? real(d, name) : NULL;
}
