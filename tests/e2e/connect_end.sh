#!/bin/bash
# larkmoor-connect connected (the world of connect_e2e.sh: client, router
# with the node, internet with the web fixture and DNS; IPv6 beside it, so
# the IPv6 table is laid), then asked to end while nothing takes its lines:
#
#   pipe:   its output into a pipe whose reader was killed, then SIGTERM;
#   paused: its output on a pty whose output is stopped (TCOOFF), then
#           SIGTERM.
#
# Each time the process is gone within 5 s of the signal, with status 0, and
# routes, the resolver file and nf_tables are as before the start.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
CONNECT=$BIN/larkmoor-connect
for f in "$CONNECT" /usr/bin/ss-server /usr/sbin/dnsmasq /usr/sbin/nft; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
LIB=$(dirname "$0")/lib
PY=/usr/bin/python3
. "$LIB/tunnel.sh"
. "$LIB/three_hosts.sh"
. "$LIB/program_env.sh"
. "$LIB/connect_runs.sh"
. "$LIB/deployment_ini.sh"

CNS=lk-ce-c-$$
SNS=lk-ce-r-$$
INS=lk-ce-i-$$
WORK=$(mktemp -d /tmp/lk-connect-end.XXXXXX)
PIDS=()
program_env "$WORK/env"
trap 'tunnel_cleanup; ip netns del "$INS" 2>/dev/null || true' EXIT
ix() { ip netns exec "$INS" "$@"; }

NODE=203.0.113.10
WEB=198.51.100.80
DNS=198.51.100.53
NET=10.92
SS_PASS=connect-end-secret
SS_NODE=(--type 6 --host $NODE --port 8388 --password $SS_PASS --method aes-256-gcm --protocol origin --obfs plain
    --mode 0 --dns 1 --own-dns $DNS)

three_hosts_init ce
for a in $WEB $DNS; do ix ip addr add $a/32 dev lo; done
three_hosts_ipv6 ce
bg_in "$INS" "$WORK/web.out" python3 "$LIB/whoami_http.py" 80 /dev/null "$WORK/web.log"
bg_in "$INS" "$WORK/dnsmasq.out" /usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --conf-file=/dev/null \
    --listen-address=$DNS --bind-interfaces --port=53 --address=/lark-e2e.org/$WEB --user=root --pid-file=
bg_in "$SNS" "$WORK/ss.log" /usr/bin/ss-server -s $NODE -p 8388 -k $SS_PASS -m aes-256-gcm -u
wait_tcp "$INS" $WEB 80
wait_tcp "$SNS" $NODE 8388

FOLDER=$WORK/folder
mkdir -p "$FOLDER/config"
deployment_ini "$WORK/deployment.ini" node_test_udp_name_1=test.lark-e2e.org "node_test_udp_server_1=$DNS" \
    node_test_udp_name_2=
export LARKMOOR_DEPLOYMENT_FILE=$WORK/deployment.ini
printf 'nameserver 10.92.9.9\n' > "$WORK/resolv.conf"
mkdir -m 0700 "$WORK/unbound-conf"

snapshot() {
    { cx ip -4 route show table all | grep -v ' orvex1' | grep -v '^local\|^broadcast' || true
      cx ip -6 route show table all | grep -v ' orvex1' | grep -v '^local\|^multicast' || true
      cx ip -6 rule show
      cx nft -s list ruleset
      cat "$WORK/resolv.conf"; } > "$1"
}
same_as_start() {
    snapshot "$WORK/now.txt"
    diff -u "$WORK/start.txt" "$WORK/now.txt" >&2 || fail "$1: routes, rules, nf_tables or resolver file changed"
}
RUN=("$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" "${SS_NODE[@]}")

rc=0
cm "$CONNECT" --folder "$FOLDER" --install-driver > "$WORK/install.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "the driver install: status $rc"
snapshot "$WORK/start.txt"

# pipe: the reader is a process of its own, killed once the run connected.
mkfifo "$WORK/out.fifo"
cat "$WORK/out.fifo" > "$WORK/pipe.log" &
READER=$!
PIDS+=("$READER")
ip netns exec "$CNS" unshare -m --propagation private \
    bash -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$WORK/resolv.conf" "${RUN[@]}" \
    < /dev/null > "$WORK/out.fifo" 2>&1 &
RUN_PID=$!
PIDS+=("$RUN_PID")
for _ in $(seq 300); do
    grep -q '^status: Connected!$' "$WORK/pipe.log" && break
    kill -0 "$RUN_PID" 2>/dev/null || fail "pipe: no connect"
    sleep 0.1
done
grep -q '^status: Connected!$' "$WORK/pipe.log" || fail "pipe: no verdict"
kill -KILL "$READER"
wait "$READER" 2>/dev/null || true
cx nft list table ip6 larkmoor_ipv6_refusal > /dev/null || fail "pipe: connected without the IPv6 table"
kill -TERM "$RUN_PID"
"$PY" "$LIB/pid_gone.py" "$RUN_PID" 5 || fail "pipe: still running 5 s after SIGTERM"
rc=0
wait "$RUN_PID" || rc=$?
[ "$rc" = 0 ] || fail "pipe: exit status $rc"
same_as_start "pipe"

# paused: the helper stops the pty's output, signals and waits.
out=$(cx unshare -m --propagation private \
    bash -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$WORK/resolv.conf" \
    "$PY" "$LIB/paused_pty.py" "$WORK/paused.log" "${RUN[@]}") || true
[ "$out" = "gone 0" ] || fail "paused: $out after SIGTERM"
same_as_start "paused"

echo "connect end e2e: ok"
