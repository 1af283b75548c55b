// The card system's open mode.
#pragma once

#include "lib.h"

extern u8 OpenFlag; // 0 until Varo_OpenSystem; kept after close; stored in the channel file
