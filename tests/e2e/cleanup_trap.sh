#!/usr/bin/env bash
# The exit trap of the end-to-end scripts (lib/cleanup.sh):
# - its list of what a script started holds only processes that still run
#   (not the list's own pipeline, nor the subshell that asks);
# - a script that started a process, one that ignores TERM, an X server
#   (lib/own_xvfb.sh) with a client, and a network namespace, ended by TERM
#   and by INT, leaves none of them: no process bearing its mark, no X
#   server, lock or socket, no namespace, no folder of its own;
# - the clean-up of tunnel.sh and relay.sh ends no process that took the
#   number of a child the script recorded and reaped.
set -euo pipefail
LIB=$(cd "$(dirname "$0")/lib" && pwd)
[ "$(id -u)" -eq 0 ] || { echo "needs root: network namespaces" >&2; exit 1; }
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# The list, asked in a subshell as the scripts do: exactly the two that run.
listed=$(bash -c '
    . "$1/cleanup.sh"
    sleep 300 & a=$!
    bash -c "trap \"\" TERM; exec sleep 300" & b=$!
    sleep 0.2
    ours=$(e2e_ours)
    echo "$a $b" "|" $(cut -d: -f1 <<< "$ours" | sort -n)' cleanup-list "$LIB")
read -r want_a want_b _ <<< "$listed"
[ "${listed#*| }" = "$(printf '%s\n' "$want_a" "$want_b" | sort -n | tr '\n' ' ' | sed 's/ $//')" ] ||
    fail "the list holds more or less than the two processes that run: $listed"

WORK=$(mktemp -d /tmp/lk-cleanup-trap.XXXXXX)
trap 'rm -rf "$WORK"' EXIT
cat > "$WORK/started.sh" << 'EOF'
. "$LIB/cleanup.sh"
ns=lk-cltrap-$$
ip netns add "$ns"
end_netns "$ns"
dir=$(mktemp -d /tmp/lk-cltrap-dir.XXXXXX)
end_dir "$dir"
sleep 300 &
bash -c 'trap "" TERM; exec sleep 300' &
bash "$LIB/own_xvfb.sh" -a bash -c 'echo "$DISPLAY" > "$0/display"; exec sleep 300' "$WORK" &
for _ in $(seq 300); do [ -s "$WORK/display" ] && break; sleep 0.1; done
echo "$ns $dir $E2E_RUN $(cat "$WORK/display")" > "$WORK/ready"
wait
EOF

for sig in TERM INT; do
    rm -f "$WORK/ready" "$WORK/display"
    # A background command of a script ignores INT: the script gets the default.
    env --default-signal=INT,TERM LIB="$LIB" WORK="$WORK" bash "$WORK/started.sh" &
    pid=$!
    for _ in $(seq 600); do [ -s "$WORK/ready" ] && break; sleep 0.1; done
    [ -s "$WORK/ready" ] || { fail "$sig: the script never got ready"; kill -KILL "$pid"; continue; }
    read -r ns dir mark display < "$WORK/ready"
    kill "-$sig" "$pid"
    /usr/bin/python3 "$LIB/pid_gone.py" "$pid" 60 ||
        { fail "$sig: the script still ran 60 s after the signal"; kill -KILL "$pid"; }
    status=0
    wait "$pid" || status=$?
    case "$sig:$status" in TERM:143 | INT:130) ;; *) fail "$sig: the script ended with $status" ;; esac
    left=$(grep -lsxzF "E2E_RUN=$mark" /proc/[0-9]*/environ | cut -d/ -f3 | while read -r p; do
        [ "$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null)" != Z ] && tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null &&
            echo; done || true)
    [ -z "$left" ] || fail "$sig: processes of the script are left: $left"
    ! ip netns list | grep -qw "$ns" || fail "$sig: the namespace $ns is left"
    [ ! -e "$dir" ] || fail "$sig: the folder $dir is left"
    # The display's lock and socket, unless another's server took the
    # number since (it answers there).
    n=${display#:}
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then
        /usr/bin/python3 -c 'import socket, sys
socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "/tmp/.X11-unix/X$n" 2>/dev/null ||
            fail "$sig: the X server's lock or socket for $display is left"
    fi
    # Whatever is left ends here, so that a failing case leaves nothing.
    grep -lsxzF "E2E_RUN=$mark" /proc/[0-9]*/environ | cut -d/ -f3 | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
done

# A number the script recorded, whose process it reaped, held by another
# process by its end: the clean-up of tunnel.sh and relay.sh leaves it
# alone. In a pid namespace, where ns_last_pid gives the number to a child
# of the test's own (no mark of the script's, not below it).
cat > "$WORK/reused.sh" << 'EOF'
set -u
lib=$1 what=$2 w=$3
mkfifo "$w/go"
bash -c '
    . "$0/$1.sh"
    if [ "$1" = relay ]; then relay_init ctrap; else WORK=$(mktemp -d /tmp/lk-ctrap.XXXXXX) PIDS=() CNS=lk-none SNS=lk-none; on_exit tunnel_cleanup; fi
    sleep 0 & PIDS+=($!)
    wait $!
    echo "${PIDS[0]}" > "$2/recorded"
    read -r _ < "$2/go"' "$lib" "$what" "$w" &
script=$!
for _ in $(seq 100); do [ -s "$w/recorded" ] && break; sleep 0.1; done
recorded=$(cat "$w/recorded")
echo $((recorded - 1)) > /proc/sys/kernel/ns_last_pid
env -u E2E_RUN sleep 300 &
other=$!
echo go > "$w/go"
wait "$script"
[ "$other" = "$recorded" ] || { echo "the number $recorded went to $other, not to the test's process"; exit 1; }
kill -0 "$other" 2> /dev/null || { echo "ended process $recorded, which it had reaped, now another's"; exit 1; }
kill "$other"
EOF
for what in relay tunnel; do
    rm -f "$WORK/go" "$WORK/recorded"
    out=$(unshare --pid --fork --mount-proc bash "$WORK/reused.sh" "$LIB" "$what" "$WORK" 2>&1) ||
        fail "$what.sh's clean-up: $out"
done

[ "$fails" -eq 0 ] || exit 1
echo "cleanup trap: the list holds what runs; TERM and INT leave nothing; a reaped number is left alone"
