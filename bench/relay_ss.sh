#!/bin/bash
# One large transfer per method through larkmoor-relay and ss-server (both on
# 127.0.0.1): prints MB/s and each process's CPU seconds per GiB, read from
# /proc/PID/stat. The relay should spend no more CPU per byte than ss-server.
#
# usage: bench/relay_ss.sh [build/bin]   (env SIZE_MB, default 1024)
set -u

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
RELAY=$BIN/larkmoor-relay
SIZE_MB=${SIZE_MB:-1024}
BYTES=$((SIZE_MB * 1024 * 1024))
METHODS=${METHODS:-"aes-256-gcm chacha20-ietf-poly1305 aes-256-cfb"}
. "$(dirname "$0")/../tests/e2e/lib/relay.sh"
relay_init relay-ss

for tool in ss-server socat; do
  command -v $tool >/dev/null || { echo "$tool not installed"; exit 1; }
done
[ -x "$RELAY" ] || { echo "missing $RELAY"; exit 1; }

. "$(dirname "$0")/lib/process_cpu.sh"

printf '%-24s %10s %16s %16s\n' method "MB/s" "relay cpu s/GiB" "ss-server s/GiB"
for method in $METHODS; do
  ss_port=$(free_port)
  ss-server -s 127.0.0.1 -p "$ss_port" -k bench -m "$method" >"$WORK/ss.log" 2>&1 &
  ss_pid=$!
  PIDS+=($ss_pid)
  wait_port "$ss_port" || { echo "ss-server refused $method"; continue; }

  relay_start ss --type 6 --host 127.0.0.1 --port "$ss_port" --password bench --method "$method" \
    --protocol origin --obfs plain || { echo "relay did not start"; exit 1; }
  relay_pid=$RELAY_PID
  relay_port=$RELAY_PORT

  # The source sends BYTES zero bytes to one client and closes; it is
  # watched with ss(8) because a probe connection would be its one client.
  src_port=$(free_port)
  socat -b 65536 -u OPEN:/dev/zero,readbytes=$BYTES "TCP-LISTEN:$src_port,bind=127.0.0.1,reuseaddr" &
  src_pid=$!
  PIDS+=($src_pid)
  for _ in $(seq 50); do
    [ -n "$(ss -Hltn "sport = :$src_port")" ] && break
    sleep 0.1
  done

  r0=$(cpu_ticks $relay_pid)
  s0=$(cpu_ticks $ss_pid)
  t0=$(date +%s.%N)
  got=$(socat -b 65536 -u "SOCKS4A:127.0.0.1:127.0.0.1:$src_port,socksport=$relay_port" - | wc -c)
  t1=$(date +%s.%N)
  r1=$(cpu_ticks $relay_pid)
  s1=$(cpu_ticks $ss_pid)
  if [ "$got" != "$BYTES" ]; then
    echo "$method: received $got of $BYTES bytes"
  fi
  awk -v m="$method" -v b="$got" -v t0="$t0" -v t1="$t1" -v r="$((r1 - r0))" -v s="$((s1 - s0))" \
      -v hz="$TICKS" 'BEGIN {
        gib = b / 1073741824; if (gib == 0) gib = 1;
        printf "%-24s %10.1f %16.3f %16.3f\n", m, b / 1e6 / (t1 - t0), r / hz / gib, s / hz / gib }'
  kill "$relay_pid" "$ss_pid" "$src_pid" 2>/dev/null
  wait "$relay_pid" "$ss_pid" "$src_pid" 2>/dev/null
done
