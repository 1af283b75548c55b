#include "api/tuning.h"

int IsLockEnd = 0;
LNB_STRUCTURE lnbdata{};
LNB_STRUCTURE Currentlnb{};
TR_STRUCTURE CurrentTransponder{};
