#!/bin/bash
# The assembled program across runs, on a virtual X server in three
# namespaces (the layout of ui_run.sh: client with larkmoor, its TUN and the
# service fixture; router with ss-server; internet with a web target). Every
# run has its own home, XDG folders, registry root and run folder.
#
# 0. Without a display, `larkmoor --quitall` (nothing running) says it
#    reached nothing and ends with status 1; `--installdriver` in the client
#    ends with status 0.
# a. An ssrsubscriptions.ini with two entries survives three runs (login,
#    main window, Exit by --quitall) byte for byte; each run ends with status
#    0 and no crash report; localhost.ini lists the client's addresses.
# b. Connected through the ss-server node, larkmoor-connect --install-driver
#    refuses to run beside the program (its lock is held) and leaves the
#    connection's routes, table and resolver file alone. Then the program is
#    killed (-9): the resolver file and the routes are left changed, and the
#    packet-filter table (IPv6's refusal, owned by the program's socket) is
#    gone with the program. The next start repairs the rest: resolver file
#    byte for byte, routes route for route as before the first connect, no
#    table of ours.
# c. While connected, another program writes the resolver file: after the
#    disconnect no nameserver of ours is left, the other writer's line is
#    kept and the original nameserver is back.
# d. A 20 GiB sparse file as XAUTHORITY (an X server that asks for no
#    cookie), root's own, as this start is (a user's would be refused
#    before it is read): the main window comes up within seconds and SIGTERM
#    ends the program, which says why the file was not taken.
# e. A start as after `sudo -E` by a user, whose HOME, XDG_* and LARKMOOR_*
#    name folders of root's own (as every system folder is: /etc/skel,
#    /etc/xdg/autostart): the program runs (in a mount namespace where /run,
#    /var/lib and /root are throw-away) and nothing changes in them. Its X
#    server is that user's and lets in no client without the user's cookie,
#    which the program must take. Root's runtime folder is its own, 0700 in
#    the run folder, not in /tmp.
# Every run reads the X authority file into a copy of root's (0600) in its
# run folder: gone after a clean end, left by the kill until the repair.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
SRC=${LARKMOOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
for f in "$BIN/larkmoor" "$BIN/larkmoor-connect" /usr/bin/ss-server /usr/bin/xvfb-run /usr/bin/curl; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
. "$(dirname "$0")/lib/program_world.sh"

program_world_names rec recovery

NET=10.96
SS_PASS=recovery-secret

program_world_init rec
# Two subscriptions in the layout the program writes (no proxy template).
subscription() {  # N GROUP URL
    printf 'groupname%s=%s\nurl%s=%s\nrecently_updated%s=1700000000\nfrequency%s=0\n' "$1" "$2" "$1" "$3" "$1" "$1"
    printf 'default_params_of_obfs%s=\np_type%s=5\np_server%s=\np_server_port%s=0\np_username%s=\n' \
        "$1" "$1" "$1" "$1" "$1"
    printf 'p_password%s=\np_protocol%s=\np_protocolparam%s=\np_obfs%s=\np_obfsparam%s=\np_method%s=\n' \
        "$1" "$1" "$1" "$1" "$1" "$1"
}
{ printf '[basic]\n'; subscription 1 first http://127.0.0.1:9/a; subscription 2 second http://127.0.0.1:9/b; } \
    > "$APP/config/ssrsubscriptions.ini"
chmod 600 "$APP/config/ssrsubscriptions.ini"
cp "$APP/config/ssrsubscriptions.ini" "$WORK/subscriptions.orig"

# run_app MODE: one run in the client's own mount namespace (the resolver
# file bound over /etc/resolv.conf) on Xvfb; its exit status in
# $WORK/status-MODE. MODE main: the main window comes up, then --quitall.
# connect: connected through the node, then STOP (quitall, kill or
# writer: another writer edits the resolver file, then --quitall).
# repair: a start up to the login window, then SIGTERM.
run_app() {
    program_world_inner <<'INNER'
if [ "$MODE" = sudo ] && [ -z "${OWN_ROOT_FOLDERS:-}" ]; then
    # Root's own folders are throw-away here: /run, /var/lib, /root, and a
    # /tmp (where Qt would make root's runtime folder) that shows only this
    # run's folder and the X server's socket.
    exec unshare -m --propagation private bash -c 't=$WORK/tmp; mkdir -p "$t/.X11-unix" "$t${WORK#/tmp}" &&
        chmod 1777 "$t" && mount --bind /tmp/.X11-unix "$t/.X11-unix" && mount --bind "$WORK" "$t${WORK#/tmp}" &&
        mount --rbind "$t" /tmp && mount -t tmpfs -o mode=0755 tmpfs /run &&
        mount -t tmpfs -o mode=0755 tmpfs /var/lib && mount -t tmpfs -o mode=0700 tmpfs /root &&
        OWN_ROOT_FOLDERS=1 exec bash "$0"' "$0"
fi
# The main window's socket is in the run folder, root's own after sudo.
window_up() { [ -S "$LARKMOOR_RUN_DIR/Orvex_WND_Class_150213.sock" ]; }
RUN=$LARKMOOR_RUN_DIR
if [ "$MODE" = sudo ]; then
    S=$WORK/system
    # The user's log-in, which confirms SUDO_UID.
    echo 65534 > /proc/self/loginuid
    export SUDO_UID=65534 SUDO_GID=65534 SUDO_USER=nobody HOME=$S/skel XDG_CONFIG_HOME=$S/xdg \
        XDG_DATA_HOME=$S/share XDG_CACHE_HOME=$S/cache XDG_STATE_HOME=$S/state XDG_RUNTIME_DIR=$S/run \
        LARKMOOR_REGISTRY_ROOT=$S/registry LARKMOOR_RUN_DIR=$S/xdg/autostart
    window_up() { [ -S /run/larkmoor/Orvex_WND_Class_150213.sock ] || [ -S "$LARKMOOR_RUN_DIR/Orvex_WND_Class_150213.sock" ]; }
    RUN=/run/larkmoor
fi
[ "$MODE" != sparse ] || export XAUTHORITY=$WORK/users/sparse
"$APP/larkmoor" > "$WORK/app-$MODE.log" 2>&1 &
pid=$!
echo $pid > "$WORK/pid-$MODE"
# The program's copy of the X authority file and root's runtime folder:
# owner and mode.
copy() {
    stat -c '%u %a' "$RUN/xauthority.$pid".* > "$WORK/copy-$MODE" 2>&1
    stat -c '%u %a' "$RUN/runtime" > "$WORK/runtime-$MODE" 2>&1
}
ended() {
    for _ in $(seq 100); do kill -0 $pid 2>/dev/null || break; sleep 0.1; done
    kill -0 $pid 2>/dev/null && { echo "larkmoor still runs"; kill -KILL $pid; }
    wait $pid
    echo $? > "$WORK/status-$MODE"
}
case $MODE in
main | sparse | sudo)
    for _ in $(seq 300); do
        window_up && break
        kill -0 $pid 2>/dev/null || break
        sleep 0.1
    done
    window_up || { echo "no main window"; kill -KILL $pid; exit 1; }
    copy
    sleep 1
    if [ "$MODE" = sparse ]; then kill -TERM $pid; else "$APP/larkmoor" --quitall; fi
    ended
    ;;
repair)
    # The repair runs before the login window; the lock's holder is up.
    sleep 3
    kill -TERM $pid
    ended
    ;;
*)
    # The connect's own marks: the default route into our TUN device and
    # our nameserver in the resolver file. However long a loaded machine
    # takes to get there (the run's time-out bounds it), the fetch goes only
    # then, and a fetch that left directly (the client's own address seen)
    # is taken again.
    connected() {
        local routes
        routes=$(ip -4 route show)
        grep -qE '^(default|0\.0\.0\.0/1|128\.0\.0\.0/1) .* dev orvex' <<< "$routes" &&
            grep -q "^nameserver $OUR_DNS" "$WORK/resolv.conf"
    }
    for _ in $(seq 900); do
        connected && break
        kill -0 $pid 2>/dev/null || { echo "the program ended before its connect"; exit 1; }
        sleep 0.1
    done
    connected || { echo "no connect within 90 s (routes through orvex, our DNS server)"; exit 1; }
    for _ in $(seq 30); do
        seen=$(curl -s --max-time 5 http://$WEB/ip || true)
        [ "$seen" = "$ROUTER_OUT" ] && break
        sleep 0.5
    done
    [ "$seen" = "$ROUTER_OUT" ] || {
        echo "no connect through the node (answer: ${seen:-none}; routes: $(ip -4 route show | tr '\n' ';'))"
        kill -KILL $pid
        exit 1
    }
    cp "$WORK/resolv.conf" "$WORK/resolv.connected"
    copy
    case $MODE in
    kill)
        # The tool's start-up repair would strip this live connection.
        ours() { ip -4 route show proto 157; ip -6 route show proto 157; nft list table ip6 larkmoor_ipv6_refusal; }
        ours > "$WORK/routes-connected"
        "$BIN/larkmoor-connect" --folder "$APP" --install-driver > "$WORK/tool-beside.log" 2>&1
        echo $? > "$WORK/status-tool-beside"
        ours > "$WORK/routes-tool-beside"
        cp "$WORK/resolv.conf" "$WORK/resolv.tool-beside"
        kill -KILL $pid; wait $pid; echo 137 > "$WORK/status-$MODE" ;;
    writer)
        # Another writer rewrites the file in place (as NetworkManager would
        # add a search domain), then the user quits.
        printf 'search other-writer.example\n' >> "$WORK/resolv.conf"
        "$APP/larkmoor" --quitall
        ended
        ;;
    esac
    ;;
