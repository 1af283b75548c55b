/* The DVB adapter's side of the interposer (dvb_client.cpp), called by the
 * interposed libc and libudev functions. Each returns non-zero when the call
 * was the adapter's (its result then given), zero to pass it on. */
#ifndef OVEXSIM_DVB_CLIENT_H
#define OVEXSIM_DVB_CLIENT_H

#include <stddef.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The adapter number the emulator presents; -1 when it presents none. */
int ovexsim_dvb_adapter(void);
/* open() of /dev/dvb/adapterN/...: *fd, or -1 with errno. */
int ovexsim_dvb_open(const char *path, int flags, int *fd);
/* ioctl() on an adapter's descriptor: *result as ioctl returns it. */
int ovexsim_dvb_ioctl(int fd, unsigned long request, void *arg, int *result);
/* read() on an adapter's demux or dvr: one section per call. */
int ovexsim_dvb_read(int fd, void *buffer, size_t count, ssize_t *result);
/* close(): lets the emulator know; the caller closes fd itself. */
void ovexsim_dvb_close(int fd);

#ifdef __cplusplus
}
#endif

#endif
