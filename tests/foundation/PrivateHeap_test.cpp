#include "foundation/PrivateHeap.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

bool AllZero(const void* p, size_t from, size_t to) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = from; i < to; ++i)
        if (b[i] != 0) return false;
    return true;
}

TEST(PrivateHeap, BlocksAreZeroFilledAndGrowWithZeroes) {
    // Blocks taken before the heap exists must stay usable after it is made.
    void* early = PrivateHeapAlloc(32);
    ASSERT_NE(early, nullptr);
    EXPECT_TRUE(AllZero(early, 0, 32));
    EXPECT_TRUE(PrivateHeapCreate());
    EXPECT_TRUE(PrivateHeapExists());

    unsigned char* p = static_cast<unsigned char*>(PrivateHeapAlloc(64));
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(AllZero(p, 0, 64));
    std::memset(p, 0xAB, 64);
    // Shrink then grow again: the regrown part must be zero, not the old bytes.
    p = static_cast<unsigned char*>(PrivateHeapReAlloc(16, p));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(PrivateHeapSize(p), 16u);
    p = static_cast<unsigned char*>(PrivateHeapReAlloc(4096, p));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(p[i], 0xAB);
    EXPECT_TRUE(AllZero(p, 16, 4096));

    EXPECT_EQ(PrivateHeapFree(p), 0);
    EXPECT_EQ(PrivateHeapFree(nullptr), 0);
    early = PrivateHeapReAlloc(48, early);
    EXPECT_TRUE(AllZero(early, 0, 48));
    EXPECT_EQ(PrivateHeapFree(early), 0);

    void* fresh = PrivateHeapReAlloc(8, nullptr);
    ASSERT_NE(fresh, nullptr);
    EXPECT_TRUE(AllZero(fresh, 0, 8));
    PrivateHeapFree(fresh);
    void* empty = PrivateHeapAlloc(0);
    EXPECT_NE(empty, nullptr);
    PrivateHeapFree(empty);
}

TEST(PrivateHeap, RefusesImpossibleSizes) {
    EXPECT_EQ(PrivateHeapAlloc(SIZE_MAX), nullptr);
    EXPECT_EQ(PrivateHeapAlloc(SIZE_MAX - 8), nullptr);
    void* p = PrivateHeapAlloc(8);
    EXPECT_EQ(PrivateHeapReAlloc(SIZE_MAX, p), nullptr);
    EXPECT_EQ(PrivateHeapSize(p), 8u) << "a failed resize keeps the block";
    PrivateHeapFree(p);
}

// A freed block comes back for the next request of its class, zero-filled
// again although its previous user left bytes in it (also in the part past
// the requested size, which a resize within the class hands out).
TEST(PrivateHeap, ReusesFreedBlocksOfTheSameClassZeroFilled) {
    struct Case {
        size_t first, second;
        bool sameClass;
    };
    const Case cases[] = {
        {1, 40, true},           // both in the smallest class
        {2000, 2010, true},      // relay-sized buffers a few bytes apart
        {65507, 65507, true},    // a udpgw datagram buffer
        {131014, 131014, true},  // a udpgw job buffer
        {100, 1000, false},     {65507, 131014, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.first << " then " << c.second);
        EXPECT_EQ(PrivateHeapClassBytes(c.first) == PrivateHeapClassBytes(c.second), c.sameClass);
        EXPECT_GE(PrivateHeapClassBytes(c.first), c.first + 16);
        EXPECT_LE(PrivateHeapClassBytes(c.first), (c.first + 16) * 5 / 4 + 64);
        unsigned char* a = static_cast<unsigned char*>(PrivateHeapAlloc(c.first));
        ASSERT_NE(a, nullptr);
        // Dirty the whole class, as a block resized within it would be.
        size_t room = PrivateHeapClassBytes(c.first) - 16;
        a = static_cast<unsigned char*>(PrivateHeapReAlloc(room, a));
        std::memset(a, 0xCD, room);
        PrivateHeapFree(a);
        unsigned char* b = static_cast<unsigned char*>(PrivateHeapAlloc(c.second));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(a == b, c.sameClass) << "a freed block serves the next request of its class";
        EXPECT_TRUE(AllZero(b, 0, c.second));
        b = static_cast<unsigned char*>(PrivateHeapReAlloc(PrivateHeapClassBytes(c.second) - 16, b));
        EXPECT_TRUE(AllZero(b, 0, PrivateHeapSize(b))) << "a resize within the class zero-fills too";
        PrivateHeapFree(b);
    }
    // Larger than every class: straight back to the C allocator.
    EXPECT_EQ(PrivateHeapClassBytes(1u << 20), 0u);
    size_t before = PrivateHeapRetained();
    PrivateHeapFree(PrivateHeapAlloc(1u << 20));
    EXPECT_EQ(PrivateHeapRetained(), before);
}

TEST(PrivateHeap, KeepsNoMoreThanTheRetainLimit) {
    constexpr size_t kBlock = 16384;
    const size_t classBytes = PrivateHeapClassBytes(kBlock);
    std::vector<void*> blocks(100);
    for (void*& b : blocks) b = PrivateHeapAlloc(kBlock);
    size_t before = PrivateHeapRetained();
    PrivateHeapSetRetainLimit(before + 10 * classBytes);
    for (void* b : blocks) PrivateHeapFree(b);
    EXPECT_EQ(PrivateHeapRetained(), before + 10 * classBytes) << "ten kept, ninety returned";
    // The kept ones serve the next requests; the count goes down again.
    for (int i = 0; i < 10; ++i) blocks[size_t(i)] = PrivateHeapAlloc(kBlock);
    EXPECT_EQ(PrivateHeapRetained(), before);
    for (int i = 0; i < 10; ++i) PrivateHeapFree(blocks[size_t(i)]);
    PrivateHeapSetRetainLimit(kPrivateHeapDefaultRetained);
}

// Blocks go back and forth between threads through the shared classes;
// every one a thread gets is zero-filled and its own (a block handed out
// twice would show the other thread's pattern).
TEST(PrivateHeap, ThreadsShareTheKeptBlocks) {
    constexpr int kThreads = 8;
    std::vector<std::thread> threads;
    std::atomic<int> faults{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &faults] {
            const size_t sizes[] = {24, 300, 2048, 65507};
            std::vector<unsigned char*> held;
            for (int round = 0; round < 2000; ++round) {
                size_t n = sizes[size_t(round + t) % 4];
                auto* p = static_cast<unsigned char*>(PrivateHeapAlloc(n));
                if (!p || !AllZero(p, 0, n)) ++faults;
                if (!p) continue;
                std::memset(p, t + 1, n);
                held.push_back(p);
                if (held.size() == 8) {
                    for (unsigned char* h : held) {
                        size_t m = PrivateHeapSize(h);
                        for (size_t i = 0; i < m; i += 97)
                            if (h[i] != t + 1) ++faults;
                        PrivateHeapFree(h);
                    }
                    held.clear();
                }
            }
            for (unsigned char* h : held) PrivateHeapFree(h);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(faults.load(), 0);
    EXPECT_LE(PrivateHeapRetained(), kPrivateHeapDefaultRetained);
}

TEST(PrivateHeap, BlocksMoveBetweenThreads) {
    std::vector<void*> blocks(1000);
    std::thread producer([&] {
        for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = PrivateHeapAlloc(i + 1);
    });
    producer.join();
    std::thread consumer([&] {
        for (void* b : blocks) PrivateHeapFree(b);
    });
    consumer.join();
}

}  // namespace
