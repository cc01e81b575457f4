// A message box is as wide as the window manager's title bar needs to show
// its title whole. Sized to its text alone, a box with a short text had its
// title cut by the window manager ("La… oor").
#include <gtest/gtest.h>

#include <QDir>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <string>

#include "UiTestSupport.h"
#include "ui/platform/QtMessageBoxSink.h"

namespace {

// The box as shown: its width, and its picture saved as `shot`.
int ShownWidth(const std::wstring& text, const std::wstring& title, uint32_t type, const char* shot) {
    int width = 0;
    QTimer::singleShot(0, [&] {
        SpinUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; });
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        const QString dir = QString::fromStdString(std::string(LARKMOOR_BINARY_DIR) + "/screenshots");
        QDir().mkpath(dir);
        box->grab().save(dir + "/" + shot);
        width = box->width();
        box->accept();
    });
    CQtMessageBoxSink::ShowOnUiThread(text, title, type);
    return width;
}

}  // namespace

// What the title needs, judged apart from the box's own sizing: the title
// in the desktop's title font, bold as window managers draw titles, and
// beside it the bar's window icon and three buttons, each at least a line
// and a half of that font. A title wider than the screen gets the screen.
TEST(MessageBoxWidth, ABoxIsAsWideAsItsTitleNeeds) {
    QFont titleFont = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    titleFont.setBold(true);
    const QFontMetrics metrics(titleFont);
    const int screen = QGuiApplication::primaryScreen()->availableGeometry().width();
    const struct {
        std::wstring title;
        uint32_t type;
        const char* shot;
    } cases[] = {
        {L"Larkmoor", platform::MB_OK, "message-box-short-title.png"},
        {L"Larkmoor", platform::MB_ICONINFORMATION, "message-box-short-title-icon.png"},
        {L"Larkmoor: the node's address could not be looked up", platform::MB_OK,
         "message-box-long-title.png"},
        {std::wstring(200, L'W'), platform::MB_OK, "message-box-title-past-the-screen.png"},
    };
    for (const auto& c : cases) {
        const QString title = QString::fromStdWString(c.title);
        const int needs = std::min(metrics.horizontalAdvance(title) + 6 * metrics.height(), screen);
        const int width = ShownWidth(L"Saved.", c.title, c.type, c.shot);
        EXPECT_GE(width, needs) << c.shot;
        EXPECT_LE(width, screen) << c.shot;
    }
}
