#include "foundation/RandomInteger.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

TEST(RandomInteger, CoversTheClosedRange) {
    std::vector<int> seen(13, 0);
    for (int i = 0; i < 20000; ++i) {
        int v = RandomInt(12);
        ASSERT_GE(v, 0);
        ASSERT_LE(v, 12);
        ++seen[v];
    }
    for (int v = 0; v <= 12; ++v) EXPECT_GT(seen[v], 0) << v;
    EXPECT_EQ(RandomInt(0), 0);
    EXPECT_EQ(RandomInt(-5), 0);
    int big = RandomInt(0x7FFFFFFF);
    EXPECT_GE(big, 0);
}

// Each thread must get its own seed; threads seeded alike would repeat each
// other's draws (a fixed or time-only seed would).
TEST(RandomInteger, ThreadsDrawDifferentSequences) {
    constexpr int kThreads = 8;
    std::vector<std::vector<int>> draws(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) draws[t].push_back(RandomInt(1 << 30));
        });
    for (auto& t : threads) t.join();
    std::set<std::vector<int>> distinct(draws.begin(), draws.end());
    EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads));
}

}  // namespace
