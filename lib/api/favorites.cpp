// Public favorites operations: each forwards to the list layer and turns its
// result (1 success) into the public one (0 success).
#include "database/favorites.h"

#include <varo/lib.h>

namespace {
// Tests against zero rather than for 1, so any other nonzero list result is also reported as 0.
int result(int list_result) { return list_result != 0 ? 0 : 1; }
} // namespace

int Varo_AddFavorite(P_FAVORITE_STRUCTURE favorite) { return result(FA_AddQueue(favorite)); }
int Varo_UpdateFavorite(u32 position, FAVORITE_STRUCTURE favorite) {
    return result(FA_UpdateQueue(position, favorite));
}
int Varo_DeleteFavorite(FAVORITE_STRUCTURE favorite) { return result(FA_DeleteQueue(favorite)); }
// The current record arrives as a copy, so a caller may pass the same variable as both arguments
// and step through the favorites in place.
int Varo_GetNextFavorite(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE next) {
    return result(FA_GetNextProgram(current, next));
}
int Varo_GetPrevFavorite(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE prev) {
    return result(FA_GetPrevProgram(current, prev));
}
int Varo_GetFirstProgramInFavorite(P_FAVORITE_STRUCTURE first) { return result(FA_GetFirstProgram(first)); }
// Returned as it comes, without result(): 3 favorites give 3, and 0 is an empty list, not a
// success code.
u32 Varo_GetNumOfFavorite(void) { return FA_GetNumberofProgram(); }
int Varo_GetFavoriteInfo(u32 position, P_FAVORITE_STRUCTURE favorite) {
    return result(FA_GetFaInfo(position, favorite));
}
