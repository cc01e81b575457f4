#!/bin/bash
# One program at a time, and its window's socket goes with it. On a virtual X
# server in the client of program_end.sh's world, logged in by itself to the
# stand-in service (no connect), the main window up:
#
# 1. A second start, with the display and without one, says on stderr that
#    the program already runs and that its window was brought up, and ends
#    with status 0. `--quitall` ends the first with status 0; its socket is
#    gone; a `--quitall` that reaches no program says so, status 1.
# 2. SIGINT (Ctrl-C) ends the program; its socket is gone. Started with
#    descriptors 0-2 closed, it has /dev/null there, and its lock file
#    holds no line.
# 3. The display ends the program (its client is killed at the X server, as
#    when the X server goes with Ctrl-C under xvfb-run: Qt then calls
#    exit()); its socket is gone. Started on a virtual display, it names
#    `--quitall` once its main window is up, as root types it (no sudo:
#    root's own start).
# 4. A program killed (SIGKILL) leaves its socket, which nobody accepts on;
#    the next start removes it, while it is still at its log-in window. On
#    a virtual display (LARKMOOR_VIRTUAL_DISPLAY=1, as `make run` starts
#    it) that start says once its window is up what can be done there, and
#    names the endings that work at the log-in window (Ctrl-C, `kill` of
#    the program by its path, without sudo for root), not `--quitall`.
# 5. A display that accepts and never answers holds the start's display
#    probe; SIGTERM ends the program, and 2 s later the probe is gone too.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
SRC=${LARKMOOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
for f in "$BIN/larkmoor" /usr/bin/ss-server /usr/bin/xvfb-run /usr/bin/xkill /usr/bin/xwininfo; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
. "$(dirname "$0")/lib/program_world.sh"

program_world_names inst instance
NET=10.93
SS_PASS=instance-secret
program_world_init inst
program_world_config "$EMAIL" 1 0 0

program_world_inner <<'INNER'
RUN=$WORK/env/run
fail() { echo "FAIL: $*"; exit 1; }
# up LOG: a program is at its main window (its socket is there), 30 s at
# most.
up() {
    /usr/bin/python3 "$LIB/name_in.py" "$RUN" '*.sock' 30 ||
        fail "no main window: $(cat "$1")"
    kill -0 $pid 2>/dev/null || fail "the program ended before its main window: $(cat "$1")"
}
# ended WHAT: the program is gone within 10 s of WHAT; its status in $status.
ended() {
    /usr/bin/python3 "$LIB/pid_gone.py" $pid 10 || { kill -KILL $pid; fail "$1: the program still runs"; }
    status=0
    wait $pid || status=$?
}
no_socket() { ! compgen -G "$RUN/*.sock" > /dev/null || fail "$1: the socket is left: $(ls "$RUN")"; }
# said LOG LINE: the program has written LINE to LOG (30 s at most), read
# as it grows.
said() {
    local line found=1 reader
    exec {reader}< <(exec timeout 30 tail -n +1 -f "$1")
    local tail=$!
    while IFS= read -r -u $reader line; do [ "$line" = "$2" ] && { found=0; break; }; done
    kill $tail 2>/dev/null
    exec {reader}<&-
    return $found
}
# start NAME [ARGS...]: another start to its end, its status in $status,
# stderr in $WORK/NAME.err.
start() {
    local name=$1
    shift
    status=0
    "$@" > "$WORK/$name.out" 2> "$WORK/$name.err" || status=$?
}

# 1. A second start, with the display and without; --quitall, twice.
"$APP/larkmoor" > "$WORK/first.log" 2>&1 &
pid=$!
up "$WORK/first.log"
for how in display no-display; do
    if [ $how = display ]; then start second "$APP/larkmoor"; else start second env -u DISPLAY "$APP/larkmoor"; fi
    [ "$status" = 0 ] || fail "the second start ($how) ended with status $status: $(cat "$WORK/second.err")"
    grep -qx 'larkmoor: Larkmoor already runs; its window was brought up' "$WORK/second.err" ||
        fail "the second start ($how) said: $(cat "$WORK/second.err")"
done
start quitall env -u DISPLAY "$APP/larkmoor" --quitall
[ "$status" = 0 ] || fail "--quitall that reached the program: status $status: $(cat "$WORK/quitall.err")"
ended --quitall
[ "$status" = 0 ] || fail "--quitall ended the program with status $status: $(cat "$WORK/first.log")"
no_socket --quitall
grep -q 'The window is up on a virtual display' "$WORK/first.log" &&
    fail "a start on a display somebody looks at told how to use a virtual one"
start quitall-none env -u DISPLAY "$APP/larkmoor" --quitall
[ "$status" = 1 ] || fail "--quitall that reached nothing: status $status"
grep -qx 'larkmoor: --quitall reached no main window (none is up; at the log-in window SIGTERM ends the program)' \
    "$WORK/quitall-none.err" || fail "--quitall that reached nothing said: $(cat "$WORK/quitall-none.err")"

# 2. Ctrl-C, to a start with descriptors 0-2 closed: they are /dev/null,
# and no line went into the lock file (nor into the X connection).
"$APP/larkmoor" <&- >&- 2>&- &
pid=$!
echo "(started with 0-2 closed: no lines)" > "$WORK/interrupted.log"
up "$WORK/interrupted.log"
null_fds "started with 0-2 closed" $pid
for lock in "$RUN"/*.lock; do [ ! -s "$lock" ] || fail "lines in the lock file $lock: $(head -n 3 "$lock")"; done
kill -INT $pid
ended SIGINT
no_socket SIGINT

# 3. The display's end, on a virtual display: once the main window is up,
# --quitall reaches it, and a line says so with the program's path.
LARKMOOR_VIRTUAL_DISPLAY=1 "$APP/larkmoor" > "$WORK/display.log" 2>&1 &
pid=$!
up "$WORK/display.log"
said "$WORK/display.log" "larkmoor: The main window is up on the virtual display: \`$(readlink -f "$APP/larkmoor") --quitall\` ends it as Exit does." ||
    fail "no line naming --quitall at the main window: $(cat "$WORK/display.log")"
# Every top-level window on this X server is the program's, and killing
# any one ends its one connection; one may go (the log-in window) between
# the list and the kill, so the next is taken.
killed=
for window in $(xwininfo -root -children | awk '/^ +0x[0-9a-f]+ /{print $1}'); do
    xkill -id "$window" > /dev/null 2>&1 && { killed=$window; break; }
done
[ -n "$killed" ] || fail "no window of the program on the display"
ended "the display's end"
grep -q 'X11 connection broke' "$WORK/display.log" || fail "not ended by the display: $(cat "$WORK/display.log")"
no_socket "the display's end"

# 4. Killed; the next start (no log-in by itself, on a virtual display)
# removes what it left.
"$APP/larkmoor" > "$WORK/killed.log" 2>&1 &
pid=$!
up "$WORK/killed.log"
kill -KILL $pid
ended SIGKILL
compgen -G "$RUN/*.sock" > /dev/null || fail "a killed program removed its socket (the test shows nothing)"
sed -i 's/^autologin=1$/autologin=0/' "$APP/config/config.ini"
LARKMOOR_VIRTUAL_DISPLAY=1 "$APP/larkmoor" > "$WORK/next.log" 2>&1 &
pid=$!
/usr/bin/python3 "$LIB/name_in.py" "$RUN" '*.sock' 30 gone || fail "the next start left the socket: $(ls "$RUN")"
hint="larkmoor: The window is up on a virtual display, where nothing of it can be seen or done: it logs in and\
 connects by itself only with a remembered account (rememberuser=1 with username and password, autologin=1,\
 AutomaticallyEstablishConnection=1 and bIsFirstRunApp=0 in [basic] of $APP/config/config.ini). Without an\
 account, see \"Try it without an account\" in README.md. Ctrl-C or \`kill \$(pidof $(readlink -f "$APP/larkmoor"))\` ends it."
said "$WORK/next.log" "$hint" || fail "no line for the virtual display: $(cat "$WORK/next.log")"
# --quitall reaches nothing at the log-in window: not named there.
! grep -q -e '--quitall' "$WORK/next.log" || fail "the log-in window's line names --quitall: $(cat "$WORK/next.log")"
kill -TERM $pid
ended "SIGTERM at the log-in window"
[ "$status" = 0 ] || fail "the next start ended with status $status: $(cat "$WORK/next.log")"

# 5. A display that takes the connection and never answers holds the
# start's display probe; SIGTERM then ends the program at once, and the
# probe goes with it: 2 s later no process of ours is left.
silent=$WORK/silent-display
/usr/bin/python3 -c '
import os, socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind("\0/tmp/.X11-unix/X77")
s.listen(4)
open(sys.argv[1] + ".ready", "w").close()
c, _ = s.accept()
pid = struct.unpack("3i", c.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
open(sys.argv[1] + ".tmp", "w").write(str(pid))
os.rename(sys.argv[1] + ".tmp", sys.argv[1] + ".probe")
c.recv(1 << 16)
c.recv(1 << 16)
' "$silent" &
display=$!
/usr/bin/python3 "$LIB/name_in.py" "$WORK" silent-display.ready 10 || fail "the silent display did not listen"
DISPLAY=:77 "$APP/larkmoor" > "$WORK/probe.log" 2>&1 &
pid=$!
/usr/bin/python3 "$LIB/name_in.py" "$WORK" silent-display.probe 30 || fail "no probe reached the silent display"
probe=$(cat "$silent.probe")
kill -TERM $pid
ended "SIGTERM during the display probe"
/usr/bin/python3 "$LIB/pid_gone.py" "$probe" 2 ||
    { kill -KILL "$probe"; fail "the probe $probe outlived the program: $(grep -E '^(PPid|SigBlk)' /proc/$probe/status 2>&1 | tr '\n' ' ')"; }
kill $display 2> /dev/null || true
exit 0
INNER
program_world_run instance LIB="$(cd "$(dirname "$0")/lib" && pwd)"
echo "program instance: ok"
