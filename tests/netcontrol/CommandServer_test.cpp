/*
 * Tests how CNSTAP handles commands. ParseRecvCommand takes a code and a parameter text, acts
 * through a host and a catalogue, and writes a reply frame to a socket. The doubles below record
 * every call as text. The test reads the other end of a socketpair and compares the bytes with the
 * frame Packet builds. Real singletons are used too: the route table, proxy modes, node manager
 * and subscription list. TearDown or the test itself destroys them so no state passes to the next
 * test.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NetcontrolTestSupport.h"
#include "catalogue/NodeMgr.h"
#include "catalogue/SSRSubscriptions.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "netcontrol/CommandServerCatalogue.h"
#include "netcontrol/NSTAP.h"
#include "netcontrol/ProxyModeMgr.h"
#include "platform/network/TunDevice.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

// Host double. Each override appends one line naming the call and its argument, and state is
// turned into the connection state that code 11 reports.
class RecordingHost : public ICommandServerHost {
public:
    void PostExit() override { calls.push_back("PostExit"); }
    void SelectNodeById(int id) override { calls.push_back("SelectNodeById " + std::to_string(id)); }
    void SelectModeByIndex(int index) override {
        calls.push_back("SelectModeByIndex " + std::to_string(index));
    }
    void ToggleConnect() override { calls.push_back("ToggleConnect"); }
    void ShowMainWindow() override { calls.push_back("ShowMainWindow"); }
    void HideMainWindow() override { calls.push_back("HideMainWindow"); }
    void RefreshNodeList(int id) override { calls.push_back("RefreshNodeList " + std::to_string(id)); }
    void ClearNodes() override { calls.push_back("ClearNodes"); }
    void ReloadData(int flags) override { calls.push_back("ReloadData " + std::to_string(flags)); }
    void FillModeCombo() override { calls.push_back("FillModeCombo"); }
    CConnectionController::State GetConnectionState() const override {
        return CConnectionController::State(state);
    }

    std::vector<std::string> calls;
    int state = 0;
};

// Catalogue double. A node whose host is "refused.example" gets -1; every other node is stored and
// gets an id of 100 plus its position, so 101, 102 and so on.
class RecordingCatalogue : public ICommandServerCatalogue {
public:
    int AddNode(const CNodeDescription& d) override {
        if (d.host == "refused.example") return -1;
        added.push_back(d);
        return 100 + int(added.size());
    }
    std::vector<NodeEntry> GetNodes() const override { return nodes; }
    void AddSSRSubscription(const std::wstring& url, int frequency, const std::wstring& obfsParam) override {
        subscriptions.push_back(WideToUtf8String(url) + " " + std::to_string(frequency) + " " +
                                WideToUtf8String(obfsParam));
    }

    std::vector<CNodeDescription> added;
    std::vector<NodeEntry> nodes;
    std::vector<std::string> subscriptions;
};

// Builds the frame the server should send: one code byte, the length as four little-endian bytes,
// then the result digits, CR LF and the text. Example: code 13, result 0 and no text give a length
// of 3, which is the 8 bytes "\x0d\x03\x00\x00\x00" "0\r\n".
std::string Packet(int code, int result, const std::string& text) {
    std::string r = std::to_string(result);
    uint32_t length = uint32_t(r.size() + 2 + text.size());
    std::string p(1, char(code));
    for (int shift = 0; shift < 32; shift += 8) p.push_back(char(uint8_t(length >> shift)));
    return p + r + "\r\n" + text;
}

class CommandServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
        // The reading end is non-blocking, so Run's read loop stops once everything is drained
        // instead of waiting for more.
        fcntl(fds_[1], F_SETFL, O_NONBLOCK);
        SetAppFolder(folder_.wpath());
        server_.SetCatalogue(&catalogue_);
        server_.SetHost(&host_);
    }
    void TearDown() override {
        close(fds_[0]);
        close(fds_[1]);
        CAdditionalRouteMgr::DestroyInstance();
        CProxyModeMgr::DestroyInstance();
    }
    // Runs a command and returns every byte that came back.
    std::string Run(int code, const char* text, int length = -1, int* result = nullptr) {
        // A length of -1 means strlen of the text, or 0 when the text is null. Passing a length
        // explicitly lets a test hand in text with NULs or trailing bytes.
        int r = server_.ParseRecvCommand(fds_[0], code, text,
                                         length < 0 ? (text ? int(strlen(text)) : 0) : length);
        if (result) *result = r;
        std::string got;
        char buffer[65536];
        ssize_t n;
        while ((n = read(fds_[1], buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
        return got;
    }

    TempProgramFolder folder_;
    int fds_[2] = {-1, -1};
    RecordingHost host_;
    RecordingCatalogue catalogue_;
    CNSTAP server_;
};

const char kWrong[] = "received wrong packet.";
const char kParams[] = "Parameters error.";
const char kInternal[] = "Internal error.";

TEST_F(CommandServerTest, EveryCodeWithAHost) {
    // The first line of the rules file is the mode header that code 16 loads.
    WriteFile(folder_.Rules("m.rules"), "#Mine,Mein,1,0,1,x\n1.0.0.0/8\n");
    std::string goodRules = folder_.Rules("m.rules");
    // The tunnel address and gateway set here are what code 19 replies with.
    CSettings::GetInstance().network.tap_connection_ip = L"10.198.75.60";
    CSettings::GetInstance().network.tap_connection_gateway = L"10.198.75.61";
    // State 3 makes code 11 answer "connected".
    host_.state = 3;
    struct Case {
        int code;
        const char* text;
        int result;
        std::string reply;
        std::vector<std::string> calls;
    } cases[] = {
        {1, nullptr, 0, "", {"PostExit"}},
        {2, "7", 0, "", {"SelectNodeById 7"}},
        {2, "7\r\n", 1, kWrong, {}},  // a trailing CR LF is one piece too many
        {2, nullptr, 1, kWrong, {}},
        {2, "", 1, kWrong, {}},
        {3,
         nullptr,
         0,
         "0,Global wide|1,Web Browser only(Global)|2,Web Browser only(Skip Chinese sites)|",
         {}},
        {4, "2", 0, "", {"SelectModeByIndex 2"}},
        {5, nullptr, 0, "", {"ToggleConnect"}},
        {6, nullptr, 0, "", {"ToggleConnect"}},
        {7, "Every time\r\nhttp://a.example/s\r\n", 0, "", {}},
        {7, "2 days\r\nhttp://b.example/s\r\nobfs.example", 0, "", {}},
        {7, "\r\nhttp://c.example/s\r\n", 1, kParams, {}},
        {7, "1 day\r\n\r\n", 1, kParams, {}},
        {7, "1 day\r\nhttp://d.example/s", 1, kWrong, {}},
        {8, "1.2.3.4\r\nx\r\nPROXIFY", 0, "", {}},
        {8, "1.2.3.4\r\nx\r\ndirect", 0, "", {}},  // present: unchanged
        {8, "5.6.7.8\r\nx\r\nsomething", 0, "", {}},
        {8, "9.9.9.9\r\n\r\ndirect", 1, kWrong, {}},
        {8, "127.0.0.1\r\nx\r\ndirect", 0, "", {}},  // refused by the table, still success
        {9, "ON", 0, "", {"ShowMainWindow"}},
        {9, "off", 0, "", {"HideMainWindow"}},
        {9, "maybe", 1, kWrong, {}},
        {10, "h.example\r\n1080\r\n\r\n\r\n5\r\n\r\n\r\n\r\n\r\n", 0, "101", {"RefreshNodeList -1"}},
        {10, "h.example\r\n8388\r\n\r\n\r\n6\r\naes-256-cfb\r\norigin\r\n\r\nplain\r\n", 1, kParams, {}},
        {10,
         "h.example\r\n8388\r\n\r\npw\r\n6\r\naes-256-cfb\r\norigin\r\npp\r\nplain\r\nop",
         0,
         "102",
         {"RefreshNodeList -1"}},
        {10, "\r\n1080\r\n\r\n\r\n5\r\n\r\n\r\n\r\n\r\n", 1, kParams, {}},
        {10, "h.example\r\n0\r\n\r\n\r\n5\r\n\r\n\r\n\r\n\r\n", 1, kParams, {}},
        {10, "h.example\r\n70000\r\n\r\n\r\n5\r\n\r\n\r\n\r\n\r\n", 1, kParams, {}},
        {10, "h.example\r\n-1\r\n\r\n\r\n5\r\n\r\n\r\n\r\n\r\n", 1, kParams, {}},
        {10, "refused.example\r\n1080\r\n\r\n\r\n5\r\n\r\n\r\n\r\n\r\n", 1, "add proxy failed.", {}},
        {11, nullptr, 0, "connected", {}},
        {12, nullptr, 0, "", {"ClearNodes"}},
        {13, nullptr, 0, "", {}},
        {14, nullptr, 0, "", {"ReloadData 0"}},
        {15, nullptr, 0, "", {}},  // no nodes: success without text
        {16, goodRules.c_str(), 0, "", {"FillModeCombo"}},
        {16, "/nonexistent/x.rules", 1, "can not load proxy mode file", {}},
        {19, nullptr, 0, "10.198.75.60,10.198.75.61", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " " + (c.text ? c.text : "(null)"));
        host_.calls.clear();
        int result = -1;
        EXPECT_EQ(Run(c.code, c.text, -1, &result), Packet(c.code, c.result, c.reply));
        // ParseRecvCommand returns 1 exactly when the reply carries result 0, and 0 when it
        // carries an error.
        EXPECT_EQ(result, c.result == 0 ? 1 : 0);
        EXPECT_EQ(host_.calls, c.calls);
    }
    // "Every time" becomes frequency 0 and "2 days" becomes 2. The optional third piece is the
    // obfs parameter, and it is empty when the piece is absent.
    EXPECT_EQ(catalogue_.subscriptions,
              (std::vector<std::string>{"http://a.example/s 0 ", "http://b.example/s 2 obfs.example"}));
    // Only two nodes reach the catalogue: the type-5 node and the type-6 node with a password.
    // Invalid ports, an empty host and a missing password are refused before the catalogue is
    // asked.
    ASSERT_EQ(catalogue_.added.size(), 2u);
    const CNodeDescription& ss = catalogue_.added[1];
    EXPECT_EQ(ss.type, 6);
    EXPECT_EQ(ss.port, 8388);
    EXPECT_EQ(ss.password, "pw");
    EXPECT_EQ(ss.method, "aes-256-cfb");
    EXPECT_EQ(ss.protocol, "origin");
    EXPECT_EQ(ss.protocolParam, "pp");
    EXPECT_EQ(ss.obfs, "plain");
    EXPECT_EQ(ss.obfsParam, "op");
    // The server fills in status 1, country index -1 and empty remarks, since the command carries
    // none of these.
    EXPECT_EQ(ss.status, 1);
    EXPECT_EQ(ss.countryIndex, -1);
    EXPECT_EQ(ss.remarks, "");
    CAdditionalRouteMgr::RouteTable routes{{L"1.2.3.4", 1}, {L"5.6.7.8", 0}};
    EXPECT_EQ(CAdditionalRouteMgr::GetInstance()->GetRoutes(), routes);
    EXPECT_EQ(ReadFile(folder_.Config("additionalroute.ini")),
              "[basic]\nip1=1.2.3.4\naction1=1\nip2=5.6.7.8\naction2=0\n");
    EXPECT_EQ(CProxyModeMgr::GetInstance()->GetModeList().back()->rulesLoaded, 1);  // loaded at once
}

TEST_F(CommandServerTest, ExactBytesConnectionStatesAndUnknownCodes) {
    EXPECT_EQ(Run(13, nullptr), std::string("\x0d\x03\x00\x00\x00"
                                            "0\r\n",
                                            8));
    // States 0 and 2 both read as "disconnected"; only 1 and 3 have words of their own.
    for (auto [state, text] :
         {std::pair{0, "disconnected"}, {1, "connecting"}, {2, "disconnected"}, {3, "connected"}}) {
        host_.state = state;
        EXPECT_EQ(Run(11, nullptr), Packet(11, 0, text));
    }
    int result = -1;
    // Unknown codes write no bytes at all and return 0.
    for (int code : {0, 20, 255}) {
        EXPECT_EQ(Run(code, "x", -1, &result), "");
        EXPECT_EQ(result, 0);
    }
    EXPECT_EQ(Run(256 + 13, nullptr), Packet(13, 0, ""));  // the low byte counts
    // The parameter is read within its length, never to a NUL past it.
    EXPECT_EQ(Run(2, "71\r\n8", 1), Packet(2, 0, ""));
    EXPECT_EQ(host_.calls, std::vector<std::string>{"SelectNodeById 7"});
    // A NUL inside the given length ends the parameter, so the CR LF and the 8 after it are not
    // read as a second piece, and the command still succeeds.
    EXPECT_EQ(Run(2, "7\0\r\n8", 5), Packet(2, 0, ""));
}

TEST_F(CommandServerTest, WithoutAMainWindow) {
    // Without a host, the codes that need the main window fail with "Internal error." Codes 9, 12
    // and 14 succeed without acting, code 11 reports "disconnected", and code 10 still works
    // through the catalogue.
    server_.SetHost(nullptr);
    struct {
        int code;
        const char* text;
        int result;
        std::string reply;
    } cases[] = {
        {1, nullptr, 1, kInternal},
        {2, "7", 1, kInternal},
        {4, "1", 1, kInternal},
        {5, nullptr, 1, kInternal},
        {6, nullptr, 1, kInternal},
        {9, "on", 0, ""},
        {9, "OFF", 0, ""},
        {9, "x", 1, kWrong},
        {11, nullptr, 0, "disconnected"},
        {12, nullptr, 0, ""},
        {14, nullptr, 0, ""},
        {10, "h.example\r\n1080\r\n\r\n\r\n4\r\n\r\n\r\n\r\n\r\n", 0, "101"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(Run(c.code, c.text), Packet(c.code, c.result, c.reply));
    }
}

TEST_F(CommandServerTest, ListEntriesAreCutWholeAndKeepTheirBar) {
    catalogue_.nodes = {{5, "h.example", 42, "r\xff"}, {6, "x", 0, ""}};
    // Each node becomes "id,host,latency,remarks|", with the remarks base64-encoded ("r\xff"
    // becomes "cv8="). An empty remark still leaves its comma.
    EXPECT_EQ(Run(15, nullptr), Packet(15, 0, "5,h.example,42,cv8=|6,x,0,|"));
    std::string name;
    // 600 two-byte characters, which makes 1200 bytes of UTF-8.
    for (int i = 0; i < 600; ++i) name += "\xc3\xa9";
    std::string list;
    CNSTAP::AppendListEntry(list, "0," + name);
    // An entry plus its bar may take at most 1023 bytes. "0," plus 1020 bytes is 1022, and the cut
    // lands on a character boundary, so the kept part still decodes as UTF-8.
    ASSERT_EQ(list.size(), 1023u);  // "0," + 510 characters of two bytes + "|"
    EXPECT_EQ(list.back(), '|');
    std::wstring decoded;
    EXPECT_TRUE(DecodeUtf8(std::string_view(list).substr(0, list.size() - 1), decoded));
    list.clear();
    // With a one-byte prefix, the 1022nd byte would be the first half of a character, so the cut
    // moves back one byte: "1" plus 1020 bytes plus the bar makes 1022.
    CNSTAP::AppendListEntry(list, "1" + name);
    EXPECT_EQ(list.size(), 1022u);  // byte 1022 would split a character
    EXPECT_EQ(list.back(), '|');
    list.clear();
    // An entry of exactly 1022 bytes fits with its bar and is kept whole.
    CNSTAP::AppendListEntry(list, std::string(1022, 'a'));
    EXPECT_EQ(list, std::string(1022, 'a') + "|");
}

// The same commands against the real node catalogue and subscription list.
TEST_F(CommandServerTest, RealCatalogue) {
    // The test starts from an empty node manager and an empty subscription list, so the real
    // catalogue hands out ids from 0.
    CNodeMgr::DestroyInstance();
    ClearSSRSubscriptions();
    CCommandServerCatalogue real;
    server_.SetCatalogue(&real);

    EXPECT_EQ(Run(15, nullptr), Packet(15, 0, ""));
    EXPECT_EQ(Run(10, "a.example\r\n1080\r\n\r\n\r\n5\r\n\r\n\r\n\r\n\r\n"), Packet(10, 0, "0"));
    EXPECT_EQ(Run(10, "b.example\r\n8388\r\n\r\npw\r\n6\r\naes-256-cfb\r\norigin\r\n\r\nplain\r\n"),
              Packet(10, 0, "1"));
    // Latency and remarks are set directly on node 1 to check how the real catalogue lists them.
    CNodeMgr::GetInstance()->FindNode(1)->latencyMs.store(42);
    CNodeMgr::GetInstance()->FindNode(1)->remarks = "r\xff";
    EXPECT_EQ(Run(15, nullptr), Packet(15, 0, "0,a.example,0,|1,b.example,42,cv8=|"));

    EXPECT_EQ(Run(7, "2 days\r\nhttp://s.example/x\r\nobfs.example"), Packet(7, 0, ""));
    // A URL that differs only in letter case counts as already listed, so it still succeeds but
    // adds nothing and keeps frequency 2.
    EXPECT_EQ(Run(7, "Every time\r\nHTTP://S.EXAMPLE/X\r\n"), Packet(7, 0, ""));  // listed already
    std::vector<CSSRSubscription> subscriptions = GetSSRSubscriptions();
    ASSERT_EQ(subscriptions.size(), 1u);
    EXPECT_EQ(subscriptions[0].url, L"http://s.example/x");
    EXPECT_EQ(subscriptions[0].frequency, 2);
    EXPECT_EQ(subscriptions[0].defaultParamsOfObfs, L"obfs.example");
    EXPECT_FALSE(subscriptions[0].HasTemplate());

    // The double catalogue is put back and the real state cleared, so later tests see neither.
    server_.SetCatalogue(&catalogue_);
    CNodeMgr::DestroyInstance();
    ClearSSRSubscriptions();
}

}  // namespace

namespace {

bool LinkExists(const char* name) { return if_nametoindex(name) != 0; }

// 17 creates our TUN device when none is found and then finds it; 18
// removes ours and leaves another TUN device alone.
TEST_F(CommandServerTest, DriverCommandsInANamespace) {
    // The body returns the line of its first failing step, or 0 when all of them pass.
    int line = RunInOwnNetNamespace([&]() -> int {
        int fds[2];
        // A persistent TUN named "lkforeign0" stands for another program's device that command 18
        // must leave alone.
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0 || platform::CreatePersistentTun("lkforeign0") != 0)
            return __LINE__;
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        auto run = [&](int code) {
            server_.ParseRecvCommand(fds[0], code, nullptr, 0);
            char buffer[256];
            ssize_t n = read(fds[1], buffer, sizeof buffer);
            return n > 0 ? std::string(buffer, size_t(n)) : std::string();
        };
        if (run(17) != Packet(17, 0, "") || !LinkExists("orvex1")) return __LINE__;
        // A second 17 finds orvex1 already there and does not create orvex2.
        if (run(17) != Packet(17, 0, "") || LinkExists("orvex2")) return __LINE__;
        // Code 18 removes only our TUN; the foreign device must still exist afterwards.
        if (run(18) != Packet(18, 0, "") || LinkExists("orvex1") || !LinkExists("lkforeign0"))
            return __LINE__;
        return 0;
    });
    EXPECT_EQ(line, 0) << "failed at line " << line;
}

}  // namespace
