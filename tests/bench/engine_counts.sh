#!/bin/bash
# The benchmark's reading of the engine's counts: a fresh answer each time,
# and an engine that died or never answered is said, never taken for the
# counts of an earlier answer. A stand-in engine answers SIGUSR1 as
# larkmoor-engine does, with one counts line in its log.
set -euo pipefail
SRC=${LARKMOOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
WORK=$(mktemp -d /tmp/lk-engine-counts-XXXXXX)
STANDIN=
trap '[ -n "$STANDIN" ] && kill "$STANDIN" 2>/dev/null; rm -rf "$WORK"' EXIT
failures=0
checks=0
check() { # NAME COMMAND...
    local name=$1
    shift
    checks=$((checks + 1))
    if "$@"; then echo "ok: $name"; else echo "FAIL: $name" >&2; failures=$((failures + 1)); fi
}

# standin LOG ANSWERS: a process that appends "engine counts: reports=N"
# to LOG on each SIGUSR1 when ANSWERS is 1, and ignores the signal else.
standin() {
    local log=$1 answers=$2
    : > "$log"
    bash -c 'n=0
        if [ "$2" = 1 ]; then trap '\''n=$((n + 1)); echo "engine counts: reports=$n x=7" >> "$1"'\'' USR1
        else trap "" USR1; fi
        while :; do sleep 0.05; done' standin "$log" "$answers" &
    STANDIN=$!
    sleep 0.2
}

# reading ENGINE_PID ENGINE_LOG ASKS: a benchmark's shell (set -e) that
# asks ASKS times; prints what the last ask gave, and its own exit status.
reading() {
    local pid=$1 log=$2 asks=$3
    set +e
    bash -c 'set -euo pipefail
        . "$1/bench/lib/engine_counts.sh"
        ENGINE_PID=$2 ENGINE_LOG=$3
        for i in $(seq "$4"); do : > "$5"; engine_counts "$5" || exit 3; done
        cat "$5"' reading "$SRC" "$pid" "$log" "$asks" "$WORK/counts" > "$WORK/out" 2> "$WORK/err"
    echo "status=$?" >> "$WORK/out"
    set -e
}

# An engine that answers: each ask gets its own answer.
standin "$WORK/a.log" 1
reading "$STANDIN" "$WORK/a.log" 2
check "the second ask reads the second answer" grep -qx 'e.reports 2' "$WORK/out"
check "an answered ask succeeds" grep -qx 'status=0' "$WORK/out"
kill "$STANDIN"

# An engine that no longer answers, with an earlier answer in its log.
standin "$WORK/b.log" 0
echo "engine counts: reports=1 x=7" >> "$WORK/b.log"
reading "$STANDIN" "$WORK/b.log" 2
check "no answer gives no earlier counts" bash -c "! grep -q '^e\.' '$WORK/out'"
check "no answer fails the ask" bash -c "! grep -qx 'status=0' '$WORK/out'"
check "no answer is said" grep -q 'did not answer' "$WORK/err"
kill "$STANDIN"

# An engine that died.
standin "$WORK/c.log" 1
kill -9 "$STANDIN"
wait "$STANDIN" 2>/dev/null || true
echo "engine counts: reports=1 x=7" >> "$WORK/c.log"
reading "$STANDIN" "$WORK/c.log" 1
check "a dead engine gives no counts" bash -c "! grep -q '^e\.' '$WORK/out'"
check "a dead engine fails the ask" bash -c "! grep -qx 'status=0' '$WORK/out'"
check "a dead engine is said" grep -q 'died' "$WORK/err"
STANDIN=

echo "$((checks - failures)) passed, $failures failed"
[ "$failures" = 0 ]
