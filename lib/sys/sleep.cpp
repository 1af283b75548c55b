// The library's millisecond sleep.
#include "sys/sleep.h"

#include <unistd.h>

int Sleep(unsigned int ms) { return usleep(static_cast<useconds_t>(ms) * 1000u); }
