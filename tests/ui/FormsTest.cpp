// The dialogs' logic against the real managers in a temporary program
// folder, with host names answered by the relay's resolver seam.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>

#include "UiTestSupport.h"
#include "catalogue/NodeMgr.h"
#include "catalogue/SSRSubscriptions.h"
#include "catalogue/node/NodeInfo.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/DNSManager.h"
#include "platform/MessageBoxSink.h"
#include "platform/XdgAutostart.h"
#include "relay/HostCache.h"
#include "ui/NodeForm.h"
#include "ui/NodeTestLayout.h"
#include "ui/RouteForm.h"
#include "ui/SettingsForm.h"
#include "ui/SmallDialogTexts.h"
#include "ui/SubscriptionRows.h"

namespace {

bool FakeResolver(const char* host, in_addr* out) {
    static const std::map<std::string, std::string> names = {
        {"route.example", "203.0.113.7"}, {"loop.example", "127.0.0.2"}, {"node.example", "198.51.100.1"}};
    auto it = names.find(host);
    return it != names.end() && inet_pton(AF_INET, it->second.c_str(), out) == 1;
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class FormsTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = MakeTempFolder();
        mkdir((folder_ + "/config").c_str(), 0755);
        SetAppFolder(Utf8ToWideString(std::string_view(folder_)));
        HostCacheFree();
        HostCacheSetResolver(FakeResolver);
    }
    void TearDown() override {
        HostCacheSetResolver(nullptr);
        HostCacheFree();
        CNodeMgr::DestroyInstance();
        CAdditionalRouteMgr::DestroyInstance();
        CDNSManager::DestroyInstance();
        ClearSSRSubscriptions();
        RemoveTree(folder_);
    }
    std::string RouteFile() const { return folder_ + "/config/additionalroute.ini"; }
    std::string folder_;
};

NodeFormInput GoodSS() {
    NodeFormInput in;
    in.type = 6;
    in.server = L"ss.example";
    in.portText = L"8388";
    in.password = L"pässword";
    in.remarks = L"Tokyo";
    in.method = L"aes-256-gcm";
    in.protocol = L"auth_aes128_md5";
    in.obfs = L"http_simple";
    in.protocolParam = L"32:abc";
    in.obfsParam = L"cdn.example";
    in.countryIndex = 4;
    return in;
}

TEST_F(FormsTest, SaveRefusesBadFieldsInOrderAndAddsNothing) {
    struct Case {
        const char* what;
        void (*edit)(NodeFormInput&);
        const char* message;
    } cases[] = {
        {"HTTP row", [](NodeFormInput& in) { in.type = SocksTypeForRow(0); }, "HTTP protocol is not supported yet."},
        {"no type row", [](NodeFormInput& in) { in.type = -1; }, "Select a proxy type please."},
        {"empty server", [](NodeFormInput& in) { in.server = L"  "; }, "Input server IP please."},
        {"port abc", [](NodeFormInput& in) { in.portText = L"abc"; }, "Enter an integer."},
        {"port 70000", [](NodeFormInput& in) { in.portText = L"70000"; }, "Enter an integer between 0 and 65535."},
        {"port 0", [](NodeFormInput& in) { in.portText = L"0"; }, "Port must be in 0-65535."},
        {"empty password", [](NodeFormInput& in) { in.password.clear(); }, "Input SS server password please."},
        {"IPv6 route", [](NodeFormInput& in) { in.route = L"fe80::1"; },
         "An invalid IP was entered in the additional route form"},
        {"unknown route name", [](NodeFormInput& in) { in.route = L"nowhere.example"; },
         "Unable to resolve the additional route domain name you entered"},
        // The port is checked before anything else, as the data exchange ran first.
        {"port before type", [](NodeFormInput& in) { in.type = 3, in.portText = L"x"; }, "Enter an integer."},
    };
    for (const Case& c : cases) {
        NodeFormInput in = GoodSS();
        c.edit(in);
        EXPECT_EQ(CheckNodeForm(in).message, c.message) << c.what;
    }
    // A SOCKS node needs no password.
    NodeFormInput socks = GoodSS();
    socks.type = 4;
    socks.password.clear();
    EXPECT_EQ(CheckNodeForm(socks).message, "");
    EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(), 0u);
    EXPECT_FALSE(std::ifstream(RouteFile()).good());
}

