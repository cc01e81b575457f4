#include "platform/files/Folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <vector>

#include "platform/files/ReadToEnd.h"

bool MakeFolders(const std::string& path, mode_t mode) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            if (mkdir(path.substr(0, pos).c_str(), mode) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace {

// The kernel's own bound on links in one lookup.
constexpr int kMaxLinks = 40;
// Our download folders hold one file; nothing of ours nests deeper.
constexpr int kMaxRemoveDepth = 32;

// A folder to go on from (`last` false) or to end in.
bool Trusted(int fd, bool last, unsigned flags) {
    struct stat st;
    return fstat(fd, &st) == 0 && FolderVerdict(st, last, flags) == 0;
}

// The names of `path` in order, before `*names`; empty ones dropped.
void SplitInFront(const std::string& path, std::deque<std::string>* names) {
    std::vector<std::string> parts;
    for (size_t pos = 0; pos < path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos) end = path.size();
        if (end > pos) parts.push_back(path.substr(pos, end - pos));
        pos = end + 1;
    }
    names->insert(names->begin(), parts.begin(), parts.end());
}

int Fail(int fd, int error) {
    if (fd >= 0) close(fd);
    errno = error;
    return -1;
}

int OpenFolderAt(int fd, const std::string& name) {
    return openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether the folder `fd` is on procfs, or cannot tell. Its links
// (/proc/self/cwd, /proc/<pid>/fd/N, /proc/<pid>/root) are not followed
// by their text: the kernel goes straight to the object, which may lie in
// another mount namespace where a user's own folder has a path that reads
// like one of root's. Magic links exist nowhere else.
bool OnProcfs(int fd) {
    struct statfs fs;
    return fstatfs(fd, &fs) != 0 || fs.f_type == PROC_SUPER_MAGIC;
}

// The text of the link `name` in the open folder `fd`, a link the rule
// takes (LinkVerdict), counted in `links`. 0 when read; -1 when the entry
// is no link; else the errno to fail with (EPERM: another user's link;
// EXDEV: one on procfs, whose text says nothing of where the kernel goes).
int ReadOwnLink(int fd, const std::string& name, unsigned flags, int* links, std::string* text) {
    struct stat st;
    if (fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) return -1;
    if (int verdict = LinkVerdict(st, flags)) return verdict;
    if (OnProcfs(fd)) return EXDEV;
    if (++*links > kMaxLinks) return ELOOP;
    char target[PATH_MAX];
    ssize_t n = readlinkat(fd, name.c_str(), target, sizeof target);
    if (n <= 0 || size_t(n) >= sizeof target) return n < 0 ? errno : ENAMETOOLONG;
    text->assign(target, size_t(n));
    return 0;
}

bool RemoveTree(int folder, const std::string& name, int depth) {
    struct stat st;
    if (fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) return unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    if (depth > kMaxRemoveDepth) return false;
    int fd = OpenFolderAt(folder, name);
    if (fd < 0) return false;
    // Read whole before anything goes, so removals cannot upset the reading.
    std::vector<std::string> entries;
    bool ok = ReadFolderNames(fd, &entries);
    for (const std::string& n : entries) ok = RemoveTree(fd, n, depth + 1) && ok;
    close(fd);
    return (unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) && ok;
}

// Walks `names` from the open folder `fd` (taken over), checking each
// folder before anything in it is opened (see OpenOwnFolder). ".." is
// opened as the kernel takes it: the parent of the folder reached, so a
// link's target's parent. `links` counts the links of one look-up.
int WalkFolders(int fd, std::deque<std::string> names, unsigned flags, mode_t mode, int* links) {
    while (fd >= 0 && !names.empty()) {
        if (!Trusted(fd, false, flags)) return Fail(fd, EPERM);
        std::string name = names.front();
        names.pop_front();
        if (name == ".") continue;  // only a link's target has these
        int next = OpenFolderAt(fd, name);
        if (next < 0 && errno == ENOENT && (flags & kCreateMissing)) {
            // The parent was checked: only root, we, or (sticky) nobody
            // else's entry can take the name; what is there is checked next.
            if (mkdirat(fd, name.c_str(), mode) != 0 && errno != EEXIST) return Fail(fd, errno);
            next = OpenFolderAt(fd, name);
        }
        if (next < 0 && (errno == ENOTDIR || errno == ELOOP)) {
            int error = errno;
            std::string text;
            if (!(flags & kFollowOwnLinks)) return Fail(fd, error);
            int got = ReadOwnLink(fd, name, flags, links, &text);
            if (got != 0) return Fail(fd, got < 0 ? error : got);
            SplitInFront(text, &names);
            if (text[0] == '/') {
                close(fd);
                fd = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
            }
            continue;
        }
        int error = errno;
        close(fd);
        errno = error;
        fd = next;
    }
    if (fd < 0) return -1;
    if (!Trusted(fd, true, flags)) return Fail(fd, EPERM);
    return fd;
}

// The regular file `name` of the folder `dir`, as OpenRegularAt opens it,
// held to FileVerdict unless this very open made it.
int OpenJudgedAt(int dir, const std::string& name, int flags, mode_t mode, unsigned walk) {
    struct stat before;
    bool existed = (flags & O_CREAT) == 0 || fstatat(dir, name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    int fd = OpenRegularAt(dir, name, flags, mode);
    if (fd < 0 || (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fd;
    struct stat file;
    int verdict = fstat(fd, &file) != 0 ? errno : 0;
    // Made by this open (nothing stood there just before, and it is ours
    // with one name): nobody else chose it.
    bool made = !existed && file.st_uid == geteuid() && file.st_nlink == 1;
    if (verdict == 0 && !made) verdict = FileVerdict(file, walk);
    if (verdict == 0) return fd;
    close(fd);
    errno = verdict;
    return -1;
}

// The names of a caller's absolute path, which may hold no "." or "..".
bool SplitOwnPath(const std::string& path, std::deque<std::string>* names) {
    if (path.empty() || path[0] != '/') return false;
    SplitInFront(path, names);
    for (const std::string& name : *names)
        if (name == "." || name == "..") return false;
    return true;
}

}  // namespace

int OpenLooked(int look, int flags) {
    // "/proc/self/fd/<n>", built without the C library's formatting: the
    // authority file's reader calls this in a forked child.
    char path[32] = "/proc/self/fd/";
    size_t at = sizeof "/proc/self/fd/" - 1;
    char digits[12];
    size_t count = 0;
    for (unsigned n = unsigned(look); count == 0 || n > 0; n /= 10) digits[count++] = char('0' + n % 10);
    while (count > 0) path[at++] = digits[--count];
    path[at] = '\0';
    return open(path, (flags | O_CLOEXEC) & ~(O_CREAT | O_EXCL | O_NOFOLLOW));
}

int OpenRegularAt(int dir, const std::string& name, int flags, mode_t mode) {
    flags |= O_NOFOLLOW | O_CLOEXEC;
    // A new file or EEXIST: nothing that is there gets opened.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return openat(dir, name.c_str(), flags, mode);
    for (int tries = 0;; ++tries) {
        int look = openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (look < 0) {
            if (errno != ENOENT || !(flags & O_CREAT)) return -1;
            // Made now, or looked at again when it came meanwhile.
            int fd = openat(dir, name.c_str(), flags | O_EXCL, mode);
            if (fd >= 0 || errno != EEXIST || tries > 0) return fd;
            continue;
        }
        struct stat seen;
        int fd = -1, error = ENXIO;
        if (fstat(look, &seen) != 0)
            error = errno;
        else if (S_ISLNK(seen.st_mode))
            error = ELOOP;
        else if (S_ISREG(seen.st_mode) && (fd = OpenLooked(look, flags)) < 0)
            error = errno;
        close(look);
        if (fd < 0) errno = error;
        return fd;
    }
}

int OpenOwnFolder(const std::string& path, unsigned flags, mode_t mode) {
    std::deque<std::string> names;
    if (!SplitOwnPath(path, &names)) return Fail(-1, EINVAL);
    int links = 0;
    return WalkFolders(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), names, flags, mode, &links);
}

int OpenOwnEntry(const std::string& path, int flags, mode_t mode, std::vector<std::string>* hops,
                 unsigned walk) {
    if (hops) hops->clear();
    std::deque<std::string> names;
    if (!SplitOwnPath(path, &names) || names.empty() || path.back() == '/') return Fail(-1, EINVAL);
    std::string name = names.back();
    names.pop_back();
    int links = 0;
    walk &= ~kCreateMissing;
    int dir = WalkFolders(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC), names, walk, 0, &links);
    while (dir >= 0) {
        int fd = OpenJudgedAt(dir, name, flags, mode, walk);
        if (fd >= 0 || errno != ELOOP) {
            int error = errno;
            close(dir);
            errno = error;
            return fd;
        }
        std::string text;
        if (!(walk & kFollowOwnLinks)) return Fail(dir, ELOOP);
        int got = ReadOwnLink(dir, name, walk, &links, &text);
        if (got != 0) return Fail(dir, got < 0 ? ELOOP : got);
        if (hops) hops->push_back(text);
        names.clear();
        SplitInFront(text, &names);
        // A target ending in a folder name of its own is no entry to open.
        if (names.empty() || text.back() == '/' || names.back() == "." || names.back() == "..")
            return Fail(dir, EISDIR);
        name = names.back();
        names.pop_back();
        if (text[0] == '/') {
            close(dir);
            dir = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        }
        dir = WalkFolders(dir, names, walk, 0, &links);
    }
    return -1;
}

int OpenOwnFolderAt(int folder, const std::string& name, unsigned walk, mode_t mode) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return Fail(-1, EINVAL);
    int fd = OpenFolderAt(folder, name);
    if (fd < 0 && errno == ENOENT && (walk & kCreateMissing)) {
        if (mkdirat(folder, name.c_str(), mode) != 0 && errno != EEXIST) return -1;
        fd = OpenFolderAt(folder, name);
    }
    if (fd < 0) return errno == ENOTDIR || errno == ELOOP ? Fail(-1, ENOTDIR) : -1;
    return Trusted(fd, true, walk) ? fd : Fail(fd, EPERM);
}

int OpenOwnFileAt(int folder, const std::string& name, int flags, mode_t mode, unsigned walk) {
    if (name.empty() || name.find('/') != std::string::npos) return Fail(-1, EINVAL);
    return OpenJudgedAt(folder, name, flags, mode, walk);
}

bool IsRootsOwnPath(const std::string& path) {
    if (geteuid() != 0) return true;
    int fd = OpenOwnFolder(path, kFollowOwnLinks);
    if (fd < 0) return false;
    close(fd);
    return true;
}

bool MakeRootsOwnPath(const std::string& path, mode_t mode) {
    if (geteuid() != 0) return true;
    int fd = OpenOwnFolder(path, kFollowOwnLinks | kCreateMissing, mode);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int OpenOwnReadable(const std::string& path, unsigned walk) {
    const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    int fd =
        geteuid() == 0 ? OpenOwnEntry(path, flags, 0, nullptr, walk) : open(path.c_str(), flags | O_CLOEXEC);
    struct stat st;
    if (fd < 0) return -1;
    if (fstat(fd, &st) != 0) return Fail(fd, errno);
    return S_ISREG(st.st_mode) ? fd : Fail(fd, ENXIO);
}

int ReadOwnEntry(const std::string& path, unsigned walk, std::string* text) {
    text->clear();
    int fd = OpenOwnReadable(path, walk);
    if (fd < 0) return errno;
    int error = ReadToEnd(fd, kMaxOwnEntryBytes, text) ? 0 : errno;
    close(fd);
    if (error != 0) text->clear();
    return error;
}

const char* OwnEntryRefusal(int error) {
    switch (error) {
        case ENOENT:
            return "not found";
        case EPERM:
            return "a folder or link on its way is not root's own or others may write it";
        case EACCES:
            return "the file is not root's own or others may write it";
        case ENOTDIR:
            return "not a folder";
        case ELOOP:
            return "a link where none is followed, or too many links in a row";
        case EXDEV:
            return "a link on procfs, which leads where its text does not say";
        case ENXIO:
            return "not a regular file";
        case EINVAL:
            return "not an absolute path free of \".\" and \"..\"";
        case EFBIG:
            return "larger than 1 MiB";
        default:
            return strerror(error);
    }
}

bool RemoveTreeAt(int folder, const std::string& name) { return RemoveTree(folder, name, 0); }

bool ReadFolderNames(int folder, std::vector<std::string>* names) {
    names->clear();
    // A listing needs a descriptor of its own that can read; `folder` may
    // be an O_PATH one.
    int fd = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return false;
    }
    while (dirent* entry = readdir(dir)) {
        std::string n = entry->d_name;
        if (n != "." && n != "..") names->push_back(n);
    }
    closedir(dir);
    return true;
}
