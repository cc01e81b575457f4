#!/bin/bash
# One program at a time, and its window's socket goes with it. On a virtual X
# server in the client of program_end.sh's world, logged in by itself to the
# stand-in service (no connect), the main window up:
#
# 1. A second start says on stderr that the program already runs and that
#    its window was brought up, and ends with status 0. SIGINT (Ctrl-C)
#    ends the first; its socket is gone.
# 2. The display ends the program (its client is killed at the X server, as
#    when the X server goes with Ctrl-C under xvfb-run: Qt then calls
#    exit()); its socket is gone.
# 3. A program killed (SIGKILL) leaves its socket, which nobody accepts on;
#    the next start removes it, while it is still at its log-in window.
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
    for _ in $(seq 300); do
        compgen -G "$RUN/*.sock" > /dev/null && return 0
        kill -0 $pid 2>/dev/null || fail "the program ended before its main window: $(cat "$1")"
        sleep 0.1
    done
    fail "no main window: $(cat "$1")"
}
# ended: the program is gone within 10 s; its status in $status.
ended() {
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill -0 $pid 2>/dev/null && { kill -KILL $pid; fail "$1: the program still runs"; }
    status=0
    wait $pid || status=$?
}
no_socket() { ! compgen -G "$RUN/*.sock" > /dev/null || fail "$1: the socket is left: $(ls "$RUN")"; }

# 1. A second start; then Ctrl-C.
"$APP/larkmoor" > "$WORK/first.log" 2>&1 &
pid=$!
up "$WORK/first.log"
second=0
"$APP/larkmoor" > "$WORK/second.out" 2> "$WORK/second.err" || second=$?
[ "$second" = 0 ] || fail "the second start ended with status $second"
grep -qx 'larkmoor: Larkmoor already runs; its window was brought up' "$WORK/second.err" ||
    fail "the second start said: $(cat "$WORK/second.err")"
kill -INT $pid
ended SIGINT
no_socket SIGINT

# 2. The display's end.
"$APP/larkmoor" > "$WORK/display.log" 2>&1 &
pid=$!
up "$WORK/display.log"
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

# 3. Killed; the next start (no log-in by itself) removes what it left.
"$APP/larkmoor" > "$WORK/killed.log" 2>&1 &
pid=$!
up "$WORK/killed.log"
kill -KILL $pid
ended SIGKILL
compgen -G "$RUN/*.sock" > /dev/null || fail "a killed program removed its socket (the test shows nothing)"
sed -i 's/^autologin=1$/autologin=0/' "$APP/config/config.ini"
"$APP/larkmoor" > "$WORK/next.log" 2>&1 &
pid=$!
for _ in $(seq 300); do compgen -G "$RUN/*.sock" > /dev/null || break; sleep 0.1; done
no_socket "the next start"
kill -TERM $pid
ended "SIGTERM at the log-in window"
[ "$status" = 0 ] || fail "the next start ended with status $status: $(cat "$WORK/next.log")"
exit 0
INNER
program_world_run instance
echo "program instance: ok"
