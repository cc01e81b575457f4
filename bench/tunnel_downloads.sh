#!/bin/bash
# Many parallel large downloads through the tunnel while the CPU is loaded:
# curl -> TUN -> larkmoor-engine -> larkmoor-relay -> ss-server -> nginx.
# Counts the downloads that were cut (curl failed or got fewer bytes than
# the file has); a tunnel must cut none, however busy the machine is. Each
# round then makes the same downloads through the relay's SOCKS port alone,
# under the same load, and both report every download's time to its first
# byte and the slowest one: what the tunnel adds to the relay.
#
# A download that was cut or whose first byte came late is printed with what
# each place on its path counted during its phase, so that a lost SYN or
# request can be placed: the TUN's drops (its two queues and its qdisc), the
# kernel's SYN and data retransmissions and listen-queue drops in each
# namespace, and the engine's own refusals (larkmoor-engine prints them on
# SIGUSR1). One line per round sums it up; the table is printed at the end.
#
#   client ns: TUN (alias "ORVEX 1", default route), engine, relay, curl
#   server ns: ss-server on the veth 10.84.0.2, nginx on the target
#              198.51.100.94 (its lo), which only the tunnel reaches
#
# usage: bench/tunnel_downloads.sh [build/bin]
#   env DOWNLOADS (default 40), SIZE_MB (default 32), RUNS (default 1),
#   LOAD (busy loops, default 3 per CPU used), CPUS (a taskset list that
#   everything, the busy loops too, is pinned to; default every CPU),
#   MAX_TIME (seconds a download may take, default 600), LATE (a first byte
#   later than this many seconds is reported, default 3), LOGS_TO (a folder
#   that receives the engine's, relay's and node's logs and the per-round
#   table at the end, and, when tcpdump is there, the SYN/FIN/RST capture of
#   the TUN and of the relay's port)
# Exit status 1 when any download was cut, through the tunnel or the relay.
set -euo pipefail

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
DOWNLOADS=${DOWNLOADS:-40}
SIZE_MB=${SIZE_MB:-32}
RUNS=${RUNS:-1}
MAX_TIME=${MAX_TIME:-600}
LATE=${LATE:-3}
CPUS=${CPUS:-}
for f in "$ENGINE" "$RELAY" /usr/bin/ss-server /usr/sbin/nginx /usr/bin/curl /usr/bin/taskset /usr/bin/nstat /usr/sbin/tc; do
    [ -x "$f" ] || { echo "missing $f" >&2; exit 1; }
done
# Everything started from here on inherits the pinning.
if [ -n "$CPUS" ] && [ -z "${LK_TD_PINNED:-}" ]; then
    LK_TD_PINNED=1 exec /usr/bin/taskset -c "$CPUS" bash "$0" "$@"
fi
LOAD=${LOAD:-$((3 * $(nproc)))}

. "$(dirname "$0")/../tests/e2e/lib/tunnel.sh"
. "$(dirname "$0")/lib/nginx_static.sh"
. "$(dirname "$0")/lib/engine_counts.sh"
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
ENGINE_LOG=$WORK/engine.log
wait_tcp "$CNS" $TARGET 80

# Connection set-up and ends only (a few packets per download): where a SYN
# went unanswered, on the TUN and towards the relay, without the data.
CAPTURES=()
if [ -n "${LOGS_TO:-}" ] && [ -x /usr/bin/tcpdump ]; then
    flags='tcp[tcpflags] & (tcp-syn|tcp-fin|tcp-rst) != 0'
    bg_in "$CNS" "$WORK/tcpdump-tun.log" /usr/bin/tcpdump -i orvex1 -n -s 96 -U -w "$WORK/tun.pcap" "$flags"
    CAPTURES+=("$LAST_PID")
    bg_in "$CNS" "$WORK/tcpdump-lo.log" /usr/bin/tcpdump -i lo -n -s 96 -U -w "$WORK/relay.pcap" \
        "tcp port $RELAY_PORT and ($flags)"
    CAPTURES+=("$LAST_PID")
    sleep 1
fi

