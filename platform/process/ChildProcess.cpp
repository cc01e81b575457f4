/*
 * Starts programs by fork and exec with a fixed absolute path, and runs them to their end under
 * bounded waits. SpawnProcess prepares everything before fork, lets ExecChild set descriptors,
 * credentials, directory, parent-death signal and signals in the child, and learns of a failed
 * exec through a close-on-exec pipe that stays silent on success. WaitProcess, IsChildRunning and
 * StopChild reap children and drop them from the live list. RunProcess and RunProcessWithInput
 * read a child's output under one deadline; on overrun they stop it and report it as hung, so
 * later calls this round skip it at once.
 */
#include "platform/process/ChildProcess.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <thread>

#include "platform/process/ChildSignals.h"
#include "platform/process/HungHelpers.h"
#include "platform/process/LiveChildren.h"
#include "platform/text/TerminalText.h"

extern char** environ;

namespace platform {
namespace {

// The pointers borrow each string's buffer, so `items` must outlive the result; the trailing null
// ends the array as execve expects.
std::vector<char*> CStrings(const std::vector<std::string>& items) {
    std::vector<char*> out;
    out.reserve(items.size() + 1);
    for (const std::string& s : items) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Runs in the forked child: async-signal-safe calls only.
[[noreturn]] void ExecChild(const char* path, char* const* argv, char* const* envp, const SpawnOptions& o,
                            const gid_t* groups, int ngroups, int devNull, int errorPipe, pid_t parent) {
    int fds[3] = {o.stdinFd, o.stdoutFd, o.stderrFd};
    int execFd = o.execFd;
    if (o.asUser) {
        // A new session drops root's controlling terminal, and no terminal
        // reaches the child as a descriptor either: a process of that user
        // holding our terminal could push input into the root shell that
        // started us (TIOCSTI).
        if (setsid() < 0) goto fail;
        termios mode;
        // A descriptor that answers TCGETS is a terminal; -1 makes the dup2 below give that slot
        // /dev/null.
        for (int& fd : fds)
            if (fd >= 0 && ioctl(fd, TCGETS, &mode) == 0) fd = -1;
    }
    // Move the caller's descriptors above 2 first so that dup2 into 0-2
    // cannot clobber one another.
    for (int i = 0; i < 3; ++i)
        if (fds[i] >= 0 && fds[i] <= 2) fds[i] = fcntl(fds[i], F_DUPFD, 3);
    // execFd moves above 2 as well, or a dup2 into 0-2 would overwrite it before fexecve.
    if (execFd >= 0 && execFd <= 2) execFd = fcntl(execFd, F_DUPFD, 3);
    // dup2 clears close-on-exec on 0-2, so they survive the exec even though every source,
    // /dev/null included, was opened O_CLOEXEC.
    for (int i = 0; i < 3; ++i)
        if (dup2(fds[i] >= 0 ? fds[i] : devNull, i) < 0) goto fail;
    if (o.asUser) {
        // Groups, then gid, then uid: once the uid is dropped, setgroups and setgid are no longer
        // permitted.
        if (setgroups(static_cast<size_t>(ngroups), groups) != 0 || setgid(o.gid) != 0 || setuid(o.uid) != 0)
            goto fail;
    }
    if (o.workingDirectoryFd >= 0) {
        if (fchdir(o.workingDirectoryFd) != 0) goto fail;
    } else if (!o.workingDirectory.empty() && chdir(o.workingDirectory.c_str()) != 0) {
        goto fail;
    }
    // Set after the last change of credentials, which clears it.
    if (o.lifetime == ChildLifetime::kStarterThread && !DieWithParent(parent)) _exit(127);
    ResetSignalsInChild(ChildRuns::kProgram);
    // Everything above stderr closes at exec (the error pipe already does).
    if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        for (int fd = 3; fd < 65536; ++fd) fcntl(fd, F_SETFD, FD_CLOEXEC);
    if (o.execFd >= 0) {
        // The sweep above marked execFd close-on-exec too; clearing the flag keeps it open in the
        // program, as a script's interpreter needs. A failed move above 2 leaves it at -1.
        if (execFd < 0 || fcntl(execFd, F_SETFD, 0) != 0) goto fail;
        fexecve(execFd, argv, envp);
    } else {
        execve(path, argv, envp);
    }
// Reached when exec returns or any step fails: the errno goes up the pipe, which tells the parent
// failure from success.
fail:
    int e = errno;
    (void)!write(errorPipe, &e, sizeof e);
    _exit(127);
}

}  // namespace

// The child may only make async-signal-safe calls, so the argv and environment arrays, the group
// list, /dev/null and the error pipe are all made before fork.
pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& argv,
                   const SpawnOptions& options) {
    // Root's environment never reaches a child of another user.
    if (path.empty() || path[0] != '/' || argv.empty() || (options.asUser && options.inheritEnvironment)) {
        errno = EINVAL;
        return -1;
    }
    std::vector<char*> cargv = CStrings(argv);
    std::vector<char*> cenv = CStrings(options.environment);
    // With inheritEnvironment, cenv goes unused and the child gets environ as it stands at fork.
    char* const* envp = options.inheritEnvironment ? environ : cenv.data();

    std::vector<gid_t> groups;
    if (options.asUser && !options.userName.empty()) {
        // getgrouplist fails when 64 entries are too few and sets n to the count needed: a user in
        // 70 groups fails once, n becomes 70, and the retry fits. A second failure leaves no
        // groups.
        int n = 64;
        groups.resize(static_cast<size_t>(n));
        if (getgrouplist(options.userName.c_str(), options.gid, groups.data(), &n) < 0) {
            groups.resize(static_cast<size_t>(n));
            if (getgrouplist(options.userName.c_str(), options.gid, groups.data(), &n) < 0) n = 0;
        }
        groups.resize(static_cast<size_t>(n));
    }
    // A user with no name, or whose lookup failed, gets its gid as its only supplementary group,
    // so setgroups still replaces root's.
    if (options.asUser && groups.empty()) groups.push_back(options.gid);

    // Both are close-on-exec: the child's copies vanish at exec, so end of file on the pipe means
    // the exec went through.
    int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
    int pipefd[2];
    if (devNull < 0 || pipe2(pipefd, O_CLOEXEC) != 0) {
        int e = errno;
        if (devNull >= 0) close(devNull);
        errno = e;
        return -1;
    }
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0)
        ExecChild(path.c_str(), cargv.data(), envp, options, groups.data(), static_cast<int>(groups.size()),
                  devNull, pipefd[1], parent);
    // Saved before the closes below can change errno.
    int forkErrno = errno;
    // Without closing the parent's write end, the read below would never see end of file.
    close(pipefd[1]);
    close(devNull);
    if (pid < 0) {
        close(pipefd[0]);
        errno = forkErrno;
        return -1;
    }
    int childErrno = 0;
    ssize_t n;
    do {
        n = read(pipefd[0], &childErrno, sizeof childErrno);
    } while (n < 0 && errno == EINTR);
    close(pipefd[0]);
    // A whole errno means the child failed before or at exec and has exited with 127: it is reaped
    // here and never listed.
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
        waitpid(pid, nullptr, 0);
        errno = childErrno;
        return -1;
    }
    // What we end with us is what the end may kill; a child meant to
    // outlive us is never among them.
    if (options.lifetime != ChildLifetime::kBeyondProgram) RegisterLiveChild(pid, argv);
    return pid;
}

