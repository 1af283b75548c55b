// Program and data-channel lists under each transponder (list layer).
// Results: 1 success, 0 failure.
#pragma once

#include <varo/lib.h>

/// Appends under transponder number; writes the assigned number into the record.
int CH_AddQueue(u32 transponder_number, P_TVPROGRAM_STRUCTURE program);
int CH_UpdateQueue(TVPROGRAM_STRUCTURE program);
int CH_DeleteQueue(TVPROGRAM_STRUCTURE program);
int CH_GetInfo(P_TVPROGRAM_STRUCTURE program); // selected by ProgramNumber
int DT_AddQueue(u32 transponder_number, P_DATAPROGRAM_STRUCTURE data);
int DT_UpdateQueue(DATAPROGRAM_STRUCTURE data);
int DT_DeleteQueue(DATAPROGRAM_STRUCTURE data);
int DT_GetInfo(P_DATAPROGRAM_STRUCTURE data); // selected by DataNumber

// ---- internals -------------------------------------------------------------

#include "database/transponders.h"

/// Copies every program field but ProgramNumber. AudioPID holds six entries, so
/// a larger AudioPIDCount is clamped to 6 (the stored and handed-back count
/// never exceeds it); AudioPID entries at and beyond the count are not touched.
void copy_program(TVPROGRAM_STRUCTURE &to, const TVPROGRAM_STRUCTURE &from);
/// Copies every data-channel field but DataNumber.
void copy_data(DATAPROGRAM_STRUCTURE &to, const DATAPROGRAM_STRUCTURE &from);

// On a transponder list given by address.
int ChannelAddQueue(TR_NODE **head, u32 transponder_number, P_TVPROGRAM_STRUCTURE program);
int ChannelUpdateQueue(TR_NODE **head, TVPROGRAM_STRUCTURE program);
int ChannelDeleteQueue(TR_NODE **head, TVPROGRAM_STRUCTURE program);
int ChannelGetInformation(TR_NODE **head, P_TVPROGRAM_STRUCTURE program);
int DataAddQueue(TR_NODE **head, u32 transponder_number, P_DATAPROGRAM_STRUCTURE data);
int DataUpdateQueue(TR_NODE **head, DATAPROGRAM_STRUCTURE data);
int DataDeleteQueue(TR_NODE **head, DATAPROGRAM_STRUCTURE data);
int DataGetInformation(TR_NODE **head, P_DATAPROGRAM_STRUCTURE data);

// On one transponder's list. The add refuses a 100th entry, whose number
// would name the next transponder; the delete renumbers the entries behind.
int ProgramAddQueue(TV_NODE **head, u32 transponder_number, P_TVPROGRAM_STRUCTURE program);
int ProgramDeleteQueue(TV_NODE **head, u32 program_number);
int dataAddQueue(DATA_NODE **head, u32 transponder_number, P_DATAPROGRAM_STRUCTURE data);
int dataDeleteQueue(DATA_NODE **head, u32 data_number);
