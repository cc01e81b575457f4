#!/usr/bin/python3
# trace_reach.py TRACE [--allow FOLDER]... [--deny FOLDER]... [--file FILE]...
#                [--user-file FILE]... [--run FOLDER]...
# Reads what `strace -f -y -e trace=%file,%process,%creds` wrote and prints
# every place a path reached outside the allowed folders (and files; a
# --deny folder inside an allowed one is not allowed, as /dev/shm in /dev),
# and every program run (execve) outside the --run folders; exits 1 when it
# printed anything. A --user-file is allowed only to a process that had
# become another user (setuid or setresuid to a uid other than 0) before it
# reached it. Besides the path asked for, the object a call opened, as
# strace names its descriptor, is checked too: a link on procfs
# (/proc/self/cwd, /dev/stdin) leads there whatever its text says. A path is walked as the kernel walks it, on this machine's files
# as they are now: ".." after a component that is no folder ends the walk
# (ENOTDIR), so does a name that is not there, a link in an allowed folder
# is followed and one elsewhere is not: where the walk ends is the place
# reached, so "/usr/share/icons/../../../home/u/x" reaches /home/u/x and
# "/dev/null/../../home/u/x" only /dev/null. Relative paths start at the
# folder strace printed for their descriptor.
import argparse
import os
import re
import sys

parser = argparse.ArgumentParser()
parser.add_argument("trace")
parser.add_argument("--allow", action="append", default=[])
parser.add_argument("--deny", action="append", default=[])
parser.add_argument("--file", action="append", default=[])
parser.add_argument("--user-file", action="append", default=[])
parser.add_argument("--run", action="append", default=[])
args = parser.parse_args()

call = re.compile(r'^(\d+)\s+(\w+)\((?:(?:AT_FDCWD|-?\d+)<([^>]*)>, )?"((?:[^"\\]|\\.)*)".*?(?:= \d+<([^>]*)>)?$')
became_user = re.compile(r'^(\d+)\s+set(?:res)?uid\((\d+)[,)].*= 0$')
# The same call split by another process's line between its start and its
# end: "setuid(65534 <unfinished ...>", then "<... setuid resumed>) = 0".
began_user = re.compile(r'^(\d+)\s+set(?:res)?uid\((\d+)\b.*<unfinished \.\.\.>$')
resumed_user = re.compile(r'^(\d+)\s+<\.\.\. set(?:res)?uid resumed>.*= 0$')


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def allowed(path, pid=None):
    if any(inside(path, f) for f in args.deny):
        return False
    if pid in users and path in args.user_file:
        return True
    return path == "/" or path in args.file or any(inside(path, f) for f in args.allow)


def reached(path):
    here = "/"
    for part in path.split("/"):
        if part in ("", "."):
            continue
        if not os.path.isdir(here):
            break
        if part == "..":
            here = os.path.dirname(here)
            continue
        here = os.path.join(here, part)
        if not os.path.lexists(here):
            break
        # Only where we may look: a link in a user's folder is reported
        # where it stands, never followed.
        if allowed(here) and os.path.islink(here):
            here = os.path.realpath(here)
    return here


found = []
users = set()
pending = {}
with open(args.trace, errors="replace") as trace:
    for line in trace:
        line = line.rstrip("\n")
        u = became_user.match(line)
        if u and u.group(2) != "0":
            users.add(u.group(1))
        u = began_user.match(line)
        if u:
            pending[u.group(1)] = u.group(2)
        u = resumed_user.match(line)
        if u and pending.pop(u.group(1), "0") != "0":
            users.add(u.group(1))
        m = call.match(line)
        if not m:
            continue
        pid, name, base, path, opened = m.groups()
        # Pipes, sockets and anonymous files have no place ("pipe:[7]").
        if opened and opened.startswith("/") and not allowed(opened, pid):
            found.append("reached: %s (%s)" % (opened, line.strip()[:300]))
        if name == "execve":
            if not any(inside(path, f) for f in args.run):
                found.append("ran: " + path)
            continue
        # An empty path walks nothing: with AT_EMPTY_PATH the call acts on
        # a descriptor held already (stderr the caller handed over), and
        # without it fails. strace may split the line before the flag.
        if path == "":
            continue
        if not path.startswith("/"):
            path = os.path.join(base or "/", path)
        if path.startswith("/proc/"):
            continue
        place = reached(path)
        if not allowed(place, pid):
            found.append("reached: %s (%s)" % (place, line.strip()[:300]))
seen = set()
for f in found:
    key = f.split(" (")[0]
    if key not in seen:
        seen.add(key)
        print(f)
sys.exit(1 if found else 0)
