// Program and data-channel lists under each transponder. Both work alike; one
// set of templates serves both, told apart by the overloads below.
#include "database/channels.h"

#include <algorithm>
#include <cstring>

#include "database/nodes.h"

// Keeps the numbered program and data-channel entries that hang under each transponder. An entry's
// number is its transponder number * 100 plus its 1-based position, so the number alone leads to
// the transponder and then to the entry. The CH_ and DT_ calls pass &tr_queue to the Channel and
// Data calls, and these reach shared templates, where small overloads pick the list, number field
// and copy routine by record type. Copies leave the number out: it is set on adding and changes
// when an entry ahead is deleted or the transponder is renumbered.
void copy_program(TVPROGRAM_STRUCTURE &to, const TVPROGRAM_STRUCTURE &from) {
    to.VideoPID = from.VideoPID;
    to.AudioPIDCount = std::min<u16>(from.AudioPIDCount, 6);
    std::copy_n(from.AudioPID, to.AudioPIDCount, to.AudioPID);
    to.PcrPID = from.PcrPID;
    to.TTxtPID = from.TTxtPID;
    to.pgnumber = from.pgnumber;
    to.PmtPID = from.PmtPID;
    to.Scrambled = from.Scrambled;
    to.TVorRadio = from.TVorRadio;
    std::memcpy(to.ProgramName, from.ProgramName, sizeof to.ProgramName);
    to.ManualAdd = from.ManualAdd;
}

void copy_data(DATAPROGRAM_STRUCTURE &to, const DATAPROGRAM_STRUCTURE &from) {
    to.pgnumber = from.pgnumber;
    to.PmtPID = from.PmtPID;
    to.DataPID = from.DataPID;
    to.Encapsulation = from.Encapsulation;
    to.SetFlag = from.SetFlag;
    to.ManualAdd = from.ManualAdd;
}

// The new node starts zeroed and copy_program skips the number, so ProgramNumber stays 0 until
// add_entry assigns one.
int allocate_node_tv(TV_NODE **node, TVPROGRAM_STRUCTURE info) {
    return nodes::allocate(node, [&](TVPROGRAM_STRUCTURE &to) { copy_program(to, info); });
}

int allocate_node_data(DATA_NODE **node, DATAPROGRAM_STRUCTURE info) {
    return nodes::allocate(node, [&](DATAPROGRAM_STRUCTURE &to) { copy_data(to, info); });
}

namespace {

u32 &number_of(TVPROGRAM_STRUCTURE &r) { return r.ProgramNumber; }
u32 &number_of(DATAPROGRAM_STRUCTURE &r) { return r.DataNumber; }
void copy_fields(TVPROGRAM_STRUCTURE &to, const TVPROGRAM_STRUCTURE &from) { copy_program(to, from); }
void copy_fields(DATAPROGRAM_STRUCTURE &to, const DATAPROGRAM_STRUCTURE &from) { copy_data(to, from); }
int allocate(TV_NODE **node, const TVPROGRAM_STRUCTURE &r) { return allocate_node_tv(node, r); }
int allocate(DATA_NODE **node, const DATAPROGRAM_STRUCTURE &r) { return allocate_node_data(node, r); }
// The record pointer only selects the overload and is not dereferenced, so a null record may pass
// through here and is refused later in add_entry.
TV_NODE **list_of(TR_NODE *t, TVPROGRAM_STRUCTURE *) { return &t->TvQueue; }
DATA_NODE **list_of(TR_NODE *t, DATAPROGRAM_STRUCTURE *) { return &t->DataQueue; }

template <class Node, class Record>
int add_entry(Node **head, u32 transponder_number, Record *record) {
    if (record == nullptr) return 0; // no record to add
    // Checked before anything is allocated. Under transponder 3 the last number is 399; one more
    // would be 400, which list_for would read as transponder 4.
    if (nodes::count(head) >= entries_per_transponder) return 0;
    Node *node = nullptr;
    if (!allocate(&node, *record)) return 0;
    u32 number = transponder_number * 100 + nodes::append(head, node);
    // The fifth entry under transponder 3 gets 3 * 100 + 5 = 305. The caller's record receives it
    // too, since later updates, deletes and reads select by that number.
    number_of(node->Info) = number;
    number_of(*record) = number;
    return 1;
}

template <class Node>
int delete_entry(Node **head, u32 number) {
    Node *node = *head;
    while (node != nullptr && number_of(node->Info) != number) node = node->Next;
    if (node == nullptr || !nodes::remove(head, node)) return 0;
    // Closes the gap so that numbers keep matching positions: deleting 302 from 301 to 304 turns
    // 303 into 302 and 304 into 303. Comparing stored numbers leaves the entries ahead alone.
    for (Node *e = *head; e != nullptr; e = e->Next)
        if (number_of(e->Info) > number) --number_of(e->Info);
    return 1;
}

// The list the entry's number names (number / 100 is its transponder), or null.
template <class Record>
auto list_for(TR_NODE **head, u32 number, Record *tag) -> decltype(list_of(*head, tag)) {
    // Integer division drops the position: 305 / 100 gives transponder 3.
    TR_NODE *t = find_transponder(head, number / 100);
    return t == nullptr ? nullptr : list_of(t, tag);
}

template <class Record>
int add(TR_NODE **head, u32 transponder_number, Record *record) {
    TR_NODE *t = find_transponder(head, transponder_number);
    return t != nullptr && add_entry(list_of(t, record), transponder_number, record);
}

// The entry of that number in a list under transponder number / 100. The
// numbers follow the positions, so the entry is looked for at its position
// first; numbers that do not follow them are found by a walk of the whole list.
template <class Node>
Node *entry_of(Node *list, u32 number) {
    Node *e = list;
    // For 305 the position is 5, so four links are followed. Position 0 stays on the head, and the
    // number check below decides whether that entry counts.
    for (u32 position = number % 100; e != nullptr && position > 1; --position) e = e->Next;
    if (e != nullptr && number_of(e->Info) == number) return e;
    for (e = list; e != nullptr && number_of(e->Info) != number; e = e->Next) {}
    return e;
}

template <class Record>
int update(TR_NODE **head, Record record) {
    auto list = list_for(head, number_of(record), &record);
    // The result depends on the transponder alone: when it exists but holds no entry of that
    // number, nothing is copied and the result is still 1.
    if (list == nullptr) return 0;
    // Numbers are unique within a list: the entry found is the only one.
    if (auto *e = entry_of(*list, number_of(record))) copy_fields(e->Info, record);
    return 1;
}

template <class Record>
int remove(TR_NODE **head, Record record) {
    auto list = list_for(head, number_of(record), &record);
    // Only the number in the record matters here; its other fields are not compared with the
    // stored entry.
    return list != nullptr && delete_entry(list, number_of(record));
}

template <class Record>
int read(TR_NODE **head, Record *record) {
    if (record == nullptr) return 0; // nowhere to copy to, and no number to look for
    auto list = list_for(head, number_of(*record), record);
    if (list == nullptr) return 0;
    // The caller's number is left as it was, which is right because it equals the number of the
    // entry found. Without a match the record stays untouched.
    if (const auto *e = entry_of(*list, number_of(*record))) copy_fields(*record, e->Info);
    return 1;
}

} // namespace

