#!/bin/bash
# Connect and disconnect end to end with larkmoor-connect, in three
# namespaces:
#
#   client:   veth 10.94.1.2/24, default route via the router; our TUN orvex1;
#             larkmoor-connect runs here in a mount namespace of its own where
#             /etc/resolv.conf is the test's file (also its resolv_conf)
#   router:   10.94.1.1 and 10.94.2.1, forwarding; the nodes on 203.0.113.10:
#             ss-server -u (8388) and danted (1080)
#   internet: 10.94.2.2; web and what-is-my-IP fixture on 198.51.100.80 and
#             .81, dnsmasq logging its queries on 198.51.100.53
#
# IPv6 runs beside it on the same links (client fd94:1::2/64, router
# fd94:1::1 and fd94:2::1, internet fd94:2::2 with 2001:db8:94::80 on its
# loopback): while a TUN mode is connected that destination is refused at
# once, the client's own network is not. A second device of the client's
# leads to an "outside" host (client fd95:1::2, outside fd95:1::1, with
# 2001:db8:94::80 and 2a00::1 on its loopback), another program's way out:
# whatever route or rule sends IPv6 there, nothing reaches it while
# connected.
#
# After the driver install the client's routes (both families), addresses
# (but the TUN's), packet-filter tables (one of another program's among
# them) and resolver file are recorded; every run must leave them so, and
# the tool's start-up removes what a killed run left, and SIGHUP, SIGINT or
# SIGTERM ends a run within 5 s whenever it comes: connected (also while
# nothing takes its lines: a pipe whose reader is gone, a pty whose output
# is stopped) or while it connects.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
CONNECT=$BIN/larkmoor-connect
for f in "$CONNECT" /usr/bin/ss-server /usr/sbin/danted /usr/sbin/dnsmasq /usr/sbin/unbound /usr/bin/curl \
    /usr/sbin/nft /usr/bin/setpriv; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
# The stand-ins that make the kernel refuse to delete the IPv6 halves (3e)
# and lose its answers to link requests (3f).
for f in route6-delete-refused.so netlink-lost.so; do
    [ -f "$BIN/$f" ] || { echo "FAIL: $BIN/$f missing" >&2; exit 1; }
done
LIB=$(dirname "$0")/lib
. "$LIB/tunnel.sh"
. "$LIB/three_hosts.sh"
. "$LIB/outside_host.sh"
. "$LIB/program_env.sh"
. "$LIB/connect_runs.sh"

CNS=lk-cn-c-$$
SNS=lk-cn-r-$$
INS=lk-cn-i-$$
ONS=lk-cn-o-$$
WORK=$(mktemp -d /tmp/lk-connect.XXXXXX)
# What runs as nobody reads only this copy: the source tree may sit in a
# home folder only its owner may enter.
chmod 711 "$WORK"
install -m 0644 "$LIB/send6.py" "$WORK/send6.py"
PIDS=()
# The tool takes the program's single-instance lock: in a run folder of its
# own, never the host's.
program_env "$WORK/env"
end_netns "$INS" "$ONS"; on_exit tunnel_cleanup
ix() { ip netns exec "$INS" "$@"; }
ox() { ip netns exec "$ONS" "$@"; }

NODE=203.0.113.10
WEB=198.51.100.80
DIRECT=198.51.100.81
DNS=198.51.100.53
NET=10.94
SS_PASS=connect-e2e-secret

three_hosts_init cn
for a in $WEB $DIRECT $DNS; do ix ip addr add $a/32 dev lo; done
three_hosts_ipv6 cn
# The outside host also counts every echo request, and answers on 2a00::1.
outside_host_init cn
ox ip addr add 2a00::1/128 dev lo
ox nft add rule inet watch in iifname lkcn$$f icmpv6 type echo-request counter name seen

# Internet: the web fixture and the DNS server.
head -c 10485760 /dev/urandom > "$WORK/big.bin"
BIG_SUM=$(sha256sum < "$WORK/big.bin" | cut -d' ' -f1)
bg_in "$INS" "$WORK/web.out" python3 "$LIB/whoami_http.py" 80 "$WORK/big.bin" "$WORK/web.log"
bg_in "$INS" "$WORK/dnsmasq.out" /usr/sbin/dnsmasq --no-daemon --no-resolv --no-hosts --conf-file=/dev/null \
    --listen-address=$DNS --bind-interfaces --port=53 --address=/lark-e2e.org/$WEB --log-queries \
    --log-facility="$WORK/dnsmasq.log" --user=root --pid-file=

# Router: the two nodes.
bg_in "$SNS" "$WORK/ss.log" /usr/bin/ss-server -s $NODE -p 8388 -k $SS_PASS -m aes-256-gcm -u
cat > "$WORK/danted.conf" <<CONF
logoutput: $WORK/danted.log
internal: $NODE port = 1080
external: $ROUTER_OUT
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 0.0.0.0/0 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate bind bindreply udpreply }
CONF
bg_in "$SNS" "$WORK/danted.out" /usr/sbin/danted -f "$WORK/danted.conf" -p "$WORK/danted.pid"
mkdir "$WORK/v6"
echo v6 > "$WORK/v6/index.html"
bg_in "$INS" "$WORK/web6.out" python3 -m http.server --bind $WEB6 --directory "$WORK/v6" 8080
bg_in "$SNS" "$WORK/link6.out" python3 -m http.server --bind fd94:1::1 --directory "$WORK/v6" 8080
bg_in "$ONS" "$WORK/outside.out" python3 "$LIB/send6.py" serve
wait_tcp "$INS" $WEB 80
wait_tcp "$INS" $WEB6 8080
wait_tcp "$SNS" fd94:1::1 8080
wait_tcp "$ONS" 2a00::1 443
wait_tcp "$SNS" $NODE 8388
wait_tcp "$SNS" $NODE 1080

# The program folder: deployment values, additional route, a rule file and
# the smart-DNS templates.
FOLDER=$WORK/folder
mkdir -p "$FOLDER/config" "$FOLDER/rules"
cp -r "$BIN/unbound" "$FOLDER/unbound"
mkdir -m 0700 "$WORK/unbound-conf"
cat > "$WORK/deployment.ini" <<INI
[basic]
resolv_conf=$WORK/resolv.conf
exit_ip_url_1=http://$WEB/ip
exit_ip_url_2=http://$WEB/ip/
exit_ip_url_3=http://$WEB/
node_test_site_1=http://$WEB/ip
node_test_site_2=
node_test_udp_name_1=test.lark-e2e.org
node_test_udp_server_1=$DNS
node_test_udp_name_2=
smartdns_forwarder_1=$DNS
smartdns_forwarder_2=
smartdns_zone_forwarder_1=$DNS
smartdns_zone_forwarder_2=
INI
export LARKMOOR_DEPLOYMENT_FILE=$WORK/deployment.ini
printf '[basic]\nip1=%s\naction1=0\n' $DIRECT > "$FOLDER/config/additionalroute.ini"
printf '#E2E rules,E2E rules,0,0,1,x\n%s/32\n' $WEB > "$FOLDER/rules/e2e.rules"
printf 'nameserver 10.94.9.9\noptions timeout:1 attempts:1\n' > "$WORK/resolv.conf"

