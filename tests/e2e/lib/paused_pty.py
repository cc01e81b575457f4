#!/usr/bin/python3
"""paused_pty.py LOG COMMAND...: runs COMMAND with its standard output and
error on a pty, copying what it says to LOG until it says
"status: Connected!". Then the pty's output is stopped (TCOOFF, as Ctrl-S
does) and COMMAND gets SIGTERM. Prints "gone STATUS" when it ended within
5 s of the signal (its exit status, or -SIGNAL), else "running" (it is
then killed). Exits 2 when COMMAND never connected."""
import os
import select
import signal
import subprocess
import sys
import termios
import tty

log = open(sys.argv[1], "wb")
master, slave = os.openpty()
tty.setraw(slave)
child = subprocess.Popen(sys.argv[2:], stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                         start_new_session=True)
seen = b""
while b"status: Connected!\n" not in seen:
    ready, _, _ = select.select([master], [], [], 30)
    if not ready or child.poll() is not None:
        log.write(seen)
        print("no connect")
        child.kill()
        sys.exit(2)
    seen += os.read(master, 65536)
log.write(seen)
log.flush()
termios.tcflow(slave, termios.TCOOFF)
pidfd = os.pidfd_open(child.pid)
child.send_signal(signal.SIGTERM)
p = select.poll()
p.register(pidfd)
if p.poll(5000):
    print("gone", child.wait())
else:
    print("running")
    child.kill()
    termios.tcflow(slave, termios.TCOON)
    child.wait()
