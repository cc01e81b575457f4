#!/bin/bash
# Through larkmoor-relay to a local HTTP target via microsocks (SOCKS5 with
# user and password) and dante (SOCKS4 and SOCKS5), with every curl SOCKS
# flavour: 10 MiB bodies arrive intact; a UDP ASSOCIATE through dante reaches
# a UDP echo; the node totals the relay prints are within 5 % of the bytes
# moved. Runs in a private network namespace, so the ports below are ours.
set -euo pipefail

if [ -z "${LK_RELAY_SOCKS_IN_NS:-}" ]; then
    exec unshare -n env LK_RELAY_SOCKS_IN_NS=1 bash "$0" "$@"
fi

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
RELAY=$BIN/larkmoor-relay
. "$(dirname "$0")/lib/relay.sh"
relay_init relay-socks

ip link set lo up

HTTP_PORT=8000
MICRO_PORT=1080
DANTE_PORT=1081
ECHO_PORT=9999

# Target: a 10 MiB body over HTTP, reachable on 127.0.0.1 and ::1.
serve_body ::

# UDP echo.
python3 - $ECHO_PORT > "$WORK/echo.log" 2>&1 <<'PY' &
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
PY
PIDS+=($!)

microsocks -i 127.0.0.1 -p $MICRO_PORT -u lkuser -P lkpass > "$WORK/micro.log" 2>&1 &
PIDS+=($!)

start_dante $DANTE_PORT "connect udpassociate bind bindreply udpreply"

for p in $HTTP_PORT $MICRO_PORT $DANTE_PORT; do wait_port $p || fail "nothing listens on port $p"; done

# Starts the relay for one node; sets RELAY_PID, RELAY_PORT, RELAY_OUT.
start_relay() { relay_start "$@" || fail "relay did not start"; }

# Stops the relay and checks its totals against the bytes that curl moved.
stop_relay() {
    local moved=$1
    kill -TERM "$RELAY_PID"
    reaped "$RELAY_PID" 10 "the relay after SIGTERM"
    [ "$REAPED" = 0 ] || fail "relay exited with $REAPED"
    local line sent received
    line=$(grep '^sent=' "$RELAY_OUT") || fail "no totals printed"
    sent=$(echo "$line" | sed 's/^sent=\([0-9]*\) received=.*/\1/')
    received=$(echo "$line" | sed 's/.* received=\([0-9]*\)$/\1/')
    echo "  totals: $line, moved $moved"
    python3 -c "import sys; t=$sent+$received; m=$moved; sys.exit(0 if abs(t-m) <= 0.05*m else 1)" \
        || fail "node totals $line differ from $moved by more than 5 %"
}

# One transfer through the relay; adds the bytes moved to MOVED.
fetch() {
    local flag=$1 host=$2 out=$WORK/got.bin stats
    stats=$(curl -sS --max-time 120 "$flag" 127.0.0.1:$RELAY_PORT -o "$out" \
        -w '%{size_download} %{size_header} %{size_request}' "http://$host:$HTTP_PORT/body.bin") \
        || fail "curl $flag via relay to $host"
    [ "$(sha256sum < "$out" | cut -d' ' -f1)" = "$WANT" ] || fail "body differs ($flag $host)"
    set -- $stats
    MOVED=$((MOVED + $1 + $2 + $3))
    echo "  ok: curl $flag $host"
}

run_node() {
    local name=$1; shift
    echo "node: $name"
    start_relay "$name" "$@"
    MOVED=0
    fetch --socks5 127.0.0.1
    fetch --socks5-hostname localhost
    fetch --socks4 127.0.0.1
    fetch --socks4a localhost
    stop_relay $MOVED
}

run_node microsocks5 --type 5 --host 127.0.0.1 --port $MICRO_PORT --user lkuser --password lkpass
run_node dante5 --type 5 --host 127.0.0.1 --port $DANTE_PORT
run_node dante4 --type 4 --host 127.0.0.1 --port $DANTE_PORT

echo "udp: associate through dante"
start_relay dante5udp --type 5 --host 127.0.0.1 --port $DANTE_PORT
python3 - "$RELAY_PORT" $ECHO_PORT <<'PY' || fail "UDP ASSOCIATE round trip"
import socket, struct, sys
relay, echo = int(sys.argv[1]), int(sys.argv[2])
c = socket.create_connection(("127.0.0.1", relay), timeout=10)
c.sendall(b"\x05\x01\x00")
assert c.recv(2) == b"\x05\x00"
c.sendall(b"\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00")
reply = b""
while len(reply) < 10:
    chunk = c.recv(10 - len(reply))
    assert chunk, "relay closed"
    reply += chunk
assert reply[:4] == b"\x05\x00\x00\x01", reply
host = socket.inet_ntoa(reply[4:8]); port = struct.unpack(">H", reply[8:10])[0]
u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
u.settimeout(5)
header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo)
for i in range(3):
    payload = b"larkmoor-%d" % i
    u.sendto(header + payload, (host, port))
    data, _ = u.recvfrom(65535)
    assert data[3] == 1 and data[10:] == payload, data
print("  ok: 3 datagrams echoed via", host, port)
PY
kill -TERM "$RELAY_PID"
reaped "$RELAY_PID" 10 "the relay after SIGTERM"
echo "PASS"
