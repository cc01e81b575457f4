#!/bin/bash
# Smart DNS end to end: larkmoor-smartdns runs unbound on 127.0.0.1:53 in a
# client namespace from the committed templates. A foreign name goes to a
# dnsmasq that the client reaches only through the TUN device, the engine,
# the relay and ss-server -u; a ".cn" name goes to another dnsmasq reached
# directly over the veth. (No names under "test.": unbound answers that zone
# itself.)
#
#   client ns: TUN (alias "LK SDNS <pid>"), larkmoor-engine, larkmoor-relay,
#              larkmoor-smartdns (unbound), dig
#   server ns: ss-server on 10.83.0.2, dnsmasq 198.51.100.53 (foreign) and
#              203.0.113.53 (domestic) on its lo
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
ENGINE=$BIN/larkmoor-engine
RELAY=$BIN/larkmoor-relay
SMARTDNS=$BIN/larkmoor-smartdns
for f in "$ENGINE" "$RELAY" "$SMARTDNS" /usr/sbin/unbound; do [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }; done
. "$(dirname "$0")/lib/tunnel.sh"

DEV=lksd$(( $$ % 1000 ))
ALIAS="LK SDNS $$"
FOREIGN_DNS=198.51.100.53
DOMESTIC_DNS=203.0.113.53
FOREIGN_NAME=www.lark-foreign.org
DOMESTIC_NAME=www.lark-domestic.cn
FOREIGN_WANT=10.20.30.40
DOMESTIC_WANT=10.50.60.70

tunnel_init sd 10.83.0
sx ip addr add $FOREIGN_DNS/32 dev lo
sx ip addr add $DOMESTIC_DNS/32 dev lo

# Each upstream knows only its own name, so an answer shows which one was asked.
bg_in "$SNS" "$WORK/dnsmasq-foreign.log" /usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --conf-file=/dev/null \
    --listen-address=$FOREIGN_DNS --bind-interfaces --port=53 --address=/$FOREIGN_NAME/$FOREIGN_WANT \
    --user=root --pid-file=
bg_in "$SNS" "$WORK/dnsmasq-domestic.log" /usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --conf-file=/dev/null \
    --listen-address=$DOMESTIC_DNS --bind-interfaces --port=53 --address=/$DOMESTIC_NAME/$DOMESTIC_WANT \
    --user=root --pid-file=
start_ss_node aes-256-gcm smartdns-e2e-secret -u

add_tun "$DEV" "$ALIAS"
cx ip route add $FOREIGN_DNS/32 dev "$DEV"
cx ip route add $DOMESTIC_DNS/32 via 10.83.0.2

start_relay
start_engine "$WORK/engine.log" "$ALIAS" --udpgw 127.0.0.1:7300

cat > "$WORK/deployment.ini" <<INI
[basic]
smartdns_forwarder_1=$FOREIGN_DNS
smartdns_forwarder_2=
smartdns_zone_forwarder_1=$DOMESTIC_DNS
smartdns_zone_forwarder_2=
INI
# Generated files go to exactly the folder named, also when its name is not
# UTF-8 (it is never converted: an empty stand-in would put them in /).
CONF=$WORK/conf-$'\xff'
mkdir -m 0700 "$CONF"
# The templates from a folder of root's, as the program takes them: the
# build folder may be the user's who ran the tests through sudo.
mkdir "$WORK/folder"
cp -r "$BIN/unbound" "$WORK/folder/"
LARKMOOR_DEPLOYMENT_FILE=$WORK/deployment.ini bg_in "$CNS" "$WORK/smartdns.log" "$SMARTDNS" \
    --folder "$WORK/folder" --conf-dir "$CONF"
SMARTDNS_PID=$LAST_PID
for _ in $(seq 100); do
    grep -q 'smart dns running' "$WORK/smartdns.log" && break
    grep -q 'smart dns failed' "$WORK/smartdns.log" && fail "smart dns did not start"
    sleep 0.1
done
grep -q 'smart dns running' "$WORK/smartdns.log" || fail "smart dns gave no verdict"
grep -q "forward-addr: $FOREIGN_DNS" "$CONF/service.conf" || fail "service.conf lacks the foreign forwarder"
grep -q "forward-addr: $DOMESTIC_DNS" "$CONF/forward-zone/forward-zone.conf" || fail "zone lacks the domestic forwarder"

GOT=$(cx dig +short +time=3 +tries=3 @127.0.0.1 $FOREIGN_NAME A) || fail "dig $FOREIGN_NAME failed"
[ "$GOT" = "$FOREIGN_WANT" ] || fail "$FOREIGN_NAME answered '$GOT', want $FOREIGN_WANT"
echo "ok: $FOREIGN_NAME through the tunnel: $GOT"
GOT=$(cx dig +short +time=3 +tries=3 @127.0.0.1 $DOMESTIC_NAME A) || fail "dig $DOMESTIC_NAME failed"
[ "$GOT" = "$DOMESTIC_WANT" ] || fail "$DOMESTIC_NAME answered '$GOT', want $DOMESTIC_WANT"
echo "ok: $DOMESTIC_NAME directly: $GOT"

# SIGTERM ends the resolver with the tool.
UNBOUND_PID=$(read -r p _ < "$CONF/unbound.run"; echo "$p")
kill -0 "$UNBOUND_PID" || fail "no resolver behind the recorded pid"
kill -TERM "$SMARTDNS_PID"
reaped "$SMARTDNS_PID" 10 "larkmoor-smartdns after SIGTERM"
[ "$REAPED" = 0 ] || fail "larkmoor-smartdns did not exit cleanly"
for _ in $(seq 50); do kill -0 "$UNBOUND_PID" 2>/dev/null || break; sleep 0.1; done
! kill -0 "$UNBOUND_PID" 2>/dev/null || fail "the resolver outlived larkmoor-smartdns"
echo "ok: resolver stopped with the tool"

# A user's own build started through sudo: the templates beside the program
# are the user's, as the program is, and taken; beside a program of root's
# they are not. (Only the verdict is looked at; each run ends at once.)
mkdir -p "$WORK/users/unbound" "$WORK/users-program"
cp -r "$BIN/unbound/." "$WORK/users/unbound/"
cp "$SMARTDNS" "$WORK/users-program/"
chown -R nobody "$WORK/users" "$WORK/users-program/larkmoor-smartdns"
for program in "$WORK/users-program/larkmoor-smartdns" "$SMARTDNS"; do
    mkdir -p "$WORK/users-conf"
    timeout 20 ip netns exec "$CNS" "$program" --folder "$WORK/users" --conf-dir "$WORK/users-conf" \
        < /dev/null > "$WORK/users-smartdns.log" 2>&1 &
    for _ in $(seq 100); do grep -q -e 'smart dns' -e '--folder' "$WORK/users-smartdns.log" && break; sleep 0.1; done
    kill -TERM $! 2>/dev/null || true; wait $! 2>/dev/null || true
    verdict=$(grep -m1 -e 'smart dns' -e '--folder' "$WORK/users-smartdns.log" || true)
    case $program:$verdict in
    "$SMARTDNS:larkmoor-smartdns: --folder $WORK/users: a folder or link on its way is not root's own"*) ;;
    "$SMARTDNS:"*) fail "a user's templates beside root's program: $verdict" ;;
    *":smart dns running"*) ;;
    *) fail "a user's templates beside the user's program: $verdict" ;;
    esac
    rm -rf "$WORK/users-conf"
done
echo "ok: a user's templates taken beside the user's own program only"
