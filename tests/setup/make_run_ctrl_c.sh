#!/bin/bash
# Root's `make run` without a display, on a terminal of its own, ended by
# the terminal's Ctrl-C while connected. In the client of the program's
# world (tests/e2e/lib/program_world.sh: a node in a router namespace, the
# service fixture, a resolver file of the test's bound over
# /etc/resolv.conf): the program logs in with a remembered account and
# connects by itself, a web target answers through the node; then Ctrl-C
# (the terminal's interrupt character) goes to the terminal's foreground.
# It reaches the program alone, not make nor the virtual X server: the
# program disconnects and gives everything back as Exit does, then the X
# server goes, and make ends with status 0 and no line of its own. After
# it: the client's routes and addresses and the resolver file as before the
# connect (which had laid its own), no X server or program of the run left,
# the X server's folder gone from TMPDIR. Needs root.
set -euo pipefail
BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the folder of the programs}
SRC=${LARKMOOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
for f in "$BIN/larkmoor" /usr/bin/ss-server /usr/sbin/dnsmasq /usr/bin/Xvfb /usr/bin/xauth /usr/bin/curl; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
NET=10.97
SS_PASS=make-run-secret
. "$SRC/tests/e2e/lib/program_world.sh"
program_world_names mr make-run
program_world_init mr
# Logs in and connects a second later (the least delay); the connect's UDP
# relay test asks a name server in the internet, which answers at once.
program_world_config "$EMAIL" 1 1 1
ix ip addr add "$OUR_DNS/32" dev lo
bg_in "$INS" "$WORK/dnsmasq.log" /usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --conf-file=/dev/null \
    --listen-address="$OUR_DNS" --bind-interfaces --port=53 --address=/lark-e2e.org/"$WEB" --user=root --pid-file=
sed -i "s|^node_test_udp_name_1=.*|node_test_udp_name_1=test.lark-e2e.org\nnode_test_udp_server_1=$OUR_DNS|" \
    "$APP/config/deployment.ini"

# The tree's Makefile and start, a build folder whose bin is the program's
# folder (the recipe keeps its config, as a user's).
mkdir -p "$WORK/src/tools" "$WORK/build" "$WORK/tmp"
cp "$SRC/Makefile" "$WORK/src/"
cp -r "$SRC/config" "$WORK/src/"
cp "$SRC/tools/make-run.py" "$WORK/src/tools/"
ln -s "$APP" "$WORK/build/bin"
client_snapshot "$WORK/before.txt"

# In the client's own mount namespace (ip netns exec makes one), on a pty:
# `make run` in the terminal's session, Ctrl-C once the web target answers
# through the node, then what the terminal showed and make's status.
cat > "$WORK/on-terminal.py" << 'EOF'
import os, pty, select, subprocess, sys, time
work, web, seen_from = sys.argv[1:4]
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", f'make -s -C {work}/src -o program run BUILD={work}/build; echo "make ended: $?"'])
said, connected, until, asked = b"", False, time.monotonic() + 90, 0.0


def read(seconds):
    global said
    if select.select([fd], [], [], seconds)[0]:
        try:
            said += os.read(fd, 65536)
        except OSError:
            return False
    return True


while not connected and time.monotonic() < until and b"make ended" not in said:
    read(0.2)
    if time.monotonic() - asked > 0.5:
        asked = time.monotonic()
        answer = subprocess.run(["curl", "-s", "--max-time", "2", f"http://{web}/ip"], capture_output=True, text=True)
        connected = answer.stdout.strip() == seen_from
if connected:
    with open("/etc/resolv.conf") as laid, open(f"{work}/resolv.connected", "w") as copy:
        copy.write(laid.read())
    os.write(fd, b"\x03")
    until = time.monotonic() + 30
    while b"make ended" not in said and time.monotonic() < until and read(0.5):
        pass
print("connected" if connected else "never connected", flush=True)
sys.stdout.write(said.decode(errors="replace").replace("\r", ""))
EOF
# shellcheck disable=SC2016 # the namespace's own script
cx env -u DISPLAY -u WAYLAND_DISPLAY -u XAUTHORITY TMPDIR="$WORK/tmp" \
    LARKMOOR_DEPLOYMENT_FILE="$APP/config/deployment.ini" bash -c '
    mount --bind "$1/resolv.conf" /etc/resolv.conf
    [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb
    exec /usr/bin/python3 "$1/on-terminal.py" "$1" "$2" "$3"' on-terminal "$WORK" "$WEB" "$ROUTER_OUT" \
    > "$WORK/terminal.txt" 2>&1 || true
said=$(cat "$WORK/terminal.txt")

[[ $said == connected* ]] || fail "the program never connected through the node: $said"
grep -q "^nameserver $OUR_DNS\$" "$WORK/resolv.connected" ||
    fail "the connect laid no resolver file of its own: $(cat "$WORK/resolv.connected")"
grep -qx 'make ended: 0' <<< "$said" || fail "make did not end with status 0 after Ctrl-C: $said"
grep -qx 'status: Disconnected!' <<< "$said" || fail "the program did not disconnect: $said"
! grep -q 'make: \*\*\*' <<< "$said" || fail "make said a line of its own: $said"
! grep -q 'X11 connection' <<< "$said" || fail "the program lost its X server: $said"
client_snapshot "$WORK/after.txt"
diff -u "$WORK/before.txt" "$WORK/after.txt" >&2 || fail "the client's routes or addresses are not as before: $said"
cmp -s "$WORK/resolv.orig" "$WORK/resolv.conf" || fail "the resolver file is not as before: $(cat "$WORK/resolv.conf")"
left=$(pgrep -af "Xvfb .*-auth $WORK/tmp/|^$APP/larkmoor" || true)
[ -z "$left" ] || fail "left running: $left"
[ -z "$(ls -A "$WORK/tmp")" ] || fail "left in TMPDIR: $(ls -A "$WORK/tmp")"
echo "make run: root's Ctrl-C while connected reached the program alone; all given back, make ended with 0"
