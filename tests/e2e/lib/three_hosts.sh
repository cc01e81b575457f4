# Client, router and internet namespaces for the connect and program scripts.
# Needs CNS, SNS, INS (namespace names), NET (the first two octets, e.g.
# 10.94), NODE (the node's address on the router's loopback) and the
# helpers cx, sx, ix of the caller. Lays out:
#   client   $NET.1.2/24, default route via the router
#   router   $NET.1.1 and $NET.2.1, forwarding, 198.51.100.0/24 via the internet
#   internet $NET.2.2/24, default route via the router
# and sets CLIENT and ROUTER_OUT. Links are named after TAG and our pid.
three_hosts_init() {
    local tag=$1
    CLIENT=$NET.1.2
    ROUTER_OUT=$NET.2.1
    local a=lk$tag$$a b=lk$tag$$b c=lk$tag$$c d=lk$tag$$d
    for ns in "$CNS" "$SNS" "$INS"; do ip netns add "$ns"; ip netns exec "$ns" ip link set lo up; done
    ip link add "$a" netns "$CNS" type veth peer name "$b" netns "$SNS"
    ip link add "$c" netns "$SNS" type veth peer name "$d" netns "$INS"
    cx ip addr add "$CLIENT/24" dev "$a"
    cx ip link set "$a" up
    cx ip route add default via "$NET.1.1"
    sx ip addr add "$NET.1.1/24" dev "$b"
    sx ip addr add "$ROUTER_OUT/24" dev "$c"
    sx ip addr add "$NODE/32" dev lo
    sx ip link set "$b" up
    sx ip link set "$c" up
    sx sysctl -qw net.ipv4.ip_forward=1
    sx ip route add 198.51.100.0/24 via "$NET.2.2"
    ix ip addr add "$NET.2.2/24" dev "$d"
    ix ip link set "$d" up
    ix ip route add default via "$ROUTER_OUT"
}

# three_hosts_ipv6 TAG: IPv6 beside it on the same links, after
# three_hosts_init TAG: the client's own network fd94:1::/64 (client
# fd94:1::2, router fd94:1::1), the router fd94:2::1 and the internet
# fd94:2::2 on the second link, and WEB6 (2001:db8:94::80, which it sets) on
# the internet's loopback, two hops from the client.
three_hosts_ipv6() {
    local tag=$1
    WEB6=2001:db8:94::80
    cx ip addr add fd94:1::2/64 dev "lk$tag$$a" nodad
    sx ip addr add fd94:1::1/64 dev "lk$tag$$b" nodad
    sx ip addr add fd94:2::1/64 dev "lk$tag$$c" nodad
    ix ip addr add fd94:2::2/64 dev "lk$tag$$d" nodad
    ix ip addr add "$WEB6/128" dev lo
    cx ip -6 route add default via fd94:1::1
    sx sysctl -qw net.ipv6.conf.all.forwarding=1
    sx ip -6 route add 2001:db8:94::/48 via fd94:2::2
    ix ip -6 route add default via fd94:2::1
}
