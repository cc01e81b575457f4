// Child processes without a shell: a fixed executable path and an argument
// vector, never a search in PATH.
//
// Every descriptor but the three standard ones is closed in the child
// (unset standard descriptors read and write /dev/null). It starts with an
// empty signal mask and every signal's default disposition, and unless told
// otherwise dies with the thread that started it (ChildLifetime). A child may be
// started with another user's ids and supplementary groups, which is how
// anything the program opens for the person at the desktop runs as them
// instead of as root. Thread-safe; nothing here kills a process that is not
// the caller's own child. Every child started, but one meant to outlive the
// program, is listed while it runs (LiveChildren.h), for the end that cannot
// wait for it.
#pragma once

#include <sys/types.h>
#include <string>
#include <vector>

namespace platform {

// How long a child may run, the one rule for who ends it.
enum class ChildLifetime {
    // Killed (SIGKILL) by the kernel when the thread that started it ends,
    // and so when this process ends however it ends: a helper run for a
    // step. The kernel ties this to the thread, not to the process.
    kStarterThread,
    // Runs on after the thread that starts it (a service that a connect's
    // worker thread starts: smart DNS's resolver) but not after the
    // program: whoever keeps it ends it, and an end that cannot wait for
    // that kills it (LiveChildren.h); after a kill of the program the next
    // start's repair does.
    kProgram,
    // Meant to outlive the program (the installer that replaces it, what is
    // opened for the person at the desktop, theirs to close): nothing of
    // ours ends it, nor lists it among the children the end kills.
    kBeyondProgram,
};

struct SpawnOptions {
    // Run as this user (uid, gid and the user's supplementary groups), in
    // a session of its own without a controlling terminal; a standard
    // descriptor that is a terminal becomes /dev/null. Such a child cannot
    // inherit our environment.
    bool asUser = false;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string userName;  // for the supplementary groups; empty: none

    // The child's environment ("NAME=value"); with inheritEnvironment the
    // caller's own environment instead.
    bool inheritEnvironment = false;
    std::vector<std::string> environment;

    std::string workingDirectory;  // empty: the caller's
    // An open folder (O_PATH will do) the child works in, entered with
    // fchdir: the folder the caller checked, whatever its name leads to by
    // now; workingDirectory is then ignored. -1: none.
    int workingDirectoryFd = -1;

    // When set, the child executes this open descriptor (what was checked
    // through it) instead of looking `path` up again; it stays open in the
    // child, where a script's interpreter reads it as /dev/fd/N.
    int execFd = -1;

    // Descriptors the child gets as 0, 1 and 2; -1 is /dev/null.
    int stdinFd = -1;
    int stdoutFd = -1;
    int stderrFd = -1;

    // How long the child may run (ChildLifetime).
    ChildLifetime lifetime = ChildLifetime::kStarterThread;
};

// Starts `path` (absolute) with `argv` (argv[0] included). Returns the
// child's pid, or -1 when the executable could not be started (errno set,
// also for a failed exec in the child).
pid_t SpawnProcess(const std::string& path, const std::vector<std::string>& argv,
                   const SpawnOptions& options = {});

// Waits up to timeoutMs (negative: forever) for our child to end. True when
// it ended; *status gets the raw wait status.
bool WaitProcess(pid_t pid, int timeoutMs, int* status = nullptr);

// True while our child has not ended (it is reaped once it has).
bool IsChildRunning(pid_t pid);

// Ends our child: SIGTERM, SIGKILL after graceMs, then reaps it.
void StopChild(pid_t pid, int graceMs);

// Runs a program to its end, collecting its standard output (at most
// maxOutput bytes kept). Returns the exit code, or -1 when it could not be
// started, was killed by a signal, or ran past timeoutMs (it is then
// stopped, with a line naming it). A program that ran past its time once in
// the current round (HungHelpers.h) is not started again: -1 at once.
int RunProcess(const std::string& path, const std::vector<std::string>& argv, const SpawnOptions& options,
               std::string* output, int timeoutMs, size_t maxOutput = 1 << 20);

// What RunProcessWithInput saw of a run.
struct ProcessOutcome {
    int spawnErrno = 0;     // not 0: the program was not started (or its input was refused)
    bool timedOut = false;  // it ran past the time-out and was stopped (or did in this round: not started)
    int waitStatus = 0;     // the raw wait status, once it ended by itself
    int pid = 0;            // the program's process id, once started
    std::string output;     // standard output, at most maxOutput bytes
    std::string errors;     // standard error, at most maxOutput bytes
};

// Runs a program to its end with `input` as the whole of its standard input
// (end of file after it), collecting its standard output and error. The
// input is in a pipe before the program starts, so a program that ends
// without reading it never makes a write of ours fail (E2BIG in spawnErrno
// when it is longer than a pipe can hold).
ProcessOutcome RunProcessWithInput(const std::string& path, const std::vector<std::string>& argv,
                                   const SpawnOptions& options, const std::string& input, int timeoutMs,
                                   size_t maxOutput = 1 << 20);

}  // namespace platform
