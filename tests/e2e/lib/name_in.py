#!/usr/bin/python3
"""name_in.py DIR PATTERN SECONDS [gone]: exits 0 once a name in DIR matches
the shell PATTERN (with "gone": once none does), 1 when that is not so
SECONDS later. Waits on inotify: no polling."""
import ctypes
import fnmatch
import os
import select
import sys
import time

IN_CREATE, IN_DELETE, IN_MOVED_FROM, IN_MOVED_TO = 0x100, 0x200, 0x40, 0x80

folder, pattern, seconds = sys.argv[1], sys.argv[2], float(sys.argv[3])
want_gone = sys.argv[4:] == ["gone"]
libc = ctypes.CDLL(None, use_errno=True)
fd = libc.inotify_init1(os.O_CLOEXEC)
# Watched before looking, so a name made or removed in between is seen.
if fd < 0 or libc.inotify_add_watch(fd, folder.encode(), IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0:
    sys.exit("name_in.py: cannot watch %s: %s" % (folder, os.strerror(ctypes.get_errno())))


def holds():
    present = any(fnmatch.fnmatchcase(n, pattern) for n in os.listdir(folder))
    return present != want_gone


end = time.monotonic() + seconds
while not holds():
    left = end - time.monotonic()
    if left <= 0 or not select.select([fd], [], [], left)[0]:
        sys.exit(1)
    os.read(fd, 65536)
sys.exit(0)
