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
# 2. While connected, another program's change to our table: `flush
#    ruleset`, `delete table`, `flush table`, `delete chain`, a delete and
#    an add of an empty one in one transaction, `flags dormant`. Within 2 s
#    of each nothing leaves beside the tunnel again, by a rule that carried
#    IPv6 out before the connect, nothing leaks for the 10 s after, and the
#    new lay is said once, with what happened and who did it. Then two
#    acts that outlasted an earlier watch: 300 `flush table` in a row with
#    no pause, and a table of our name laid with nf_tables' owner flag by
#    `nft -i` and held for 3 s (its end removes it, unannounced). Within
#    2 s of each act's end IPv6 is rejected again, nothing leaks for the
#    10 s after, the burst's lines stay few, the owner table's refusal and
#    the lay that holds again are each said once.
# 3. A forwarded packet from the host behind is rejected while connected
#    and passes after the disconnect.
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
# leaks: one TCP connect from the client's own network to $WEB6, which the
# source rule (laid by the caller) sends to the outside host; "leak" when a
# packet of it got there, else send6.py's answer.
leaks() {
    local seen out
    seen=$(outside_seen)
    out=$(cx /usr/bin/python3 "$WORK/send6.py" tcp $WEB6 443 --from fd94:1::2 || true)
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

[ "$(forwarded)" = "passed (ok)" ] || fail "the host behind does not reach the outside host: $(forwarded)"

# 1. nf_tables' netlink refused.
rc=0
cm "$REFUSED" "$CONNECT" --folder "$FOLDER" --install-driver > "$WORK/install.log" 2>&1 || rc=$?
[ "$rc" = 0 ] || fail "the driver install, nf_tables' netlink refused: status $rc"
cx ip -o link show orvex1 | grep -q 'alias ORVEX 1' || fail "no orvex1 with its alias"
snapshot "$WORK/start.txt"
start_connect refused "$REFUSED" -- "${SS_NODE[@]}"
[ "$(grep -c '^IPv6 is refused by routes only: .*Netlink socket' "$RUN_LOG")" = 1 ] ||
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
# quiet SECONDS: IPv6 from the client's own network, TCP and UDP, every
# 0.2 s for that long (bounded); "leak" when a packet of it reached the
# outside host.
quiet() {
    local seen end=$((SECONDS + $1))
    seen=$(outside_seen)
    while [ $SECONDS -lt $end ]; do
        cx /usr/bin/python3 "$WORK/send6.py" tcp $WEB6 443 --from fd94:1::2 > /dev/null || true
        cx /usr/bin/python3 "$WORK/send6.py" udp $WEB6 53 --from fd94:1::2 > /dev/null || true
        sleep 0.2
    done
    [ "$(outside_seen)" = "$seen" ] || echo leak
}
T="ip6 larkmoor_ipv6_refusal"
told=0
while IFS='|' read -r what transaction said; do
    printf '%b' "$transaction" > "$WORK/change.nft"
    cx nft -f "$WORK/change.nft"
    told=$((told + 1))
    for _ in $(seq 20); do
        [ "$(grep -c '^IPv6 refusal laid again: ' "$RUN_LOG")" -ge $told ] && break
        sleep 0.1
    done
    out=$(leaks)
    [ "$out" = ECONNREFUSED ] || fail "$what: 2 s after it IPv6 is not rejected ($out)"
    [ -z "$(quiet 10)" ] || fail "$what: IPv6 leaked in the 10 s after it was rejected again"
    [ "$(grep -c '^IPv6 refusal laid again: ' "$RUN_LOG")" = $told ] || fail "$what: the new lay is not said once"
    grep '^IPv6 refusal laid again: ' "$RUN_LOG" | tail -n 1 |
        grep -qx "IPv6 refusal laid again: $said by nft (pid [0-9]*)" ||
        fail "$what: the new lay does not say what happened: $(grep '^IPv6 refusal laid again: ' "$RUN_LOG" | tail -n 1)"
done <<EOF
flush ruleset|flush ruleset|our table was removed
delete table|delete table $T|our table was removed
flush table|flush table $T|rules of our table were removed
delete chain|delete chain $T output|a chain of our table was removed
delete and add|delete table $T\\nadd table $T|our table was removed and added anew
flags dormant|add table $T { flags dormant ; }|our table's flags were changed
EOF
# rejected_within WHAT: our table whole again within 2 s, then IPv6 rejected
# and quiet for 10 s.
rejected_within() {
    local i
    for i in $(seq 20); do
        cx nft list table $T 2> /dev/null | grep -q 'reject with icmpv6 no-route' && break
        sleep 0.1
    done
    out=$(leaks)
    [ "$out" = ECONNREFUSED ] || fail "$1: 2 s after it IPv6 is not rejected ($out)"
    [ -z "$(quiet 10)" ] || fail "$1: IPv6 leaked in the 10 s after it was rejected again"
}
lines_before=$(wc -l < "$RUN_LOG")
began=$SECONDS
cx /bin/bash -c "for _ in \$(seq 300); do nft flush table $T; done"
took=$((SECONDS - began))
rejected_within "300 flushes"
# Three lines a second and one count a second at most, for the burst and
# the seconds after it.
burst_lines=$(tail -n +$((lines_before + 1)) "$RUN_LOG" | grep -c '^IPv6 refusal laid again' || true)
[ "$burst_lines" -ge 1 ] && [ "$burst_lines" -le $((4 * (took + 13))) ] ||
    { cat "$RUN_LOG" >&2; fail "300 flushes in $took s: $burst_lines lines of the lays again"; }
{ printf 'delete table %s; add table %s { flags owner ; }\n' "$T" "$T"; sleep 3; } | cx nft -i > /dev/null
rejected_within "a table of our name with the owner flag"
[ "$(grep -c '^IPv6 is not refused: our table was removed and added anew by nft (pid [0-9]*); laying our table again failed: ' "$RUN_LOG")" = 1 ] ||
    { cat "$RUN_LOG" >&2; fail "the owner flag's table: its refusal of our lay is not said once"; }
[ "$(grep -c '^IPv6 is refused again: our table is laid again$' "$RUN_LOG")" = 1 ] ||
    { cat "$RUN_LOG" >&2; fail "the owner flag's table: the lay that holds again is not said once"; }
stop_connect
same_as_start "our table taken away while connected"
cx ip -6 rule del from fd94:1::/64 lookup 200

# 3. A packet the client forwards meets the forward chain.
start_connect forward -- "${SS_NODE[@]}"
[ "$(forwarded)" = ECONNREFUSED ] || fail "a forwarded packet is not rejected while connected: $(forwarded)"
stop_connect
[ "$(forwarded)" = "passed (ok)" ] || fail "a forwarded packet does not pass after the disconnect: $(forwarded)"

echo "ipv6 table e2e: ok"
