#!/usr/bin/python3
"""end_processes.py PID:START...: TERM to each process PID that still runs
as the process started at START (its start time in clock ticks after boot),
up to 5 s for them to end, then KILL to those left. Each is signalled
through a pidfd opened before its start time is read: a number whose
process ended meanwhile is never signalled, whoever holds it by then."""
import os
import select
import signal
import sys
import time


def started(pid):
    """The start time of a live process (not a zombie), None otherwise."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return None if fields[0] == "Z" else fields[19]


def send(fds, sig):
    for fd in fds:
        try:
            signal.pidfd_send_signal(fd, sig)
        except OSError:
            pass


def running(fds):
    """Those of fds whose process has not ended."""
    return [fd for fd in fds if not select.select([fd], [], [], 0)[0]]


fds = []
for arg in sys.argv[1:]:
    pid, _, start = arg.partition(":")
    try:
        fd = os.pidfd_open(int(pid))
    except OSError:
        continue
    if started(pid) == start:
        fds.append(fd)
    else:
        os.close(fd)

send(fds, signal.SIGTERM)
until = time.monotonic() + 5
while running(fds) and time.monotonic() < until:
    time.sleep(0.1)
send(running(fds), signal.SIGKILL)
