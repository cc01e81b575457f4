#!/bin/bash
# ShadowsocksR end to end: the oracle's server (tests/oracle/ssr_server.py)
# on 127.0.0.1 relays to a local HTTP target; larkmoor-relay speaks each
# protocol / obfuscation / cipher combination below to it; a 10 MiB body
# fetched through the relay, and the same body posted through it, arrive
# with a matching sha256, so bulk data crosses every plug-in both ways. Runs in a private network namespace, so the ports
# below are ours.
set -euo pipefail

if [ -z "${LK_SSR_ORACLE_IN_NS:-}" ]; then
    exec unshare -n env LK_SSR_ORACLE_IN_NS=1 bash "$0" "$@"
fi

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
SRC=${LARKMOOR_SOURCE_DIR:?LARKMOOR_SOURCE_DIR must name the source tree}
RELAY=$BIN/larkmoor-relay
SERVER=$SRC/tests/oracle/ssr_server.py
. "$(dirname "$0")/lib/relay.sh"
relay_init ssr-oracle

ip link set lo up

HTTP_PORT=8000
PASSWORD=lk-ssr-oracle-pass
USERS="77:user-key-text"

mkdir -p "$WORK/www"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$WORK/www/body.bin"
WANT=$(sha256sum < "$WORK/www/body.bin" | cut -d' ' -f1)
# Target: GET serves the files, POST answers with the sha256 of the body.
python3 - "$WORK/www" $HTTP_PORT > "$WORK/http.log" 2>&1 <<'PY' &
import functools, hashlib, http.server, sys

class Handler(http.server.SimpleHTTPRequestHandler):
    def do_POST(self):
        left = int(self.headers.get("Content-Length", "0"))
        digest = hashlib.sha256()
        while left > 0:
            chunk = self.rfile.read(min(left, 65536))
            if not chunk:
                break
            digest.update(chunk)
            left -= len(chunk)
        body = digest.hexdigest().encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

handler = functools.partial(Handler, directory=sys.argv[1])
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), handler).serve_forever()
PY
PIDS+=($!)
wait_port $HTTP_PORT || true  # a target that never came up shows in the first case

# run_case PROTOCOL PROTOCOL_PARAM OBFS OBFS_PARAM METHOD
run_case() {
    local protocol=$1 pparam=$2 obfs=$3 oparam=$4 method=$5
    local name="$protocol+$obfs+$method"
    local log=$WORK/server.$protocol.$obfs.log
    python3 "$SERVER" --listen 127.0.0.1:0 --method "$method" --password "$PASSWORD" \
        --protocol "$protocol" --protocol-param "$USERS" --obfs "$obfs" --obfs-param "$oparam" \
        > "$log" 2> "$log.err" &
    local server_pid=$!
    PIDS+=($server_pid)
    local server_port
    server_port=$(port_from "$log" "listening on ") || { cat "$log.err" >&2; fail "$name: server did not start"; }

    relay_start "$protocol.$obfs" --type 6 --host 127.0.0.1 --port "$server_port" --password "$PASSWORD" \
        --method "$method" --protocol "$protocol" --protocol-param "$pparam" --obfs "$obfs" --obfs-param "$oparam" \
        || fail "$name: relay did not start"
    local relay_pid=$RELAY_PID relay_port=$RELAY_PORT out=$RELAY_OUT

    local got=$WORK/got.bin
    rm -f "$got"
    if ! curl -sS --max-time 240 --socks5 127.0.0.1:$relay_port -o "$got" \
        "http://127.0.0.1:$HTTP_PORT/body.bin"; then
        cat "$log.err" "$out.err" >&2
        fail "$name: transfer failed"
    fi
    [ "$(sha256sum < "$got" | cut -d' ' -f1)" = "$WANT" ] || { cat "$log.err" >&2; fail "$name: body differs"; }
    local echoed
    echoed=$(curl -sS --max-time 240 --socks5 127.0.0.1:$relay_port --data-binary "@$WORK/www/body.bin" \
        -H "Content-Type: application/octet-stream" "http://127.0.0.1:$HTTP_PORT/upload") \
        || { cat "$log.err" "$out.err" >&2; fail "$name: upload failed"; }
    [ "$echoed" = "$WANT" ] || { cat "$log.err" >&2; fail "$name: uploaded body differs"; }
    if grep -q "refused frame" "$log.err"; then
        cat "$log.err" >&2
        fail "$name: the server refused a frame"
    fi
    kill -TERM "$relay_pid" "$server_pid" 2>/dev/null || true
    wait "$relay_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    echo "  ok: $name"
}

run_case auth_chain_a "" tls1.2_ticket_auth "" aes-256-cfb
run_case auth_chain_b "$USERS" http_post "cdn.example.com,static.example.com" chacha20-ietf
run_case auth_aes128_md5 "$USERS" http_simple "" aes-128-ctr
run_case auth_aes128_sha1 "" tls1.2_ticket_fastauth "cdn.example.com" rc4-md5
run_case auth_sha1_v4 "" random_head "" salsa20
echo "PASS"
