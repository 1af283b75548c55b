// Public channel-database operations: each forwards to the list layer and turns
// its result (1 success) into the public one (0 success).
#include <varo/lib.h>

#include "database/channels.h"
#include "database/transponders.h"

namespace {
// Any nonzero list result counts as success, so 1 and 5 both become 0 and only 0 becomes 1.
int result(int list_result) { return list_result != 0 ? 0 : 1; }
constexpr u32 most_transponders = 100;
} // namespace

int Varo_AddTransponder(P_TR_STRUCTURE transponder) {
    // The count is tested before the list is touched: with 99 stored the add is still tried, with
    // 100 the call returns 1 and the record goes nowhere.
    if (TR_GetNumberofTransponder() >= most_transponders) return 1;
    return result(TR_AddQueue(transponder));
}
int Varo_UpdateTransponder(TR_STRUCTURE transponder) { return result(TR_UpdateQueue(transponder)); }
int Varo_DeleteTransponder(u32 number) { return result(TR_DeleteQueue(number)); }
// Numbers start at 1: the channel search walks them from 1 up to and including the count.
int Varo_GetInfoTransponder(u32 number, P_TR_STRUCTURE transponder) { return result(TR_GetInfo(number, transponder)); }
// Counts bypass result(), which would turn 5 into 0; here 0 means none, not success.
u32 Varo_GetNumOfTransponder(void) { return TR_GetNumberofTransponder(); }
u32 Varo_GetNumOfProgram(u32 transponder_number) { return TR_GetNumberofProgramChannel(transponder_number); }
u32 Varo_GetNumOfData(u32 transponder_number) { return TR_GetNumberofDataChannel(transponder_number); }
// Varo_CloseSystem makes the same TR_FreeQueue call when the open mode is 1 or 3.
int Varo_FreeTransponderStructure(void) { return result(TR_FreeQueue()); }

// No count limit is applied here, unlike for transponders; failure comes only from CH_AddQueue
// returning 0.
int Varo_AddProgram(u32 transponder_number, P_TVPROGRAM_STRUCTURE program) {
    return result(CH_AddQueue(transponder_number, program));
}
int Varo_UpdateProgram(TVPROGRAM_STRUCTURE program) { return result(CH_UpdateQueue(program)); }
int Varo_DeleteProgram(TVPROGRAM_STRUCTURE program) { return result(CH_DeleteQueue(program)); }
int Varo_GetInfoProgram(P_TVPROGRAM_STRUCTURE program) { return result(CH_GetInfo(program)); }
int Varo_AddData(u32 transponder_number, P_DATAPROGRAM_STRUCTURE data) {
    return result(DT_AddQueue(transponder_number, data));
}
int Varo_UpdateData(DATAPROGRAM_STRUCTURE data) { return result(DT_UpdateQueue(data)); }
int Varo_DeleteData(DATAPROGRAM_STRUCTURE data) { return result(DT_DeleteQueue(data)); }
int Varo_GetInfoData(P_DATAPROGRAM_STRUCTURE data) { return result(DT_GetInfo(data)); }