esac
exit 0
INNER
    program_world_run "$1" WEB="$WEB" ROUTER_OUT="$ROUTER_OUT" OUR_DNS="$OUR_DNS"
}

clean_end() {  # MODE
    [ "$(cat "$WORK/status-$1" 2>/dev/null)" = 0 ] ||
        { cat "$WORK/app-$1.log" >&2; fail "$1: exit status $(cat "$WORK/status-$1" 2>/dev/null)"; }
    if ls "$APP"/log/ERRORLOG-* "$APP"/log/Dump-* > /dev/null 2>&1; then fail "$1: a crash report was written"; fi
    no_copy_left "$1"
}
copy_while_running() {  # MODE
    [ "$(cat "$WORK/copy-$1")" = "0 600" ] || fail "$1: no copy of the X authority file of root's: $(cat "$WORK/copy-$1")"
}
no_copy_left() {  # WHEN
    if ls "$LARKMOOR_RUN_DIR"/xauthority.* > /dev/null 2>&1; then
        fail "$1: a copy of the X authority file is left: $(ls "$LARKMOOR_RUN_DIR")"
    fi
    return 0
}

# ---- 0. the acting options without a display ----------------------------------
rc=0
(unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM; "$APP/larkmoor" --quitall) > "$WORK/quitall.log" 2>&1 || rc=$?
[ $rc = 1 ] && grep -q 'reached no main window' "$WORK/quitall.log" ||
    { cat "$WORK/quitall.log" >&2; fail "--quitall without a display, nothing running: status $rc, not 1 with its line"; }
