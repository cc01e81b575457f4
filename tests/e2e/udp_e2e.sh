#!/bin/bash
# UDP through the tunnel: dig in a client namespace asks a name of an address
# routed into a TUN device; larkmoor-engine carries the datagram in a udpgw
# frame to larkmoor-relay, whose udpgw loop sends it through ss-server -u in a
# server namespace to dnsmasq, and the answer comes back the same way.
#
#   client ns: TUN (alias "LK UDP <pid>", 10.198.75.60/24), route to the DNS
#              address into the TUN, larkmoor-engine, larkmoor-relay, dig
#   server ns: ss-server on 10.79.0.2, dnsmasq on 198.51.100.53 (its lo)
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
for f in "$ENGINE" "$RELAY"; do [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }; done
. "$(dirname "$0")/lib/tunnel.sh"

DEV=lkud$(( $$ % 1000 ))
ALIAS="LK UDP $$"
DNS_ADDR=198.51.100.53
NAME=udp.lark.test
WANT=10.20.30.40

tunnel_init ud 10.79.0
sx ip addr add $DNS_ADDR/32 dev lo

bg_in "$SNS" "$WORK/dnsmasq.log" /usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --conf-file=/dev/null \
    --listen-address=$DNS_ADDR --bind-interfaces --port=53 \
    --address=/$NAME/$WANT --user=root --pid-file=
start_ss_node aes-256-gcm udp-e2e-secret -u

add_tun "$DEV" "$ALIAS"
cx ip route add $DNS_ADDR/32 dev "$DEV"

start_relay
start_engine "$WORK/engine.log" "$ALIAS" --udpgw 127.0.0.1:7300

GOT=$(cx dig +short +time=3 +tries=3 @$DNS_ADDR $NAME A) || fail "dig failed"
[ "$GOT" = "$WANT" ] || fail "dig answered '$GOT', want $WANT"
echo "ok: $NAME resolved through the tunnel to $GOT"

# A second name in the same flow and a fresh flow from another source port.
GOT=$(cx dig +short +time=3 +tries=3 @$DNS_ADDR www.$NAME A) || fail "second dig failed"
[ "$GOT" = "$WANT" ] || fail "second dig answered '$GOT'"
echo "ok: second query"
