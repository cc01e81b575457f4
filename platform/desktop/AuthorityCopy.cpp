#include "platform/desktop/AuthorityCopy.h"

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

#include "platform/desktop/DesktopUser.h"
#include "platform/files/Folders.h"
#include "platform/files/RunFolder.h"
#include "platform/files/WriteAll.h"
#include "platform/process/ChildSignals.h"
#include "platform/process/ProcessHandle.h"
#include "platform/process/RunFiles.h"
#include "platform/text/TerminalText.h"

namespace platform {
namespace {

constexpr char kCopyPrefix[] = "xauthority.";

// The copy of this process, in the end's list: the exit handler and the
// signal reader's end at once, which may run on another thread while the
// copy is being made, remove it without a lock (an end signal must never
// wait on one). Its descriptor holds the lock that tells the repair this
// process still runs.
RunFile g_copy;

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

// Reads the open file `fd` (closed here) into `buffer`, which holds
// kAuthorityFileLimit + 1 bytes, allocated before the fork.
int32_t ReadBounded(int fd, char* buffer, size_t* size) {
    struct stat st;
    int32_t result = kRead;
    if (fstat(fd, &st) != 0)
        result = errno;
    else if (size_t(st.st_size) > kAuthorityFileLimit)
        result = kTooLarge;
    // The size looked at may have grown meanwhile: one byte more tells.
    for (*size = 0; result == kRead;) {
        if (*size > kAuthorityFileLimit) {
            result = kTooLarge;
            break;
        }
        ssize_t n = read(fd, buffer + *size, kAuthorityFileLimit + 1 - *size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) result = errno;
        if (n <= 0) break;
        *size += size_t(n);
    }
    close(fd);
    return result;
}

// In the forked child that became the user: system calls only.
int32_t ReadRegular(const char* given, char* buffer, size_t* size) {
    int look = open(given, O_PATH | O_CLOEXEC);
    if (look < 0) return errno;
    struct stat st;
    if (fstat(look, &st) != 0) return errno;
    if (!S_ISREG(st.st_mode)) return kNotRegular;
    if (size_t(st.st_size) > kAuthorityFileLimit) return kTooLarge;
    int fd = OpenLooked(look, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    return ReadBounded(fd, buffer, size);
}

// In the forked child of root's own start, still root: the one rule for
// what root takes by a name someone else may have chosen (the environment
// of `su` without `-` is the user's; platform/files/TrustRule.h). The walk
// allocates: the threads that run by then (the signal reader, the line
// writer) hold no lock of ours the child takes, and the C library hands
// its allocator over to the child of a fork in a usable state.
int32_t ReadByTheRule(const char* given, char* buffer, size_t* size) {
    int fd = OpenOwnEntry(given, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno;
    return ReadBounded(fd, buffer, size);
}

[[noreturn]] void ReadAndAnswer(const char* given, const Reader& reader, int answer, char* buffer,
                                pid_t between) {
    ResetSignalsInChild(ChildRuns::kOurCode);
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
    // After the switch, which clears it: the reader goes with the process
    // in between, which goes once we are done with the reader, or with us.
    if (!DieWithParent(between)) _exit(0);
    // The kernel follows fs.suid_dumpable at the switch: a dumpable copy
    // of root's memory would be the user's to trace.
    if (!reader.asUser)
        result = ReadByTheRule(given, buffer, &size);
    else if (becameUser && prctl(PR_SET_DUMPABLE, 0) == 0)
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

bool ReadFull(int fd, void* data, size_t size) {
    for (size_t got = 0; got < size;) {
        ssize_t n = read(fd, static_cast<char*>(data) + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += size_t(n);
    }
    return true;
}

// The reader as started: its pidfd, and what ends the process in between.
struct Started {
    int pidfd = -1;
    pid_t between = -1;
    int release = -1;  // closing it ends the process in between
};

// Ends the process in between (and so the reader, which dies with it) and
// reaps it: the reader has ended or was killed by then.
void Release(Started* started) {
    if (started->release >= 0) close(started->release);
    while (started->between > 0 && waitpid(started->between, nullptr, 0) < 0 && errno == EINTR) {
    }
    started->release = -1;
    started->between = -1;
}

// Starts the reader, answering on `answer`, as no child of ours: a
// process in between forks it, tells its number and stays until we
// release it, after the reader's end or its kill. A reader held in the
// kernel past that (a file system that never answers) is then reaped by
// whoever reaps orphans when it goes, never left a zombie of ours for the
// program's life, and our wait for it is one poll on its pidfd (the number
// cannot be taken again while the process in between lives). Both start
// with an empty signal mask and the default dispositions, and each dies
// with its parent: the one in between with the thread that calls this (the
// start's, which lasts as long as the process), the reader with the one in
// between, so any end of ours ends both. The pidfd is -1 (errno set) when
// the reader could not be started.
Started StartReader(const char* given, const Reader& reader, int answer, char* buffer) {
    Started started;
    int report[2], release[2];
    if (pipe2(report, O_CLOEXEC) != 0) return started;
    if (pipe2(release, O_CLOEXEC) != 0) {
        int error = errno;
        close(report[0]);
        close(report[1]);
        errno = error;
        return started;
    }
    const pid_t parent = getpid();
    pid_t between = fork();
    if (between == 0) {
        ResetSignalsInChild(ChildRuns::kOurCode);
        if (!DieWithParent(parent)) _exit(0);
        // Released also when we end: no end of that pipe but ours is open.
        close(release[1]);
        close(report[0]);
        const pid_t self = getpid();
        pid_t pid = fork();
        if (pid == 0) ReadAndAnswer(given, reader, answer, buffer, self);
        // The answer's end is the reader's alone: we read to its close.
        close(answer);
        char byte;
        if (WriteAll(report[1], &pid, sizeof pid))
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
        _exit(0);
    }
    int error = errno;
    close(report[1]);
    close(release[0]);
    pid_t pid = -1;
    int pidfd = -1;
    if (between > 0 && ReadFull(report[0], &pid, sizeof pid) && pid > 0) {
        pidfd = OpenProcessHandle(pid);
        error = errno;
        // Still the child of the process in between: the number is its.
        if (pidfd < 0) kill(pid, SIGKILL);
    } else if (between > 0) {
        error = EAGAIN;  // the process in between could not fork
    }
    close(report[0]);
    started.pidfd = pidfd;
    started.between = between;
    started.release = release[1];
    if (pidfd < 0) Release(&started);
    errno = error;
    return started;
}

// The reader's whole answer, or false when it gave none in time.
bool ReadInChild(const std::string& given, std::string* bytes, std::string* why) {
    Reader reader;
    if (!WhoReads(&reader, why)) return false;
    std::string buffer(kAuthorityFileLimit + 1, '\0');
    int answer[2];
    if (pipe2(answer, O_CLOEXEC) != 0) return Refuse(why, strerror(errno));
    const int64_t deadline = NowMs() + kAuthorityReadSeconds * 1000;
    Started started = StartReader(given.c_str(), reader, answer[1], buffer.data());
    const int pidfd = started.pidfd;
    int error = errno;
    close(answer[1]);
    if (pidfd < 0) {
        close(answer[0]);
        return Refuse(why, strerror(error));
    }
    // Until the answer is whole and the reader has ended, or the deadline.
    std::string got;
    bool whole = false, ended = false;
    for (int64_t left; !(whole && ended) && (left = deadline - NowMs()) > 0;) {
        pollfd p[2] = {{whole ? -1 : answer[0], POLLIN, 0}, {ended ? -1 : pidfd, POLLIN, 0}};
        if (poll(p, 2, int(left)) <= 0) continue;  // a signal, or the time is up
        ended = ended || p[1].revents != 0;
        if (p[0].revents == 0) continue;
        ssize_t n = read(answer[0], buffer.data(), buffer.size());
        if (n > 0) got.append(buffer.data(), size_t(n));
        whole = n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN);
    }
    close(answer[0]);
    // A file system can hold it in the kernel for good.
    if (!ended) SignalProcessHandle(pidfd, SIGKILL);
    close(pidfd);
    Release(&started);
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
            return Refuse(why, reader.asUser ? strerror(result) : OwnEntryRefusal(result));
    }
}

// The copy is locked before it has a name: the repair never sees it
// unlocked while this process lives.
bool WriteCopy(const std::string& bytes, std::string* copy, std::string* why) {
    std::string folder;
    // The folder judged is the one written: held open from its check.
    int dir = OpenRunFolder(&folder, why);
    if (dir < 0) return false;
    uint32_t random = 0;
    if (getrandom(&random, sizeof random, 0) != sizeof random) {
        close(dir);
        return Refuse(why, strerror(errno));
    }
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, ".%08x", random);
    *copy = RunFilePath(kCopyPrefix + std::to_string(getpid()) + suffix, "");
    const std::string name = copy->substr(copy->rfind('/') + 1);
    if (copy->size() > RunFile::kLongestPath) {
        close(dir);
        return Refuse(why, "the run folder's name is too long");
    }
    int fd = openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) {
        int error = errno;
        close(dir);
        return Refuse(why, folder + ": " + strerror(error));
    }
    bool written = flock(fd, LOCK_EX | LOCK_NB) == 0 && fchmod(fd, 0600) == 0 && WriteAll(fd, bytes) &&
                   linkat(AT_FDCWD, ("/proc/self/fd/" + std::to_string(fd)).c_str(), dir, name.c_str(),
                          AT_SYMLINK_FOLLOW) == 0;
    int error = errno;
    close(dir);
    if (!written) {
        close(fd);
        return Refuse(why, *copy + ": " + strerror(error));
    }
    // Published once it has its name; an end at once that comes between
    // the two leaves it to the next start's repair (its lock goes with us).
    g_copy.SetAside(*copy, fd);
    return true;
}

}  // namespace

bool CopyAuthorityFile(const std::string& given, std::string* copy, std::string* why) {
    std::string bytes;
    return ReadInChild(given, &bytes, why) && WriteCopy(bytes, copy, why);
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

void RemoveLeftAuthorityCopies() {
    std::string folder, why;
    int dir = OpenRunFolder(&folder, &why);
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