// With a time-out it checks with WNOHANG every 5 ms until the deadline; a negative one blocks in
// waitpid. EINTR retries; any other error returns false. timeoutMs 0 checks once.
bool WaitProcess(pid_t pid, int timeoutMs, int* status) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    int st = 0;
    for (;;) {
        pid_t r = waitpid(pid, &st, timeoutMs < 0 ? 0 : WNOHANG);
        if (r == pid) {
            // Reaped, so the pid may be reused now; it leaves the live list at once.
            ForgetLiveChild(pid);
            if (status) *status = st;
            return true;
        }
        if (r < 0 && errno != EINTR) return false;
        if (timeoutMs >= 0 && std::chrono::steady_clock::now() >= deadline) return false;
        if (r == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool IsChildRunning(pid_t pid) {
    if (pid <= 0) return false;
    int st;
    // An ended child is reaped and forgotten; a running one stays unreaped, so its pid cannot be
    // reused before a kill.
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) ForgetLiveChild(pid);
    return r == 0;
}

void StopChild(pid_t pid, int graceMs) {
    if (pid <= 0 || !IsChildRunning(pid)) return;
    kill(pid, SIGTERM);
    if (WaitProcess(pid, graceMs)) return;
    kill(pid, SIGKILL);
    // A child that outlasts SIGTERM gets SIGKILL, which it cannot catch, and is waited for without
    // a limit so it is reaped before returning.
    WaitProcess(pid, -1);
}

namespace {

// A helper that ran past its time: said once, with its name, and not
// started again in this round (HungHelpers.h).
void TellHung(const std::string& path, const std::vector<std::string>& argv, int timeoutMs) {
    std::string name = path.substr(path.rfind('/') + 1);
    std::string command = argv.size() > 1 ? name + " " + argv[1] : name;
    // 4000 ms reads "4 s"; 2500 ms reads "2500 ms".
    std::string time =
        timeoutMs % 1000 == 0 ? std::to_string(timeoutMs / 1000) + " s" : std::to_string(timeoutMs) + " ms";
    if (NoteHungHelper(path))
        PrintTerminalLine(stderr,
                          "%s did not end within %s and was stopped; %s is not started again in this connect",
                          command.c_str(), time.c_str(), name.c_str());
    else
        PrintTerminalLine(stderr, "%s did not end within %s and was stopped", command.c_str(), time.c_str());
}

}  // namespace

int RunProcess(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& options,
               std::string* output, int timeoutMs, size_t maxOutput) {
    if (IsHungHelper(path)) return -1;
    int pipefd[2];
    if (pipe2(pipefd, O_CLOEXEC) != 0) return -1;
    SpawnOptions o = options;
    // Only standard output is redirected; standard input and error stay as options set them.
    o.stdoutFd = pipefd[1];
    pid_t pid = SpawnProcess(path, argv, o);
    // The parent's write end is closed so the read sees end of file once every holder of the
    // child's copy exits.
    close(pipefd[1]);
    if (pid < 0) {
        close(pipefd[0]);
        return -1;
    }
    MarkLiveChildHelper(pid);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[4096];
    bool timedOut = false;
    for (;;) {
        // Recomputed each pass, so one deadline covers all reads; with a negative timeoutMs it is
        // ignored and poll blocks.
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count());
        if (timeoutMs >= 0 && left <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        int r = poll(&p, 1, timeoutMs < 0 ? -1 : left);
        if (r < 0 && errno == EINTR) continue;
        // A poll that timed out returns 0; the next pass finds left <= 0 and ends the loop as a
        // time-out.
        if (r <= 0) continue;
        ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file or a read error ends reading; the child may still run, so the wait below is
        // bounded by what is left.
        if (n <= 0) break;
        // Output past maxOutput is still read and dropped, so the child never blocks on a full
        // pipe.
        if (output && output->size() < maxOutput)
            output->append(buf, std::min(static_cast<size_t>(n), maxOutput - output->size()));
    }
    close(pipefd[0]);
    if (timedOut) {
        StopChild(pid, 500);
        TellHung(path, argv, timeoutMs);
        return -1;
    }
    int status = 0;
    // Clamped to 0 so an expired deadline makes WaitProcess check once instead of waiting forever.
    int left = timeoutMs < 0
                   ? -1
                   : std::max(0, static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - std::chrono::steady_clock::now())
                                                      .count()));
    if (!WaitProcess(pid, left, &status)) {
        StopChild(pid, 500);
        TellHung(path, argv, timeoutMs);
        return -1;
    }
    // A child ended by a signal gives -1, like one that could not start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

