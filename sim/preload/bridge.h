/* Entry points from the C interposer into the card model. */
#ifndef OVEXSIM_BRIDGE_H
#define OVEXSIM_BRIDGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Non-zero while requests on "ovexd" go to the simulated card. */
int ovexsim_interposer_enabled(void);
/* The driver's answer to one request block: >= 0, or -errno. */
int ovexsim_driver_request(void *request_block);
/* Records a wait of us microseconds on the virtual clock; 0 when real time runs. */
int ovexsim_virtual_wait(uint64_t us);

#ifdef __cplusplus
}
#endif

#endif
