#!/usr/bin/python3
"""make run's start of the program: make-run.py COMMAND... (the program, and
for a user the sudo in front of it). Ends with the program's status, or
with 128 + the number of the signal that ended the run.

Without DISPLAY or WAYLAND_DISPLAY the program runs on a virtual X server
(Xvfb) started here in a session of its own: neither the terminal's signals
nor those of make's process group reach it, so the program's end, which
still talks to it, finds it there; it is ended here once the program has
ended. The server is the user's who started make, as a desktop's is (its
cookie in a 0700 folder of this run's in TMPDIR, removed however the run
ends), and only the program goes through sudo; it dies with this run. Root's
server makes the start root's own: sudo's SUDO_* are dropped.

On a terminal whose foreground is make's process group the program runs as
the terminal's foreground group of its own, as sudo runs a command on a
terminal of its own: Ctrl-C reaches the program alone, which ends as Exit
does, and make ends with it (status 0); make, had it taken SIGINT, would end
by it whatever its recipe did. The terminal goes back to make's group
afterwards. Elsewhere the program runs in make's group.

SIGINT, SIGTERM or SIGHUP to this run (make passes SIGTERM on to it, a closed
terminal's SIGHUP comes to make's group) goes on to the program, and the
first one ignores the rest (make's SIGTERM after the group's would cut the
end short); the X server and the folder go once the program has ended."""
import ctypes
import os
import secrets
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

END_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)
PR_SET_PDEATHSIG = 1
ended = 0
program = None
own_group = False


def pass_on(signo):
    """The signal to the program (its group when it has one of its own)."""
    if program is None or program.returncode is not None:
        return
    try:
        if own_group:
            os.killpg(program.pid, signo)
        else:
            os.kill(program.pid, signo)
    except OSError:
        pass


def taken(signo, _frame):
    global ended
    for s in END_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    ended = signo
    pass_on(signo)


def defaults():
    """A child's start: every signal at its default, none blocked."""
    for s in range(1, signal.NSIG):
        try:
            signal.signal(s, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def server_start():
    defaults()
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM, 0, 0, 0)


def program_start():
    defaults()
    if own_group:
        os.setpgid(0, 0)
        # A background group may not take the terminal unless it ignores this.
        signal.signal(signal.SIGTTOU, signal.SIG_IGN)
        os.tcsetpgrp(0, os.getpgrp())
        signal.signal(signal.SIGTTOU, signal.SIG_DFL)


def display_number(fd, seconds):
    """The line Xvfb writes on -displayfd once it takes clients; None when
    it ends first, after seconds, or once the run is ended."""
    said, until = b"", time.monotonic() + seconds
    while not said.endswith(b"\n") and not ended and time.monotonic() < until:
        if select.select([fd], [], [], 0.2)[0]:
            part = os.read(fd, 64)
            if not part:
                break
            said += part
    return said.strip().decode() if said.endswith(b"\n") else None


def start_server(folder, env):
    """Xvfb on a free display, with DISPLAY, XAUTHORITY and
    LARKMOOR_VIRTUAL_DISPLAY set in env for it; None when it did not come."""
    auth = os.path.join(folder, "Xauthority")
    cookie = secrets.token_hex(16)
    # The server takes every cookie of its file, whatever display it is for;
    # a client looks for its display's, added once the number is known.
    # (xauth says it makes the file.)
    subprocess.run(["xauth", "-q", "-f", auth, "add", ":0", ".", cookie], check=True, stderr=subprocess.DEVNULL,
                   preexec_fn=defaults)
    read_end, write_end = os.pipe()
    with open(os.path.join(folder, "server.log"), "wb") as log:
        server = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-auth", auth, "-nolisten", "tcp", "-screen", "0", "1280x1024x24"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, pass_fds=(write_end,),
            start_new_session=True, preexec_fn=server_start)
    os.close(write_end)
    number = display_number(read_end, 30)
    os.close(read_end)
    if number is None:
        return server, False
    subprocess.run(["xauth", "-q", "-f", auth, "add", f":{number}", ".", cookie], check=True, preexec_fn=defaults)
    env.update(DISPLAY=f":{number}", XAUTHORITY=auth, LARKMOOR_VIRTUAL_DISPLAY="1")
    if os.getuid() == 0:
        for name in ("SUDO_UID", "SUDO_GID", "SUDO_USER", "SUDO_COMMAND", "PKEXEC_UID"):
            env.pop(name, None)
    return server, True


def end_server(server):
    server.terminate()
    try:
        server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        server.wait()


def run(command):
    global program, own_group
    env = dict(os.environ)
    server, folder, status = None, None, 1
    try:
        if not env.get("DISPLAY") and not env.get("WAYLAND_DISPLAY"):
            print("No DISPLAY or WAYLAND_DISPLAY: running on a virtual X server (Xvfb)", flush=True)
            folder = tempfile.mkdtemp(prefix="larkmoor-run.")
            server, up = start_server(folder, env)
            if not up:
                if not ended:
                    with open(os.path.join(folder, "server.log"), errors="replace") as log:
                        sys.stderr.write(log.read())
                    print("make run: the virtual X server did not start", file=sys.stderr)
                return 1
        if ended:
            return 1
        try:
            own_group = os.isatty(0) and os.tcgetpgrp(0) == os.getpgrp()
        except OSError:
            own_group = False
        # With the descriptors make run was given, as the program would have
        # them without this start between (this run's own are not inherited).
        program = subprocess.Popen(command, env=env, close_fds=False, preexec_fn=program_start)
        # A signal taken while the program started: now it can be passed on.
        if ended:
            pass_on(ended)
        status = program.wait()
        if own_group:
            signal.signal(signal.SIGTTOU, signal.SIG_IGN)
            try:
                if os.tcgetpgrp(0) == program.pid:
                    os.tcsetpgrp(0, os.getpgrp())
            except OSError:
                pass
            signal.signal(signal.SIGTTOU, signal.SIG_DFL)
        return 128 - status if status < 0 else status
    finally:
        if server is not None:
            end_server(server)
        if folder is not None:
            shutil.rmtree(folder, ignore_errors=True)


for s in END_SIGNALS:
    signal.signal(s, taken)
try:
    status = run(sys.argv[1:])
except (OSError, subprocess.CalledProcessError) as e:
    print(f"make run: {e}", file=sys.stderr)
    status = 1
sys.exit(128 + ended if ended else status)
