#!/bin/bash
# Logging in over HTTPS: larkmoor-relay --login posts the account to the
# service fixture (its own test CA, named by the deployment's ca_bundle),
# takes the node list, whose one node is a local ss-server with the
# account's port and password, and relays through it: a 10 MiB body comes
# through curl intact; a refusal's reason reaches stderr escaped. Runs in a
# private network namespace.
set -euo pipefail

if [ -z "${LK_SERVICE_LOGIN_IN_NS:-}" ]; then
    exec unshare -n env LK_SERVICE_LOGIN_IN_NS=1 bash "$0" "$@"
fi

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
SRC=${LARKMOOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
RELAY=$BIN/larkmoor-relay
. "$(dirname "$0")/lib/relay.sh"
relay_init service-login

ip link set lo up
command -v ss-server >/dev/null || fail "ss-server not installed"

HTTP_PORT=8000
SS_PORT=8388
EMAIL='user+1@example.org'
PASSWORD='s3cret pass&word'
SS_PASSWORD='account-wide ss password'

# Target: a 10 MiB body over plain HTTP.
serve_body 127.0.0.1

# The node: ss-server with the account's port and password.
ss-server -s 127.0.0.1 -p $SS_PORT -k "$SS_PASSWORD" -m aes-256-gcm > "$WORK/ss.log" 2>&1 &
PIDS+=($!)

# The service: the fixture over HTTPS with a CA made for this run. Its
# reply starts with the byte-order mark the service sends.
bash "$SRC/tests/fixtures/foundation/make_test_ca.sh" "$WORK"
mkdir -p "$WORK/replies/POST/api/win-client.php/-"
printf '\xef\xbb\xbf{"ret":"ok","port":"%s","sspass":"%s","node_number":"1","node":{"1":{"node_name":"Local","node_server":"127.0.0.1","node_method":"aes-256-gcm"}}}' \
    "$SS_PORT" "$SS_PASSWORD" > "$WORK/replies/POST/api/win-client.php/-/$EMAIL"
"$PY" "$SRC/tests/fixtures/service/service_server.py" "$WORK/replies" "$WORK/server.pem" "$WORK/server.key" \
    "$WORK/ports" > "$WORK/service.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do [ -s "$WORK/ports" ] && break; sleep 0.1; done
read -r _ HTTPS_PORT < "$WORK/ports" || fail "service fixture did not start"
printf '[basic]\nservice_api_base=https://127.0.0.1:%s/api\nca_bundle=%s\n' "$HTTPS_PORT" "$WORK/ca.pem" \
    > "$WORK/deployment.ini"

wait_port $HTTP_PORT || fail "http target did not start"
wait_port $SS_PORT || fail "ss-server did not start: $(cat "$WORK/ss.log")"

printf '%s\n' "$PASSWORD" > "$WORK/password"
LARKMOOR_DEPLOYMENT_FILE=$WORK/deployment.ini "$RELAY" --login "$EMAIL" < "$WORK/password" \
    > "$WORK/relay.out" 2> "$WORK/relay.err" &
RELAY_PID=$!
PIDS+=($RELAY_PID)
RELAY_PORT=$(port_from "$WORK/relay.out" "relay listening on 127\.0\.0\.1:") ||
    fail "relay did not start: $(cat "$WORK/relay.err")"

grep -qx 'POST /api/win-client.php email=user%2B1%40example.org&passwd=s3cret%20pass%26word' \
    "$WORK/replies/requests.log" || fail "login request: $(cat "$WORK/replies/requests.log")"

GOT=$(curl -sS --max-time 60 --socks5-hostname "127.0.0.1:$RELAY_PORT" "http://127.0.0.1:$HTTP_PORT/body.bin" |
    sha256sum | cut -d' ' -f1)
[ "$GOT" = "$WANT" ] || fail "body digest $GOT, want $WANT"

# A user's OpenSSL configuration and proxies, as sudo -E hands them to
# root: its provider module (which leaves a mark when loaded) is never
# loaded and the service is reached directly, not through the proxy.
mkdir -p "$WORK/user"
printf '#include <fcntl.h>\n#include <unistd.h>\n__attribute__((constructor)) static void loaded(void) {\n  close(open("%s", O_WRONLY | O_CREAT, 0644));\n}\n' \
    "$WORK/user/loaded" > "$WORK/user/provider.c"
cc -shared -fPIC -o "$WORK/user/provider.so" "$WORK/user/provider.c" || fail "cannot build the user's provider"
printf 'openssl_conf = init\n[init]\nproviders = providers\n[providers]\ndefault = on\nusers = users\n[on]\nactivate = 1\n[users]\nmodule = %s\nactivate = 1\n' \
    "$WORK/user/provider.so" > "$WORK/user/openssl.cnf"
chown -R nobody "$WORK/user"
OPENSSL_CONF=$WORK/user/openssl.cnf https_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9 \
    all_proxy=http://127.0.0.1:9 LARKMOOR_DEPLOYMENT_FILE=$WORK/deployment.ini \
    "$RELAY" --login "$EMAIL" < "$WORK/password" > "$WORK/relay-user.out" 2> "$WORK/relay-user.err" &
PIDS+=($!)
port_from "$WORK/relay-user.out" "relay listening on 127\.0\.0\.1:" > /dev/null ||
    fail "the user's OpenSSL configuration or proxy was taken: $(cat "$WORK/relay-user.err")"
[ ! -e "$WORK/user/loaded" ] || fail "root loaded the user's OpenSSL provider"

# A wrong CA: the login fails and the relay never listens.
printf '[basic]\nservice_api_base=https://127.0.0.1:%s/api\n' "$HTTPS_PORT" > "$WORK/nocas.ini"
if LARKMOOR_DEPLOYMENT_FILE=$WORK/nocas.ini "$RELAY" --login "$EMAIL" < "$WORK/password" \
    > "$WORK/relay2.out" 2> "$WORK/relay2.err"; then
    fail "login without the CA succeeded"
fi
grep -q "Login failed" "$WORK/relay2.err" || fail "no login failure text: $(cat "$WORK/relay2.err")"

# A refusal whose reason holds a terminal's escape sequences (title, bell,
# cleared screen) and a line break: one line on stderr, each shown escaped.
printf '\xef\xbb\xbf{"ret":"\\u001b]0;owned\\u0007\\u001b[2J\\nstatus: Connected!"}' \
    > "$WORK/replies/POST/api/win-client.php/-/hostile@example.org"
if LARKMOOR_DEPLOYMENT_FILE=$WORK/deployment.ini "$RELAY" --login hostile@example.org < "$WORK/password" \
    > "$WORK/relay3.out" 2> "$WORK/relay3.err"; then
    fail "a refused login succeeded"
fi
grep -qxF 'larkmoor-relay: Login failed: \x1b]0;owned\x07\x1b[2J\x0astatus: Connected!' "$WORK/relay3.err" ||
    fail "refusal not escaped: $(od -c "$WORK/relay3.err" | sed -n 1,8p)"
! LC_ALL=C grep -q $'[\x1b\x07]' "$WORK/relay3.err" || fail "an ESC or BEL reached stderr"
[ "$(wc -l < "$WORK/relay3.err")" = 1 ] || fail "more than the one line: $(cat -v "$WORK/relay3.err")"
echo "PASS service login over HTTPS, 10 MiB through the account's node"
