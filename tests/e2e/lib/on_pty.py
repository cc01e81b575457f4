#!/usr/bin/python3
"""on_pty.py LOG COMMAND...: runs COMMAND with a pseudo-terminal as its
standard input, output and error, as a terminal would, and copies what it
writes to LOG. Prints COMMAND's pid. A line "pause" on standard input stops
the terminal's output (Ctrl-S, TCOOFF): COMMAND's next write to it waits;
"paused" is printed. Ends when COMMAND ends, with its status (128+N for a
signal N)."""
import os
import pty
import select
import subprocess
import sys
import termios

log = open(sys.argv[1], "wb", buffering=0)
master, slave = pty.openpty()
child = subprocess.Popen(sys.argv[2:], stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
print(child.pid, flush=True)
gone = os.pidfd_open(child.pid)
watched = [master, gone, sys.stdin.fileno()]
while True:
    ready = select.select(watched, [], [])[0]
    if master in ready:
        try:
            log.write(os.read(master, 65536))
        except OSError:
            pass
    if sys.stdin.fileno() in ready:
        line = sys.stdin.readline()
        if line.strip() == "pause":
            termios.tcflow(slave, termios.TCOOFF)
            print("paused", flush=True)
        elif not line:
            watched.remove(sys.stdin.fileno())
    if gone in ready:
        status = child.wait()
        sys.exit(status if status >= 0 else 128 - status)