(unset DISPLAY WAYLAND_DISPLAY QT_QPA_PLATFORM; cx "$APP/larkmoor" --installdriver) > "$WORK/install.log" 2>&1 ||
    { cat "$WORK/install.log" >&2; fail "--installdriver without a display"; }
grep -q ' orvex' <<< "$(cx ip -o link show)" || fail "--installdriver made no TUN"
rm -rf "$APP/log" "$APP/config/localhost.ini" "$APP/localhost.ini"

# ---- a. subscriptions kept, local hosts written --------------------------------
client_snapshot "$WORK/start.txt"
for round in 1 2 3; do
    program_world_config "$EMAIL" 1 0 1
    run_app main
    copy_while_running main
    clean_end main
    cmp "$WORK/subscriptions.orig" "$APP/config/ssrsubscriptions.ini" ||
        { diff "$WORK/subscriptions.orig" "$APP/config/ssrsubscriptions.ini" >&2 || true; fail "round $round: subscriptions changed"; }
done
LOCALHOST=$(find "$APP" -name localhost.ini -print -quit)
[ -n "$LOCALHOST" ] || fail "no localhost.ini written"
grep -q "^iplist=.*$NET.1.2" "$LOCALHOST" || { cat "$LOCALHOST" >&2; fail "localhost.ini lacks $NET.1.2"; }

# ---- b. kill -9 while connected, the next start repairs -------------------------
program_world_config "$EMAIL" 1 1 1
run_app kill
copy_while_running kill
ls "$LARKMOOR_RUN_DIR/xauthority.$(cat "$WORK/pid-kill")".* > /dev/null 2>&1 ||
    fail "kill: no copy of the X authority file left to repair"
[ "$(cat "$WORK/status-tool-beside")" = 1 ] && grep -q 'another instance of Larkmoor is running' \
    "$WORK/tool-beside.log" ||
    { cat "$WORK/tool-beside.log" >&2; fail "larkmoor-connect ran beside the program"; }
grep -q '^unreachable ::/1 ' "$WORK/routes-connected" && grep -q '^table ip6 larkmoor_ipv6_refusal' \
    "$WORK/routes-connected" || fail "no IPv6 refusal among the routes to compare"
cmp "$WORK/routes-connected" "$WORK/routes-tool-beside" ||
    { diff "$WORK/routes-connected" "$WORK/routes-tool-beside" >&2 || true; fail "larkmoor-connect took the program's routes"; }
cmp "$WORK/resolv.connected" "$WORK/resolv.tool-beside" || fail "larkmoor-connect took the program's resolver file"
client_snapshot "$WORK/killed.txt"
if cmp -s "$WORK/resolv.orig" "$WORK/resolv.conf" && diff -q "$WORK/start.txt" "$WORK/killed.txt" > /dev/null; then
    fail "the kill left nothing to repair"
