#!/usr/bin/python3
"""held_in.py LOG FUNCTION LINE SECONDS COMMAND...: COMMAND (its output and
error in LOG, its input empty) runs with its main thread traced; once LOG
holds a line LINE it gets SIGTERM, and its main thread is held, for good, at
its first call of FUNCTION (a C++ name as nm -C shows it, from COMMAND's
own symbols) after the signal. A moment the test makes certain: whatever
ends the process then, its other threads do.

Prints "gone STATUS" when it ended within SECONDS of the signal (its exit
status, or -SIGNAL), else "running" (it is then killed). Exits 2, printing
why, when COMMAND ended or went SECONDS without the line or the call.

Only the main thread is traced: the threads it starts run freely."""
import ctypes
import os
import platform
import signal
import subprocess
import sys
import time

# No bytecode beside the sources, whoever runs it.
sys.dont_write_bytecode = True
from traced_start import start_traced, status_of  # noqa: E402

PTRACE_PEEKTEXT = 1
PTRACE_POKETEXT = 4
PTRACE_CONT = 7
PTRACE_GETREGS = 12
PTRACE_SETOPTIONS = 0x4200
PTRACE_O_EXITKILL = 0x100000

libc = ctypes.CDLL(None, use_errno=True)
libc.ptrace.restype = ctypes.c_long
libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]


def ptrace(request, pid, addr, data):
    ctypes.set_errno(0)
    got = libc.ptrace(request, pid, ctypes.c_void_p(addr), ctypes.c_void_p(data))
    if got == -1 and ctypes.get_errno() != 0:
        raise OSError(ctypes.get_errno(), "ptrace %d" % request)
    return got


def offsets(program, function):
    """The addresses nm gives FUNCTION in PROGRAM (each of its variants)."""
    out = subprocess.run(["nm", "-C", "--defined-only", program], capture_output=True, text=True).stdout
    found = set()
    for line in out.splitlines():
        parts = line.split(" ", 2)
        if len(parts) == 3 and parts[1] in "tTwW" and parts[2] == function:
            found.add(int(parts[0], 16))
    return sorted(found)


def base(pid, program):
    """Where PROGRAM's first mapping starts in pid (its load address)."""
    real = os.path.realpath(program)
    with open("/proc/%d/maps" % pid) as maps:
        for line in maps:
            fields = line.split()
            if len(fields) >= 6 and fields[5] == real and int(fields[2], 16) == 0:
                return int(fields[0].split("-")[0], 16)
    raise SystemExit("no mapping of %s" % real)


def pc(pid):
    regs = (ctypes.c_ulonglong * 27)()
    libc.ptrace(PTRACE_GETREGS, pid, None, ctypes.byref(regs))
    return regs[16]  # x86_64 rip


def main():
    log, function, line, seconds, command = sys.argv[1], sys.argv[2], sys.argv[3], float(sys.argv[4]), sys.argv[5:]
    program = command[0]
    if platform.machine() != "x86_64":
        print("no breakpoints on %s" % platform.machine())
        sys.exit(2)
    where = offsets(program, function)
    if not where:
        print("no %s in %s" % (function, program))
        sys.exit(2)
    pid = start_traced(log, command)
    ptrace(PTRACE_SETOPTIONS, pid, 0, PTRACE_O_EXITKILL)
    start = base(pid, program)
    # A breakpoint (int3) at each; the call it stops stays held.
    for offset in where:
        address = start + offset
        word = ptrace(PTRACE_PEEKTEXT, pid, address, 0) & 0xFFFFFFFFFFFFFFFF
        ptrace(PTRACE_POKETEXT, pid, address, (word & ~0xFF) | 0xCC)
    breakpoints = {start + offset + 1 for offset in where}
    deliver = 0
    signalled = None
    end = time.monotonic() + seconds
    held = False
    while True:
        if not held:
            ptrace(PTRACE_CONT, pid, 0, deliver)
        deliver = 0
        status = None
        while status is None:
            got, raw = os.waitpid(pid, os.WNOHANG)
            if got == pid:
                status = raw
                break
            now = time.monotonic()
            if signalled is None:
                with open(log, errors="replace") as f:
                    if any(l.rstrip("\n") == line for l in f):
                        os.kill(pid, signal.SIGTERM)
                        signalled = now
                        end = now + seconds
            if now > end:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                if signalled is None:
                    print("never said %s" % line)
                    sys.exit(2)
                print("running" if held else "never called %s" % function)
                sys.exit(0 if held else 2)
            time.sleep(0.005)
        if os.WIFEXITED(status) or os.WIFSIGNALED(status):
            if not held:
                print("never called %s" % function)
                sys.exit(2)
            print("gone %d" % status_of(status))
            return
        stop = os.WSTOPSIG(status)
        if stop == signal.SIGTRAP and pc(pid) in breakpoints and signalled is not None:
            held = True
            continue
        if stop == signal.SIGTRAP and pc(pid) in breakpoints:
            print("called %s before the signal" % function)
            os.kill(pid, signal.SIGKILL)
            sys.exit(2)
        deliver = stop  # a signal of its own: passed on


main()