// The input in a pipe of its own, its writing end closed: the read end, or
// -1 with errno.
int FilledPipe(const std::string& input) {
    int fds[2];
    // Non-blocking while filling, so input that does not fit fails at once instead of blocking
    // with no reader.
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return -1;
    // Past 64 KiB the pipe is grown to the input's size; a size the system refuses is reported as
    // E2BIG.
    if (input.size() > 65536 && fcntl(fds[1], F_SETPIPE_SZ, static_cast<int>(input.size())) < 0) {
        close(fds[0]);
        close(fds[1]);
        errno = E2BIG;
        return -1;
    }
    size_t done = 0;
    while (done < input.size()) {
        ssize_t n = write(fds[1], input.data() + done, input.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // EAGAIN means the pipe is full: the input did not fit, so E2BIG.
            int e = n < 0 && errno != EAGAIN ? errno : E2BIG;
            close(fds[0]);
            close(fds[1]);
            errno = e;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    // Closing the write end now gives the child end of file right after the input.
    close(fds[1]);
    // The child reads it blocking, as any standard input.
    fcntl(fds[0], F_SETFL, 0);
    return fds[0];
}

}  // namespace

ProcessOutcome RunProcessWithInput(const std::string& path, const std::vector<std::string>& argv,
                                   const SpawnOptions& options, const std::string& input, int timeoutMs,
                                   size_t maxOutput) {
    ProcessOutcome outcome;
    if (IsHungHelper(path)) {
        outcome.timedOut = true;
        return outcome;
    }
    int in = FilledPipe(input);
    int out[2] = {-1, -1}, err[2] = {-1, -1};
    if (in < 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        outcome.spawnErrno = errno;
        for (int fd : {in, out[0], out[1], err[0], err[1]})
            if (fd >= 0) close(fd);
        return outcome;
    }
    SpawnOptions o = options;
    o.stdinFd = in;
    o.stdoutFd = out[1];
    o.stderrFd = err[1];
    pid_t pid = SpawnProcess(path, argv, o);
    outcome.spawnErrno = pid < 0 ? errno : 0;
    outcome.pid = pid > 0 ? int(pid) : 0;
    if (pid > 0) MarkLiveChildHelper(pid);
    close(in);
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto left = [&]() {
        if (timeoutMs < 0) return -1;
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                        std::chrono::steady_clock::now());
        return static_cast<int>(std::max<int64_t>(0, ms.count()));
    };
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* into[2] = {&outcome.output, &outcome.errors};
    // Counts the streams still open; a failed spawn starts at 0 and skips the loop, leaving only
    // spawnErrno.
    int reading = pid < 0 ? 0 : 2;
    char buf[4096];
    while (reading > 0) {
        int wait = left();
        // 0 means the deadline passed; the child is stopped after the loop.
        if (wait == 0) {
            outcome.timedOut = true;
            break;
        }
        int r = poll(p, 2, wait);
        if (r < 0 && errno != EINTR) break;
        // Both pipes are served in one pass; a finished stream gets fd -1, which poll ignores, and
        // the loop ends when both have.
        for (int i = 0; r > 0 && i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            ssize_t n = read(p[i].fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                p[i].fd = -1;
                --reading;
                continue;
            }
            std::string& s = *into[i];
            if (s.size() < maxOutput) s.append(buf, std::min(static_cast<size_t>(n), maxOutput - s.size()));
        }
    }
    close(out[0]);
    close(err[0]);
    if (pid < 0) return outcome;
    // A stream loop that ended in time still waits only for what is left; either overrun takes the
    // same stop-and-report path.
    if (outcome.timedOut || !WaitProcess(pid, left(), &outcome.waitStatus)) {
        outcome.timedOut = true;
        StopChild(pid, 500);
        TellHung(path, argv, timeoutMs);
    }
    return outcome;
}

}  // namespace platform
