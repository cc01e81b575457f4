// The run folder: where the program keeps what lives only while it runs
// (single-instance locks, the main window's socket, the copy of the X
// authority file) and root's runtime folder. It is $LARKMOOR_RUN_DIR, else
// /run/larkmoor, unless replaced with SetSingleInstanceFolder (tests); root
// takes $LARKMOOR_RUN_DIR only where MakeRootsOwnPath accepts (or makes) it,
// else the default. Anyone who can open a file there could flock it or
// take its name, so the folder is used only under the trust rule
// (TrustRule.h): it and every folder and link on its way belong to root
// or to us, and nobody else may write it.
#pragma once

#include <string>

namespace platform {

void SetSingleInstanceFolder(const std::string& folder);  // empty: default

// <folder>/<sanitised name><suffix>: names cannot leave the folder.
std::string RunFilePath(const std::string& name, const char* suffix);

// The run folder, made (0755) when missing and held to the rule above. Its
// path in *folder; false when it cannot be used, *why then naming the run
// folder and the reason, and *error (when given) the errno, 0 when the
// folder breaks the rule.
bool UseRunFolder(std::string* folder, std::string* why, int* error = nullptr);
// The same, the folder held open: an O_PATH descriptor of the folder
// judged, for use through openat, or -1.
int OpenRunFolder(std::string* folder, std::string* why, int* error = nullptr);

// Running as root with no XDG_RUNTIME_DIR (the environment rule dropped a
// user's or none was given): sets it to "runtime" in the run folder, made
// 0700 and root's, so that Qt and the libraries beneath it never make
// root's runtime folder in the shared /tmp, where any user can make it
// first. A folder of that name that is not root's folder is refused with a
// line on stderr (XDG_RUNTIME_DIR then stays unset). Call it before any
// thread starts: it changes the environment.
void UseRootsRuntimeFolder();

}  // namespace platform
