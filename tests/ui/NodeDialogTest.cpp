// The node dialogs driven by control ids, against the real node manager and
// a geolocation server of our own on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QMouseEvent>
#include <atomic>
#include <thread>

#include "ProgramFolderTest.h"
#include "UiTestSupport.h"
#include "catalogue/NodeMgr.h"
#include "foundation/Deployment.h"
#include "foundation/Settings.h"
#include "foundation/TextHelpers.h"
#include "netcontrol/AdditionalRouteMgr.h"
#include "node/NodeInfo.h"
#include "platform/desktop/MessageBoxSink.h"
#include "relay/HostCache.h"
#include "ui/DialogAddNode.h"
#include "ui/platform/JobRunner.h"
#include "ui/platform/ModalDriver.h"

namespace {

bool Names(const char* host, in_addr* out) {
    std::string h = host;
    if (h == "jp.example") return inet_pton(AF_INET, "198.51.100.9", out) == 1;
    if (h == "slow.example") {
        usleep(300 * 1000);
        return inet_pton(AF_INET, "198.51.100.10", out) == 1;
    }
    return false;
}

// Answers every request with the geolocation reply for Japan; `hold` keeps
// the reply back until released.
class GeoServer {
public:
    GeoServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~GeoServer() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }
    std::atomic<int> requests{0};

private:
    void Serve() {
        while (!stop_) {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            char buf[4096];
            ssize_t n = recv(c, buf, sizeof buf, 0);
            (void)n;
            ++requests;
            std::string body = R"({"code":0,"data":{"country_id":"JP","country":"Japan","region":"Tokyo"}})";
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }
    int fd_;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

class NodeDialogTest : public ProgramFolderTest {
protected:
    NodeDialogTest() : ProgramFolderTest(Names) {}
    platform::RecordingMessageBoxSink boxes_;
    platform::ScopedMessageBoxSink scoped_{&boxes_};
};

std::string LastBox(platform::RecordingMessageBoxSink& s) {
    auto b = s.Boxes();
    return b.empty() ? std::string() : WideToUtf8String(std::wstring_view(b.back().text));
}

// Clicking OK with an empty password shows a box and leaves the dialog open. Every field the
// script never sets (cipher, protocol, group) comes back with the dialog's own default.
TEST_F(NodeDialogTest, SSRDialogSavesANodeAndKeepsItOpenOnBadInput) {
    CDialogAddNewSSRProxy dlg(0, nullptr);
    int result = RunModalScript(dlg, [&](CDialog& d) {
        SetItemText(d, 1114, L"ss.example");
        SetItemText(d, 1120, L"8388");
        ClickItem(d, IDOK);
        EXPECT_EQ(LastBox(boxes_), "Input SS server password please.");
        EXPECT_TRUE(IsWindow(d.GetSafeHwnd()));
        SetItemText(d, 1125, L"secret");
        // Parameters follow the protocol and obfuscation rows.
        EXPECT_FALSE(d.GetDlgItem(1011)->IsWindowEnabled());
        PickComboRow(d, 1010, 2);  // auth_aes128_md5
        EXPECT_TRUE(d.GetDlgItem(1011)->IsWindowEnabled());
        SetItemText(d, 1011, L"kept");
        PickComboRow(d, 1010, 0);  // origin: disabled, text kept
        EXPECT_FALSE(d.GetDlgItem(1011)->IsWindowEnabled());
        PickComboRow(d, 1012, 4);  // tls1.2_ticket_auth
        EXPECT_TRUE(d.GetDlgItem(1134)->IsWindowEnabled());
        PickComboRow(d, 1012, 3);  // random_head
        EXPECT_FALSE(d.GetDlgItem(1134)->IsWindowEnabled());
        // Clicking 1169 is what makes IsActivateChecked() true after the dialog closes.
        ClickItem(d, 1169);
        ClickItem(d, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    EXPECT_TRUE(dlg.IsActivateChecked());
    ASSERT_GE(dlg.GetResultNodeId(), 0);
    CNodeDescription n = CNodeMgr::GetInstance()->FindNode(dlg.GetResultNodeId())->GetSettings();
    EXPECT_EQ(n.type, 6);
    EXPECT_EQ(n.host, "ss.example");
    EXPECT_EQ(n.password, "secret");
    EXPECT_EQ(n.method, "aes-128-cfb");
    EXPECT_EQ(n.protocol, "origin");
    EXPECT_EQ(n.protocolParam, "kept");
    EXPECT_EQ(n.obfs, "random_head");
    EXPECT_EQ(n.group, "Default Group");
}

TEST_F(NodeDialogTest, EditingSelectsTheNodesRowsAndAnUnknownProtocolIsStoredEmpty) {
    CNodeDescription d;
    d.type = 6;
    d.host = "h.example";
    d.port = 443;
    d.password = "p";
    d.method = "chacha20-ietf";
    d.protocol = "auth_made_up";
    d.obfs = "http_post";
    d.group = "HK";
    int id = CNodeMgr::GetInstance()->AddNode(0, d)->id;
    CNodeInfo* node = CNodeMgr::GetInstance()->FindNode(id);
    // The manager normalises names on add; the edit must meet the raw one.
    CNodeMgr::GetInstance()->UpdateNode(id, d);
    // The first constructor argument is 1 here and 0 in the add tests. With 1 and SetEditNode, the
    // dialog edits the given node, and its result id stays the node's own id instead of a new one.
    CDialogAddNewSSRProxy dlg(1, nullptr);
    dlg.SetEditNode(node);
    int result = RunModalScript(dlg, [&](CDialog& dd) {
        EXPECT_EQ(GetItemText(dd, 1169), L"Edit and activate it");
        EXPECT_EQ(GetItemText(dd, 1149), L"chacha20-ietf");
        EXPECT_EQ(GetItemText(dd, 1010), L"");
        EXPECT_EQ(GetItemText(dd, 1195), L"HK");
        ClickItem(dd, IDOK);
    });
    EXPECT_EQ(result, IDOK);
    // The result id matches the existing id, which shows that editing changed this node in place
    // and added no second one.
    EXPECT_EQ(dlg.GetResultNodeId(), id);
    EXPECT_EQ(node->GetSettings().protocol, "");
    EXPECT_EQ(node->GetSettings().obfs, "http_post");

    // The SOCKS dialog on a SOCKS 4 node.
    CNodeDescription s;
    s.type = 4;
    s.host = "s.example";
    s.port = 1080;
    s.user = "bob";
    s.remarks = "r";
    CNodeInfo* socks = CNodeMgr::GetInstance()->AddNode(0, s);
    CDialogAddNewSOCKSProxy sd(1, nullptr);
    sd.SetEditNode(socks);
    RunModalScript(sd, [&](CDialog& dd) {
        // Type 4 selects the "SOCKS 4/4a" row, and with it the user field (1005) is enabled and
        // shows the stored user.
        EXPECT_EQ(GetItemText(dd, 1023), L"SOCKS 4/4a");
        EXPECT_TRUE(dd.GetDlgItem(1005)->IsWindowEnabled());
        EXPECT_EQ(GetItemText(dd, 1005), L"bob");
        // Row 0 of 1023 is refused on OK with the box checked below.
        PickComboRow(dd, 1023, 0);
        ClickItem(dd, IDOK);
        EXPECT_EQ(LastBox(boxes_), "HTTP protocol is not supported yet.");
    });
}

// The geolocation base is pointed at the local GeoServer, so a lookup ends in its fixed Japan
// reply.
TEST_F(NodeDialogTest, LookupSelectsTheCountryAndClosingMidLookupIsClean) {
    GeoServer server;
    CDeployment::GetInstance().Set("geo_service_3_base", "http://127.0.0.1:" + std::to_string(server.Port()));
    {
        CDialogAddNewSSRProxy dlg(0, nullptr);
        RunModalScript(dlg, [&](CDialog& d) {
            // For "LOCALHOST", leaving the field starts no lookup, while "jp.example" starts one.
            SetItemText(d, 1114, L"LOCALHOST");
            LeaveItem(d, 1114);
            EXPECT_FALSE(dlg.IsLookupRunning());
            SetItemText(d, 1114, L"jp.example");
            LeaveItem(d, 1114);
            EXPECT_TRUE(dlg.IsLookupRunning());
            // A second start while one is running is ignored. The single request counted at the
            // end proves it.
            ClickItem(d, 1144);  // a second start while one runs does nothing
            ASSERT_TRUE(SpinUntil([&] { return !dlg.IsLookupRunning(); }));
            EXPECT_EQ(GetItemText(d, 1025), L"Japan");
        });
        // `requests` counts accepted connections, so 1 means only one lookup reached the server.
        EXPECT_EQ(server.requests.load(), 1);
    }
    {
        // Unresolvable server: the message, on the UI thread.
        CDialogAddNewSSRProxy dlg(0, nullptr);
        // Names() fails for "nowhere.example". The box is read after the modal loop ends, once the
        // job's result has reached the UI thread.
        RunModalScript(dlg, [&](CDialog& d) {
            SetItemText(d, 1114, L"nowhere.example");
            ClickItem(d, 1144);
            ASSERT_TRUE(SpinUntil([&] { return !dlg.IsLookupRunning(); }));
        });
        EXPECT_EQ(LastBox(boxes_), "Can not resolve your domain name when getting IP location.");
    }
    {
        // Closed while the name still resolves: the late answer is dropped.
        auto dlg = std::make_unique<CDialogAddNewSSRProxy>(0, nullptr);
        RunModalScript(*dlg, [&](CDialog& d) {
            SetItemText(d, 1114, L"slow.example");
            ClickItem(d, 1144);
            d.EndDialog(IDCANCEL);
        });
        dlg.reset();
        // One running job after the dialog is gone shows that the lookup outlives its dialog. The
        // job is then joined and its late result is delivered, and nothing may use the freed
        // dialog.
        EXPECT_EQ(uilayer::RunningJobs(), 1);
        uilayer::JoinAllJobs();
        QApplication::processEvents();
    }
    // The old base is restored so that no later test points at this test's server, which is gone
    // after this scope.
    CDeployment::GetInstance().Set("geo_service_3_base", "http://geo3.example.com");
}

// The link popup fills the owner's fields and adds no node. The count is 0 after the modal loop
// ends.
TEST_F(NodeDialogTest, LinkPopupFillsTheOwnerWithoutAddingANode) {
    CDialogAddNewSSRProxy dlg(0, nullptr);
    RunModalScript(dlg, [&](CDialog& d) {
        ClickItem(d, 1017);
        CDialogAddFromLink* popup = dlg.GetLinkPopup();
        ASSERT_TRUE(popup->IsWindowVisible());
        ClickItem(*popup, IDOK);
        // An empty link and an unparsable link each get their own box, and in both cases the popup
        // stays up for another try.
        EXPECT_EQ(LastBox(boxes_), "Please enter the proxy link( Support shadowsocks link ).");
        SetItemText(*popup, 1032, L"garbage");
        ClickItem(*popup, IDOK);
        EXPECT_EQ(LastBox(boxes_), "Can not resolve this link.");
        // An unknown cipher is named, not read as no encryption.
        SetItemText(*popup, 1032, L"ss://des-cbc:pw@10.1.2.3:8388");
        ClickItem(*popup, IDOK);
        EXPECT_EQ(LastBox(boxes_), "Unknown encryption method \"des-cbc\": the node is refused.");
        EXPECT_TRUE(popup->IsWindowVisible());
        // ss://aes-256-cfb:pw@10.1.2.3:8388 in the plain form, with a trailing break.
        SetItemText(*popup, 1032, L"ss://YWVzLTI1Ni1jZmI6cHdAMTAuMS4yLjM6ODM4OA==\r\n");
        ClickItem(*popup, IDOK);
        // A readable link hides the popup and copies host, port and cipher into the owner. The
        // trailing "\r\n" in the text must not stop the parse.
        EXPECT_FALSE(popup->IsWindowVisible());
        EXPECT_EQ(GetItemText(d, 1114), L"10.1.2.3");
        EXPECT_EQ(GetItemText(d, 1120), L"8388");
        EXPECT_EQ(GetItemText(d, 1149), L"aes-256-cfb");
        // A borderless popup: no title bar, and a click elsewhere in the
        // owner hides it.
        QWidget* pw = popup->GetWidget();
        EXPECT_TRUE(pw->windowFlags() & Qt::FramelessWindowHint);
        EXPECT_TRUE(pw->isWindow());
        ClickItem(d, 1017);
        ASSERT_TRUE(popup->IsWindowVisible());
        QWidget* elsewhere = d.GetDlgItem(1114)->GetWidget();
        QPointF at(2, 2);
        // A press is synthesized on another control of the owner. Hiding the popup on it is what
        // the borderless popup must do without a title bar.
        QMouseEvent press(QEvent::MouseButtonPress, at, elsewhere->mapToGlobal(at), Qt::LeftButton,
                          Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(elsewhere, &press);
        EXPECT_FALSE(popup->IsWindowVisible());
    });
    EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(), 0u);
}

// Grabs both dialogs to PNG files under the build folder. Events are processed first so that the
// dialog has been laid out and painted before the grab.
TEST_F(NodeDialogTest, Screenshots) {
    const QString dir = QString::fromStdString(std::string(LARKMOOR_BINARY_DIR) + "/screenshots");
    ASSERT_TRUE(QDir().mkpath(dir));
    auto shoot = [&dir](CDialog& dlg, const char* name) {
        RunModalScript(dlg, [&dir, name](CDialog& d) {
            QApplication::processEvents();
            QImage shot = d.Grab();
            ASSERT_FALSE(shot.isNull()) << name;
            EXPECT_TRUE(shot.save(dir + "/" + name)) << name;
        });
    };
    CDialogAddNewSSRProxy ssr(0, nullptr);
    shoot(ssr, "add-ss-ssr-node.png");
    CDialogAddNewSOCKSProxy socks(0, nullptr);
    shoot(socks, "add-socks-node.png");
}

}  // namespace
