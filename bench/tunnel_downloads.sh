#!/bin/bash
# Many parallel large downloads through the tunnel while the CPU is loaded:
# curl -> TUN -> larkmoor-engine -> larkmoor-relay -> ss-server -> nginx.
# Counts the downloads that were cut (curl failed or got fewer bytes than
# the file has); a tunnel must cut none, however busy the machine is. Each
# round then makes the same downloads through the relay's SOCKS port alone,
# under the same load, and both report every download's time to its first
# byte and the slowest one: what the tunnel adds to the relay.
#
#   client ns: TUN (alias "ORVEX 1", default route), engine, relay, curl
#   server ns: ss-server on the veth 10.84.0.2, nginx on the target
#              198.51.100.94 (its lo), which only the tunnel reaches
#
# usage: bench/tunnel_downloads.sh [build/bin]
#   env DOWNLOADS (default 40), SIZE_MB (default 32), RUNS (default 1),
#   LOAD (busy loops, default 3 per CPU used), CPUS (a taskset list that
#   everything, the busy loops too, is pinned to; default every CPU),
#   MAX_TIME (seconds a download may take, default 600), LOGS_TO (a folder
#   that receives the engine's, relay's and node's logs at the end)
# Exit status 1 when any download was cut, through the tunnel or the relay.
set -euo pipefail

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
DOWNLOADS=${DOWNLOADS:-40}
SIZE_MB=${SIZE_MB:-32}
RUNS=${RUNS:-1}
MAX_TIME=${MAX_TIME:-600}
CPUS=${CPUS:-}
for f in "$ENGINE" "$RELAY" /usr/bin/ss-server /usr/sbin/nginx /usr/bin/curl /usr/bin/taskset; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
# Everything started from here on inherits the pinning.
if [ -n "$CPUS" ] && [ -z "${LK_TD_PINNED:-}" ]; then
    LK_TD_PINNED=1 exec /usr/bin/taskset -c "$CPUS" bash "$0" "$@"
fi
LOAD=${LOAD:-$((3 * $(nproc)))}

. "$(dirname "$0")/../tests/e2e/lib/tunnel.sh"
. "$(dirname "$0")/lib/nginx_static.sh"
TARGET=198.51.100.94
ALIAS="ORVEX 1"
BYTES=$((SIZE_MB * 1024 * 1024))

tunnel_init td 10.84.0 $TARGET
trap 'exit 130' INT TERM

nginx_static_conf "$WORK" "$TARGET:80" 2
head -c "$BYTES" /dev/urandom > "$WORK/www/big"
chmod a+r "$WORK/www/big"
bg_in "$SNS" "$WORK/nginx.log" /usr/sbin/nginx -c "$WORK/nginx.conf" -p "$WORK/nginx"
start_ss_node aes-256-gcm tunnel-downloads-secret
wait_tcp "$SNS" $TARGET 80
add_tun_default orvex1 "$ALIAS"
start_relay
start_engine "$WORK/engine.log" "$ALIAS"
wait_tcp "$CNS" $TARGET 80

LOAD_PIDS=()
load_start() {
    for _ in $(seq "$LOAD"); do
        /usr/bin/yes > /dev/null &
        LOAD_PIDS+=($!)
        PIDS+=($!)
    done
}
load_stop() {
    for p in "${LOAD_PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${LOAD_PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    LOAD_PIDS=()
}

# downloads RUN NAME [curl options]: the DOWNLOADS downloads at once; sets
# CUT to the number cut.
downloads() {
    local run=$1 name=$2
    shift 2
    local curls=() i t0 t1 status size seconds first firsts=() slowest=0
    CUT=0
    rm -f "$WORK"/curl.*
    t0=$(date +%s.%N)
    for i in $(seq "$DOWNLOADS"); do
        # Each curl writes "exit size seconds first-byte-seconds" when it ends.
        (
            set +e
            out=$(cx /usr/bin/curl "$@" -sS -o /dev/null --max-time "$MAX_TIME" \
                -w '%{size_download} %{time_total} %{time_starttransfer}' "http://$TARGET/big" \
                2> "$WORK/curl.$i.err")
            echo "$? $out" > "$WORK/curl.$i"
        ) &
        curls+=($!)
    done
    for i in "${curls[@]}"; do wait "$i" || true; done
    t1=$(date +%s.%N)
    for i in $(seq "$DOWNLOADS"); do
        # A download without a result file has none of the previous one's.
        status= size= seconds= first=
        read -r status size seconds first < "$WORK/curl.$i" 2> /dev/null || true
        if [ "${size:-0}" = 0 ]; then
            firsts+=(-)  # no byte came
        else
            firsts+=("$first")
            slowest=$(awk -v a="$slowest" -v b="$first" 'BEGIN { print (b > a ? b : a) }')
        fi
        if [ "${status:-1}" != 0 ] || [ "${size:-0}" != "$BYTES" ]; then
            CUT=$((CUT + 1))
            echo "  run $run $name download $i: curl exit ${status:-?}, ${size:-0} of $BYTES bytes after" \
                "${seconds:-?} s, first byte ${firsts[-1]}" "$(head -c 200 "$WORK/curl.$i.err")"
        fi
    done
    awk -v r="$run" -v name="$name" -v c="$CUT" -v n="$DOWNLOADS" -v t0="$t0" -v t1="$t1" -v s="$slowest" \
        'BEGIN { printf "run %d %s: %d of %d cut, %.1f s, slowest first byte %.3f s\n", r, name, c, n, t1 - t0, s }'
    echo "  first bytes (s): ${firsts[*]}"
}

echo "downloads: $DOWNLOADS x $SIZE_MB MiB, busy loops: $LOAD on ${CPUS:-every CPU} ($(nproc)), runs: $RUNS"
tunnel_cut=0
relay_cut=0
for run in $(seq "$RUNS"); do
    load_start
    downloads "$run" tunnel
    tunnel_cut=$((tunnel_cut + CUT))
    downloads "$run" "relay alone" --socks5 "127.0.0.1:$RELAY_PORT"
    relay_cut=$((relay_cut + CUT))
    load_stop
done
echo "cut: $tunnel_cut of $((DOWNLOADS * RUNS)) through the tunnel, $relay_cut through the relay alone"
# Where frames were lost: the TUN's counters (TX: kernel to engine, RX:
# engine to kernel) and what the downloads' TCP saw in the client namespace.
cx ip -s link show orvex1 | awk '/RX:|TX:/ { dir = $1; getline; print "  tun " dir, "packets " $2, "dropped " $4 }'
cx nstat -saz 2>/dev/null | awk '$1 ~ /^(TcpRetransSegs|TcpExtTCPToZeroWindowAdv|TcpExtTCPFromZeroWindowAdv|TcpExtTCPRcvQDrop|TcpExtTCPZeroWindowDrop|TcpExtTCPOFOQueue|TcpExtTCPBacklogDrop|TcpExtTCPRcvCollapsed|TcpExtPruneCalled)$/ { print "  " $1, $2 }'
if [ -n "${LOGS_TO:-}" ]; then
    mkdir -p "$LOGS_TO"
    cp "$WORK"/*.log "$LOGS_TO"/
fi
[ "$((tunnel_cut + relay_cut))" = 0 ]
