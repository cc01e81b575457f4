// The Larkmoor program: start-up (crash reporter, options, folders, single
// instance, translations, settings, relay, network clean-up, skin), the
// login window and the main window, on the desktop's X display (the acting
// options need none). It changes routes and DNS, so it runs as root,
// started through sudo (which keeps DISPLAY and XAUTHORITY) or pkexec (the
// polkit action beside the program allows the GUI).
#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "ProgramUsage.h"
#include "foundation/SharedHelpers.h"
#include "foundation/SingleInstanceMutex.h"
#include "platform/desktop/AuthorityCopy.h"
#include "platform/desktop/MessageBoxSink.h"
#include "platform/desktop/RootProgramOpening.h"
#include "platform/files/RunFolder.h"
#include "platform/process/RunFiles.h"
#include "platform/text/LineOutput.h"
#include "tools/common/ArgumentAnswers.h"
#include "ui/SkelderApp.h"
#include "ui/platform/DisplayDpi.h"

LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES

namespace {

// An end signal before the start changed anything of the machine: what
// the start made goes, and so does the process, whatever the thread that
// starts it waits on (a display that holds its connection). A child of the
// start in flight (the display probe, the authority file's reader) goes
// with the process: the kernel kills it when its forking thread ends.
void EndAtOnce() {
    platform::RemoveOwnRunFiles();
    _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
    // Set by `make run` on the X server it starts, and only read here:
    // root's environment drops every LARKMOOR_* of a user's start.
    const char* virtualDisplay = getenv("LARKMOOR_VIRTUAL_DISPLAY");
    const bool onVirtualDisplay = virtualDisplay && std::string_view(virtualDisplay) == "1";
    unsetenv("LARKMOOR_VIRTUAL_DISPLAY");
    // The end signals are read from here on; root's environment is settled
    // before the application object and fontconfig read a user's files as
    // root (sudo -E hands the user's environment over).
    platform::OpenRootProgram(platform::DisplayUse::kWindows, &EndAtOnce);
    if (AsksForHelp(argc, argv)) return PrintHelp(kProgramSynopsis, kProgramDetails);
    // The display's authority file, read as the desktop user into a copy of
    // root's in the run folder, which the rule above settled. It forks from
    // this thread, which lasts as long as the process; the signals' reader
    // holds no lock a child could need.
    platform::UseAuthorityCopy();
    // Root's fixed DPI gives way to the display's, bounded; with the
    // authority copy, before Qt connects. The probe also tells a display
    // that cannot be opened, on which Qt would abort. It forks, as above.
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
    app.SetVirtualDisplay(onVirtualDisplay);
    app.InitInstance();
    int status = app.ExitInstance();
    if (app.JobsLeftRunning()) {
        // A look-up still waits on DNS and may use what static destructors
        // would free; everything worth keeping was saved by Exit.
        fflush(nullptr);
        platform::RemoveOwnRunFiles();
        // _exit runs no atexit: the lines still queued get the bound a
        // normal exit gives them.
        platform::FlushLines(std::chrono::milliseconds(500));
        _exit(status);
    }
    return status;
}
