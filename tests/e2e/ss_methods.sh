#!/bin/bash
# For every cipher method that ss-server accepts: a 10 MiB download through
# larkmoor-relay (type-6 node given neither --protocol nor --obfs, which
# makes it a plain Shadowsocks node: protocol origin, obfuscation plain) and
# ss-server must arrive intact, and a UDP ASSOCIATE datagram must come back
# from a local UDP echo through ss-server. Everything runs on 127.0.0.1.
set -u

BIN=${LARKMOOR_BIN:-$(dirname "$0")/../../build/bin}
RELAY=$BIN/larkmoor-relay
. "$(dirname "$0")/lib/relay.sh"
relay_init ss-methods

[ -x "$RELAY" ] || { echo "missing $RELAY"; exit 1; }
command -v ss-server >/dev/null || { echo "ss-server not installed"; exit 1; }

# Targets: an HTTP server with a 10 MiB file and a UDP echo.
mkdir -p "$WORK/www"
head -c $((10 * 1024 * 1024)) /dev/urandom > "$WORK/www/blob"
WANT=$(sha256sum < "$WORK/www/blob" | cut -d' ' -f1)
HTTP_PORT=$(free_port SOCK_STREAM)
"$PY" -m http.server "$HTTP_PORT" --bind 127.0.0.1 --directory "$WORK/www" >/dev/null 2>&1 &
PIDS+=($!)
ECHO_PORT=$(free_port SOCK_DGRAM)
"$PY" -c '
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    data, peer = s.recvfrom(65535)
    s.sendto(data, peer)
' "$ECHO_PORT" &
PIDS+=($!)
wait_port "$HTTP_PORT" || { echo "http target did not start"; exit 1; }

# SOCKS5 UDP ASSOCIATE through the relay: one datagram to the echo and back.
cat > "$WORK/udp_check.py" <<'PY'
import os, socket, struct, sys
relay, echo = int(sys.argv[1]), int(sys.argv[2])
tcp = socket.create_connection(("127.0.0.1", relay), 5)
tcp.settimeout(5)
tcp.sendall(b"\x05\x01\x00")
assert tcp.recv(2) == b"\x05\x00", "greeting refused"
tcp.sendall(b"\x05\x03\x00\x01" + bytes(6))
reply = b""
while len(reply) < 10:
    chunk = tcp.recv(10 - len(reply))
    assert chunk, "association refused"
    reply += chunk
assert reply[:2] == b"\x05\x00", "association failed: %r" % reply
bound = (socket.inet_ntoa(reply[4:8]), struct.unpack(">H", reply[8:10])[0])
if bound[0] == "0.0.0.0":
    bound = ("127.0.0.1", bound[1])
udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
udp.bind(("127.0.0.1", 0))
udp.settimeout(3)
payload = os.urandom(1200)
header = b"\x00\x00\x00\x01" + socket.inet_aton("127.0.0.1") + struct.pack(">H", echo)
for attempt in range(3):
    udp.sendto(header + payload, bound)
    try:
        data, _ = udp.recvfrom(65535)
    except socket.timeout:
        continue
    assert data == header + payload, "echo came back altered"
    sys.exit(0)
sys.exit("no echo")
PY

METHODS="aes-128-cfb aes-192-cfb aes-256-cfb aes-128-ctr aes-192-ctr aes-256-ctr salsa20 chacha20
chacha20-ietf camellia-128-cfb camellia-192-cfb camellia-256-cfb aes-256-gcm aes-192-gcm aes-128-gcm
chacha20-ietf-poly1305 xchacha20-ietf-poly1305 rc4-md5-6 rc4-md5 rc4 none"

passed=0
failed=0
skipped=0
ss_pid=""
relay_pid=""
relay_port=""
stop_pair() {
  [ -n "$relay_pid" ] && kill "$relay_pid" 2>/dev/null && wait "$relay_pid" 2>/dev/null
  [ -n "$ss_pid" ] && kill "$ss_pid" 2>/dev/null && wait "$ss_pid" 2>/dev/null
  relay_pid=""
  ss_pid=""
}
# Starts ss-server and a relay in front of it for $1. Returns 2 when
# ss-server refuses the method, 1 on any other failure.
start_pair() {
  local method=$1 ss_port
  ss_port=$(free_port SOCK_STREAM)
  ss-server -s 127.0.0.1 -p "$ss_port" -k "pw-$method" -m "$method" -u >"$WORK/ss.log" 2>&1 &
  ss_pid=$!
  PIDS+=($ss_pid)
  if ! wait_port "$ss_port" "$ss_pid"; then
    grep -q "invalid cipher name" "$WORK/ss.log" && return 2
    echo "ss-server did not start:"; cat "$WORK/ss.log"
    return 1
  fi
  local rc=0
  relay_start ss --type 6 --host 127.0.0.1 --port "$ss_port" --password "pw-$method" \
    --method "$method" || rc=1
  relay_pid=$RELAY_PID
  relay_port=$RELAY_PORT
  [ $rc = 0 ] || echo "relay did not start"
  return $rc
}

for method in $METHODS; do
  start_pair "$method"
  rc=$?
  if [ $rc = 2 ]; then
    echo "SKIP $method (ss-server refuses it)"
    skipped=$((skipped + 1))
    stop_pair
    continue
  fi

  ok=1
  if [ $rc != 0 ]; then
    echo "FAIL $method: could not start"; ok=0
  else
    got=$(curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$relay_port" \
      "http://127.0.0.1:$HTTP_PORT/blob" | sha256sum | cut -d' ' -f1)
    if [ "$got" != "$WANT" ]; then
      echo "FAIL $method: TCP download digest $got"; ok=0
    fi
    # Without an IV every rc4 stream looks like a replay to ss-server after
    # the first, so the datagram goes to a fresh pair.
    if [ "$method" = rc4 ]; then
      stop_pair
      start_pair "$method" || ok=0
    fi
    if [ $ok = 1 ] && ! "$PY" "$WORK/udp_check.py" "$relay_port" "$ECHO_PORT"; then
      echo "FAIL $method: UDP echo"; ok=0
    fi
  fi
  if [ $ok = 1 ]; then
    echo "PASS $method (${SECONDS}s)"
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
  fi
  stop_pair
done

echo "$skipped skipped (covered by the crypto tests)"
echo "$passed passed, $failed failed"
[ "$failed" = 0 ] && [ "$passed" -gt 0 ]
