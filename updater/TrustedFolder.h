#pragma once
// The update folder as a descriptor that nobody but root can have changed
// under us: the installer is written, checked and started through it, and
// the record is read and written and the clean-up done through it too, so
// a local user who could rename or replace a folder on the way could
// neither swap the installer between its check and its start, nor make
// root delete or write elsewhere, nor hand the host a record of theirs.

#include <string>

namespace casswin {

// Opens the absolute `path` folder by folder from "/" without following a
// link (OpenOwnFolder without flags), under the trust rule (TrustRule.h).
// Returns the descriptor, or -1 (errno set; EPERM when a folder fails the
// rule).
int OpenTrustedFolder(const std::string& path);

// Opens the entry `name` of such a folder for reading, never through a
// link and only a regular file the trust rule takes (OpenOwnFileAt:
// anything else is never opened). Returns the descriptor, or -1 with
// errno ENOENT when there is no such entry and another (EACCES for the
// owner or mode) otherwise.
int OpenTrustedFile(int folder, const std::string& name);

}  // namespace casswin
