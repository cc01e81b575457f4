#!/usr/bin/python3
"""pid_gone.py PID SECONDS: exits 0 once the process PID is gone (or was
gone already), 1 when it still runs SECONDS later. Waits on the process's
pidfd: no polling, and a pid reused meanwhile names nothing."""
import os
import select
import sys

try:
    fd = os.pidfd_open(int(sys.argv[1]))
except ProcessLookupError:  # gone, and reaped by its parent already
    sys.exit(0)
p = select.poll()
p.register(fd)
sys.exit(0 if p.poll(int(float(sys.argv[2]) * 1000)) else 1)
