#!/bin/bash
# TCP through the tunnel: programs in a client namespace reach a web server
# in a server namespace by its own address; their traffic is routed into a
# TUN device, carried by larkmoor-engine to larkmoor-relay (SOCKS5 on
# 127.0.0.1) and on through ss-server to the target.
#
#   client ns: TUN (alias "ORVEX 1", 10.198.75.60/24, default route into it),
#              larkmoor-engine, larkmoor-relay, curl/python clients
#   server ns: ss-server on 10.81.0.2, nginx and a byte sink on 198.51.100.80
#   veth 10.81.0.1 <-> 10.81.0.2, reached by a host route outside the tunnel
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
for f in "$ENGINE" "$RELAY"; do [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }; done
. "$(dirname "$0")/lib/tunnel.sh"

# The device is named orvex1 inside the client namespace, which is private
# to this run, so parallel runs cannot collide on it.
DEV=orvex1
ALIAS="ORVEX 1"
TARGET=198.51.100.80
HTTP_PORT=8080
SINK_PORT=9009
SOURCE_PORT=9010
ENGINE_PID=

tunnel_init ee 10.81.0 $TARGET

# Content: one large file and a set of small ones.
mkdir -p "$WORK/www"
head -c $((50 * 1024 * 1024)) /dev/urandom > "$WORK/www/big.bin"
for i in $(seq 100); do head -c $((64 * 1024 + i * 997)) /dev/urandom > "$WORK/www/small$i.bin"; done
(cd "$WORK/www" && sha256sum -- *.bin) > "$WORK/want.sha256"

mkdir -p "$WORK/nginx"
cat > "$WORK/nginx/nginx.conf" <<EOF
# Workers keep root so that they can read the private work folder.
user root root;
worker_processes 1;
pid $WORK/nginx/nginx.pid;
error_log $WORK/nginx.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $WORK/nginx/body;
    proxy_temp_path $WORK/nginx/proxy;
    fastcgi_temp_path $WORK/nginx/fastcgi;
    uwsgi_temp_path $WORK/nginx/uwsgi;
    scgi_temp_path $WORK/nginx/scgi;
    server {
        listen $TARGET:$HTTP_PORT backlog=512;
        root $WORK/www;
    }
}
EOF
bg_in "$SNS" "$WORK/nginx-out.log" \
    /usr/sbin/nginx -p "$WORK/nginx" -e "$WORK/nginx.log" -c "$WORK/nginx/nginx.conf" -g 'daemon off;'
# The sink keeps what one connection sends, for the close-after-send check.
bg_in "$SNS" "$WORK/sink.log" \
    /usr/bin/socat -u TCP-LISTEN:$SINK_PORT,bind=$TARGET,reuseaddr OPEN:"$WORK/sink.bin",creat,trunc
SINK_PID=$LAST_PID
# The source sends one file and closes at once.
head -c $((3 * 1024 * 1024 + 77)) /dev/urandom > "$WORK/source.bin"
bg_in "$SNS" "$WORK/source.log" \
    /usr/bin/socat -u OPEN:"$WORK/source.bin" TCP-LISTEN:$SOURCE_PORT,bind=$TARGET,reuseaddr
start_ss_node aes-256-gcm engine-e2e-secret

# The adapter: addressing stays with us; the engine finds it by its alias.
# Everything goes into the tunnel except the node's subnet on the veth.
add_tun_default $DEV "$ALIAS"

wait_tcp "$SNS" $TARGET $HTTP_PORT
start_relay

stop_engine() {
    kill -TERM "$ENGINE_PID"
    reaped "$ENGINE_PID" 10 "the engine after SIGTERM"
    local rc=$REAPED
    ENGINE_PID=
    [ "$rc" = 0 ] || fail "engine exited with $rc after SIGTERM"
}
fd_count() { ls /proc/"$ENGINE_PID"/fd | wc -l; }

# An unknown adapter name fails the start.
rc=0
cx "$ENGINE" --adapter "NO SUCH ADAPTER" --socks 127.0.0.1:$RELAY_PORT > "$WORK/unknown.log" 2>&1 || rc=$?
[ "$rc" = 1 ] || fail "unknown adapter: exit $rc, want 1"
grep -q 'engine failed' "$WORK/unknown.log" || fail "unknown adapter: no 'engine failed'"
echo "ok: unknown adapter refused"

# Start, stop, start again on the same device.
start_engine "$WORK/engine1.log" "$ALIAS"
cx curl -sf -o "$WORK/first.bin" http://$TARGET:$HTTP_PORT/small1.bin || fail "download in first run"
stop_engine
start_engine "$WORK/engine.log" "$ALIAS"
echo "ok: started, stopped and started again"
sleep 0.5
FDS_BEFORE=$(fd_count)

