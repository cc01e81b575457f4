#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <map>

#include "relay/HostCache.h"

namespace {

time_t g_now = 1000000;
int g_lookups = 0;
std::map<std::string, std::string> g_answers;

time_t FakeClock() { return g_now; }

bool FakeResolver(const char* host, in_addr* out) {
    ++g_lookups;
    auto it = g_answers.find(host);
    if (it == g_answers.end()) return false;
    return inet_pton(AF_INET, it->second.c_str(), out) == 1;
}

class HostCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        HostCacheFree();
        HostCacheSetClock(&FakeClock);
        HostCacheSetResolver(&FakeResolver);
        g_now = 1000000;
        g_lookups = 0;
        g_answers = {{"node.test", "192.0.2.1"}, {"NODE.test", "192.0.2.2"}};
    }
    void TearDown() override {
        HostCacheFree();
        HostCacheSetClock(nullptr);
        HostCacheSetResolver(nullptr);
    }
};

TEST_F(HostCacheTest, FreshForTwoDaysThenResolvedAgainAndReplaced) {
    std::string a;
    ASSERT_TRUE(ResolveHostCached("node.test", a));
    EXPECT_EQ(a, "192.0.2.1");
    g_answers["node.test"] = "192.0.2.9";
    g_now += 172799;
    ASSERT_TRUE(ResolveHostCached("node.test", a));
    EXPECT_EQ(a, "192.0.2.1");
    EXPECT_EQ(g_lookups, 1);
    g_now += 1;                                   // exactly 172800 s old: stale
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
    g_now += 172800;
    a = "untouched";
    EXPECT_FALSE(HostCacheGet("h", a));
    EXPECT_EQ(a, "untouched");
    EXPECT_TRUE(HostCacheContains("h"));
}

}  // namespace
