# The outside host: another program's way out for IPv6, on a second device of
# the client's (client fd95:1::2, outside fd95:1::1 with $WEB6 on its
# loopback, link lk<TAG><pid>e to lk<TAG><pid>f). Needs CNS, ONS (its
# namespace's name), WEB6 and the helpers cx and ox of the caller; nothing
# routes there until the caller lays a route or rule.
#
# outside_host_init TAG: the host, counting every TCP and UDP packet that
# reaches it from the client (more rules may add to the counter "seen" in
# chain "in" of table inet watch).
outside_host_init() {
    local c=lk$1$$e o=lk$1$$f
    ip netns add "$ONS"
    ox ip link set lo up
    ip link add "$c" netns "$CNS" type veth peer name "$o" netns "$ONS"
    cx ip addr add fd95:1::2/64 dev "$c" nodad
    cx ip link set "$c" up
    ox ip addr add fd95:1::1/64 dev "$o" nodad
    ox ip link set "$o" up
    ox ip addr add "$WEB6/128" dev lo
    ox ip -6 route add default via fd95:1::2
    ox nft add table inet watch
    ox nft add counter inet watch seen
    ox nft 'add chain inet watch in { type filter hook prerouting priority -300 ; }'
    ox nft add rule inet watch in iifname "$o" meta l4proto '{ tcp, udp }' counter name seen
}
# outside_seen: how many packets the outside host has counted.
outside_seen() { ox nft list counter inet watch seen | awk '$1 == "packets" {print $2}'; }
