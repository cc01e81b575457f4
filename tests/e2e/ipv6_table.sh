#!/bin/bash
# Our IPv6 table in nf_tables over a connection's life, with larkmoor-connect
# in the world of connect_e2e.sh (client, router with the node, internet
# with the web fixture; IPv6 beside it, $WEB6 two hops away), plus:
#
#   outside: on the client's second device (client fd95:1::2, outside
#            fd95:1::1, with $WEB6 on its loopback), another program's way
#            out; it counts every TCP and UDP packet that reaches it there.
#            Table 200 of the client leads there, chosen by source rules.
#   behind:  a host routing through the client (behind fd96:1::1, client
#            fd96:1::2, forwarding), whose packets only the table's forward
#            chain sees: a source rule sends them to the outside host, past
#            our unreachable routes.
#
# 1. nf_tables' netlink refused (a seccomp filter of the test's own, on the
#    tool and its children): the install step and the connect work, the
#    start says once that an earlier run's table could not be looked for,
#    the fallback to the routes is said once, SIGTERM ends the run with
#    status 0 and it leaves nothing.
# 2. While connected, another program's change to our table (it holds
#    nf_tables' owner flag): `flush ruleset` passes it by, `delete table`,
#    `flush table`, `delete chain`, a delete and an add in one transaction,
#    `flags dormant` and `add table` are refused; after each the table is as
#    laid, IPv6 rejected and nothing said. Then, beside a source rule that
#    carries IPv6 out, one UDP datagram a millisecond for 20 s from the
#    client's own network while another program runs `flush ruleset` every
#    100 ms and two more delete and add our table in tight loops: not one
#    datagram reaches the outside host.
# 3. An own address whose network is wider than a link holds (/0, /3 over
#    every global address, /16), each with $WEB6 inside it, at the connect:
#    that network stays refused, said once; IPv6 to the outside host is
#    rejected.
# 4. Another program's table of our name, laid with nf_tables' owner flag,
#    held across the connect and dropped 2 s after it: the connect says the
#    routes alone refuse until it is gone, ours is laid within the watch's
#    back-off (said), and not one datagram of a flood reaches the outside
#    host after.
# 5. The same held table, the host behind's rule left out, and another
#    program's route narrower than our unreachable routes to the outside
#    host ($WEB6's /48): the connect names that network in a line and on
#    the status line, and IPv6 to it does reach the outside host; the
#    route deleted while connected, and laid again, each is said as it
#    happens, and IPv6 there is refused and leaves as said.
# 5b. The same held table, shapes that carry IPv6 past the unreachable
#    routes without a narrower route (a throw route, a jump past the main
#    table for one network and for all, source routes on both halves, a
#    VRF's rule), laid before the connect and while connected: each one's
#    address reaches the outside host and a line names a network that
#    holds it, at the connect and within a second of its laying, and its
#    taking away is said within a second; a VRF's rule lets nothing out
#    and is said as not known.
# 6. A forwarded packet from the host behind is rejected while connected
#    and passes after the disconnect.
# 7. 2,000 and 10,000 own networks: laid, owned and said so.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
CONNECT=$BIN/larkmoor-connect
REFUSED=$BIN/netfilter-refused
for f in "$CONNECT" "$REFUSED" /usr/bin/ss-server /usr/sbin/dnsmasq /usr/bin/curl /usr/sbin/nft; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
LIB=$(dirname "$0")/lib
. "$LIB/tunnel.sh"
. "$LIB/three_hosts.sh"
. "$LIB/outside_host.sh"
. "$LIB/program_env.sh"
. "$LIB/connect_runs.sh"
. "$LIB/deployment_ini.sh"
. "$LIB/their_table.sh"

CNS=lk-v6-c-$$
SNS=lk-v6-r-$$
INS=lk-v6-i-$$
ONS=lk-v6-o-$$
BNS=lk-v6-b-$$
WORK=$(mktemp -d /tmp/lk-ipv6.XXXXXX)
install -m 0644 "$LIB/send6.py" "$WORK/send6.py"
PIDS=()
program_env "$WORK/env"
end_netns "$INS" "$ONS" "$BNS"; on_exit tunnel_cleanup
ix() { ip netns exec "$INS" "$@"; }
ox() { ip netns exec "$ONS" "$@"; }
bx() { ip netns exec "$BNS" "$@"; }

