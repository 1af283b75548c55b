// The node routines every list of the channel database and the favorites list
// share: one implementation over the node type, behind the named routines
// (allocate_node_tr, delete_node_tv, destroy_data, free_node_fa, ...).
// A node is any struct with an `Info` record and a `Next` link.
// Results: 1 success, 0 failure.
//
// Two things here only make the lists fast; the lists, their links and who
// owns a node stay as they are:
// - node memory comes from a slab pool per node type, so that building and
//   freeing a database does not cost one heap round trip per node (the pool
//   keeps its slabs for the next database);
// - the end of the list last appended to is remembered with its length, so
//   that appending the n-th entry and counting take constant time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace nodes {

/// Asked before every node allocation; null means yes. Tests point it at a
/// function that says no, to make an allocation fail as an exhausted heap would.
inline bool (*allocation_hook)() = nullptr;

/// Node memory of one node type: slabs of slots taken from the heap (nothrow)
/// as they are needed, handed out in order, freed slots kept for reuse. When
/// no node of the type is left, every slab is free and is handed out again
/// from the first: a database that is read again (Read empties it first)
/// reuses the same memory, in order, instead of giving it back to the system
/// and faulting it in again. The slabs are kept for the process's lifetime.
/// Free slots are poisoned under AddressSanitizer, so a use after free is
/// still caught.
template <class Node>
class pool {
  public:
    /// Memory for one node, or null when the heap is exhausted.
    void *take() {
        if (allocation_hook != nullptr && !allocation_hook()) return nullptr;
        slot *s = free_;
        if (s != nullptr) {
            ASAN_UNPOISON_MEMORY_REGION(s, sizeof(slot));
            free_ = s->next_free;
        } else {
            if (current_ == nullptr || fresh_ == per_slab) {
                slab *next = current_ != nullptr ? current_->next : first_;
                if (next == nullptr) {
                    next = static_cast<slab *>(::operator new(sizeof(slab), std::nothrow));
                    if (next == nullptr) return nullptr;
                    next->next = nullptr;
                    ASAN_POISON_MEMORY_REGION(next->slots, sizeof next->slots);
                    (current_ != nullptr ? current_->next : first_) = next;
                }
                current_ = next;
                fresh_ = 0;
            }
            s = &current_->slots[fresh_++];
            ASAN_UNPOISON_MEMORY_REGION(s, sizeof(slot));
        }
        ++live_;
        return s;
    }

    /// Takes back the memory of a node that take() gave out.
    void give_back(void *memory) {
        auto *s = static_cast<slot *>(memory);
        s->next_free = free_;
        free_ = s;
        ASAN_POISON_MEMORY_REGION(s, sizeof(slot));
        if (--live_ == 0) { // all free: hand the slabs out again from the first
            free_ = nullptr;
            current_ = nullptr;
            fresh_ = 0;
        }
    }

  private:
    static constexpr std::size_t per_slab = 256;
    union slot {
        slot *next_free;
        alignas(Node) unsigned char storage[sizeof(Node)];
    };
    struct slab {
        slab *next;
        slot slots[per_slab];
    };

    slab *first_ = nullptr;   // slabs in the order they were taken
    slab *current_ = nullptr; // the slab handing out fresh slots; null: none yet
    std::size_t fresh_ = 0;   // slots of current_ handed out so far
    slot *free_ = nullptr;
    std::size_t live_ = 0;
};

template <class Node>
pool<Node> &pool_of() {
    static pool<Node> the_pool;
    return the_pool;
}

/// The end of the list last appended to or counted, one per node type: the
/// list's head, its null end link and its length. Only append, count, unlink
/// and destroy below change a list, and they keep this up to date; when the
/// list was lengthened by other means the walk from the remembered end picks
/// up what was added.
template <class Node>
struct list_end {
    Node **head = nullptr; // null: no list remembered
    Node **end = nullptr;
    unsigned length = 0;
};

template <class Node>
list_end<Node> &end_of() {
    static list_end<Node> the_end;
    return the_end;
}

/// The remembered end of the list at *head, brought up to date.
template <class Node>
list_end<Node> &end_of(Node **head) {
    list_end<Node> &e = end_of<Node>();
    if (e.head != head || *head == nullptr) {
        e.head = head;
        e.end = head;
        e.length = 0;
    }
    while (*e.end != nullptr) {
        e.end = &(*e.end)->Next;
        ++e.length;
    }
    return e;
}

/// Forgets the remembered end when it lies in the list at *head or in node.
template <class Node>
void forget_end(Node **head, const Node *node = nullptr) {
    list_end<Node> &e = end_of<Node>();
    if (e.head == head || (node != nullptr && (e.head == &node->Next || e.end == &node->Next))) e.head = nullptr;
}

/// Allocates one node, lets `fill` copy the record into it (all links start
/// null) and hands it out. 0 when the heap is exhausted; *out is then untouched.
template <class Node, class Fill>
int allocate(Node **out, Fill &&fill) {
    void *memory = pool_of<Node>().take();
    if (memory == nullptr) return 0;
    Node *node = new (memory) Node{};
    fill(node->Info);
    *out = node;
    return 1;
}

/// Frees the node *node designates and sets the pointer to null.
template <class Node>
void free_node(Node **node) {
    if (*node == nullptr) return;
    forget_end<Node>(nullptr, *node);
    (*node)->~Node();
    pool_of<Node>().give_back(*node);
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
    forget_end(head, node);
    *link = node->Next;
    node->Next = nullptr;
    return 1;
}

/// Nodes that own lists of their own (transponders) get them emptied before
/// they are freed; the caller passes how.
struct owns_nothing {
    template <class Node>
    int operator()(Node *) const {
        return 1;
    }
};

/// Unlinks node from the list at *head, releases what it owns and frees it.
/// 0 when it is not linked there (nothing changes).
template <class Node, class Release = owns_nothing>
int unlink(Node **head, Node *node, Release release = {}) {
    Node **link = link_to(head, node);
    if (link == nullptr || !release(node)) return 0;
    if (end_of<Node>().head == head) { // the remembered end stays right
        list_end<Node> &e = end_of(head);
        if (e.end == &node->Next) e.end = link;
        --e.length;
    }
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
    // The list's owner may go next (a transponder's lists): remember nothing in it.
    forget_end(head);
    return 1;
}

/// Links node at the end of the list; returns its 1-based position.
template <class Node>
unsigned append(Node **head, Node *node) {
    list_end<Node> &e = end_of(head);
    node->Next = nullptr;
    *e.end = node;
    e.end = &node->Next;
    return ++e.length;
}

/// Number of nodes in the list at *head.
template <class Node>
unsigned count(Node **head) {
    return end_of(head).length;
}

} // namespace nodes
