#pragma once
// The update folder as a descriptor that nobody but root can have changed
// under us: the installer is written, checked and started through it, and
// the record and the clean-up go through it too, so a local user who could
// rename or replace a folder on the way could neither swap the installer
// between its check and its start nor make root delete or write elsewhere.

#include <string>

namespace casswin {

// Opens the absolute `path` folder by folder from "/" without following a
// link (OpenOwnFolder without flags): every folder must belong to root or
// to us; a folder on the way that others may write must be sticky (like
// /tmp), and the last folder may not be writable by others at all. Returns
// the descriptor, or -1 (errno set; EPERM when a folder fails the rule).
int OpenTrustedFolder(const std::string& path);

}  // namespace casswin
