#include "lib.h"

int IsLockEnd = 0;
