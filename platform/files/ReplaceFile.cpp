#include "platform/files/ReplaceFile.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "platform/files/WriteAll.h"

namespace platform {
namespace {

// A fresh name beside `path` for the new file.
std::string TemporaryName(const std::string& path) {
    unsigned long long r = 0;
    if (getrandom(&r, sizeof r, 0) != sizeof r)
        r = (unsigned long long)(getpid()) << 32 ^ (unsigned long long)(uintptr_t)&r;
    char suffix[32];
    snprintf(suffix, sizeof suffix, ".tmp-%016llx", r);
    return path + suffix;
}

// The rename made lasting: the new file's bytes are synced, but until its
// folder is too a power loss may bring the old name back (a caller such as
// the resolver's saved copy goes on to change what that file guards).
bool SyncFolderOf(int folder, const std::string& path) {
    size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    // EINVAL: a file system that has no folder sync.
    bool ok = fsync(fd) == 0 || errno == EINVAL;
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

// `path` is looked up from `folder` (AT_FDCWD: the current directory, or
// none for an absolute path); the new file is made beside it in the same way.
bool Replace(int folder, const std::string& path, const std::string& data, unsigned mode,
             struct stat* written) {
    // Never wider than asked; a narrower existing file stays narrower. The
    // mode of whatever a symlink at the path points to does not count.
    mode &= 07777;
    struct stat st;
    if (fstatat(folder, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        mode &= st.st_mode & 07777;
    std::string tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        tmp = TemporaryName(path);
        fd = openat(folder, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST) return false;
    }
    if (fd < 0) return false;
    // fchmod: the umask must not decide what the file gets.
    bool ok = fchmod(fd, mode) == 0 && WriteAll(fd, data) && fsync(fd) == 0;
    if (ok && written) ok = fstat(fd, written) == 0;
    close(fd);
    if (ok && renameat(folder, tmp.c_str(), folder, path.c_str()) == 0) return SyncFolderOf(folder, path);
    int saved = errno;
    unlinkat(folder, tmp.c_str(), 0);
    errno = saved;
    return false;
}

}  // namespace

bool ReplaceFileAtomically(const std::string& path, const std::string& data, unsigned mode,
                           struct stat* written) {
    return Replace(AT_FDCWD, path, data, mode, written);
}

bool ReplaceFileAt(int folder, const std::string& name, const std::string& data, unsigned mode,
                   struct stat* written) {
    return Replace(folder, name, data, mode, written);
}

}  // namespace platform
