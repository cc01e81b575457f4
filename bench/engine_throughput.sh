#!/bin/bash
# iperf3 through the tunnel (TUN -> larkmoor-engine -> larkmoor-relay ->
# ss-server -> target) beside the same iperf3 run over the plain veth, with
# 1 and 8 streams in both directions, once with the TUN offloads refused
# (plain: one device write per packet), once with the default offloads
# (offloads: gathered writes, made by the device writer thread while several
# flows share the device; partial checksums) and once also receiving the
# kernel's multi-segment packets (tso), interleaved over REPEATS rounds (the
# engine is restarted for each path). Prints the medians of each rate, the
# tunnel/veth ratio and the engine's CPU seconds per GiB (from
# /proc/PID/stat, all of its threads), then each path against plain for rate and CPU. Where perf's syscall tracepoint works, also the engine's system
# calls per 1460 bytes carried (counted over the run's nominal length, so
# approximate): most of the engine's time is spent inside them.
#
#   client ns: TUN (alias "ORVEX 1", default route), engine, relay, iperf3 -c
#   server ns: ss-server and iperf3 -s on the veth 10.82.0.2, a second
#              iperf3 -s on the target 198.51.100.90 (its lo)
#
# usage: bench/engine_throughput.sh [build/bin]
#   env SECONDS_PER_RUN (default 5), REPEATS (default 3), PATHS (default
#   "plain offloads tso"; plain must be among them)
set -euo pipefail

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
DURATION=${SECONDS_PER_RUN:-5}
REPEATS=${REPEATS:-3}
PATHS=${PATHS:-plain offloads tso}
for f in "$ENGINE" "$RELAY" /usr/bin/iperf3 /usr/bin/ss-server; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done

. "$(dirname "$0")/../tests/e2e/lib/tunnel.sh"
TARGET=198.51.100.90
ALIAS="ORVEX 1"

tunnel_init eb 10.82.0 $TARGET
trap 'exit 130' INT TERM

start_ss_node aes-256-gcm engine-bench-secret
bg_in "$SNS" "$WORK/iperf-veth.log" /usr/bin/iperf3 -s -B $SS_ADDR -p 5201
bg_in "$SNS" "$WORK/iperf-tunnel.log" /usr/bin/iperf3 -s -B $TARGET -p 5202

add_tun_default orvex1 "$ALIAS"

start_relay
wait_tcp "$SNS" $TARGET 5202

# device_offload DEV CMD: 1 when the kernel may hand the TUN checksums (CMD
# 0x16, ETHTOOL_GTXCSUM) or segmentation work (0x1e, ETHTOOL_GTSO), else 0.
device_offload() {
    cx "$PY" - "$1" "$2" <<'EOF'
import array, fcntl, socket, struct, sys
value = array.array("I", [int(sys.argv[2], 0), 0])
addr, _ = value.buffer_info()
ifr = struct.pack("16sP", sys.argv[1].encode(), addr)
fcntl.ioctl(socket.socket(), 0x8946, ifr)  # SIOCETHTOOL
print(value[1])
EOF
}

ENGINE_PID=
# engine_mode plain|offloads|tso: a fresh engine with the offloads refused,
# the default ones, or those and the kernel's multi-segment packets too; the
# device must show it got what was asked.
engine_mode() {
    if [ -n "$ENGINE_PID" ]; then
        kill "$ENGINE_PID" 2>/dev/null || true
        wait "$ENGINE_PID" 2>/dev/null || true
    fi
    case $1 in
        plain) export LARKMOOR_TUN_OFFLOADS=0 ;;
        tso) export LARKMOOR_TUN_OFFLOADS=tso ;;
        *) unset LARKMOOR_TUN_OFFLOADS ;;
    esac
    start_engine "$WORK/engine-$1.log" "$ALIAS"
    local got=plain
    [ "$(device_offload orvex1 0x16)" = 1 ] && got=offloads
    [ "$(device_offload orvex1 0x1e)" = 1 ] && got=tso
    [ "$got" = "$1" ] || fail "engine runs $got, wanted $1"
    wait_tcp "$SNS" $TARGET 5202
}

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

RESULTS=$WORK/results.txt
: > "$RESULTS"
for round in $(seq "$REPEATS"); do
    for mode in $PATHS; do
        engine_mode $mode
        for reverse in "" "-R"; do
            direction=upload
            [ -n "$reverse" ] && direction=download
            for streams in 1 8; do
                veth_rate=0
                if [ $mode = plain ]; then
                    read -r _ veth_rate < <(iperf $SS_ADDR 5201 $streams "$reverse")
                fi
                start_syscall_count
                before=$(cpu_ticks "$ENGINE_PID")
                read -r tunnel_bytes tunnel_rate < <(iperf $TARGET 5202 $streams "$reverse")
                after=$(cpu_ticks "$ENGINE_PID")
                syscalls=$(stop_syscall_count)
                echo "$mode $direction $streams $veth_rate $tunnel_rate $tunnel_bytes $((after - before)) ${syscalls:-0}" \
                    >> "$RESULTS"
            done
        done
    done
    echo "round $round of $REPEATS done (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

"$PY" - "$RESULTS" "$(getconf CLK_TCK)" <<'EOF'
import statistics, sys
hz = int(sys.argv[2])
rows, veth = {}, {}
for line in open(sys.argv[1]):
    mode, d, n, v, rate, nbytes, ticks, calls = line.split()
    nbytes, ticks, calls = int(nbytes), int(ticks), int(calls)
    if mode == "plain":
        veth.setdefault((d, n), []).append(float(v))
    per_gib = (ticks / hz) / (nbytes / 2**30) if nbytes else float("nan")
    per_seg = calls / (nbytes / 1460) if calls and nbytes else float("nan")
    rows.setdefault((mode, d, n), []).append((float(rate), per_gib, per_seg))

def med(vals):
    return statistics.median(vals) if vals else float("nan")

modes = []
for (mode, _, _) in rows:
    if mode not in modes:
        modes.append(mode)

print("medians of %d rounds" % max(len(v) for v in rows.values()))
print("%-9s %-9s %-7s %11s %13s %6s %12s %14s" % ("path", "direction", "streams", "veth Mbit/s", "tunnel Mbit/s",
                                                "ratio", "engine s/GiB", "syscalls/1460B"))
summary = {}
for d in ("upload", "download"):
    for n in ("1", "8"):
        v = med(veth.get((d, n), []))
        for mode in modes:
            r = rows.get((mode, d, n), [])
            rate, cpu, seg = med([x[0] for x in r]), med([x[1] for x in r]), med([x[2] for x in r])
            summary[(mode, d, n)] = (rate, cpu)
            segs = "-" if seg != seg else "%.2f" % seg
            print("%-9s %-9s %-7s %11.1f %13.1f %6.3f %12.2f %14s" % (mode, d, n, v, rate, rate / v if v else 0, cpu,
                                                                    segs))
for mode in modes[1:]:
    print()
    print("%s / plain:" % mode)
    for d in ("upload", "download"):
        for n in ("1", "8"):
            (pr, pc), (orate, oc) = summary[("plain", d, n)], summary[(mode, d, n)]
            print("  %-8s %s stream(s): rate x%.2f, engine CPU per GiB x%.2f" %
                  (d, n, orate / pr if pr else 0, oc / pc if pc else 0))
EOF