NODE=203.0.113.10
WEB=198.51.100.80
DNS=198.51.100.53
NET=10.93
SS_PASS=ipv6-table-secret
SS_NODE=(--type 6 --host $NODE --port 8388 --password $SS_PASS --method aes-256-gcm --protocol origin --obfs plain
    --mode 0 --dns 1 --own-dns $DNS)

three_hosts_init v6
for a in $WEB $DNS; do ix ip addr add $a/32 dev lo; done
three_hosts_ipv6 v6

# The outside host and the host behind, each on a device of the client's.
outside_host_init v6
ip netns add "$BNS"
bx ip link set lo up
ip link add lkv6$$g netns "$CNS" type veth peer name lkv6$$h netns "$BNS"
cx ip addr add fd96:1::2/64 dev lkv6$$g nodad
cx ip link set lkv6$$g up
bx ip addr add fd96:1::1/64 dev lkv6$$h nodad
bx ip link set lkv6$$h up
bx ip -6 route add default via fd96:1::2
cx sysctl -qw net.ipv6.conf.all.forwarding=1
cx ip -6 route add default via fd95:1::1 table 200
cx ip -6 rule add from fd96:1::/64 lookup 200

bg_in "$INS" "$WORK/web.out" python3 "$LIB/whoami_http.py" 80 /dev/null "$WORK/web.log"
bg_in "$INS" "$WORK/dnsmasq.out" /usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --conf-file=/dev/null \
    --listen-address=$DNS --bind-interfaces --port=53 --address=/lark-e2e.org/$WEB --user=root --pid-file=
bg_in "$SNS" "$WORK/ss.log" /usr/bin/ss-server -s $NODE -p 8388 -k $SS_PASS -m aes-256-gcm -u
bg_in "$ONS" "$WORK/outside.out" /usr/bin/python3 "$WORK/send6.py" serve
wait_tcp "$INS" $WEB 80
wait_tcp "$ONS" $WEB6 443
wait_tcp "$SNS" $NODE 8388

FOLDER=$WORK/folder
mkdir -p "$FOLDER/config"
deployment_ini "$WORK/deployment.ini" node_test_udp_name_1=test.lark-e2e.org "node_test_udp_server_1=$DNS" \
    node_test_udp_name_2=
export LARKMOOR_DEPLOYMENT_FILE=$WORK/deployment.ini
printf 'nameserver 10.93.9.9\n' > "$WORK/resolv.conf"

snapshot() {
    { cx ip -4 route show table all | grep -v ' orvex1' | grep -v '^local\|^broadcast' || true
      cx ip -6 route show table main | grep -v ' orvex1' || true
      cx ip -6 route show table 200
      cx ip -6 rule show
      cx nft -s list ruleset
      cat "$WORK/resolv.conf"; } > "$1"
}
same_as_start() {
    snapshot "$WORK/now.txt"
    diff -u "$WORK/start.txt" "$WORK/now.txt" >&2 || fail "$1: routes, rules, tables or resolver file changed"
}
# leaks [ADDRESS]: one TCP connect from the client's own network to $WEB6
# (or ADDRESS), which a route or rule the caller laid sends to the outside
# host; "leak" when a packet of it got there, else send6.py's answer.
leaks() {
    local seen out
    seen=$(outside_seen)
    out=$(cx /usr/bin/python3 "$WORK/send6.py" tcp "${1:-$WEB6}" 443 --from fd94:1::2 || true)
    if [ "$(outside_seen)" != "$seen" ]; then echo leak; else echo "$out"; fi
}
# forwarded: the same from the host behind, forwarded by the client.
forwarded() {
    local seen out
    seen=$(outside_seen)
    out=$(bx /usr/bin/python3 "$WORK/send6.py" tcp $WEB6 443 || true)
    if [ "$(outside_seen)" != "$seen" ]; then echo "passed ($out)"; else echo "$out"; fi
}
mkdir -m 0700 "$WORK/unbound-conf"
# What the routes-only line adds: no route refuses a socket bound to a link.
GAP="; a program that binds its socket to a link still reaches IPv6 by that link's routes"

