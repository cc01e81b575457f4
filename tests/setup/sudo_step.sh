#!/usr/bin/env bash
# .ci/tests-through-sudo [SCRIPT] puts the machine back on every way out: a
# run ended by TERM or INT while its tests run leaves no user, no sudo rule,
# no process of its tests, and the tree its owner's; a run killed outright
# (KILL) leaves them, and the next run removes them first and passes. The
# tree is given back once on TERM and on INT (chown counted), and the lock's
# folder goes with the run. The lock holder's answer split across the
# step's first read (one second) is read whole. Two runs at once: the
# second waits for the first, both pass, and the lock's folder goes with
# the last.
# Each case runs in a mount namespace of its own where /etc and /var/log are
# throw-away overlays and /run is empty (the user, its rule and sudo's
# records land there), on a throw-away tree owned by a made-up owner, with
# a stand-in for the tests (LK_SUDO_STEP_COMMAND). Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$(realpath "${1:-$here/../../.ci/tests-through-sudo}")
[ "$(id -u)" -eq 0 ] || { echo "needs root: each case runs in a mount namespace of its own" >&2; exit 1; }
user=lk-ci-sudoer

# shellcheck source=lib/world.sh
. "$here/lib/world.sh"
# One namespace for every case: a case's leftovers are the next one's world.
[ -n "${LK_IN_WORLD:-}" ] || in_own_world lk-sudo-step "$0" "$script"
throwaway_world "$W"
getent passwd "$user" >/dev/null && { echo "FAIL: $user exists before the first case" >&2; exit 1; }

tree=$W/tree
mkdir -p "$tree/.ci" "$tree/build/sub"
install -m 755 "$script" "$tree/.ci/tests-through-sudo"
touch "$tree/build/sub/file"
chown -R 4242:4343 "$tree"
chmod 755 "$W"

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# nothing_left CASE: no user, no rule, no stand-in, the tree 4242:4343.
nothing_left() {
    getent passwd "$user" >/dev/null && fail "$1: the user $user is left"
    [ ! -e "/etc/sudoers.d/$user" ] || fail "$1: its sudo rule is left"
    local others
    others=$(find "$tree" \! \( -uid 4242 -gid 4343 \) | sed -n 1,3p)
    [ -z "$others" ] || fail "$1: the tree's owner is not given back: $others"
    if [ -s "$W/standin.pid" ] && kill -0 "$(cat "$W/standin.pid")" 2>/dev/null; then
        fail "$1: the stand-in tests still run"
        kill -KILL "$(cat "$W/standin.pid")"
    fi
    rm -f "$W/standin.pid"
}

# killed SIGNAL: the step with a stand-in that runs until it is ended, sent
# SIGNAL once the stand-in runs.
killed() {
    local sig=$1 pid status=0
    rm -f "$W/standin.pid"
    # A background command of a script ignores INT: the step gets the default.
    LK_SUDO_STEP_COMMAND="echo \$\$ > $W/standin.pid; exec sleep 120" \
        env --default-signal=INT,TERM "$tree/.ci/tests-through-sudo" 2>"$W/step-$sig.err" &
    pid=$!
    for _ in $(seq 300); do { [ -s "$W/standin.pid" ] || ! kill -0 "$pid" 2>/dev/null; } && break; sleep 0.1; done
    [ -s "$W/standin.pid" ] || { fail "$sig: the stand-in never ran: $(cat "$W/step-$sig.err")"; return; }
    [ "$(stat -c %U "$tree/build/sub/file")" = "$user" ] || fail "$sig: the tree was not lent to $user"
    kill "-$sig" "$pid"
    if ! /usr/bin/python3 "$(dirname "$0")/../e2e/lib/pid_gone.py" "$pid" 60; then
        kill -KILL "$pid"
        echo "still running 60 s after SIG$sig"
    fi
    { wait "$pid"; } 2>/dev/null || status=$?
    echo "$status"
}

# The step's chown, counted: "-R OWNER ." once a put-back.
mkdir "$W/counted"
printf '#!/bin/sh\necho "$*" >> "%s/chown.log"\nexec /bin/chown "$@"\n' "$W" > "$W/counted/chown"
chmod 755 "$W/counted/chown"
for sig in TERM INT; do
    : > "$W/chown.log"
    status=$(PATH=$W/counted:$PATH killed "$sig")
    case "$sig:$status" in TERM:143 | INT:130) ;; *) fail "$sig: the step ended with $status" ;; esac
    nothing_left "$sig"
    backs=$(grep -cx -- '-R 4242:4343 .' "$W/chown.log" || true)
    [ "$backs" = 1 ] || fail "$sig: the tree was given back $backs times, not once"
    [ ! -e /run/larkmoor-ci ] || fail "$sig: the lock's folder /run/larkmoor-ci is left"
