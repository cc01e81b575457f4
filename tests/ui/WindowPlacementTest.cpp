// Where windows open: dialogs and message boxes centred on the window they
// belong to (else on the screen), a dialog gone from the screen as soon as
// it ends, and a popup menu kept on the screen at the tray's corner.
#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QTimer>

#include "UiTestSupport.h"
#include "ui/controls/VornMenu.h"
#include "ui/platform/QtMessageBoxSink.h"
#include "ui/platform/WindowPlacement.h"

namespace {

const DialogTemplate kOwner = {WS_CAPTION | WS_SYSMENU, 200, 150, L"Owner", {}};
const DialogTemplate kSmall = {WS_CAPTION | WS_SYSMENU, 80, 40, L"Small", {}};

QRect Screen() { return QGuiApplication::primaryScreen()->availableGeometry(); }

// Centres agree within a frame's margins (the window is placed before its
// frame is known).
void ExpectCentredOn(const QRect& inner, const QRect& outer) {
    EXPECT_LE(std::abs(inner.center().x() - outer.center().x()), 6) << "inner x " << inner.x();
    EXPECT_LE(std::abs(inner.center().y() - outer.center().y()), 6) << "inner y " << inner.y();
}

}  // namespace

TEST(WindowPlacement, DialogsOpenCentredOnTheirOwnerOrTheScreen) {
    CDialog owner(&kOwner, nullptr);
    ASSERT_TRUE(owner.Create());
    // No owner: the middle of the screen, not its corner.
    ExpectCentredOn(owner.GetWidget()->frameGeometry(), Screen());
    owner.GetWidget()->move(Screen().left() + 30, Screen().top() + 40);

    CDialog child(&kSmall, &owner);
    ASSERT_TRUE(child.Create());
    ExpectCentredOn(child.GetWidget()->frameGeometry(), owner.GetWidget()->frameGeometry());

    // An owner that does not show (a main window still hidden, in the tray)
    // is no reference: the screen is.
    owner.ShowWindow(SW_HIDE);
    CDialog orphan(&kSmall, &owner);
    ASSERT_TRUE(orphan.Create());
    ExpectCentredOn(orphan.GetWidget()->frameGeometry(), Screen());
}

TEST(WindowPlacement, MessageBoxesCentreOnTheWindowThatRaisedThem) {
    CDialog owner(&kOwner, nullptr);
    ASSERT_TRUE(owner.Create());
    owner.GetWidget()->move(Screen().left() + 20, Screen().top() + 20);
    ASSERT_TRUE(SpinUntil([&] { return QApplication::activeWindow() == owner.GetWidget(); }));
    QRect shown;
    QTimer::singleShot(0, [&] {
        SpinUntil([] { return qobject_cast<QMessageBox*>(QApplication::activeModalWidget()) != nullptr; });
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        ASSERT_TRUE(box);
        shown = box->frameGeometry();
        box->accept();
    });
    CQtMessageBoxSink::ShowOnUiThread(L"Input username please!", L"Larkmoor", platform::MB_OK);
    ASSERT_TRUE(shown.isValid());
    ExpectCentredOn(shown, owner.GetWidget()->frameGeometry());
}

TEST(WindowPlacement, AnEndedDialogLeavesTheScreenWhileALaterOneRuns) {
    // The loading box ends while the first-run cautions run modally above
    // it; it must not linger under them until they close.
    CDialog loading(&kSmall, nullptr), cautions(&kOwner, nullptr);
    bool loadingVisibleUnderCautions = true;
    QTimer::singleShot(0, [&] {
        QTimer::singleShot(0, [&] {
            loading.EndDialog(IDOK);
            loadingVisibleUnderCautions = loading.IsWindowVisible();
            cautions.EndDialog(IDOK);
        });
        cautions.DoModal();
    });
    EXPECT_EQ(loading.DoModal(), IDOK);
    EXPECT_FALSE(loadingVisibleUnderCautions);
}

TEST(WindowPlacement, PopupMenusStayOnTheScreen) {
    const QRect s(0, 0, 1024, 768);
    struct {
        QPoint at;
        QPoint expected;
    } cases[] = {
        {{100, 100}, {100, 100}},   // room: opens at the point
        {{1023, 767}, {923, 667}},  // tray corner: to the left and above
        {{1000, 10}, {900, 10}},    // right edge only
        {{10, 760}, {10, 660}},     // bottom edge only
        {{-50, -50}, {0, 0}},       // off the screen: pulled in
    };
    for (const auto& c : cases)
        EXPECT_EQ(PopupPosition(c.at, QSize(100, 100), s), c.expected) << c.at.x() << "," << c.at.y();

    // The tray menu itself, opened at the screen's bottom-right corner.
    VornMenu::SetDrawMode(1);
    VornMenu menu;
    ASSERT_TRUE(menu.CreatePopupMenu());
    menu.AppendItem(L"Show main window", 0, 100, 0, -1);
    menu.AppendItem(L"Settings", 0, 101, 0, -1);
    menu.AppendItem(L"Exit", 0, 102, 0, -1);
    QRect screen = Screen(), popup;
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->isVisible() && (w->windowFlags() & Qt::Popup) == Qt::Popup) {
                popup = w->frameGeometry();
                w->close();
            }
    });
    menu.TrackPopupMenu(CPoint(screen.right(), screen.bottom()), nullptr);
    ASSERT_TRUE(popup.isValid());
    // The offscreen platform puts a 2-pixel frame margin around every window.
    EXPECT_TRUE(screen.adjusted(0, 0, 2, 2).contains(popup))
        << popup.x() << "," << popup.y() << " " << popup.width() << "x" << popup.height();
    EXPECT_GT(popup.width(), 12);
}