SS_NODE=(--type 6 --host $NODE --port 8388 --password $SS_PASS --method aes-256-gcm --protocol origin --obfs plain)
DANTE_NODE=(--type 5 --host $NODE --port 1080)

snapshot() {
    { cx ip -4 route show table all | grep -v ' orvex1' | grep -v '^local\|^broadcast' || true
      cx ip -6 route show table main | grep -v ' orvex1' || true
      cx ip -4 -o addr show | grep -v ' orvex1 ' | awk '{print $2, $4}'
      cx nft -s list ruleset
      cat "$WORK/resolv.conf"; } > "$1"
}
same_as_start() {
    snapshot "$WORK/now.txt"
    diff -u "$WORK/start.txt" "$WORK/now.txt" >&2 || fail "$1: routes, addresses or resolver file changed"
}

# failed_connect NAME ARGS...: the run ends by itself with status 1.
failed_connect() {
    RUN_LOG=$WORK/$1.log
    shift
    local rc=0
    timeout 60 ip netns exec "$CNS" unshare -m --propagation private \
        bash -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$WORK/resolv.conf" \
        "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" "$@" > "$RUN_LOG" 2>&1 || rc=$?
    [ "$rc" = 1 ] || { cat "$RUN_LOG" >&2; fail "$(basename "$RUN_LOG"): exit status $rc, not 1"; }
}
seen_by() { tail -n 1 "$WORK/web.log" | cut -d' ' -f1; }

# web6: "ok" when $WEB6 answers, else why a connect to it fails.
web6() {
    local out
    out=$(cx curl -s --max-time 10 "http://[$WEB6]:8080/" || true)
    [ "$out" = v6 ] && { echo ok; return 0; }
    cx timeout 20 bash -c "exec 3<>/dev/tcp/$WEB6/8080" 2>&1 | tail -n 1 || true
}

# Leftovers of a crashed run (our route protocol, both families) and an
# unknown cipher given as flags: the tool's own start-up and its refusal.
rc=0
cm "$CONNECT" --folder "$FOLDER" --type 6 --host $NODE --port 8388 --password x --method no-such-cipher \
    > "$WORK/cipher.log" 2>&1 || rc=$?
[ "$rc" = 2 ] && grep -q 'Unknown encryption method "no-such-cipher"' "$WORK/cipher.log" ||
    { cat "$WORK/cipher.log" >&2; fail "the unknown cipher is not named (status $rc)"; }

cm "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver > "$WORK/install.log" 2>&1 || { cat "$WORK/install.log"; fail "driver install"; }
grep -q 'alias ORVEX 1' <<< "$(cx ip -o link show orvex1)" || fail "no orvex1 with its alias"
[ "$(web6)" = ok ] || fail "IPv6 destination not reached before any connect: $(web6)"
# Another program's table in the packet filter: every run leaves it as it is.
cx nft add table inet theirs
cx nft 'add chain inet theirs out { type filter hook output priority 0 ; policy accept ; }'
cx nft add rule inet theirs out meta l4proto udp counter
snapshot "$WORK/start.txt"
cx ip route add 192.0.2.77/32 via 10.94.1.1 proto 157
cx ip -6 route add unreachable 2001:db8:77::/48 proto 157
cm "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver > "$WORK/repair.log" 2>&1 || { cat "$WORK/repair.log"; fail "repair run"; }
same_as_start "start-up repair of leftover routes"