done

# KILL: nothing can put back; the next run does, and passes.
killed KILL >/dev/null
getent passwd "$user" >/dev/null || fail "KILL: no user left to remove (the case shows nothing)"
status=0
LK_SUDO_STEP_COMMAND='[ "$(id -u)" = 0 ] && [ -z "${SUDO_USER:-}" ]' "$tree/.ci/tests-through-sudo" \
    2>"$W/after-kill.err" || status=$?
[ "$status" = 0 ] || fail "the run after a killed one ended with $status: $(cat "$W/after-kill.err")"
grep -q "removing the $user a run before left" "$W/after-kill.err" || fail "the run after a killed one said: $(cat "$W/after-kill.err")"
nothing_left "after KILL"

# The stand-in's status is the step's.
status=0
LK_SUDO_STEP_COMMAND='exit 3' "$tree/.ci/tests-through-sudo" 2>/dev/null || status=$?
[ "$status" = 3 ] || fail "a failing run ended with $status"
nothing_left "failing run"

# The lock holder's answer split across the step's one-second read: a
# stand-in sh on PATH passes the first two bytes of the holder's output,
# the rest 2 s later. The step takes the lock all the same and runs.
mkdir "$W/split"
cat > "$W/split/sh" << 'EOF'
#!/bin/bash
if [ "${3:-}" = take-lock ]; then
    { dd bs=2 count=1 2> /dev/null; sleep 2; exec cat; } < <(exec /bin/sh "$@")
fi
exec /bin/sh "$@"
EOF
chmod 755 "$W/split/sh"
status=0
PATH=$W/split:$PATH LK_SUDO_STEP_COMMAND=true "$tree/.ci/tests-through-sudo" 2> "$W/split.err" || status=$?
[ "$status" = 0 ] || fail "a lock answer split across the first read: the step ended with $status: $(cat "$W/split.err")"
nothing_left "split answer"

# Two runs at once, each with a tree of its own: the second waits for the
# first, whose tests run whole; both pass and put everything back.
tree2=$W/tree2
cp -a "$tree" "$tree2"
rm -f "$W/first.started" "$W/first.whole" "$W/second.waits"
status1=0 status2=0
# The first's tests last until the second says it waits (30 s at most).
LK_SUDO_STEP_COMMAND="touch $W/first.started; for i in \$(seq 300); do [ -e $W/second.waits ] && break; sleep 0.1; done; touch $W/first.whole" \
    "$tree/.ci/tests-through-sudo" 2>"$W/first.err" &
first=$!
for _ in $(seq 300); do { [ -e "$W/first.started" ] || ! kill -0 "$first" 2>/dev/null; } && break; sleep 0.1; done
[ -e "$W/first.started" ] || fail "two at once: the first run's tests never started: $(cat "$W/first.err")"
LK_SUDO_STEP_COMMAND='[ "$(id -u)" = 0 ]' "$tree2/.ci/tests-through-sudo" 2>"$W/second.err" &
second=$!
for _ in $(seq 300); do
    { grep -q "another run's sudo step holds this machine" "$W/second.err" || ! kill -0 "$second" 2>/dev/null; } && break
    sleep 0.1
done
grep -q "another run's sudo step holds this machine" "$W/second.err" ||
    fail "two at once: the second run did not say it waits: $(cat "$W/second.err")"
touch "$W/second.waits"
wait "$second" || status2=$?
wait "$first" || status1=$?
[ "$status1" = 0 ] || fail "two at once: the first run ended with $status1: $(cat "$W/first.err")"
[ -e "$W/first.whole" ] || fail "two at once: the first run's tests did not run whole"
[ "$status2" = 0 ] || fail "two at once: the second run ended with $status2: $(cat "$W/second.err")"
nothing_left "two at once"
[ ! -e /run/larkmoor-ci ] || fail "two at once: the lock's folder /run/larkmoor-ci is left"
others=$(find "$tree2" \! \( -uid 4242 -gid 4343 \) | sed -n 1,3p)
[ -z "$others" ] || fail "two at once: the second tree's owner is not given back: $others"

[ "$fails" -eq 0 ] || exit 1
echo "sudo step: put back after TERM, INT, KILL and a failure; two at once one after the other"