int ProgramAddQueue(TV_NODE **head, u32 transponder_number, P_TVPROGRAM_STRUCTURE program) {
    return add_entry(head, transponder_number, program);
}
int ProgramDeleteQueue(TV_NODE **head, u32 program_number) { return delete_entry(head, program_number); }
// Differs from DataAddQueue only in the case of its first letter: this one takes the head of a
// single transponder's data list and does not check that transponder_number belongs to it.
int dataAddQueue(DATA_NODE **head, u32 transponder_number, P_DATAPROGRAM_STRUCTURE data) {
    return add_entry(head, transponder_number, data);
}
int dataDeleteQueue(DATA_NODE **head, u32 data_number) { return delete_entry(head, data_number); }

int ChannelAddQueue(TR_NODE **head, u32 transponder_number, P_TVPROGRAM_STRUCTURE program) {
    return add(head, transponder_number, program);
}
int ChannelUpdateQueue(TR_NODE **head, TVPROGRAM_STRUCTURE program) { return update(head, program); }
int ChannelDeleteQueue(TR_NODE **head, TVPROGRAM_STRUCTURE program) { return remove(head, program); }
int ChannelGetInformation(TR_NODE **head, P_TVPROGRAM_STRUCTURE program) { return read(head, program); }
int DataAddQueue(TR_NODE **head, u32 transponder_number, P_DATAPROGRAM_STRUCTURE data) {
    return add(head, transponder_number, data);
}
int DataUpdateQueue(TR_NODE **head, DATAPROGRAM_STRUCTURE data) { return update(head, data); }
int DataDeleteQueue(TR_NODE **head, DATAPROGRAM_STRUCTURE data) { return remove(head, data); }
int DataGetInformation(TR_NODE **head, P_DATAPROGRAM_STRUCTURE data) { return read(head, data); }

int CH_AddQueue(u32 transponder_number, P_TVPROGRAM_STRUCTURE program) {
    return ChannelAddQueue(&tr_queue, transponder_number, program);
}
int CH_UpdateQueue(TVPROGRAM_STRUCTURE program) { return ChannelUpdateQueue(&tr_queue, program); }
// Later programs of the same transponder move down by one number, so numbers a caller has kept for
// them must be read again.
int CH_DeleteQueue(TVPROGRAM_STRUCTURE program) { return ChannelDeleteQueue(&tr_queue, program); }
int CH_GetInfo(P_TVPROGRAM_STRUCTURE program) { return ChannelGetInformation(&tr_queue, program); }
int DT_AddQueue(u32 transponder_number, P_DATAPROGRAM_STRUCTURE data) {
    return DataAddQueue(&tr_queue, transponder_number, data);
}
int DT_UpdateQueue(DATAPROGRAM_STRUCTURE data) { return DataUpdateQueue(&tr_queue, data); }
int DT_DeleteQueue(DATAPROGRAM_STRUCTURE data) { return DataDeleteQueue(&tr_queue, data); }
int DT_GetInfo(P_DATAPROGRAM_STRUCTURE data) { return DataGetInformation(&tr_queue, data); }
