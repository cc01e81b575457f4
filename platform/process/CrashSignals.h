// Crash signals: the Linux stand-in for the unhandled-exception filter.
//
// InstallCrashSignals catches SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT and
// SIGTRAP on an alternate signal stack (so a stack overflow of the main
// thread can still be reported) and std::terminate, maps each to the
// exception code the reporter knows (access violation, stack overflow,
// integer divide by zero, ...) and calls the callback on the crashing
// thread. Callback result 1: the signal is raised again with its default
// action, ending the process. Result 0 ("not mine"): the thread waits while
// another thread's report is being written, then the same happens.
//
// Everything the callback receives is filled without allocating; the
// callback itself must be async-signal-safe.
#pragma once

#include <sys/types.h>
#include <csignal>
#include <cstdint>

namespace platform {

struct CrashInfo {
    uint32_t code = 0;            // exception code (0xC0000005 access violation, ...)
    uint32_t parameterCount = 0;  // access violation: 2 (write flag, address)
    uintptr_t parameters[2] = {0, 0};
    int signal = 0;
    pid_t thread = 0;
    // Registers in the order of the report (x86-64 values in the slots of
    // their 32-bit namesakes): edi esi eax ebx ecx edx eip ebp cs eflags esp ss.
    uintptr_t edi = 0, esi = 0, eax = 0, ebx = 0, ecx = 0, edx = 0;
    uintptr_t eip = 0, ebp = 0, cs = 0, eflags = 0, esp = 0, ss = 0;
    const siginfo_t* siginfo = nullptr;  // null for std::terminate
    const void* context = nullptr;       // the ucontext_t
};

using CrashCallback = int (*)(const CrashInfo& info);

void InstallCrashSignals(CrashCallback callback);

// The report is finished: a later crash on another thread need not wait.
void MarkCrashReportDone();

// The calling thread's own alternate signal stack while the object lives.
// A thread's stack overflow can only be reported from another stack, and the
// one installed with the handlers serves the installing thread only: every
// thread we create makes one of these first thing in its entry.
class ScopedAltSignalStack {
public:
    ScopedAltSignalStack();
    ~ScopedAltSignalStack();
    ScopedAltSignalStack(const ScopedAltSignalStack&) = delete;
    ScopedAltSignalStack& operator=(const ScopedAltSignalStack&) = delete;

private:
    void* stack_ = nullptr;
};

// Fills the record for a signal (context: the handler's ucontext_t).
void BuildCrashInfo(int sig, const siginfo_t* si, const void* context, CrashInfo* out);

// Reads `size` bytes of this process at `address` without faulting; false
// when any of them is unreadable.
bool ReadOwnMemory(uintptr_t address, void* out, size_t size);

}  // namespace platform
