/*
 * Intrusive AVL tree: callers embed the nodes, cmp orders two nodes, and kcmp compares a key with
 * a node. Each node keeps a parent pointer, two child links and a balance equal to right height
 * minus left height, kept within -1..1. Insert and Remove walk back up through parent pointers,
 * adjusting balances and calling rebalance wherever a balance reaches ±2. Verify checks links,
 * balances and order between parents and children, and returns the node count or -1.
 */
#include "engine/structure/CAvl.h"

#include <stddef.h>

void CAvl_Init(CAvl *t, CAvl_comparator cmp, void *user)
{
    t->root = nullptr;
    t->cmp = cmp;
    t->user = user;
}

// A null parent means old_child was the root. new_child may be null when a leaf is unlinked.
static void replace_child(CAvl *t, CAvlNode *parent, CAvlNode *old_child, CAvlNode *new_child)
{
    if (!parent) {
        t->root = new_child;
    } else if (parent->link[0] == old_child) {
        parent->link[0] = new_child;
    } else {
        parent->link[1] = new_child;
    }
    if (new_child) {
        new_child->parent = parent;
    }
}

// Rotates x down in direction d (d=0: left rotation, x's right child rises).
static CAvlNode *rotate(CAvl *t, CAvlNode *x, int d)
{
    // The child on side !d must exist. Balances are not touched here; the caller sets them.
    CAvlNode *y = x->link[!d];
    CAvlNode *mid = y->link[d];
    replace_child(t, x->parent, x, y);
    y->link[d] = x;
    x->parent = y;
    x->link[!d] = mid;
    if (mid) {
        mid->parent = x;
    }
    return y;
}

// Restores balance at a node whose balance became +-2; returns the subtree's
// new root and whether the subtree's height shrank relative to before the
// imbalance (for removal retracing).
static CAvlNode *rebalance(CAvl *t, CAvlNode *x, int *height_shrank)
{
    // s is +1 when the right side is heavy and -1 when the left is.
    int d = x->balance > 0 ? 1 : 0;  // heavy side
    int s = d ? 1 : -1;
    CAvlNode *y = x->link[d];
    // The child leans away from the heavy side, so a single rotation would not balance it; z, the
    // inner grandchild, rises to the top.
    if (y->balance == -s) {
        // double rotation
        CAvlNode *z = y->link[!d];
        rotate(t, y, d);
        rotate(t, x, !d);
        // With d=1 and z leaning right, z's shorter left subtree becomes x's right, so x ends at
        // -1; the mirror case leaves y at +1.
        if (z->balance == s) {
            x->balance = (int8_t)-s;
            y->balance = 0;
        } else if (z->balance == -s) {
            x->balance = 0;
            y->balance = (int8_t)s;
        } else {
            x->balance = 0;
            y->balance = 0;
        }
        z->balance = 0;
        *height_shrank = 1;
        return z;
    }
    // The child leans toward the heavy side or is even; a single rotation lifts y.
    rotate(t, x, !d);
    // An even child happens only on removal: the subtree keeps its height, and the retracing
    // stops.
    if (y->balance == 0) {
        x->balance = (int8_t)s;
        y->balance = (int8_t)-s;
        *height_shrank = 0;
    } else {
        x->balance = 0;
        y->balance = 0;
        *height_shrank = 1;
    }
    return y;
}

int CAvl_Insert(CAvl *t, CAvlNode *node, CAvlNode **out_existing)
{
    // The links and balance are reset here; the parent is set once the slot is found.
    node->link[0] = node->link[1] = nullptr;
    node->balance = 0;
    CAvlNode *parent = nullptr;
    CAvlNode *cur = t->root;
    int dir = 0;
    while (cur) {
        int c = t->cmp(t->user, node, cur);
        // On a duplicate key, the tree is left unchanged and 0 is returned, with the existing node
        // if asked.
        if (c == 0) {
            if (out_existing) {
                *out_existing = cur;
            }
            return 0;
        }
        parent = cur;
        dir = c > 0;
        cur = cur->link[dir];
    }
    node->parent = parent;
    if (!parent) {
        t->root = node;
        return 1;
    }
    parent->link[dir] = node;

    // Retrace: heights grow until a node absorbs it.
    CAvlNode *child = node;
    // A balance of 0 means this subtree did not grow, so the walk stops. At ±1 it grew and the
    // walk continues. At ±2 it is rebalanced back to its height before the insert, so the walk
    // stops.
    for (CAvlNode *p = parent; p; child = p, p = p->parent) {
        p->balance += (p->link[1] == child) ? 1 : -1;
        if (p->balance == 0) {
            break;
        }
        if (p->balance == 2 || p->balance == -2) {
            int shrank;
            // After an insert, rebalancing always restores the previous height, so shrank is
            // ignored.
            rebalance(t, p, &shrank);
            break;
        }
    }
    return 1;
}

