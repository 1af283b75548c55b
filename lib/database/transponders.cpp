// The transponder list: sorted by DownlinkFrequency, numbered 1..N by position;
// every program and data channel is numbered TransponderNumber * 100 + position.
#include "database/transponders.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "database/nodes.h"
#include "sys/enum_bits.h"

TR_NODE *tr_queue = nullptr;
LNB_STRUCTURE lnbdata{};

// ---- index by number -------------------------------------------------------

namespace {

// The transponders of one list in list order, so that transponder k is entry
// k - 1: lookups by number take constant time, and the add finds its place and
// its duplicates by frequency with a binary search. One list is indexed at a
// time (tr_queue, unless a caller works on a list of its own); the routines
// below that change a transponder list keep the index or drop it, and a
// dropped or foreign index is built again by one walk when it is next needed.
struct transponder_index {
    TR_NODE **head = nullptr; // the list indexed; null: none
    std::vector<TR_NODE *> at;
};
transponder_index index_;

void drop_index() { index_.head = nullptr; }

// The index of the list at *head, or null when it cannot be built (no memory).
std::vector<TR_NODE *> *indexed(TR_NODE **head) {
    std::vector<TR_NODE *> &at = index_.at;
    if (index_.head == head && (at.empty() ? *head == nullptr : at.front() == *head && at.back()->Next == nullptr))
        return &at;
    index_.head = nullptr;
    at.clear();
    try {
        for (TR_NODE *t = *head; t != nullptr; t = t->Next) at.push_back(t);
    } catch (const std::bad_alloc &) {
        at.clear();
        return nullptr;
    }
    index_.head = head;
    return &at;
}

// Room for one more entry, grown by doubling; false when there is no memory.
bool room_for_one(std::vector<TR_NODE *> &at) {
    if (at.size() < at.capacity()) return true;
    try {
        at.reserve(at.size() < 16 ? 16 : 2 * at.size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    return true;
}

// Entries [first, last) of transponders whose frequency equals the given one.
std::pair<std::size_t, std::size_t> same_frequency(const std::vector<TR_NODE *> &at, u32 frequency) {
    auto lower = std::lower_bound(at.begin(), at.end(), frequency,
                                  [](const TR_NODE *t, u32 f) { return t->Info.DownlinkFrequency < f; });
    auto upper = std::upper_bound(lower, at.end(), frequency,
                                  [](u32 f, const TR_NODE *t) { return f < t->Info.DownlinkFrequency; });
    return {static_cast<std::size_t>(lower - at.begin()), static_cast<std::size_t>(upper - at.begin())};
}

} // namespace

// ---- node routines ----------------------------------------------------------

namespace {

int release_lists(TR_NODE *transponder) {
    return destroy_tv(&transponder->TvQueue) && destroy_data(&transponder->DataQueue);
}

// A C caller or a channel file may leave any 32-bit value in SignalType; it is
// compared and copied as its bits, since loading it through the enum is undefined.
bool same_channel(const TR_STRUCTURE &a, const TR_STRUCTURE &b) {
    return a.DownlinkFrequency == b.DownlinkFrequency && a.SymbolRate == b.SymbolRate &&
           enum_bits(a.SignalType) == enum_bits(b.SignalType);
}

void store(TR_STRUCTURE &to, const TR_STRUCTURE &from) {
    to.DownlinkFrequency = from.DownlinkFrequency;
    to.SymbolRate = from.SymbolRate;
    copy_enum_bits(to.SignalType, from.SignalType);
    to.TransportID = from.TransportID;
}

template <class Node>
void shift_numbers(Node *entry, u32 by) {
    for (; entry != nullptr; entry = entry->Next) {
        if constexpr (requires { entry->Info.ProgramNumber; }) entry->Info.ProgramNumber += by;
        else entry->Info.DataNumber += by;
    }
}

// Gives the transponder its position as number; its programs and data
// channels move by 100 for each step its number moved (unsigned wrap makes
// a step down work).
void renumber(TR_NODE *t, u32 position) {
    u32 delta = position - t->Info.TransponderNumber;
    if (delta == 0) return;
    shift_numbers(t->TvQueue, delta * 100);
    shift_numbers(t->DataQueue, delta * 100);
    t->Info.TransponderNumber = position;
}

// Renumbers the whole list by walking it.
void renumber(TR_NODE *head) {
    u32 position = 1;
    for (TR_NODE *t = head; t != nullptr; t = t->Next, ++position) renumber(t, position);
}

// Renumbers the indexed transponders from entry first on.
void renumber_from(const std::vector<TR_NODE *> &at, std::size_t first) {
    for (std::size_t k = first; k < at.size(); ++k) renumber(at[k], static_cast<u32>(k + 1));
}

} // namespace

int allocate_node_tr(TR_NODE **node, TR_STRUCTURE info) {
    return nodes::allocate(node, [&](TR_STRUCTURE &to) { to = info; });
}

int delete_tr(TR_NODE **head, TR_NODE *node) {
    drop_index();
    return nodes::remove(head, node, release_lists);
}
int delete_tv(TV_NODE **head, TV_NODE *node) { return nodes::remove(head, node); }
int delete_data(DATA_NODE **head, DATA_NODE *node) { return nodes::remove(head, node); }
int delete_node_tr(TR_NODE **head, TR_NODE *node) {
    drop_index();
    return nodes::unlink(head, node, release_lists);
}
int delete_node_tv(TV_NODE **head, TV_NODE *node) { return nodes::unlink(head, node); }
int delete_node_data(DATA_NODE **head, DATA_NODE *node) { return nodes::unlink(head, node); }
void free_node_tr(TR_NODE **node) {
    drop_index();
    nodes::free_node(node);
}
void free_node_tv(TV_NODE **node) { nodes::free_node(node); }
void free_node_data(DATA_NODE **node) { nodes::free_node(node); }
int destroy_tr(TR_NODE **head) {
    drop_index();
    return nodes::destroy(head, release_lists);
}
int destroy_tv(TV_NODE **head) { return nodes::destroy(head); }
int destroy_data(DATA_NODE **head) { return nodes::destroy(head); }

int append_tr(TR_NODE **head, TR_NODE *node) {
    std::vector<TR_NODE *> *index = indexed(head);
    if (index == nullptr || !room_for_one(*index)) return 0;
    std::vector<TR_NODE *> &at = *index;
    // After every transponder of lower or equal frequency: equal ones keep the
    // order in which they came.
    const std::size_t place = same_frequency(at, node->Info.DownlinkFrequency).second;
    TR_NODE **link = place == 0 ? head : &at[place - 1]->Next;
    node->Next = *link;
    *link = node;
    at.insert(at.begin() + static_cast<std::ptrdiff_t>(place), node);
    renumber_from(at, place);
    return 1;
}

// ---- operations on a list head given by address -----------------------------

TR_NODE *find_transponder(TR_NODE **head, u32 number) {
    if (const std::vector<TR_NODE *> *at = indexed(head)) {
        if (number >= 1 && number <= at->size() && (*at)[number - 1]->Info.TransponderNumber == number)
            return (*at)[number - 1];
    }
    // No index, or numbers that do not follow the positions: walk.
    TR_NODE *t = *head;
    while (t != nullptr && t->Info.TransponderNumber != number) t = t->Next;
    return t;
}

int TransponderAddQueue(TR_NODE **head, P_TR_STRUCTURE transponder) {
    if (transponder == nullptr) return 0; // no record to add
    // The list is in frequency order: a duplicate can only stand among the
    // transponders of the same frequency.
    const std::vector<TR_NODE *> *at = indexed(head);
    if (at == nullptr) return 0;
    const auto [first, last] = same_frequency(*at, transponder->DownlinkFrequency);
    for (std::size_t k = first; k < last; ++k)
        if (same_channel((*at)[k]->Info, *transponder)) return 0;
    TR_NODE *node = nullptr;
    if (!allocate_node_tr(&node, *transponder)) return 0;
    node->Info.TransponderNumber = 0;
    if (!append_tr(head, node)) {
        nodes::free_node(&node);
        return 0;
    }
    transponder->TransponderNumber = node->Info.TransponderNumber;
    return 1;
}

int TransponderUpdateQueue(TR_NODE **head, TR_STRUCTURE transponder) {
    TR_NODE *node = find_transponder(head, transponder.TransponderNumber);
    if (node == nullptr) return 0;
    // Two transponders alike in all three could not be told apart when the
    // channel file is loaded again: refuse, as the add does.
    for (const TR_NODE *t = *head; t != nullptr; t = t->Next)
        if (t != node && same_channel(t->Info, transponder)) return 0;
    bool moved = node->Info.DownlinkFrequency != transponder.DownlinkFrequency;
    store(node->Info, transponder);
    // A new frequency takes the transponder to its sorted place, so that the
    // numbers keep following the order that the add relies on.
    if (moved && nodes::detach(head, node)) {
        drop_index();
        // Linking it in again needs no memory but the index's: without the
        // index, walk to its place.
        if (!append_tr(head, node)) {
            TR_NODE **link = head;
            while (*link != nullptr && (*link)->Info.DownlinkFrequency <= node->Info.DownlinkFrequency)
                link = &(*link)->Next;
            node->Next = *link;
            *link = node;
            drop_index();
        }
        // Those between its old place and its new one have moved as well.
        renumber(*head);
    }
    return 1;
}

int TransponderDeleteQueue(TR_NODE **head, u32 number) {
    TR_NODE *node = find_transponder(head, number);
    if (node == nullptr || !delete_tr(head, node)) return 0;
    renumber(*head);
    return 1;
}

int TransponderGetInformation(TR_NODE **head, u32 number, P_TR_STRUCTURE transponder) {
    if (transponder == nullptr) return 0; // nowhere to copy to
    const TR_NODE *node = find_transponder(head, number);
    if (node == nullptr) return 0;
    transponder->TransponderNumber = node->Info.TransponderNumber;
    store(*transponder, node->Info);
    return 1;
}

u32 TransponderGetListNumber(TR_NODE **head) {
    if (const std::vector<TR_NODE *> *at = indexed(head)) return static_cast<u32>(at->size());
    u32 n = 0;
    for (const TR_NODE *t = *head; t != nullptr; t = t->Next) ++n;
    return n;
}

u32 ProgramGetListNumber(TR_NODE **head, u32 number) {
    TR_NODE *t = find_transponder(head, number);
    return t == nullptr ? 0 : nodes::count(&t->TvQueue);
}

u32 DataGetListNumber(TR_NODE **head, u32 number) {
    TR_NODE *t = find_transponder(head, number);
    return t == nullptr ? 0 : nodes::count(&t->DataQueue);
}

// ---- list layer on tr_queue -------------------------------------------------

int TR_InitializeQueue() {
    // Whatever an earlier session left linked is freed, not dropped.
    destroy_tr(&tr_queue);
    tr_queue = nullptr;
    return 1;
}

int TR_AddQueue(P_TR_STRUCTURE transponder) { return TransponderAddQueue(&tr_queue, transponder); }
int TR_UpdateQueue(TR_STRUCTURE transponder) { return TransponderUpdateQueue(&tr_queue, transponder); }
int TR_DeleteQueue(u32 number) { return TransponderDeleteQueue(&tr_queue, number); }
int TR_GetInfo(u32 number, P_TR_STRUCTURE transponder) {
    return TransponderGetInformation(&tr_queue, number, transponder);
}
u32 TR_GetNumberofTransponder() { return TransponderGetListNumber(&tr_queue); }
u32 TR_GetNumberofProgramChannel(u32 number) { return ProgramGetListNumber(&tr_queue, number); }
u32 TR_GetNumberofDataChannel(u32 number) { return DataGetListNumber(&tr_queue, number); }
int TR_FreeQueue() { return destroy_tr(&tr_queue); }
