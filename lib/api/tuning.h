// Library-wide state of the last lock test (the database's own LNB record,
// lnbdata, belongs to the transponder list).
#pragma once

#include <varo/lib.h>

extern LNB_STRUCTURE Currentlnb;        // LNB record of the last lock test that got a handle
extern TR_STRUCTURE CurrentTransponder; // transponder record of that same test
