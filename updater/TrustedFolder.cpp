#include "updater/TrustedFolder.h"

#include "platform/Folders.h"

namespace casswin {

// A link is refused even when it is root's: the library's folder comes
// resolved, so a link on the way is never one it needs.
int OpenTrustedFolder(const std::string& path) { return OpenOwnFolder(path); }

}  // namespace casswin
