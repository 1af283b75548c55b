// Program and data-channel lists under each transponder (list layer).
// Results: 1 success, 0 failure.
#pragma once

#include "lib.h"

/// Appends under transponder number; writes the assigned number into the record.
int CH_AddQueue(u32 transponder_number, P_TVPROGRAM_STRUCTURE program);
int CH_UpdateQueue(TVPROGRAM_STRUCTURE program);
int CH_DeleteQueue(TVPROGRAM_STRUCTURE program);
int CH_GetInfo(P_TVPROGRAM_STRUCTURE program); // selected by ProgramNumber
int DT_AddQueue(u32 transponder_number, P_DATAPROGRAM_STRUCTURE data);
int DT_UpdateQueue(DATAPROGRAM_STRUCTURE data);
int DT_DeleteQueue(DATAPROGRAM_STRUCTURE data);
int DT_GetInfo(P_DATAPROGRAM_STRUCTURE data); // selected by DataNumber
