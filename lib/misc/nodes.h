// The node routines every list of the channel database and the favorites list
// share: one implementation over the node type, behind the named routines
// (allocate_node_tr, delete_node_tv, destroy_data, free_node_fa, ...).
// A node is any struct with an `Info` record and a `Next` link.
// Results: 1 success, 0 failure.
#pragma once

#include <cstdint>
#include <cstring>
#include <new>

namespace nodes {

/// Allocates one node, lets `fill` copy the record into it (all links start
/// null) and hands it out. 0 when the heap is exhausted; *out is then untouched.
template <class Node, class Fill>
int allocate(Node **out, Fill &&fill) {
    Node *node = new (std::nothrow) Node{};
    if (node == nullptr) return 0;
    fill(node->Info);
    *out = node;
    return 1;
}

/// Frees the node *node designates and sets the pointer to null.
template <class Node>
void free_node(Node **node) {
    delete *node;
    *node = nullptr;
}

/// The link that points at node (the head or a predecessor's Next), or null
/// when node is not in the list.
template <class Node>
Node **link_to(Node **head, const Node *node) {
    Node **link = head;
    while (*link != nullptr && *link != node) link = &(*link)->Next;
    return *link == nullptr ? nullptr : link;
}

/// Takes node out of the list without freeing it. 0 when it is not linked there.
template <class Node>
int detach(Node **head, Node *node) {
    Node **link = link_to(head, node);
    if (link == nullptr) return 0;
    *link = node->Next;
    node->Next = nullptr;
    return 1;
}

/// Nodes that own lists of their own (transponders) get them emptied before
/// they are freed; the caller passes how.
struct owns_nothing {
    template <class Node>
    int operator()(Node *) const { return 1; }
};

/// Unlinks node from the list at *head, releases what it owns and frees it.
/// 0 when it is not linked there (nothing changes).
template <class Node, class Release = owns_nothing>
int unlink(Node **head, Node *node, Release release = {}) {
    Node **link = link_to(head, node);
    if (link == nullptr || !release(node)) return 0;
    *link = node->Next;
    free_node(&node);
    return 1;
}

/// unlink, but 0 on an empty list.
template <class Node, class Release = owns_nothing>
int remove(Node **head, Node *node, Release release = {}) {
    return *head == nullptr ? 0 : unlink(head, node, release);
}

/// Removes the head node until the list is empty. 0 as soon as a removal fails.
template <class Node, class Release = owns_nothing>
int destroy(Node **head, Release release = {}) {
    while (*head != nullptr) {
        if (!unlink(head, *head, release)) return 0;
    }
    return 1;
}

/// Links node at the end of the list; returns its 1-based position.
template <class Node>
unsigned append(Node **head, Node *node) {
    unsigned position = 1;
    Node **link = head;
    for (; *link != nullptr; link = &(*link)->Next) ++position;
    node->Next = nullptr;
    *link = node;
    return position;
}

/// Number of nodes in the list.
template <class Node>
unsigned count(const Node *head) {
    unsigned n = 0;
    for (; head != nullptr; head = head->Next) ++n;
    return n;
}

} // namespace nodes
