// Creates a folder and every missing parent (like `mkdir -p`), new ones with
// the given mode. True when the path is a folder afterwards.
#pragma once
#include <sys/types.h>
#include <string>

bool MakeFolders(const std::string& path, mode_t mode = 0700);

// Whether a process of ours may write at `path` (absolute): always when it
// does not run as root; as root only when every folder of the path that
// exists belongs to root and nobody else may write it (a sticky folder,
// like /tmp, keeps root's entries root's). Root follows no folder that
// another user could change: HOME, XDG_* or LARKMOOR_* handed over from a
// user's environment must not make root create files where that user
// chooses.
bool IsRootsOwnPath(const std::string& path);
