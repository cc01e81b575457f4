#!/bin/bash
# The HTTP proxy front's cost: one large download and many small requests
# (a new connection each) through the front (curl -x), against the same
# through the relay directly (curl --socks5-hostname). The relay's node is
# microsocks, the target nginx, all on 127.0.0.1. The front should keep at
# least 0.8 of the direct MB/s and 0.5 of the direct requests/s.
#
# Then many clients at once (CLIENTS threads of bench/conn_load.c, each
# making one small request per connection) through the front and through a
# peer HTTP proxy, Debian's tinyproxy, whose upstream is the same relay:
# requests/s and CPU per request of each path (the front lives in the
# relay's process, so its path counts that process; tinyproxy's counts
# tinyproxy and the relay), interleaved over REPEATS rounds, medians. The
# front should serve at least tinyproxy's requests/s.
#
# usage: bench/http_front.sh [build/bin]   (env SIZE_MB, default 512; REQUESTS, default 500;
#   CLIENTS, default 100; SECONDS_PER_RUN, default 3; REPEATS, default 3)
set -u

# Its own network namespace: a loopback with a wide local port range and
# TIME-WAIT reuse for the many short connections, and nothing of the host's.
if [ -z "${LK_FRONT_IN_NS:-}" ]; then
  LK_FRONT_IN_NS=1 exec unshare -n bash "$0" "$@"
fi
ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="1024 65000" net.ipv4.tcp_tw_reuse=1

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
RELAY=$BIN/larkmoor-relay
SIZE_MB=${SIZE_MB:-512}
REQUESTS=${REQUESTS:-500}
. "$(dirname "$0")/../tests/e2e/lib/relay.sh"
. "$(dirname "$0")/lib/nginx_static.sh"
relay_init http-front-bench

for tool in /usr/sbin/nginx /usr/bin/microsocks /usr/bin/tinyproxy curl cc; do
  command -v $tool >/dev/null || { echo "$tool not installed"; exit 1; }
done
[ -x "$RELAY" ] || { echo "missing $RELAY"; exit 1; }

WEB_PORT=$(free_port)
nginx_static_conf "$WORK" "127.0.0.1:$WEB_PORT" 1
truncate -s "${SIZE_MB}M" "$WORK/www/big"
echo small > "$WORK/www/small"
chmod a+r "$WORK/www/big" "$WORK/www/small"
/usr/sbin/nginx -c "$WORK/nginx.conf" -p "$WORK/nginx" &
PIDS+=($!)
wait_port "$WEB_PORT" $! || { echo "nginx did not start"; exit 1; }

MS_PORT=$(free_port)
/usr/bin/microsocks -i 127.0.0.1 -p "$MS_PORT" > "$WORK/microsocks.log" 2>&1 &
PIDS+=($!)
wait_port "$MS_PORT" $! || { echo "microsocks did not start"; exit 1; }
relay_start bench --type 5 --host 127.0.0.1 --port "$MS_PORT" --http-front || { echo "relay did not start"; exit 1; }
FRONT=$(port_from "$RELAY_OUT" "http front listening on 127\.0\.0\.1:") || { echo "no front"; exit 1; }

# seconds PROXY-ARGS...: wall time of one curl run.
seconds() {
  local t0 t1
  t0=$(date +%s.%N)
  curl -sS -o /dev/null "$@" || echo "curl failed: $*" >&2
  t1=$(date +%s.%N)
  echo "$t1 - $t0" | bc -l
}

BIG=http://127.0.0.1:$WEB_PORT/big
SMALL="http://127.0.0.1:$WEB_PORT/small?[1-$REQUESTS]"
direct_big=$(seconds --socks5-hostname "127.0.0.1:$RELAY_PORT" "$BIG")
front_big=$(seconds -x "http://127.0.0.1:$FRONT" "$BIG")
front_tunnel_big=$(seconds -p -x "http://127.0.0.1:$FRONT" "$BIG")
# "Connection: close" makes the direct run open a connection per request,
# as the front always does.
direct_small=$(seconds -H 'Connection: close' --socks5-hostname "127.0.0.1:$RELAY_PORT" "$SMALL")
front_small=$(seconds -x "http://127.0.0.1:$FRONT" "$SMALL")

