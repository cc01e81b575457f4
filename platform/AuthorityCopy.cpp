#include "platform/AuthorityCopy.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/DesktopUser.h"
#include "platform/Folders.h"
#include "platform/RunFolder.h"
#include "platform/TerminalText.h"
#include "platform/WriteAll.h"

namespace platform {
namespace {

constexpr char kCopyPrefix[] = "xauthority.";

// The copy of this process, for the exit handler: plain storage, as the
// handler may run while static objects are destroyed. Its descriptor holds
// the lock that tells the repair this process still runs.
char gCopyPath[4096];
pid_t gCopyOwner = 0;
int gCopyLock = -1;

// The reader's answer: this first, then the bytes when it is kRead.
enum Answer : int32_t {
    kRead = 0,
    kNotRegular = -1,
    kTooLarge = -2,
    kNotTheUser = -3,
    // > 0: the errno of the failed look or open
};

// Who the reader becomes; worked out before the fork, where the password
// and group databases may still be read.
struct Reader {
    bool asUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

bool Refuse(std::string* why, const std::string& reason) {
    *why = reason;
    return false;
}

std::string TooLarge() { return "larger than " + std::to_string(kAuthorityFileLimit) + " bytes"; }

bool HoldsNoCapability() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (const auto& set : data)
        if (set.effective || set.permitted) return false;
    return true;
}

// In the forked child: system calls only. `buffer` holds
// kAuthorityFileLimit + 1 bytes, allocated before the fork.
int32_t ReadRegular(const char* given, char* buffer, size_t* size) {
    int look = open(given, O_PATH | O_CLOEXEC);
    if (look < 0) return errno;
    struct stat st;
    if (fstat(look, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    if (size_t(st.st_size) > kAuthorityFileLimit) return kTooLarge;
    int fd = OpenLooked(look, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    // The size looked at may have grown meanwhile: one byte more tells.
    for (*size = 0; *size <= kAuthorityFileLimit;) {
        ssize_t n = read(fd, buffer + *size, kAuthorityFileLimit + 1 - *size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return kRead;
        *size += size_t(n);
    }
    return kTooLarge;
}

[[noreturn]] void ReadAndAnswer(const char* given, const Reader& reader, int answer, char* buffer) {
    // Nothing of ours but the answer's way reaches the user's process: no
    // descriptor, and no terminal of root's to push input into.
    if (answer > 0) close_range(0, unsigned(answer) - 1, 0);
    close_range(unsigned(answer) + 1, ~0U, 0);
    setsid();
    int32_t result = kNotTheUser;
    size_t size = 0;
    bool becameUser =
        !reader.asUser || (setgroups(reader.groups.size(), reader.groups.data()) == 0 &&
                           setgid(reader.gid) == 0 && setuid(reader.uid) == 0 && HoldsNoCapability());
    // The kernel follows fs.suid_dumpable at the switch: a dumpable copy
    // of root's memory would be the user's to trace.
    if (becameUser && (!reader.asUser || prctl(PR_SET_DUMPABLE, 0) == 0))
        result = ReadRegular(given, buffer, &size);
    if (WriteAll(answer, &result, sizeof result) && result == kRead) WriteAll(answer, buffer, size);
    // The answer is whole before the file is closed: a file system may
    // hold that close.
    close(answer);
    _exit(0);
}

bool WhoReads(Reader* reader, std::string* why) {
    uid_t user = DesktopUser();
    if (user == geteuid()) return true;
    DesktopAccount account;
    if (!LookupAccount(user, &account))
        return Refuse(why, "its user " + std::to_string(user) + " is unknown");
    reader->asUser = true;
    reader->uid = account.uid;
    reader->gid = account.gid;
    reader->groups.resize(16);
    int found = int(reader->groups.size());
    while (getgrouplist(account.name.c_str(), account.gid, reader->groups.data(), &found) < 0) {
        if (found <= int(reader->groups.size())) found = int(reader->groups.size()) * 2;
        reader->groups.resize(size_t(found));
    }
    reader->groups.resize(size_t(found));
    return true;
}

int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Reaps the reader, or kills it when it has not ended by the deadline and
// leaves it: a file system can hold it in the kernel for good. Only a
// child not reaped yet is signalled, never a number that may be reused.
void EndReader(pid_t pid, int64_t deadline) {
    for (;;) {
        pid_t reaped = waitpid(pid, nullptr, WNOHANG);
        if (reaped < 0 && errno == EINTR) continue;
        if (reaped != 0) return;
        if (NowMs() >= deadline) {
            kill(pid, SIGKILL);
            return;
        }
        usleep(1000);
    }
}

// The reader's whole answer, or false when it gave none in time.
bool ReadInChild(const std::string& given, std::string* bytes, std::string* why) {
    Reader reader;
    if (!WhoReads(&reader, why)) return false;
    std::string buffer(kAuthorityFileLimit + 1, '\0');
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return Refuse(why, strerror(errno));
    const int64_t deadline = NowMs() + kAuthorityReadSeconds * 1000;
    pid_t pid = fork();
    if (pid == 0) {
        close(answer[0]);
        ReadAndAnswer(given.c_str(), reader, answer[1], buffer.data());
    }
    int error = errno;
    close(answer[1]);
    if (pid < 0) {
        close(answer[0]);
        return Refuse(why, strerror(error));
    }
    std::string got;
    bool whole = false;
    for (int64_t left; !whole && (left = deadline - NowMs()) > 0;) {
        pollfd p{answer[0], POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;  // a signal, or the time is up
        ssize_t n = read(answer[0], buffer.data(), buffer.size());
        if (n > 0) got.append(buffer.data(), size_t(n));
        whole = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }
    close(answer[0]);
    EndReader(pid, deadline);
    if (!whole) return Refuse(why, "not read within " + std::to_string(kAuthorityReadSeconds) + " s");
    int32_t result = kNotTheUser;
    if (got.size() < sizeof result) return Refuse(why, "its reader gave no answer");
    std::memcpy(&result, got.data(), sizeof result);
    switch (result) {
        case kRead:
            if (got.size() - sizeof result > kAuthorityFileLimit) return Refuse(why, TooLarge());
            bytes->assign(got, sizeof result);
            return true;
        case kNotRegular:
            return Refuse(why, "not a regular file");
        case kTooLarge:
            return Refuse(why, TooLarge());
        case kNotTheUser:
            return Refuse(why, "cannot read it as user " + std::to_string(reader.uid));
        default:
            return Refuse(why, strerror(result));
    }
}

// The copy is locked before it has a name: the repair never sees it
// unlocked while this process lives.
bool WriteCopy(const std::string& bytes, std::string* copy, std::string* why) {
    std::string folder;
    if (!UseRunFolder(&folder, why)) return false;
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) return Refuse(why, strerror(errno));
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", random);
    *copy = RunFilePath(kCopyPrefix + std::to_string(getpid()) + suffix, "");
    if (copy->size() >= sizeof gCopyPath) return Refuse(why, "the run folder's name is too long");
    int fd = open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) return Refuse(why, folder + ": " + strerror(errno));
    bool written = flock(fd, LOCK_EX | LOCK_NB) == 0 && fchmod(fd, 0600) == 0 && WriteAll(fd, bytes) &&
                   linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), AT_FDCWD, copy->c_str(),
                          AT_SYMLINK_FOLLOW) == 0;
    if (!written) {
        int error = errno;
        close(fd);
        return Refuse(why, *copy + ": " + strerror(error));
    }
    gCopyLock = fd;
    return true;
}

void RemoveAtExit() { RemoveAuthorityCopy(); }

}  // namespace

bool CopyAuthorityFile(const std::string& given, std::string* copy, std::string* why) {
    std::string bytes;
    if (!ReadInChild(given, &bytes, why) || !WriteCopy(bytes, copy, why)) return false;
    static bool registered = false;
    if (!registered) registered = atexit(RemoveAtExit) == 0;
    std::memcpy(gCopyPath, copy->c_str(), copy->size() + 1);
    gCopyOwner = getpid();
    return true;
}

void UseAuthorityCopy() {
    const char* given = getenv("XAUTHORITY");
    if (geteuid() != 0 || given == nullptr) return;
    const std::string named = given;
    std::string copy, why;
    if (CopyAuthorityFile(named, &copy, &why)) {
        setenv("XAUTHORITY", copy.c_str(), 1);
    } else {
        unsetenv("XAUTHORITY");
        PrintTerminalLine(stderr, "XAUTHORITY %s ignored: %s", named.c_str(), why.c_str());
    }
}

void RemoveAuthorityCopy() {
    // A forked child that ends with exit() has our path but no copy.
    if (gCopyOwner != getpid()) return;
    unlink(gCopyPath);
    close(gCopyLock);
    gCopyLock = -1;
    gCopyOwner = 0;
}

void RemoveLeftAuthorityCopies() {
    std::string folder, why;
    if (!UseRunFolder(&folder, &why)) return;
    int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::vector<std::string> names;
    if (dir < 0 || !ReadFolderNames(dir, &names)) {
        if (dir >= 0) close(dir);
        return;
    }
    for (const std::string& name : names) {
        if (name.compare(0, sizeof kCopyPrefix - 1, kCopyPrefix) != 0) continue;
        int fd = OpenRegularAt(dir, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) continue;
        // Free only once its process has ended; and still the file of
        // that name, not one a new run linked there since.
        struct stat held, named;
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 &&
            fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == named.st_ino &&
            held.st_dev == named.st_dev)
            unlinkat(dir, name.c_str(), 0);
        close(fd);
    }
    close(dir);
}

}  // namespace platform
