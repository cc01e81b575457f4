#!/bin/bash
# Short connections through the relay: connections per second and CPU per
# connection of today's relay (OLD_BIN, main's build) and of this build's,
# side by side in one run, beside the same connections made directly. Each
# connection goes client -> relay (SOCKS5) -> ss-server -> target, which
# sends one byte and closes; the client counts a connection once it read the
# byte and the close. CPU is read from /proc/PID/stat of the relay and of
# ss-server over each run. Paths are run interleaved (direct, old, new) in
# every round, with 1 and 32 client threads; the medians of the rounds are
# printed, with the load average seen.
#
# The whole run is in a network namespace of its own (its loopback, a wide
# local port range and TIME-WAIT reuse), so nothing of the host changes.
#
# usage: bench/relay_conns.sh [build/bin]
#   env OLD_BIN (default /work/main/build/bin), SECONDS_PER_RUN (default 3),
#   REPEATS (default 3), CLIENTS (default "1 32"), METHOD (aes-256-gcm),
#   SS_PROCS (ss-server processes sharing its port, default 4; CPU is their sum),
#   PIN_CPUS (a taskset list: every process of the run on those CPUs only; with
#   one CPU no wake-up crosses CPUs, which shows what is left of the relay's
#   cost when only the work per connection counts)
set -u

if [ -z "${LK_CONNS_IN_NS:-}" ]; then
  if [ -n "${PIN_CPUS:-}" ]; then
    LK_CONNS_IN_NS=1 exec taskset -c "$PIN_CPUS" unshare -n "$0" "$@"
  fi
  LK_CONNS_IN_NS=1 exec unshare -n "$0" "$@"
fi
ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" net.ipv4.tcp_tw_reuse=1

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
OLD_BIN=${OLD_BIN:-/work/main/build/bin}
DURATION=${SECONDS_PER_RUN:-3}
REPEATS=${REPEATS:-3}
CLIENT_COUNTS=${CLIENTS:-1 32}
METHOD=${METHOD:-aes-256-gcm}
SS_PROCS=${SS_PROCS:-4}
. "$(dirname "$0")/../tests/e2e/lib/relay.sh"
relay_init relay-conns

for f in "$BIN/larkmoor-relay" "$OLD_BIN/larkmoor-relay"; do [ -x "$f" ] || { echo "missing $f"; exit 1; }; done
command -v ss-server > /dev/null || { echo "ss-server not installed"; exit 1; }
cc -O2 -pthread -o "$WORK/conn_load" "$(dirname "$0")/conn_load.c" || exit 1

. "$(dirname "$0")/lib/process_cpu.sh"

ss_ticks() {
  local total=0 pid
  for pid in "${SS_PIDS[@]}"; do total=$((total + $(cpu_ticks "$pid"))); done
  echo $total
}

TARGET_PORT=$(free_port)
"$WORK/conn_load" serve "$TARGET_PORT" &
PIDS+=($!)
wait_port "$TARGET_PORT" $! || { echo "target did not start"; exit 1; }

# ss-server serves on one thread: with many clients one process becomes the
# limit of every path through it, so SS_PROCS of them share the port.
SS_PORT=$(free_port)
SS_PIDS=()
for i in $(seq "$SS_PROCS"); do
  ss-server -s 127.0.0.1 -p "$SS_PORT" -k bench -m "$METHOD" --reuse-port > "$WORK/ss.$i.log" 2>&1 &
  SS_PIDS+=($!)
  PIDS+=($!)
done
wait_port "$SS_PORT" "${SS_PIDS[0]}" || { echo "ss-server did not start"; exit 1; }

declare -A RELAY_PIDS RELAY_PORTS
for which in old new; do
  if [ $which = old ]; then RELAY=$OLD_BIN/larkmoor-relay; else RELAY=$BIN/larkmoor-relay; fi
  relay_start $which --type 6 --host 127.0.0.1 --port "$SS_PORT" --password bench --method "$METHOD" \
    --protocol origin --obfs plain || { echo "$which relay did not start"; exit 1; }
  RELAY_PIDS[$which]=$RELAY_PID
  RELAY_PORTS[$which]=$RELAY_PORT
done

# run PATH CLIENTS: one timed run; appends "path clients conns/s relay-us ss-us".
RESULTS=$WORK/results.txt
: > "$RESULTS"
run() {
  local path=$1 clients=$2 out r0 s0 r1 s1 conns failed relay_pid=0
  if [ "$path" = direct ]; then
    r0=0; s0=0
    out=$("$WORK/conn_load" direct "$TARGET_PORT" 0 "$clients" "$DURATION")
    r1=0; s1=0
  else
    relay_pid=${RELAY_PIDS[$path]}
    r0=$(cpu_ticks "$relay_pid"); s0=$(ss_ticks)
    out=$("$WORK/conn_load" socks5 "${RELAY_PORTS[$path]}" "$TARGET_PORT" "$clients" "$DURATION")
    r1=$(cpu_ticks "$relay_pid"); s1=$(ss_ticks)
  fi
  read -r conns failed <<< "$out"
  [ "${failed:-0}" != 0 ] && echo "$path, $clients clients: $failed connections failed" >&2
  awk -v p="$path" -v c="$clients" -v n="$conns" -v d="$DURATION" -v r=$((r1 - r0)) -v s=$((s1 - s0)) \
      -v hz="$TICKS" 'BEGIN { if (n == 0) n = 1;
        printf "%s %d %.0f %.1f %.1f\n", p, c, n / d, r / hz / n * 1e6, s / hz / n * 1e6 }' >> "$RESULTS"
}

LOADS=()
for round in $(seq "$REPEATS"); do
  for clients in $CLIENT_COUNTS; do
    for path in direct old new; do run $path "$clients"; sleep 1; done
  done
  LOADS+=("$(cut -d' ' -f1-3 /proc/loadavg)")
  echo "round $round of $REPEATS done (load average ${LOADS[-1]})" >&2
done

"$PY" - "$RESULTS" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    path, clients, rate, relay_us, ss_us = line.split()
    rows.setdefault((int(clients), path), []).append((float(rate), float(relay_us), float(ss_us)))
med = {k: tuple(statistics.median(x[i] for x in v) for i in range(3)) for k, v in rows.items()}
names = {"direct": "direct", "old": "relay (today's)", "new": "relay (this build)"}
print("%-8s %-20s %12s %16s %16s" % ("clients", "path", "conns/s", "relay us/conn", "ss-server us/conn"))
for clients in sorted({c for c, _ in med}):
    for path in ("direct", "old", "new"):
        if (clients, path) not in med: continue
        rate, r, s = med[(clients, path)]
        if path == "direct":
            print("%-8d %-20s %12.0f %16s %16s" % (clients, names[path], rate, "-", "-"))
        else:
            print("%-8d %-20s %12.0f %16.1f %16.1f" % (clients, names[path], rate, r, s))
    old, new, direct = med[(clients, "old")], med[(clients, "new")], med[(clients, "direct")]
    print("%-8d new/old conns/s x%.2f (want >= 2), new/direct x%.2f, new relay CPU / ss-server CPU %.2f (want <= 1)"
          % (clients, new[0] / old[0], new[0] / direct[0], new[1] / new[2] if new[2] else float("nan")))
EOF
echo "load average after each round: ${LOADS[*]}"
