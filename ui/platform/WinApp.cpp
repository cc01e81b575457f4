#include "ui/platform/WinApp.h"

#include <QtGlobal>

#include "platform/process/RunFiles.h"
#include "platform/text/TerminalText.h"
#include "ui/platform/DisplayDpi.h"
#include "ui/platform/QtMessageBoxSink.h"
#include "ui/platform/Resources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace {

// While the application object is being made: a fatal message then is the
// platform plug-in's, which could not open the display.
bool gOpeningDisplay = false;

void SayDisplayCannotBeOpened() {
    const char* display = getenv("DISPLAY");
    platform::PrintTerminalLine(stderr,
                                "The window needs a graphical display, and DISPLAY %s cannot be opened.",
                                display ? display : "");
}

// Qt's own lines (warnings of its platform plugin, of a page the web panel
// loads) can quote what the display or a service sent: out like ours.
// Qt's fatal path would end in abort(), which the crash reporter takes for
// a crash: the line is said and the start ends with status 1 instead.
void PrintQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (type != QtFatalMsg) {
        platform::WriteTerminalLine(stderr, qFormatLogMessage(type, context, message).toStdString());
        return;
    }
    if (gOpeningDisplay)
        SayDisplayCannotBeOpened();
    else
        platform::WriteTerminalLine(stderr, qFormatLogMessage(type, context, message).toStdString());
    platform::RemoveOwnRunFiles();
    _exit(1);
}

}  // namespace

CWinApp::CWinApp() = default;

CWinApp::~CWinApp() {
    if (sink_) platform::SetMessageBoxSink(nullptr);
}

bool CWinApp::InitApplicationObject(int& argc, char** argv) {
    if (QApplication::instance()) return true;
    // Before the platform plugin, which names the display it could not open.
    qInstallMessageHandler(PrintQtMessage);
    // Qt ends the process when no platform plugin can start (no display):
    // InitApplicationObject() checks before this point, and the message
    // handler takes a display that held the start and then failed.
    gOpeningDisplay = true;
    app_ = std::make_unique<QApplication>(argc, argv);
    gOpeningDisplay = false;
    uilayer::MarkUiThread();
    QApplication::setFont(DefaultGuiFont());
    SetApplicationIcon();
    sink_ = std::make_unique<CQtMessageBoxSink>();
    platform::SetMessageBoxSink(sink_.get());
    return true;
}

bool CWinApp::HaveDisplay() {
    auto set = [](const char* name) {
        const char* value = getenv(name);
        return value && *value;
    };
    const char* platform = getenv("QT_QPA_PLATFORM");
    if (platform && *platform && strncmp(platform, "xcb", 3) != 0) return true;
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

bool CWinApp::InitApplicationObject() {
    if (QApplication::instance()) return true;
    if (!argc_ || !HaveDisplay()) {
        platform::PrintTerminalLine(stderr,
                                    "The window needs a graphical display, and none is set (DISPLAY).");
        return false;
    }
    // Qt's platform plug-in aborts the process on a display it cannot
    // open; the probe made before any thread (UseDisplayDpi) already knows.
    if (uilayer::DisplayRefusedTheProbe()) {
        SayDisplayCannotBeOpened();
        return false;
    }
    return InitApplicationObject(*argc_, argv_);
}
