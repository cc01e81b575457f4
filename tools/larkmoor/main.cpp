// The Larkmoor program: start-up (crash reporter, options, folders, single
// instance, translations, settings, relay, network clean-up, skin), the
// login window and the main window, on the desktop's X display (the acting
// options need none). It changes routes and DNS, so it runs as root,
// started through sudo (which keeps DISPLAY and XAUTHORITY) or pkexec (the
// polkit action beside the program allows the GUI).
#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include "ProgramUsage.h"
#include "foundation/SharedHelpers.h"
#include "foundation/SingleInstanceMutex.h"
#include "platform/AuthorityCopy.h"
#include "platform/BrokenPipes.h"
#include "platform/MessageBoxSink.h"
#include "platform/RootEnvironment.h"
#include "platform/RunFolder.h"
#include "tools/common/ArgumentAnswers.h"
#include "ui/ShutdownNotices.h"
#include "ui/SkelderApp.h"
#include "ui/platform/DisplayDpi.h"

LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES

int main(int argc, char** argv) {
    platform::IgnoreBrokenPipes();
    if (AsksForHelp(argc, argv)) return PrintHelp(kProgramSynopsis, kProgramDetails);
    // Before any thread: the end signals reach only the UI thread's reader.
    CShutdownNotices::BlockSignals();
    // Before the application object and fontconfig read a user's files as
    // root (sudo -E hands the user's environment over).
    platform::UseRootsOwnEnvironment();
    // The display's authority file, read as the desktop user into a copy of
    // root's in the run folder, which the rule above settled. It forks: no
    // thread runs yet.
    platform::UseAuthorityCopy();
    // Root's fixed DPI gives way to the display's, bounded; with the
    // authority copy, before Qt connects. The probe also tells a display
    // that cannot be opened, on which Qt would abort. It forks: no thread
    // runs yet.
    uilayer::UseDisplayDpi();
    // Qt would make root's runtime folder in the shared /tmp.
    platform::UseRootsRuntimeFolder();
    // The desktop's X server (root's environment has no QT_* left).
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    CSkelderApp app;
    // The QApplication is made once the options that act without a window
    // (--quitall, --installdriver, --uninstalldriver) have run, so they
    // work without a display.
    app.SetProcessArguments(argc, argv);
    if (geteuid() != 0) {
        if (CWinApp::HaveDisplay()) app.InitApplicationObject();
        // Translations are not set up yet: this text stays English.
        ShowMessageBox(
            "Larkmoor changes the network settings and must run as root: start it with sudo or pkexec.",
            platform::MB_OK | platform::MB_ICONERROR);
        return 1;
    }
    // Held until exit, as a static object's; its folder is root's choice now.
    static CSingleInstanceMutex instance(kSingleInstanceMutexName);
    app.SetSingleInstanceMutex(&instance);
    app.SetRunWindows(true);
    app.InitInstance();
    int status = app.ExitInstance();
    if (app.JobsLeftRunning()) {
        // A look-up still waits on DNS and may use what static destructors
        // would free; everything worth keeping was saved by Exit.
        fflush(nullptr);
        platform::RemoveAuthorityCopy();
        _exit(status);
    }
    return status;
}
