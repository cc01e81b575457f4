# The engine's own counts, which larkmoor-engine prints on SIGUSR1 as one
# "engine counts: name=value ..." line in its log. Source it; set
# ENGINE_PID and ENGINE_LOG first.
ENGINE_REPORTS=0

# engine_counts FILE: asks the engine for its counts and appends this ask's
# answer to FILE as "e.name value" lines (to a file, not to a command
# substitution, whose subshell would lose the count of asks). An engine that died or did not answer is
# said on stderr and the ask fails: an earlier answer in the log is never
# taken for this one. Every failure is explicit, so that a caller under
# set -e learns why the run ended.
engine_counts() {
    local file=$1 seen=0
    ENGINE_REPORTS=$((ENGINE_REPORTS + 1))
    if ! kill -USR1 "$ENGINE_PID" 2>/dev/null; then
        echo "larkmoor-engine (pid $ENGINE_PID) died: no counts for this phase" >&2
        return 1
    fi
    for _ in $(seq 100); do
        seen=$(grep -c '^engine counts:' "$ENGINE_LOG" || true)
        [ "$seen" -ge "$ENGINE_REPORTS" ] && break
        sleep 0.05
    done
    if [ "$seen" -lt "$ENGINE_REPORTS" ]; then
        if kill -0 "$ENGINE_PID" 2>/dev/null; then
            echo "larkmoor-engine (pid $ENGINE_PID) did not answer for its counts within 5 s" >&2
        else
            echo "larkmoor-engine (pid $ENGINE_PID) died: no counts for this phase" >&2
        fi
        return 1
    fi
    grep '^engine counts:' "$ENGINE_LOG" | sed -n "${ENGINE_REPORTS}p" | tr ' ' '\n' |
        awk -F= 'NF == 2 { print "e." $1, $2 }' >> "$file"
}
