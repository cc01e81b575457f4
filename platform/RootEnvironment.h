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

// Running as root, the environment becomes:
// - USER, LOGNAME and SHELL of root's account, and PATH a fixed system path;
// - HOME as given when it is a folder of root's own (IsRootsOwnPath), else
//   root's home from the password database;
// - XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME, XDG_STATE_HOME and
//   XDG_RUNTIME_DIR each only when it already is a folder of root's own
//   (nothing is made: a missing one goes, and the libraries use root's
//   defaults);
// - what the display and the language need: DISPLAY; XAUTHORITY only when
//   it names a regular file (else dropped with a line on stderr); LANG,
//   LANGUAGE, LC_* and TERM only when plain names (no '/', '%' or "..",
//   in any ':' item of LANGUAGE); and SUDO_*, PKEXEC_UID and LARKMOOR_* as
//   given.
// Everything else goes, and of a name given twice only the first value
// counts. The desktop user's session variables are kept first for that
// user's children (KeepDesktopSession). Not running as root it does
// nothing. Call it before any thread starts: it changes the environment.
void UseRootsOwnEnvironment();

}  // namespace platform
