#!/bin/bash
# The program ends when asked while a connect waits on a box, and a start
# nobody watches can be followed on standard error. On a virtual X server in
# three namespaces (the layout of ui_run.sh: client with larkmoor, its TUN
# and the service fixture; router with ss-server; internet with a web
# target), with a remembered account, autologin and auto-connect:
#
# 1. An account the service does not know: the login window's status lines
#    reach stderr ("status: Login failed: ..."); SIGTERM ends the program.
# 2. No default route in the client: the connect raises the box "Basic
#    routing information is missing!" (on stderr as "box: ..."); SIGTERM
#    while it waits.
# 3. Connected through the node (our routes in, the resolver file ours), the
#    "After Connect" event asks in a box to close a process that runs;
#    `larkmoor --quitall` while the box waits.
# 4. Connected, a client of the display holds the UI thread (a table of
#    cases, lib/hostile_desktop.py hold): it grabs the server; it sends the
#    window a ConfigureNotify of 65535 x 65535; it configures the window to
#    that size; it publishes an XSETTINGS list Qt parses for minutes.
#    SIGTERM.
# 5. Connected, what stands between the program and its end (a table):
#    its stderr is a pipe whose reader was killed; it is a terminal whose
#    output is stopped (Ctrl-S); a client of the display grabs the server
#    0.05 s after the SIGTERM. SIGTERM.
# 6. A client of the display grabs the server before the start, which
#    waits inside its connection: SIGTERM ends it (status 0). The X server
#    resets (SIGHUP: every client's connection ends, the grab with them)
#    while the grab holds the start's connection: the start says that the
#    display cannot be opened (status 1), never ends by abort().
# Each run ends within 10 s of being asked (5 s in 4, 5 and 6), with
# status 0 (but the display's refusal). After 2 to 5: the client's routes
# and addresses (our TUN aside) and the resolver file as before the run,
# no process of ours left; after 5 nf_tables as before too; after 5 and 6
# the window's socket and the authority copy removed; after 2 and 3
# LastUsedNodeId saved (a held window saves nothing); after the size the
# program's peak memory under 1 GiB. The boxes'
# screenshots go to build/screenshots/end-*.png.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
SRC=${LARKMOOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
SHOTS=$(dirname "$BIN")/screenshots
for f in "$BIN/larkmoor" "$BIN/larkmoor-screenshot" /usr/bin/ss-server /usr/bin/xvfb-run; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
. "$(dirname "$0")/lib/program_world.sh"

program_world_names end end
mkdir -p "$SHOTS"

NET=10.97
SS_PASS=end-secret

program_world_init end

# run_app MODE: one run in the client's own mount namespace (the resolver
# file bound over /etc/resolv.conf) on Xvfb, stdout and stderr in
# $WORK/app-MODE.log, its exit status in $WORK/status-MODE.
run_app() {
    program_world_inner <<'INNER'
desktop() { /usr/bin/python3 "$LIB/hostile_desktop.py" "$@"; }
# The display's client that holds the UI thread is there before the program
# (an XSETTINGS manager must be), and goes with the run.
case $MODE in
held-* | late-grab | grab-*)
    how=${MODE#held-}
    [[ $MODE != *grab* ]] || how=grab
    coproc HOLD { exec /usr/bin/python3 "$LIB/hostile_desktop.py" hold "$how" 2>&1; }
    holder=$HOLD_PID
    trap 'kill $holder 2>/dev/null' EXIT
    read -r -t 30 line <&"${HOLD[0]}" && [ "$line" = ready ] || { echo "the display's client: ${line:-}"; exit 1; }
    ;;
esac
# tell WORD ANSWER: the display's client does WORD and says ANSWER.
tell() {
    echo "$1" >&"${HOLD[1]}"
    read -r -t 30 line <&"${HOLD[0]}"
    [ "${line:-}" = "$2" ] || { echo "the display's client: ${line:-nothing}"; kill -KILL $pid; exit 1; }
}
case $MODE in
grab-*) tell go held ;;
esac
waited=
case $MODE in
pipe)
    mkfifo "$WORK/pipe"
    cat "$WORK/pipe" > "$WORK/app-$MODE.log" &
    reader=$!
    "$APP/larkmoor" > "$WORK/pipe" 2>&1 &
    pid=$!
    ;;
pty)
    coproc PTY { exec /usr/bin/python3 "$LIB/on_pty.py" "$WORK/app-$MODE.log" "$APP/larkmoor"; }
    waited=$PTY_PID
    read -r -t 30 pid <&"${PTY[0]}" || { echo "no program on the terminal"; exit 1; }
    ;;
*)
    "$APP/larkmoor" > "$WORK/app-$MODE.log" 2>&1 &
    pid=$!
    ;;
