// Favorites list (list layer on fa_queue). Results: 1 success, 0 failure.
#pragma once

#include "lib.h"

int FA_InitializeQueue();
int FA_FreeQueue();
// ReadFavoriteChannel passes a record local to its loop, so the list must copy it, not keep the
// pointer.
int FA_AddQueue(P_FAVORITE_STRUCTURE favorite);
int FA_DeleteQueue(FAVORITE_STRUCTURE favorite);
int FA_UpdateQueue(u32 position, FAVORITE_STRUCTURE favorite);
int FA_GetFirstProgram(P_FAVORITE_STRUCTURE first);
int FA_GetNextProgram(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE next);
int FA_GetPrevProgram(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE prev);
int FA_GetFaInfo(u32 position, P_FAVORITE_STRUCTURE favorite);
// Must match the length of fa_queue: WriteFavoriteChannel writes this count first, then walks that
// many nodes.
u32 FA_GetNumberofProgram();
