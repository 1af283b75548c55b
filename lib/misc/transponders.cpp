// The transponder list: sorted by DownlinkFrequency, numbered 1..N by position;
// every program and data channel is numbered TransponderNumber * 100 + position.
#include "misc/transponders.h"

#include <cstring>

#include "misc/nodes.h"
#include "sys/enum_bits.h"

TR_NODE *tr_queue = nullptr;
LNB_STRUCTURE lnbdata{};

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
        if constexpr (requires { entry->Info.ProgramNumber; })
            entry->Info.ProgramNumber += by;
        else
            entry->Info.DataNumber += by;
    }
}

// Gives every transponder its position as number; the programs and data
// channels of one whose number moved by d move by d * 100 (unsigned wrap
// makes a negative d work).
void renumber(TR_NODE *head) {
    u32 position = 1;
    for (TR_NODE *t = head; t != nullptr; t = t->Next, ++position) {
        u32 delta = position - t->Info.TransponderNumber;
        if (delta == 0) continue;
        shift_numbers(t->TvQueue, delta * 100);
        shift_numbers(t->DataQueue, delta * 100);
        t->Info.TransponderNumber = position;
    }
}

} // namespace

int allocate_node_tr(TR_NODE **node, TR_STRUCTURE info) {
    return nodes::allocate(node, [&](TR_STRUCTURE &to) { to = info; });
}

int delete_tr(TR_NODE **head, TR_NODE *node) { return nodes::remove(head, node, release_lists); }
int delete_tv(TV_NODE **head, TV_NODE *node) { return nodes::remove(head, node); }
int delete_data(DATA_NODE **head, DATA_NODE *node) { return nodes::remove(head, node); }
int delete_node_tr(TR_NODE **head, TR_NODE *node) { return nodes::unlink(head, node, release_lists); }
int delete_node_tv(TV_NODE **head, TV_NODE *node) { return nodes::unlink(head, node); }
int delete_node_data(DATA_NODE **head, DATA_NODE *node) { return nodes::unlink(head, node); }
void free_node_tr(TR_NODE **node) { nodes::free_node(node); }
void free_node_tv(TV_NODE **node) { nodes::free_node(node); }
void free_node_data(DATA_NODE **node) { nodes::free_node(node); }
int destroy_tr(TR_NODE **head) { return nodes::destroy(head, release_lists); }
int destroy_tv(TV_NODE **head) { return nodes::destroy(head); }
int destroy_data(DATA_NODE **head) { return nodes::destroy(head); }

int append_tr(TR_NODE **head, TR_NODE *node) {
    // After every transponder of lower or equal frequency: equal ones keep the
    // order in which they came.
    TR_NODE **link = head;
    while (*link != nullptr && (*link)->Info.DownlinkFrequency <= node->Info.DownlinkFrequency)
        link = &(*link)->Next;
    node->Next = *link;
    *link = node;
    renumber(*head);
    return 1;
}

// ---- operations on a list head given by address -----------------------------

TR_NODE *find_transponder(TR_NODE *head, u32 number) {
    while (head != nullptr && head->Info.TransponderNumber != number) head = head->Next;
    return head;
}

int TransponderAddQueue(TR_NODE **head, P_TR_STRUCTURE transponder) {
    if (transponder == nullptr) return 0; // no record to add
    for (const TR_NODE *t = *head; t != nullptr; t = t->Next)
        if (same_channel(t->Info, *transponder)) return 0;
    TR_NODE *node = nullptr;
    if (!allocate_node_tr(&node, *transponder)) return 0;
    node->Info.TransponderNumber = 0;
    append_tr(head, node);
    transponder->TransponderNumber = node->Info.TransponderNumber;
    return 1;
}

int TransponderUpdateQueue(TR_NODE **head, TR_STRUCTURE transponder) {
    TR_NODE *node = find_transponder(*head, transponder.TransponderNumber);
    if (node == nullptr) return 0;
    // Two transponders alike in all three could not be told apart when the
    // channel file is loaded again: refuse, as the add does.
    for (const TR_NODE *t = *head; t != nullptr; t = t->Next)
        if (t != node && same_channel(t->Info, transponder)) return 0;
    bool moved = node->Info.DownlinkFrequency != transponder.DownlinkFrequency;
    store(node->Info, transponder);
    // A new frequency takes the transponder to its sorted place, so that the
    // numbers keep following the order that the add relies on.
    if (moved && nodes::detach(head, node)) append_tr(head, node);
    return 1;
}

int TransponderDeleteQueue(TR_NODE **head, u32 number) {
    TR_NODE *node = find_transponder(*head, number);
    if (node == nullptr || !delete_tr(head, node)) return 0;
    renumber(*head);
    return 1;
}

int TransponderGetInformation(TR_NODE **head, u32 number, P_TR_STRUCTURE transponder) {
    if (transponder == nullptr) return 0; // nowhere to copy to
    const TR_NODE *node = find_transponder(*head, number);
    if (node == nullptr) return 0;
    transponder->TransponderNumber = node->Info.TransponderNumber;
    store(*transponder, node->Info);
    return 1;
}

u32 TransponderGetListNumber(TR_NODE **head) { return nodes::count(*head); }

u32 ProgramGetListNumber(TR_NODE **head, u32 number) {
    const TR_NODE *t = find_transponder(*head, number);
    return t == nullptr ? 0 : nodes::count(t->TvQueue);
}

u32 DataGetListNumber(TR_NODE **head, u32 number) {
    const TR_NODE *t = find_transponder(*head, number);
    return t == nullptr ? 0 : nodes::count(t->DataQueue);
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
