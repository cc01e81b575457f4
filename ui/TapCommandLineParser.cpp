/*
 * Handles one program option at a time for the base parser. ParseParam returns 1 for a recognised
 * word and 0 for anything else, including text without a leading dash. Acting options call the
 * services set by SetServices (or the program's defaults) and clear the continue flag; flag
 * options only set the public fields.
 */
#include "ui/TapCommandLineParser.h"

#include <cstdio>

#include "foundation/Settings.h"
#include "ui/MainWindowClass.h"
#include "ui/StartupServices.h"

int CTapCommandLineParser::ParseParam(const std::wstring& option) {
    if (option.empty() || option[0] != L'-') return 0;
    // The base parser has already removed one dash and lower-cased the rest, so "--HideIcon"
    // arrives here as "-hideicon" and becomes "hideicon".
    std::wstring word = option.substr(1);
    IStartupServices& services = services_ ? *services_ : DefaultStartupServices();
    if (word == L"installdriver") {
        services.InstallTapDriver(GetAppFolder());
        SetContinue(0);
    } else if (word == L"uninstalldriver") {
        // The removal is always forced here.
        services.RemoveTapDriver(GetAppFolder(), true);
        SetContinue(0);
    } else if (word == L"quitall") {
        // Only a main window listens: a start still at its log-in window, or
        // none at all, would otherwise leave the caller guessing.
        if (!SendToMainWindowClass("quit")) {
            // ExitStatus reports this 1 to the caller.
            exitStatus_ = 1;
            std::fputs(
                "larkmoor: --quitall reached no main window (none is up; at the log-in window SIGTERM ends "
                "the program)\n",
                stderr);
        }
        SetContinue(0);
    } else if (word == L"hideicon") {
        hideicon = 1;
    } else if (word == L"hidewindow") {
        hidewindow = 1;
    } else if (word == L"dontloadandsaveproxy") {
        dontloadandsaveproxy = 1;
    } else if (word == L"dontloadandsaveproxymode") {
        dontloadandsaveproxymode = 1;
    } else {
        return 0;
    }
    return 1;
}