TEST_F(FormsTest, GoodSSNodeIsStoredFieldByFieldWithItsRoute) {
    NodeFormInput in = GoodSS();
    in.route = L"  route.example ";
    in.group = L"  ";
    NodeFormCheck check = CheckNodeForm(in);
    ASSERT_EQ(check.message, "");
    int id = CommitNodeForm(check.description, -1);
    ASSERT_GE(id, 0);
    CNodeDescription d = CNodeMgr::GetInstance()->FindNode(id)->GetSettings();
    EXPECT_EQ(d.type, 6);
    EXPECT_EQ(d.host, "ss.example");
    EXPECT_EQ(d.port, 8388);
    EXPECT_EQ(d.user, "");
    EXPECT_EQ(d.password, "pässword");
    EXPECT_EQ(d.method, "aes-256-gcm");
    EXPECT_EQ(d.remarks, "Tokyo");
    EXPECT_EQ(d.countryIndex, 4);
    EXPECT_EQ(d.routeAddress, "203.0.113.7");
    EXPECT_EQ(d.protocol, "auth_aes128_md5");
    EXPECT_EQ(d.obfs, "http_simple");
    EXPECT_EQ(d.protocolParam, "32:abc");
    EXPECT_EQ(d.obfsParam, "cdn.example");
    EXPECT_EQ(d.group, "Default Group");
    EXPECT_EQ(d.udpPort, 0);
    std::string ini = ReadAll(RouteFile());
    EXPECT_NE(ini.find("ip1=203.0.113.7"), std::string::npos) << ini;
    EXPECT_NE(ini.find("action1=0"), std::string::npos) << ini;
}

TEST_F(FormsTest, EditingKeepsTheIdAndSocksClearsTheSSFields) {
    NodeFormInput in = GoodSS();
    int id = CommitNodeForm(CheckNodeForm(in).description, -1);
    NodeFormInput socks = GoodSS();
    socks.type = SocksTypeForRow(1);
    socks.user = L"bob";
    socks.group = L"HK";
    NodeFormCheck check = CheckNodeForm(socks);
    ASSERT_EQ(check.message, "");
    EXPECT_EQ(CommitNodeForm(check.description, id), id);
    CNodeDescription d = CNodeMgr::GetInstance()->FindNode(id)->GetSettings();
    EXPECT_EQ(d.type, 4);
    EXPECT_EQ(d.user, "bob");
    EXPECT_EQ(d.method, "");
    EXPECT_EQ(d.protocol, "");
    EXPECT_EQ(d.obfs, "");
    EXPECT_EQ(d.protocolParam, "");
    EXPECT_EQ(d.obfsParam, "");
    EXPECT_EQ(d.group, "HK");
    // An unknown protocol read back as no selection is stored empty.
    NodeFormInput unknown = GoodSS();
    unknown.protocol.clear();
    EXPECT_EQ(CommitNodeForm(CheckNodeForm(unknown).description, id), id);
    EXPECT_EQ(CNodeMgr::GetInstance()->FindNode(id)->GetSettings().protocol, "");
    // A refused add gives -1.
    CNodeDescription empty;
    EXPECT_EQ(CommitNodeForm(empty, -1), -1);
}

