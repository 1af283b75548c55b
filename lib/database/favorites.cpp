// The favorites list: copies of complete favorite records in the order of
// adding, found by (satellite name, program number) or by 1-based position.
#include "database/favorites.h"

#include <cstring>

#include "database/channels.h"
#include "database/nodes.h"
#include "sys/enum_bits.h"

// Holds the favorites as a linked list of full copies of satellite, transponder and program data,
// so entries do not follow later changes in the channel lists. The FA_ calls pass fa_queue's
// address to the Favorite calls, which find an entry by identity or by position and copy records
// in or out. Stepping to the next or previous favorite keeps no cursor: the caller hands in the
// current record and the list is searched for it again. Linking, counting and freeing are left to
// the nodes templates.
FA_NODE *fa_queue = nullptr;

void copy_favorite(FAVORITE_STRUCTURE &to, const FAVORITE_STRUCTURE &from) {
    LNB_STRUCTURE &l = to.LnbInfo;
    std::memcpy(l.SatelliteName, from.LnbInfo.SatelliteName, sizeof l.SatelliteName);
    l.LocalOscillator = from.LnbInfo.LocalOscillator;
    // Enum fields are copied as bits, because a caller may have left a value in them that the enum
    // type cannot hold.
    copy_enum_bits(l.SwitchOnOff, from.LnbInfo.SwitchOnOff);
    copy_enum_bits(l.LNBPower, from.LnbInfo.LNBPower);
    l.ToneBurst = from.LnbInfo.ToneBurst;
    l.DiseqcPort = from.LnbInfo.DiseqcPort;
    TR_STRUCTURE &t = to.TrInfo;
    t.TransponderNumber = from.TrInfo.TransponderNumber;
    t.DownlinkFrequency = from.TrInfo.DownlinkFrequency;
    t.SymbolRate = from.TrInfo.SymbolRate;
    copy_enum_bits(t.SignalType, from.TrInfo.SignalType);
    t.TransportID = from.TrInfo.TransportID;
    // Copied separately because copy_program leaves the number out, and find needs it as half of
    // the identity.
    to.TvInfo.ProgramNumber = from.TvInfo.ProgramNumber;
    copy_program(to.TvInfo, from.TvInfo);
}

int allocate_node_fa(FA_NODE **node, const FAVORITE_STRUCTURE &favorite) {
    return nodes::allocate(node, [&](FAVORITE_STRUCTURE &to) { copy_favorite(to, favorite); });
}
int append_fa(FA_NODE **head, const FAVORITE_STRUCTURE &favorite) {
    FA_NODE *node = nullptr;
    // A failed allocation returns before the list is touched. Equal favorites are not looked for,
    // so adding the same record twice gives two entries.
    if (!allocate_node_fa(&node, favorite)) return 0;
    nodes::append(head, node);
    return 1;
}
int delete_fa(FA_NODE **head, FA_NODE *node) { return nodes::remove(head, node); }
int delete_node_fa(FA_NODE **head, FA_NODE *node) { return nodes::unlink(head, node); }
int destroy_fa(FA_NODE **head) { return nodes::destroy(head); }
// Does not unlink: the node must already be out of its list, or the list would keep a link to
// freed memory.
void free_node_fa(FA_NODE **node) { nodes::free_node(node); }

namespace {

// Names compare as text: up to the first NUL, never past the field.
bool same_identity(const FAVORITE_STRUCTURE &a, const FAVORITE_STRUCTURE &b) {
    const auto *x = reinterpret_cast<const char *>(a.LnbInfo.SatelliteName);
    const auto *y = reinterpret_cast<const char *>(b.LnbInfo.SatelliteName);
    return std::strncmp(x, y, sizeof a.LnbInfo.SatelliteName) == 0 && a.TvInfo.ProgramNumber == b.TvInfo.ProgramNumber;
}

// The first entry with that identity, and the one before it (null for the first).
FA_NODE *find(FA_NODE *head, const FAVORITE_STRUCTURE &identity, FA_NODE **before = nullptr) {
    FA_NODE *prev = nullptr;
    for (FA_NODE *e = head; e != nullptr; prev = e, e = e->Next) {
        if (same_identity(e->Info, identity)) {
            // Written only on a match, so a caller must check the result before relying on it.
            if (before != nullptr) *before = prev;
            return e;
        }
    }
    return nullptr;
}

FA_NODE *at(FA_NODE *head, u32 position) {
    if (position == 0) return nullptr;
    // Position 3 follows two links; a position past the end runs out of nodes and gives null.
    for (u32 i = 1; head != nullptr && i < position; ++i) head = head->Next;
    return head;
}

int hand_out(const FA_NODE *entry, P_FAVORITE_STRUCTURE out) {
    // Taking a null entry here lets callers pass on the result of a lookup or an empty list's head
    // unchecked.
    if (entry == nullptr || out == nullptr) return 0;
    copy_favorite(*out, entry->Info);
    return 1;
}

} // namespace

