/*
 * Checks the host cache with a counting fake resolver and a test clock. Each test starts from an
 * empty cache, with ScopedClockForTesting installed and driven through g_now and the cache pointed
 * at FakeResolver; TearDown undoes all three. The tests show that entries younger than 172800
 * seconds are served without a lookup and older ones are resolved again and replaced. They also
 * show that failed lookups are not stored, that names match case-sensitively, and that dotted
 * addresses bypass both the resolver and the cache.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>
#include <memory>

#include "foundation/Clock.h"
#include "relay/HostCache.h"

namespace {

// Moves the cache's clock; the fixture installs it.
struct WallClock {
    // Null outside a fixture, when assignments only record seconds.
    ScopedClockForTesting* clock = nullptr;
    int64_t seconds = 0;
    WallClock& operator=(int64_t s) {
        seconds = s;
        if (clock) clock->SetWallSeconds(s);
        return *this;
    }
    // Goes through operator=, so the test clock moves as well.
    WallClock& operator+=(int64_t s) { return *this = seconds + s; }
} g_now;
int g_lookups = 0;
std::map<std::string, std::string> g_answers;

// Counts every call, failed ones included; a host missing from g_answers resolves to false.
bool FakeResolver(const char* host, in_addr* out) {
    ++g_lookups;
    auto it = g_answers.find(host);
    if (it == g_answers.end()) return false;
    return inet_pton(AF_INET, it->second.c_str(), out) == 1;
}

class HostCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Cleared first, so no entry from an earlier test survives.
        HostCacheFree();
        clock_ = std::make_unique<ScopedClockForTesting>();
        // Linked before g_now is set, so the starting time reaches the clock.
        g_now.clock = clock_.get();
        HostCacheSetResolver(&FakeResolver);
        g_now = 1000000;
        g_lookups = 0;
        // Two names that differ only in case map to different addresses.
        g_answers = {{"node.test", "192.0.2.1"}, {"NODE.test", "192.0.2.2"}};
    }
    void TearDown() override {
        HostCacheFree();
        // Unlinked before the clock is destroyed, so g_now never writes to a freed clock.
        g_now.clock = nullptr;
        clock_.reset();
        HostCacheSetResolver(nullptr);
    }
    std::unique_ptr<ScopedClockForTesting> clock_;
};

TEST_F(HostCacheTest, FreshForTwoDaysThenResolvedAgainAndReplaced) {
    std::string a;
    ASSERT_TRUE(ResolveHostCached("node.test", a));
    EXPECT_EQ(a, "192.0.2.1");
    g_answers["node.test"] = "192.0.2.9";
    // Age 172799 s: still fresh, so no lookup.
    g_now += 172799;
    ASSERT_TRUE(ResolveHostCached("node.test", a));
    EXPECT_EQ(a, "192.0.2.1");
    EXPECT_EQ(g_lookups, 1);
    g_now += 1;  // exactly 172800 s old: stale
    ASSERT_TRUE(ResolveHostCached("node.test", a));
    EXPECT_EQ(a, "192.0.2.9");
    EXPECT_EQ(g_lookups, 2);
    // The stale entry was replaced, so the new answer is served from the cache.
    sockaddr_in sa{};
    ASSERT_TRUE(ResolveSockAddr(sa, "node.test", 443));
    EXPECT_EQ(g_lookups, 2);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("192.0.2.9"));
    EXPECT_EQ(ntohs(sa.sin_port), 443);
}

TEST_F(HostCacheTest, FailuresAreNotCachedAndCaseMatters) {
    std::string a;
    // Two misses make two lookups.
    EXPECT_FALSE(ResolveHostCached("missing.test", a));
    EXPECT_FALSE(ResolveHostCached("missing.test", a));
    EXPECT_EQ(g_lookups, 2);
    EXPECT_FALSE(HostCacheContains("missing.test"));
    ASSERT_TRUE(ResolveHostCached("node.test", a));
    ASSERT_TRUE(ResolveHostCached("NODE.test", a));
    EXPECT_EQ(a, "192.0.2.2");
    EXPECT_TRUE(HostCacheContains("node.test"));
    EXPECT_TRUE(HostCacheContains("NODE.test"));
}

TEST_F(HostCacheTest, DottedAddressNeverTouchesResolverOrCache) {
    sockaddr_in sa{};
    ASSERT_TRUE(ResolveSockAddr(sa, "192.168.1.10", 80));
    EXPECT_EQ(sa.sin_family, AF_INET);
    EXPECT_EQ(sa.sin_addr.s_addr, inet_addr("192.168.1.10"));
    EXPECT_EQ(g_lookups, 0);
    EXPECT_FALSE(HostCacheContains("192.168.1.10"));
    EXPECT_FALSE(ResolveSockAddr(sa, "", 80));
}

TEST_F(HostCacheTest, PutReplacesAndGetHonoursAge) {
    HostCachePut("h", "10.0.0.1");
    HostCachePut("h", "10.0.0.2");
    std::string a = "untouched";
    ASSERT_TRUE(HostCacheGet("h", a));
    EXPECT_EQ(a, "10.0.0.2");
    // At age 172800 s, Get refuses and leaves its output alone, yet the stale entry stays in the
    // cache.
    g_now += 172800;
    a = "untouched";
    EXPECT_FALSE(HostCacheGet("h", a));
    EXPECT_EQ(a, "untouched");
    EXPECT_TRUE(HostCacheContains("h"));
}

}  // namespace