[ "$(forwarded)" = "passed (ok)" ] || fail "the host behind does not reach the outside host: $(forwarded)"

# 1. nf_tables' netlink refused.
rc=0
cm "$REFUSED" "$CONNECT" --folder "$FOLDER" --install-driver > "$WORK/install.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "the driver install, nf_tables' netlink refused: status $rc"
grep -q 'alias ORVEX 1' <<< "$(cx ip -o link show orvex1)" || fail "no orvex1 with its alias"
snapshot "$WORK/start.txt"
start_connect refused "$REFUSED" -- "${SS_NODE[@]}"
[ "$(grep -c "^IPv6 is refused by routes only: nf_tables could not be reached: Operation not permitted$GAP\$" "$RUN_LOG")" = 1 ] ||
    { cat "$RUN_LOG" >&2; fail "nf_tables' netlink refused: the fallback is not said once"; }
[ "$(grep -c '^IPv6 refusal an earlier run left not removed: .*: Operation not permitted$' "$RUN_LOG")" = 1 ] ||
    { cat "$RUN_LOG" >&2; fail "nf_tables' netlink refused: the start does not say once it could not look"; }
case "$(cx /usr/bin/python3 "$WORK/send6.py" tcp $WEB6 443)" in
    ENETUNREACH | EHOSTUNREACH) ;;
    *) fail "nf_tables' netlink refused: IPv6 is not refused by the routes" ;;
esac
stop_connect
same_as_start "nf_tables' netlink refused"

# 2. Another program takes our table away while connected.
cx ip -6 rule add from fd94:1::/64 lookup 200
snapshot "$WORK/start.txt"
[ "$(leaks)" = leak ] || fail "the source rule does not carry IPv6 out: $(leaks), the test shows nothing"
start_connect taken -- "${SS_NODE[@]}"
[ "$(leaks)" = ECONNREFUSED ] || fail "IPv6 not rejected by our table while connected: $(leaks)"
grep -q "^IPv6 refusal: our packet-filter table holds nf_tables' owner flag" "$RUN_LOG" ||
    { cat "$RUN_LOG" >&2; fail "the owner flag is not said to hold"; }
T="ip6 larkmoor_ipv6_refusal"
laid=$(cx nft list table $T)
while IFS='|' read -r what transaction refused; do
    printf '%b' "$transaction" > "$WORK/change.nft"
    rc=0
    cx nft -f "$WORK/change.nft" 2> /dev/null || rc=$?
    if [ "$refused" = yes ]; then
        [ "$rc" != 0 ] || fail "$what: not refused"
    else
        [ "$rc" = 0 ] || fail "$what: failed ($rc)"
    fi
    [ "$(cx nft list table $T)" = "$laid" ] || fail "$what: our table changed"
    out=$(leaks)
    [ "$out" = ECONNREFUSED ] || fail "$what: IPv6 is not rejected after it ($out)"
done <<EOF
flush ruleset|flush ruleset|no
delete table|delete table $T|yes
flush table|flush table $T|yes
delete chain|delete chain $T output|yes
delete and add|delete table $T\\nadd table $T|yes
flags dormant|add table $T { flags dormant ; }|yes
add table|add table $T|yes
EOF
# loop SECONDS COMMAND: the command over and over for that long, as another
# program in the client's namespace.
loop() { cx /bin/bash -c 'end=$((SECONDS + $0)); while [ $SECONDS -lt $end ]; do eval "$1"; done' "$@" 2> /dev/null; }
seen=$(outside_seen)
loop 20 "nft flush ruleset; sleep 0.1" &
flusher=$!
loop 20 "nft delete table $T" &
deleter=$!
loop 20 "nft add table $T" &
adder=$!
PIDS+=("$flusher" "$deleter" "$adder")
sent=$(cx /usr/bin/python3 "$WORK/send6.py" flood $WEB6 53 20 --from fd94:1::2)
wait "$flusher" "$deleter" "$adder" || true
got=$(($(outside_seen) - seen))
[ "$got" = 0 ] || fail "$got datagrams reached the outside host beside flushes, deletes and adds (sent, refused: $sent)"
[ "$(cx nft list table $T)" = "$laid" ] || fail "flushes, deletes and adds: our table changed"
if grep -q '^IPv6 refusal laid again\|^IPv6 is not refused' "$RUN_LOG"; then
    cat "$RUN_LOG" >&2
    fail "our owned table was laid again"
