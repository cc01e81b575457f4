#include "platform/AuthorityCopy.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/DesktopUser.h"
#include "platform/Folders.h"
#include "platform/ReadToEnd.h"
#include "platform/SingleInstance.h"
#include "platform/WriteAll.h"

namespace platform {
namespace {

constexpr char kCopyPrefix[] = "xauthority.";

// The copy of this process, for the exit handler: plain storage, as the
// handler may run while static objects are destroyed.
char gCopyPath[4096];
pid_t gCopyOwner = 0;

// The calling thread opens files as `account` while this lives: its
// file-system ids and its supplementary groups are the account's, so the
// kernel grants what that user may open (root's capabilities over files
// leave the effective set with the file-system uid). Everything is given
// back at the end.
class DesktopUserFiles {
public:
    explicit DesktopUserFiles(const DesktopAccount& account) {
        int count = getgroups(0, nullptr);
        if (count < 0) return;
        saved_.resize(size_t(count));
        if (getgroups(count, saved_.data()) != count) return;
        std::vector<gid_t> groups(16);
        int found = int(groups.size());
        while (getgrouplist(account.name.c_str(), account.gid, groups.data(), &found) < 0) {
            if (found <= int(groups.size())) found = int(groups.size()) * 2;
            groups.resize(size_t(found));
        }
        groups.resize(size_t(found));
        if (setgroups(groups.size(), groups.data()) != 0) return;
        groupsChanged_ = true;
        oldGid_ = gid_t(setfsgid(account.gid));
        oldUid_ = uid_t(setfsuid(account.uid));
        // setfsuid and setfsgid say nothing of a refusal: asked for an
        // invalid id they give the one in force.
        active_ = gid_t(setfsgid(gid_t(-1))) == account.gid && uid_t(setfsuid(uid_t(-1))) == account.uid;
    }
    ~DesktopUserFiles() {
        setfsuid(oldUid_);
        setfsgid(oldGid_);
        if (groupsChanged_ && setgroups(saved_.size(), saved_.data()) != 0) abort();
    }
    DesktopUserFiles(const DesktopUserFiles&) = delete;
    DesktopUserFiles& operator=(const DesktopUserFiles&) = delete;
    bool Active() const { return active_; }

private:
    std::vector<gid_t> saved_;
    bool groupsChanged_ = false;
    bool active_ = false;
    uid_t oldUid_ = geteuid();
    gid_t oldGid_ = getegid();
};

bool Refuse(std::string* why, const std::string& reason) {
    *why = reason;
    return false;
}

// The bytes of `given`, read as the one opening files now. The entry is
// looked at through an O_PATH descriptor, which opens nothing (a FIFO, a
// device), then that very file is opened for reading through it.
bool ReadRegularFile(const std::string& given, std::string* bytes, std::string* why) {
    int at = open(given.c_str(), O_PATH | O_CLOEXEC);
    if (at < 0) return Refuse(why, strerror(errno));
    struct stat st {};
    bool regular = fstat(at, &st) == 0 && S_ISREG(st.st_mode);
    int fd = -1;
    if (regular && size_t(st.st_size) <= kAuthorityFileLimit) {
        char self[64];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", at);
        fd = open(self, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    }
    int error = errno;
    close(at);
    if (!regular) return Refuse(why, "not a regular file");
    if (size_t(st.st_size) > kAuthorityFileLimit)
        return Refuse(why, "larger than " + std::to_string(kAuthorityFileLimit) + " bytes");
    if (fd < 0) return Refuse(why, strerror(error));
    bool whole = ReadToEnd(fd, kAuthorityFileLimit, bytes);
    error = errno;
    close(fd);
    if (whole) return true;
    if (error == EFBIG) return Refuse(why, "larger than " + std::to_string(kAuthorityFileLimit) + " bytes");
    return Refuse(why, strerror(error));
}

bool ReadAsDesktopUser(const std::string& given, std::string* bytes, std::string* why) {
    uid_t user = DesktopUser();
    if (user == geteuid()) return ReadRegularFile(given, bytes, why);
    DesktopAccount account;
    if (!LookupAccount(user, &account))
        return Refuse(why, "its user " + std::to_string(user) + " is unknown");
    DesktopUserFiles identity(account);
    if (!identity.Active()) return Refuse(why, "cannot open files as user " + std::to_string(user));
    return ReadRegularFile(given, bytes, why);
}

bool WriteCopy(const std::string& bytes, std::string* copy, std::string* why) {
    std::string folder, what;
    int error = 0;
    if (!UseRunFolder(&folder, &what, &error))
        return Refuse(why, what + " " + folder + (error ? std::string(": ") + strerror(error) : ""));
    *copy = RunFilePath(kCopyPrefix + std::to_string(getpid()), "");
    if (copy->size() >= sizeof gCopyPath) return Refuse(why, "the run folder's name is too long");
    unlink(copy->c_str());  // a process of our pid before a restart of the pid namespace
    int fd = open(copy->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return Refuse(why, *copy + ": " + strerror(errno));
    bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, bytes);
    error = errno;
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (!written) {
        unlink(copy->c_str());
        return Refuse(why, *copy + ": " + strerror(error));
    }
    return true;
}

void RemoveAtExit() { RemoveAuthorityCopy(); }

}  // namespace

bool CopyAuthorityFile(const std::string& given, std::string* copy, std::string* why) {
    std::string bytes;
    if (!ReadAsDesktopUser(given, &bytes, why) || !WriteCopy(bytes, copy, why)) return false;
    static bool registered = false;
    if (!registered) registered = atexit(RemoveAtExit) == 0;
    std::memcpy(gCopyPath, copy->c_str(), copy->size() + 1);
    gCopyOwner = getpid();
    return true;
}

void RemoveAuthorityCopy() {
    // A forked child that ends with exit() has our path but no copy.
    if (gCopyOwner != getpid()) return;
    unlink(gCopyPath);
    gCopyOwner = 0;
}

void RemoveLeftAuthorityCopies() {
    std::string folder, what;
    int error = 0;
    if (!UseRunFolder(&folder, &what, &error)) return;
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<std::string> names;
    if (fd < 0 || !ReadFolderNames(fd, &names)) {
        if (fd >= 0) close(fd);
        return;
    }
    const size_t prefix = sizeof kCopyPrefix - 1;
    for (const std::string& name : names) {
        if (name.compare(0, prefix, kCopyPrefix) != 0 || name.size() == prefix || name.size() > prefix + 9 ||
            name.find_first_not_of("0123456789", prefix) != std::string::npos)
            continue;
        pid_t pid = pid_t(std::atoi(name.c_str() + prefix));
        if (pid <= 0 || pid == getpid()) continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;  // it runs
        unlinkat(fd, name.c_str(), 0);
    }
    close(fd);
}

}  // namespace platform
