#!/usr/bin/python3
"""hold_at_route6.py LOG COMMAND...: COMMAND (its output and errors in LOG)
with its main thread traced, held at its first request to add an unreachable
IPv6 route: the IPv6 refusal's first step, inside the connect's last step.
Prints COMMAND's pid once started and "held" once held; a line on standard
input lets it go on, untraced. Its other threads run freely all along (the
one that takes the end signals among them). Ends with COMMAND's status
(128+N for a signal N), or 2 when standard input ends before it was held.
x86-64 only."""
import ctypes
import os
import signal
import struct
import sys

PTRACE_TRACEME, PTRACE_SYSCALL, PTRACE_GETREGS, PTRACE_DETACH = 0, 24, 12, 17
PTRACE_SETOPTIONS = 0x4200
PTRACE_O_TRACESYSGOOD, PTRACE_O_EXITKILL = 1, 0x100000
SYS_SENDTO = 44
RTM_NEWROUTE, AF_INET6, RTN_UNREACHABLE = 24, 10, 7

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
libc.ptrace.restype = ctypes.c_long


def ptrace(request, pid, addr=0, data=0):
    if libc.ptrace(request, pid, ctypes.c_void_p(addr), ctypes.c_void_p(data)) < 0:
        raise OSError(ctypes.get_errno(), "ptrace %d" % request)


def registers(pid):
    # struct user_regs_struct: 27 unsigned longs; rax, rdx, rsi, orig_rax at
    # 10, 12, 13, 15.
    regs = (ctypes.c_ulong * 27)()
    ptrace(PTRACE_GETREGS, pid, 0, ctypes.addressof(regs))
    return regs


def adds_unreachable_route6(pid, regs):
    if regs[15] != SYS_SENDTO or regs[12] < 24:
        return False
    try:
        with open("/proc/%d/mem" % pid, "rb", buffering=0) as mem:
            mem.seek(regs[13])
            head = mem.read(24)
    except OSError:
        return False
    _, kind = struct.unpack_from("=IH", head, 0)
    return kind == RTM_NEWROUTE and head[16] == AF_INET6 and head[23] == RTN_UNREACHABLE


def status_of(status):
    if os.WIFEXITED(status):
        return os.WEXITSTATUS(status)
    return 128 + os.WTERMSIG(status)


def main():
    log, command = sys.argv[1], sys.argv[2:]
    out = os.open(log, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    pid = os.fork()
    if pid == 0:
        os.dup2(out, 1)
        os.dup2(out, 2)
        ptrace(PTRACE_TRACEME, 0)
        os.execvp(command[0], command)
    os.close(out)
    print(pid, flush=True)
    _, status = os.waitpid(pid, os.__dict__.get("WALL", 0x40000000))
    ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)
    deliver = 0
    while True:
        ptrace(PTRACE_SYSCALL, pid, 0, deliver)
        deliver = 0
        _, status = os.waitpid(pid, 0x40000000)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            sys.exit(status_of(status))
        sig = os.WSTOPSIG(status)
        if sig != (signal.SIGTRAP | 0x80):
            # A signal for the thread: it gets it as it would untraced.
            deliver = 0 if sig == signal.SIGTRAP else sig
            continue
        regs = registers(pid)
        # At a syscall's entry the kernel has rax at -ENOSYS.
        if regs[10] == 2**64 - 38 and adds_unreachable_route6(pid, regs):
            break
    print("held", flush=True)
    if not sys.stdin.readline():
        os.kill(pid, signal.SIGKILL)
        sys.exit(2)
    ptrace(PTRACE_DETACH, pid, 0, 0)
    _, status = os.waitpid(pid, 0)
    sys.exit(status_of(status))


if __name__ == "__main__":
    main()