ratio() { echo "$1 / $2" | bc -l; }
printf '%-34s %12s\n' path "MB/s"
printf '%-34s %12.1f\n' "relay (socks5-hostname)" "$(echo "$SIZE_MB / $direct_big" | bc -l)"
printf '%-34s %12.1f\n' "front, absolute form" "$(echo "$SIZE_MB / $front_big" | bc -l)"
printf '%-34s %12.1f\n' "front, CONNECT" "$(echo "$SIZE_MB / $front_tunnel_big" | bc -l)"
printf '%-34s %12s\n' path "requests/s"
printf '%-34s %12.0f\n' "relay (socks5-hostname)" "$(echo "$REQUESTS / $direct_small" | bc -l)"
printf '%-34s %12.0f\n' "front, absolute form" "$(echo "$REQUESTS / $front_small" | bc -l)"
mb=$(ratio "$direct_big" "$front_big")
rq=$(ratio "$direct_small" "$front_small")
printf 'front/relay: MB/s %.2f (want >= 0.8), requests/s %.2f (want >= 0.5)\n' "$mb" "$rq"
verdict=ok
[ "$(echo "$mb >= 0.8 && $rq >= 0.5" | bc -l)" = 1 ] || verdict="BELOW TARGET"

# Many clients at once: the front beside tinyproxy, both through the relay.
cc -O2 -pthread -o "$WORK/conn_load" "$(dirname "$0")/conn_load.c" || exit 1
TP_PORT=$(free_port)
cat > "$WORK/tinyproxy.conf" <<CONF
User nobody
Group nogroup
Port $TP_PORT
Listen 127.0.0.1
Timeout 600
MaxClients 1000
LogLevel Critical
Upstream socks5 127.0.0.1:$RELAY_PORT
CONF
/usr/bin/tinyproxy -d -c "$WORK/tinyproxy.conf" > "$WORK/tinyproxy.log" 2>&1 &
TP_PID=$!
PIDS+=($TP_PID)
wait_port "$TP_PORT" $TP_PID || { echo "tinyproxy did not start"; exit 1; }
. "$(dirname "$0")/lib/process_cpu.sh"
CLIENTS=${CLIENTS:-100}
DURATION=${SECONDS_PER_RUN:-3}
REPEATS=${REPEATS:-3}
: > "$WORK/many.txt"
for round in $(seq "$REPEATS"); do
  for path in front tinyproxy; do
    if [ $path = front ]; then port=$FRONT; else port=$TP_PORT; fi
    r0=$(cpu_ticks $RELAY_PID); t0=$(cpu_ticks $TP_PID)
    read -r done failed <<< "$("$WORK/conn_load" http "$port" "$WEB_PORT" "$CLIENTS" "$DURATION")"
    r1=$(cpu_ticks $RELAY_PID); t1=$(cpu_ticks $TP_PID)
    [ "$failed" != 0 ] && echo "$path: $failed requests failed" >&2
    cpu=$((r1 - r0))
    [ $path = tinyproxy ] && cpu=$((cpu + t1 - t0))
    echo "$path $done $DURATION $cpu" >> "$WORK/many.txt"
    sleep 1
  done
  echo "round $round of $REPEATS done (load average $(cut -d' ' -f1-3 /proc/loadavg))" >&2
done
"$PY" - "$WORK/many.txt" "$TICKS" "$CLIENTS" <<'PYEND' || verdict="BELOW TARGET"
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    path, done, seconds, cpu = line.split()
    done = max(int(done), 1)
    rows.setdefault(path, []).append((done / float(seconds), int(cpu) / float(sys.argv[2]) / done * 1e6))
med = {p: (statistics.median(r[0] for r in v), statistics.median(r[1] for r in v)) for p, v in rows.items()}
print("%-34s %12s %14s" % ("%s clients at once" % sys.argv[3], "requests/s", "CPU us/request"))
for p, label in (("front", "front (relay process)"), ("tinyproxy", "tinyproxy + relay")):
    print("%-34s %12.0f %14.1f" % (label, med[p][0], med[p][1]))
ratio = med["front"][0] / med["tinyproxy"][0]
print("front/tinyproxy: requests/s %.2f (want >= 1), CPU per request %.2f"
      % (ratio, med["front"][1] / med["tinyproxy"][1]))
sys.exit(0 if ratio >= 1 else 1)
PYEND
echo "$verdict"
[ "$verdict" = ok ]
