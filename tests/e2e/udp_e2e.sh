#!/bin/bash
# UDP through the tunnel: dig in a client namespace asks a name of an address
# routed into a TUN device; larkmoor-engine carries the datagram in a udpgw
# frame to larkmoor-relay, whose udpgw loop sends it through ss-server -u in a
# server namespace to dnsmasq, and the answer comes back the same way. The
# TUN's MTU is lowered to 1400, as an administrator may, and the relay is
# told so: a reply the engine could not take in one frame costs only itself.
#
#   client ns: TUN (alias "LK UDP <pid>", 10.198.75.60/24, MTU 1400), route to
#              the DNS address into the TUN, larkmoor-engine, larkmoor-relay,
#              dig, the sizes client
#   server ns: ss-server on 10.79.0.2, dnsmasq on 198.51.100.53 (its lo) and
#              the sizes server on port 9 of the same address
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
cx ip link set "$DEV" mtu 1400
cx ip route add $DNS_ADDR/32 dev "$DEV"
SIZES="$PY $(dirname "$0")/lib/udp_sizes.py"
bg_in "$SNS" "$WORK/sizes.log" $SIZES serve $DNS_ADDR 9

start_relay --tun-mtu 1400
start_engine "$WORK/engine.log" "$ALIAS" --udpgw 127.0.0.1:7300

GOT=$(cx dig +short +time=3 +tries=3 @$DNS_ADDR $NAME A) || fail "dig failed"
[ "$GOT" = "$WANT" ] || fail "dig answered '$GOT', want $WANT"
echo "ok: $NAME resolved through the tunnel to $GOT"

# A second name in the same flow and a fresh flow from another source port.
GOT=$(cx dig +short +time=3 +tries=3 @$DNS_ADDR www.$NAME A) || fail "second dig failed"
[ "$GOT" = "$WANT" ] || fail "second dig answered '$GOT'"
echo "ok: second query"

# Behind MTU 1400 the engine reads udpgw packets of at most 1393 bytes: a
# 1300-byte answer fits, a 1400-byte one (1409 bytes, within the 1493 of the
# default MTU) would make the engine end the udpgw connection and every flow
# on it, reconnecting 5 s later. The relay drops it alone instead: the
# engine keeps its connection and the next answer comes at once.
udpgw_link() { cx ss -Htn state established "( dport = :$RELAY_PORT )" | awk '{print $3}'; }
for _ in $(seq 50); do
    [ "$(cx $SIZES ask $DNS_ADDR 9 0.2 1)" = 1 ] && break
done
LINK=$(udpgw_link)
[ -n "$LINK" ] || fail "no udpgw connection to the relay"
GOT=$(cx $SIZES ask $DNS_ADDR 9 2 1300 1400 20 | tr '\n' ' ')
[ "$GOT" = "1300 20 " ] || fail "answers of sizes '$GOT', want '1300 20 '"
[ "$(udpgw_link)" = "$LINK" ] || fail "the udpgw connection ended ($LINK, now '$(udpgw_link)')"
echo "ok: a reply too large for the engine's MTU is dropped alone"
