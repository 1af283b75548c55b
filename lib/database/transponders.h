// Transponder list of the channel database (list layer on tr_queue).
// Results: 1 success, 0 failure; counts return the count.
#pragma once

#include <varo/lib.h>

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

// ---- internals: nodes, list head and the operations on a head by address ----

struct TV_NODE {
    TVPROGRAM_STRUCTURE Info; // Info.ProgramNumber is the key
    TV_NODE *Next;
};

struct DATA_NODE {
    DATAPROGRAM_STRUCTURE Info; // Info.DataNumber is the key
    DATA_NODE *Next;
};

struct TR_NODE {
    TR_STRUCTURE Info; // Info.TransponderNumber is the key
    TV_NODE *TvQueue;
    DATA_NODE *DataQueue;
    TR_NODE *Next;
};

/// First transponder of the database, in ascending DownlinkFrequency; null when empty.
extern TR_NODE *tr_queue;
/// LNB record of the channel database: set by Varo_SetNewLNBInformation, kept in the channel file.
extern LNB_STRUCTURE lnbdata;

/// Most entries one transponder's program or data-channel list can number (n*100+1 .. n*100+99).
inline constexpr u32 entries_per_transponder = 99;

/// Refuses a duplicate (same frequency, symbol rate and signal type); no limit
/// on the count. Writes the assigned number into *transponder.
int TransponderAddQueue(TR_NODE **head, P_TR_STRUCTURE transponder);
/// Overwrites the transponder of transponder.TransponderNumber; a changed frequency
/// moves it to its sorted place and renumbers. Refuses a would-be duplicate.
int TransponderUpdateQueue(TR_NODE **head, TR_STRUCTURE transponder);
int TransponderDeleteQueue(TR_NODE **head, u32 number);
int TransponderGetInformation(TR_NODE **head, u32 number, P_TR_STRUCTURE transponder);
u32 TransponderGetListNumber(TR_NODE **head);
u32 ProgramGetListNumber(TR_NODE **head, u32 number);
u32 DataGetListNumber(TR_NODE **head, u32 number);
/// First transponder with that number in the list at *head, or null. Constant
/// time through the index of the list by number.
TR_NODE *find_transponder(TR_NODE **head, u32 number);

// Node routines (nodes.h): allocate copies the record (programs and data
// channels without their number) and nulls every link; free nulls the pointer.
int allocate_node_tr(TR_NODE **node, TR_STRUCTURE info);
int allocate_node_tv(TV_NODE **node, TVPROGRAM_STRUCTURE info);
int allocate_node_data(DATA_NODE **node, DATAPROGRAM_STRUCTURE info);
int delete_tr(TR_NODE **head, TR_NODE *node); // also frees its two lists
int delete_tv(TV_NODE **head, TV_NODE *node);
int delete_data(DATA_NODE **head, DATA_NODE *node);
int delete_node_tr(TR_NODE **head, TR_NODE *node); // frees its two lists first
int delete_node_tv(TV_NODE **head, TV_NODE *node);
int delete_node_data(DATA_NODE **head, DATA_NODE *node);
void free_node_tr(TR_NODE **node);
void free_node_tv(TV_NODE **node);
void free_node_data(DATA_NODE **node);
int destroy_tr(TR_NODE **head);
int destroy_tv(TV_NODE **head);
int destroy_data(DATA_NODE **head);
/// Sorted insertion after every transponder of lower or equal frequency, then
/// renumbering of everything behind it; writes the number into the node.
/// 0 when the index by number cannot grow (no memory); nothing changes then.
int append_tr(TR_NODE **head, TR_NODE *node);
