#!/bin/bash
# The tools' own answers to their arguments: --help on every tool prints its
# usage on standard output and ends with status 0 (with the meaning of the
# values a user must pick: the node types, modes and DNS presets), but "-h"
# as a flag's value is that value; larkmoor-connect and larkmoor-relay name
# a --folder that is not there, not root's own all the way, or whose name is
# not UTF-8, at once and stop
# before they touch anything, and so does the program in a folder whose
# name is not UTF-8; `larkmoor --quitall` says when it reached no window.
#
# Each run has a throw-away network namespace, mount namespace and program
# folders of its own, so a tool that did start (a help request not
# understood) changes nothing of the host.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
LIB=$(dirname "$0")/lib
. "$LIB/program_env.sh"
fail() { echo "FAIL: $*" >&2; exit 1; }

WORK=$(mktemp -d /tmp/lk-flags.XXXXXX)
. "$LIB/cleanup.sh"; end_dir "$WORK"
program_env "$WORK/env"
unset DISPLAY WAYLAND_DISPLAY XAUTHORITY
printf '[basic]\nresolv_conf=%s\n' "$WORK/resolv.conf" > "$WORK/deployment.ini"
printf 'nameserver 10.94.9.9\n' > "$WORK/resolv.conf"
export LARKMOOR_DEPLOYMENT_FILE=$WORK/deployment.ini
mkdir -m 0700 "$WORK/unbound-conf" "$WORK/cwd"

# run NAME TOOL ARGS...: the tool in a namespace of its own; its output in
# $WORK/NAME.out and .err, its status in RC.
run() {
    local name=$1
    shift
    RC=0
    (cd "$WORK/cwd" && timeout 60 unshare -n -m --propagation private "$@") \
        > "$WORK/$name.out" 2> "$WORK/$name.err" < /dev/null || RC=$?
}

for tool in larkmoor larkmoor-connect larkmoor-relay larkmoor-engine larkmoor-smartdns larkmoor-stack-echo \
    larkmoor-screenshot larkmoor-ui-gallery; do
    run "$tool-help" "$BIN/$tool" --help
    [ "$RC" = 0 ] || { cat "$WORK/$tool-help.err" >&2; fail "$tool --help: status $RC, not 0"; }
    grep -q "^usage: .*$tool" <<< "$(head -n 1 "$WORK/$tool-help.out")" ||
        { cat "$WORK/$tool-help.out" >&2; fail "$tool --help: no usage on standard output"; }
    [ ! -s "$WORK/$tool-help.err" ] || { cat "$WORK/$tool-help.err" >&2; fail "$tool --help: wrote to standard error"; }
done
[ -z "$(ls -A "$WORK/cwd")" ] || fail "a --help run left files: $(ls -A "$WORK/cwd")"

# What a user picks: every node type, the built-in modes, the DNS presets.
for want in '3 HTTP' '4 SOCKS 4/4a' '5 SOCKS 5' '6 Shadowsocks or ShadowsocksR' '0 Global wide' \
    '1 Web Browser only (Global)' '2 Web Browser only (Skip Chinese sites)' '3 and up: one mode per rule file' \
    '0 Smart DNS' '1 Use your own DNS' '3 Google DNS (8.8.8.8, 8.8.4.4)' '37 ZheJiang Unicom(China)' \
    'aes-256-gcm' 'auth_chain_b' 'tls1.2_ticket_fastauth'; do
    grep -qF -- "$want" "$WORK/larkmoor-connect-help.out" || fail "larkmoor-connect --help does not say \"$want\""
done
grep -qF -- '--quitall' "$WORK/larkmoor-help.out" || fail "larkmoor --help does not name --quitall"

# "-h" as the value of a flag is that value, not a help request: the tool
# reads on and stops at what is wrong further on (status 2, no usage on
# standard output).
NODE=(--type 6 --host 192.0.2.10 --port 8388 --password x --method aes-256-gcm)
while IFS='|' read -r name args; do
    read -ra argv <<< "$args"
    run value "$BIN/$name" "${argv[@]}"
    [ "$RC" = 2 ] && [ ! -s "$WORK/value.out" ] ||
        { cat "$WORK/value.out" "$WORK/value.err" >&2; fail "$name $args: status $RC, the value taken for a help request"; }
done <<'CASES'
larkmoor-connect|--type 6 --host 192.0.2.10 --port 8388 --method aes-256-gcm --password -h --bogus
larkmoor-relay|--type 6 --host 192.0.2.10 --port 8388 --method aes-256-gcm --password --help --bogus
larkmoor-engine|--adapter x --socks-password -h
larkmoor-smartdns|--conf-dir -h --bogus
larkmoor-stack-echo|--alias --help
CASES

