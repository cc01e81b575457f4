#!/bin/bash
# The program connected through a stand-in node, without an account and
# without touching the machine's own network. Run as root (through sudo for
# a user), from the built tree:
#
#   try-standin.sh start FOLDER   lays the world in FOLDER (a new, empty
#                                 folder of root's) and starts a copy of the
#                                 program there; returns once it is connected
#   try-standin.sh end FOLDER     ends the program and the servers, removes
#                                 the namespaces and FOLDER
#
# The folder, and every folder above it, must be root's and writable by no
# one else (a sticky folder such as /tmp may hold it): start and end refuse
# any other with one line, before they write or start anything.
#
# Three network namespaces: the client (the program, its TUN device and the
# stand-in service on 127.0.0.1), the node (ss-server on 10.99.1.2:8388,
# reached through its router address 10.99.0.2, as a node is reached through
# a gateway) and a web server on 198.51.100.80 that answers with the address
# it sees. Only the node reaches the web server, so an answer in the client
# came through the tunnel. The remembered account logs in and connects by
# itself.
#
# With DISPLAY or WAYLAND_DISPLAY the window opens there, started as
# `make run` starts it; without, on a virtual X server of its own.
#
# end acts only on what a start made: start keeps a random mark in FOLDER
# and, where only root writes, a record of the mark, of the namespaces it
# made and of each process it started (its number and its start time).
# end takes no number from FOLDER and touches nothing for a folder whose
# mark is not on record; a recorded number that names another process now
# is left alone.
set -euo pipefail

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
bin=${LARKMOOR_BIN:-$src/build/bin}
client=lk-try-client node=lk-try-node web=lk-try-web
GW=10.99.0.2 NODE=10.99.1.2 WEB=198.51.100.80 EMAIL=me@example.com
# Root's own: one record a start, named after its folder's device and inode.
records=/run/larkmoor-try

say() { printf 'try: %s\n' "$*"; }
die() { printf 'try: %s\n' "$*" >&2; exit 1; }

