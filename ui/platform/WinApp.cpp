#include "ui/platform/WinApp.h"

#include <QtGlobal>

#include "platform/TerminalText.h"
#include "ui/platform/DisplayDpi.h"
#include "ui/platform/QtMessageBoxSink.h"
#include "ui/platform/Resources.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Qt's own lines (warnings of its platform plugin, of a page the web panel
// loads) can quote what the display or a service sent: out like ours.
void PrintQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    platform::WriteTerminalLine(stderr, qFormatLogMessage(type, context, message).toStdString());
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
    // Qt ends the process when no platform plugin can start (no display);
    // InitApplicationObject() checks before this point.
    app_ = std::make_unique<QApplication>(argc, argv);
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
        platform::PrintTerminalLine(stderr,
                                    "The window needs a graphical display, and DISPLAY %s cannot be opened.",
                                    getenv("DISPLAY"));
        return false;
    }
    return InitApplicationObject(*argc_, argv_);
}
