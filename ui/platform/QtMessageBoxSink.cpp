#include "ui/platform/QtMessageBoxSink.h"

#include <QApplication>
#include <QMessageBox>
#include <QMetaObject>
#include <QPointer>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "ui/platform/Messaging.h"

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
    int pressed = box.exec();
    if (guard)
        delete guard.data();
    else
        pressed = QMessageBox::Cancel;
    for (const Choice& c : choices)
        if (c.button == pressed) return c.answer;
    // Closed with the window's close button: the cancel answer where the box
    // has one, else its first.
    for (const Choice& c : choices)
        if (c.answer == platform::IDCANCEL || c.answer == platform::IDNO) return c.answer;
    return choices.front().answer;
}

int CQtMessageBoxSink::Show(const std::wstring& text, const std::wstring& caption, uint32_t type) {
    if (uilayer::IsUiThread()) return ShowOnUiThread(text, caption, type);
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return platform::DefaultMessageBoxAnswer(type);
    // The hand-over is ours (a queued call and a condition variable), so
    // the worker and the UI thread share nothing but this record.
    struct Pending {
        std::mutex mutex;
        std::condition_variable done;
        bool answered = false;
        int answer = 0;
    };
    auto pending = std::make_shared<Pending>();
    QMetaObject::invokeMethod(
        app,
        [pending, text, caption, type] {
            int answer = ShowOnUiThread(text, caption, type);
            std::lock_guard<std::mutex> lock(pending->mutex);
            pending->answer = answer;
            pending->answered = true;
            pending->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock<std::mutex> lock(pending->mutex);
    pending->done.wait(lock, [&] { return pending->answered; });
    return pending->answer;
}
