// The Larkmoor program: start-up (crash reporter, options, folders, single
// instance, translations, settings, relay, network clean-up, skin) on the
// desktop's X display. It changes routes and DNS, so it runs as root,
// started through sudo (which keeps DISPLAY and XAUTHORITY) or pkexec (the
// polkit action beside the program allows the GUI).
#include <cstdlib>
#include <unistd.h>

#include "foundation/SharedHelpers.h"
#include "foundation/SingleInstanceMutex.h"
#include "platform/MessageBoxSink.h"
#include "ui/SkelderApp.h"

int main(int argc, char** argv) {
    // The desktop's X server; tests may ask for another platform.
    setenv("QT_QPA_PLATFORM", "xcb", 0);
    CSkelderApp app;
    app.InitApplicationObject(argc, argv);
    if (geteuid() != 0) {
        // Translations are not set up yet: this text stays English.
        ShowMessageBox("Larkmoor changes the network settings and must run as root: start it with sudo or pkexec.",
                       platform::MB_OK | platform::MB_ICONERROR);
        return 1;
    }
    app.SetSingleInstanceMutex(&gSingleInstanceMutex);
    app.InitInstance();
    return app.ExitInstance();
}