# With nothing running, --quitall reaches no window, says so in one line
# and ends with status 1: a script tells it from an end it brought.
run quitall "$BIN/larkmoor" --quitall
[ "$RC" = 1 ] && [ "$(wc -l < "$WORK/quitall.err")" = 1 ] && grep -q 'reached no main window' "$WORK/quitall.err" ||
    { cat "$WORK/quitall.err" >&2; fail "--quitall with nothing running: status $RC, not one line saying so"; }

# A --folder that is not there, not a folder, or whose name is not UTF-8:
# said at once with the folder's name, status 2, before the single-instance
# lock or any status.
# (The program holds its lock from its start: a run folder of the
# connect's own shows whether it got that far.)
mkdir "$WORK/connect-run"
export LARKMOOR_RUN_DIR=$WORK/connect-run
touch "$WORK/a-file"
# A name that is not UTF-8 has no wide text: taken as the empty one, every
# file of the run would go to the root folder (/config/config.ini, /rules).
NOT_UTF8=$WORK/folder-$'\xff'
# shown NAME: how a line shows the name (the byte that is not UTF-8 escaped).
shown() { printf '%s' "${1//$'\xff'/\\xff}"; }
mkdir "$NOT_UTF8"
# Root writes its settings and the saved resolver file there by name: a
# folder of another user's, or a link on the way that only says where it
# leads, would choose where.
mkdir "$WORK/users"
chown nobody "$WORK/users"
ln -s "$WORK/users" "$WORK/to-users"
for folder in "$WORK/missing" "$WORK/a-file" "$NOT_UTF8" "$WORK/users" "$WORK/to-users" /proc/self/cwd; do
    case $folder in
        *missing) why="No such file or directory" ;;
        *a-file) why="not a folder" ;;
        *users) why="a folder or link on its way is not root's own or others may write it" ;;
        /proc/*) why="a link on procfs, which leads where its text does not say" ;;
        *) why="its name is not UTF-8" ;;
    esac
    run folder "$BIN/larkmoor-connect" --folder "$folder" --conf-dir "$WORK/unbound-conf" "${NODE[@]}" --mode 0 --dns 3
    [ "$RC" = 2 ] || { cat "$WORK/folder.out" "$WORK/folder.err" >&2; fail "--folder $folder: status $RC, not 2"; }
    grep -qF -- "larkmoor-connect: --folder $(shown "$folder"): $why" "$WORK/folder.err" ||
        { cat "$WORK/folder.err" >&2; fail "--folder $folder: not named with \"$why\""; }
    [ ! -s "$WORK/folder.out" ] || { cat "$WORK/folder.out" >&2; fail "--folder $folder: the connect went on"; }
    [ -z "$(ls -A "$WORK/connect-run")" ] || fail "--folder $folder: the run folder was used: $(ls -A "$WORK/connect-run")"
done
# The driver actions take the folder too.
run driver "$BIN/larkmoor-connect" --folder "$WORK/missing" --install-driver
[ "$RC" = 2 ] && grep -qF -- "--folder $WORK/missing: No such file or directory" "$WORK/driver.err" ||
    { cat "$WORK/driver.out" "$WORK/driver.err" >&2; fail "--install-driver with a missing folder: status $RC"; }
[ -z "$(ls -A "$NOT_UTF8")" ] || fail "the folder whose name is not UTF-8 was used: $(ls -A "$NOT_UTF8")"
[ -z "$(ls -A "$WORK/users")" ] || fail "the folder of another user's was used: $(ls -A "$WORK/users")"
[ "$(cat "$WORK/resolv.conf")" = "nameserver 10.94.9.9" ] || fail "the resolver file changed"

# larkmoor-relay judges its folder before the log-in goes to the network.
for folder in "$WORK/missing" "$NOT_UTF8" "$WORK/to-users"; do
    run relay-folder "$BIN/larkmoor-relay" --folder "$folder" --login user@example.com
    [ "$RC" = 2 ] && grep -qF -- "larkmoor-relay: --folder $(shown "$folder"): " "$WORK/relay-folder.err" &&
        ! grep -q 'Login failed' "$WORK/relay-folder.err" ||
        { cat "$WORK/relay-folder.err" >&2; fail "larkmoor-relay --folder $folder: status $RC, not refused first"; }
done

# One rule for every folder flag: each tool's --folder and --conf-dir agree
# row by row with the trust rule's verdict (tests/platform/files/TrustRule_test.cpp
# holds the same rows against the rule itself), and so does the deployment
# file from the environment. A folder taken lets the tool go on to what is
# wrong next (no node, no templates), which it names instead; a refused one
# is named with the flag, status 2, before anything starts. Only
# larkmoor-smartdns --folder (the templates) takes the program owner's
# exception: a copy of the tool owned by the other user takes that user's
# folder there, and nowhere else.
T=$WORK/table
mkdir -m 0755 "$T" "$T/own" "$T/users" "$T/users/roots" "$T/users/beside" "$T/open" "$T/open/sub" \
    "$T/sticky" "$T/sticky/sub" "$T/bin"
chmod 0777 "$T/open"
chmod 1777 "$T/sticky"
chown nobody "$T/users" "$T/users/beside"
ln -s "$T/users" "$T/own/tousers"
printf '[basic]\n' > "$T/own/file"
printf '[basic]\n' > "$T/own/open-file"
printf '[basic]\n' > "$T/own/secret"
printf '[basic]\n' > "$T/users/beside/template"
chmod 0666 "$T/own/open-file"
chmod 0600 "$T/own/secret"
chown nobody "$T/users/beside/template"
mkfifo "$T/own/fifo"
ln "$T/own/file" "$T/own/samefile"
ln "$T/own/secret" "$T/users/beside/roots-secret"
cp "$BIN/larkmoor-smartdns" "$T/bin/users-smartdns"
chown nobody "$T/bin/users-smartdns"
# refused NAME FLAG PATH: whether the run NAME refused FLAG PATH (status 2
# and the flag named with the path); anything else is the flag taken.
refused() {
    [ "$RC" = 2 ] && grep -qF -- "$2 $3: " "$WORK/$1.err"
}
while read -r row verdict users_verdict; do
    path=$T/$row
    [ "$row" = /proc/self/cwd ] && path=$row
    for check in "connect --folder" "relay --folder" "smartdns --folder" "users-smartdns --folder" \
        "connect --conf-dir" "smartdns --conf-dir"; do
        read -r tool flag <<< "$check"
        want=$verdict
        case $tool in
            connect) run table "$BIN/larkmoor-connect" --folder "$T/own" --conf-dir "$T/own" "$flag" "$path" --type 6 ;;
            relay) run table "$BIN/larkmoor-relay" "$flag" "$path" --type 6 ;;
            smartdns) run table "$BIN/larkmoor-smartdns" --folder "$T/own" --conf-dir "$T/own" "$flag" "$path" ;;
            users-smartdns)
                want=$users_verdict
                run table "$T/bin/users-smartdns" "$flag" "$path" --conf-dir "$T/own"
                ;;
        esac
        got=taken
        refused table "$flag" "$path" && got=refused
        [ "$got" = "$want" ] ||
            { cat "$WORK/table.out" "$WORK/table.err" >&2; fail "$check $row: $got, the rule says $want"; }
    done
done <<'ROWS'
own taken taken
users/roots refused taken
own/tousers refused taken
open/sub refused refused
sticky/sub taken taken
sticky refused refused
/proc/self/cwd refused refused
users/beside refused taken
ROWS
# Nothing started: no resolver files went anywhere.
for f in "$T/users/roots" "$T/open/sub" "$T/sticky/sub"; do [ -z "$(ls -A "$f")" ] || fail "a tool wrote into $f: $(ls -A "$f")"; done
while read -r row verdict; do
    LARKMOOR_DEPLOYMENT_FILE=$T/$row run deployment "$BIN/larkmoor-smartdns" --folder "$T/own" --conf-dir "$T/own"
    got=taken
    grep -qF "LARKMOOR_DEPLOYMENT_FILE $T/$row ignored: " "$WORK/deployment.err" && got=refused
    [ "$got" = "$verdict" ] || { cat "$WORK/deployment.err" >&2; fail "the deployment file $row: $got, the rule says $verdict"; }
done <<'ROWS'
own/file taken
own/open-file refused
own/fifo refused
own/samefile taken
users/beside/template refused
users/beside/roots-secret refused
ROWS
echo "ok: every folder flag and the deployment file follow the one rule"

# The program in a folder whose name is not UTF-8 stops with a line before
# it writes anything beside itself or in its data folders.
mkdir "$NOT_UTF8/program"
cp "$BIN/larkmoor" "$NOT_UTF8/program/"
run program "$NOT_UTF8/program/larkmoor"
[ "$RC" = 1 ] && grep -qxF "program $(shown "$NOT_UTF8")/program/larkmoor not used: its name is not UTF-8" "$WORK/program.err" ||
    { cat "$WORK/program.err" >&2; fail "the program in $NOT_UTF8: status $RC, no line"; }
[ "$(ls -A "$NOT_UTF8/program")" = larkmoor ] || fail "the program wrote beside itself: $(ls -A "$NOT_UTF8/program")"
[ -z "$(ls -A "$WORK/env/xdg-data")" ] || fail "the program wrote in its data folder: $(ls -A "$WORK/env/xdg-data")"

# Started with standard descriptors closed (`1>&- 2>&-`, and `<&-`): each
# closed one is /dev/null before the program opens anything, so no later
# open takes its number (the status lines went into the single-instance lock
# file, the relay's listening socket was descriptor 0 or 2).
# closing HOW: a shell that closes them (all: 0-2, out: 1 and 2) and execs
# its arguments, so that nothing in between opens a file on those numbers.
closing() {
    case $1 in
        all) echo 'exec "$@" <&- >&- 2>&-' ;;
        out) echo 'exec "$@" < /dev/null >&- 2>&-' ;;
    esac
}
# closed HOW TOOL ARGS...: the tool in the background with HOW closed, in
# namespaces of its own; its pid in PID (the tool's own: each step execs).
closed() {
    local how=$1
    shift
    (cd "$WORK/cwd" && exec unshare -n -m --propagation private /bin/sh -c "$(closing $how)" sh "$@") &
    PID=$!
}
mkdir "$WORK/closed-run" "$WORK/closed-folder"
export LARKMOOR_RUN_DIR=$WORK/closed-run
NODE=(--type 6 --host 192.0.2.10 --port 8388 --method aes-256-gcm --password x)
for how in out all; do
    # The connect fails (no route in its namespace) after its status lines.
    # Its settings go to a folder of its own, never beside the build's
    # program, where `make run` keeps the user's.
    rm -f "$WORK/closed-run/"*
    closed $how "$BIN/larkmoor-connect" --folder "$WORK/closed-folder" --conf-dir "$WORK/unbound-conf" \
        "${NODE[@]}" --mode 0 --dns 3
    /usr/bin/python3 "$LIB/pid_gone.py" $PID 60 || { kill -KILL $PID; fail "larkmoor-connect ($how closed) still runs"; }
    wait $PID || true
    lock=$(compgen -G "$WORK/closed-run/*.lock") || fail "larkmoor-connect ($how closed): no lock file"
    [ ! -s "$lock" ] || fail "larkmoor-connect ($how closed): lines in its lock file: $(head -n 3 "$lock")"
    # The relay holds its listening socket until SIGTERM.
    closed $how "$BIN/larkmoor-relay" "${NODE[@]}"
    for _ in $(seq 300); do
        grep -q 'socket:' <<< "$(ls -l "/proc/$PID/fd" 2> /dev/null)" && break
        kill -0 $PID 2> /dev/null || fail "larkmoor-relay ($how closed) ended before it listened"
        sleep 0.1
    done
    null_fds "larkmoor-relay ($how closed)" $PID
    kill -TERM $PID
    reaped $PID 10 "larkmoor-relay ($how closed) after SIGTERM"
done
# The other tools, cheaply: in a trace of a help request, every descriptor
# 0-2 that an open takes after the loader's own is /dev/null, and there is
# such an open.
for tool in larkmoor larkmoor-connect larkmoor-relay larkmoor-engine larkmoor-smartdns larkmoor-stack-echo \
    larkmoor-screenshot larkmoor-ui-gallery; do
    (cd "$WORK/cwd" && exec timeout 60 unshare -n -m --propagation private /usr/bin/strace -f -q \
        -e status=successful -e trace=open,openat,socket,pipe,pipe2,eventfd2,epoll_create1,memfd_create \
        -o "$WORK/$tool.trace" /bin/sh -c "$(closing all)" sh "$BIN/$tool" --help) ||
        fail "$tool --help with 0-2 closed: status $?"
    # From the first open of /dev/null on (the loader's opens come before it
    # and are closed again).
    sed -n '\|"/dev/null"|,$p' "$WORK/$tool.trace" > "$WORK/$tool.after"
    [ -s "$WORK/$tool.after" ] || fail "$tool with 0-2 closed: no /dev/null opened: $(grep ' = [012]$' "$WORK/$tool.trace" | tail -n 3)"
    ! grep ' = [012]$' "$WORK/$tool.after" | grep -v '"/dev/null"' ||
        fail "$tool with 0-2 closed: an open of its own took 0-2"
    [ "$(grep -c '"/dev/null".* = [012]$' "$WORK/$tool.after")" = 3 ] ||
        fail "$tool with 0-2 closed: not 0, 1 and 2 from /dev/null: $(head -n 5 "$WORK/$tool.after")"
done
echo "ok: a start with 0-2 closed gets /dev/null there"

echo "tool flags: ok"
