// The card system's open mode: sent to the driver with every registration
// request, and kept in the channel file.
#pragma once

#include <varo/lib.h>

extern u8 OpenFlag; // 0 until Varo_OpenSystem; kept after close; stored in the channel file