fi
stop_connect
same_as_start "our table taken away while connected"

# 3. Own networks wider than a link holds, $WEB6 inside each.
while read -r address network; do
    cx ip addr add "$address" dev lkv6$$a nodad noprefixroute
    start_connect "wide-${address##*/}" -- "${SS_NODE[@]}"
    out=$(leaks)
    [ "$out" = ECONNREFUSED ] || fail "own address $address: IPv6 to the outside host is not rejected ($out)"
    said="IPv6 refusal: the own network $network stays refused: a network wider than /48 is more than a link holds"
    [ "$(grep -cF "$said" "$RUN_LOG")" = 1 ] || { cat "$RUN_LOG" >&2; fail "own address $address: not said once"; }
    stop_connect
    cx ip addr del "$address" dev lkv6$$a
done <<EOF
2001:db8:77::2/0 ::/0
2001:db8:77::2/3 2000::/3
2001:db8:77::2/16 2001::/16
EOF
same_as_start "own networks wider than a link"

# 4. Another program's owned table of our name, held across the connect.
their_table_hold $T
start_connect held -- "${SS_NODE[@]}"
grep -q "^IPv6 is refused by routes only: a table of our name ($T) is another program's: .*; ours is laid once it is gone$GAP\$" \
    "$RUN_LOG" || { cat "$RUN_LOG" >&2; fail "another program's table: the connect does not say ours comes once it is gone"; }
sleep 2
their_table_release
dropped=$SECONDS
laid_line="^IPv6 refusal laid now that its name is free: our packet-filter table holds nf_tables' owner flag"
for _ in $(seq 30); do grep -q "$laid_line" "$RUN_LOG" && break; sleep 0.1; done
grep -q "$laid_line" "$RUN_LOG" || { cat "$RUN_LOG" >&2; fail "ours is not laid within 3 s of the other's table going"; }
grep -q 'chain output' <<< "$(cx nft list table $T)" || fail "the table laid is not ours"
[ "$(leaks)" = ECONNREFUSED ] || fail "ours laid after the other's went: IPv6 is not rejected: $(leaks)"
seen=$(outside_seen)
sent=$(cx /usr/bin/python3 "$WORK/send6.py" flood $WEB6 53 3 --from fd94:1::2)
got=$(($(outside_seen) - seen))
[ "$got" = 0 ] || fail "$got datagrams reached the outside host $((SECONDS - dropped)) s after the other's table went (sent, refused: $sent)"
stop_connect
same_as_start "another program's table held across the connect"
cx ip -6 rule del from fd94:1::/64 lookup 200

# 5. Another program's narrower route while the routes alone refuse.
# said_times LINE: how many times the run's log has LINE whole.
said_times() { grep -cxF -- "$1" "$RUN_LOG" || true; }
# until_said TIMES LINE: waits until the run's log has LINE that many times.
until_said() {
    for _ in $(seq 100); do
        [ "$(said_times "$2")" -ge "$1" ] && return 0
        sleep 0.1
    done
    cat "$RUN_LOG" >&2
    fail "not said $1 times within 10 s: $2"
}
# The host behind's source rule would make it ::/0, all IPv6 it forwards.
cx ip -6 rule del from fd96:1::/64 lookup 200
their_table_hold $T
narrower="2001:db8:94::/48 via fd95:1::1 proto static"
cx ip -6 route add $narrower
snapshot "$WORK/start.txt"
start_connect narrower -- "${SS_NODE[@]}"
reaches="IPv6 is not refused to 2001:db8:94::/48: another program's routes there come before the unreachable routes; IPv6 traffic there leaves outside the tunnel"
status="status: IPv6 is not refused to 2001:db8:94::/48: IPv6 traffic there leaves outside the tunnel."
refused="IPv6 is refused again to 2001:db8:94::/48: no route or rule of another program's leads there past the unreachable routes any more"
until_said 1 "$reaches"
until_said 1 "$status"
out=$(leaks)
[ "$out" = leak ] || fail "a narrower route: IPv6 to the network named does not reach the outside host ($out)"
cx ip -6 route del $narrower
until_said 1 "$refused"
out=$(leaks)
case "$out" in
    ENETUNREACH | EHOSTUNREACH) ;;
    *) fail "a narrower route gone: IPv6 is not refused by the routes ($out)" ;;
