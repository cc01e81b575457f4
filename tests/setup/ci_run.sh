#!/usr/bin/env bash
# .ci/run [SCRIPT] sees what a run leaves, whatever the process that left it
# says of itself, and ends only once its running step has put back what it
# changed. Each case runs .ci/run in a throw-away tree whose steps are
# stand-ins: `make test` leaves one thing (an orphan started through
# `env -i setsid`, a named network namespace, a policy rule of either
# family, a /tmp folder), and the run must fail naming it; a run whose
# stand-in leaves another program's kind of /tmp entry passes; a run
# started with signals ignored gives its steps every signal at its default.
# INT, HUP, TERM and QUIT to the run's process alone while `make test`'s
# recipe waits, having left a child: the run ends with the signal's status
# without waiting out its 60 s (every process of the step heard TERM), and
# nothing of its steps is left running. The same for INT that comes while
# the run makes the first step's process group, before it has noted the
# step's number (strace brings it there), and for INT to a run without
# python3 whose first step ignores TERM (ended 60 s later). Then the run,
# with the real sudo step (its tests a stand-in that takes 10 s to end),
# is killed by TERM and by INT to its process group mid-step: at the moment
# .ci/run is gone, the step's user and sudo rule are gone too.
#
# All of it in a mount and network namespace of its own: /etc and /var/log
# are throw-away overlays, /run and /tmp are empty (tests/setup/lib/world.sh),
# so nothing another test does on the machine meanwhile shows in the run's
# check, and nothing the cases leave outlives the namespace but the orphan,
# which this script ends. Needs root.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root: the cases run in namespaces of their own" >&2; exit 1; }
user=lk-ci-sudoer

if [ -z "${LK_CI_RUN_WORLD:-}" ]; then
    here=$(cd "$(dirname "$0")" && pwd)
    script=$(realpath "${1:-$here/../../.ci/run}")
    sudo_step=$(realpath "$here/../../.ci/tests-through-sudo")
    w=$(mktemp -d /tmp/lk-ci-run.XXXXXX)
    trap 'if [ -s "$w/orphan.pid" ]; then kill -KILL "$(cat "$w/orphan.pid")" 2>/dev/null || true; fi; rm -rf "$w"' EXIT
    # What runs in the world, in this test's folder: the tree (and this
    # script with it) may be under the /tmp the world hides.
    mkdir "$w/bin"
    cp "$0" "$here/lib/world.sh" "$here/../e2e/lib/pid_gone.py" "$here/../e2e/lib/number_reuse.sh" "$w/bin/"
    cp "$script" "$w/bin/run"
    cp "$(dirname "$script")/end-step" "$w/bin/end-step"
    cp "$sudo_step" "$w/bin/tests-through-sudo"
    status=0
    LK_CI_RUN_WORLD=1 W=$w unshare -m -n --propagation private bash "$w/bin/${0##*/}" || status=$?
    exit "$status"
fi

# shellcheck source=lib/world.sh
. "$W/bin/world.sh"
throwaway_world "$W"
# /tmp empty but for this test's folder, at its own path.
exec {wfd}<"$W"
mount -t tmpfs -o mode=1777 tmpfs /tmp
mkdir -p "$W"
mount --no-canonicalize --bind "/proc/self/fd/$wfd" "$W"
exec {wfd}<&-
# What another test may write on the machine meanwhile.
for d in /etc/unbound /var/lib/larkmoor; do [ ! -d "$d" ] || mount -t tmpfs tmpfs "$d"; done
mkdir -p "$W/home"
export HOME=$W/home
ip link set lo up

tree=$W/tree
mkdir -p "$tree/.ci" "$tree/build"
install -m 755 "$W/bin/run" "$tree/.ci/run"
install -m 755 "$W/bin/end-step" "$tree/.ci/end-step"
for s in install-packages check-programs format-check tests-under-root tests-through-sudo; do
    printf '#!/bin/sh\necho "stand-in %s"\n' "$s" > "$tree/.ci/$s"
    chmod 755 "$tree/.ci/$s"
