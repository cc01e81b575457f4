// larkmoor-screenshot FILE: saves the whole X screen as a PNG (tests and
// documentation). Exits 1 when no screen can be grabbed or saved.
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <cstdio>
#include <cstdlib>
#include "platform/desktop/AuthorityCopy.h"
#include "platform/desktop/RootProgramOpening.h"
#include "platform/files/RunFolder.h"
#include "platform/text/TerminalText.h"

#include "ScreenshotUsage.h"
#include "tools/common/ArgumentAnswers.h"

// Run as root by the tests, beside the program: the same rule for what
// root takes from a user's environment and display.
LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES

int main(int argc, char** argv) {
    platform::OpenRootProgram(platform::DisplayUse::kWindows);
    if (AsksForHelp(argc, argv)) return PrintHelp(kScreenshotSynopsis, kScreenshotDetails);
    if (argc != 2) return UsageError("larkmoor-screenshot", "one FILE is needed", kScreenshotSynopsis);
    platform::UseAuthorityCopy();
    platform::UseRootsRuntimeFolder();
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    QGuiApplication app(argc, argv);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen) return 1;
    QPixmap shot = screen->grabWindow(0);
    if (shot.isNull() || !shot.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        platform::PrintTerminalLine(stderr, "larkmoor-screenshot: cannot grab or save the screen");
        return 1;
    }
    return 0;
}
