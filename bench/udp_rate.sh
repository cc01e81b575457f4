#!/bin/bash
# One UDP flow of 512-byte datagrams through the tunnel (TUN ->
# larkmoor-engine --udpgw -> larkmoor-relay's udpgw loop -> ss-server -u ->
# target) at several offered rates, in both directions: iperf3 -u paces the
# datagrams and its receiver counts them. Prints, per rate, the medians over
# REPEATS runs of datagrams received per second and the loss.
#
#   client ns: TUN (alias "ORVEX 1", default route), engine, relay, iperf3 -c
#   server ns: ss-server -u on the veth 10.83.0.2, iperf3 -s on the target
#              198.51.100.91 (its lo)
#
# usage: bench/udp_rate.sh [build/bin]
#   env RATES (datagrams/s, default "5000 25000 50000"), SECONDS_PER_RUN
#   (default 5), REPEATS (default 3), COUNTERS=1 (also print where the
#   kernel dropped datagrams)
set -euo pipefail

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
DURATION=${SECONDS_PER_RUN:-5}
REPEATS=${REPEATS:-3}
RATES=${RATES:-5000 25000 50000}
SIZE=512
for f in "$ENGINE" "$RELAY" /usr/bin/iperf3 /usr/bin/ss-server; do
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

start_relay
start_engine "$WORK/engine.log" "$ALIAS" --udpgw 127.0.0.1:7300
wait_tcp "$SNS" $TARGET 5203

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
    for rate in $RATES; do
        for reverse in "" "-R"; do
            direction=upload
            [ -n "$reverse" ] && direction=download
            cx /usr/bin/iperf3 -c $TARGET -p 5203 -u -l $SIZE -b $((rate * SIZE * 8)) -t "$DURATION" $reverse ${SOCKET_BUFFER:+-w $SOCKET_BUFFER} -J \
                > "$WORK/run.json" || fail "iperf3 -u at $rate/s $reverse"
            "$PY" - "$WORK/run.json" "$rate" "$direction" >> "$RESULTS" <<'EOF'
import json, sys
s = json.load(open(sys.argv[1]))["end"]["sum"]
got = s["packets"] - s["lost_packets"]
print(sys.argv[2], sys.argv[3], "%.0f" % (got / s["seconds"]), "%.3f" % s["lost_percent"])
EOF
        done
    done
    echo "round $round of $REPEATS done (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done

"$PY" - "$RESULTS" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    rate, d, got, loss = line.split()
    rows.setdefault((int(rate), d), []).append((float(got), float(loss)))
print("%-10s %-9s %16s %8s" % ("offered/s", "direction", "received/s", "loss %"))
for (rate, d), r in sorted(rows.items()):
    print("%-10d %-9s %16.0f %8.2f" % (rate, d, statistics.median(x[0] for x in r),
                                       statistics.median(x[1] for x in r)))
EOF

if [ -n "${COUNTERS:-}" ]; then
    counters > "$WORK/counters.after"
    echo "drop counters over all runs:"
    paste -d' ' "$WORK/counters.before" "$WORK/counters.after" |
        awk '{d = $NF - $3; if (d) print "  " $1, $2, d}'
fi
