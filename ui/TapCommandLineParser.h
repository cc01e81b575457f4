// CTapCommandLineParser: the program's options. Each is written with two
// leading dashes, in any letter case ("--HideIcon"); the base parser
// strips the first dash and lower-cases the rest.
//
// "installdriver", "uninstalldriver" and "quitall" act at once and stop
// start-up (continue flag 0); "hideicon", "hidewindow",
// "dontloadandsaveproxy" and "dontloadandsaveproxymode" set flags that the
// main window reads.
#pragma once

#include "foundation/CommandLineParser.h"

class IStartupServices;

class CTapCommandLineParser : public CCommandLineParser {
public:
    CTapCommandLineParser() = default;
    // The services that the acting options call (default: the program's).
    void SetServices(IStartupServices* services) { services_ = services; }

    int ParseParam(const std::wstring& option) override;

    // The status of a start that an acting option ended: 1 when --quitall
    // reached no program, else 0.
    int ExitStatus() const { return exitStatus_; }

    int GetHideIcon() const { return hideicon; }
    int GetHideWindow() const { return hidewindow; }
    int GetDontLoadAndSaveProxy() const { return dontloadandsaveproxy; }
    int GetDontLoadAndSaveProxyMode() const { return dontloadandsaveproxymode; }

    int hideicon = 0;
    int hidewindow = 0;
    int dontloadandsaveproxy = 0;
    int dontloadandsaveproxymode = 0;

private:
    IStartupServices* services_ = nullptr;
    int exitStatus_ = 0;
};
