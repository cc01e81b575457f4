// Opening an address for the person at the desktop.
//
// The program runs as root; a page it opens must not. OpenUrl starts the
// desktop's URL launcher as the desktop user (platform/desktop/DesktopUser.h), with
// that user's ids, groups and only their display, home and session-bus
// variables, and the address as one argument. Only http and https
// addresses that libcurl's parser accepts and that hold no space or control
// character are opened; with no desktop user other than root nothing is.
// The child is reaped in the background: the caller never waits for it.
#pragma once

#include <sys/types.h>
#include <string>

// True when `url` is an address OpenUrl would open.
bool IsOpenableUrl(const std::string& url);

// Starts the launcher for `url`; false when refused or it could not start.
bool OpenUrl(const std::string& url);

// The same, but the caller gets the launcher's pid and reaps it itself
// (platform::WaitProcess); -1 when refused or not started. For code that
// may be unloaded (a shared library) and so must leave no thread behind.
pid_t OpenUrlChild(const std::string& url);

// The launcher's absolute path (default /usr/bin/xdg-open); tests put a
// stand-in here.
void SetUrlLauncher(const std::string& path);
