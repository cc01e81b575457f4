// What a forked child does first about signals, whether it execs a program
// (ChildProcess) or runs code of ours (the display probe, the authority
// file's reader). A child inherits the mask of the thread that forked it
// (every thread but the signal reader blocks the end signals) and the
// dispositions of its parent (SIGPIPE ignored; whoever started us may have
// left others ignored): such a child would outlive every SIGTERM sent to
// it. And a child keeps running when its parent is killed: it is handed to
// whoever reaps orphans, still holding a display connection, a file or a
// root helper's work. Both are async-signal-safe.
#pragma once

#include <sys/types.h>

namespace platform {

// What the child goes on to run.
enum class ChildRuns {
    kProgram,  // it execs another program next
    kOurCode,  // it runs code of ours, with the C library, to its end
};

// An empty signal mask and the default disposition of every signal. Before
// an exec the C library's own reserved signals are reset too (through the
// kernel's own call: the library refuses them, and exec keeps an ignored
// signal ignored). A child that runs on keeps the library's handlers for
// them: the library signals its own threads with them (a setuid is told to
// every thread so), and their default action ends the process.
void ResetSignalsInChild(ChildRuns runs);

// Has the kernel send SIGKILL to this child when the thread that forked it
// ends (the kernel ties it to that thread, not to the process: fork from a
// thread that outlives the child) and checks that `parent` (the forking
// process's pid, taken before the fork) is still its parent; false when it
// is gone already, and the child then ends. Changing credentials clears
// the setting: call it after the last setuid/setgid.
bool DieWithParent(pid_t parent);

}  // namespace platform
