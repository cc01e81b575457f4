// The dialogs' logic against the real managers in a temporary program
// folder, with host names answered by the relay's resolver seam.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <map>

#include "ProgramFolderTest.h"
#include "UiTestSupport.h"
#include "catalogue/NodeMgr.h"
#include "catalogue/SSRSubscriptions.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/DNSManager.h"
#include "netcontrol/UnboundController.h"
#include "node/NodeInfo.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/files/XdgAutostart.h"
#include "relay/HostCache.h"
#include "tests/support/FileText.h"
#include "ui/NodeForm.h"
#include "ui/NodeTestLayout.h"
#include "ui/RouteForm.h"
#include "ui/SettingsForm.h"
#include "ui/SmallDialogTexts.h"
#include "ui/SubscriptionRows.h"

namespace {

// Answers host lookups for the fixture from a fixed table: a listed name writes its IPv4 address
// into out and returns true, any other name (such as "nowhere.example") returns false, which is
// how the tests reach the "cannot resolve" messages.
bool FakeResolver(const char* host, in_addr* out) {
    // Built once on first call; names match exactly and case-sensitively.
    static const std::map<std::string, std::string> names = {
        {"route.example", "203.0.113.7"}, {"loop.example", "127.0.0.2"}, {"node.example", "198.51.100.1"}};
    auto it = names.find(host);
    return it != names.end() && inet_pton(AF_INET, it->second.c_str(), out) == 1;
}

// Each test runs against the real managers rooted in the temporary folder_ that ProgramFolderTest
// provides.
class FormsTest : public ProgramFolderTest {
protected:
    // Handing FakeResolver to the base makes every host lookup done by the form checks below go
    // through the table above.
    FormsTest() : ProgramFolderTest(FakeResolver) {}
    // Tests read or probe this file to see whether a route was written or not.
    std::string RouteFile() const { return folder_ + "/config/additionalroute.ini"; }
};

// A node input the checks accept, so each refusal case below changes one field and gets one
// message.
NodeFormInput GoodSS() {
    NodeFormInput in;
    in.type = 6;
    in.server = L"ss.example";
    in.portText = L"8388";
    // The non-ASCII password checks the wide-to-UTF-8 path: it is read back as "pässword" in the
    // stored description.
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

// Checks only, no commit: besides each message, the test expects no node to be added and no route
// file to be written, even for the route cases.
TEST_F(FormsTest, SaveRefusesBadFieldsInOrderAndAddsNothing) {
    // Each case pairs a label, a captureless lambda (so it converts to the function pointer) that
    // spoils the input, and the exact message expected.
    struct Case {
        const char* what;
        void (*edit)(NodeFormInput&);
        const char* message;
    } cases[] = {
        {"HTTP row", [](NodeFormInput& in) { in.type = SocksTypeForRow(0); },
         "HTTP protocol is not supported yet."},
        {"no type row", [](NodeFormInput& in) { in.type = -1; }, "Select a proxy type please."},
        {"empty server", [](NodeFormInput& in) { in.server = L"  "; }, "Input server IP please."},
        {"port abc", [](NodeFormInput& in) { in.portText = L"abc"; }, "Enter an integer."},
        {"port 70000", [](NodeFormInput& in) { in.portText = L"70000"; },
         "Enter an integer between 0 and 65535."},
        {"port 0", [](NodeFormInput& in) { in.portText = L"0"; }, "Port must be in 0-65535."},
        {"empty password", [](NodeFormInput& in) { in.password.clear(); },
         "Input SS server password please."},
        {"IPv6 route", [](NodeFormInput& in) { in.route = L"fe80::1"; },
         "An invalid IP was entered in the additional route form"},
        {"unknown route name", [](NodeFormInput& in) { in.route = L"nowhere.example"; },
         "Unable to resolve the additional route domain name you entered"},
        // The port is checked before anything else, as the data exchange ran first.
        {"port before type", [](NodeFormInput& in) { in.type = 3, in.portText = L"x"; }, "Enter an integer."},
    };
    // Every case starts from a fresh good input, so earlier edits never carry over.
    for (const Case& c : cases) {
        NodeFormInput in = GoodSS();
        c.edit(in);
        EXPECT_EQ(CheckNodeForm(in).message, c.message) << c.what;
    }
    // A SOCKS node needs no password.
    NodeFormInput socks = GoodSS();
    // Type 4 with an empty password passes, where the same input as type 6 gives the password
    // message.
    socks.type = 4;
    socks.password.clear();
    EXPECT_EQ(CheckNodeForm(socks).message, "");
    // CheckNodeForm passed here, yet the count stays 0 because only CommitNodeForm adds.
    EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(), 0u);
    // The route cases resolved or failed without creating the route file.
    EXPECT_FALSE(std::ifstream(RouteFile()).good());
}

TEST_F(FormsTest, GoodSSNodeIsStoredFieldByFieldWithItsRoute) {
    NodeFormInput in = GoodSS();
    in.route = L"  route.example ";
    // A group of only spaces is stored as "Default Group".
    in.group = L"  ";
    NodeFormCheck check = CheckNodeForm(in);
    ASSERT_EQ(check.message, "");
    // An id of -1 asks for a new node; a successful add returns its id, 0 or more.
    int id = CommitNodeForm(check.description, -1);
    ASSERT_GE(id, 0);
    CNodeDescription d = CNodeMgr::GetInstance()->FindNode(id)->GetSettings();
    EXPECT_EQ(d.type, 6);
    EXPECT_EQ(d.host, "ss.example");
    EXPECT_EQ(d.port, 8388);
    // GoodSS sets no user, so it reads back empty; udpPort likewise stays 0.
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
    std::string ini = ReadFileText(RouteFile());
    // The first route entry is written under the keys with suffix 1.
    EXPECT_NE(ini.find("ip1=203.0.113.7"), std::string::npos) << ini;
    EXPECT_NE(ini.find("action1=0"), std::string::npos) << ini;
}

TEST_F(FormsTest, EditingKeepsTheIdAndSocksClearsTheSSFields) {
    NodeFormInput in = GoodSS();
    int id = CommitNodeForm(CheckNodeForm(in).description, -1);
    NodeFormInput socks = GoodSS();
    // Row 1 maps to type 4, as the row test below confirms.
    socks.type = SocksTypeForRow(1);
    socks.user = L"bob";
    socks.group = L"HK";
    NodeFormCheck check = CheckNodeForm(socks);
    ASSERT_EQ(check.message, "");
    // Passing the existing id edits that node in place and returns the same id.
    EXPECT_EQ(CommitNodeForm(check.description, id), id);
    CNodeDescription d = CNodeMgr::GetInstance()->FindNode(id)->GetSettings();
    EXPECT_EQ(d.type, 4);
    EXPECT_EQ(d.user, "bob");
    // The input still carries GoodSS's method, protocol, obfs and parameters, yet type 4 stores
    // all of them empty.
    EXPECT_EQ(d.method, "");
    EXPECT_EQ(d.protocol, "");
    EXPECT_EQ(d.obfs, "");
    EXPECT_EQ(d.protocolParam, "");
    EXPECT_EQ(d.obfsParam, "");
    EXPECT_EQ(d.group, "HK");
    // An unknown protocol read back as no selection is stored empty.
    NodeFormInput unknown = GoodSS();
    // An empty protocol field is what the form reads when the combo has no selection.
    unknown.protocol.clear();
    EXPECT_EQ(CommitNodeForm(CheckNodeForm(unknown).description, id), id);
    EXPECT_EQ(CNodeMgr::GetInstance()->FindNode(id)->GetSettings().protocol, "");
    // A refused add gives -1.
    CNodeDescription empty;
    // A default description is refused, and -1 signals that.
    EXPECT_EQ(CommitNodeForm(empty, -1), -1);
}

TEST_F(FormsTest, TypeRowsGroupsAndLookupStarts) {
    // Row 7 gives 5 while type 6 maps back to row 2, so the two mappings are checked only at these
    // points and not as inverses.
    EXPECT_EQ(SocksTypeForRow(0), 3);
    EXPECT_EQ(SocksTypeForRow(1), 4);
    EXPECT_EQ(SocksTypeForRow(7), 5);
    EXPECT_EQ(SocksRowForType(3), 0);
    EXPECT_EQ(SocksRowForType(4), 1);
    EXPECT_EQ(SocksRowForType(6), 2);

    // Five nodes: one with an empty group and a second "HK", to show how empties and duplicates
    // are collected.
    for (const char* group : {"HK", "", "Default Group", "Ärger", "HK"}) {
        CNodeDescription d;
        d.host = "h";
        d.port = 1;
        d.group = group;
        CNodeMgr::GetInstance()->AddNode(0, d);
    }
    std::vector<std::wstring> expected = {L"Default Group", L"HK", L"Ärger"};
    // The empty group counts as "Default Group" and "HK" appears once; the order matches sorting
    // by wide character value ('D' < 'H' < 'Ä'), not the adding order, which began with "HK".
    EXPECT_EQ(CollectGroupNames(), expected);

    // No lookup when leaving the field for localhost in any case, the loopback literal or a blank
    // entry.
    EXPECT_FALSE(ShouldLookUpOnLeave(L"LOCALHOST"));
    EXPECT_FALSE(ShouldLookUpOnLeave(L"localhost"));
    EXPECT_FALSE(ShouldLookUpOnLeave(L"127.0.0.1"));
    EXPECT_FALSE(ShouldLookUpOnLeave(L"  "));
    EXPECT_TRUE(ShouldLookUpOnLeave(L"node.example"));
    // An IPv6 literal starts no lookup, an IPv4 literal does.
    EXPECT_FALSE(CanStartLookup(L"fe80::1"));
    EXPECT_TRUE(CanStartLookup(L"1.2.3.4"));
}

TEST_F(FormsTest, LinksAreSplitAtSeparatorsAndNeverCut) {
    std::vector<std::string> two = {"ss://a", "ssr://b"};
    // Commas, CR, LF and spaces all separate links, and empty pieces between repeated separators
    // are dropped.
    EXPECT_EQ(SplitBatchLinks(L"ss://a, ssr://b"), two);
    EXPECT_EQ(SplitBatchLinks(L"\r\n ss://a\r\n\r\n,,ssr://b  \r\n"), two);
    // Input of only separators gives no links at all.
    EXPECT_TRUE(SplitBatchLinks(L" \r\n ").empty());
    std::wstring longLink = L"ss://" + std::wstring(5000, L'x') + L"\r\n";
    EXPECT_EQ(PrepareSingleLink(longLink).size(), 5005u);
    // The result is UTF-8 in a std::string, with the non-ASCII character kept.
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
    // pending is the out parameter CheckRouteInput fills; a fresh one per case keeps cases apart.
    for (const Case& c : checks) {
        std::string pending;
        EXPECT_EQ(CheckRouteInput(c.text, c.action, pending), c.message) << WideToUtf8String(c.text);
    }
    std::string pending;
    // The trimmed address this check leaves in pending is what ResolveRouteEntry takes next.
    CheckRouteInput(L" 10.0.0.1 ", 1, pending);
    RouteResolution r = ResolveRouteEntry(pending);
    ASSERT_EQ(r.message, "");
    EXPECT_EQ(CommitRouteEntry(r.address, 1), "");
    // Routes are keyed by the wide address text; action 1 reads as "Proxify", and an action with
    // no text, such as 7, as "N/A".
    EXPECT_EQ(RouteActionText(CAdditionalRouteMgr::GetInstance()->GetRoutes().at(L"10.0.0.1")), L"Proxify");
    EXPECT_EQ(RouteActionText(7), L"N/A");

    // A name is stored as its address; the second add finds it there.
    r = ResolveRouteEntry("route.example");
    // The name passed the check unresolved; resolving it here gives the table's address.
    EXPECT_EQ(r.address, "203.0.113.7");
    EXPECT_EQ(CommitRouteEntry(r.address, 0), "");
    // Both the check and the commit find a duplicate by address, so a name whose address is stored
    // counts as that route.
    EXPECT_EQ(CheckRouteInput(L"203.0.113.7", 0, pending), "This route already exists");
    EXPECT_EQ(CommitRouteEntry(ResolveRouteEntry("route.example").address, 0), "This route already exists");
    // An unknown name and a name resolving to loopback are both refused at resolution.
    EXPECT_EQ(ResolveRouteEntry("nowhere.example").message, "Can not resolve your domain name.");
    EXPECT_EQ(ResolveRouteEntry("loop.example").message, "You can not add a loopback IP address.");
    std::string ini = ReadFileText(RouteFile());
    EXPECT_NE(ini.find("10.0.0.1"), std::string::npos);
    EXPECT_NE(ini.find("203.0.113.7"), std::string::npos);
    // Only addresses reach the file, never the name typed.
    EXPECT_EQ(ini.find("route.example"), std::string::npos);
}

TEST_F(FormsTest, SettingsPresetsViewsAndSaveChecks) {
    CDNSManager& dns = *CDNSManager::GetInstance();
    dns.SetDataPath(Utf8ToWideString(std::string_view(folder_)).c_str());
    // With a current DNS of 99 no preset rows are given, and a save then stops without a message.
    dns.CurrentDNS = 99;
    EXPECT_TRUE(SettingsPresetRows().empty());
    SettingsFormInput none;  // no row selected: Save stops without a word
    // A filled address is not enough: with no record selected nothing is saved.
    none.preferred[0] = 8;
    SettingsSaveResult r = SaveSettingsForm(none, {});
    EXPECT_FALSE(r.saved);
    EXPECT_EQ(r.message, "");

    dns.CurrentDNS = 0;
    std::vector<const DnsPresetRecord*> rows = SettingsPresetRows();
    ASSERT_GT(rows.size(), 2u);
    // With CurrentDNS 0 the current row is the first.
    EXPECT_EQ(SettingsCurrentPresetRow(rows), 0);
    PresetView smart = ViewForPreset(*rows[0]);
    EXPECT_TRUE(smart.smartDnsButtonVisible);
    EXPECT_FALSE(smart.proxyDnsEnabled);
    EXPECT_FALSE(smart.ipFieldsEnabled);
    EXPECT_EQ(smart.primary, L"127.0.0.1");
    EXPECT_EQ(smart.secondary, L"");
    PresetView own = ViewForPreset(*CDNSManager::FindPreset(1));
    EXPECT_TRUE(own.ipFieldsEnabled);
    EXPECT_TRUE(own.proxyDnsEnabled);
    EXPECT_EQ(own.recommendation, "");

    // The thread locale picks the row text: 2052 gives chineseName, 1033 englishName.
    SetThreadLocale(2052);
    EXPECT_EQ(SettingsPresetText(*rows[2]), rows[2]->chineseName);
    SetThreadLocale(1033);
    EXPECT_EQ(SettingsPresetText(*rows[2]), rows[2]->englishName);

    struct Case {
        int delay;
        const char* ip;
        const char* message;
    } cases[] = {
        {0, "8.8.8.8", "The delayed connect time can only be 1-300 seconds"},
        {301, "8.8.8.8", "The delayed connect time can only be 1-300 seconds"},
        {1, "0.0.0.0", "Primary DNS must be specific!"},
        {300, "", "Primary DNS must be specific!"},
    };
    for (const Case& c : cases) {
        SettingsFormInput in;
        in.record = CDNSManager::FindPreset(1);
        in.delay = c.delay;
        ParseIpFieldText(Utf8ToWideString(c.ip), in.preferred);
        EXPECT_EQ(SaveSettingsForm(in, {}).message, c.message) << c.delay << " " << c.ip;
    }
    // Refused saves write neither dns.ini nor config.ini.
    EXPECT_FALSE(std::ifstream(folder_ + "/config/dns.ini").good());
    EXPECT_FALSE(std::ifstream(folder_ + "/config/config.ini").good());
}

TEST_F(FormsTest, SettingsSaveWritesEverythingAndCancelStoresNothing) {
    CDNSManager& dns = *CDNSManager::GetInstance();
    dns.SetDataPath(Utf8ToWideString(std::string_view(folder_)).c_str());
    std::string autostart = folder_ + "/autostart";
    // Autostart entries go into the temporary folder; the test points it back to "" at the end.
    platform::SetAutostartFolder(autostart);
    CSettings& settings = CSettings::GetInstance();
    // Fresh network settings lack a TUN/TAP name, so Cancel gives its message until one is set.
    settings.network = NetworkSettings();
    EXPECT_EQ(SettingsCancelMessage(), "You must lelect a local connection and a TUN/TAP adapter.");
    settings.network.tap_connection_name = L"tun0";
    EXPECT_EQ(SettingsCancelMessage(), "");

    SettingsFormInput in;
    in.record = CDNSManager::FindPreset(1);
    ParseIpFieldText(L"9.9.9.9", in.preferred);
    ParseIpFieldText(L"0.1.2.3", in.alternate);  // first byte 0: stored empty
    in.delay = 1;
    in.startup = 1;
    in.autoConnect = 1;
    in.dontProxyUdp = 1;
    in.proxyDns = 0;
    // A service conf is written first so the save's callback, which deletes it, can be seen to
    // have run.
    CUnboundController& unbound = *CUnboundController::GetInstance();
    unbound.SetConfigDirectory(folder_);
    WriteFile(unbound.ServiceConfPath(), "server:\n");
    SettingsSaveResult r = SaveSettingsForm(in, [&] { unbound.DeleteServiceConf(); });
    EXPECT_TRUE(r.saved);
    EXPECT_FALSE(std::ifstream(unbound.ServiceConfPath()).good());
    // Preset 1 becomes current, and proxify DNS reads back 0 after saving with proxyDns 0.
    EXPECT_EQ(dns.CurrentDNS, 1);
    EXPECT_EQ(dns.GetProxifyCurrentDNS(), 0);
    std::string dnsIni = ReadFileText(folder_ + "/config/dns.ini");
    EXPECT_NE(dnsIni.find("9.9.9.9"), std::string::npos) << dnsIni;
    std::string config = ReadFileText(folder_ + "/config/config.ini");
    EXPECT_NE(config.find("DelayedConnect=1"), std::string::npos) << config;
    EXPECT_NE(config.find("startup=1"), std::string::npos);
    // startup 1 writes an autostart entry with an Exec line.
    std::string entry = ReadFileText(platform::AutostartEntryPath("Larkmoor"));
    EXPECT_NE(entry.find("Exec="), std::string::npos);

    // Turning startup off removes the entry, and a delay of 300, the upper bound, is accepted.
    in.startup = 0;
    in.delay = 300;
    EXPECT_TRUE(SaveSettingsForm(in, {}).saved);
    EXPECT_FALSE(std::ifstream(platform::AutostartEntryPath("Larkmoor")).good());
    // Global singletons are put back so later tests in the same process start from defaults.
    platform::SetAutostartFolder("");
    unbound.SetConfigDirectory(CUnboundController::kDefaultConfigDirectory);
    settings.network = NetworkSettings();
    settings.SetDefaults();
}

TEST_F(FormsTest, SubscriptionRowsAndEditState) {
    CSSRSubscription s;
    s.groupName = L"G";
    s.url = L"https://sub.example/a";
    s.frequency = 7;
    s.defaultParamsOfObfs = L"cdn";
    // Columns: group, URL, frequency 7 shown as "1 day", "-" when never updated, obfs parameters,
    // and an empty proxy column without a template.
    std::vector<std::wstring> row = SubscriptionRowTexts(s);
    std::vector<std::wstring> expected = {L"G", L"https://sub.example/a", L"1 day", L"-", L"cdn", L""};
    EXPECT_EQ(row, expected);
    s.templateServer = "p.example";
    s.templatePort = 1080;
    s.recentlyUpdated = 86400 * 365;
    row = SubscriptionRowTexts(s);
    EXPECT_EQ(row[5], L"p.example:1080");
    // A nonzero update time is shown as a 19-character text.
    EXPECT_EQ(row[3].size(), 19u);
    EXPECT_EQ(FrequencyText(0), L"Every time");
    EXPECT_EQ(FrequencyText(3), L"3 days");

    SubscriptionEditState edit;
    edit.params = L"cdn";
    // Text equal after trimming is no change; only different text sets changed.
    edit.OnParamsEdited(L" cdn ");
    EXPECT_FALSE(edit.changed);
    edit.OnParamsEdited(L"cdn2");
    EXPECT_TRUE(edit.changed);

    // Changing only the frequency keeps the proxy; removing it clears it.
    ASSERT_EQ(AddSSRSubscription(s.url, 1, L"cdn", nullptr), 1);
    CNodeDescription d;
    d.type = 5;
    d.host = "p.example";
    d.port = 1080;
    CNodeInfo proxy(d);
    // Updating with a node attaches p.example:1080 as the subscription's template proxy.
    ASSERT_TRUE(UpdateSSRSubscription(s.url, 1, L"cdn", &proxy));
    CSSRSubscription stored = GetSSRSubscriptions().at(0);
    SubscriptionEditState keep;
    keep.frequency = 2;
    keep.params = stored.defaultParamsOfObfs;
    keep.proxyHost = stored.templateServer;
    keep.proxyPort = stored.templatePort;
    // Only the frequency is touched, with the proxy fields copied from the stored subscription, so
    // applying keeps the template.
    keep.OnFrequencySelected();
    ApplySubscriptionEdit(stored, keep);
    CSSRSubscription after = GetSSRSubscriptions().at(0);
    EXPECT_EQ(after.frequency, 2);
    EXPECT_EQ(after.templateServer, "p.example");
    EXPECT_EQ(after.templatePort, 1080);
    // Removing the proxy and applying again leaves no template.
    keep.OnProxyRemoved();
    ApplySubscriptionEdit(after, keep);
    EXPECT_FALSE(GetSSRSubscriptions().at(0).HasTemplate());
}

TEST_F(FormsTest, PickerRowsCautionsTrafficAndPlacement) {
    CNodeDescription d;
    d.type = 5;
    d.group = "HK";
    d.remarks = "Tokyo";
    d.host = "1.2.3.4";
    d.port = 1080;
    // Rows read "[S5] group -> remarks"; without remarks host:port is shown, an empty group shows
    // "Default Group", and a 3000-character host is kept whole.
    EXPECT_EQ(PickerRowText(CNodeInfo(d)), L"[S5] HK -> Tokyo");
    d.remarks.clear();
    EXPECT_EQ(PickerRowText(CNodeInfo(d)), L"[S5] HK -> 1.2.3.4:1080");
    d.group.clear();
    d.host = std::string(3000, 'h');
    EXPECT_EQ(PickerRowText(CNodeInfo(d)).size(), std::wstring(L"[S5] Default Group -> :1080").size() + 3000);

    std::wstring cautions = CautionsText();
    // The text opens with its heading and a blank line, and the loop below checks every LF comes
    // right after a CR.
    EXPECT_EQ(cautions.rfind(L"Caution before starting this software\r\n\r\n", 0), 0u);
    EXPECT_EQ(cautions.find(L"\n"), cautions.find(L"\r\n") + 1);
    for (size_t i = cautions.find(L'\n'); i != std::wstring::npos; i = cautions.find(L'\n', i + 1))
        EXPECT_EQ(cautions[i - 1], L'\r');
    EXPECT_NE(cautions.find(L"willing to take all responsibilities."), std::wstring::npos);

    TrafficValues traffic;
    // Update returns whether a value changed: the first call with 0 B, 0 B/s and 0 connections
    // returns false, so a fresh TrafficValues already holds those, and only the new count 3
    // returns true.
    EXPECT_FALSE(traffic.Update(L"0 B", L"0 B/s", 0));
    EXPECT_TRUE(traffic.Update(L"0 B", L"0 B/s", 3));
    EXPECT_FALSE(traffic.Update(L"0 B", L"0 B/s", 3));
    std::wstring total, speed;
    unsigned connections = 0;
    EXPECT_FALSE(ReadTrafficValues(false, total, speed, connections));  // no current node
    d.host = "h";
    CNodeInfo* node = CNodeMgr::GetInstance()->AddNode(0, d);
    // With a current node and 5000 bytes each way counted, values are read, and the speed right
    // after is still "0 B/s".
    CNodeMgr::GetInstance()->SetCurrentNode(node);
    node->AddReceivedBytes(5000);
    node->AddBytes(5000);
    ASSERT_TRUE(ReadTrafficValues(false, total, speed, connections));
    EXPECT_EQ(speed, L"0 B/s");

    // Key 65 is select-all only with the flag set; key 66 never is.
    EXPECT_TRUE(IsSelectAllKey(65, true));
    EXPECT_FALSE(IsSelectAllKey(65, false));
    EXPECT_FALSE(IsSelectAllKey(66, true));

    // Screen width 1920: beside a window ending at 400, width 300 goes to 400..700; ending at
    // 1700, 1700+300 exceeds 1920, so it sits flush right at 1620..1920; ending at 1400, 1400+600
    // is 2000, so 1320..1920; ending at 1620, 300 fits exactly. Top follows the other window,
    // height stays the window's own.
    struct Place {
        CRect other, own, expected;
    } places[] = {
        {{0, 0, 400, 600}, {0, 0, 300, 500}, {400, 0, 700, 500}},
        {{100, 50, 1700, 650}, {0, 0, 300, 500}, {1620, 50, 1920, 550}},
        // Room for both widths, but not beside a window that starts far right.
        {{1000, 10, 1400, 610}, {0, 0, 600, 400}, {1320, 10, 1920, 410}},
        {{1320, 10, 1620, 610}, {0, 0, 300, 400}, {1620, 10, 1920, 410}},
    };
    for (const Place& p : places) EXPECT_EQ(PlaceBesideRect(1920, p.other, p.own), p.expected);

    std::tm t{};
    t.tm_hour = 12, t.tm_min = 7, t.tm_sec = 42;
    // The prefix shows minutes and seconds only, dropping the hour, then two spaces.
    EXPECT_EQ(TestTimePrefix(t), L"[07:42]  ");
    // Level 2 is green, level 3 red, and any other level, such as 9, black.
    EXPECT_EQ(TestLevelColor(2), RGB(0, 200, 0));
    EXPECT_EQ(TestLevelColor(3), RGB(255, 0, 0));
    EXPECT_EQ(TestLevelColor(9), RGB(0, 0, 0));
}

}  // namespace
