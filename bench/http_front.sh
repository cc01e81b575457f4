#!/bin/bash
# The HTTP proxy front's cost: one large download and many small requests
# (a new connection each) through the front (curl -x), against the same
# through the relay directly (curl --socks5-hostname). The relay's node is
# microsocks, the target nginx, all on 127.0.0.1. The front should keep at
# least 0.8 of the direct MB/s and 0.5 of the direct requests/s.
#
# usage: bench/http_front.sh [build/bin]   (env SIZE_MB, default 512; REQUESTS, default 500)
set -u

BIN=${1:-${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}}
RELAY=$BIN/larkmoor-relay
SIZE_MB=${SIZE_MB:-512}
REQUESTS=${REQUESTS:-500}
. "$(dirname "$0")/../tests/e2e/lib/relay.sh"
relay_init http-front-bench

for tool in /usr/sbin/nginx /usr/bin/microsocks curl; do
  command -v $tool >/dev/null || { echo "$tool not installed"; exit 1; }
done
[ -x "$RELAY" ] || { echo "missing $RELAY"; exit 1; }

mkdir -p "$WORK/www" "$WORK/nginx"
truncate -s "${SIZE_MB}M" "$WORK/www/big"
echo small > "$WORK/www/small"
WEB_PORT=$(free_port)
cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $WORK/nginx;
  proxy_temp_path $WORK/nginx;
  fastcgi_temp_path $WORK/nginx;
  uwsgi_temp_path $WORK/nginx;
  scgi_temp_path $WORK/nginx;
  server { listen 127.0.0.1:$WEB_PORT; root $WORK/www; }
}
CONF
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
if [ "$(echo "$mb >= 0.8 && $rq >= 0.5" | bc -l)" = 1 ]; then echo "ok"; else echo "BELOW TARGET"; exit 1; fi