# 1. Global mode, Shadowsocks node, own DNS through the tunnel, one direct route.
start_connect global -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
grep -q 'state UNKNOWN\|,UP' <<< "$(cx ip -o link show orvex1)" || fail "orvex1 is not up"
grep -q '10.198.75.60/24' <<< "$(cx ip -4 -o addr show dev orvex1)" || fail "orvex1 lacks 10.198.75.60/24"
[ "$(cx curl -s --max-time 10 http://$WEB/ip)" = $ROUTER_OUT ] || fail "the fixture does not see the router"
[ "$(cx curl -s --max-time 30 http://$WEB/big | sha256sum | cut -d' ' -f1)" = "$BIG_SUM" ] || fail "10 MiB changed"
[ "$(cm getent hosts web.lark-e2e.org | awk '{print $1}')" = $WEB ] || fail "getent does not resolve"
grep -q "query\[A\] web.lark-e2e.org from $ROUTER_OUT" "$WORK/dnsmasq.log" || fail "dnsmasq did not see the router"
[ "$(cx curl -s --max-time 10 http://$DIRECT/ip)" = $CLIENT ] || fail "the direct address does not see the client"
# IPv6 is not carried: refused at once rather than sent in the clear; the
# client's own network stays reachable.
case "$(web6)" in *"Network is unreachable"* | *"No route to host"*) ;; *) fail "IPv6 while connected: $(web6)" ;; esac
[ "$(cx curl -s --max-time 10 "http://[fd94:1::1]:8080/")" = v6 ] || fail "the on-link IPv6 router is refused"
stop_connect
same_as_start "global"
[ "$(web6)" = ok ] || fail "IPv6 destination not reached after the disconnect: $(web6)"
grep -q '10.198.75.60/24' <<< "$(cx ip -4 -o addr show dev orvex1)" || fail "orvex1 lost 10.198.75.60/24"
grep -q 10.198.75.61 <<< "$(cx ip -4 route show)" && fail "a route through 10.198.75.61 remains"

# 1b. Whatever route or rule another program lays sends IPv6 to the outside
# host beside the tunnel; while connected none of it gets there. Each row:
# name, when it is laid (before the connect, or after "Connected!"), the ip
# -6 arguments that lay it ("add" becomes "del" to take it away; ";" between
# two), and the traffic (send6.py's arguments, as user nobody when they
# start with "nobody"). Each first shows that its way carries traffic out.
cx ip -6 route add default via fd95:1::1 table 200
LEAK_CASES=(
    "source rule|before|rule add from fd94:1::/64 lookup 200|tcp $WEB6 443 --from fd94:1::2"
    "by protocol|before|rule add ipproto tcp lookup 200|tcp $WEB6 443"
    "by port|before|rule add dport 443 lookup 200|tcp $WEB6 443"
    "by traffic class|before|rule add dsfield 0x10 lookup 200|udp $WEB6 53 --tclass 0x10"
    "by user|before|rule add uidrange 65534-65534 lookup 200|nobody tcp $WEB6 443"
    "by mark|before|rule add fwmark 0x77 lookup 200|udp $WEB6 53 --mark 0x77"
    "ICMPv6 by protocol|before|rule add ipproto ipv6-icmp lookup 200|icmp $WEB6"
    "bound to a device|before|route add default via fd95:1::1 dev lkcn$$e metric 2048|tcp $WEB6 443 --dev lkcn$$e"
    "a narrower route|before|route add 2a00::/12 via fd95:1::1|tcp 2a00::1 443"
    "their halves at metric 1 first|before|route add ::/1 via fd95:1::1 metric 1;route add 8000::/1 via fd95:1::1 metric 1|udp $WEB6 53"
    "a source rule after Connected!|after|rule add from fd94:1::/64 lookup 200|udp $WEB6 53 --from fd94:1::2"
)
# way add|del WAY: lays or takes away a row's routes and rules.
way() {
    local part
    IFS=';' read -ra parts <<< "$2"
    for part in "${parts[@]}"; do
        # shellcheck disable=SC2086
        cx ip -6 ${part/ add / $1 } || fail "ip -6 ${part/ add / $1 }"
    done
}
# send ARGS: the row's traffic; prints send6.py's answer.
send() {
    if [ "$1" = nobody ]; then
        shift
        cx setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$WORK/send6.py" "$@"
    else
        cx /usr/bin/python3 "$WORK/send6.py" "$@"
    fi
}
LEAKED=()
TOLD=()
for row in "${LEAK_CASES[@]}"; do
    IFS='|' read -r name when rule traffic <<< "$row"
    way add "$rule"
    seen=$(outside_seen)
    # shellcheck disable=SC2086
    out=$(send $traffic || true)
    [ "$out" = ok ] && [ "$(outside_seen)" -gt "$seen" ] ||
        fail "$name: its way does not carry IPv6 out ($out), the test shows nothing"
    [ "$when" = before ] || way del "$rule"
    start_connect "leak-${name// /-}" -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
    [ "$when" = before ] || way add "$rule"
    seen=$(outside_seen)
    # shellcheck disable=SC2086
    out=$(send $traffic || true)
    [ "$(outside_seen)" = "$seen" ] || LEAKED+=("$name ($out)")
    grep -q 'IPv6 is' "$RUN_LOG" && TOLD+=("$name")
    stop_connect
    way del "$rule"
    same_as_start "$name"
done
cx ip -6 route del default via fd95:1::1 table 200
[ ${#LEAKED[@]} -eq 0 ] || fail "IPv6 reached the outside host while connected: ${LEAKED[*]}"
[ ${#TOLD[@]} -eq 0 ] || fail "IPv6 said not to be refused in full: ${TOLD[*]}"

# 1b2. A prohibit rule of another program refuses IPv6 before ours: not told
# as a leak.
cx ip -6 rule add pref 100 from fd00::/8 prohibit
start_connect prohibit_rule -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
case "$(web6)" in *"Permission denied"*) ;; *) fail "a prohibit rule: IPv6 while connected: $(web6)" ;; esac
grep -q 'IPv6 is not refused' "$RUN_LOG" && { cat "$RUN_LOG" >&2; fail "a prohibit rule told as a leak"; }
stop_connect
cx ip -6 rule del pref 100
same_as_start "another program's IPv6 rules"
[ "$(web6)" = ok ] || fail "IPv6 destination not reached after the rules: $(web6)"

# 1b3. Killed while connected: our table goes with the process (nf_tables'
# owner flag ties it to our socket), so IPv6 is no longer refused; the routes
# and the resolver file stay until the next start's repair, which takes them
# and nothing else.
start_connect killed -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
grep -q 'flags owner' <<< "$(cx nft list table ip6 larkmoor_ipv6_refusal)" || fail "killed: the table was not owned"
kill -KILL "$RUN_PID"
wait "$RUN_PID" 2>/dev/null || true
cx nft list table ip6 larkmoor_ipv6_refusal > /dev/null 2>&1 && fail "killed: our table outlived the process"
grep -q '^unreachable' <<< "$(cx ip -6 route show proto 157)" || fail "killed: no routes of ours left to repair"
cm "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver > "$WORK/repair-killed.log" 2>&1 ||
    { cat "$WORK/repair-killed.log"; fail "repair run after the kill"; }
same_as_start "the repair after a kill"

# 1b3b. Where systemd-resolved answers, the link's DNS is set through
# resolvectl and the resolver file is left alone (stand-ins for both, in
# each run's own mount namespace: lib/resolved_stand_in.sh; no resolved
# runs in a test's namespaces). The link is recorded in the run folder
# until its revert: the disconnect reverts it and the record goes. Killed
# while connected, the record outlives the run: a start where no resolved
# answers says it cannot revert and keeps it; the next start where one
# answers reverts the link and removes the record.
RESOLVED=(/bin/bash "$LIB/resolved_stand_in.sh" "$WORK/resolvectl.calls")
LINKS=$WORK/env/run/resolvectl.links
start_connect resolved "${RESOLVED[@]}" -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
grep -qx "dns orvex1 $DNS" "$WORK/resolvectl.calls" || { cat "$WORK/resolvectl.calls" >&2; fail "resolved: the link's DNS not set"; }
[ "$(cat "$LINKS" 2>&1)" = orvex1 ] || fail "resolved: the link is not recorded: $(cat "$LINKS" 2>&1)"
stop_connect
grep -qx "revert orvex1" "$WORK/resolvectl.calls" || { cat "$WORK/resolvectl.calls" >&2; fail "resolved: not reverted"; }
[ ! -e "$LINKS" ] || fail "resolved: the record outlived the revert"
same_as_start "resolved"
start_connect resolved-killed "${RESOLVED[@]}" -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
kill -KILL "$RUN_PID"
wait "$RUN_PID" 2>/dev/null || true
[ "$(cat "$LINKS" 2>&1)" = orvex1 ] || fail "resolved, killed: the record did not outlive the run: $(cat "$LINKS" 2>&1)"
cm "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver > "$WORK/repair-no-resolved.log" 2>&1 ||
    { cat "$WORK/repair-no-resolved.log"; fail "repair run without resolved"; }
grep -qx 'resolvectl: the DNS settings an earlier run set on orvex1 cannot be reverted: systemd-resolved does not answer here; the next start tries again' \
    "$WORK/repair-no-resolved.log" || { cat "$WORK/repair-no-resolved.log" >&2; fail "without resolved: not said"; }
[ "$(cat "$LINKS" 2>&1)" = orvex1 ] || fail "without resolved: the record was not kept"
: > "$WORK/resolvectl.calls"
cm "${RESOLVED[@]}" "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver \
    > "$WORK/repair-resolved.log" 2>&1 || { cat "$WORK/repair-resolved.log"; fail "repair run with resolved"; }
grep -qx "revert orvex1" "$WORK/resolvectl.calls" ||
    { cat "$WORK/resolvectl.calls" "$WORK/repair-resolved.log" >&2; fail "resolved, killed: the next start did not revert the link"; }
[ ! -e "$LINKS" ] || fail "resolved, killed: the record outlived the revert"
same_as_start "the repair after a kill under resolved"

# 1b3c. DNS goes back the way it was laid, whatever answers by the end. The
# resolver file laid, then a resolved answers (a listener at its socket in
# the run's own mount namespace): the file is given back, no revert runs.
# resolvectl laid, then resolved gone (the stand-in's listener killed): the
# end names the link's settings and keeps their record (status 1); the next
# start where resolved answers reverts them.
: > "$WORK/resolvectl.calls"
start_connect file-then-resolved -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
# The stand-in, entered into the run's mount and network namespaces, gives it resolved's
# socket and a resolvectl that counts its calls; it lasts while its sleep does.
nsenter -t "$RUN_PID" -m -n -r "${RESOLVED[@]}" sleep 1000 &
stand_in=$!
PIDS+=("$stand_in")
for _ in $(seq 50); do
    nsenter -t "$RUN_PID" -m -r test -S /run/systemd/resolve/io.systemd.Resolve && break
    sleep 0.1
done
nsenter -t "$RUN_PID" -m -r test -x /usr/bin/resolvectl || fail "file, then resolved: resolved does not answer in the run"
stop_connect
kill "$stand_in" 2>/dev/null || true
wait "$stand_in" 2>/dev/null || true
# A cache flush is all resolved is asked for: nothing of ours is on a link.
calls=$(grep -vx flush-caches "$WORK/resolvectl.calls" || true)
[ -z "$calls" ] || fail "file, then resolved: resolvectl ran: $calls"
same_as_start "file, then resolved"
start_connect resolved-then-gone "${RESOLVED[@]}" -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
listeners=$(pgrep -f '^/usr/bin/python3 -c .* /run/systemd/resolve/io.systemd.Resolve /run/lk-listening$' || true)
[ "$(wc -w <<< "$listeners")" = 1 ] || fail "resolved, then gone: the stand-in's listener is not one: $listeners"
kill -KILL $listeners
kill -TERM "$RUN_PID"
reaped "$RUN_PID" 10 "resolved, then gone, after SIGTERM"
said=$(grep '^status: ' "$RUN_LOG" | tail -n 2)
[ "$REAPED" = 1 ] && [ "$said" = "status: Disconnected!
status: Not given back: the resolvectl settings of orvex1." ] || { cat "$RUN_LOG" >&2; fail "resolved, then gone: status $REAPED, not told"; }
grep -qx "revert orvex1" "$WORK/resolvectl.calls" && fail "resolved, then gone: a revert ran without resolved"
[ "$(cat "$LINKS" 2>&1)" = orvex1 ] || fail "resolved, then gone: the record was not kept"
cm "${RESOLVED[@]}" "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver \
    > "$WORK/repair-resolved-gone.log" 2>&1 || { cat "$WORK/repair-resolved-gone.log"; fail "repair after resolved went"; }
grep -qx "revert orvex1" "$WORK/resolvectl.calls" || fail "resolved, then gone: the next start did not revert the link"
[ ! -e "$LINKS" ] || fail "resolved, then gone: the record outlived the revert"
same_as_start "resolved, then gone"

# 1b4. nft hung: a stand-in that does nft's work and then never ends, in the
# run's own mount namespace. The refusal starts no nft: the table is laid
# with the owner flag at once, holds while connected, and the disconnect
# takes it, with status 0 and nothing left.
cp /usr/sbin/nft "$WORK/nft-real"
printf '#!/bin/sh\necho started >> %s\n%s "$@"\nexec sleep 600\n' "$WORK/nft-starts" "$WORK/nft-real" > "$WORK/nft-hung"
chmod 755 "$WORK/nft-hung"
began=$SECONDS
start_connect nft-hung /bin/bash -c 'mount --bind "$0" /usr/sbin/nft && exec "$@"' "$WORK/nft-hung" -- \
    "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
grep -q 'flags owner' <<< "$(cx nft list table ip6 larkmoor_ipv6_refusal)" || fail "nft hung: no table of ours"
case "$(web6)" in *"Network is unreachable"* | *"No route to host"*) ;; *) fail "nft hung: IPv6 while connected: $(web6)" ;; esac
grep -q '^IPv6 is' "$RUN_LOG" && { cat "$RUN_LOG" >&2; fail "nft hung: IPv6 not refused in full"; }
stop_connect
[ $((SECONDS - began)) -lt 20 ] || fail "nft hung: the run took $((SECONDS - began)) s"
[ ! -e "$WORK/nft-starts" ] || fail "nft hung: nft was started $(wc -l < "$WORK/nft-starts") times"
same_as_start "nft hung"

# 1c. A deployment file handed over as standard input (/dev/stdin leads
# through /proc, to whatever the starter opened) is ignored: the root-only
# file it names as the resolver file is never written, the resolver file of
# the deployment in force is. That one is the tool's own, beside a copy of
# it (<its folder>/config/deployment.ini).
mkdir -p "$WORK/tool/config"
cp "$CONNECT" "$WORK/tool/"
cp "$WORK/deployment.ini" "$WORK/tool/config/"
printf 'root only\n' > "$WORK/root-only"
chmod 600 "$WORK/root-only"
sed "s|^resolv_conf=.*|resolv_conf=$WORK/root-only|" "$WORK/deployment.ini" > "$WORK/users-deployment.ini"
chown nobody "$WORK/users-deployment.ini"
CONNECT=$WORK/tool/larkmoor-connect LARKMOOR_DEPLOYMENT_FILE=/dev/stdin CONNECT_INPUT=$WORK/users-deployment.ini \
    start_connect stdin -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
[ "$(cat "$WORK/root-only")" = "root only" ] || fail "/dev/stdin: the root-only file was written: $(cat "$WORK/root-only")"
grep -q '^LARKMOOR_DEPLOYMENT_FILE /dev/stdin ignored' "$RUN_LOG" || fail "/dev/stdin: not said to be ignored"
grep -q "^nameserver $DNS\$" "$WORK/resolv.conf" || fail "/dev/stdin: our server is not in the resolver file"
stop_connect
same_as_start "deployment file on standard input"

# 1d. A resolver file the tool must leave alone, whatever the connect does:
# behind a link to a user's folder, a FIFO (never waited for), and one in
# a folder others may write. Each is said in the log and keeps its bytes.
mkdir -p "$WORK/users" "$WORK/open"
chown nobody "$WORK/users"
chmod 0777 "$WORK/open"
ln -s "$WORK/users" "$WORK/to-users"
printf 'nameserver 10.94.9.9\n' | tee "$WORK/users/resolv.conf" > "$WORK/open/resolv.conf"
mkfifo "$WORK/fifo"
for target in "$WORK/to-users/resolv.conf" "$WORK/fifo" "$WORK/open/resolv.conf"; do
    sed "s|^resolv_conf=.*|resolv_conf=$target|" "$WORK/deployment.ini" > "$WORK/tool/config/deployment.ini"
    CONNECT=$WORK/tool/larkmoor-connect LARKMOOR_DEPLOYMENT_FILE= \
        start_connect refused -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
    grep -q "^$target: .*: left as it is\$" "$RUN_LOG" || { cat "$RUN_LOG" >&2; fail "$target: not said to be left alone"; }
    stop_connect
    [ -p "$target" ] || [ "$(cat "$target")" = "nameserver 10.94.9.9" ] || fail "$target: changed"
    [ ! -e "$FOLDER/config/resolv.conf.saved" ] || fail "$target: a saved copy is left"
done
same_as_start "resolver files left alone"

# 2. Rule-file mode with the SOCKS 5 node: only the listed network is tunnelled.
start_connect rules -- "${DANTE_NODE[@]}" --mode 3 --dns 1 --own-dns $DNS
cx curl -s --max-time 10 http://$WEB/ip > /dev/null
[ "$(seen_by)" = $ROUTER_OUT ] || fail "rule mode: the listed address is not tunnelled"
[ "$(cx curl -s --max-time 10 http://$DIRECT/ip)" = $CLIENT ] || fail "rule mode: another address is tunnelled"
stop_connect
same_as_start "rules"

# 3. No UDP: DNS servers leave directly.
start_connect noudp -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS --no-udp
grep -q '^status: You are disabled UDP in the configuration.$' "$RUN_LOG" || fail "no UDP-off text"
cm getent hosts noudp.lark-e2e.org > /dev/null || fail "no-udp: getent does not resolve"
grep -q "query\[A\] noudp.lark-e2e.org from $CLIENT" "$WORK/dnsmasq.log" || fail "no-udp: dnsmasq did not see the client"
stop_connect
same_as_start "no-udp"

# 3b. Another program edits the resolver file while connected: at disconnect
# its line stays, ours goes and the original server is back.
start_connect other-writer -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
grep -q "^nameserver $DNS\$" "$WORK/resolv.conf" || fail "other writer: our server is not in the resolver file"
echo 'nameserver 10.94.7.7' >> "$WORK/resolv.conf"
stop_connect
printf 'nameserver 10.94.9.9\noptions timeout:1 attempts:1\nnameserver 10.94.7.7\n' > "$WORK/resolv.want"
diff -u "$WORK/resolv.want" "$WORK/resolv.conf" >&2 || fail "other writer: resolver file not given back"
[ ! -e "$FOLDER/config/resolv.conf.saved" ] && [ ! -e "$FOLDER/config/resolv.conf.ours" ] ||
    fail "other writer: the saved copy is left"
printf 'nameserver 10.94.9.9\noptions timeout:1 attempts:1\n' > "$WORK/resolv.conf"
same_as_start "other writer"

# 3c. A give-back step that fails is not counted as given back: the
# resolver file made read-only after the connect (a read-only bind in the
# run's own mount namespace, as chattr +i would) stays as the connect left
# it; the disconnect says so after "Disconnected!" and ends with status 1.
# The next start gives it back. The bind is made from the run's root too
# (-r): entering a mount namespace goes to its root, which in a chroot is
# not the run's.
start_connect read-only -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
nsenter -t "$RUN_PID" -m -r sh -c 'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0"' "$WORK/resolv.conf" ||
    fail "read-only: no read-only bind"
kill -TERM "$RUN_PID"
reaped "$RUN_PID" 10 "read-only after SIGTERM"
[ "$REAPED" = 1 ] || { cat "$RUN_LOG" >&2; fail "read-only: exit status $REAPED, not 1"; }
grep -q "^$WORK/resolv.conf: Read-only file system: left as it is\$" "$RUN_LOG" &&
    [ "$(grep '^status: ' "$RUN_LOG" | tail -n 2)" = "status: Disconnected!
status: Not given back: the resolver file." ] || { cat "$RUN_LOG" >&2; fail "read-only: not told"; }
grep -q "^nameserver $DNS\$" "$WORK/resolv.conf" || fail "read-only: the resolver file does not name our server"
cm "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver > "$WORK/repair-read-only.log" 2>&1 ||
    { cat "$WORK/repair-read-only.log"; fail "repair run after the read-only file"; }
same_as_start "the repair after a read-only resolver file"

# 3d. Another program deletes the TUN, or sets it down, while connected:
# the link check sees it (within 5 s, unasked), says why, disconnects and
# ends the run with status 3, nothing named as left. A deleted TUN's address
# and routes went with it, and the resolver file, which needs no link, is
# given back all the same, no saved copy waiting. Here the deleted one's
# place is taken by another program's TUN under our name and alias, with an
# address, a route and up, made while the run is held (SIGSTOP), so it is
# there when the run looks: not ours, it counts as gone, and the give-back,
# which goes by the link it laid on, leaves it as it is. Once theirs is
# gone, a driver install makes the TUN again.
# lost_by WHY COMMAND...: the run ends by itself once COMMAND lost the TUN.
lost_by() {
    local why=$1
    shift
    "$@"
    reaped "$RUN_PID" 5 "TUN $why: the run"
    [ "$REAPED" = 3 ] || { cat "$RUN_LOG" >&2; fail "TUN $why: exit status $REAPED, not 3"; }
    [ "$(grep '^status: ' "$RUN_LOG" | tail -n 3)" = "status: Connection lost: the TUN orvex1 is $why.
status: DisConnecting...
status: Disconnected!" ] && [ "$(tail -n 1 "$RUN_LOG")" = "status: Disconnected!" ] ||
        { cat "$RUN_LOG" >&2; fail "TUN $why: not told so, or something named as not given back"; }
}
# Another program's TUN in ours' place, under our name and alias.
taken_by_another() {
    kill -STOP "$RUN_PID"
    cx ip link del orvex1
    cx ip tuntap add dev orvex1 mode tun
    cx ip link set orvex1 alias "ORVEX 1"
    cx ip addr add 10.94.77.1/24 dev orvex1
    cx ip link set orvex1 up
    cx ip route add 10.94.78.0/24 via 10.94.77.2 dev orvex1 onlink proto static
    kill -CONT "$RUN_PID"
}
start_connect tun-down -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
lost_by down cx ip link set orvex1 down
same_as_start "the TUN set down while connected"
start_connect tun-gone -- "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
grep -q "^nameserver $DNS\$" "$WORK/resolv.conf" || fail "TUN gone: our server is not in the resolver file"
lost_by gone taken_by_another
printf 'nameserver 10.94.9.9\noptions timeout:1 attempts:1\n' > "$WORK/resolv.want"
diff -u "$WORK/resolv.want" "$WORK/resolv.conf" >&2 || fail "TUN gone: the resolver file not given back"
[ ! -e "$FOLDER/config/resolv.conf.saved" ] || fail "TUN gone: the saved copy is left"
theirs=$(cx ip -o link show orvex1)
case "$theirs" in *[\<,]UP[,\>]*"alias ORVEX 1"*) ;; *) fail "TUN gone: the other program's link changed: $theirs" ;; esac
grep -q ' 10\.94\.77\.1/24 ' <<< "$(cx ip -o -4 addr show dev orvex1)" || fail "TUN gone: the other program's address went"
grep -q '^10\.94\.78\.0/24 via 10\.94\.77\.2 ' <<< "$(cx ip -4 route show dev orvex1)" ||
    fail "TUN gone: the other program's route went"
cx ip link del orvex1
cm "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver > "$WORK/tun-again.log" 2>&1 ||
    { cat "$WORK/tun-again.log"; fail "TUN gone: the driver install after it"; }
grep -q 'alias ORVEX 1' <<< "$(cx ip -o link show orvex1)" || fail "TUN gone: no orvex1 made again"
same_as_start "the TUN deleted while connected"

# 3e. The kernel refuses to delete the IPv6 refusal's halves (a preloaded
# stand-in sends each delete of one as a request the kernel refuses): the
# run tries again, says which stays, names the IPv6 refusal as not given
# back after "Disconnected!", as the run's last line, and ends with status
# 1. The halves are still there, and the next start takes them.
start_connect halves-refused env LD_PRELOAD="$BIN/route6-delete-refused.so" -- \
    "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
kill -TERM "$RUN_PID"
reaped "$RUN_PID" 10 "halves refused after SIGTERM"
[ "$REAPED" = 1 ] || { cat "$RUN_LOG" >&2; fail "halves refused: exit status $REAPED, not 1"; }
for half in ::/1 8000::/1; do
    [ "$(grep -c "^IPv6 refusal not removed: our unreachable route $half stays" "$RUN_LOG")" = 1 ] ||
        { cat "$RUN_LOG" >&2; fail "halves refused: $half not said once to stay"; }
done
[ "$(grep '^status: ' "$RUN_LOG" | tail -n 2)" = "status: Disconnected!
status: Not given back: the IPv6 refusal." ] || { cat "$RUN_LOG" >&2; fail "halves refused: not told"; }
[ "$(tail -n 1 "$RUN_LOG")" = "status: Not given back: the IPv6 refusal." ] ||
    { cat "$RUN_LOG" >&2; fail "halves refused: the verdict is not the last line"; }
routes6=$(cx ip -6 route show proto 157)
case "$routes6" in *"unreachable ::/1 "*"unreachable 8000::/1 "*) ;;
    *) fail "halves refused: the halves went, the test shows nothing: $routes6" ;; esac
cm "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver > "$WORK/repair-halves.log" 2>&1 ||
    { cat "$WORK/repair-halves.log"; fail "repair run after the refused halves"; }
same_as_start "the repair after refused IPv6 halves"

# 3e2. The kernel refuses the first delete of each half only: the give-back
# tries again before it speaks, so the run ends with status 0, nothing
# named, "Disconnected!" last, and the machine as before.
start_connect halves-refused-once env LD_PRELOAD="$BIN/route6-delete-refused.so" ROUTE6_DELETES_REFUSED=1 -- \
    "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
stop_connect
[ "$(tail -n 1 "$RUN_LOG")" = "status: Disconnected!" ] && ! grep -q 'not removed\|Not given back' "$RUN_LOG" ||
    { cat "$RUN_LOG" >&2; fail "halves refused once: something named as not given back"; }
same_as_start "IPv6 halves refused once"

# 3f. The kernel's answer to the give-back's look-up of our TUN is lost (a
# preloaded stand-in loses every link request once the test makes its file):
# the resolver file, which needs no answer, is back; the look-up waits its
# bounded time and the link is left as it is, said and named as not given
# back, while our routes (the TUN's gateway route among them, ours by their
# protocol) and the IPv6 refusal are given back inside the end, whose last
# line is the disconnect's verdict, status 1. The next start sets the link
# down again.
rm -f "$WORK/lose"
start_connect link-lost env LD_PRELOAD="$BIN/netlink-lost.so" LK_NETLINK_LOSE_FROM="$WORK/lose" -- \
    "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
: > "$WORK/lose"
kill -TERM "$RUN_PID"
reaped "$RUN_PID" 5 "link answer lost after SIGTERM"
[ "$REAPED" = 1 ] || { cat "$RUN_LOG" >&2; fail "link answer lost: exit status $REAPED, not 1"; }
grep -qx 'our TUN orvex1 could not be looked up: its link is left as it is, not known to be given back' "$RUN_LOG" &&
    [ "$(grep '^status: ' "$RUN_LOG" | tail -n 2)" = "status: Disconnected!
status: Not given back: the TUN's address." ] || { cat "$RUN_LOG" >&2; fail "link answer lost: not told"; }
diff -u "$WORK/resolv.want" "$WORK/resolv.conf" >&2 || fail "link answer lost: the resolver file not given back"
[ -z "$(cx ip -4 route show proto 157)$(cx ip -6 route show proto 157)" ] ||
    fail "link answer lost: routes of ours left: $(cx ip route show proto 157)"
cm "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver > "$WORK/repair-link-lost.log" 2>&1 ||
    { cat "$WORK/repair-link-lost.log"; fail "repair run after the lost link answer"; }
same_as_start "the repair after a lost link answer"

# 4. Smart DNS: the resolver file names our unbound child.
start_connect smart -- "${SS_NODE[@]}" --mode 0 --dns 0
grep -q '^nameserver 127.0.0.1$' "$WORK/resolv.conf" || fail "smart DNS: resolver file does not say 127.0.0.1"
[ "$(cm getent hosts smart.lark-e2e.org | awk '{print $1}')" = $WEB ] || fail "smart DNS: no answer"
grep -q "query\[A\] smart.lark-e2e.org" "$WORK/dnsmasq.log" || fail "smart DNS: not forwarded by unbound"
stop_connect
same_as_start "smart DNS"

# 4b. Smart DNS killed with its run: the resolver runs on, its record and
# the files its start wrote stay; a start that only installs the driver ends
# that resolver and removes them.
start_connect smart-killed -- "${SS_NODE[@]}" --mode 0 --dns 0
resolver=$(head -n 1 "$WORK/unbound-conf/unbound.run" | cut -d' ' -f1)
kill -KILL "$RUN_PID"
wait "$RUN_PID" 2>/dev/null || true
kill -0 "$resolver" 2>/dev/null || fail "smart DNS killed: its resolver went with the run, the test shows nothing"
# The resolver left no mark of the run's: a failure here ends it itself.
cm "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" --install-driver > "$WORK/repair-smart.log" 2>&1 ||
    { kill -KILL "$resolver"; cat "$WORK/repair-smart.log"; fail "repair run after the smart DNS kill"; }
/usr/bin/python3 "$LIB/pid_gone.py" "$resolver" 5 ||
    { kill -KILL "$resolver"; fail "smart DNS killed: the driver start left its resolver running"; }
for left in unbound.run service.conf; do
    [ ! -e "$WORK/unbound-conf/$left" ] || fail "smart DNS killed: the driver start left $left"
done
same_as_start "the repair after a smart DNS kill"

# 5. Web-browser mode: nothing of the network changes; the front reaches the target through the node.
start_connect web -- "${SS_NODE[@]}" --mode 1 --dns 1 --own-dns $DNS
same_as_start "web mode, connected"
[ "$(web6)" = ok ] || fail "web mode refuses IPv6: $(web6)"
[ "$(cx curl -s --max-time 10 -x http://127.0.0.1:18666 http://$WEB/ip)" = $ROUTER_OUT ] ||
    fail "web mode: the front's request does not go through the node"
stop_connect
same_as_start "web mode"

# 6. Failures.
failed_connect stopped --type 6 --host $NODE --port 8399 --password $SS_PASS --method aes-256-gcm \
    --protocol origin --obfs plain --mode 0 --dns 1 --own-dns $DNS
grep -q '^status: TCP connection test has failed, please switch a new node and try agian.$' "$RUN_LOG" ||
    fail "stopped node: no TCP-test text"
grep -q '^box:' "$RUN_LOG" && fail "stopped node: a box was shown"
same_as_start "stopped node"

cx ip route del default
failed_connect noroute "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS
cx ip route add default via 10.94.1.1
grep -q '^box: Basic routing information is missing! \\x0a\\x0aMaybe your computer ' "$RUN_LOG" || fail "no default route: no box"
same_as_start "no default route"

# The end cases: each signal ends the run within 5 s of it, whenever it
# comes, with the machine as before the start. Each row: name, when the
# signal comes (once connected; N seconds after the start; once a status
# line starting so is out), the signal, and how the output is taken: a
# file; a pipe whose reader was killed once it connected; a pty whose
# output is stopped (TCOOFF, as Ctrl-S does; lib/on_pty.py --stop-at). A connect
# signalled while connecting is held in its UDP relay test (its server does
# not answer) and ends with status 1, without "Connected!" (or, signalled
# before the program's first line, by the signal with nothing said); a
# connected one with status 0.
sed "s|^node_test_udp_server_1=.*|node_test_udp_server_1=198.51.100.99|" "$WORK/deployment.ini" > "$WORK/slow.ini"
END_RUN=("$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" "${SS_NODE[@]}" --mode 0 --dns 1
    --own-dns $DNS)
END_CASES=(
    "pipe|connected|TERM|pipe"
    "paused|connected|TERM|pty"
    "hangup|connected|HUP|file"
    "interrupt|connected|INT|file"
    "term at 0.5 s|0.5|TERM|file"
    "term at 2 s|2|TERM|file"
    "term in the UDP test|Testing UDP relay|TERM|file"
)
for row in "${END_CASES[@]}"; do
    IFS='|' read -r name when sig out <<< "$row"
    log=$WORK/end-${name// /-}.log
    if [ "$out" = pty ]; then
        got=$(cm /usr/bin/python3 "$LIB/on_pty.py" --stop-at "status: Connected!" "$log" "${END_RUN[@]}") || true
        [ "$got" = "gone 0" ] || fail "$name: $got after SIGTERM"
        same_as_start "end: $name"
        continue
    fi
    deployment=$WORK/deployment.ini
    [ "$when" = connected ] || deployment=$WORK/slow.ini
    if [ "$out" = pipe ]; then
        rm -f "$WORK/out.fifo"
        mkfifo "$WORK/out.fifo"
        cat "$WORK/out.fifo" > "$log" &
        reader=$!
        PIDS+=("$reader")
        target=$WORK/out.fifo
    else
        target=$log
    fi
    # Not through cm: RUN_PID must be the tool.
    LARKMOOR_DEPLOYMENT_FILE=$deployment ip netns exec "$CNS" unshare -m --propagation private \
        bash -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$WORK/resolv.conf" "${END_RUN[@]}" \
        < /dev/null > "$target" 2>&1 &
    RUN_PID=$!
    PIDS+=("$RUN_PID")
    case "$when" in
    [0-9]*) sleep "$when" ;;
    *)
        line='status: Connected!$'
        [ "$when" = connected ] || line="status: $when"
        for _ in $(seq 600); do
            grep -q "^$line" "$log" && break
            kill -0 "$RUN_PID" 2>/dev/null || { cat "$log" >&2; fail "$name: ended before '$line'"; }
            sleep 0.1
        done
        grep -q "^$line" "$log" || { cat "$log" >&2; fail "$name: no '$line'"; }
        ;;
    esac
    if [ "$out" = pipe ]; then
        kill -KILL "$reader"
        wait "$reader" 2>/dev/null || true
    fi
    [ "$when" != connected ] || cx nft list table ip6 larkmoor_ipv6_refusal > /dev/null ||
        fail "$name: connected without the IPv6 table"
    kill -"$sig" "$RUN_PID"
    /usr/bin/python3 "$LIB/pid_gone.py" "$RUN_PID" 5 || { cat "$log" >&2; fail "$name: still running 5 s after SIG$sig"; }
    rc=0
    wait "$RUN_PID" || rc=$?
    if [ "$when" = connected ]; then
        [ "$rc" = 0 ] || { cat "$log" >&2; fail "$name: exit status $rc"; }
    elif [ "$rc" = 143 ] && ! grep -q . "$log"; then
        # Signalled before its first line could read it (a loaded machine
        # may take that long to load the program): nothing had started.
        echo "$name: ended by the signal before its start" >&2
    else
        [ "$rc" = 1 ] || { cat "$log" >&2; fail "$name: exit status $rc, not 1"; }
        grep -q '^status: Connected!$' "$log" && { cat "$log" >&2; fail "$name: connected after the signal"; }
        # Once past its start-up (a status line out), the cancel is said,
        # or the end guard's line where the connect's step held the main
        # thread past the deadline.
        ! grep -q '^status: ' "$log" ||
            grep -qx "status: Connect cancelled by SIG$sig: what it laid was taken back." "$log" ||
            grep -qx 'status: Ended without its main thread, which did not answer: the network settings were given back.' "$log" ||
            { cat "$log" >&2; fail "$name: the cancel is not said"; }
    fi
    same_as_start "end: $name"
done

# SIGTERM during the connect's last step ("Configging network...": routes
# and the IPv6 refusal), made certain by a tracer that holds the tool's main
# thread at the refusal's first route until the signal has been taken: the
# connect is cancelled before it counts as made, status 1, no "Connected!",
# nothing left.
log=$WORK/end-routes.log
rm -f "$WORK/hold.in"
mkfifo "$WORK/hold.in"
LARKMOOR_DEPLOYMENT_FILE=$WORK/deployment.ini ip netns exec "$CNS" unshare -m --propagation private \
    bash -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$WORK/resolv.conf" \
    /usr/bin/python3 "$LIB/hold_at_route6.py" "$log" "${END_RUN[@]}" < "$WORK/hold.in" > "$WORK/hold.out" 2>&1 &
HOLDER=$!
PIDS+=("$HOLDER")
exec {hold_in}> "$WORK/hold.in"
for _ in $(seq 1200); do
    [ "$(sed -n 2p "$WORK/hold.out")" = held ] && break
    kill -0 "$HOLDER" 2>/dev/null || break
    sleep 0.1
done
[ "$(sed -n 2p "$WORK/hold.out")" = held ] ||
    { cat "$WORK/hold.out" "$log" >&2; fail "routes step: never held at the IPv6 refusal"; }
RUN_PID=$(sed -n 1p "$WORK/hold.out")
PIDS+=("$RUN_PID")
kill -TERM "$RUN_PID"
# Taken once the tool's signal thread has it: no longer pending for the process.
for _ in $(seq 50); do
    grep -q '^ShdPnd:.*[1-9a-f]' /proc/"$RUN_PID"/status 2>/dev/null || break
    sleep 0.1
done
sleep 0.2
kill -0 "$HOLDER" 2>/dev/null || { cat "$WORK/hold.out" "$log" >&2; fail "routes step: the tool ended while held"; }
echo go >&"$hold_in"
exec {hold_in}>&-
/usr/bin/python3 "$LIB/pid_gone.py" "$RUN_PID" 5 || { cat "$log" >&2; fail "routes step: still running 5 s after SIGTERM"; }
rc=0
wait "$HOLDER" || rc=$?
[ "$rc" = 1 ] || { cat "$log" >&2; fail "routes step: exit status $rc, not 1"; }
grep -q '^status: Configging network...$' "$log" || { cat "$log" >&2; fail "routes step: not held in it"; }
grep -q '^status: Connected!$' "$log" && { cat "$log" >&2; fail "routes step: connected after the signal"; }
[ "$(tail -n 1 "$log")" = "status: Connect cancelled by SIGTERM: what it laid was taken back." ] ||
    { cat "$log" >&2; fail "routes step: the cancel is not said last"; }
same_as_start "end: SIGTERM in the routes step"

# The end guard outlasts everything of the normal end that could hang: a
# main thread held (traced, lib/held_in.py) as it tears its controller down
# after the disconnect still ends by the guard's deadline. A guard that went
# before the controller would have stood down by then. The disconnect's
# "Disconnected!" stays the run's last line: the guard says nothing after
# the normal end's last line, and ends with its status.
got=$(cm /usr/bin/python3 "$LIB/held_in.py" "$WORK/end-held-teardown.log" \
    'CConnectionController::~CConnectionController()' 'status: Connected!' 5 "${END_RUN[@]}") || true
[ "$got" = "gone 0" ] && [ "$(tail -n 1 "$WORK/end-held-teardown.log")" = "status: Disconnected!" ] ||
    { cat "$WORK/end-held-teardown.log" >&2; fail "held in the controller's teardown: $got, not gone 0 by the guard with Disconnected! last"; }
same_as_start "end: held in the controller's teardown"

# A signal before the start-up repair ends the run at once, status 1, with
# nothing said or changed. The moment is made certain, not hoped for: the
# run is held (traced) at its single-instance lock while its signal reader
# runs, and stays held; an end taken for a later one would wait for it.
got=$(cm /usr/bin/python3 "$LIB/held_at.py" "$WORK/end-before-repair.log" flock 5 "${END_RUN[@]}") || true
[ "$got" = "gone 1" ] && [ ! -s "$WORK/end-before-repair.log" ] ||
    { cat "$WORK/end-before-repair.log" >&2; fail "term before the repair: $got, not gone 1 at once"; }
same_as_start "end: term before the repair"

cx ip link del orvex1
failed_connect notun "${SS_NODE[@]}" --mode 0 --dns 1 --own-dns $DNS --no-install
grep -q '^box: Launch TUN service failed.$' "$RUN_LOG" || fail "no TUN: no box"
same_as_start "no TUN"

echo "connect e2e: ok"
