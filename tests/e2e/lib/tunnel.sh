# Shared set-up of the scripts that drive traffic through the tunnel: two
# network namespaces joined by a veth pair, background programs that the exit
# trap ends, the TUN device with its alias, and the relay and engine drivers.
# Source it, then call tunnel_init.
. "$(dirname "${BASH_SOURCE[0]}")/cleanup.sh"
#
#   client ns ($CNS): veth $NET.1, the TUN device, larkmoor-engine, larkmoor-relay
#   server ns ($SNS): veth $NET.2 (the node's address, $SS_ADDR)

# The programs run as root's own start, whoever runs the tests: started
# through sudo or pkexec they would drop the test's LARKMOOR_* and take
# root's real folders (platform/desktop/RootEnvironment.h).
unset SUDO_UID SUDO_GID SUDO_USER SUDO_COMMAND PKEXEC_UID

# tunnel_init TAG NET [TARGET]: TAG names the namespaces and links (a few
# letters), NET the veth's /24 ("10.81.0"); TARGET, when given, is an address
# on the server's lo that only the tunnel reaches. PY is Debian's interpreter.
tunnel_init() {
    local tag=$1 net=$2 target=${3:-}
    PY=/usr/bin/python3
    [ -x "$PY" ] || PY=$(command -v python3)
    CNS=lk-$tag-c-$$
    SNS=lk-$tag-s-$$
    VETH_C=lk${tag}c$$
    VETH_S=lk${tag}s$$
    SS_ADDR=$net.2
    WORK=$(mktemp -d /tmp/lk-$tag.XXXXXX)
    PIDS=()
    on_exit tunnel_cleanup
    e2e_root_mounted
    ip netns add "$CNS"
    ip netns add "$SNS"
    cx ip link set lo up
    sx ip link set lo up
    ip link add "$VETH_C" netns "$CNS" type veth peer name "$VETH_S" netns "$SNS"
    cx ip addr add "$net.1/24" dev "$VETH_C"
    sx ip addr add "$SS_ADDR/24" dev "$VETH_S"
    cx ip link set "$VETH_C" up
    sx ip link set "$VETH_S" up
    [ -z "$target" ] || sx ip addr add "$target/32" dev lo
}

tunnel_cleanup() {
    e2e_end_ours "${PIDS[@]}"
    ip netns del "$CNS" 2>/dev/null || true
    ip netns del "$SNS" 2>/dev/null || true
    rm -rf "$WORK"
}

fail() {
    echo "FAIL: $*" >&2
    for f in "$WORK"/*.log; do [ -f "$f" ] && { echo "--- $f" >&2; tail -n 20 "$f" >&2; }; done
    exit 1
}

cx() { ip netns exec "$CNS" "$@"; }
sx() { ip netns exec "$SNS" "$@"; }

# bg_in NS LOG PROGRAM ARGS...: starts the program in the background; ip execs
# it, so LAST_PID is the program itself and the trap reaches it.
LAST_PID=
bg_in() {
    local ns=$1 log=$2
    shift 2
    ip netns exec "$ns" "$@" > "$log" 2>&1 &
    LAST_PID=$!
    PIDS+=("$LAST_PID")
}

# wait_tcp NS ADDR PORT: until something accepts there (about 10 s).
wait_tcp() {
    for _ in $(seq 100); do
        ip netns exec "$1" bash -c "exec 3<>/dev/tcp/$2/$3" 2>/dev/null && return 0
        sleep 0.1
    done
    fail "nothing listens on $2:$3"
}

# add_tun DEV ALIAS: the adapter as network control leaves it; addressing
# stays with us, the engine finds the device by its alias.
add_tun() {
    cx ip tuntap add dev "$1" mode tun
    cx ip link set "$1" alias "$2"
    cx ip addr add 10.198.75.60/24 dev "$1"
    cx ip link set "$1" up
}

# add_tun_default DEV ALIAS: add_tun, then everything goes into the tunnel
# except the node's address, which stays on the veth.
add_tun_default() {
    add_tun "$1" "$2"
    cx ip route add default dev "$1"
    cx ip route add "$SS_ADDR/32" dev "$VETH_C"
}

# start_ss_node METHOD PASSWORD [ss-server flags]: ss-server on $SS_ADDR:8388.
start_ss_node() {
    SS_PORT=8388
    SS_METHOD=$1
    SS_PASS=$2
    shift 2
    bg_in "$SNS" "$WORK/ss.log" /usr/bin/ss-server -s "$SS_ADDR" -p "$SS_PORT" -k "$SS_PASS" -m "$SS_METHOD" "$@"
}

# start_relay [relay flags]: larkmoor-relay in the client namespace towards
# the ss node; sets RELAY_PORT.
start_relay() {
    wait_tcp "$CNS" "$SS_ADDR" "$SS_PORT"
    bg_in "$CNS" "$WORK/relay.log" "$RELAY" --type 6 --host "$SS_ADDR" --port "$SS_PORT" --password "$SS_PASS" \
        --method "$SS_METHOD" --protocol origin --obfs plain "$@"
    RELAY_PORT=
    for _ in $(seq 100); do
        RELAY_PORT=$(sed -n 's/^relay listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$WORK/relay.log")
        [ -n "$RELAY_PORT" ] && return 0
        sleep 0.1
    done
    fail "relay did not start"
}

# start_engine LOG ALIAS [engine flags]: starts larkmoor-engine and waits for
# its verdict; sets ENGINE_PID.
start_engine() {
    local log=$1 alias=$2
    shift 2
    bg_in "$CNS" "$log" "$ENGINE" --adapter "$alias" --socks "127.0.0.1:$RELAY_PORT" "$@"
    ENGINE_PID=$LAST_PID
    for _ in $(seq 100); do
        grep -q 'engine running' "$log" && return 0
        grep -q 'engine failed' "$log" && fail "engine did not start"
        sleep 0.1
    done
    fail "engine gave no verdict"
}
