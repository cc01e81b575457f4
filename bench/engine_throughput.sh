#!/bin/bash
# iperf3 through the tunnel (TUN -> larkmoor-engine -> larkmoor-relay ->
# ss-server -> target) beside the same iperf3 run over the plain veth, with
# 1 and 8 streams in both directions. Prints each rate, the tunnel/veth
# ratio and the engine's CPU seconds per GiB (from /proc/PID/stat). Where
# perf's syscall tracepoint works, also the engine's system calls per 1460
# bytes carried (counted over the run's nominal length, so approximate): most
# of the engine's time is spent inside them.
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

. "$(dirname "$0")/../tests/e2e/lib/tunnel.sh"
TARGET=198.51.100.90
ALIAS="ORVEX 1"

tunnel_init eb 10.82.0
trap 'exit 130' INT TERM
sx ip addr add $TARGET/32 dev lo

start_ss_node aes-256-gcm engine-bench-secret
bg_in "$SNS" "$WORK/iperf-veth.log" /usr/bin/iperf3 -s -B $SS_ADDR -p 5201
bg_in "$SNS" "$WORK/iperf-tunnel.log" /usr/bin/iperf3 -s -B $TARGET -p 5202

add_tun orvex1 "$ALIAS"
cx ip route add default dev orvex1
cx ip route add $SS_ADDR/32 dev "$VETH_C"

start_relay
start_engine "$WORK/engine.log" "$ALIAS"
wait_tcp "$SNS" $TARGET 5202

TICKS=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' /proc/"$1"/stat; }

COUNT_SYSCALLS=0
if command -v perf >/dev/null && perf stat -e raw_syscalls:sys_enter -o /dev/null -- true 2>/dev/null; then
    COUNT_SYSCALLS=1
fi
# Counts the engine's system calls for the length of one iperf3 run (a fixed
# time, so it ends by itself); stop_syscall_count waits for it and prints the
# count, or 0 when perf cannot count.
start_syscall_count() {
    SYSCALL_PERF_PID=""
    [ "$COUNT_SYSCALLS" = 1 ] || return 0
    perf stat -x, -e raw_syscalls:sys_enter -p "$ENGINE_PID" -o "$WORK/syscalls.csv" -- sleep "$DURATION" &
    SYSCALL_PERF_PID=$!
}
stop_syscall_count() {
    [ -n "$SYSCALL_PERF_PID" ] || { echo 0; return 0; }
    wait "$SYSCALL_PERF_PID" 2>/dev/null || true
    awk -F, '/raw_syscalls/ {print $1 + 0}' "$WORK/syscalls.csv"
}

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

printf '%-10s %-8s %12s %14s %7s %14s %14s\n' direction streams "veth Mbit/s" "tunnel Mbit/s" ratio "engine s/GiB" \
    "syscalls/1460B"
for reverse in "" "-R"; do
    direction=upload
    [ -n "$reverse" ] && direction=download
    for streams in 1 8; do
        read -r _ veth_rate < <(iperf $SS_ADDR 5201 $streams "$reverse")
        start_syscall_count
        before=$(cpu_ticks "$ENGINE_PID")
        read -r tunnel_bytes tunnel_rate < <(iperf $TARGET 5202 $streams "$reverse")
        after=$(cpu_ticks "$ENGINE_PID")
        syscalls=$(stop_syscall_count)
        "$PY" - "$direction" "$streams" "$veth_rate" "$tunnel_rate" "$tunnel_bytes" "$((after - before))" "$TICKS" \
            "${syscalls:-0}" <<'EOF'
import sys
d, n, veth, tun, nbytes, ticks, hz, calls = sys.argv[1:]
veth, tun, nbytes, ticks, hz, calls = float(veth), float(tun), int(nbytes), int(ticks), int(hz), int(calls)
ratio = tun / veth if veth else 0.0
per_gib = (ticks / hz) / (nbytes / 2**30) if nbytes else float("nan")
per_seg = "%.2f" % (calls / (nbytes / 1460)) if calls and nbytes else "-"
print("%-10s %-8s %12.1f %14.1f %7.3f %14.2f %14s" % (d, n, veth, tun, ratio, per_gib, per_seg))
EOF
    done
done
