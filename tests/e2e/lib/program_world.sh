# The world the scripts that start the real program share (three_hosts.sh's
# layout): a web target on $WEB in the internet answering the address it
# sees, ss-server on $NODE:8388 in the router (aes-256-gcm, password
# $SS_PASS), the service fixture over TLS with a test CA in the client
# answering $EMAIL's login with that one node, and a program folder $APP
# (the program, its skins, a deployment.ini pointing at all of these and at
# $WORK/resolv.conf, a dns.ini choosing our own server $OUR_DNS) with its own
# environment (program_env); $WORK/resolv.orig is the resolver file before.
# Needs NET, SS_PASS, BIN, SRC set and program_world_names called; brings
# tunnel.sh, three_hosts.sh, program_env.sh and deployment_ini.sh with it.
for lib in tunnel three_hosts program_env deployment_ini; do
    . "$(dirname "${BASH_SOURCE[0]}")/$lib.sh"
done
unset lib
NODE=203.0.113.20
WEB=198.51.100.90
EMAIL=user@example.org
#
# program_world_names NS-TAG WORK-TAG: the three namespaces' names (client,
# router, internet), a fresh WORK folder (/tmp/lk-WORK-TAG.*), an empty PIDS
# list and the exit trap that ends and removes them all; ix runs a command in
# the internet's namespace.
program_world_names() {
    CNS=lk-$1-c-$$
    SNS=lk-$1-r-$$
    INS=lk-$1-i-$$
    WORK=$(mktemp -d "/tmp/lk-$2.XXXXXX")
    PIDS=()
    end_netns "$INS"
    on_exit tunnel_cleanup
}
ix() { ip netns exec "$INS" "$@"; }

# program_world_init TAG
program_world_init() {
    local lib
    lib=$(dirname "${BASH_SOURCE[0]}")
    three_hosts_init "$1"
    ip netns exec "$INS" ip addr add "$WEB/32" dev lo
    bg_in "$INS" "$WORK/web.out" python3 "$lib/whoami_http.py" 80 /dev/null "$WORK/web.log"
    bg_in "$SNS" "$WORK/ss.log" /usr/bin/ss-server -s "$NODE" -p 8388 -k "$SS_PASS" -m aes-256-gcm -u
    wait_tcp "$INS" "$WEB" 80
    wait_tcp "$SNS" "$NODE" 8388

    bash "$SRC/tests/fixtures/foundation/make_test_ca.sh" "$WORK" > /dev/null 2>&1
    mkdir -p "$WORK/replies/POST/api/win-client.php/-"
    printf '\xef\xbb\xbf{"ret":"ok","port":"8388","sspass":"%s","node_number":"1","node":{"1":{"node_name":"Router node","node_server":"%s","node_method":"aes-256-gcm"}}}' \
        "$SS_PASS" "$NODE" > "$WORK/replies/POST/api/win-client.php/-/$EMAIL"
    bg_in "$CNS" "$WORK/service.log" python3 "$SRC/tests/fixtures/service/service_server.py" "$WORK/replies" \
        "$WORK/server.pem" "$WORK/server.key" "$WORK/ports"
    for _ in $(seq 100); do [ -s "$WORK/ports" ] && break; sleep 0.1; done
    read -r _ HTTPS_PORT < "$WORK/ports" || fail "service fixture did not start"

    APP=$WORK/app
    mkdir -p "$APP/config"
    # Our own DNS server, on an address of its own (without UDP its host
    # route leaves directly), and the machine's resolver file as it was.
    OUR_DNS=198.51.100.53
    printf '[basic]\nCurrentDNS=1\nOwnPrimary=%s\nOwnSecondary=\n' $OUR_DNS > "$APP/config/dns.ini"
    printf '# the machine'"'"'s own resolver set-up\nnameserver %s.9.9\n' "$NET" > "$WORK/resolv.conf"
    cp "$WORK/resolv.conf" "$WORK/resolv.orig"
    program_env "$WORK/env"
    cp "$BIN/larkmoor" "$APP/"
    cp -r "$BIN/skins" "$APP/"
    deployment_ini "$APP/config/deployment.ini" "service_api_base=https://127.0.0.1:$HTTPS_PORT/api" \
        "ca_bundle=$WORK/ca.pem" node_test_udp_name_1= node_test_udp_name_2= ui_link_host=http://127.0.0.1:9
}

# program_world_config EMAIL AUTOLOGIN AUTOCONNECT DELAY: the program's
# config.ini with EMAIL's account remembered (the fixture takes any
# password), the cautions window seen, auto-log-in and auto-connect (after
# DELAY seconds, with the node last used: none yet) as given.
program_world_config() {
    printf '[basic]\nusername=%s\npassword=%s\nrememberuser=1\nautologin=%s\nbIsFirstRunApp=0\n' \
        "$(printf '%s' "$1" | base64)" "$(printf 'account password' | base64)" "$2" > "$APP/config/config.ini"
    printf 'AutomaticallyEstablishConnection=%s\nDelayedConnect=%s\nAutomaticHideWindow=0\nLastUsedNodeId=-1\n' \
        "$3" "$4" >> "$APP/config/config.ini"
}

# client_snapshot FILE: the client's IPv4 routes and addresses, our TUN's left
# out, to compare before a connect and after the program ended.
client_snapshot() {
    { cx ip -4 route show table all | grep -v ' orvex' | grep -v '^local\|^broadcast' || true
      cx ip -4 -o addr show | grep -v ' orvex' | awk '{print $2, $4}'; } > "$1"
}

# program_world_inner < BODY: $WORK/inner.sh, a run's own script: in the
# client's own mount namespace it binds the resolver file over
# /etc/resolv.conf and names the program's deployment file, then BODY.
program_world_inner() {
    { printf '#!/bin/bash\nset -uo pipefail\n'
      printf 'mount --bind "$WORK/resolv.conf" /etc/resolv.conf\n'
      printf 'export LARKMOOR_DEPLOYMENT_FILE=$APP/config/deployment.ini\n'
      cat; } > "$WORK/inner.sh"
    chmod +x "$WORK/inner.sh"
}

# program_world_run MODE [NAME=VALUE...]: $WORK/inner.sh in the client on an
# X server of its own (XVFB_MORE: more of its arguments), 120 s at most, with
# MODE, WORK, APP, BIN, SHOTS and the NAMEs in its environment; its output in
# $WORK/inner-MODE.log, shown with the program's own when the run fails.
program_world_run() {
    local mode=$1 lib
    lib=$(dirname "${BASH_SOURCE[0]}")
    shift
    env MODE="$mode" WORK="$WORK" APP="$APP" BIN="$BIN" SHOTS="${SHOTS:-}" "$@" \
        timeout 120 ip netns exec "$CNS" bash "$lib/own_xvfb.sh" \
        -a -s "-screen 0 800x600x24 ${XVFB_MORE:-}" "$WORK/inner.sh" > "$WORK/inner-$mode.log" 2>&1 ||
        { cat "$WORK/inner-$mode.log" "$WORK/app-$mode.log" >&2; fail "run $mode"; }
}
