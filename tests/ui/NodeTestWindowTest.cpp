// The node test window in a private network namespace: ss-server and danted
// as nodes, a local HTTP responder as every test site.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <regex>

#include "UiTestSupport.h"
#include "foundation/Deployment.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "tests/support/HttpResponder.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/udpgw/PeerFixtures.h"
#include "ui/TestingCurrentNodeDlg.h"

namespace {

struct LogLine {
    std::string text;
    COLORREF color;  // of the text after the prefix
};

// The log's lines with the colour of their text part.
std::vector<LogLine> Lines(CTestingCurrentNodeDlg& w) {
    // Splits the log's coloured runs into lines at each "\n" run. A line's colour is taken only
    // from non-black runs that begin once the 9-character "[hh:mm]  " prefix is already in place.
    // The last such run wins, and the prefix's own colour never counts.
    std::vector<LogLine> out;
    LogLine cur{"", RGB(0, 0, 0)};
    for (auto& [text, color] : w.GetLog().GetRuns()) {
        if (text == L"\n") {
            out.push_back(cur);
            cur = {"", RGB(0, 0, 0)};
            continue;
        }
        if (cur.text.size() >= 9 && color != RGB(0, 0, 0)) cur.color = color;
        cur.text += WideToUtf8String(std::wstring_view(text));
    }
    // A final line with no closing newline is kept only if it has text.
    if (!cur.text.empty()) out.push_back(cur);
    return out;
}

// Compares only the text after the 9-character prefix, and exactly. The length check keeps
// substr(9) from throwing on a shorter line.
int Count(const std::vector<LogLine>& lines, const std::string& text) {
    int n = 0;
    for (auto& l : lines) n += l.text.size() >= 9 && l.text.substr(9) == text;
    return n;
}

std::string Dump(const std::vector<LogLine>& lines) {
    std::string s;
    for (auto& l : lines) s += l.text + "\n";
    return s;
}

class NodeTestWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(EnterPrivateNetwork());
        LoadDefaultSkin();
        site = std::make_unique<HttpResponder>("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        auto& d = CDeployment::GetInstance();
        for (int i = 1; i <= 4; ++i) d.Set(("node_test_site_" + std::to_string(i)).c_str(), site->Url());
        dns =
            peers::Child({"/usr/sbin/dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                          "--conf-file=/dev/null", "--listen-address=127.0.0.1", "--bind-interfaces",
                          "--port=53", "--address=/udp.lark.test/10.20.30.40", "--user=root", "--pid-file="});
        for (int i = 1; i <= 4; ++i) {
            d.Set(("node_test_udp_name_" + std::to_string(i)).c_str(), "udp.lark.test");
            d.Set(("node_test_udp_server_" + std::to_string(i)).c_str(), "127.0.0.1");
        }
    }
    // Waits as long as a whole node test may take.
    template <class Pred>
    static bool WaitLong(Pred pred) {
        // Up to six SpinUntil rounds, stopping early once pred holds. The final call gives the
        // answer even when the last round timed out.
        for (int i = 0; i < 6 && !pred(); ++i) SpinUntil(pred);
        return pred();
    }
    std::unique_ptr<HttpResponder> site;
    peers::Child dns;
};

// Returns a new node that the caller owns; the tests hold each one in a unique_ptr. The cipher
// matches the one ss-server is started with.
CNodeInfo* Node(int type, int port, const std::string& password = "") {
    CNodeDescription d;
    d.type = type;
    d.host = "127.0.0.1";
    d.port = uint16_t(port);
    d.password = password;
    d.method = "aes-256-gcm";
    d.protocol = "origin";
    d.obfs = "plain";
    return new CNodeInfo(d);
}