done
printf 'test:\n\t@bash %s/leaves.sh\nfuzz:\n\t@true\n' "$W" > "$tree/Makefile"
chmod 755 "$W"

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# leaves NAME STATUS LINE CODE: .ci/run whose `make test` runs CODE ends
# with STATUS (0, or 1 with a line of its output matching the regular
# expression LINE).
leaves() {
    local name=$1 want=$2 line=$3 status=0
    printf '%s\n' "$4" > "$W/leaves.sh"
    (cd "$tree" && timeout 300 bash .ci/run) > "$W/$name.out" 2>&1 || status=$?
    if [ "$want" = 0 ]; then
        [ "$status" = 0 ] || fail "$name: the run ended with $status: $(cat "$W/$name.out")"
    elif [ "$status" != 1 ]; then
        fail "$name: the run ended with $status, not 1: $(cat "$W/$name.out")"
    elif ! grep -qE -- "$line" "$W/$name.out"; then
        fail "$name: the run failed without naming it ($line): $(cat "$W/$name.out")"
    fi
}

leaves orphan 1 '^> process left running: [0-9]+ /usr/bin/sleep sleep 7777$' \
    "env -i setsid sh -c 'echo \$\$ > $W/orphan.pid; exec sleep 7777' < /dev/null > /dev/null 2>&1 &"
[ ! -s "$W/orphan.pid" ] || kill -KILL "$(cat "$W/orphan.pid")" 2>/dev/null || true
leaves netns 1 '^> netns lk-ci-left$' 'ip netns add lk-ci-left'
ip netns del lk-ci-left
leaves rule 1 '^> rule .*from 192\.0\.2\.77 lookup 77' 'ip rule add from 192.0.2.77 lookup 77'
ip rule del from 192.0.2.77 lookup 77
leaves rule6 1 '^> rule6 .*from 2001:db8::77 lookup 77' 'ip -6 rule add from 2001:db8::77 lookup 77'
ip -6 rule del from 2001:db8::77 lookup 77
leaves mktemp-folder 1 '^> tmp /tmp/tmp\.' 'mktemp -d > /dev/null'
rm -rf /tmp/tmp.*
leaves xvfb-run-folder 1 '^> tmp /tmp/xvfb-run\.' 'mkdir /tmp/xvfb-run.Ab12Cd'
rm -rf /tmp/xvfb-run.*
leaves another-programs-entry 0 '' 'mkdir /tmp/another-program.d'
rm -rf /tmp/another-program.d

# step_left NAME: the processes that bear the row's mark (NAME and this
# test's number) in their environment
# (everything the run started, its stand-in steps', their children), as
# "PID ARGS" lines.
step_left() {
    grep -lsxzF "LK_CI_ROW=$1.$$" /proc/[0-9]*/environ | cut -d/ -f3 | while read -r p; do
        [ "$(cut -d' ' -f3 "/proc/$p/stat" 2>/dev/null)" != Z ] && echo "$p $(tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null)"
    done || true
}
# ended NAME SIGNAL STATUS PID [SECONDS]: the run PID, sent SIGNAL (to its
# own process alone, as a runner or a person's `kill` sends it), ends within
# SECONDS (70) with STATUS and leaves nothing of its steps running.
ended() {
    local name=$1 sig=$2 want=$3 pid=$4 bound=${5:-70} status=0 left
    if ! /usr/bin/python3 "$W/bin/pid_gone.py" "$pid" "$bound"; then
        fail "$name: .ci/run still runs $bound s after SIG$sig"
        kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" || status=$?
    left=$(step_left "$name")
    [ -z "$left" ] || fail "$name: what the step started still runs after .ci/run ended: $left; the run said: $(cat "$W/$name.out")"
    [ "$status" = "$want" ] || fail "$name: .ci/run ended with $status, not $want: $(cat "$W/$name.out")"
    step_left "$name" | cut -d' ' -f1 | xargs -r kill -KILL 2>/dev/null || true
}
# written FILE PID: FILE is there (not empty) while the run PID still runs;
# a loaded machine may take minutes to get a run's stand-ins that far.
written() {
    for _ in $(seq 3000); do
        [ -s "$1" ] && return 0
        kill -0 "$2" 2>/dev/null || break
        sleep 0.1
    done
    [ -s "$1" ]
}

# Every step (the packages' one before the run's exec through python3, the
# programs' check after it) with no signal ignored, though the run was
# started with some ignored. Signals 32 and 33 are the C library's own: a
# program cannot set them, and a recipe that make starts (posix_spawn) has
# them ignored whatever the run does, so they are passed by.
: > "$W/leaves.sh"
for s in install-packages check-programs; do
    printf '#!/bin/sh\nsed -n "s/^SigIgn:\t*//p" /proc/self/status > %s/ignored.%s\n' "$W" "$s" > "$tree/.ci/$s"
