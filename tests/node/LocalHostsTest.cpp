// Local hosts in a network namespace of the test's own, where a veth device
// holds 192.168.1.5/24 and 10.0.0.7/8 (the dummy link type may be missing
// from the kernel), and the catalogue behind the relay's start and stop.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "catalogue/RelayCatalogue.h"
#include "catalogue/SSRSubscriptions.h"
#include "node/LocalHosts.h"
#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "relay/testers/S45ClientTesting.h"
#include "tests/support/HttpResponder.h"
#include "tests/support/IpTool.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/udpgw/PeerFixtures.h"

namespace {

// Each test runs in the process's private network namespace, where SetUp adds veth lkv0 with two
// addresses and makes a fresh temporary folder with a config/ subfolder; TearDown deletes that
// folder and everything under it.
class LocalHosts : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnterPrivateNetwork());
        // Idempotent within the process: the namespace is the process's own.
        Ip("link add lkv0 type veth peer name lkv1");
        // The adds are not asserted because a later test in the same process meets the link and
        // addresses already there, and the repeated add fails; only bringing the link up must
        // succeed.
        Ip("addr add 192.168.1.5/24 dev lkv0");
        Ip("addr add 10.0.0.7/8 dev lkv0");
        ASSERT_TRUE(Ip("link set lkv0 up"));
        // mkdtemp overwrites the XXXXXX in place, so tmpl then holds the folder's actual name.
        char tmpl[] = "/tmp/lk-local-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        folder = tmpl;
        ASSERT_EQ(mkdir((folder + "/config").c_str(), 0700), 0);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    // A missing file reads as an empty string, so a failed find below shows the whole (empty)
    // text.
    std::string Read(const std::string& name) const {
        std::stringstream s;
        s << std::ifstream(folder + "/config/" + name).rdbuf();
        return s.str();
    }
    // Widens byte by byte, which keeps the path intact only for ASCII names such as the mkdtemp
    // template.
    std::wstring WideFolder() const { return std::wstring(folder.begin(), folder.end()); }

    std::string folder;
};

TEST_F(LocalHosts, RecordAndChecks) {
    EXPECT_TRUE(IsLocalHost("localhost"));
    EXPECT_FALSE(IsLocalHost("192.168.1.200"));  // nothing recorded yet
    ASSERT_EQ(WriteLocalHostIni(WideFolder()), 1);
    std::string ini = Read("localhost.ini");
    EXPECT_NE(ini.find("iplist=192.168.1.5,10.0.0.7\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("dummyip=240\n"), std::string::npos) << ini;
    char name[256] = {0};
    // Reading at most sizeof name - 1 bytes keeps the zero filled in by the initializer as a
    // terminator, even when the name is cut short.
    gethostname(name, sizeof name - 1);
    EXPECT_NE(ini.find(std::string("hostname=") + name + "\n"), std::string::npos) << ini;

    struct Case {
        const char* host;
        bool local;
    } cases[] = {
        {nullptr, true},      {"LOCALHOST", true},        {"LocalHost", true},
        {name, true},         {"127.8.9.10", true},       {"192.168.1.200", true},
        {"10.0.0.99", true},  {"10.0.1.7", false},        {"192.168.2.5", false},
        {"128.0.0.1", false}, {"255.255.255.255", false}, {"example.org", false},
        {"", false},          {"1.2.3.4x", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsLocalHost(c.host), c.local) << (c.host ? c.host : "(null)");
        // The wide variant must agree on every case; the null case passes nullptr rather than an
        // empty wide string.
        std::wstring wide = c.host ? Utf8ToWideString(c.host) : L"";
        EXPECT_EQ(IsLocalHostW(c.host ? wide.c_str() : nullptr), c.local) << (c.host ? c.host : "(null)");
    }

    // Only addresses outside 10/8: dummyip goes back to "10".
    ASSERT_TRUE(Ip("addr del 10.0.0.7/8 dev lkv0"));
    ASSERT_EQ(WriteLocalHostIni(WideFolder()), 1);
    ini = Read("localhost.ini");
    EXPECT_NE(ini.find("iplist=192.168.1.5\n"), std::string::npos) << ini;
    EXPECT_NE(ini.find("dummyip=10\n"), std::string::npos) << ini;
    EXPECT_FALSE(IsLocalHost("10.0.0.99"));

    // A folder without config/: the facts are recorded, the file is not.
    EXPECT_EQ(WriteLocalHostIni(L"/nonexistent-folder"), 0);
    EXPECT_TRUE(IsLocalHost("192.168.1.9"));
}

TEST_F(LocalHosts, TestUrlAsksOnlyThroughALocalNode) {
    // The node's address sits on the loopback device, so it is not among the
    // recorded addresses but lies in the /24 of 192.168.1.5.
    ASSERT_TRUE(Ip("addr add 192.168.1.200/32 dev lo"));
    ASSERT_EQ(WriteLocalHostIni(WideFolder()), 1);
    CRelayCatalogue catalogue;
    RelaySetCatalogue(&catalogue);
    int port = 0;
    peers::Child socks;
    ASSERT_TRUE(peers::StartOnFreePort(port, socks, [](int p) {
        return peers::Child({"/usr/bin/microsocks", "-i", "0.0.0.0", "-p", std::to_string(p)});
    }));
    HttpResponder ipService("HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n10.20.30.40");
    std::wstring url = Utf8ToWideString(ipService.Url());

    struct Case {
        const char* host;
        int result;
        const char* address;
    } cases[] = {{"192.168.1.200", 1, "10.20.30.40"}, {"192.168.2.5", 0, ""}};
    for (const Case& c : cases) {
        CNodeInfo node;
        node.type = kNodeSocks5;
        node.host = c.host;
        node.port = uint16_t(port);
        CS45ClientTesting tester(nullptr, nullptr, 1);
        std::string address;
        EXPECT_EQ(tester.TestUrl(&node, url, address), c.result) << c.host;
        EXPECT_EQ(address, c.address);
        // The local node is connected to once and answers (result 1); the other is refused before
        // any connection, so its count stays 0.
        EXPECT_EQ(node.connectAttempts.load(), c.result) << "a node that is not local is not asked";
    }
    RelaySetCatalogue(nullptr);
}

TEST_F(LocalHosts, RelayInitAndStopCallTheCatalogue) {
    std::ofstream(folder + "/config/ssrsubscriptions.ini")
        << "[basic]\ngroupname1=g\nurl1=http://sub.example\nrecently_updated1=0\n";
    CRelayCatalogue catalogue;
    RelaySetCatalogue(&catalogue);
    RelayInit(WideFolder());
    EXPECT_NE(Read("localhost.ini").find("iplist=192.168.1.5,10.0.0.7\n"), std::string::npos);
    EXPECT_TRUE(IsLocalHost("192.168.1.77"));
    ASSERT_EQ(GetSSRSubscriptions().size(), 1u);
    EXPECT_EQ(GetSSRSubscriptions()[0].groupName, L"g");

    // With the file gone, finding the URL afterwards shows that RelayStop wrote the subscriptions
    // back from memory.
    unlink((folder + "/config/ssrsubscriptions.ini").c_str());
    RelayStop();
    std::string saved = Read("ssrsubscriptions.ini");
    EXPECT_NE(saved.find("url1=http://sub.example\n"), std::string::npos) << saved;
    RelaySetCatalogue(nullptr);
    // Emptied so later tests do not start with this test's subscription loaded.
    ClearSSRSubscriptions();
}

}  // namespace
