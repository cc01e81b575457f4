// The environment of the program running as root. Started through sudo -E
// (or anything else that hands a user's environment over), root would have
// the libraries beneath the program read that user's files: fontconfig its
// fonts.conf and font folders, Qt its qtlogging.ini under XDG_CONFIG_HOME
// and plug-ins from QT_PLUGIN_PATH. The program's own paths already refuse
// folders another user could change (platform/Folders.h); the same rule is
// applied here to what the libraries read, before the application object
// and fontconfig start.
#pragma once

namespace platform {

// Running as root: HOME, unless a folder of root's own, becomes root's home
// from the password database; each XDG_*_HOME and XDG_RUNTIME_DIR goes
// unless it is a folder of root's own (made when missing, as the program's
// own folders are); every QT_* and FONTCONFIG_* goes. The desktop user's
// session variables are kept for that user's children first
// (KeepDesktopSession). Nothing else changes: SUDO_UID, PKEXEC_UID, the
// display's variables and LARKMOOR_* stay. Not running as root it does
// nothing. Call it before any thread starts: it changes the environment.
void UseRootsOwnEnvironment();

}  // namespace platform
