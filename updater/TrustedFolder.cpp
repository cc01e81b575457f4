#include "updater/TrustedFolder.h"

#include <fcntl.h>

#include "platform/files/Folders.h"

namespace casswin {

// A link is refused even when it is root's: the library's folder comes
// resolved, so a link on the way is never one it needs.
int OpenTrustedFolder(const std::string& path) { return OpenOwnFolder(path); }

int OpenTrustedFile(int folder, const std::string& name) {
    // Non-blocking: a pipe that took the file's place meanwhile must not
    // hang the open.
    return OpenOwnFileAt(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
}

}  // namespace casswin