done
# The run's own shell too, once through python3: the step's parent.
# shellcheck disable=SC2016 # the stand-in's own $PPID
printf 'sed -n "s/^SigIgn:\t*//p" /proc/$PPID/status > %s/ignored.run\n' "$W" >> "$tree/.ci/check-programs"
(cd "$tree" && timeout 300 env --ignore-signal=PIPE,XFSZ,HUP bash .ci/run) > "$W/dispositions.out" 2>&1 ||
    fail "dispositions: the run failed: $(cat "$W/dispositions.out")"
for s in install-packages check-programs; do
    ignored=$(cat "$W/ignored.$s" 2>/dev/null || true)
    [ -n "$ignored" ] && (((16#$ignored & ~16#180000000) == 0)) ||
        fail "dispositions: the $s step started with signals ignored (SigIgn $(cat "$W/ignored.$s" 2>/dev/null))"
    printf '#!/bin/sh\necho "stand-in %s"\n' "$s" > "$tree/.ci/$s"
done
# SIGPIPE and SIGXFSZ, which python3 ignores and an exec keeps: the run's own
# pipelines must not run with them ignored either.
ignored=$(cat "$W/ignored.run" 2>/dev/null || true)
[ -n "$ignored" ] && (((16#$ignored & 16#1001000) == 0)) ||
    fail "dispositions: the run's own shell runs with SIGPIPE or SIGXFSZ ignored (SigIgn ${ignored:-unknown})"

# During `make test`, whose recipe leaves a child and waits in another.
printf '%s\n' "sleep 600 & echo \$! > $W/child.pid; sleep 600" > "$W/leaves.sh"
for row in ${LK_ROWS:-INT:130 HUP:129 TERM:143 QUIT:131}; do
    sig=${row%:*} name=alone-${row%:*}
    rm -f "$W/child.pid"
    (cd "$tree" && exec env --default-signal=INT,QUIT LK_CI_ROW="$name.$$" bash .ci/run) > "$W/$name.out" 2>&1 &
    pid=$!
    if ! written "$W/child.pid" "$pid"; then
        fail "$name: the stand-in tests never ran: $(cat "$W/$name.out")"
        kill -KILL "$pid" 2>/dev/null || true
        continue
    fi
    kill "-$sig" "$pid"
    ended "$name" "$sig" "${row#*:}" "$pid"
    # Every process of the group hears TERM at once: none waits out the 60 s.
    ! grep -q 'still runs after 60 s' "$W/$name.out" ||
        fail "$name: the run waited out its 60 s for a step whose processes all end on TERM: $(cat "$W/$name.out")"
done

# At the moment a step starts: INT comes while the run makes the first
# step's process group (strace injects it at that setpgid), before the run
# has noted the step's number. The step runs on until ended.
: > "$W/leaves.sh"
printf '#!/bin/sh\nexec sleep 600\n' > "$tree/.ci/install-packages"
(cd "$tree" && exec env --default-signal=INT,QUIT LK_CI_ROW="at-start.$$" strace -o /dev/null -qq \
    -e trace=setpgid -e inject=setpgid:signal=INT:when=1 bash .ci/run) > "$W/at-start.out" 2>&1 &
ended at-start INT 130 $!

# Before python3 is there (hidden from this run), a first step that ignores
# TERM: ended 60 s after INT, not waited for.
printf '#!/bin/sh\ntrap "" TERM\necho started > %s/no-python.started\nexec sleep 600\n' "$W" > "$tree/.ci/install-packages"
rm -f "$W/no-python.started"
(cd "$tree" && exec env --default-signal=INT,QUIT LK_CI_ROW="no-python.$$" unshare -m sh -c \
    'mount --bind /dev/null /usr/bin/python3 && exec bash .ci/run') > "$W/no-python.out" 2>&1 &
pid=$!
if written "$W/no-python.started" "$pid"; then
    kill -INT "$pid"
    ended no-python INT 130 "$pid" 90
else
    fail "no-python: the first step never ran: $(cat "$W/no-python.out")"
    kill -KILL "$pid" 2>/dev/null || true
fi
printf '#!/bin/sh\necho "stand-in install-packages"\n' > "$tree/.ci/install-packages"

# Once the run has reaped its step, before it forgets the step's number
# (held there: LK_CI_TEST_HOLD_REAPED), that number goes to another session's
# process group and INT comes: the run ends with 130, naming no step to end,
# and that group runs on. Before python3 is there the run ends a step's
# group by its number alone. In a pid namespace of its own, where the
# numbers are this test's to hand on.
printf '#!/bin/sh\necho $$ > %s/reaped.step\n' "$W" > "$tree/.ci/install-packages"
rm -f "$W/reaped.step"
# shellcheck disable=SC2016 # the namespace's own script
reaped=$(unshare --pid --fork --mount-proc bash -c '
    . "$1/bin/number_reuse.sh"
    mount --bind /dev/null /usr/bin/python3
    (cd "$2" && exec env --default-signal=INT,QUIT LK_CI_TEST_HOLD_REAPED=5 bash .ci/run) > "$1/reaped.out" 2>&1 &
    run=$!
    for _ in $(seq 300); do [ -s "$1/reaped.step" ] && break; sleep 0.1; done
    step=$(cat "$1/reaped.step" 2> /dev/null) || { echo "no step"; exit; }
    for _ in $(seq 30); do [ -e "/proc/$step" ] || break; sleep 0.1; done
    take "$step" setsid sleep 300 > /dev/null 2>&1
    kill -INT "$run"
    status=0
    wait "$run" || status=$?
    alive=gone
    ! kill -0 "$TAKEN" 2> /dev/null || alive=alive
    echo "$status $step $TAKEN $alive"' reaped "$W" "$tree")
read -r status step took alive <<< "$reaped"
if [ "$status" = "no" ]; then
    fail "reaped: the first step never ran: $(cat "$W/reaped.out")"
else
    [ "$took" = "$step" ] || fail "reaped: the step's number $step went to $took, not to this test's process"
    [ "$status" = 130 ] || fail "reaped: .ci/run ended with $status, not 130: $(cat "$W/reaped.out")"
    [ "$alive" = alive ] ||
        fail "reaped: .ci/run ended process $took, whose group took the number of its step once reaped: $(cat "$W/reaped.out")"
    ! grep -q 'ending the running step' "$W/reaped.out" ||
        fail "reaped: .ci/run said it ends a step that had ended: $(cat "$W/reaped.out")"
fi
printf '#!/bin/sh\necho "stand-in install-packages"\n' > "$tree/.ci/install-packages"

# killed SIGNAL STATUS: the run with the real sudo step, whose stand-in
# tests ignore TERM (the step ends them after 10 s), sent SIGNAL to its
# process group once they run, as a runner ends a job.
install -m 755 "$W/bin/tests-through-sudo" "$tree/.ci/tests-through-sudo"
: > "$W/leaves.sh"
killed() {
    local sig=$1 want=$2 pid status=0 _
    rm -f "$W/standin.pid"
    set -m
    (cd "$tree" && LK_SUDO_STEP_COMMAND="trap '' TERM; echo \$\$ > $W/standin.pid; exec sleep 120" \
        exec env --default-signal=INT,QUIT bash .ci/run) > "$W/killed-$sig.out" 2>&1 &
    pid=$!
    set +m
    if ! written "$W/standin.pid" "$pid"; then
        fail "$sig: the sudo step's stand-in never ran: $(cat "$W/killed-$sig.out")"
        kill -KILL -- "-$pid" 2>/dev/null || true
        return
    fi
    kill "-$sig" -- "-$pid"
    for _ in $(seq 900); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$pid" 2>/dev/null && fail "$sig: .ci/run still runs 90 s after the signal"
    # The moment .ci/run is gone.
    getent passwd "$user" > /dev/null &&
        fail "$sig: the step's user $user is there when .ci/run is gone; the run said: $(cat "$W/killed-$sig.out")"
    [ ! -e "/etc/sudoers.d/$user" ] || fail "$sig: the step's sudo rule is there when .ci/run is gone"
    wait "$pid" || status=$?
    [ "$status" = "$want" ] || fail "$sig: .ci/run ended with $status, not $want: $(cat "$W/killed-$sig.out")"
    # What a run ended too early left ends by itself: wait for it, so the
    # next case starts from a clean world.
    for _ in $(seq 300); do getent passwd "$user" > /dev/null || [ -e "/etc/sudoers.d/$user" ] || break; sleep 0.1; done
}
killed TERM 143
killed INT 130

[ "$fails" -eq 0 ] || exit 1
echo "ci run: an orphan, a namespace, rules of both families and /tmp folders fail the run by name; a signal to it alone ends its step; killed, it waits for its step"