usage() { die "usage: $0 start|end FOLDER"; }
[ $# -eq 2 ] || usage
what=$1
case $what in start | end) ;; *) usage ;; esac
[ "$(id -u)" = 0 ] || die "run it as root (sudo $0 $what $2)"
# refuse WHY: a folder that is not one a try can be in.
refuse() {
    if [ "$what" = end ]; then die "$1: not a try's folder, nothing done"; fi
    die "$1: give start a new folder of root's (sudo mktemp -d)"
}
[ ! -L "${2%/}" ] || refuse "$2 is a link"
T=$(realpath -e -- "$2" 2> /dev/null) || die "$2: no such folder"
[ -d "$T" ] || refuse "$T is not a folder"
# The folder and the one it is in, held from here on: the removal works
# from these, never from a path walked again.
exec {folder_fd}<"$T" {parent_fd}<"${T%/*}/"
[ "$(stat -c %u "$T")" = 0 ] || refuse "$T is not root's"
(((8#$(stat -c %a "$T") & 8#022) == 0)) || refuse "$T is writable by others than root"
# Every folder above it is root's and no one else may change it, so that no
# one but root can put another folder at its path: one writable by others
# only when sticky (as /tmp), where only root may rename or remove the
# root's folder below it.
above=$T
while [ "$above" != / ]; do
    above=${above%/*}
    above=${above:-/}
    [ ! -L "$above" ] && [ "$(stat -c %u "$above")" = 0 ] || refuse "$above, above $T, is not root's"
    mode=$(stat -c %a "$above")
    (((8#$mode & 8#022) == 0 || (8#$mode & 8#1000) != 0)) ||
        refuse "$above, above $T, is writable by others than root"
done
# What was checked is what is held.
[ "$(stat -c %d-%i "$T")" = "$(stat -L -c %d-%i "/proc/$$/fd/$folder_fd")" ] &&
    [ "$(stat -c %d-%i "${T%/*}/")" = "$(stat -L -c %d-%i "/proc/$$/fd/$parent_fd")" ] ||
    refuse "$T changed while it was checked"
record=$records/$(stat -L -c %d-%i "/proc/$$/fd/$folder_fd")

# start_time PID: field 22 of its stat line (after the name, which may hold
# spaces and parentheses), so that a number taken by another process since
# does not pass for the one recorded.
start_time() {
    local stat
    stat=$(cat "/proc/$1/stat" 2> /dev/null) || return 1
    # shellcheck disable=SC2086 # the fields after the name, one word each
    set -- ${stat##*) }
    echo "${20}"
}
# remember ROLE PID: a process this start made.
remember() {
    local since
    since=$(start_time "$2") || return 0 # ended already: nothing to end
    echo "proc $1 $2 $since" >> "$record"
}
# ours PID SINCE: the number still names the process recorded.
ours() { [[ $1 =~ ^[0-9]+$ ]] && (($1 > 1)) && [ "$(start_time "$1")" = "$2" ]; }
# wait_end PID SINCE TENTHS: until it ended, at most TENTHS tenths of a second.
wait_end() {
    for _ in $(seq "$3"); do ours "$1" "$2" || return 0; sleep 0.1; done
    return 1
}

# end: everything start recorded, in the reverse order; quiet about what is
# already gone, so that it also clears a start that failed half-way.
end_try() {
    local kind role pid since name inode
    local -a program=() launcher=() servers=() spaces=()
    while read -r kind role pid since; do
        case $kind in
        proc)
            if ! [[ $pid =~ ^[0-9]+$ ]] || ((pid <= 1)); then continue; fi
            case $role in
            program) program=("$pid" "$since") ;;
            launcher) launcher=("$pid" "$since") ;;
            *) servers+=("$pid" "$since") ;;
            esac
            ;;
        netns) spaces+=("$role" "$pid") ;;
        esac
    done < "$record"
    # left PID SINCE: quiet when it is gone, said when its number is another's.
    left() {
        [ ! -e "/proc/$1" ] || say "process $1 is no longer the one this try started: left alone"
    }
    if [ ${#program[@]} -gt 0 ]; then
        # SIGTERM is Exit: the program disconnects and gives the routes back.
        if ours "${program[@]}"; then
            kill -TERM "${program[0]}" 2> /dev/null || true
            wait_end "${program[@]}" 100 || { ! ours "${program[@]}" || kill -KILL "${program[0]}" 2> /dev/null || true; }
        else
            left "${program[0]}"
        fi
    fi
    # Its launcher (xvfb-run ends its X server after it) ends by itself.
    if [ ${#launcher[@]} -gt 0 ]; then
        if ours "${launcher[@]}"; then
            wait_end "${launcher[@]}" 100 || { ! ours "${launcher[@]}" || kill -TERM "${launcher[0]}" 2> /dev/null || true; }
        else
            left "${launcher[0]}"
        fi
    fi
    local i
    for ((i = 0; i < ${#servers[@]}; i += 2)); do
        if ours "${servers[i]}" "${servers[i + 1]}"; then
            kill -TERM "${servers[i]}" 2> /dev/null || true
        else
            left "${servers[i]}"
        fi
    done
    for ((i = 0; i < ${#servers[@]}; i += 2)); do wait_end "${servers[i]}" "${servers[i + 1]}" 50 || true; done
    for ((i = 0; i < ${#spaces[@]}; i += 2)); do
        name=${spaces[i]} inode=${spaces[i + 1]}
        # The namespace of that name is still the one this start made.
        [ "$(stat -c %i "/run/netns/$name" 2> /dev/null)" != "$inode" ] || ip netns del "$name" 2> /dev/null || true
    done
    remove_folder
    rm -f -- "$record"
    rmdir -- "$records" 2> /dev/null || true
}

# remove_folder: the folder's contents from its descriptor, then its name
# in the folder held above it, while that name is still the folder.
remove_folder() {
    local held=/proc/$$/fd/$folder_fd
    find "$held/" -xdev -mindepth 1 -delete 2> /dev/null || true
    if [ "$(stat -c %d-%i "/proc/$$/fd/$parent_fd/${T##*/}" 2> /dev/null)" = "$(stat -L -c %d-%i "$held")" ]; then
        rmdir -- "/proc/$$/fd/$parent_fd/${T##*/}" 2> /dev/null || true
    fi
}

# The record of this folder's start, and the folder bears its mark.
started_here() {
    local token
    [ ! -L "$records" ] && [ "$(stat -c %u:%a "$records" 2> /dev/null)" = 0:700 ] || return 1
    [ -f "$record" ] && [ ! -L "$record" ] && [ -f "$T/mark" ] && [ ! -L "$T/mark" ] || return 1
    token=$(sed -n 's/^token //p' "$record")
    [ -n "$token" ] && [ "$(cat "$T/mark")" = "$token" ] &&
        [ "$(sed -n 's/^folder //p' "$record")" = "$T" ]
}

if [ "$what" = end ]; then
    started_here || die "$T is not the folder of a try that start made (or it ended): nothing done"
    end_try
    say "ended; namespaces and $T removed"
    exit 0
fi

[ -z "$(ls -A "$T")" ] || refuse "$T is not empty"
[ -x "$bin/larkmoor" ] || die "$bin/larkmoor is missing: build it first (make run)"
for ns in "$client" "$node" "$web"; do
    [ ! -e "/run/netns/$ns" ] || die "namespace $ns exists: a try runs already (end it with its folder)"
done
"$src/.ci/install-packages" --try
[ -e "$records" ] || mkdir -m 0700 "$records"
[ ! -L "$records" ] && [ "$(stat -c %u:%a "$records")" = 0:700 ] || die "$records is not root's own folder (0700)"
token=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
(umask 077 && printf 'token %s\nfolder %s\n' "$token" "$T" > "$record")
echo "$token" > "$T/mark"
touch "$T/program" "$T/pids"
failed() {
    [ ! -s "$T/larkmoor.log" ] || tail -n 20 "$T/larkmoor.log" >&2
    end_try
}
trap '[ $? = 0 ] || failed' EXIT

for ns in "$client" "$node" "$web"; do
    ip netns add "$ns"
    echo "netns $ns $(stat -c %i "/run/netns/$ns")" >> "$record"
done
ip link add lk-try-c netns "$client" type veth peer name lk-try-n netns "$node"
ip link add lk-try-w netns "$web" type veth peer name lk-try-o netns "$node"
ip -n "$client" addr add 10.99.0.1/24 dev lk-try-c
ip -n "$node" addr add $GW/24 dev lk-try-n
ip -n "$node" addr add $NODE/32 dev lk-try-n
ip -n "$node" addr add 198.51.100.1/24 dev lk-try-o
ip -n "$web" addr add $WEB/24 dev lk-try-w
ip -n "$client" link set lk-try-c up
ip -n "$node" link set lk-try-n up
ip -n "$node" link set lk-try-o up
ip -n "$web" link set lk-try-w up
for ns in "$client" "$node" "$web"; do ip -n "$ns" link set lo up; done
# The program needs a way out to start a connect; the node forwards nothing.
# The node is not on the client's own network, as a node is not: the
# program routes it outside the tunnel. It asks the what-is-my-IP services
# only for a node it takes for one of this machine's own (an address of
# its networks), and a Shadowsocks node tells it nothing there.
ip -n "$client" route add default via $GW

# bg NAMESPACE LOG PROGRAM...: ip execs the program, so $! is its own. The
# servers and the program hold none of the folders this script holds.
bg() {
    local ns=$1 log=$2
    shift 2
    setsid ip netns exec "$ns" "$@" > "$T/$log" 2>&1 < /dev/null {folder_fd}<&- {parent_fd}<&- &
    echo $! >> "$T/pids"
    remember server $!
}
# Python writes no byte-code beside the scripts: root's __pycache__ in a
# user's clone is not the user's to remove.
bg "$node" ss-server.log ss-server -s $NODE -p 8388 -k secret -m aes-256-gcm
bg "$web" web.log python3 -B "$src/tests/e2e/lib/whoami_http.py" 80 /dev/null "$T/web-requests.log"

bash "$src/tests/fixtures/foundation/make_test_ca.sh" "$T" > /dev/null
replies=$T/replies/POST/api/win-client.php/-
mkdir -p "$replies"
printf '\xef\xbb\xbf{"ret":"ok","port":"8388","sspass":"secret","node_number":"1","node":{"1":{"node_name":"Stand-in node","node_server":"%s","node_method":"aes-256-gcm"}}}' \
    $NODE > "$replies/$EMAIL"
bg "$client" service.log python3 -B "$src/tests/fixtures/service/service_server.py" "$T/replies" \
    "$T/server.pem" "$T/server.key" "$T/ports"
for _ in $(seq 100); do [ -s "$T/ports" ] && break; sleep 0.1; done
read -r _ port < "$T/ports" || die "the stand-in service did not start"

app=$T/app
mkdir -p "$app/config"
cp -r "$bin/larkmoor" "$bin/skins" "$bin/unbound" "$app/"
[ ! -d "$bin/lang" ] || cp -r "$bin/lang" "$app/"
echo "nameserver $GW" > "$T/resolv.conf"
# Every address the program asks is one of this world's: the node test and
# the exit address on the web server, the rest on a closed port.
cat > "$app/config/deployment.ini" << INI
[basic]
service_api_base=https://127.0.0.1:$port/api
ca_bundle=$T/ca.pem
resolv_conf=$T/resolv.conf
node_test_site_1=http://$WEB/
node_test_site_2=
node_test_udp_name_1=
node_test_udp_name_2=
exit_ip_url_1=http://$WEB/ip
exit_ip_url_2=
exit_ip_url_3=
geo_text_base=http://127.0.0.1:9
geo_service_1_base=http://127.0.0.1:9
geo_service_2_base=http://127.0.0.1:9
geo_service_3_base=http://127.0.0.1:9
ui_link_host=http://127.0.0.1:9
INI
printf '[basic]\nCurrentDNS=1\nOwnPrimary=%s\nOwnSecondary=\n' $GW > "$app/config/dns.ini"
printf '[basic]\nrememberuser=1\nusername=%s\npassword=%s\nautologin=1\nbIsFirstRunApp=0\n' \
    "$(printf %s $EMAIL | base64)" "$(printf %s secret | base64)" > "$app/config/config.ini"
# Nothing in this world answers DNS, so UDP is not carried: its test would
# only fail and turn it off.
printf 'AutomaticallyEstablishConnection=1\nDelayedConnect=1\nAutomaticHideWindow=0\nbDontProxyUDP=1\n' \
    >> "$app/config/config.ini"

# The program writes its own pid, so that end reaches it under xvfb-run too.
run="echo \$\$ > '$T/program.pid'; exec '$app/larkmoor'"
# Root's own start keeps its home, run and registry folders in here, so the
# try leaves nothing behind; a user's start through sudo takes root's real
# ones, as any start does.
env_dir=$T/env
mkdir "$env_dir" "$env_dir"/{registry,run}
mkdir -m 700 "$env_dir"/{home,config,data,cache,runtime}
own=(env -u SUDO_UID -u SUDO_GID -u SUDO_USER -u SUDO_COMMAND -u PKEXEC_UID
    HOME="$env_dir/home" XDG_CONFIG_HOME="$env_dir/config" XDG_DATA_HOME="$env_dir/data"
    XDG_CACHE_HOME="$env_dir/cache" XDG_RUNTIME_DIR="$env_dir/runtime"
    LARKMOOR_REGISTRY_ROOT="$env_dir/registry" LARKMOOR_RUN_DIR="$env_dir/run")
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
    say "the window opens on your display"
    starter=()
    # The X library's own default, before HOME moves.
    [ -n "${SUDO_UID:-}${PKEXEC_UID:-}" ] || starter=("${own[@]}" XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}")
    setsid ip netns exec "$client" "${starter[@]}" sh -c "$run" > "$T/larkmoor.log" 2>&1 < /dev/null {folder_fd}<&- {parent_fd}<&- &
else
    say "no display: the window runs on a virtual X server of its own, where nothing can be seen"
    # The X server's compiled keymaps go to a tmpfs of this mount namespace
    # (ip netns exec's own), not to the machine's /var/lib/xkb.
    setsid ip netns exec "$client" "${own[@]}" \
        sh -c '{ [ ! -d /var/lib/xkb ] || mount -t tmpfs tmpfs /var/lib/xkb; } && exec "$@"' sh \
        xvfb-run -a -s "-screen 0 1024x768x24" sh -c "$run" > "$T/larkmoor.log" 2>&1 < /dev/null {folder_fd}<&- {parent_fd}<&- &
fi
echo $! > "$T/launcher.pid"
remember launcher $!
say "$EMAIL logs in and connects through the stand-in node (the program's lines: $T/larkmoor.log)"
started=
for _ in $(seq 600); do
    if [ -z "$started" ] && [ -s "$T/program.pid" ]; then
        started=$(cat "$T/program.pid")
        if ! [[ $started =~ ^[0-9]+$ ]] || ((started <= 1)); then die "the program's number is not one: $started"; fi
        remember program "$started"
    fi
    grep -q '^status: Connected!$' "$T/larkmoor.log" && break
    [ -z "$started" ] || kill -0 "$started" 2> /dev/null || die "the program ended"
    sleep 0.1
done
grep -q '^status: Connected!$' "$T/larkmoor.log" || die "no connect within 60 s"
say "connected; ask the web server through the tunnel (it answers the address it sees, the node's 198.51.100.1):"
echo "  ${SUDO_USER:+sudo }ip netns exec $client curl -s http://$WEB/; echo"
