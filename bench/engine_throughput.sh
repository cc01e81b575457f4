#!/bin/bash
# iperf3 through the tunnel (TUN -> larkmoor-engine -> larkmoor-relay ->
# ss-server -> target) beside the same iperf3 run over the plain veth, with
# 1 and 8 streams in both directions. Prints each rate, the tunnel/veth
# ratio and the engine's CPU seconds per GiB (from /proc/PID/stat).
#
#   client ns: TUN (alias "ORVEX 1", default route), engine, relay, iperf3 -c
#   server ns: ss-server and iperf3 -s on the veth 10.82.0.2, a second
#              iperf3 -s on the target 198.51.100.90 (its lo)
#
# usage: bench/engine_throughput.sh [build/bin]   (env SECONDS_PER_RUN, default 5)
set -euo pipefail

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
DURATION=${SECONDS_PER_RUN:-5}
for f in "$ENGINE" "$RELAY" /usr/bin/iperf3 /usr/bin/ss-server; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
PY=/usr/bin/python3
[ -x "$PY" ] || PY=$(command -v python3)

CNS=lk-bench-c-$$
SNS=lk-bench-s-$$
TARGET=198.51.100.90
SS_ADDR=10.82.0.2
SS_PORT=8388
SS_PASS=engine-bench-secret
SS_METHOD=aes-256-gcm
ALIAS="ORVEX 1"
WORK=$(mktemp -d /tmp/lk-engine-bench.XXXXXX)
PIDS=()
ENGINE_PID=

cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    ip netns del "$CNS" 2>/dev/null || true
    ip netns del "$SNS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM
fail() {
    echo "FAIL: $*" >&2
    for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 10 "$f" >&2; }; done
    exit 1
}
cx() { ip netns exec "$CNS" "$@"; }
sx() { ip netns exec "$SNS" "$@"; }
LAST_PID=
bg_in() {
    local ns=$1 log=$2
    shift 2
    ip netns exec "$ns" "$@" > "$log" 2>&1 &
    LAST_PID=$!
    PIDS+=($LAST_PID)
}

ip netns add "$CNS"
ip netns add "$SNS"
cx ip link set lo up
sx ip link set lo up
ip link add lkbc$$ netns "$CNS" type veth peer name lkbs$$ netns "$SNS"
cx ip addr add 10.82.0.1/24 dev lkbc$$
sx ip addr add $SS_ADDR/24 dev lkbs$$
cx ip link set lkbc$$ up
sx ip link set lkbs$$ up
sx ip addr add $TARGET/32 dev lo

bg_in "$SNS" "$WORK/ss.log" /usr/bin/ss-server -s $SS_ADDR -p $SS_PORT -k $SS_PASS -m $SS_METHOD
bg_in "$SNS" "$WORK/iperf-veth.log" /usr/bin/iperf3 -s -B $SS_ADDR -p 5201
bg_in "$SNS" "$WORK/iperf-tunnel.log" /usr/bin/iperf3 -s -B $TARGET -p 5202

cx ip tuntap add dev orvex1 mode tun
cx ip link set orvex1 alias "$ALIAS"
cx ip addr add 10.198.75.60/24 dev orvex1
cx ip link set orvex1 up
cx ip route add default dev orvex1
cx ip route add $SS_ADDR/32 dev lkbc$$

for _ in $(seq 100); do
    cx bash -c "exec 3<>/dev/tcp/$SS_ADDR/$SS_PORT" 2>/dev/null && break
    sleep 0.1
done
bg_in "$CNS" "$WORK/relay.log" "$RELAY" --type 6 --host $SS_ADDR --port $SS_PORT --password $SS_PASS \
    --method $SS_METHOD --protocol origin --obfs plain
RELAY_PORT=
for _ in $(seq 100); do
    RELAY_PORT=$(sed -n 's/^relay listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/relay.log")
    [ -n "$RELAY_PORT" ] && break
    sleep 0.1
done
[ -n "$RELAY_PORT" ] || fail "relay did not start"
bg_in "$CNS" "$WORK/engine.log" "$ENGINE" --adapter "$ALIAS" --socks 127.0.0.1:$RELAY_PORT
ENGINE_PID=$LAST_PID
for _ in $(seq 100); do
    grep -q 'engine running' "$WORK/engine.log" && break
    grep -q 'engine failed' "$WORK/engine.log" && fail "engine did not start"
    sleep 0.1
done
grep -q 'engine running' "$WORK/engine.log" || fail "engine gave no verdict"
for _ in $(seq 100); do
    sx bash -c "exec 3<>/dev/tcp/$TARGET/5202" 2>/dev/null && break
    sleep 0.1
done

TICKS=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }

# Runs iperf3 and prints the bytes the receiver got and its rate in Mbit/s.
iperf() {
    local host=$1 port=$2 streams=$3 reverse=$4
    cx /usr/bin/iperf3 -c "$host" -p "$port" -P "$streams" -t "$DURATION" $reverse -J > "$WORK/run.json" ||
        fail "iperf3 to $host:$port -P $streams $reverse"
    "$PY" - "$WORK/run.json" <<'EOF'
import json, sys
end = json.load(open(sys.argv[1]))["end"]["sum_received"]
print(int(end["bytes"]), "%.1f" % (end["bits_per_second"] / 1e6))
EOF
}

printf '%-10s %-8s %12s %14s %7s %14s\n' direction streams "veth Mbit/s" "tunnel Mbit/s" ratio "engine s/GiB"
for reverse in "" "-R"; do
    direction=upload
    [ -n "$reverse" ] && direction=download
    for streams in 1 8; do
        read -r _ veth_rate < <(iperf $SS_ADDR 5201 $streams "$reverse")
        before=$(cpu_ticks "$ENGINE_PID")
        read -r tunnel_bytes tunnel_rate < <(iperf $TARGET 5202 $streams "$reverse")
        after=$(cpu_ticks "$ENGINE_PID")
        "$PY" - "$direction" "$streams" "$veth_rate" "$tunnel_rate" "$tunnel_bytes" "$((after - before))" "$TICKS" <<'EOF'
import sys
d, n, veth, tun, nbytes, ticks, hz = sys.argv[1:]
veth, tun, nbytes, ticks, hz = float(veth), float(tun), int(nbytes), int(ticks), int(hz)
ratio = tun / veth if veth else 0.0
per_gib = (ticks / hz) / (nbytes / 2**30) if nbytes else float("nan")
print("%-10s %-8s %12.1f %14.1f %7.3f %14.2f" % (d, n, veth, tun, ratio, per_gib))
EOF
    done
done
