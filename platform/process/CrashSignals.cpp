/*
 * Catches the crash signals and std::terminate, fills a CrashInfo record for each through
 * BuildCrashInfo and hands it to the single callback set at install, then ends the process with
 * the signal's default action. BuildCrashInfo takes the registers from the ucontext first, and
 * CodeFor then uses the stack pointer to choose the code. gReportDone is shared between a thread
 * writing a report and any other crashing thread, which waits on it before ending.
 */
#include "platform/process/CrashSignals.h"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace platform {

namespace {

CrashCallback gCallback = nullptr;
std::atomic<bool> gReportDone{false};
const int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP};
// This is the alternate stack only of the thread that calls InstallCrashSignals; other threads get
// theirs from ScopedAltSignalStack.
alignas(16) char gAltStack[64 * 1024];

constexpr uint32_t kAccessViolation = 0xC0000005;
constexpr uint32_t kStackOverflow = 0xC00000FD;
constexpr uint32_t kCppException = 0xE06D7363;

uint32_t CodeFor(int sig, const siginfo_t* si, uintptr_t sp) {
    int c = si ? si->si_code : 0;
    switch (sig) {
        case SIGSEGV: {
            // The window runs from 64 KiB below sp up to 4 KiB above it. With sp 0x20000, a fault
            // at 0x1F000 gives the stack overflow code and one at 0x8000 an access violation
            // (0x8000 + 0x10000 is not above sp). An sp of 0, when there are no registers, skips
            // the test.
            uintptr_t addr = si ? uintptr_t(si->si_addr) : 0;
            // A fault right below the stack pointer is the guard page.
            if (sp && addr < sp + 4096 && addr + 65536 > sp) return kStackOverflow;
            return kAccessViolation;
        }
        case SIGBUS:
            return c == BUS_ADRALN ? 0x80000002 : 0xC0000006;
        case SIGFPE:
            switch (c) {
                case FPE_INTDIV:
                    return 0xC0000094;
                case FPE_INTOVF:
                    return 0xC0000095;
                case FPE_FLTDIV:
                    return 0xC000008E;
                case FPE_FLTOVF:
                    return 0xC0000091;
                case FPE_FLTUND:
                    return 0xC0000093;
                case FPE_FLTRES:
                    return 0xC000008F;
                case FPE_FLTINV:
                    return 0xC0000090;
                case FPE_FLTSUB:
                    return 0xC000008C;
                default:
                    return 0xC0000090;
            }
        case SIGILL:
            return (c == ILL_PRVOPC || c == ILL_PRVREG) ? 0xC0000096 : 0xC000001D;
        case SIGTRAP:
            return 0x80000003;
        case SIGABRT:
        default:
            return 0xC0000025;  // abort(): nothing can continue
    }
}