# The engine's own stack answers ping.
cx python3 - 10.198.75.61 > "$WORK/ping.log" 2>&1 <<'EOF' || fail "ping to the stack address"
import os, socket, struct, sys, time
def checksum(b):
    b += b"\0" * (len(b) % 2)
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    s = (s & 0xffff) + (s >> 16)
    s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
ident = os.getpid() & 0xffff
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.settimeout(2)
for seq in range(3):
    payload = b"larkmoor-ping-%02d" % seq
    head = struct.pack("!BBHHH", 8, 0, 0, ident, seq)
    head = struct.pack("!BBHHH", 8, 0, checksum(head + payload), ident, seq)
    s.sendto(head + payload, (sys.argv[1], 0))
    deadline = time.time() + 2
    while True:
        if time.time() > deadline:
            sys.exit("no echo reply for sequence %d" % seq)
        pkt, addr = s.recvfrom(2048)
        icmp = pkt[(pkt[0] & 15) * 4:]
        kind, _, _, rid, rseq = struct.unpack("!BBHHH", icmp[:8])
        if addr[0] == sys.argv[1] and kind == 0 and rid == ident and rseq == seq and icmp[8:] == payload:
            break
EOF
echo "ok: ping answered"

mkdir -p "$WORK/got"
cx curl -sf --max-time 120 -o "$WORK/got/big.bin" http://$TARGET:$HTTP_PORT/big.bin || fail "50 MB download"
(cd "$WORK/got" && grep ' big.bin$' "$WORK/want.sha256" | sha256sum -c --quiet) || fail "50 MB download corrupted"
echo "ok: 50 MB download intact"

CURL_PIDS=()
for i in $(seq 100); do
    cx curl -sf --max-time 120 -o "$WORK/got/small$i.bin" http://$TARGET:$HTTP_PORT/small$i.bin &
    CURL_PIDS+=($!)
done
for p in "${CURL_PIDS[@]}"; do wait "$p" || fail "a parallel download failed"; done
(cd "$WORK/got" && grep ' small' "$WORK/want.sha256" | sha256sum -c --quiet) || fail "a parallel download corrupted"
echo "ok: 100 parallel downloads intact"

# The sender closes as soon as its last byte is written; every byte must
# still reach the target.
head -c $((1024 * 1024 + 123)) /dev/urandom > "$WORK/send.bin"
cx python3 - "$TARGET" "$SINK_PORT" "$WORK/send.bin" <<'EOF'
import socket, sys
data = open(sys.argv[3], "rb").read()
s = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=30)
s.sendall(data)
s.close()
EOF
for _ in $(seq 300); do kill -0 "$SINK_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$SINK_PID" 2>/dev/null && fail "the sink never saw the sender's end"
cmp -s "$WORK/send.bin" "$WORK/sink.bin" || fail "bytes sent before close were lost ($(stat -c %s "$WORK/sink.bin") of $(stat -c %s "$WORK/send.bin"))"
echo "ok: close right after sending delivers every byte"

# The far side closes right after a reply far larger than the stack's send
# buffer; the whole reply still reaches the application before its end.
cx timeout 60 /usr/bin/socat -u TCP:$TARGET:$SOURCE_PORT CREATE:"$WORK/got/source.bin" || fail "reading from the source"
cmp -s "$WORK/source.bin" "$WORK/got/source.bin" || fail "reply cut short by the far side's close ($(stat -c %s "$WORK/got/source.bin") of $(stat -c %s "$WORK/source.bin"))"
echo "ok: close right after a large reply delivers all of it"

# A destination that refuses the node: the application's connection ends
# instead of hanging, and the flow is released.
rc=0
cx curl -s --max-time 30 -o /dev/null http://$TARGET:1/ || rc=$?
[ "$rc" != 0 ] && [ "$rc" != 28 ] || fail "refused destination: curl exit $rc, want a closed connection"
echo "ok: a refused destination ends the application's connection"

# Every connection's descriptors are released once its flow ends.
FDS_AFTER=$(fd_count)
for _ in $(seq 100); do
    [ "$FDS_AFTER" -le "$FDS_BEFORE" ] && break
    sleep 0.1
    FDS_AFTER=$(fd_count)
done
[ "$FDS_AFTER" -le "$FDS_BEFORE" ] || fail "descriptor leak: $FDS_BEFORE before, $FDS_AFTER after"
echo "ok: no descriptor leak ($FDS_BEFORE before, $FDS_AFTER after)"

stop_engine
echo "PASS"