# counters FILE: "name value" of everything that can drop or retransmit on
# the path. c./s.: the client's and the server's namespace (the client's
# holds curl, the engine's connects to the relay and the relay's to the
# node); tun.: the TUN (tx: kernel to engine, rx: engine to kernel); e.: the
# engine's own counts, which it prints on SIGUSR1.
counters() {
    local out=$1 stat='^(TcpExtTCPSynRetrans|TcpRetransSegs|TcpExtTCPTimeouts|TcpExtListenOverflows|TcpExtListenDrops|TcpAttemptFails|TcpEstabResets|TcpExtTCPAbortOnTimeout|TcpExtTCPRcvQDrop|TcpExtTCPBacklogDrop|TcpExtTCPSpuriousRTOs|TcpExtTCPDSACKRecv)$'
    # One process per namespace: on a loaded machine every start counts.
    {
        cx sh -c 'nstat -saz; cd /sys/class/net/orvex1/statistics &&
            grep -H . tx_dropped tx_fifo_errors tx_errors rx_dropped rx_over_errors rx_fifo_errors rx_errors;
            tc -s qdisc show dev orvex1' 2>/dev/null |
            awk -v re="$stat" '$1 ~ re { print "c." $1, $2 }
                /^[rt]x_[a-z_]+:[0-9]+$/ { split($1, kv, ":"); print "tun." kv[1], kv[2] }
                /dropped/ { gsub(/[(),]/, ""); for (i = 1; i < NF; i++) if ($i == "dropped") d += $(i + 1) }
                END { print "tun.qdisc_dropped", d + 0 }'
        sx nstat -saz 2>/dev/null | awk -v re="$stat" '$1 ~ re { print "s." $1, $2 }'
    } > "$out"
    # A dead engine ends the run here, said, rather than with a table of
    # counts that are not this phase's.
    engine_counts "$out" || exit 1
}

# counters_delta BEFORE AFTER: "name delta" of every counter that moved.
counters_delta() {
    awk 'NR == FNR { a[$1] = $2; next } $2 - a[$1] != 0 { print $1, $2 - a[$1] }' "$1" "$2"
}

# counter_sum DELTA NAME...: the sum of the named counters in a delta file.
counter_sum() {
    local file=$1
    shift
    awk -v names=" $* " 'index(names, " " $1 " ") { s += $2 } END { print s + 0 }' "$file"
}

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
# CUT to the number cut, LATE_COUNT to those whose first byte came late,
# SLOWEST to the slowest first byte and DELTA to the file of what the
# counters counted meanwhile.
downloads() {
    local run=$1 name=$2
    shift 2
    local curls=() i t0 t1 status size seconds first connect firsts_line
    CUT=0
    LATE_COUNT=0
    SLOWEST=0
    DELTA=$WORK/delta.$run.${name// /-}
    rm -f "$WORK"/curl.*
    counters "$WORK/before"
    t0=$(date +%s.%N)
    for i in $(seq "$DOWNLOADS"); do
        # Each curl writes "exit size seconds first-byte connect" when it ends.
        (
            set +e
            out=$(cx /usr/bin/curl "$@" -sS -o /dev/null --max-time "$MAX_TIME" \
                -w '%{size_download} %{time_total} %{time_starttransfer} %{time_connect}' "http://$TARGET/big" \
                2> "$WORK/curl.$i.err")
            echo "$? $out" > "$WORK/curl.$i"
        ) &
        curls+=($!)
    done
    for i in "${curls[@]}"; do wait "$i" || true; done
    t1=$(date +%s.%N)
    counters "$WORK/after"
    counters_delta "$WORK/before" "$WORK/after" > "$DELTA"
    # A download without a result file has none of the previous one's; one
    # awk sorts them all.
    for i in $(seq "$DOWNLOADS"); do
        status= size= seconds= first= connect=
        read -r status size seconds first connect < "$WORK/curl.$i" 2> /dev/null || true
        echo "$i ${status:-?} ${size:-0} ${seconds:-?} ${first:-?} ${connect:-?}"
    done > "$WORK/results"
    awk -v bytes="$BYTES" -v late="$LATE" -v run="$run" -v name="$name" -v work="$WORK" '
        { firsts = firsts " " ($3 == 0 ? "-" : $5) }
        $3 != 0 && $5 > slowest { slowest = $5 }
        { what = "" }
        $2 != 0 || $3 != bytes { cut++; what = "cut" }
        what == "" && $5 > late { lates++; what = "late" }
        what != "" {
            err = ""
            getline err < (work "/curl." $1 ".err")
            printf "  run %d %s download %d %s: curl exit %s, %s of %s bytes after %s s, connected at %s s, first byte %s %s\n",
                run, name, $1, what, $2, $3, bytes, $4, $6, ($3 == 0 ? "-" : $5), substr(err, 1, 200) > "/dev/stderr"
        }
        END { printf "%d %d %s\n%s\n", cut, lates, slowest + 0, firsts }' "$WORK/results" \
        2> "$WORK/reports" > "$WORK/summary"
    { read -r CUT LATE_COUNT SLOWEST; read -r firsts_line; } < "$WORK/summary"
    awk -v r="$run" -v name="$name" -v c="$CUT" -v l="$LATE_COUNT" -v n="$DOWNLOADS" -v t0="$t0" -v t1="$t1" \
        -v s="$SLOWEST" 'BEGIN { printf "run %d %s: %d of %d cut, %d late, %.1f s, slowest first byte %.3f s\n",
            r, name, c, n, l, t1 - t0, s }'
    echo "  first bytes (s):$firsts_line"
    if [ -s "$WORK/reports" ]; then
        cat "$WORK/reports"
        echo "  counted meanwhile: $(tr '\n' ' ' < "$DELTA")"
    fi
}

