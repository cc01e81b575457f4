// The environment of the program running as root. Started through sudo -E
// (or anything else that hands a user's environment over), root would have
// the libraries beneath the program read that user's files: Qt its logging
// rules through XDG_CONFIG_DIRS, fontconfig the fonts under XDG_DATA_DIRS,
// libX11 a locale.dir through XLOCALEDIR, and root would even join the
// user's session bus. Any variable some library reads is such a way in, and
// nobody can list them all, so root keeps only what it knows it needs,
// before the application object and fontconfig start.
#pragma once

namespace platform {

// Whether the program draws windows on the desktop's display.
enum class DisplayUse { kWindows, kNone };

// Running as root, the environment becomes:
// - USER, LOGNAME and SHELL of root's account, and PATH a fixed system path;
// - for a start by root itself: HOME as given when it is a folder of root's
//   own (IsRootsOwnPath), else root's home from the password database, and
//   XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and
//   XDG_RUNTIME_DIR each only when it already is a folder of root's own
//   (nothing is made: a missing one goes, and the libraries use root's
//   defaults), LARKMOOR_* as given;
// - for a start by another user, as sudo (SUDO_UID) and pkexec (PKEXEC_UID)
//   say and the kernel confirms (KernelConfirmsStarter in DesktopUser.h; a
//   claim it does not confirm goes with every SUDO_* and PKEXEC_UID, its
//   line on stderr, and the start counts as root's own): HOME from the password database, none of those XDG
//   folders, and every LARKMOOR_* dropped with a line on stderr. Every system folder is a folder of root's
//   own, so a user's choice of one would still choose where root writes;
// - root's own values where a library beneath the window would otherwise
//   take its choice from the desktop's display: a session bus and an
//   accessibility bus that are never served (no bus daemon autolaunched,
//   no address the display offers taken), a cursor search path that is no
//   folder (no cursor theme the display names is looked for, and the
//   display's X resources are never asked), and Qt's own generic platform
//   theme and compose input method;
// - what the display and the language need: DISPLAY and XAUTHORITY, both
//   only with kWindows (the start then replaces XAUTHORITY with root's own
//   copy of the file: AuthorityCopy.h, UseAuthorityCopy); LANG, LANGUAGE, LC_*
//   and TERM only when plain names (no '/', '%' or ".."); SUDO_* and
//   PKEXEC_UID as given when confirmed.
// Everything else goes, and of a name given twice only the first value
// counts. The desktop user's session variables are kept first for that
// user's children (KeepDesktopSession). Not running as root it does
// nothing. Call it before any thread starts: it changes the environment.
void UseRootsOwnEnvironment(DisplayUse display = DisplayUse::kWindows);

// Libraries read the environment as they load, before the entry function
// runs: GnuTLS (beneath the download library) opens the file
// GNUTLS_SYSTEM_PRIORITY_FILE names and prints parts of it at the debug
// level GNUTLS_DEBUG_LEVEL asks, all as root. So, running as root and
// started by another user (SUDO_UID or PKEXEC_UID), every name
// UseRootsOwnEnvironment would drop whatever its value goes before any
// library starts; the names it looks at stay for it to judge. Each program
// that runs as root registers it once, in the file of its entry function,
// with LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES: the executable's
// pre-initialisers run before those of the libraries it loads.
void DropUnlookedNamesFirst(int argc, char** argv, char** envp);

}  // namespace platform

#define LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES                                              \
    [[gnu::used, gnu::section(".preinit_array")]] static void (*const gDropUnlookedNamesFirst)( \
        int, char**, char**) = &platform::DropUnlookedNamesFirst;
