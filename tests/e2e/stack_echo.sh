#!/bin/bash
# The user-space stack on a TUN device in a private namespace, with an echo
# application on top: a kernel TCP client sends 20 MiB to an address behind
# the device and checks the sha256 of what comes back, first on a clean path,
# then under loss, reordering and delay. Also pings the stack's own address.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN not set}
NS=lk-stack-$$
DEV=lkst0
ALIAS="LK STACK $$"
SIZE=${STACK_ECHO_BYTES:-$((20 * 1024 * 1024))}
IMPAIRED_SIZE=${STACK_ECHO_IMPAIRED_BYTES:-$SIZE}
PID=

cleanup() {
  if [ -n "$PID" ]; then kill "$PID" 2>/dev/null || true; wait "$PID" 2>/dev/null || true; fi
  ip netns del "$NS" 2>/dev/null || true
}
. "$(dirname "$0")/lib/cleanup.sh"; on_exit cleanup

nsx() { ip netns exec "$NS" "$@"; }

ip netns add "$NS"
nsx ip link set lo up
nsx ip tuntap add dev $DEV mode tun
nsx ip link set $DEV alias "$ALIAS"
nsx ip addr add 10.77.0.1/24 dev $DEV
nsx ip link set $DEV up
nsx ip route add 198.51.100.0/24 dev $DEV

start_stack() {
  # Straight through ip netns exec (it execs), so that $! is the tool itself.
  ip netns exec "$NS" "$BIN/larkmoor-stack-echo" --alias "$ALIAS" --tun-addr 10.77.0.1 --tun-net 10.77.0.0 \
    --tun-mask 255.255.255.0 --netif-ip 10.77.0.2 "$@" &
  PID=$!
  sleep 1
  kill -0 "$PID"
}
stop_stack() {
  kill "$PID"
  reaped "$PID" 10 "larkmoor-stack-echo after SIGTERM"
  PID=
}

start_stack

# One ICMP echo over a raw socket; exit 0 when the reply comes from the address.
ping_once() {
  nsx python3 - "$1" <<'PY'
import os, socket, struct, sys, time
dst = sys.argv[1]
def csum(b):
    if len(b) % 2: b += b"\0"
    s = sum(struct.unpack("!%dH" % (len(b) // 2), b))
    while s >> 16: s = (s & 0xffff) + (s >> 16)
    return ~s & 0xffff
body = b"larkmoor-ping"
ident = os.getpid() & 0xffff
msg = struct.pack("!BBHHH", 8, 0, 0, ident, 1) + body
msg = msg[:2] + struct.pack("!H", csum(msg)) + msg[4:]
s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
s.settimeout(0.5)
s.sendto(msg, (dst, 0))
end = time.time() + 2
while time.time() < end:
    try:
        pkt, addr = s.recvfrom(2048)
    except socket.timeout:
        continue
    hl = (pkt[0] & 15) * 4
    icmp = pkt[hl:]
    if addr[0] == dst and icmp[0] == 0 and struct.unpack("!H", icmp[4:6])[0] == ident and icmp[8:] == body:
        if csum(icmp) != 0 or pkt[8] != 255:
            sys.exit(2)
        sys.exit(0)
sys.exit(1)
PY
}

echo "== ping the stack's own address"
ping_once 10.77.0.2
echo "== a ping to another address gets no answer"
if ping_once 198.51.100.9; then echo "unexpected reply"; exit 1; fi

run_echo() {
  nsx python3 - "$1" "$2" <<'PY'
import hashlib, os, socket, sys, threading, time
port, size = int(sys.argv[1]), int(sys.argv[2])
data = os.urandom(size)
s = socket.create_connection(("198.51.100.7", port), timeout=300)
def send():
    s.sendall(data)
    s.shutdown(socket.SHUT_WR)
t = threading.Thread(target=send)
start = time.time()
t.start()
h, got = hashlib.sha256(), 0
while True:
    b = s.recv(1 << 16)
    if not b:
        break
    h.update(b)
    got += len(b)
t.join()
s.close()
want = hashlib.sha256(data).hexdigest()
print(f"echoed {got} bytes in {time.time() - start:.1f} s")
if got != size or h.hexdigest() != want:
    print(f"MISMATCH: got {got} bytes, sha256 {h.hexdigest()} want {want}")
    sys.exit(1)
PY
}

echo "== $SIZE bytes echoed on a clean path"
run_echo 7 "$SIZE"

echo "== $IMPAIRED_SIZE bytes echoed under loss 2% reorder 20% delay 1ms"
if nsx tc qdisc add dev $DEV root netem loss 2% reorder 20% delay 1ms 2>/dev/null; then
  run_echo 443 "$IMPAIRED_SIZE"
else
  # This kernel has no netem: the tool impairs what the device hands it,
  # the direction netem on the device would impair.
  echo "(netem unavailable; impairing inside the tool)"
  stop_stack
  start_stack --impair 2,20,1 --impair-inbound-only
  run_echo 443 "$IMPAIRED_SIZE"
fi

kill -0 "$PID"
echo "stack_echo: OK"
