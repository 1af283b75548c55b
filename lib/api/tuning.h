// Library-wide LNB state kept by the tuning operations.
#pragma once

#include "lib.h"

extern LNB_STRUCTURE lnbdata;           // LNB record of the channel database
extern LNB_STRUCTURE Currentlnb;        // LNB record of the last lock test that got a handle
extern TR_STRUCTURE CurrentTransponder; // transponder record of that same test
