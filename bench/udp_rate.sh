#!/bin/bash
# One UDP flow of 512-byte datagrams through the tunnel (TUN ->
# larkmoor-engine --udpgw -> larkmoor-relay's udpgw loop -> ss-server -u ->
# target) at several offered rates, in both directions: iperf3 -u paces the
# datagrams and its receiver counts them. Prints, per rate and direction,
# the medians over REPEATS runs of: datagrams received per second at the far
# end; the loss there (iperf3's count, wherever in the path a datagram went
# missing); the datagrams the relay's own UDP sockets dropped for want of
# room (so a loss outside the relay shows as such); the relay's CPU and its
# threads' context switches (wake-ups) per datagram received (from
# /proc/PID/stat and /proc/PID/task/*/status); and the 1-minute load average
# at the end of the runs, since on a busy machine every figure moves. Today's
# relay (OLD_BIN, main's build) and this build's run in turn in every round,
# each with a fresh engine, so the two are compared under the same load;
# OLD_BIN= runs this build's alone.
#
#   client ns: TUN (alias "ORVEX 1", default route), engine, relay, iperf3 -c
#   server ns: ss-server -u on the veth 10.83.0.2, iperf3 -s on the target
#              198.51.100.91 (its lo)
#
# usage: bench/udp_rate.sh [build/bin]
#   env RATES (datagrams/s, default "5000 25000 50000"), SECONDS_PER_RUN
#   (default 5), REPEATS (default 3), COUNTERS=1 (also print where the
#   kernel dropped datagrams), OLD_BIN (default /work/main/build/bin)
set -euo pipefail

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
OLD_BIN=${OLD_BIN-/work/main/build/bin}
DURATION=${SECONDS_PER_RUN:-5}
REPEATS=${REPEATS:-3}
RATES=${RATES:-5000 25000 50000}
SIZE=512
for f in "$ENGINE" "$RELAY" ${OLD_BIN:+"$OLD_BIN/larkmoor-relay"} /usr/bin/iperf3 /usr/bin/ss-server; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done

. "$(dirname "$0")/../tests/e2e/lib/tunnel.sh"
TARGET=198.51.100.91
ALIAS="ORVEX 1"

tunnel_init ub 10.83.0 $TARGET
trap 'exit 130' INT TERM

start_ss_node aes-256-gcm udp-bench-secret -u
bg_in "$SNS" "$WORK/iperf.log" /usr/bin/iperf3 -s -B $TARGET -p 5203

add_tun_default orvex2 "$ALIAS"
wait_tcp "$SNS" $TARGET 5203
NEW_RELAY=$RELAY
. "$(dirname "$0")/lib/process_cpu.sh"

