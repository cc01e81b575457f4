// Where the running program lives and where per-user data goes.
//
// Paths are native (UTF-8) narrow strings; the foundation converts them to
// wide text where its callers want that. All functions are thread-safe and
// keep no state; each call asks the system afresh.
#pragma once

#include <string>

namespace platform {

// Full path of the running executable (readlink of /proc/self/exe); empty
// when the link cannot be read.
std::string GetExecutablePath();

// Folder of the running executable, without a trailing slash; empty when the
// executable path is unknown.
std::string GetExecutableFolder();

// The per-user application-data folder: $XDG_DATA_HOME when set to an
// absolute path, else $HOME/.local/share, else the home folder of the
// account from the password database + "/.local/share". Running as root,
// a folder that another user could change is passed over
// (IsRootsOwnPath), and so is a home that is not there; a missing
// $XDG_DATA_HOME is made here by root under checked parents
// (MakeRootsOwnPath). Empty when none of these is known. Otherwise the
// folder is not created here.
std::string GetAppDataFolder();

}  // namespace platform
