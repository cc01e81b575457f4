#!/usr/bin/env bash
# The exit trap of the end-to-end scripts (lib/cleanup.sh):
# - its list of what a script started holds only processes that still run
#   (not the list's own pipeline, nor the subshell that asks);
# - a script that started a process, one that ignores TERM, an X server
#   (lib/own_xvfb.sh) with a client, and a network namespace, ended by TERM
#   and by INT, or taking TERM or INT as its exit trap starts, leaves none of
#   them: no process bearing its mark, no X server, lock or socket, no
#   namespace, no folder of its own;
# - the clean-up of tunnel.sh and relay.sh ends no process that took the
#   number of a child the script recorded and reaped;
# - the clean-up ends no process that took the number of one of the
#   script's processes that ended while the clean-up signalled them (held
#   at its first signal by strace).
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
# The signal as the exit trap starts, before its first statement.
[ -z "$AT_EXIT" ] || { trap "kill -$AT_EXIT \$\$; e2e_cleanup" EXIT; exit 0; }
wait
EOF

# Each row: the signal, sent by this test once the script is ready, or
# (SIGNAL:exit) taken as the script's exit trap starts.
for row in TERM INT TERM:exit INT:exit; do
    sig=${row%:*}
    at_exit=''
    [ "$row" = "$sig" ] || at_exit=$sig
    rm -f "$WORK/ready" "$WORK/display"
    # A background command of a script ignores INT: the script gets the default.
    env --default-signal=INT,TERM LIB="$LIB" WORK="$WORK" AT_EXIT="$at_exit" bash "$WORK/started.sh" &
    pid=$!
    for _ in $(seq 600); do [ -s "$WORK/ready" ] && break; sleep 0.1; done
    [ -s "$WORK/ready" ] || { fail "$row: the script never got ready"; kill -KILL "$pid"; continue; }
    read -r ns dir mark display < "$WORK/ready"
    [ -n "$at_exit" ] || kill "-$sig" "$pid"
    /usr/bin/python3 "$LIB/pid_gone.py" "$pid" 60 ||
        { fail "$row: the script still ran 60 s after the signal"; kill -KILL "$pid"; }
    status=0
    wait "$pid" || status=$?
    case "$sig:$status" in TERM:143 | INT:130) ;; *) fail "$row: the script ended with $status" ;; esac
    left=$(grep -lsxzF "E2E_RUN=$mark" /proc/[0-9]*/environ | cut -d/ -f3 | while read -r p; do
        [ "$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null)" != Z ] && tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null &&
            echo; done || true)
    [ -z "$left" ] || fail "$row: processes of the script are left: $left"
    ! grep -qw "$ns" <<< "$(ip netns list)" || fail "$row: the namespace $ns is left"
    [ ! -e "$dir" ] || fail "$row: the folder $dir is left"
    # The display's lock and socket, unless another's server took the
    # number since (it answers there).
    n=${display#:}
    if [ -e "/tmp/.X$n-lock" ] || [ -e "/tmp/.X11-unix/X$n" ]; then
        /usr/bin/python3 -c 'import socket, sys
socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "/tmp/.X11-unix/X$n" 2>/dev/null ||
            fail "$row: the X server's lock or socket for $display is left"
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

# One of the script's processes ends while the clean-up signals them (its
# first signal held by strace), and another process takes its number: the
# clean-up leaves that one alone. In a pid namespace again.
cat > "$WORK/held.sh" << 'EOF'
set -u
lib=$1 w=$2
. "$lib/number_reuse.sh"
# The script leaves two processes of its own (their parent ends), then ends.
strace -f -o /dev/null "${HELD_TERM[@]}" bash -c '
    . "$0/cleanup.sh"
    bash -c "sleep 300 & echo \$! > $1/first; sleep 300 & echo \$! > $1/second"' "$lib" "$w" &
script=$!
for _ in $(seq 300); do held_at_term > /dev/null && break; sleep 0.1; done
held_at_term > /dev/null || { echo "the clean-up never came to signal"; exit 1; }
second=$(cat "$w/second")
kill -KILL "$second"
for _ in $(seq 100); do [ -e "/proc/$second" ] || break; sleep 0.1; done
take "$second" sleep 300
[ "$TAKEN" = "$second" ] || { echo "the number $second went to $TAKEN, not to the test's process"; exit 1; }
wait "$script"
kill -0 "$TAKEN" 2> /dev/null || { echo "ended process $TAKEN, which took the number of one of its processes that had ended"; exit 1; }
kill "$TAKEN"
EOF
out=$(unshare --pid --fork --mount-proc bash "$WORK/held.sh" "$LIB" "$WORK" 2>&1) || fail "the clean-up, a number taken while it signals: $out"

[ "$fails" -eq 0 ] || exit 1
echo "cleanup trap: the list holds what runs; TERM and INT, sent or taken as the exit trap starts, leave nothing; a reaped number and one taken meanwhile are left alone"
