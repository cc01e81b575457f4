/*
 * Checks CSpeedAnalytics, which counts bytes in two buckets that alternate by second and reports
 * their mean, and CNodeInfo, covering byte totals under contention, the defaults of each
 * constructor and the address used to connect. Also checks the tables that map a proxy type number
 * to its wide name, its long and short narrow names, and its label.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "node/NodeInfo.h"
#include "node/ProxyTypes.h"

namespace {

// Exposes the meter's buckets so the test can read each one directly.
class TestMeter : public CSpeedAnalytics {
public:
    uint32_t Bucket(int i) const { return buckets[i].load(); }
};

TEST(SpeedAnalytics, BucketsFollowTheClock) {
    TestMeter m;
    m.AddBytesAt(100, 1000);
    m.AddBytesAt(50, 1000);  // same second, same bucket
    EXPECT_EQ(m.Bucket(0), 150u);
    // In the expectations, even seconds use bucket 0 and odd seconds bucket 1: 1000 maps to 0 and
    // 1001 to 1.
    m.AddBytesAt(30, 1001);  // next second clears and fills the other
    EXPECT_EQ(m.Bucket(1), 30u);
    // (150 + 30) / 2 = 90.
    EXPECT_EQ(m.GetRateAt(1001), 90u);  // mean of the two non-zero buckets
    m.AddBytesAt(1000, 1001);
    // Without the cache, (150 + 1030) / 2 = 590 would be reported.
    EXPECT_EQ(m.GetRateAt(1001), 90u);  // cached within the second
    m.AddBytesAt(10, 1002);             // one second on: bucket 0 restarts
    EXPECT_EQ(m.Bucket(0), 10u);
    // Second 1002 is only one second after 1001, so bucket 1 keeps 30 + 1000.
    EXPECT_EQ(m.Bucket(1), 1030u);
    m.AddBytesAt(7, 1005);  // idle > 2 s: both cleared
    EXPECT_EQ(m.Bucket(0), 0u);
    EXPECT_EQ(m.Bucket(1), 7u);
    EXPECT_EQ(m.GetRateAt(1005), 7u);
    // 900 is even, so bucket 0 takes the 5 bytes and the odd bucket is cleared as after idleness.
    m.AddBytesAt(5, 900);  // clock went back: treated as idle
    EXPECT_EQ(m.Bucket(0), 5u);
    EXPECT_EQ(m.Bucket(1), 0u);
}

TEST(SpeedAnalytics, EmptyMeterFormatsZero) {
    CSpeedAnalytics m;
    std::wstring text;
    m.FormatRate(text);
    EXPECT_EQ(text, L"0 B/s");
    TestMeter k;
    k.AddBytesAt(12800, 77);
    // One filled bucket, read the next second, reports its bytes unchanged.
    EXPECT_EQ(k.GetRateAt(78), 12800u);
}

TEST(NodeInfo, TotalsAreUnsignedAndLoseNothingUnderContention) {
    CNodeInfo n;
    n.AddSentBytes(0);
    n.AddReceivedBytes(0);
    EXPECT_EQ(n.sentBytes.load(), 0.0);
    n.AddSentBytes(0x80000001u);
    // 0x80000001 equals 2147483649; a signed 32-bit count would have wrapped negative.
    EXPECT_EQ(n.sentBytes.load(), 2147483649.0);

    CNodeInfo shared;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100000; ++i) {
                shared.AddReceivedBytes(3);
                // AddBytes contends at the same time, but only the received total is checked: 8 ×
                // 100000 × 3 = 2400000.
                shared.AddBytes(3);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(shared.receivedBytes.load(), 8.0 * 100000 * 3);
}

TEST(NodeInfo, ConstructionDefaultsAndAddress) {
    CNodeInfo byDefault, byId(42);
    EXPECT_EQ(byDefault.type, 5);
    EXPECT_EQ(byDefault.lastTestResult.load(), -1);
    EXPECT_EQ(byId.id, 42);
    EXPECT_EQ(byId.status, -1);

    CNodeDescription d;
    d.type = 6;
    d.host = "example.test";
    d.port = 8388;
    d.method = "aes-256-cfb";
    d.status = 1;
    CNodeInfo fromDescription(d);
    // Built from a description, the last test result starts at 0, whereas the default
    // constructor's starts at -1.
    EXPECT_EQ(fromDescription.lastTestResult.load(), 0);
    EXPECT_EQ(fromDescription.method, "aes-256-cfb");
    EXPECT_FALSE(fromDescription.IsFromService());
    EXPECT_EQ(fromDescription.GetConnectAddress(), "example.test");
    // Once a resolved address is set, it takes precedence over host for connecting.
    fromDescription.SetResolvedAddress("192.0.2.7");
    EXPECT_EQ(fromDescription.GetConnectAddress(), "192.0.2.7");
    fromDescription.source = 2;
    EXPECT_TRUE(fromDescription.IsFromService());
}

TEST(ProxyTypes, NamesAndLabels) {
    struct Case {
        int type;
        const wchar_t* wide;
        const char* longName;
        const char* shortCode;
        const char* label;
    };
    // Type 6 has a wide name that differs from its narrow "SR", and unknown type 9 must yield
    // exactly these strings.
    const Case cases[] = {
        {3, L"HTTP", "HTTP", "HTTP", "HTTP"},     {4, L"SOCKS 4/4a", "SOCKS 4/4a", "S4", "S4"},
        {5, L"SOCKS 5", "SOCKS 5", "S5", "S5"},   {6, L"SHADOWSOCKS", "SR", "SR", "SR"},
        {9, L"Unkown Type", "N/A", "N/A", "N/A"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        EXPECT_STREQ(GetProxyTypeNameW(c.type), c.wide);
        EXPECT_STREQ(GetProxyTypeNameA(c.type, 0), c.longName);
        EXPECT_STREQ(GetProxyTypeNameA(c.type, 1), c.shortCode);
        CNodeInfo n;
        n.type = c.type;
        std::string label;
        n.GetTypeLabel(label);
        EXPECT_EQ(label, c.label);
    }
}

}  // namespace
