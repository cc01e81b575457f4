#!/usr/bin/env bash
# .ci/end-step [SCRIPT] signals no process that is not its step's, whatever
# number .ci/run hands it and whenever a number changes hands. In a pid
# namespace of its own, where ns_last_pid gives a chosen number to a process
# of this test's, and a stand-in run (a shell whose child end-step is):
# - a member of the step's group ends while end-step signals the group (held
#   at its first signal by strace), and another process takes its number:
#   the other runs on;
# - the group is gone and its number is another's group, in another session
#   or in the run's own: that group's process runs on;
# - end-step is held (by strace) after it read a member's stat, before it
#   signals; meanwhile the member ends and its number is taken, and the
#   group's leader ends and is reaped and its number asked for as another
#   session's group: neither process that took a number is signalled (the
#   member's pidfd was opened before its stat was read; end-step, in the
#   group, holds the group's number);
# - on a terminal whose background writers stop (TOSTOP), end-step in the
#   step's background group says that the step outlasts its time (1 s here:
#   LK_END_STEP_TEST_SECONDS) and ends it.
# Needs root.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root: a pid namespace of its own" >&2; exit 1; }
if [ -z "${LK_END_STEP_NS:-}" ]; then
    script=$(realpath "${1:-$(dirname "$0")/../../.ci/end-step}")
    lib=$(cd "$(dirname "$0")/../e2e/lib" && pwd)
    W=$(mktemp -d /tmp/lk-end-step.XXXXXX)
    trap 'rm -rf "$W"' EXIT
    status=0
    LK_END_STEP_NS=1 W=$W unshare --pid --fork --mount-proc bash "$0" "$script" "$lib" || status=$?
    exit "$status"
fi
# This shell is the namespace's first process: what it starts ends with it.
end_step=$1
# shellcheck source=../e2e/lib/number_reuse.sh
. "$2/number_reuse.sh"
fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# A member's number taken while end-step signals the group. The stand-in run
# makes the group (a shell that waits for its member, then sleeps) and runs
# end-step on it once told, its first signal (to the group's leader) held
# for 10 s.
mkfifo "$W/go"
bash -c '
    set -m
    (sleep 300 & echo $! > "$1/member"; wait 2> /dev/null; exec sleep 300) &
    echo $! > "$1/group"
    set +m
    read -r _ < "$1/go"
    w=$1
    shift
    exec strace -o /dev/null "$@" /usr/bin/python3 "$0" $$ "$(cat "$w/group")"
' "$end_step" "$W" "${HELD_TERM[@]}" &
run=$!
for _ in $(seq 300); do [ -s "$W/member" ] && break; sleep 0.1; done
member=$(cat "$W/member") group=$(cat "$W/group")
echo go > "$W/go"
for _ in $(seq 300); do held_at_term > /dev/null && break; sleep 0.1; done
if held_at_term > /dev/null; then
    kill -KILL "$member"
    for _ in $(seq 100); do [ -e "/proc/$member" ] || break; sleep 0.1; done
    take "$member" sleep 300
    if [ "$TAKEN" != "$member" ]; then
        fail "member's number: $member went to $TAKEN, not to this test's process"
    else
        wait "$run" || true
        kill -0 "$TAKEN" 2> /dev/null ||
            fail "member's number: end-step ended process $TAKEN, which took the number of a member that had ended"
    fi
    { kill -KILL "$TAKEN" && wait "$TAKEN"; } 2> /dev/null || true
else
    fail "member's number: end-step never came to signal the group"
fi
kill -KILL "$group" "$run" 2> /dev/null || true
wait 2> /dev/null || true

# gone SESSION: a group that was the step's is over (its leader reaped), and
# its number is the group of another process, made by setsid (another
# session) or by job control (this test's session, which the stand-in run
# shares): end-step, handed the number, leaves that process alone.
gone() {
    local where=$1 old
    sleep 0 &
    old=$!
    wait "$old"
    if [ "$where" = another ]; then
        take "$old" setsid sleep 300
    else
        set -m
        take "$old" sleep 300
        set +m
    fi
    if [ "$TAKEN" != "$old" ]; then
        fail "group in $where session: $old went to $TAKEN, not to this test's process"
    else
        bash -c '/usr/bin/python3 "$0" $$ "$1"; true' "$end_step" "$old" || true
        kill -0 "$TAKEN" 2> /dev/null ||
            fail "group in $where session: end-step ended process $TAKEN, whose group took the number of a group that was over"
    fi
    { kill -KILL "$TAKEN" && wait "$TAKEN"; } 2> /dev/null || true
}
gone another
gone "the run's"