# Context switches of all the relay's threads so far.
switches() {
    cat /proc/"$1"/task/*/status 2>/dev/null |
        awk '/^(non)?voluntary_ctxt_switches:/ {n += $2} END {print n + 0}'
}

# Datagrams dropped so far by the relay's own UDP sockets (full receive
# buffers): the drops column of its namespace's UDP table, for the sockets
# the relay holds.
relay_drops() {
    local inodes
    inodes=$(ls -l /proc/"$1"/fd 2>/dev/null | sed -n 's/.*socket:\[\([0-9]*\)\]$/\1/p' | paste -sd' ')
    awk -v inodes=" $inodes " 'NR > 1 && index(inodes, " " $10 " ") {n += $NF} END {print n + 0}' \
        /proc/"$1"/net/udp /proc/"$1"/net/udp6 2>/dev/null
}

# use_relay old|new: the relay of that build with a fresh engine in front.
use_relay() {
    if [ -n "${ENGINE_PID:-}" ]; then
        kill "$ENGINE_PID" "$RELAY_PID" 2>/dev/null
        wait "$ENGINE_PID" "$RELAY_PID" 2>/dev/null
    fi
    if [ "$1" = old ]; then RELAY=$OLD_BIN/larkmoor-relay; else RELAY=$NEW_RELAY; fi
    : > "$WORK/relay.log"
    start_relay
    RELAY_PID=$LAST_PID
    start_engine "$WORK/engine.log" "$ALIAS" --udpgw 127.0.0.1:7300
}
BUILDS="old new"
[ -z "$OLD_BIN" ] && BUILDS=new

# Where datagrams were dropped: the kernel's UDP receive-buffer and
# memory-pressure counters in each namespace and the TUN device's drops,
# taken before and after all runs.
counters() {
    for ns in "$CNS" "$SNS"; do
        ip netns exec "$ns" nstat -az UdpRcvbufErrors UdpSndbufErrors UdpInErrors TcpExtTCPBacklogDrop \
            TcpExtTCPRcvQDrop 2>/dev/null | awk -v ns="${ns%-*}" 'NR > 1 && $1 !~ /^#/ {print ns, $1, $2}'
    done
    cx cat /sys/class/net/orvex2/statistics/rx_dropped /sys/class/net/orvex2/statistics/tx_dropped |
        paste -sd' ' | awk '{print "tun rx_dropped", $1; print "tun tx_dropped", $2}'
}
[ -n "${COUNTERS:-}" ] && counters > "$WORK/counters.before"

RESULTS=$WORK/results.txt
: > "$RESULTS"
for round in $(seq "$REPEATS"); do
  for build in $BUILDS; do
    use_relay $build
    for rate in $RATES; do
        for reverse in "" "-R"; do
            direction=upload
            [ -n "$reverse" ] && direction=download
            c0=$(cpu_ticks "$RELAY_PID")
            s0=$(switches "$RELAY_PID")
            d0=$(relay_drops "$RELAY_PID")
            cx /usr/bin/iperf3 -c $TARGET -p 5203 -u -l $SIZE -b $((rate * SIZE * 8)) -t "$DURATION" $reverse ${SOCKET_BUFFER:+-w $SOCKET_BUFFER} -J \
                > "$WORK/run.json" || fail "iperf3 -u at $rate/s $reverse ($build relay)"
            c1=$(cpu_ticks "$RELAY_PID")
            s1=$(switches "$RELAY_PID")
            d1=$(relay_drops "$RELAY_PID")
            load=$(cut -d' ' -f1 /proc/loadavg)
            "$PY" - "$WORK/run.json" "$rate" "$direction" "$build" $((c1 - c0)) "$TICKS" $((s1 - s0)) \
                $((d1 - d0)) "$load" >> "$RESULTS" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))["end"]["sum"]
got = s["packets"] - s["lost_packets"]
cpu_us = int(sys.argv[5]) / float(sys.argv[6]) / max(got, 1) * 1e6
print(sys.argv[4], sys.argv[2], sys.argv[3], "%.0f" % (got / s["seconds"]), "%.3f" % s["lost_percent"],
      "%.2f" % cpu_us, "%.3f" % (int(sys.argv[7]) / max(got, 1)), sys.argv[8], sys.argv[9])
EOF
        done
    done
  done
  echo "round $round of $REPEATS done (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

"$PY" - "$RESULTS" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    build, rate, d, *figures = line.split()
    rows.setdefault((int(rate), d, build), []).append([float(x) for x in figures])
print("%-10s %-9s %-6s %11s %7s %12s %17s %17s %5s" % ("offered/s", "direction", "relay", "received/s",
      "loss %", "relay drops", "relay CPU us/dgr", "relay ctxsw/dgr", "load"))
med = {}
for (rate, d, build), r in sorted(rows.items(), key=lambda kv: (kv[0][0], kv[0][1], kv[0][2] != "old")):
    med[(rate, d, build)] = m = [statistics.median(x[i] for x in r) for i in range(6)]
    print("%-10d %-9s %-6s %11.0f %7.2f %12.0f %17.2f %17.3f %5.1f" % (rate, d, build, m[0], m[1], m[4],
                                                                     m[2], m[3], m[5]))
for (rate, d, build), m in sorted(med.items()):
    if build == "new" and (rate, d, "old") in med and med[(rate, d, "old")][2] > 0:
        print("%d/s %s: relay CPU per datagram new/old %.2f" % (rate, d, m[2] / med[(rate, d, "old")][2]))
EOF

if [ -n "${COUNTERS:-}" ]; then
    counters > "$WORK/counters.after"
    echo "drop counters over all runs:"
    paste -d' ' "$WORK/counters.before" "$WORK/counters.after" |
        awk '{d = $NF - $3; if (d) print "  " $1, $2, d}'
fi
