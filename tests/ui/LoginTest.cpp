// The login window against the service fixture on 127.0.0.1: a login that
// delivers nodes ends with OK, remember off leaves no password in
// config.ini, zero nodes keep the window open, autologin needs both stored
// credentials, Cancel during a login that hangs returns at once, and the
// service's refusal reaches the terminal escaped.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QPainter>
#include <QTimer>
#include <fstream>

#include "../catalogue/ServiceFixture.h"
#include "UiTestSupport.h"
#include "catalogue/AgentQelAPI.h"
#include "catalogue/NodeMgr.h"
#include "foundation/Settings.h"
#include "platform/desktop/MessageBoxSink.h"
#include "tests/support/FileText.h"
#include "ui/DialogLogin.h"
#include "ui/platform/DC.h"
#include "ui/platform/ModalDriver.h"
#include "ui/skin/SkinResources.h"

namespace {

const char kEmail[] = "user@example.org";
const char kNodesReply[] =
    "\xef\xbb\xbf{\"ret\":\"ok\",\"port\":\"8388\",\"sspass\":\"pw\",\"node_number\":\"1\","
    "\"node\":{\"1\":{\"node_name\":\"Local\",\"node_server\":\"127.0.0.1\",\"node_method\":\"aes-256-gcm\"}}"
    "}";
const char kNoNodesReply[] =
    "\xef\xbb\xbf{\"ret\":\"ok\",\"port\":\"8388\",\"sspass\":\"pw\",\"node_number\":\"0\",\"node\":{}}";

std::string ReplyName(const std::string& email) { return "POST/api/win-client.php/-/" + email; }

class LoginTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(fixture_.Start()); }
    static void TearDownTestSuite() { fixture_.Stop(); }

    void SetUp() override {
        dir_ = MakeTempFolder();
        mkdir((dir_ + "/config").c_str(), 0755);
        SetAppFolder(std::wstring(dir_.begin(), dir_.end()));
        LoadDefaultSkin();
        fixture_.UseDeployment(fixture_.Https(), fixture_.CaFile());
        CSettings& s = CSettings::GetInstance();
        s.rememberuser = 0;
        s.autologin = 0;
        s.username.clear();
        s.password.clear();
        CNodeMgr::GetInstance()->RemoveNodes(0);
        fixture_.TakeRequests();
    }
    void TearDown() override { RemoveTree(dir_); }

    // Fills the fields, presses Login and runs the window; its result.
    int RunLogin(CDialogLogin& login, const std::wstring& user, const std::wstring& password, int remember,
                 std::function<void()> then = nullptr) {
        QTimer::singleShot(0, [&, then] {
            login.GetDlgItem(CDialogLogin::IDC_USERNAME)->SetWindowText(user);
            login.GetDlgItem(CDialogLogin::IDC_PASSWORD)->SetWindowText(password);
            static_cast<CSkinCheckBox*>(login.GetDlgItem(CDialogLogin::IDC_REMEMBER))->SetCheck(remember);
            login.OnOK();
            if (then) then();
        });
        return login.DoModal();
    }
    std::string ConfigText() { return ReadFileText(dir_ + "/config/config.ini"); }

    static ServiceFixture fixture_;
    std::string dir_;
};
ServiceFixture LoginTest::fixture_;

TEST_F(LoginTest, NodesEndTheWindowAndRememberOffKeepsNoPassword) {
    fixture_.Reply(ReplyName(kEmail), kNodesReply);
    // An earlier run remembered a password; this one does not want that.
    CSettings::GetInstance().SetAccount(1, L"old@example.org", L"old-secret");
    CSettings::GetInstance().Save();
    CDialogLogin login;
    EXPECT_EQ(RunLogin(login, L"user@example.org", L"s3cret", 0), IDOK);
    EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(), 1u);
    std::string config = ConfigText();
    EXPECT_NE(config.find("rememberuser=0"), std::string::npos) << config;
    EXPECT_EQ(config.find("password=" + std::string("czNjcmV0")), std::string::npos) << config;
    EXPECT_EQ(config.find("b2xkLXNlY3JldA=="), std::string::npos) << config;  // the old one is gone too
    auto requests = fixture_.TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("passwd=s3cret"), std::string::npos);
}

TEST_F(LoginTest, RememberOnStoresThePasswordAndAutologinStartsByItself) {
    fixture_.Reply(ReplyName(kEmail), kNodesReply);
    {
        CDialogLogin login;
        EXPECT_EQ(RunLogin(login, L"user@example.org", L"s3cret", 1), IDOK);
    }
    EXPECT_NE(ConfigText().find("password=czNjcmV0"), std::string::npos);
    fixture_.TakeRequests();
    CSettings::GetInstance().autologin = 1;
    CDialogLogin again;
    EXPECT_EQ(again.DoModal(), IDOK);  // no click
    EXPECT_EQ(fixture_.TakeRequests().size(), 1u);
}

