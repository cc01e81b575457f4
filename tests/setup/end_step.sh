#!/usr/bin/env bash
# .ci/end-step [SCRIPT] signals no process that is not its step's, whatever
# number .ci/run hands it and whenever a number changes hands. In a pid
# namespace of its own, where ns_last_pid gives a chosen number to a process
# of this test's, and a stand-in run (a shell whose child end-step is):
# - a member of the step's group ends while end-step signals the group (held
#   at its first signal by strace), and another process takes its number:
#   the other runs on;
# - the group is gone and its number is another's group, in another session
#   or in the run's own: that group's process runs on.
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

[ "$fails" -eq 0 ] || exit 1
echo "end step: a member's number taken meanwhile and a group's number now another's are left alone"
