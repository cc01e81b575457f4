#include "updater/TrustedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Folders.h"

namespace casswin {

// A link is refused even when it is root's: the library's folder comes
// resolved, so a link on the way is never one it needs.
int OpenTrustedFolder(const std::string& path) { return OpenOwnFolder(path); }

int OpenTrustedFile(int folder, const std::string& name) {
    // Non-blocking: a pipe that took the file's place meanwhile must not
    // hang the open.
    int fd = OpenRegularAt(folder, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !IsOwnAndClosed(st)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

}  // namespace casswin
