#!/bin/bash
# larkmoor-relay takes its node from a proxy link: both ss forms and an ssr
# link (origin, plain) to ss-server, a vrel SOCKS5 link with user and
# password to microsocks and a vrel SOCKS4 link to dante; a 10 MiB body
# arrives through each with the same sha256. One run registers the catalogue
# with --folder and must leave localhost.ini behind. Runs in a private
# network namespace, so the ports below are ours.
set -euo pipefail

if [ -z "${LK_CATALOGUE_LINKS_IN_NS:-}" ]; then
    exec unshare -n env LK_CATALOGUE_LINKS_IN_NS=1 bash "$0" "$@"
fi

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
RELAY=$BIN/larkmoor-relay
. "$(dirname "$0")/lib/relay.sh"
relay_init catalogue-links

ip link set lo up

HTTP_PORT=8000
SS_PORT=8388
MICRO_PORT=1080
DANTE_PORT=1081

mkdir -p "$WORK/app/config"
serve_body 127.0.0.1

ss-server -s 127.0.0.1 -p $SS_PORT -k lkpass -m aes-256-gcm > "$WORK/ss.log" 2>&1 &
PIDS+=($!)
microsocks -i 127.0.0.1 -p $MICRO_PORT -u lkuser -P lkpass > "$WORK/micro.log" 2>&1 &
PIDS+=($!)
start_dante $DANTE_PORT connect

for p in $HTTP_PORT $SS_PORT $MICRO_PORT $DANTE_PORT; do wait_port $p || fail "nothing listens on port $p"; done

# link NAME LINK [RELAY ARGS...]: one relay for the link, one 10 MiB fetch.
link() {
    local name=$1 text=$2 out=$WORK/got.$1.bin
    shift 2
    relay_start "$name" --link "$text" "$@" || fail "relay did not start for $name"
    curl -sS --max-time 120 --socks5-hostname 127.0.0.1:$RELAY_PORT -o "$out" \
        "http://127.0.0.1:$HTTP_PORT/body.bin" || fail "curl through $name"
    [ "$(sha256sum < "$out" | cut -d' ' -f1)" = "$WANT" ] || fail "body differs through $name"
    kill -TERM "$RELAY_PID"
    reaped "$RELAY_PID" 10 "the relay for $name after SIGTERM"
    [ "$REAPED" = 0 ] || fail "relay for $name exited with $REAPED"
    rm -f "$out"
    echo "  ok: $name"
}

# Base64 texts made once with coreutils base64 and basenc --base64url:
#   aes-256-gcm:lkpass@127.0.0.1:8388 | aes-256-gcm:lkpass | lkpass
#   127.0.0.1:8388:origin:aes-256-gcm:plain:bGtwYXNz/?remarks=ZTJlIHNzcg
#   lkuser:none:lkpass@5:127.0.0.1:1080
link ss-old 'ss://YWVzLTI1Ni1nY206bGtwYXNzQDEyNy4wLjAuMTo4Mzg4#old%20form'
link ss-new 'ss://YWVzLTI1Ni1nY206bGtwYXNz@127.0.0.1:8388#new+form' --folder "$WORK/app"
link ssr 'ssr://MTI3LjAuMC4xOjgzODg6b3JpZ2luOmFlcy0yNTYtZ2NtOnBsYWluOmJHdHdZWE56Lz9yZW1hcmtzPVpUSmxJSE56Y2c'
link vrel-socks5 'vrel://bGt1c2VyOm5vbmU6bGtwYXNzQDU6MTI3LjAuMC4xOjEwODA='
link vrel-socks4 "vrel://:none:@4:127.0.0.1:$DANTE_PORT"

grep -q '^iplist=' "$WORK/app/config/localhost.ini" || fail "--folder left no localhost.ini"
"$RELAY" --link 'vrel://u:m:p@7:h:1' > /dev/null 2>&1 && fail "a vrel link of type 7 was accepted"
echo "PASS"
