// Favorites list (list layer on fa_queue). Results: 1 success, 0 failure.
#pragma once

#include <varo/lib.h>

int FA_InitializeQueue();
int FA_FreeQueue();
int FA_AddQueue(P_FAVORITE_STRUCTURE favorite);
int FA_DeleteQueue(FAVORITE_STRUCTURE favorite);
int FA_UpdateQueue(u32 position, FAVORITE_STRUCTURE favorite);
int FA_GetFirstProgram(P_FAVORITE_STRUCTURE first);
int FA_GetNextProgram(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE next);
int FA_GetPrevProgram(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE prev);
int FA_GetFaInfo(u32 position, P_FAVORITE_STRUCTURE favorite);
u32 FA_GetNumberofProgram();

// ---- internals -------------------------------------------------------------

struct FA_NODE {
    FAVORITE_STRUCTURE Info;
    FA_NODE *Next;
};

/// First entry of the favorites list, in the order of adding; null when empty.
extern FA_NODE *fa_queue;

/// Copies field by field; AudioPID only up to AudioPIDCount, which is clamped
/// to six as for the program lists.
void copy_favorite(FAVORITE_STRUCTURE &to, const FAVORITE_STRUCTURE &from);

// On a list head given by address (the library passes &fa_queue).
int FavoriteAddQueue(FA_NODE **head, P_FAVORITE_STRUCTURE favorite);
int FavoriteDeleteQueue(FA_NODE **head, FAVORITE_STRUCTURE favorite);
int FavoriteUpdateQueue(FA_NODE **head, u32 position, FAVORITE_STRUCTURE favorite);
int FavoriteFirstProgram(FA_NODE **head, P_FAVORITE_STRUCTURE first);
int FavoriteNextProgram(FA_NODE **head, FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE next);
int FavoritePrevProgram(FA_NODE **head, FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE prev);
int FavoriteGetInfo(FA_NODE **head, u32 position, P_FAVORITE_STRUCTURE favorite);
u32 FavoriteNumofProgarm(FA_NODE **head);

// Entry routines (nodes.h).
int append_fa(FA_NODE **head, const FAVORITE_STRUCTURE &favorite);
int allocate_node_fa(FA_NODE **node, const FAVORITE_STRUCTURE &favorite);
int delete_fa(FA_NODE **head, FA_NODE *node);
int delete_node_fa(FA_NODE **head, FA_NODE *node);
int destroy_fa(FA_NODE **head);
void free_node_fa(FA_NODE **node);