esac
# seen PATTERN: until the program has written such a line (30 s at most).
seen() {
    for _ in $(seq 300); do
        grep -q "$1" "$WORK/app-$MODE.log" && return 0
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    echo "no line $1 on the program's stderr"
    kill -KILL $pid
    exit 1
}
# ends SECONDS WHAT: the program is gone within SECONDS of WHAT.
ends() {
    if ! /usr/bin/python3 "$LIB/pid_gone.py" $pid "$1"; then
        # Where the display's client holds the program, a grab (its own or
        # Qt's around the settings) would hold the picture too.
        [ -n "${holder:-}" ] || "$BIN/larkmoor-screenshot" "$SHOTS/end-stuck-$MODE.png"
        echo "larkmoor still runs $1 s after $2"
        kill -KILL $pid
        exit 1
    fi
    wait ${waited:-$pid}
    echo $? > "$WORK/status-$MODE"
}
# in_the_start: the program is in its start, where it reads the end signals
# (its authority copy is made after that).
in_the_start() {
    /usr/bin/python3 "$LIB/name_in.py" "$WORK/env/run" 'xauthority.*' 30 ||
        { echo "no authority copy: the program is not in its start"; kill -KILL $pid; exit 1; }
}
# The box shows on the UI thread a moment after the worker asked for it (and
# printed it); the end must work either way, as a person would see it here.
box_up() { desktop wait-box > /dev/null; "$BIN/larkmoor-screenshot" "$SHOTS/end-$MODE.png"; }
case $MODE in
login)
    seen '^status: Login failed: '
    kill -TERM $pid
    ends 10 SIGTERM
    ;;
noroute)
    seen '^status: Getting basic network configuration...$'
    seen '^box: Basic routing information is missing! \\x0a\\x0aMaybe your computer '
    box_up
    kill -TERM $pid
    ends 10 SIGTERM
    ;;
event)
    seen '^box: Please close this process: lk-holdout$'
    { cat "$WORK/resolv.conf"; ip -4 route; } > "$WORK/at-box"
    box_up
    "$APP/larkmoor" --quitall
    ends 10 "--quitall"
    ;;
held-*)
    seen '^status: Connected!$'
    { cat "$WORK/resolv.conf"; ip -4 route; } > "$WORK/at-held"
    echo go >&"${HOLD[1]}"
    read -r -t 30 line <&"${HOLD[0]}"
    [ "${line:-}" = held ] || { echo "the display's client: ${line:-nothing}"; kill -KILL $pid; exit 1; }
    grep -E '^Vm(RSS|HWM):' /proc/$pid/status > "$WORK/memory-$MODE"
    # How the window looks after it; a grab or Qt's own would hold the picture.
    [ $MODE != held-configure ] || "$BIN/larkmoor-screenshot" "$SHOTS/end-$MODE.png"
    kill -TERM $pid
    ends 5 SIGTERM
    ;;
pipe)
    seen '^status: Connected!$'
    { cat "$WORK/resolv.conf"; ip -4 route; } > "$WORK/at-held"
    kill -KILL $reader
    wait $reader
    kill -TERM $pid
    ends 5 SIGTERM
    ;;
pty)
    seen '^status: Connected!'
    { cat "$WORK/resolv.conf"; ip -4 route; } > "$WORK/at-held"
    echo pause >&"${PTY[1]}"
    read -r -t 30 line <&"${PTY[0]}"
    [ "${line:-}" = paused ] || { echo "the terminal: ${line:-nothing}"; kill -KILL $pid; exit 1; }
    kill -TERM $pid
    ends 5 SIGTERM
    ;;
late-grab)
    seen '^status: Connected!$'
    { cat "$WORK/resolv.conf"; ip -4 route; } > "$WORK/at-held"
    kill -TERM $pid
    # The order, not a wait: the grab comes while the end runs.
    sleep 0.05
    echo go >&"${HOLD[1]}"
    ends 5 SIGTERM
    ;;
grab-held)
    in_the_start
    kill -TERM $pid
    ends 5 SIGTERM
    ;;
grab-released)
    in_the_start
    # How long the grab lasts, not a wait: past the DPI probe's 1 s, into
    # the connection Qt opens after it.
    sleep 2
    kill -HUP "$OWN_XVFB_PID"
    ends 10 "the X server's reset"
    ;;
esac
exit 0
INNER
    program_world_run "$1" LIB="$(cd "$(dirname "$0")/lib" && pwd)"
    [ "$(cat "$WORK/status-$1")" = "${2:-0}" ] ||
        { cat "$WORK/app-$1.log" >&2; fail "$1: exit status $(cat "$WORK/status-$1")"; }
}

# no_run_files MODE: the window's socket and the authority copy are gone.
no_run_files() {
    ! compgen -G "$WORK/env/run/*.sock" > /dev/null && ! compgen -G "$WORK/env/run/xauthority.*" > /dev/null ||
        fail "$1: run files left: $(ls "$WORK/env/run")"
}