# The round's line of the table, from the tunnel's phase: what the tunnel's
# downloads lost and who could have lost it.
table_row() {
    local run=$1 tcut=$2 tlate=$3 tslow=$4 rcut=$5 rslow=$6 d=$7
    local syn data tun engine listen
    syn=$(counter_sum "$d" c.TcpExtTCPSynRetrans)
    data=$(($(counter_sum "$d" c.TcpRetransSegs) - syn))
    tun=$(counter_sum "$d" tun.tx_dropped tun.rx_dropped tun.tx_fifo_errors tun.rx_over_errors tun.rx_fifo_errors \
        tun.qdisc_dropped)
    engine=$(counter_sum "$d" e.syn_refused e.handshake_gave_up e.rexmit_gave_up e.accept_refused e.socks_failed \
        e.device_dropped e.device_write_failed)
    listen=$(counter_sum "$d" c.TcpExtListenOverflows c.TcpExtListenDrops s.TcpExtListenOverflows s.TcpExtListenDrops)
    printf '%5s %5s %5s %9s %5s %9s %6s %6s %6s %7s %7s  %s\n' "$run" "$tcut" "$tlate" "$tslow" "$rcut" "$rslow" \
        "$syn" "$data" "$tun" "$listen" "$engine" "$(grep '^e\.' "$d" | tr '\n' ' ')"
}

echo "downloads: $DOWNLOADS x $SIZE_MB MiB, busy loops: $LOAD on ${CPUS:-every CPU} ($(nproc)), runs: $RUNS"
tunnel_cut=0
relay_cut=0
tunnel_late=0
TABLE=$WORK/table
printf '%5s %5s %5s %9s %5s %9s %6s %6s %6s %7s %7s  %s\n' round cut late first-s relay relay-s syn-rx data-rx \
    tun-dr listen engine engine-counts-moved > "$TABLE"
for run in $(seq "$RUNS"); do
    load_start
    downloads "$run" tunnel
    tunnel_cut=$((tunnel_cut + CUT))
    tunnel_late=$((tunnel_late + LATE_COUNT))
    t_cut=$CUT t_late=$LATE_COUNT t_slow=$SLOWEST t_delta=$DELTA
    downloads "$run" "relay alone" --socks5 "127.0.0.1:$RELAY_PORT"
    relay_cut=$((relay_cut + CUT))
    load_stop
    table_row "$run" "$t_cut" "$t_late" "$t_slow" "$CUT" "$SLOWEST" "$t_delta" | tee -a "$TABLE"
done
echo "cut: $tunnel_cut of $((DOWNLOADS * RUNS)) through the tunnel ($tunnel_late late), $relay_cut through the relay alone"
echo "per round, the tunnel's phase (syn-rx, data-rx: the client namespace's SYN and other retransmissions;"
echo "tun-dr: the TUN's drops; listen: listen-queue drops in both namespaces; engine: the engine's refusals):"
cat "$TABLE"
if [ -n "${LOGS_TO:-}" ]; then
    for p in "${CAPTURES[@]}"; do kill -INT "$p" 2>/dev/null || true; done
    for p in "${CAPTURES[@]}"; do wait "$p" 2>/dev/null || true; done
    mkdir -p "$LOGS_TO"
    cp "$WORK"/*.log "$TABLE" "$LOGS_TO"/
    cp "$WORK"/*.pcap "$LOGS_TO"/ 2>/dev/null || true
fi
[ "$((tunnel_cut + relay_cut))" = 0 ]
