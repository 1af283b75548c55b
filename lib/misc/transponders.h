// Transponder list of the channel database (list layer on tr_queue).
// Results: 1 success, 0 failure; counts return the count.
#pragma once

#include "lib.h"

int TR_InitializeQueue();
/// Adds in frequency order and writes the assigned number into *transponder.
int TR_AddQueue(P_TR_STRUCTURE transponder);
int TR_UpdateQueue(TR_STRUCTURE transponder);
int TR_DeleteQueue(u32 number);
int TR_GetInfo(u32 number, P_TR_STRUCTURE transponder);
u32 TR_GetNumberofTransponder();
u32 TR_GetNumberofProgramChannel(u32 number);
u32 TR_GetNumberofDataChannel(u32 number);
int TR_FreeQueue();