given_back() {  # MODE SNAPSHOT [saved]
    client_snapshot "$WORK/now.txt"
    diff -u "$2" "$WORK/now.txt" >&2 || fail "$1: routes or addresses changed"
    cmp "$WORK/resolv.orig" "$WORK/resolv.conf" ||
        { diff "$WORK/resolv.orig" "$WORK/resolv.conf" >&2 || true; fail "$1: resolver file not given back"; }
    [ "${3:-saved}" != saved ] || grep -q '^LastUsedNodeId=0$' "$APP/config/config.ini" ||
        fail "$1: LastUsedNodeId not saved"
    pgrep -f "^$APP/larkmoor" > /dev/null && fail "$1: a larkmoor process is left"
    return 0
}

# 1. The log-in fails; the terminal says so.
program_world_config nobody@example.org 1 1 3
run_app login

# 2. The box comes before anything changed; SIGTERM.
program_world_config "$EMAIL" 1 1 3
cx ip route del default
client_snapshot "$WORK/start-noroute.txt"
run_app noroute
given_back noroute "$WORK/start-noroute.txt"
cx ip route add default via $NET.1.1

# 3. The box comes once connected; --quitall.
cp /bin/sleep "$WORK/lk-holdout"
bg_in "$CNS" "$WORK/holdout.log" "$WORK/lk-holdout" 600
printf '[basic]\neventtype1=1\nactiontype1=1\nparam1=lk-holdout\n' > "$APP/config/event.ini"
client_snapshot "$WORK/start-event.txt"
run_app event
grep -q "^nameserver $OUR_DNS\$" "$WORK/at-box" && grep -q '^0.0.0.0/1 .*orvex' "$WORK/at-box" ||
    { cat "$WORK/at-box" >&2; fail "event: the box came before the connect changed the machine"; }
given_back event "$WORK/start-event.txt"

# 4. The display's client holds the UI thread once connected; SIGTERM.
rm -f "$APP/config/event.ini"
for how in grab configure resize xsettings; do
    program_world_config "$EMAIL" 1 1 3
    client_snapshot "$WORK/start-held-$how.txt"
    run_app "held-$how"
    grep -q "^nameserver $OUR_DNS\$" "$WORK/at-held" && grep -q '^0.0.0.0/1 .*orvex' "$WORK/at-held" ||
        { cat "$WORK/at-held" >&2; fail "held-$how: not connected when the display's client held it"; }
    # A grab and Qt's settings parser hold the UI thread for good: the guard
    # ends the program. A size is bounded before Qt takes it: the window's
    # own Exit ends it.
    case $how in
    grab | xsettings)
        grep -q '^status: Ended without the window' "$WORK/app-held-$how.log" ||
            { cat "$WORK/app-held-$how.log" >&2; fail "held-$how: not ended by the guard"; } ;;
    *)
        ! grep -q '^status: Ended without' "$WORK/app-held-$how.log" ||
            fail "held-$how: the window, which was not held, did not end the program" ;;
    esac
    given_back "held-$how" "$WORK/start-held-$how.txt" unsaved
    case $how in configure | resize)
        awk '$2 >= 1048576 { bad = 1 } END { exit bad }' "$WORK/memory-held-$how" ||
            { cat "$WORK/memory-held-$how" >&2; fail "held-$how: 1 GiB or more after the new size"; } ;;
    esac
done

# 5. What stands between the connected program and its end; SIGTERM.
for how in ${END_CASES:-pipe pty late-grab}; do
    program_world_config "$EMAIL" 1 1 3
    client_snapshot "$WORK/start-$how.txt"
    cx nft list ruleset > "$WORK/nft-$how.txt"
    run_app $how
    grep -q "^nameserver $OUR_DNS\$" "$WORK/at-held" && grep -q '^0.0.0.0/1 .*orvex' "$WORK/at-held" ||
        { cat "$WORK/at-held" >&2; fail "$how: not connected when asked to end"; }
    given_back "$how" "$WORK/start-$how.txt" unsaved
    cx nft list ruleset | diff -u "$WORK/nft-$how.txt" - >&2 || fail "$how: nf_tables not given back"
    no_run_files "$how"
done

# 6. A grab from before the start; SIGTERM, or the X server's reset.
run_app grab-held
no_run_files grab-held
run_app grab-released 1
grep -qx 'The window needs a graphical display, and DISPLAY :[0-9]* cannot be opened.' "$WORK/app-grab-released.log" ||
    { cat "$WORK/app-grab-released.log" >&2; fail "grab-released: no line for the display"; }
no_run_files grab-released
pgrep -f "^$APP/larkmoor" > /dev/null && fail "grab: a larkmoor process is left"
echo "program end: ok"
