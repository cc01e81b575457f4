// Intrusive AVL tree ordered by a comparison function. Nodes live inside
// their owners; insert, remove and look-up are logarithmic and allocate
// nothing. The comparator must give a strict total order over the nodes in
// the tree (ties are broken by the caller, e.g. by node address).
// Not thread-safe.
#pragma once

#include <stdint.h>

struct CAvlNode {
    CAvlNode *parent;
    CAvlNode *link[2];  // 0 left, 1 right
    int8_t balance;     // height(right) - height(left)
};

// <0, 0, >0 as a is before, equal to, after b.
typedef int (*CAvl_comparator)(void *user, const CAvlNode *a, const CAvlNode *b);
// <0, 0, >0 as key is before, equal to, after node.
typedef int (*CAvl_keycomparator)(void *user, const void *key, const CAvlNode *node);

struct CAvl {
    CAvlNode *root;
    CAvl_comparator cmp;
    void *user;
};

void CAvl_Init(CAvl *t, CAvl_comparator cmp, void *user);
// Returns 1 inserted, 0 when an equal node exists (then *out_existing is it).
int CAvl_Insert(CAvl *t, CAvlNode *node, CAvlNode **out_existing);
void CAvl_Remove(CAvl *t, CAvlNode *node);
CAvlNode *CAvl_Lookup(const CAvl *t, CAvl_keycomparator kcmp, const void *key);
CAvlNode *CAvl_GetFirst(const CAvl *t);
CAvlNode *CAvl_GetNext(const CAvl *t, CAvlNode *node);
static inline int CAvl_IsEmpty(const CAvl *t) { return t->root == nullptr; }
// Checks the AVL invariants; for tests. Returns the node count or -1.
int CAvl_Verify(const CAvl *t);
