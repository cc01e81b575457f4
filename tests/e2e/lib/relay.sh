# Shared set-up of the scripts that drive larkmoor-relay directly on
# 127.0.0.1 (no tunnel): a work folder and background programs that the exit
# trap ends, port helpers and the relay launcher. Source it, set RELAY to the
# relay program, then call relay_init.
. "$(dirname "${BASH_SOURCE[0]}")/cleanup.sh"

# The programs run as root's own start, whoever runs the tests: started
# through sudo or pkexec they would drop the test's LARKMOOR_* and take
# root's real folders (platform/desktop/RootEnvironment.h).
unset SUDO_UID SUDO_GID SUDO_USER SUDO_COMMAND PKEXEC_UID

# relay_init TAG: a fresh WORK folder (/tmp/lk-TAG.*), an empty PIDS list
# and the exit trap's end of every program in it; PY is Debian's interpreter.
relay_init() {
    WORK=$(mktemp -d "/tmp/lk-$1.XXXXXX")
    PIDS=()
    on_exit relay_cleanup
    # Debian's interpreter, not whatever wrapper comes first in PATH.
    PY=/usr/bin/python3
    [ -x "$PY" ] || PY=$(command -v python3)
}

relay_cleanup() {
    e2e_end_ours "${PIDS[@]}"
    rm -rf "$WORK"
}

fail() { echo "FAIL: $*" >&2; exit 1; }

# free_port [SOCK_STREAM|SOCK_DGRAM]: a 127.0.0.1 port that was free a moment
# ago, for a program that binds it itself. Free for TCP and UDP alike
# (ss-server -u binds both) and below the kernel's ephemeral range, so that
# no socket the kernel numbers itself takes it first (as loopback::FreePort).
free_port() {
    "$PY" - "${1:-SOCK_STREAM}" <<'PY'
import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
while True:
    port = random.randint(20000, low - 1) if low > 20001 else 0
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as t:
            t.bind(("127.0.0.1", port))
            port = t.getsockname()[1]
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
                u.bind(("127.0.0.1", port))
        print(port)
        break
    except OSError:
        pass
PY
}

# wait_port PORT [PID]: until a TCP port on 127.0.0.1 accepts (about 10 s);
# 1 on time-out or as soon as process PID has gone.
wait_port() {
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
        [ -n "${2:-}" ] && ! kill -0 "$2" 2>/dev/null && return 1
        sleep 0.1
    done
    return 1
}

# port_from FILE PREFIX: waits (about 15 s) for a line "PREFIX<port>" in FILE
# and prints the port; PREFIX is a sed pattern.
port_from() {
    local file=$1 pattern=$2 port
    for _ in $(seq 150); do
        port=$(sed -n "s/^$pattern\([0-9]*\)$/\1/p" "$file")
        [ -n "$port" ] && { echo "$port"; return 0; }
        sleep 0.1
    done
    return 1
}

# relay_start NAME RELAY-ARGS...: starts "$RELAY" in the background with its
# output in RELAY_OUT ($WORK/relay.NAME.out, errors in RELAY_OUT.err); sets
# RELAY_PID and RELAY_PORT. 1, with the errors shown, when it never listens.
relay_start() {
    RELAY_OUT=$WORK/relay.$1.out
    shift
    "$RELAY" "$@" > "$RELAY_OUT" 2> "$RELAY_OUT.err" &
    RELAY_PID=$!
    PIDS+=($RELAY_PID)
    RELAY_PORT=$(port_from "$RELAY_OUT" "relay listening on 127\.0\.0\.1:") && return 0
    cat "$RELAY_OUT.err" >&2
    return 1
}

# serve_body BIND: a 10 MiB random $WORK/www/body.bin served over HTTP on
# BIND port HTTP_PORT; WANT is its sha256.
serve_body() {
    mkdir -p "$WORK/www"
    head -c $((10 * 1024 * 1024)) /dev/urandom > "$WORK/www/body.bin"
    WANT=$(sha256sum < "$WORK/www/body.bin" | cut -d' ' -f1)
    "$PY" -m http.server --bind "$1" --directory "$WORK/www" "$HTTP_PORT" > "$WORK/http.log" 2>&1 &
    PIDS+=($!)
}

# start_dante PORT COMMANDS: danted on 127.0.0.1:PORT without
# authentication, passing the SOCKS commands listed (dante's words).
start_dante() {
    cat > "$WORK/danted.conf" <<CONF
logoutput: $WORK/danted.log
internal: 127.0.0.1 port = $1
external: 127.0.0.1
clientmethod: none
socksmethod: none
user.privileged: root
user.unprivileged: nobody
client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }
socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 command: $2 }
CONF
    danted -f "$WORK/danted.conf" -p "$WORK/danted.pid" > "$WORK/danted.out" 2>&1 &
    PIDS+=($!)
}