TEST_F(FormsTest, TypeRowsGroupsAndLookupStarts) {
    EXPECT_EQ(SocksTypeForRow(0), 3);
    EXPECT_EQ(SocksTypeForRow(1), 4);
    EXPECT_EQ(SocksTypeForRow(7), 5);
    EXPECT_EQ(SocksRowForType(3), 0);
    EXPECT_EQ(SocksRowForType(4), 1);
    EXPECT_EQ(SocksRowForType(6), 2);

    for (const char* group : {"HK", "", "Default Group", "Ärger", "HK"}) {
        CNodeDescription d;
        d.host = "h";
        d.port = 1;
        d.group = group;
        CNodeMgr::GetInstance()->AddNode(0, d);
    }
    std::vector<std::wstring> expected = {L"Default Group", L"HK", L"Ärger"};
    EXPECT_EQ(CollectGroupNames(), expected);

    EXPECT_FALSE(ShouldLookUpOnLeave(L"LOCALHOST"));
    EXPECT_FALSE(ShouldLookUpOnLeave(L"localhost"));
    EXPECT_FALSE(ShouldLookUpOnLeave(L"127.0.0.1"));
    EXPECT_FALSE(ShouldLookUpOnLeave(L"  "));
    EXPECT_TRUE(ShouldLookUpOnLeave(L"node.example"));
    EXPECT_FALSE(CanStartLookup(L"fe80::1"));
    EXPECT_TRUE(CanStartLookup(L"1.2.3.4"));
}

TEST_F(FormsTest, LinksAreSplitAtSeparatorsAndNeverCut) {
    std::vector<std::string> two = {"ss://a", "ssr://b"};
    EXPECT_EQ(SplitBatchLinks(L"ss://a, ssr://b"), two);
    EXPECT_EQ(SplitBatchLinks(L"\r\n ss://a\r\n\r\n,,ssr://b  \r\n"), two);
    EXPECT_TRUE(SplitBatchLinks(L" \r\n ").empty());
    std::wstring longLink = L"ss://" + std::wstring(5000, L'x') + L"\r\n";
    EXPECT_EQ(PrepareSingleLink(longLink).size(), 5005u);
    EXPECT_EQ(PrepareSingleLink(L"ss://ä\r\n"), "ss://ä");
}

TEST_F(FormsTest, RouteAddChecksResolvesAndStores) {
    struct Case {
        const wchar_t* text;
        int action;
        const char* message;
    } checks[] = {
        {L"   ", 0, "IP Address can not be empty"},
        {L"fe80::1", 0, "Invalid IP address"},
        {L"127.0.0.1", 0, "You can not add a loopback IP address."},
        {L"10.0.0.1", -1, "Please select action"},
        {L" 10.0.0.1 ", 1, ""},
        {L"route.example", 0, ""},
    };
    for (const Case& c : checks) {
        std::string pending;
        EXPECT_EQ(CheckRouteInput(c.text, c.action, pending), c.message) << WideToUtf8String(c.text);
    }
    std::string pending;
    CheckRouteInput(L" 10.0.0.1 ", 1, pending);
    RouteResolution r = ResolveRouteEntry(pending);
    ASSERT_EQ(r.message, "");
    EXPECT_EQ(CommitRouteEntry(r.address, 1), "");
    EXPECT_EQ(RouteActionText(CAdditionalRouteMgr::GetInstance()->GetRoutes().at(L"10.0.0.1")), L"Proxify");
    EXPECT_EQ(RouteActionText(7), L"N/A");

    // A name is stored as its address; the second add finds it there.
    r = ResolveRouteEntry("route.example");
    EXPECT_EQ(r.address, "203.0.113.7");
    EXPECT_EQ(CommitRouteEntry(r.address, 0), "");
    EXPECT_EQ(CheckRouteInput(L"203.0.113.7", 0, pending), "This route already exists");
    EXPECT_EQ(CommitRouteEntry(ResolveRouteEntry("route.example").address, 0), "This route already exists");
    EXPECT_EQ(ResolveRouteEntry("nowhere.example").message, "Can not resolve your domain name.");
    EXPECT_EQ(ResolveRouteEntry("loop.example").message, "You can not add a loopback IP address.");
    std::string ini = ReadAll(RouteFile());
    EXPECT_NE(ini.find("10.0.0.1"), std::string::npos);
    EXPECT_NE(ini.find("203.0.113.7"), std::string::npos);
    EXPECT_EQ(ini.find("route.example"), std::string::npos);
}

}  // namespace
