#!/usr/bin/python3
"""held_at.py LOG CALL SECONDS COMMAND...: COMMAND (its output and error in
LOG, its input empty) is held, traced, at the first system call CALL its
main thread makes while a second thread of it runs; then it gets SIGTERM,
and its main thread stays held. A moment the test makes certain, not one a
delay hopes for: what the program does there, its other threads do.

Prints "gone STATUS" when it ended within SECONDS of the signal (its exit
status, or -SIGNAL), else "running" (it is then killed). Exits 2, printing
"never called CALL", when COMMAND ended or went SECONDS without it.

Only the main thread is traced: the threads it starts run freely, and so
do what they run (a signal reader, for one)."""
import ctypes
import os
import platform
import signal
import sys
import time

# No bytecode beside the sources, whoever runs it.
sys.dont_write_bytecode = True
from traced_start import start_traced, status_of  # noqa: E402

PTRACE_SYSCALL = 24
PTRACE_SETOPTIONS = 0x4200
PTRACE_GET_SYSCALL_INFO = 0x420E
PTRACE_O_TRACESYSGOOD = 1
PTRACE_O_EXITKILL = 0x100000
PTRACE_SYSCALL_INFO_ENTRY = 1
CALLS = {
    "x86_64": {"flock": 73},
    "aarch64": {"flock": 32},
}

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


class SyscallInfo(ctypes.Structure):
    _fields_ = [("op", ctypes.c_uint8), ("pad", ctypes.c_uint8 * 3), ("arch", ctypes.c_uint32),
                ("instruction_pointer", ctypes.c_uint64), ("stack_pointer", ctypes.c_uint64),
                ("nr", ctypes.c_uint64), ("args", ctypes.c_uint64 * 6)]


def ptrace(request, pid, addr, data):
    if libc.ptrace(request, pid, addr, data) < 0:
        raise OSError(ctypes.get_errno(), "ptrace %d" % request)


def threads(pid):
    try:
        return len(os.listdir("/proc/%d/task" % pid))
    except OSError:
        return 0


def reported_by(pid, end, ended_only=False):
    """The next wait status of pid (its end only, with ended_only) before
    the monotonic time end, else None."""
    while time.monotonic() < end:
        got, status = os.waitpid(pid, os.WNOHANG)
        if got == pid and (not ended_only or os.WIFEXITED(status) or os.WIFSIGNALED(status)):
            return status
        time.sleep(0.001)
    return None


def main():
    log, call, seconds, command = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4:]
    number = CALLS[platform.machine()][call]
    pid = start_traced(log, command)
    ptrace(PTRACE_SETOPTIONS, pid, None, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL)
    info = SyscallInfo()
    deliver = 0
    end = time.monotonic() + seconds
    while True:
        ptrace(PTRACE_SYSCALL, pid, None, deliver)
        status = reported_by(pid, end)
        if status is None or os.WIFEXITED(status) or os.WIFSIGNALED(status):
            if status is None:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
            print("never called %s" % call)
            sys.exit(2)
        deliver = 0
        if os.WSTOPSIG(status) != (signal.SIGTRAP | 0x80):
            deliver = os.WSTOPSIG(status)  # a signal of its own: passed on
            continue
        libc.ptrace(PTRACE_GET_SYSCALL_INFO, pid, ctypes.c_void_p(ctypes.sizeof(info)), ctypes.byref(info))
        if info.op == PTRACE_SYSCALL_INFO_ENTRY and info.nr == number and threads(pid) > 1:
            break
    os.kill(pid, signal.SIGTERM)
    status = reported_by(pid, time.monotonic() + seconds, ended_only=True)
    if status is None:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        print("running")
    else:
        print("gone %d" % status_of(status))


main()