# Held between a member's stat and the signal. The stand-in run makes the
# group as above and runs end-step once told, its first close of the
# member's stat file held for 5 s.
rm -f "$W/member" "$W/group"
mkfifo "$W/go-read"
bash -c '
    set -m
    (sleep 300 & echo $! > "$1/member"; wait 2> /dev/null; exec sleep 300) &
    echo $! > "$1/group"
    set +m
    read -r _ < "$1/go-read"
    exec strace -o /dev/null -qq -P "/proc/$(cat "$1/member")/stat" -e trace=close \
        -e inject=close:delay_enter=5000000:when=1 /usr/bin/python3 "$0" $$ "$(cat "$1/group")"
' "$end_step" "$W" &
run=$!
for _ in $(seq 300); do [ -s "$W/member" ] && break; sleep 0.1; done
member=$(cat "$W/member") group=$(cat "$W/group")
echo go > "$W/go-read"
# held_in_close: end-step's process stopped at a close.
held_in_close() {
    local f nr args
    for f in /proc/[0-9]*/syscall; do
        read -r nr _ 2> /dev/null < "$f" || continue
        [ "$nr" = 3 ] || continue
        args=$(tr '\0' ' ' < "${f%/syscall}/cmdline" 2> /dev/null) || continue
        [[ $args == "/usr/bin/python3 $end_step "* ]] && return 0
    done
    return 1
}
for _ in $(seq 300); do held_in_close && break; sleep 0.1; done
if held_in_close; then
    kill -KILL "$member"
    for _ in $(seq 100); do [ -e "/proc/$member" ] || break; sleep 0.1; done
    take "$member" sleep 300
    took_member=$TAKEN
    kill -KILL "$group"
    for _ in $(seq 100); do [ -e "/proc/$group" ] || break; sleep 0.1; done
    take "$group" setsid sleep 300
    took_group=$TAKEN
    [ "$took_member" = "$member" ] ||
        fail "read then held: the member's number $member went to $took_member, not to this test's process"
    wait "$run" || true
    kill -0 "$took_member" 2> /dev/null ||
        fail "read then held: end-step ended process $took_member, which took the number of a member that ended after its stat was read"
    kill -0 "$took_group" 2> /dev/null ||
        fail "read then held: end-step ended process $took_group, a group of another session that asked for the number of the step's group once its leader was reaped"
    { kill -KILL "$took_member" "$took_group" && wait "$took_member" "$took_group"; } 2> /dev/null || true
else
    fail "read then held: end-step never came to read the member's stat"
fi
kill -KILL "$group" "$run" 2> /dev/null || true
wait 2> /dev/null || true

# On a terminal with TOSTOP: the stand-in run is the terminal's session, its
# step a background group whose one process outlasts the first TERM.
term_out=$(/usr/bin/python3 - "$end_step" "$W" << 'EOF'
import os, pty, select, sys, time
pid, fd = pty.fork()
if pid == 0:
    os.execvp("bash", ["bash", "-c", r'''
        stty tostop
        set -m
        /usr/bin/python3 -c "import signal, time
signal.signal(signal.SIGTERM, lambda *_: signal.signal(signal.SIGTERM, signal.SIG_DFL))
open(\"$1/member-ready\", \"w\").close()
time.sleep(300)" &
        group=$!
        set +m
        for _ in $(seq 300); do [ -e "$1/member-ready" ] && break; sleep 0.1; done
        LK_END_STEP_TEST_SECONDS=1 /usr/bin/python3 "$0" $$ "$group"
        echo "end-step ended: $?"''', sys.argv[1], sys.argv[2]])
said, until = b"", time.monotonic() + 30
while b"end-step ended" not in said and time.monotonic() < until:
    if select.select([fd], [], [], 1)[0]:
        try:
            said += os.read(fd, 4096)
        except OSError:
            break
print(said.decode(errors="replace"))
EOF
)
[[ $term_out == *"still runs after 1 s"*"end-step ended: 0"* ]] ||
    fail "on a terminal with TOSTOP: end-step did not say its line and end (stopped at its write?): $term_out"

[ "$fails" -eq 0 ] || exit 1
echo "end step: numbers taken meanwhile (a member's, before and after its stat was read) and a group's number now another's are left alone; its line on a terminal with TOSTOP"
