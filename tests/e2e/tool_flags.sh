#!/bin/bash
# The tools' own answers to their arguments: --help on every tool prints its
# usage on standard output and ends with status 0 (with the meaning of the
# values a user must pick: the node types, modes and DNS presets), and
# larkmoor-connect names a --folder that is not there at once and stops
# before it touches anything.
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
trap 'rm -rf "$WORK"' EXIT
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
    head -n 1 "$WORK/$tool-help.out" | grep -q "^usage: .*$tool" ||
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

# A --folder that is not there, or not a folder: said at once with the
# folder's name, status 2, before the single-instance lock or any status.
# (The program holds its lock from its start: a run folder of the
# connect's own shows whether it got that far.)
NODE=(--type 6 --host 192.0.2.10 --port 8388 --password x --method aes-256-gcm)
mkdir "$WORK/connect-run"
export LARKMOOR_RUN_DIR=$WORK/connect-run
touch "$WORK/a-file"
for folder in "$WORK/missing" "$WORK/a-file"; do
    case $folder in *missing) why="No such file or directory" ;; *) why="not a folder" ;; esac
    run folder "$BIN/larkmoor-connect" --folder "$folder" --conf-dir "$WORK/unbound-conf" "${NODE[@]}" --mode 0 --dns 3
    [ "$RC" = 2 ] || { cat "$WORK/folder.out" "$WORK/folder.err" >&2; fail "--folder $folder: status $RC, not 2"; }
    grep -qF -- "larkmoor-connect: --folder $folder: $why" "$WORK/folder.err" ||
        { cat "$WORK/folder.err" >&2; fail "--folder $folder: not named with \"$why\""; }
    [ ! -s "$WORK/folder.out" ] || { cat "$WORK/folder.out" >&2; fail "--folder $folder: the connect went on"; }
    [ -z "$(ls -A "$WORK/connect-run")" ] || fail "--folder $folder: the run folder was used: $(ls -A "$WORK/connect-run")"
done
# The driver actions take the folder too.
run driver "$BIN/larkmoor-connect" --folder "$WORK/missing" --install-driver
[ "$RC" = 2 ] && grep -qF -- "--folder $WORK/missing: No such file or directory" "$WORK/driver.err" ||
    { cat "$WORK/driver.out" "$WORK/driver.err" >&2; fail "--install-driver with a missing folder: status $RC"; }
[ "$(cat "$WORK/resolv.conf")" = "nameserver 10.94.9.9" ] || fail "the resolver file changed"

echo "tool flags: ok"
