#include "ui/platform/QtMessageBoxSink.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEventLoop>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QGridLayout>
#include <QMessageBox>
#include <QPointer>
#include <QScreen>
#include <QSpacerItem>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "platform/text/MessageLines.h"
#include "ui/platform/Messaging.h"

namespace {

// The window manager draws the title, not Qt, and cuts it to the width the
// window has; Qt sizes a box to its text and buttons, and reserves for the
// title only its text and 50 pixels. What a title bar needs is an estimate,
// since the window manager's font and buttons are its own: the desktop's
// title font as Qt knows it (its default font where the platform names
// none), bold as window managers draw titles, and beside the text the
// window's icon and up to three buttons (minimise, maximise, close), each
// taken as a line and a half of that font, with a line's padding at each
// end: eight lines in all. Never wider than the screen.
constexpr int kTitleBarRoomInLines = 8;

int TitleBarWidth(const QString& title, const QScreen* screen) {
    QFont font = QFontDatabase::systemFont(QFontDatabase::TitleFont);
    font.setBold(true);
    const QFontMetrics metrics(font);
    const int needs = metrics.horizontalAdvance(title) + kTitleBarRoomInLines * metrics.height();
    return screen ? std::min(needs, screen->availableGeometry().width()) : needs;
}

// Qt fixes the box's size to its layout's minimum each time it shows or
// its contents change, so the title's width goes into the layout: a row of
// its own, empty, across every column.
void KeepWideEnoughForTitle(QMessageBox& box) {
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    const QMargins margins = grid->contentsMargins();
    const int width = TitleBarWidth(box.windowTitle(), box.screen()) - margins.left() - margins.right();
    grid->addItem(new QSpacerItem(std::max(width, 0), 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                  grid->rowCount(), 0, 1, grid->columnCount());
}

}  // namespace

int CQtMessageBoxSink::ShowOnUiThread(const std::wstring& text, const std::wstring& caption, uint32_t type) {
    using platform::IDOK;
    // The window that raised the box owns it, so the box opens centred on
    // that window. Held by a guard: if the owner goes while the box shows,
    // the box goes with it and counts as closed.
    QPointer<QMessageBox> guard = new QMessageBox(QApplication::activeWindow());
    QMessageBox& box = *guard;
    box.setWindowTitle(QString::fromStdWString(caption));
    box.setText(QString::fromStdWString(text));
    switch (type & 0xF0) {
        case platform::MB_ICONERROR:
            box.setIcon(QMessageBox::Critical);
            break;
        case platform::MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case platform::MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case platform::MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
    }
    struct Choice {
        QMessageBox::StandardButton button;
        int answer;
    };
    std::vector<Choice> choices;
    switch (type & 0x0F) {
        case platform::MB_OKCANCEL:
            choices = {{QMessageBox::Ok, platform::IDOK}, {QMessageBox::Cancel, platform::IDCANCEL}};
            break;
        case platform::MB_ABORTRETRYIGNORE:
            choices = {{QMessageBox::Abort, platform::IDABORT},
                       {QMessageBox::Retry, platform::IDRETRY},
                       {QMessageBox::Ignore, platform::IDIGNORE}};
            break;
        case platform::MB_YESNOCANCEL:
            choices = {{QMessageBox::Yes, platform::IDYES},
                       {QMessageBox::No, platform::IDNO},
                       {QMessageBox::Cancel, platform::IDCANCEL}};
            break;
        case platform::MB_YESNO:
            choices = {{QMessageBox::Yes, platform::IDYES}, {QMessageBox::No, platform::IDNO}};
            break;
        case platform::MB_RETRYCANCEL:
            choices = {{QMessageBox::Retry, platform::IDRETRY}, {QMessageBox::Cancel, platform::IDCANCEL}};
            break;
        default:
            choices = {{QMessageBox::Ok, IDOK}};
            break;
    }
    QMessageBox::StandardButtons buttons;
    for (const Choice& c : choices) buttons |= c.button;
    box.setStandardButtons(buttons);
    box.setDefaultButton(choices.front().button);
    // Last: setting the icon lays the box out anew, without this row.
    KeepWideEnoughForTitle(box);
    // The layer's own loop instead of exec(), so that a quit or a wait that
    // answers for the person can end it.
    QEventLoop loop;
    QObject::connect(&box, &QDialog::finished, &loop, [&loop] { loop.exit(0); });
    QObject::connect(&box, &QObject::destroyed, &loop, [&loop] { loop.exit(0); });
    box.setWindowModality(Qt::ApplicationModal);
    box.show();
    uilayer::RunQuestionLoop(loop, box);
    const int dismissed = platform::DismissedMessageBoxAnswer(type);
    if (!guard) return dismissed;  // its owner went, and the box with it
    QAbstractButton* clicked = guard->clickedButton();
    const QMessageBox::StandardButton pressed =
        clicked ? guard->standardButton(clicked) : QMessageBox::NoButton;
    delete guard.data();
    for (const Choice& c : choices)
        if (c.button == pressed) return c.answer;
    return dismissed;
}

int CQtMessageBoxSink::Show(const std::wstring& text, const std::wstring& caption, uint32_t type) {
    platform::PrintMessageLine(stderr, platform::MessageLine::kBox, text);
    if (uilayer::IsUiThread()) return ShowOnUiThread(text, caption, type);
    return uilayer::AskOnUiThread([text, caption, type] { return ShowOnUiThread(text, caption, type); },
                                  platform::DismissedMessageBoxAnswer(type));
}
