#!/bin/bash
# The HTTP proxy front end to end: larkmoor-relay --http-front towards a
# microsocks node and towards an ss-server node, a python3 target, all on
# 127.0.0.1. curl through the front (-x, and -p -x for CONNECT) fetches
# 10 MiB with the same sha256 and posts 1 MiB; raw requests draw 431, 400
# and 502; a client trickling its head does not hold up another.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
RELAY=$BIN/larkmoor-relay
[ -x "$RELAY" ] || { echo "FAIL: $RELAY missing" >&2; exit 1; }
HERE=$(dirname "$0")
. "$HERE/lib/relay.sh"
relay_init hf

# The target, and the 10 MiB it serves as a file for the checksum.
BIG_FILE=$WORK/big.bin "$PY" "$HERE/lib/http_target.py" > "$WORK/target.out" 2>&1 &
PIDS+=($!)
TARGET=$(port_from "$WORK/target.out" "target listening on ") || fail "target did not start"
WANT_GET=$(sha256sum < "$WORK/big.bin" | cut -d' ' -f1)
head -c $((1024 * 1024)) /dev/urandom > "$WORK/post.bin"
WANT_POST=$(sha256sum < "$WORK/post.bin" | cut -d' ' -f1)

MS_PORT=$(free_port)
/usr/bin/microsocks -i 127.0.0.1 -p "$MS_PORT" > "$WORK/microsocks.log" 2>&1 &
PIDS+=($!)
wait_port "$MS_PORT" $! || fail "microsocks did not start"
SS_PORT=$(free_port)
/usr/bin/ss-server -s 127.0.0.1 -p "$SS_PORT" -k front-e2e -m chacha20-ietf-poly1305 > "$WORK/ss.log" 2>&1 &
PIDS+=($!)
wait_port "$SS_PORT" $! || fail "ss-server did not start"

# status_of FRONT BYTES...: the status code the front answers to raw bytes.
status_of() {
    local front=$1
    shift
    "$PY" - "$front" "$@" <<'PY'
import socket, sys
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=10)
s.sendall(sys.argv[2].encode().decode("unicode_escape").encode("latin-1"))
line = s.makefile("rb").readline().decode()
print(line.split(" ")[1] if line else "none")
PY
}

check_node() {
    local name=$1 front got
    shift
    relay_start "$name" "$@" --http-front || fail "$name: relay did not start"
    front=$(port_from "$RELAY_OUT" "http front listening on 127\.0\.0\.1:") || fail "$name: no front"

    got=$(curl -sS --max-time 60 -x "http://127.0.0.1:$front" "http://127.0.0.1:$TARGET/big" | sha256sum | cut -d' ' -f1)
    [ "$got" = "$WANT_GET" ] || fail "$name: GET through the front: wrong sha256"
    got=$(curl -sS --max-time 60 -p -x "http://127.0.0.1:$front" "http://127.0.0.1:$TARGET/big" | sha256sum | cut -d' ' -f1)
    [ "$got" = "$WANT_GET" ] || fail "$name: GET through a CONNECT tunnel: wrong sha256"
    for tunnel in "" -p; do
        got=$(curl -sS --max-time 60 $tunnel -x "http://127.0.0.1:$front" --data-binary @"$WORK/post.bin" \
            -H 'Content-Type: application/octet-stream' "http://127.0.0.1:$TARGET/post")
        [ "$got" = "$WANT_POST" ] || fail "$name: POST ${tunnel:-absolute}: target saw '$got'"
    done
    echo "ok: $name: 10 MiB GET and 1 MiB POST, absolute form and CONNECT"
}

check_node microsocks --type 5 --host 127.0.0.1 --port "$MS_PORT"
MS_FRONT=$(port_from "$RELAY_OUT" "http front listening on 127\.0\.0\.1:")
check_node ss --type 6 --host 127.0.0.1 --port "$SS_PORT" --password front-e2e \
    --method chacha20-ietf-poly1305 --protocol origin --obfs plain

# The front's own answers.
BIG_HEADER=$(head -c 70000 /dev/zero | tr '\0' a)
got=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -x "http://127.0.0.1:$MS_FRONT" \
    -H "X-Big: $BIG_HEADER" "http://127.0.0.1:$TARGET/small")
[ "$got" = 431 ] || fail "oversized head answered $got, want 431"
got=$(status_of "$MS_FRONT" 'GET /small HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
[ "$got" = 400 ] || fail "origin-form request answered $got, want 400"
CLOSED=$(free_port)
got=$(curl -s -o /dev/null -w '%{http_code}' --max-time 20 -x "http://127.0.0.1:$MS_FRONT" "http://127.0.0.1:$CLOSED/")
[ "$got" = 502 ] || fail "request to a closed port answered $got, want 502"
echo "ok: 431, 400, 502"

# A client that sends its head a byte at a time (about 4 s) holds up no one.
"$PY" - "$MS_FRONT" "$TARGET" > "$WORK/trickle.out" 2>&1 <<'PY' &
import socket, sys, time
s = socket.create_connection(("127.0.0.1", int(sys.argv[1])))
s.send(b"G")
print("started", flush=True)
for b in ("ET http://127.0.0.1:%s/small HTTP/1.1\r\nHost: x\r\n\r\n" % sys.argv[2]).encode():
    s.send(bytes([b]))
    time.sleep(0.07)
print(s.makefile("rb").readline().decode().strip())
PY
TRICKLE=$!
PIDS+=($TRICKLE)
for _ in $(seq 100); do grep -q started "$WORK/trickle.out" && break; sleep 0.05; done
got=$(curl -sS --max-time 3 -x "http://127.0.0.1:$MS_FRONT" "http://127.0.0.1:$TARGET/small")
[ "$got" = small ] || fail "a fetch beside a trickling client got '$got'"
kill -0 $TRICKLE 2>/dev/null || fail "the trickling client finished before the other fetch"
reaped $TRICKLE 60 "the trickling client"
[ "$REAPED" = 0 ] || fail "trickling client failed"
grep -q '^HTTP/1.1 200' "$WORK/trickle.out" || fail "trickling client got: $(cat "$WORK/trickle.out")"
echo "ok: a trickling head delays no other client"