void CAvl_Remove(CAvl *t, CAvlNode *node)
{
    // Positions are swapped rather than contents, so the node passed in is the one unlinked and
    // every other node keeps its identity.
    if (node->link[0] && node->link[1]) {
        // Swap the node with its in-order successor in the tree shape.
        CAvlNode *s = node->link[1];
        while (s->link[0]) {
            s = s->link[0];
        }
        CAvlNode *np = node->parent;
        CAvlNode *nl = node->link[0];
        CAvlNode *nr = node->link[1];
        int8_t nb = node->balance;
        CAvlNode *sp = s->parent;
        CAvlNode *sr = s->link[1];

        replace_child(t, np, node, s);
        s->link[0] = nl;
        nl->parent = s;
        s->balance = nb;
        // When the successor is node's own right child, node becomes the successor's right child
        // directly.
        if (sp == node) {
            s->link[1] = node;
            node->parent = s;
        } else {
            s->link[1] = nr;
            nr->parent = s;
            sp->link[0] = node;
            node->parent = sp;
        }
        // The successor had no left child, so node, now in its old place, gets only the
        // successor's right subtree.
        node->link[0] = nullptr;
        node->link[1] = sr;
        if (sr) {
            sr->parent = node;
        }
        node->balance = 0;  // irrelevant: node has at most one child now
    }

    // node has at most one child.
    CAvlNode *child = node->link[0] ? node->link[0] : node->link[1];
    CAvlNode *p = node->parent;
    // dir records which side of p loses a level.
    int dir = p ? (p->link[1] == node) : 0;
    replace_child(t, p, node, child);

    // Retrace: the subtree on side dir of p lost one level.
    while (p) {
        // Losing height on side dir shifts p's balance toward the other side.
        p->balance += dir ? -1 : 1;
        CAvlNode *up = p->parent;
        // The parent and side are read before rebalance, because a rotation changes p's parent.
        int updir = up ? (up->link[1] == p) : 0;
        // A balance that went from 0 to ±1 keeps the subtree's height, so the walk ends. A balance
        // of 0 means the subtree shrank, so the walk goes on upward.
        if (p->balance == 1 || p->balance == -1) {
            break;  // height unchanged
        }
        if (p->balance == 2 || p->balance == -2) {
            int shrank;
            rebalance(t, p, &shrank);
            // If the subtree's height did not shrink after rebalancing, nothing above it changes.
            if (!shrank) {
                break;
            }
        }
        p = up;
        dir = updir;
    }
}

CAvlNode *CAvl_Lookup(const CAvl *t, CAvl_keycomparator kcmp, const void *key)
{
    CAvlNode *cur = t->root;
    while (cur) {
        int c = kcmp(t->user, key, cur);
        if (c == 0) {
            return cur;
        }
        // A positive comparison goes right, matching the direction Insert uses.
        cur = cur->link[c > 0];
    }
    return nullptr;
}

CAvlNode *CAvl_GetFirst(const CAvl *t)
{
    CAvlNode *cur = t->root;
    if (!cur) {
        return nullptr;
    }
    while (cur->link[0]) {
        cur = cur->link[0];
    }
    return cur;
}

CAvlNode *CAvl_GetNext(const CAvl *, CAvlNode *node)
{
    // The successor is the leftmost node of the right subtree. Otherwise it is the first ancestor
    // reached from its left side, and null after the last node.
    if (node->link[1]) {
        node = node->link[1];
        while (node->link[0]) {
            node = node->link[0];
        }
        return node;
    }
    while (node->parent && node->parent->link[1] == node) {
        node = node->parent;
    }
    return node->parent;
}

static int verify(const CAvl *t, const CAvlNode *n, const CAvlNode *parent, int *height)
{
    if (!n) {
        *height = 0;
        return 0;
    }
    if (n->parent != parent) {
        return -1;
    }
    int hl, hr;
    int cl = verify(t, n->link[0], n, &hl);
    int cr = verify(t, n->link[1], n, &hr);
    // The balance must equal the measured height difference and stay within -1..1; any child
    // failure propagates as -1.
    if (cl < 0 || cr < 0 || hr - hl != n->balance || n->balance > 1 || n->balance < -1) {
        return -1;
    }
    // Order is checked only between each node and its direct children.
    if (n->link[0] && t->cmp(t->user, n->link[0], n) >= 0) {
        return -1;
    }
    if (n->link[1] && t->cmp(t->user, n->link[1], n) <= 0) {
        return -1;
    }
    *height = 1 + (hl > hr ? hl : hr);
    return cl + cr + 1;
}

// An empty tree gives 0.
int CAvl_Verify(const CAvl *t)
{
    int h;
    return verify(t, t->root, nullptr, &h);
}