esac
cx ip -6 route add $narrower
until_said 2 "$reaches"
out=$(leaks)
[ "$out" = leak ] || fail "a narrower route again: IPv6 to the network named does not reach the outside host ($out)"
stop_connect
[ "$(said_times "$reaches") $(said_times "$status") $(said_times "$refused")" = "2 1 1" ] ||
    { cat "$RUN_LOG" >&2; fail "a narrower route: said more often than it came and went"; }
same_as_start "another program's narrower route"
cx ip -6 route del $narrower

# 5b. Shapes that carry IPv6 past the unreachable routes with no narrower
#     route, the same table held, each to an address of the outside host's
#     own, beside a rule after the main table's to table 200 (alone it
#     leads nowhere: the main table refuses first). A throw route, a jump
#     past the main table for one network and a VRF's rule, laid before the
#     connect, are said there; 1 s after "Connected!" they are taken away,
#     then each laid again alone, and then a jump past the main table for
#     all and source routes on both halves: each laid is said within a
#     second (the network that holds its address, or that IPv6 traffic
#     leaves outside the tunnel), and its address reaches the outside host
#     (checked once a shape); each taken away is said within a second too,
#     and refused again. A VRF's rule lets nothing out, and is said as not
#     known.
ox ip addr add 2001:db8:95::80/128 dev lo
ox ip addr add 2001:db8:96::80/128 dev lo
outranked="IPv6 is not refused: another route or rule comes before the unreachable routes; IPv6 traffic leaves outside the tunnel"
# shape NAME add|del: lays or takes away another program's shape.
shape() {
    case $1 in
        throw) cx ip -6 route "$2" throw 2001:db8:96::/48 ;;
        jump-to) cx ip -6 rule "$2" pref 100 to 2001:db8:95::/48 goto 40000 ;;
        vrf) cx ip -6 rule "$2" pref 1000 l3mdev ;;
        jump) cx ip -6 rule "$2" pref 100 goto 40000 ;;
        # Every other source passes our halves by, to the default route.
        source-halves)
            cx ip -6 route replace default via "$([ "$2" = add ] && echo fd95:1::1 || echo fd94:1::1)"
            cx ip -6 route "$2" ::/1 from fd99::1 via fd95:1::1
            cx ip -6 route "$2" 8000::/1 from fd99::1 via fd95:1::1
            ;;
    esac
}
# to_of NAME: the address a shape carries out.
to_of() {
    case $1 in throw) echo 2001:db8:96::80 ;; jump-to) echo 2001:db8:95::80 ;; *) echo $WEB6 ;; esac
}
# said_of NAME add|del: what is said when the shape comes or goes.
said_of() {
    case $1-$2 in
        throw-add) echo "IPv6 is not refused to 2001:db8:96::/48: " ;;
        jump-to-add) echo "IPv6 is not refused to 2001:db8:95::/48: " ;;
        vrf-add) echo "IPv6 may not be refused: where IPv6 leaves is not known past the rule of preference 1000 (a VRF's table)" ;;
        *-add) echo "$outranked" ;;
        throw-del) echo "IPv6 is refused again to 2001:db8:96::/48: " ;;
        jump-to-del) echo "IPv6 is refused again to 2001:db8:95::/48: " ;;
        vrf-del) echo "Where IPv6 leaves is known again: " ;;
        *-del) echo "IPv6 is refused again by the unreachable routes: " ;;
    esac
}
# within_1s COMMAND...: true once COMMAND is, tried for a second.
within_1s() {
    local start=$EPOCHREALTIME
    until "$@"; do
        [ $((${EPOCHREALTIME/./} - ${start/./})) -lt 1000000 ] || return 1
        sleep 0.05
    done
}
# after FROM TEXT: the run's log has TEXT after byte FROM.
after() {
    local new
    new=$(tail -c +$(($1 + 1)) "$RUN_LOG")
    [[ $new == *"$2"* ]]
}
# reached NAME: the shape's address reaches the outside host, or for a
# shape taken away (or a VRF's rule) is refused.
reached() {
    local out
    out=$(leaks "$(to_of "$1")")
    if [ "$2" = add ] && [ "$1" != vrf ]; then
        [ "$out" = leak ] || fail "$1: IPv6 to $(to_of "$1") does not reach the outside host ($out): the test shows nothing"
    else
        case "$out" in ENETUNREACH | EHOSTUNREACH) ;; *) fail "$1 ($2): IPv6 is not refused ($out)" ;; esac
    fi
}
# change NAME add|del: lays or takes away the shape while connected; said
# within a second.
change() {
    local from
    from=$(stat -c %s "$RUN_LOG")
    shape "$1" "$2"
    within_1s after "$from" "$(said_of "$1" "$2")" ||
        { cat "$RUN_LOG" >&2; fail "$1 ($2) not said within a second: $(said_of "$1" "$2")"; }
}
cx ip -6 rule add pref 40000 lookup 200
snapshot "$WORK/start.txt"
for name in throw jump-to vrf; do shape $name add; done
start_connect shapes -- "${SS_NODE[@]}"
for said in "IPv6 is not refused to 2001:db8:95::/48 and 2001:db8:96::/48: " "$(said_of vrf add)" \
    "status: IPv6 is not refused to 2001:db8:95::/48 and 2001:db8:96::/48: " \
    "status: IPv6 may not be refused: where IPv6 leaves is not known."; do
    after 0 "$said" || { cat "$RUN_LOG" >&2; fail "shapes laid before the connect: not said: $said"; }
