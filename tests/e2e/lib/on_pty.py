#!/usr/bin/python3
"""A command on a pseudo-terminal, whose output the test can stop as Ctrl-S
(TCOOFF) does. Two ways:

on_pty.py LOG COMMAND...: COMMAND has the pty as its standard input, output
and error, as a terminal would, and what it writes is copied to LOG. Prints
COMMAND's pid. A line "pause" on standard input stops the terminal's
output: COMMAND's next write to it waits; "paused" is printed. Ends when
COMMAND ends, with its status (128+N for a signal N).

on_pty.py --stop-at LINE LOG COMMAND...: COMMAND's output and error on the
pty (raw; its input empty), copied to LOG until it writes LINE. Then the
pty's output is stopped and COMMAND gets SIGTERM. Prints "gone STATUS" when
it ended within 5 s of the signal (its exit status, or -SIGNAL), else
"running" (it is then killed). Exits 2, printing "never said LINE", when
COMMAND ended or went 30 s without a word before it."""
import os
import select
import signal
import subprocess
import sys
import termios
import tty


def interactive(log, command):
    master, slave = os.openpty()
    child = subprocess.Popen(command, stdin=slave, stdout=slave, stderr=slave, start_new_session=True)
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


def stop_at(line, log, command):
    master, slave = os.openpty()
    tty.setraw(slave)
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=slave, stderr=slave,
                             start_new_session=True)
    wanted = line.encode() + b"\n"
    seen = b""
    while wanted not in seen:
        ready, _, _ = select.select([master], [], [], 30)
        if not ready or child.poll() is not None:
            log.write(seen)
            print("never said " + line)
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


if len(sys.argv) > 4 and sys.argv[1] == "--stop-at":
    with open(sys.argv[3], "wb") as out:
        stop_at(sys.argv[2], out, sys.argv[4:])
else:
    interactive(open(sys.argv[1], "wb", buffering=0), sys.argv[2:])
