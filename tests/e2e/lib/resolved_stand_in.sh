#!/bin/bash
# resolved_stand_in.sh CALLS COMMAND...: COMMAND where systemd-resolved
# seems to answer, run in the caller's mount namespace (a private one of
# the test's own; nothing here reaches the host). No resolved runs in a
# test's namespaces, so: /run is a tmpfs of the namespace's, where a
# listener of this network namespace's stands at resolved's socket; and
# /usr/bin is an overlay on the real one (which stays as it is) whose
# resolvectl appends its arguments, one call a line, to CALLS and succeeds.
# The listener ends with COMMAND (a parent-death signal: COMMAND is this
# shell's own process, exec'd).
set -euo pipefail
calls=$1
shift
mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/systemd/resolve /run/lk-bin/upper /run/lk-bin/work
mount -t overlay overlay -o lowerdir=/usr/bin,upperdir=/run/lk-bin/upper,workdir=/run/lk-bin/work /usr/bin
printf '#!/bin/sh\necho "$*" >> %q\n' "$calls" > /usr/bin/resolvectl
chmod 0755 /usr/bin/resolvectl
/usr/bin/setpriv --pdeathsig KILL /usr/bin/python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(16)
open(sys.argv[2], "w").close()
while True:
    s.accept()[0].close()
' /run/systemd/resolve/io.systemd.Resolve /run/lk-listening &
for _ in $(seq 100); do
    [ -e /run/lk-listening ] && exec "$@"
    kill -0 $! 2>/dev/null || break
    sleep 0.1
done
echo "resolved_stand_in: no listener at resolved's socket" >&2
exit 1