fi
grep -q "^nameserver $OUR_DNS" "$WORK/resolv.conf" || fail "connected without our nameserver"
# Read whole before grep -q: it ends at its match, and ip, cut off before
# its next line, dies of SIGPIPE, which pipefail takes for a failed check.
routes6=$(cx ip -6 route show proto 157)
grep -q '^unreachable ::/1 ' <<< "$routes6" || fail "connected without the IPv6 refusal"
cx nft list table ip6 larkmoor_ipv6_refusal > /dev/null 2>&1 && fail "our owned table outlived the killed program"
program_world_config "$EMAIL" 1 0 1
run_app repair
cmp "$WORK/resolv.orig" "$WORK/resolv.conf" ||
    { diff "$WORK/resolv.orig" "$WORK/resolv.conf" >&2 || true; fail "resolver file not restored"; }
client_snapshot "$WORK/now.txt"
diff -u "$WORK/start.txt" "$WORK/now.txt" >&2 || fail "routes not restored"
[ -z "$(cx ip -6 route show proto 157)" ] || fail "the IPv6 refusal outlived the repair"
[ -z "$(cx nft list tables | grep larkmoor)" ] || fail "our table outlived the repair"
grep -q . <<< "$(find "$APP" -name 'resolv.conf.saved')" && fail "the saved resolver copy outlived its restore"
no_copy_left "repair"

# ---- c. another writer while connected -----------------------------------------
program_world_config "$EMAIL" 1 1 1
run_app writer
grep -q "^nameserver $OUR_DNS" "$WORK/resolv.connected" || fail "writer: connected without our nameserver"
grep -q "nameserver $OUR_DNS" "$WORK/resolv.conf" &&
    { cat "$WORK/resolv.conf" >&2; fail "writer: our nameserver left in the resolver file"; }
grep -q '^search other-writer.example$' "$WORK/resolv.conf" ||
    { cat "$WORK/resolv.conf" >&2; fail "writer: the other writer's line lost"; }
grep -q '^nameserver 10.96.9.9$' "$WORK/resolv.conf" ||
    { cat "$WORK/resolv.conf" >&2; fail "writer: the original nameserver not back"; }

# ---- d. a sparse XAUTHORITY --------------------------------------------------
mkdir -p "$WORK/users"
truncate -s 20G "$WORK/users/sparse"
program_world_config "$EMAIL" 1 0 1
XVFB_MORE=-ac run_app sparse
clean_end sparse
grep -q '^0 600$' "$WORK/copy-sparse" && fail "sparse: a copy of the sparse file was made"
grep -q "^XAUTHORITY $WORK/users/sparse ignored: larger than 65536 bytes\$" "$WORK/app-sparse.log" ||
    { cat "$WORK/app-sparse.log" >&2; fail "sparse: the file's refusal is not said"; }

# ---- e. a start as after sudo -E, folders of root's own named ------------------
for f in skel xdg/autostart share cache state run registry; do mkdir -p "$WORK/system/$f"; done
chmod -R 0755 "$WORK/system"
(cd "$WORK/system" && find . -printf '%p %y %m %s\n' | sort) > "$WORK/system.before"
program_world_config "$EMAIL" 1 0 1
chmod 711 "$WORK"  # the user reaches its cookie's folder
OWN_XVFB_USER=nobody TMPDIR=$WORK run_app sudo
clean_end sudo
[ "$(cat "$WORK/runtime-sudo")" = "0 700" ] || fail "sudo: no runtime folder of root's: $(cat "$WORK/runtime-sudo")"
grep 'XDG_RUNTIME_DIR' "$WORK/app-sudo.log" >&2 && fail "sudo: said of XDG_RUNTIME_DIR"
# The program's /tmp held only what the script put there: no runtime folder,
# no bus socket, nothing else of root's.
made=$(ls -A "$WORK/tmp" | grep -vx -e .X11-unix -e "$(echo "${WORK#/tmp/}" | cut -d/ -f1)" || true)
[ -z "$made" ] || fail "sudo: root made in /tmp: $made"
copy_while_running sudo
(cd "$WORK/system" && find . -printf '%p %y %m %s\n' | sort) > "$WORK/system.after"
diff -u "$WORK/system.before" "$WORK/system.after" >&2 || fail "sudo: root wrote into the folders the user named"
for v in LARKMOOR_REGISTRY_ROOT LARKMOOR_RUN_DIR LARKMOOR_DEPLOYMENT_FILE; do
    grep -q "^$v .* ignored: another user started the program" "$WORK/app-sudo.log" ||
        { cat "$WORK/app-sudo.log" >&2; fail "sudo: $v not said to be ignored"; }
done
echo "program recovery: ok"
