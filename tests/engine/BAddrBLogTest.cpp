// Address records and the engine log.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>

#include "EngineTestSupport.h"
#include "engine/system/BAddr.h"

using enginetest::LogCapture;

namespace {

TEST(BAddrTest, ParseAcceptsAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
        const char* printed;
    } cases[] = {
        {"127.0.0.1:7300", true, "127.0.0.1:7300"},
        {"[::1]:53", true, "0:0:0:0:0:0:0:1:53"},
        {"[2001:db8::a]:65535", true, "2001:db8:0:0:0:0:0:a:65535"},
        {"127.0.0.1", false, nullptr},
        {"127.0.0.1:", false, nullptr},
        {"127.0.0.1:65536", false, nullptr},
        {"127.0.0.1:123456", false, nullptr},
        {"127.0.0.1:12a", false, nullptr},
        {"[::1]53", false, nullptr},
        {"[::1:53", false, nullptr},
        {"", false, nullptr},
    };
    // The parser needs an address, a colon and a decimal port no higher than 65535; an IPv6
    // address must be bracketed with the colon right after the bracket, and empty input is
    // refused.
    for (const Case& c : cases) {
        BAddr a;
        // BAddr_Parse2 returns 1 on success; each refused text must give another value.
        EXPECT_EQ(c.ok, BAddr_Parse2(c.text, &a) == 1) << c.text;
        if (c.ok) {
            char out[BADDR_MAX_PRINT_LEN];
            BAddr_Print(&a, out);
            // IPv6 prints as eight uncompressed hex groups without brackets, the port after a
            // final colon.
            EXPECT_STREQ(c.printed, out) << c.text;
        }
    }
    std::string long_host(200, 'a');
    BAddr a;
    // A 200-character host with a valid port is still refused.
    EXPECT_FALSE(BAddr_Parse2((long_host + ":80").c_str(), &a));
}

TEST(BAddrTest, CompareOrderAndPrint) {
    BAddr a, b, c, six, none;
    ASSERT_TRUE(BAddr_Parse2("10.0.0.2:80", &a));
    ASSERT_TRUE(BAddr_Parse2("10.0.0.10:80", &b));
    ASSERT_TRUE(BAddr_Parse2("10.0.0.2:443", &c));
    ASSERT_TRUE(BAddr_Parse2("[::]:1", &six));
    BAddr_InitNone(&none);
    EXPECT_EQ(-1, BAddr_CompareOrder(&a, &b));
    EXPECT_EQ(1, BAddr_CompareOrder(&b, &a));
    // With equal addresses the port decides: 80 before 443.
    EXPECT_EQ(-1, BAddr_CompareOrder(&a, &c));
    // The IPv4 address sorts before the IPv6 one.
    EXPECT_EQ(-1, BAddr_CompareOrder(&b, &six));
    EXPECT_EQ(0, BAddr_CompareOrder(&a, &a));

    char out[BADDR_MAX_PRINT_LEN];
    // An address set by BAddr_InitNone prints as "(none)".
    BAddr_Print(&none, out);
    EXPECT_STREQ("(none)", out);

    BIPAddr ip;
    ASSERT_TRUE(BIPAddr_Resolve("10.1.2.3", &ip));
    BIPAddr_Print(&ip, out);
    EXPECT_STREQ("10.1.2.3", out);
    // BIPAddr_Resolve takes an IPv6 literal in brackets, with no port.
    ASSERT_TRUE(BIPAddr_Resolve("[fe80::1]", &ip));
    BIPAddr_Print(&ip, out);
    EXPECT_STREQ("fe80:0:0:0:0:0:0:1", out);
}

TEST(BLogTest, LongLinesAreCutAndDebugLinesAreNotFormatted) {
    LogCapture log;
    std::string huge(5000, 'x');
    BLog_LogToChannel(BLOG_CHANNEL_BReactor, BLOG_ERROR, "%s", huge.c_str());
    auto lines = log.Lines();
    ASSERT_EQ(1u, lines.size());
    // A 5000-character line is cut to 2047 characters and still comes out as one line.
    EXPECT_EQ(2047u, lines[0].text.size());

    BLog_SetChannelLoglevel(BLOG_CHANNEL_BTap, BLOG_INFO);
    BLog_LogToChannel(BLOG_CHANNEL_BTap, BLOG_DEBUG, "%s", "not shown");
    // Below the channel's level nothing is written: the line count stays at one.
    EXPECT_EQ(1u, log.Lines().size());
    EXPECT_FALSE(BLog_WouldLog(BLOG_CHANNEL_BTap, BLOG_DEBUG));

    // The callback runs before the message is formatted, so its text comes first on the line.
    BLog_LogViaFunc([](void*) { BLog_Append("[%s] ", "prefix"); }, nullptr, BLOG_CHANNEL_tun2socks,
                    BLOG_ERROR, "%s failed", "tcp_new");
    EXPECT_TRUE(log.Has("[prefix] tcp_new failed"));
}

TEST(BLogTest, LoggingAfterFreeIsSafe) {
    BLog_Init();
    BLog_Free();
    // A late clean-up line after the log was freed still finds its lock.
    BLog_LogToChannel(BLOG_CHANNEL_BReactor, BLOG_ERROR, "late line");
    BLog_Init();
    BLog_Free();
}

TEST(BLogTest, DefaultChannelLevels) {
    BLog_Init();
    // BReactor logs from NOTICE up by default, while UdpGwClient also logs INFO.
    EXPECT_TRUE(BLog_WouldLog(BLOG_CHANNEL_BReactor, BLOG_NOTICE));
    EXPECT_FALSE(BLog_WouldLog(BLOG_CHANNEL_BReactor, BLOG_INFO));
    EXPECT_TRUE(BLog_WouldLog(BLOG_CHANNEL_UdpGwClient, BLOG_INFO));
    EXPECT_STREQ("SocksUdpGwClient", BLog_ChannelName(BLOG_CHANNEL_SocksUdpGwClient));
    BLog_Free();
}

}  // namespace
