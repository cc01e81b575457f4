#include "UiTestSupport.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <QImage>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "platform/desktop/MessageBoxSink.h"
#include "ui/platform/WinApp.h"
#include "ui/skin/SkinResources.h"

namespace {

// The program writes under the user's home (autostart entries, the data
// folder and its log): the tests get a home and XDG folders of their own, so
// that no test run leaves anything in the host's.
// Owned by the environment, but freed in TearDown only, and held outside
// it: a test's forked child that exits destroys the environment too, and
// must neither take Qt down with it nor leave the object unreachable (the
// leak checker's exit report would fail the child).
CWinApp* g_app = nullptr;

class UiEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A test that starts this program again (a start held in a child)
        // hands its folder on: the child may end by _exit, which would
        // leave one of its own behind.
        if (const char* handed = getenv(kHomeVariable)) {
            home_ = handed;
        } else {
            home_ = MakeTempFolder();
            owned_ = true;
            ASSERT_FALSE(home_.empty());
            setenv(kHomeVariable, home_.c_str(), 1);
        }
        const std::pair<const char*, const char*> folders[] = {{"HOME", "/home"},
                                                               {"XDG_CONFIG_HOME", "/config"},
                                                               {"XDG_DATA_HOME", "/data"},
                                                               {"XDG_CACHE_HOME", "/cache"},
                                                               {"XDG_RUNTIME_DIR", "/runtime"}};
        for (const auto& [variable, folder] : folders) {
            std::filesystem::create_directories(home_ + folder);
            setenv(variable, (home_ + folder).c_str(), 1);
        }
        // Qt takes a runtime folder only when nobody else can enter it, and
        // makes /tmp/runtime-<user> on the host otherwise.
        chmod((home_ + "/runtime").c_str(), 0700);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "ui_tests";
        static char* argv[] = {name, nullptr};
        // The program's own application object makes the QApplication, so
        // what it gives every window (the icon, the font) is what the tests
        // see, and a test fails when it stops doing so.
        g_app = new CWinApp;
        ASSERT_TRUE(g_app->InitApplicationObject(argc, argv));
        // Its message-box sink shows real boxes, which nobody presses here:
        // a test that wants them installs the sink itself.
        platform::SetMessageBoxSink(nullptr);
    }
    void TearDown() override {
        delete g_app;
        g_app = nullptr;
        if (owned_) RemoveTree(home_);
    }

private:
    static constexpr const char* kHomeVariable = "UI_TESTS_HOME";
    std::string home_;
    bool owned_ = false;
};

[[maybe_unused]] ::testing::Environment* const g_env = ::testing::AddGlobalTestEnvironment(new UiEnvironment);

}  // namespace

std::wstring GeneratedSkinRoot() {
    return QString::fromUtf8(LARKMOOR_BINARY_DIR "/bin/skins").toStdWString();
}

void LoadDefaultSkin() {
    SkinReset();
    SkinSetRoot(GeneratedSkinRoot().c_str());
    ASSERT_EQ(SkinLoad(L"default"), 1);
    ASSERT_TRUE(g_skin().dialogLoaded && g_skin().buttonLoaded && g_skin().checkBoxLoaded &&
                g_skin().editLoaded);
}

std::string MakeTempFolder() {
    char dir[] = "/tmp/larkmoor-ui-XXXXXX";
    if (!mkdtemp(dir)) return std::string();
    return dir;
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void WriteFile(const std::string& path, const std::string& data) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

void WriteSolidBmp(const std::string& path, int w, int h, QRgb rgb) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    QImage img(w, h, QImage::Format_RGB32);
    img.fill(rgb);
    img.save(QString::fromStdString(path), "BMP");
}

void ExpectGroupFrame(CDialog& dialog, int id) {
    CWnd* group = dialog.GetDlgItem(id);
    ASSERT_TRUE(group && group->GetWidget()) << "no group box " << id;
    QApplication::processEvents();
    QImage client = dialog.GetClientWidget()->grab().toImage();
    QRect g = group->GetWidget()->geometry();
    EXPECT_EQ(Px(client, g.left(), g.center().y()), qRgb(220, 220, 220) & 0xFFFFFF) << "group box " << id;
    EXPECT_EQ(Px(client, g.center().x(), g.bottom()), qRgb(220, 220, 220) & 0xFFFFFF) << "group box " << id;
}
