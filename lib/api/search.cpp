#include "lib.h"

int CancelScanProgram = 0;