int FavoriteAddQueue(FA_NODE **head, P_FAVORITE_STRUCTURE favorite) {
    return favorite != nullptr && append_fa(head, *favorite);
}

int FavoriteDeleteQueue(FA_NODE **head, FAVORITE_STRUCTURE favorite) {
    FA_NODE *entry = find(*head, favorite);
    // Removes one entry; a second one with the same identity stays in the list.
    return entry != nullptr && delete_fa(head, entry);
}

int FavoriteUpdateQueue(FA_NODE **head, u32 position, FAVORITE_STRUCTURE favorite) {
    FA_NODE *entry = at(*head, position);
    if (entry == nullptr) return 0;
    // Replaces the whole record, identity included, while the entry keeps its place.
    copy_favorite(entry->Info, favorite);
    return 1;
}

int FavoriteFirstProgram(FA_NODE **head, P_FAVORITE_STRUCTURE first) { return hand_out(*head, first); }

int FavoriteNextProgram(FA_NODE **head, FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE next) {
    const FA_NODE *entry = find(*head, current);
    if (entry == nullptr) return 0;
    // After the last entry comes the first again, so a list of one hands back the same favorite.
    return hand_out(entry->Next != nullptr ? entry->Next : *head, next);
}

int FavoritePrevProgram(FA_NODE **head, FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE prev) {
    FA_NODE *before = nullptr;
    // A match also proves that the list is not empty, which the walk to the last entry below needs
    // for its first step.
    if (find(*head, current, &before) == nullptr) return 0;
    if (before == nullptr) // the first entry: wrap around to the last
        for (before = *head; before->Next != nullptr; before = before->Next) {}
    return hand_out(before, prev);
}

int FavoriteGetInfo(FA_NODE **head, u32 position, P_FAVORITE_STRUCTURE favorite) {
    return hand_out(at(*head, position), favorite);
}

u32 FavoriteNumofProgarm(FA_NODE **head) { return nodes::count(head); }

// ---- list layer on fa_queue -------------------------------------------------

int FA_InitializeQueue() { return 1; } // the list is kept across an open
int FA_FreeQueue() { return destroy_fa(&fa_queue); }
int FA_AddQueue(P_FAVORITE_STRUCTURE favorite) { return FavoriteAddQueue(&fa_queue, favorite); }
// Entries behind the deleted one move up a position, so positions kept from before no longer fit
// them.
int FA_DeleteQueue(FAVORITE_STRUCTURE favorite) { return FavoriteDeleteQueue(&fa_queue, favorite); }
int FA_UpdateQueue(u32 position, FAVORITE_STRUCTURE favorite) {
    return FavoriteUpdateQueue(&fa_queue, position, favorite);
}
int FA_GetFirstProgram(P_FAVORITE_STRUCTURE first) { return FavoriteFirstProgram(&fa_queue, first); }
int FA_GetNextProgram(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE next) {
    return FavoriteNextProgram(&fa_queue, current, next);
}
int FA_GetPrevProgram(FAVORITE_STRUCTURE current, P_FAVORITE_STRUCTURE prev) {
    return FavoritePrevProgram(&fa_queue, current, prev);
}
// Valid positions run from 1 to FA_GetNumberofProgram(); others give 0 and leave the record alone.
int FA_GetFaInfo(u32 position, P_FAVORITE_STRUCTURE favorite) { return FavoriteGetInfo(&fa_queue, position, favorite); }
u32 FA_GetNumberofProgram() { return FavoriteNumofProgarm(&fa_queue); }
