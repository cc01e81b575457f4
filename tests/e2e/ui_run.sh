#!/bin/bash
# The program as a user runs it, on a virtual X server in three namespaces:
#
#   client:   veth 10.95.1.2/24, default route via the router; larkmoor (with
#             its own TUN), Xvfb and the service fixture on 127.0.0.1, in a
#             mount namespace where /etc/resolv.conf is the test's file
#   router:   10.95.1.1 and 10.95.2.1, forwarding; ss-server on 203.0.113.20
#   internet: 10.95.2.2; a web target on 198.51.100.90 answering the address
#             it sees
#
# 1. Without autologin the login window waits: screenshot login.png.
# 2. With a remembered account, autologin and auto-connect: the fixture sees
#    the login, curl in the client reaches the target through ss-server,
#    screenshot main.png; `larkmoor --quitall` ends it through Exit.
# 3. The same, ended by SIGTERM.
# 4. The same, and another program sets our TUN down while connected: the
#    window's link check says why and disconnects within 5 s; then SIGTERM.
# After 2 to 4: the client's routes and addresses as before the connect
# (our TUN aside), LastUsedNodeId saved, no process of ours left.
# Screenshots go to build/screenshots/.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
SRC=${LARKMOOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
SHOTS=$(dirname "$BIN")/screenshots
for f in "$BIN/larkmoor" "$BIN/larkmoor-screenshot" /usr/bin/ss-server /usr/bin/xvfb-run /usr/bin/curl; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
. "$(dirname "$0")/lib/program_world.sh"

program_world_names ui ui-run
mkdir -p "$SHOTS"

NET=10.95
SS_PASS=ui-run-secret

program_world_init ui

# run_app MODE: one run in the client's own mount namespace on Xvfb. MODE
# login: screenshot of the login window, then SIGTERM; quitall or term:
# connect, check the tunnel, screenshot, then end it that way.
run_app() {
    program_world_inner <<'INNER'
"$APP/larkmoor" > "$WORK/app-$MODE.log" 2>&1 &
pid=$!
echo $pid > "$WORK/app.pid"
if [ "$MODE" = login ]; then
    sleep 2
    "$BIN/larkmoor-screenshot" "$SHOTS/login.png"
    kill -TERM $pid; wait $pid
    exit 0
fi
ok=
for _ in $(seq 300); do
    seen=$(curl -s --max-time 2 http://$WEB/ip || true)
    [ "$seen" = "$ROUTER_OUT" ] && { ok=1; break; }
    kill -0 $pid 2>/dev/null || break
    sleep 0.1
done
if [ -z "$ok" ]; then
    "$BIN/larkmoor-screenshot" "$SHOTS/failed-$MODE.png"
    echo "no connect through the node (last answer: ${seen:-none})"
    kill -TERM $pid
    exit 1
fi
sleep 1
"$BIN/larkmoor-screenshot" "$SHOTS/main-$MODE.png"
if [ "$MODE" = quitall ]; then
    "$APP/larkmoor" --quitall
elif [ "$MODE" = lost ]; then
    links=$(ip -o link show)
    tun=$(awk -F': ' '$2 ~ /^orvex[0-9]+$/ {print $2; exit}' <<< "$links")
    [ -n "$tun" ] || { echo "no TUN of ours: $links"; kill -TERM $pid; exit 1; }
    ip link set "$tun" down
    for _ in $(seq 50); do
        log=$(cat "$WORK/app-$MODE.log")
        [[ $log == *"status: Disconnected!"* ]] && break
        sleep 0.1
    done
    said=$(grep -E '^status: (Connection lost|DisConnecting|Disconnected)' <<< "$log" || true)
    expected=$(printf 'status: Connection lost: the TUN %s is down.\nstatus: DisConnecting...\nstatus: Disconnected!' "$tun")
    [ "$said" = "$expected" ] || { echo "not told within 5 s that $tun is down: $said"; kill -TERM $pid; exit 1; }
    kill -TERM $pid
else
    kill -TERM $pid
fi
for _ in $(seq 300); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
kill -0 $pid 2>/dev/null && { echo "larkmoor still runs"; kill -KILL $pid; exit 1; }
exit 0
INNER
    program_world_run "$1" WEB="$WEB" ROUTER_OUT="$ROUTER_OUT"
}

no_process_left() {
    pgrep -f "^$APP/larkmoor" > /dev/null && fail "$1: a larkmoor process is left"
    return 0
}

# 1. The login window waits for the user.
program_world_config "$EMAIL" 0 1 3
run_app login
[ -s "$SHOTS/login.png" ] || fail "no login screenshot"
[ -s "$WORK/replies/requests.log" ] && fail "a login was sent without autologin"

client_snapshot "$WORK/start.txt"
for mode in quitall term lost; do
    program_world_config "$EMAIL" 1 1 3
    rm -f "$WORK/replies/requests.log"
    run_app $mode
    grep -q "email=user%40example.org" "$WORK/replies/requests.log" || fail "$mode: the fixture saw no login"
    client_snapshot "$WORK/now.txt"
    diff -u "$WORK/start.txt" "$WORK/now.txt" >&2 || fail "$mode: routes or addresses changed"
    grep -q '^LastUsedNodeId=0$' "$APP/config/config.ini" || fail "$mode: LastUsedNodeId not saved"
    grep -q '^nameserver 10.95.9.9$' "$WORK/resolv.conf" || fail "$mode: resolver file not restored"
    no_process_left $mode
done
[ -s "$SHOTS/main-quitall.png" ] || fail "no main-window screenshot"
echo "ui run: ok"