// Inside a handler the caught signal is masked, so the disposition goes back to default and the
// signal is unblocked before raise delivers it. Should raise return, the status still names the
// signal: 128 + 11 = 139 for SIGSEGV.
[[noreturn]] void DefaultAction(int sig) {
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void Handler(int sig, siginfo_t* si, void* context) {
    int saved = errno;
    CrashInfo info;
    BuildCrashInfo(sig, si, context, &info);
    // On an answer of 0 this waits up to 600 × 50 ms, 30 seconds, for another thread's
    // MarkCrashReportDone; an answer of 1, or no callback, goes straight to the default action.
    if (gCallback && gCallback(info) == 0) {
        // Another thread is writing the report; let it finish and end us.
        for (int i = 0; i < 600 && !gReportDone.load(); ++i) {
            timespec ts{0, 50 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    errno = saved;
    DefaultAction(sig);
}

void OnTerminate() {
    // There is no signal frame here, so getcontext supplies the terminating thread's registers;
    // siginfo stays null and the code becomes kCppException.
    ucontext_t uc;
    getcontext(&uc);
    CrashInfo info;
    BuildCrashInfo(SIGABRT, nullptr, &uc, &info);
    info.code = kCppException;
    if (gCallback) gCallback(info);
    // Marks the report done so that a thread waiting in Handler stops waiting before the abort.
    MarkCrashReportDone();
    DefaultAction(SIGABRT);
}

}  // namespace

void BuildCrashInfo(int sig, const siginfo_t* si, const void* context, CrashInfo* out) {
    *out = CrashInfo();
    out->signal = sig;
    out->thread = pid_t(syscall(SYS_gettid));
    out->siginfo = si;
    out->context = context;
#if defined(__x86_64__)
    if (context) {
        const greg_t* r = static_cast<const ucontext_t*>(context)->uc_mcontext.gregs;
        out->edi = uintptr_t(r[REG_RDI]);
        out->esi = uintptr_t(r[REG_RSI]);
        out->eax = uintptr_t(r[REG_RAX]);
        out->ebx = uintptr_t(r[REG_RBX]);
        out->ecx = uintptr_t(r[REG_RCX]);
        out->edx = uintptr_t(r[REG_RDX]);
        out->eip = uintptr_t(r[REG_RIP]);
        out->ebp = uintptr_t(r[REG_RBP]);
        out->esp = uintptr_t(r[REG_RSP]);
        out->eflags = uintptr_t(r[REG_EFL]);
        uintptr_t segs = uintptr_t(r[REG_CSGSFS]);
        out->cs = segs & 0xFFFF;
        out->ss = (segs >> 48) & 0xFFFF;
    }
#endif
    out->code = CodeFor(sig, si, out->esp);
    if (sig == SIGSEGV && si) {
        out->parameterCount = 2;
#if defined(__x86_64__)
        // Bit 1 of the page-fault error code: the access was a write.
        out->parameters[0] =
            context
                ? (uintptr_t(static_cast<const ucontext_t*>(context)->uc_mcontext.gregs[REG_ERR]) >> 1) & 1
                : 0;
#endif
        out->parameters[1] = uintptr_t(si->si_addr);
    }
}

void InstallCrashSignals(CrashCallback callback) {
    gCallback = callback;
    stack_t ss{};
    ss.ss_sp = gAltStack;
    ss.ss_size = sizeof gAltStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    // An empty sa_mask still masks the caught signal itself while its handler runs; DefaultAction
    // undoes that.
    sigemptyset(&sa.sa_mask);
    for (int sig : kSignals) sigaction(sig, &sa, nullptr);
    std::set_terminate(OnTerminate);
}

// Large enough for the report, which is written from static buffers but
// walks the stack and formats on this one.
constexpr size_t kThreadAltStack = sizeof gAltStack;

ScopedAltSignalStack::ScopedAltSignalStack() {
    void* p = mmap(nullptr, kThreadAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t ss{};
    ss.ss_sp = p;
    ss.ss_size = kThreadAltStack;
    // A refused stack is unmapped and stack_ stays null, so the destructor does nothing and the
    // thread runs without an alternate stack.
    if (sigaltstack(&ss, nullptr) != 0) {
        munmap(p, kThreadAltStack);
        return;
    }
    stack_ = p;
}

ScopedAltSignalStack::~ScopedAltSignalStack() {
    if (!stack_) return;
    stack_t ss{};
    // The stack is disabled before the unmap, so the kernel never holds a stack in freed memory.
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    munmap(stack_, kThreadAltStack);
}

void MarkCrashReportDone() { gReportDone = true; }

bool ReadOwnMemory(uintptr_t address, void* out, size_t size) {
    iovec local{out, size};
    iovec remote{reinterpret_cast<void*>(address), size};
    // The kernel copies the bytes and reports an unreadable range as an error or a short count
    // instead of a fault, so the result is true only when all size bytes arrived.
    return process_vm_readv(getpid(), &local, 1, &remote, 1, 0) == ssize_t(size);
}

}  // namespace platform