TEST_F(LoginTest, AutologinWithoutAStoredPasswordWaitsForTheUser) {
    CSettings& s = CSettings::GetInstance();
    s.rememberuser = 1;
    s.autologin = 1;
    s.username = L"user@example.org";
    CDialogLogin login;
    QTimer::singleShot(300, [&] { login.OnCancel(); });
    EXPECT_EQ(login.DoModal(), IDCANCEL);
    EXPECT_TRUE(fixture_.TakeRequests().empty());
    EXPECT_EQ(login.m_userName, L"user@example.org");
}

TEST_F(LoginTest, NoNodesAndEmptyFieldsKeepTheWindowOpen) {
    platform::RecordingMessageBoxSink boxes;
    platform::ScopedMessageBoxSink scope(&boxes);
    fixture_.Reply(ReplyName("empty@example.org"), kNoNodesReply);
    CDialogLogin login;
    int result = RunLogin(login, L"empty@example.org", L"pw", 0, [&] {
        EXPECT_TRUE(SpinUntil([&] {
            return login.GetStatusText() == L"You have not purchased any packages yet." &&
                   login.GetDlgItem(IDOK)->IsWindowEnabled();
        })) << QString::fromStdWString(login.GetStatusText()).toStdString();
        // Empty fields: a box each and no request.
        login.GetDlgItem(CDialogLogin::IDC_PASSWORD)->SetWindowText(L"");
        login.OnOK();
        login.GetDlgItem(CDialogLogin::IDC_USERNAME)->SetWindowText(L"");
        login.OnOK();
        login.OnCancel();
    });
    EXPECT_EQ(result, IDCANCEL);
    ASSERT_EQ(boxes.Boxes().size(), 2u);
    EXPECT_EQ(boxes.Boxes()[0].text, L"Input password please!");
    EXPECT_EQ(boxes.Boxes()[1].text, L"Input username please!");
    EXPECT_EQ(fixture_.TakeRequests().size(), 1u);
}

