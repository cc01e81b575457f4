// The intrusive AVL tree under timers, the fair queue and the udpgw
// connection tables: random inserts and removals against a reference set,
// with the balance invariants checked throughout.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

#include "engine/structure/CAvl.h"
#include "engine/structure/LinkedList1.h"

namespace {

// The tree links the embedded node; UPPER_OBJECT maps a node back to its Item. in_tree lets each
// step toggle membership.
struct Item {
    int key;
    CAvlNode node;
    bool in_tree = false;
};

// Orders nodes by key with a three-way comparison that cannot overflow.
int cmp(void*, const CAvlNode* a, const CAvlNode* b) {
    int x = UPPER_OBJECT(a, Item, node)->key, y = UPPER_OBJECT(b, Item, node)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Compares a bare int key with a node, so Lookup needs no Item.
int key_cmp(void*, const void* key, const CAvlNode* n) {
    int x = *(const int*)key, y = UPPER_OBJECT(n, Item, node)->key;
    return x < y ? -1 : (x > y ? 1 : 0);
}

TEST(CAvlTest, RandomInsertRemoveKeepsOrderAndBalance) {
    // A fixed seed makes every run use the same sequence.
    std::mt19937 rng(12345);
    std::vector<Item> items(2000);
    for (size_t i = 0; i < items.size(); i++) items[i].key = (int)i;
    std::shuffle(items.begin(), items.end(), rng);
    CAvl tree;
    CAvl_Init(&tree, cmp, nullptr);
    std::set<int> ref;
    // Each step toggles one random item. Keys 0 to 1999 are unique, so every insert must succeed.
    for (int step = 0; step < 20000; step++) {
        Item& it = items[rng() % items.size()];
        if (it.in_tree) {
            CAvl_Remove(&tree, &it.node);
            ref.erase(it.key);
        } else {
            ASSERT_EQ(1, CAvl_Insert(&tree, &it.node, nullptr));
            ref.insert(it.key);
        }
        it.in_tree = !it.in_tree;
        // Every 997 steps, the count that CAvl_Verify returns must match the reference set.
        if (step % 997 == 0) {
            ASSERT_EQ((int)ref.size(), CAvl_Verify(&tree)) << step;
        }
    }
    ASSERT_EQ((int)ref.size(), CAvl_Verify(&tree));
    std::vector<int> walked;
    for (CAvlNode* n = CAvl_GetFirst(&tree); n; n = CAvl_GetNext(&tree, n))
        walked.push_back(UPPER_OBJECT(n, Item, node)->key);
    EXPECT_EQ(std::vector<int>(ref.begin(), ref.end()), walked);

    // Both end keys and two inner keys, whether present or absent.
    for (int k : {0, 1, 999, 1999}) {
        CAvlNode* found = CAvl_Lookup(&tree, key_cmp, &k);
        EXPECT_EQ(ref.count(k) == 1, found != nullptr) << k;
    }
    // A duplicate key is refused and the existing node returned.
    Item dup;
    dup.key = *ref.begin();
    CAvlNode* existing = nullptr;
    EXPECT_EQ(0, CAvl_Insert(&tree, &dup.node, &existing));
    EXPECT_EQ(dup.key, UPPER_OBJECT(existing, Item, node)->key);
}

}  // namespace
