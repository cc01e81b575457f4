#include "foundation/PrivateHeap.h"

#include <gtest/gtest.h>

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