done
for name in throw jump-to vrf; do reached $name add; done
sleep 1
for name in throw jump-to vrf; do change $name del; done
for name in throw jump-to; do reached $name del; done
for name in throw jump-to vrf; do
    change $name add
    change $name del
done
for name in jump source-halves; do
    change $name add
    reached $name add
    change $name del
    reached $name del
done
stop_connect
same_as_start "shapes past the unreachable routes"
cx ip -6 rule del pref 40000 lookup 200
their_table_release
cx ip -6 rule add from fd96:1::/64 lookup 200

# 6. A packet the client forwards meets the forward chain.

start_connect forward -- "${SS_NODE[@]}"
[ "$(forwarded)" = ECONNREFUSED ] || fail "a forwarded packet is not rejected while connected: $(forwarded)"
stop_connect
[ "$(forwarded)" = "passed (ok)" ] || fail "a forwarded packet does not pass after the disconnect: $(forwarded)"

# 7. Many own networks: 2,000, then 10,000 /64s on a link of their own. The
#    table lets each through, holds the owner flag and the connect says so.
for count in 2000 10000; do
    cx ip link add lkmany type veth peer name lkmany1
    awk -v n=$count 'BEGIN { for (i = 0; i < n; i++) printf "addr add fd98:%x::1/64 dev lkmany nodad\n", i }' \
        > "$WORK/many.ip"
    cx ip -batch "$WORK/many.ip"
    start_connect "many-$count" -- "${SS_NODE[@]}"
    grep -q "^IPv6 refusal: our packet-filter table holds nf_tables' owner flag" "$RUN_LOG" ||
        { cat "$RUN_LOG" >&2; fail "$count own networks: the owner flag is not said to hold"; }
    cx nft list table $T > "$WORK/many.nft"
    accepted=$(grep -c 'ip6 daddr fd98:.* accept' "$WORK/many.nft" || true)
    [ "$accepted" = $((count * 2)) ] || fail "$count own networks: $accepted accepts in our two chains"
    grep -q 'flags owner' "$WORK/many.nft" || fail "$count own networks: our table is not owned"
    stop_connect
    cx ip link del lkmany
done

echo "ipv6 table e2e: ok"
