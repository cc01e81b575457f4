#!/usr/bin/python3
# trace_reach.py TRACE [--allow FOLDER]... [--file FILE]... [--run FOLDER]...
# Reads what `strace -f -y -e trace=%file,%process` wrote and prints every
# place a path reached outside the allowed folders (and files), and every
# program run (execve) outside the --run folders; exits 1 when it printed
# anything. A path is walked as the kernel walks it, on this machine's files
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
parser.add_argument("--file", action="append", default=[])
parser.add_argument("--run", action="append", default=[])
args = parser.parse_args()

call = re.compile(r'^\d+\s+(\w+)\((?:(?:AT_FDCWD|-?\d+)<([^>]*)>, )?"((?:[^"\\]|\\.)*)"')


def inside(path, folder):
    return path == folder or path.startswith(folder.rstrip("/") + "/")


def allowed(path):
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
with open(args.trace, errors="replace") as trace:
    for line in trace:
        m = call.match(line)
        if not m:
            continue
        name, base, path = m.groups()
        if name == "execve":
            if not any(inside(path, f) for f in args.run):
                found.append("ran: " + path)
            continue
        if not path.startswith("/"):
            path = os.path.join(base or "/", path)
        if path.startswith("/proc/"):
            continue
        place = reached(path)
        if not allowed(place):
            found.append("reached: %s (%s)" % (place, line.strip()[:300]))
seen = set()
for f in found:
    key = f.split(" (")[0]
    if key not in seen:
        seen.add(key)
        print(f)
sys.exit(1 if found else 0)