// Logout, then a login again: the new list replaces the earlier one (no
// node twice, the user's own node kept); an account without nodes is
// refused as in a fresh process, not let in with the earlier account's.
TEST_F(LoginTest, ANewLoginReplacesTheEarlierLoginsNodes) {
    CNodeDescription own;
    own.type = 5;
    own.host = "own.example";
    own.port = 1080;
    int ownId = CNodeMgr::GetInstance()->AddNode(0, own)->id;
    fixture_.Reply(ReplyName(kEmail), kNodesReply);
    for (int round = 0; round < 2; ++round) {
        CDialogLogin login;
        EXPECT_EQ(RunLogin(login, L"user@example.org", L"s3cret", 0), IDOK);
        EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(), 2u) << round;
    }
    // Without a node of the user's own, which would let any account in.
    CNodeMgr::GetInstance()->RemoveNode(ownId);
    fixture_.Reply(ReplyName("empty@example.org"), kNoNodesReply);
    CDialogLogin empty;
    int result = RunLogin(empty, L"empty@example.org", L"pw", 0, [&] {
        EXPECT_TRUE(SpinUntil([&] {
            return empty.GetStatusText() == L"You have not purchased any packages yet." &&
                   empty.GetDlgItem(IDOK)->IsWindowEnabled();
        })) << QString::fromStdWString(empty.GetStatusText()).toStdString();
        empty.OnCancel();
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_EQ(CNodeMgr::GetInstance()->GetNodeCount(), 0u);
}

TEST_F(LoginTest, CancelDuringAHangingLoginReturnsAtOnce) {
    fixture_.Reply(ReplyName("slow@example.org"), kNodesReply);
    fixture_.Marker(ReplyName("slow@example.org"), ".hang");
    CDialogLogin login;
    QElapsedTimer clock;
    int result = RunLogin(login, L"slow@example.org", L"pw", 0, [&] {
        // Read without taking: taking races with the server's next append.
        EXPECT_TRUE(SpinUntil([&] {
            std::ifstream log(fixture_.replies + "/requests.log");
            std::string line;
            return bool(std::getline(log, line));
        }));
        clock.start();
        login.OnCancel();
    });
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_FALSE(login.IsWorkerRunning());
    EXPECT_LT(clock.elapsed(), 10000);  // the transfer was aborted, not waited out (30 s)
    fixture_.Unmark(ReplyName("slow@example.org"), ".hang");
}

// The service's reason is outside text: on standard error its escape
// sequences (a title, a bell, a cleared screen) and its line break show as
// escapes on the one status line, never as a forged line of ours.
TEST_F(LoginTest, AServicesRefusalReachesTheTerminalEscaped) {
    fixture_.Reply(ReplyName("hostile@example.org"),
                   "\xef\xbb\xbf{\"ret\":\"\\u001b]0;owned\\u0007\\u001b[2J\\nstatus: Connected!\"}");
    CDialogLogin login;
    testing::internal::CaptureStderr();
    int result = RunLogin(login, L"hostile@example.org", L"pw", 0, [&] {
        EXPECT_TRUE(SpinUntil([&] {
            return login.GetStatusText().rfind(L"Login failed: ", 0) == 0 &&
                   login.GetDlgItem(IDOK)->IsWindowEnabled();
        }));
        login.OnCancel();
    });
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, IDCANCEL);
    EXPECT_NE(err.find("\nstatus: Login failed: \\x1b]0;owned\\x07\\x1b[2J\\x0astatus: Connected!\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find_first_of("\x1b\x07"), std::string::npos) << err;
    EXPECT_EQ(err.find("\nstatus: Connected!"), std::string::npos) << err;
}

TEST_F(LoginTest, TheLogInGroupBoxDrawsItsFrame) {
    CDialogLogin login;
    RunModalScript(login, [&](CDialog& d) {
        ExpectGroupFrame(d, CDialogLogin::IDC_GROUP);
        d.OnCancel();
    });
}

TEST_F(LoginTest, BothFieldsShowTheWholeFrameFocusedOrNot) {
    // The frame alone, as the skin draws it on the window's white: what the
    // two pixels next to each edge of either field must show.
    auto frameOnly = [](QSize size) {
        QImage img(size, QImage::Format_RGB32);
        img.fill(Qt::white);
        QPainter painter(&img);
        CDC dc(&painter);
        dc.RoundRect(CRect(0, 0, size.width(), size.height()), 5, 5, g_skin().edit.midColor,
                     RGB(255, 255, 255));
        return img;
    };
    // Differing pixels of the two-pixel band along the edges.
    auto bandDiff = [](const QImage& a, const QImage& b) {
        std::string diff;
        for (int y = 0; y < a.height(); ++y)
            for (int x = 0; x < a.width(); ++x) {
                bool band = x < 2 || y < 2 || x >= a.width() - 2 || y >= a.height() - 2;
                if (band && Px(a, x, y) != Px(b, x, y))
                    diff += " (" + std::to_string(x) + "," + std::to_string(y) + ")";
            }
        return diff;
    };
    CDialogLogin login;
    RunModalScript(login, [&](CDialog& d) {
        CWnd* user = d.GetDlgItem(CDialogLogin::IDC_USERNAME);
        CWnd* password = d.GetDlgItem(CDialogLogin::IDC_PASSWORD);
        user->SetWindowText(L"user@example.org");
        password->SetWindowText(L"secret");
        for (CWnd* focused : {user, password, d.GetDlgItem(IDOK)}) {
            focused->SetFocus();
            QApplication::processEvents();
            for (CWnd* field : {user, password}) {
                // On the window, so that what lies outside the rounded corners shows.
                QWidget* w = field->GetWidget();
                QImage shown =
                    w->parentWidget()->grab(w->geometry()).toImage().convertToFormat(QImage::Format_RGB32);
                EXPECT_EQ(bandDiff(shown, frameOnly(shown.size())), "")
                    << (field == user ? "user" : "password") << " field, focus on "
                    << (focused == user       ? "user"
                        : focused == password ? "password"
                                              : "Login");
            }
        }
        d.OnCancel();
    });
}

TEST_F(LoginTest, EnterInAnEditPressesLoginOnce) {
    // Each Enter used to reach the window twice (from its client area and
    // again from its frame): the box for the empty field came back once the
    // first was closed.
    platform::RecordingMessageBoxSink boxes;
    platform::ScopedMessageBoxSink scope(&boxes);
    CDialogLogin login;
    RunModalScript(login, [&](CDialog& d) {
        QWidget* edit = d.GetDlgItem(CDialogLogin::IDC_USERNAME)->GetWidget();
        edit->setFocus();
        QKeyEvent press(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(edit, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier);
        QApplication::sendEvent(edit, &release);
        d.OnCancel();
    });
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].text, L"Input username please!");
}

}  // namespace