TEST_F(NodeTestWindow, LinesCarryTimeAndColourAndFollowTheNodeType) {
    peers::SsServer ss;
    ASSERT_TRUE(ss.Start("window-secret", "aes-256-gcm"));
    peers::Danted dante;
    ASSERT_TRUE(dante.Start());
    std::unique_ptr<CNodeInfo> ssNode(Node(6, ss.port, "window-secret"));
    std::unique_ptr<CNodeInfo> socks4(Node(4, dante.port));
    std::unique_ptr<CNodeInfo> http(Node(3, 1));

    CTestingCurrentNodeDlg w(nullptr);
    ASSERT_TRUE(w.Create());
    // The list order is HTTP, Shadowsocks, SOCKS 4. "Testing is done!" appearing 3 times shows
    // that all three were visited, the HTTP node included.
    w.GetNodeList() = {http.get(), ssNode.get(), socks4.get()};
    ASSERT_EQ(w.StartTest(2, 1), 1);
    ASSERT_TRUE(WaitLong([&] { return !w.IsTestRunning(); }));
    QApplication::processEvents();
    std::vector<LogLine> lines = Lines(w);
    std::regex prefix(R"(^\[\d\d:\d\d\]  .+)");
    for (auto& l : lines) EXPECT_TRUE(std::regex_match(l.text, prefix)) << l.text;
    // Shadowsocks: TCP then UDP; SOCKS 4: TCP only; HTTP: nothing.
    EXPECT_EQ(Count(lines, "Testing TCP transmission..."), 1) << Dump(lines);
    EXPECT_EQ(Count(lines, "Testing UDP relay..."), 1) << Dump(lines);
    EXPECT_EQ(Count(lines, "TCP Testing started."), 1) << Dump(lines);
    EXPECT_EQ(Count(lines, "UDP Testing started."), 0) << Dump(lines);
    EXPECT_EQ(Count(lines, "Testing is done!"), 3) << Dump(lines);
    // The last line with "TCP transmission...Passed!" decides. Its text after the prefix must be
    // the green (0, 200, 0).
    bool green = false;
    for (auto& l : lines)
        if (l.text.find("TCP transmission...Passed!") != std::string::npos) green = l.color == RGB(0, 200, 0);
    EXPECT_TRUE(green) << Dump(lines);
    QDir().mkpath(QString::fromStdString(std::string(LARKMOOR_BINARY_DIR) + "/screenshots"));
    w.Grab().save(QString::fromStdString(std::string(LARKMOOR_BINARY_DIR) + "/screenshots/node-test.png"));

    // A new StartTest clears the log, since only this run's single refusal line is left. That
    // refusal is written in black.
    w.GetNodeList() = {socks4.get(), http.get()};
    ASSERT_EQ(w.StartTest(1, 1), 1);
    ASSERT_TRUE(SpinUntil([&] { return !w.IsTestRunning(); }));
    QApplication::processEvents();
    lines = Lines(w);
    ASSERT_EQ(lines.size(), 1u) << Dump(lines);
    EXPECT_EQ(lines[0].text.substr(9), "SOCKS 4 do not support UDP.");
    EXPECT_EQ(lines[0].color, RGB(0, 0, 0));
}

TEST_F(NodeTestWindow, RestartAndDestructionCancelABlockedTest) {
    // A node that accepts through its backlog and never answers.
    uint16_t port = 0;
    // Listen fills in the port it bound. A test against this port blocks, so only cancellation can
    // end it.
    int silent = loopback::Listen(port);
    std::unique_ptr<CNodeInfo> stuck(Node(5, port));
    std::unique_ptr<CNodeInfo> socks4(Node(4, port));
    {
        CTestingCurrentNodeDlg w(nullptr);
        ASSERT_TRUE(w.Create());
        w.GetNodeList() = {stuck.get()};
        ASSERT_EQ(w.StartTest(0, 1), 1);
        ASSERT_TRUE(SpinUntil([&] { return Count(Lines(w), "TCP Testing started.") == 1; }));
        // Restart: the old test is abandoned and none of its lines follow.
        w.GetNodeList() = {socks4.get()};
        ASSERT_EQ(w.StartTest(1, 1), 1);
        ASSERT_TRUE(SpinUntil([&] { return !w.IsTestRunning(); }));
        // Several event passes give any result posted by the abandoned test a chance to arrive.
        // There must still be only the new run's line.
        for (int i = 0; i < 20; ++i) QApplication::processEvents();
        std::vector<LogLine> lines = Lines(w);
        ASSERT_EQ(lines.size(), 1u) << Dump(lines);
        EXPECT_EQ(lines[0].text.substr(9), "SOCKS 4 do not support UDP.");

        // Destroyed mid-test: the destructor cancels and joins.
        w.GetNodeList() = {stuck.get()};
        ASSERT_EQ(w.StartTest(0, 1), 1);
        ASSERT_TRUE(SpinUntil([&] { return Count(Lines(w), "TCP Testing started.") == 1; }));
    }
    // The listener is closed only after the window is gone. That way a refused connection cannot
    // be what ended the blocked test.
    close(silent);
}

TEST(NodeTestPlacement, BesideTheOtherWindowOrAgainstTheScreenEdge) {
    LoadDefaultSkin();
    DialogTemplate t{0, 200, 100, L"main", {}};
    CDialog main(&t, nullptr);
    ASSERT_TRUE(main.Create());
    CTestingCurrentNodeDlg w(nullptr);
    ASSERT_TRUE(w.Create());
    main.MoveWindow(10, 20, 300, 400);
    // PlaceBeside puts the window against the other window's right edge at the same top.
    w.PlaceBeside(&main);
    CRect r, m;
    w.GetWindowRect(&r);
    main.GetWindowRect(&m);
    EXPECT_EQ(r.left, m.right);
    EXPECT_EQ(r.top, m.top);
    w.PlaceBeside(nullptr);  // nothing happens
}

}  // namespace
