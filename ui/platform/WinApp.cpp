#include "ui/platform/WinApp.h"

#include "ui/platform/QtMessageBoxSink.h"

CWinApp::CWinApp() = default;

CWinApp::~CWinApp() {
    if (sink_)
        platform::SetMessageBoxSink(nullptr);
}

bool CWinApp::InitApplicationObject(int& argc, char** argv) {
    if (QApplication::instance())
        return true;
    // Qt ends the process when no platform plugin can start (no display);
    // that is reported by the caller's check before this point.
    app_ = std::make_unique<QApplication>(argc, argv);
    uilayer::MarkUiThread();
    QApplication::setFont(DefaultGuiFont());
    sink_ = std::make_unique<CQtMessageBoxSink>();
    platform::SetMessageBoxSink(sink_.get());
    return true;
}
