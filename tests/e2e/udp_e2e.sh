#!/bin/bash
# UDP through the tunnel: dig in a client namespace asks a name of an address
# routed into a TUN device; larkmoor-engine carries the datagram in a udpgw
# frame to larkmoor-relay, whose udpgw loop sends it through ss-server -u in a
# server namespace to dnsmasq, and the answer comes back the same way.
#
#   client ns: TUN (alias "LK UDP <pid>", 10.198.75.60/24), route to the DNS
#              address into the TUN, larkmoor-engine, larkmoor-relay, dig
#   server ns: ss-server on 10.79.0.2, dnsmasq on 198.51.100.53 (its lo)
#   veth 10.79.0.1 <-> 10.79.0.2
#
# Skips (exit 0) until the engine assembly is built.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
if [ ! -x "$ENGINE" ]; then
    echo "SKIP: larkmoor-engine not built"
    exit 0
fi
[ -x "$RELAY" ] || { echo "FAIL: $RELAY missing" >&2; exit 1; }

CNS=lk-udp-c-$$
SNS=lk-udp-s-$$
DEV=lkud$(( $$ % 1000 ))
ALIAS="LK UDP $$"
DNS_ADDR=198.51.100.53
SS_ADDR=10.79.0.2
SS_PORT=8388
SS_PASS=udp-e2e-secret
SS_METHOD=aes-256-gcm
NAME=udp.lark.test
WANT=10.20.30.40
WORK=$(mktemp -d /tmp/lk-udp-e2e.XXXXXX)
PIDS=()

cleanup() {
    for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
    for p in "${PIDS[@]}"; do wait "$p" 2>/dev/null || true; done
    ip netns del "$CNS" 2>/dev/null || true
    ip netns del "$SNS" 2>/dev/null || true
    rm -rf "$WORK"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
    exit 1
}
cx() { ip netns exec "$CNS" "$@"; }
sx() { ip netns exec "$SNS" "$@"; }

ip netns add "$CNS"
ip netns add "$SNS"
cx ip link set lo up
sx ip link set lo up
ip link add lkudc$$ netns "$CNS" type veth peer name lkuds$$ netns "$SNS"
cx ip addr add 10.79.0.1/24 dev lkudc$$
sx ip addr add $SS_ADDR/24 dev lkuds$$
cx ip link set lkudc$$ up
sx ip link set lkuds$$ up
sx ip addr add $DNS_ADDR/32 dev lo

# The node and the name server.
sx /usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --conf-file=/dev/null \
    --listen-address=$DNS_ADDR --bind-interfaces --port=53 \
    --address=/$NAME/$WANT --user=root --pid-file= > "$WORK/dnsmasq.log" 2>&1 &
PIDS+=($!)
ip netns exec "$SNS" /usr/bin/ss-server -s $SS_ADDR -p $SS_PORT -k $SS_PASS -m $SS_METHOD -u \
    > "$WORK/ss.log" 2>&1 &
PIDS+=($!)

# The adapter: addressing stays with us, the engine finds it by its alias.
cx ip tuntap add dev "$DEV" mode tun
cx ip link set "$DEV" alias "$ALIAS"
cx ip addr add 10.198.75.60/24 dev "$DEV"
cx ip link set "$DEV" up
cx ip route add $DNS_ADDR/32 dev "$DEV"

for _ in $(seq 100); do
    cx bash -c "exec 3<>/dev/tcp/$SS_ADDR/$SS_PORT" 2>/dev/null && break
    sleep 0.1
done

ip netns exec "$CNS" "$RELAY" --type 6 --host $SS_ADDR --port $SS_PORT --password $SS_PASS \
    --method $SS_METHOD --protocol origin --obfs plain > "$WORK/relay.log" 2>&1 &
PIDS+=($!)
RELAY_PORT=
for _ in $(seq 100); do
    RELAY_PORT=$(sed -n 's/^relay listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/relay.log")
    [ -n "$RELAY_PORT" ] && break
    sleep 0.1
done
[ -n "$RELAY_PORT" ] || fail "relay did not start"

ip netns exec "$CNS" "$ENGINE" --adapter "$ALIAS" --socks 127.0.0.1:$RELAY_PORT \
    --udpgw 127.0.0.1:7300 > "$WORK/engine.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do
    grep -q 'engine running' "$WORK/engine.log" && break
    grep -q 'engine failed' "$WORK/engine.log" && fail "engine did not start"
    sleep 0.1
done
grep -q 'engine running' "$WORK/engine.log" || fail "engine did not start"

GOT=$(cx dig +short +time=3 +tries=3 @$DNS_ADDR $NAME A) || fail "dig failed"
[ "$GOT" = "$WANT" ] || fail "dig answered '$GOT', want $WANT"
echo "ok: $NAME resolved through the tunnel to $GOT"

# A second name in the same flow and a fresh flow from another source port.
GOT=$(cx dig +short +time=3 +tries=3 @$DNS_ADDR www.$NAME A) || fail "second dig failed"
[ "$GOT" = "$WANT" ] || fail "second dig answered '$GOT'"
echo "ok: second query"
