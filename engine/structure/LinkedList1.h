// Intrusive doubly linked list with head and tail. Nodes live inside the
// objects that own them; the list allocates nothing. Not thread-safe.
#pragma once

#include <stddef.h>

struct LinkedList1Node {
    LinkedList1Node *p;
    LinkedList1Node *n;
};

struct LinkedList1 {
    LinkedList1Node *first;
    LinkedList1Node *last;
};

static inline void LinkedList1_Init(LinkedList1 *l) { l->first = l->last = nullptr; }
static inline int LinkedList1_IsEmpty(const LinkedList1 *l) { return l->first == nullptr; }
static inline LinkedList1Node *LinkedList1_GetFirst(const LinkedList1 *l) { return l->first; }
static inline LinkedList1Node *LinkedList1_GetLast(const LinkedList1 *l) { return l->last; }
static inline LinkedList1Node *LinkedList1Node_Next(const LinkedList1Node *n) { return n->n; }
static inline LinkedList1Node *LinkedList1Node_Prev(const LinkedList1Node *n) { return n->p; }

static inline void LinkedList1_Append(LinkedList1 *l, LinkedList1Node *node)
{
    node->p = l->last;
    node->n = nullptr;
    if (l->last) {
        l->last->n = node;
    } else {
        l->first = node;
    }
    l->last = node;
}

static inline void LinkedList1_Prepend(LinkedList1 *l, LinkedList1Node *node)
{
    node->p = nullptr;
    node->n = l->first;
    if (l->first) {
        l->first->p = node;
    } else {
        l->last = node;
    }
    l->first = node;
}

static inline void LinkedList1_Remove(LinkedList1 *l, LinkedList1Node *node)
{
    if (node->p) {
        node->p->n = node->n;
    } else {
        l->first = node->n;
    }
    if (node->n) {
        node->n->p = node->p;
    } else {
        l->last = node->p;
    }
}

// Pointer to the struct that holds a node (or any embedded member).
#define UPPER_OBJECT(ptr, type, member) ((type *)((char *)(ptr)-offsetof(type, member)))
