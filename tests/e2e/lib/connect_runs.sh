# larkmoor-connect in the client, each run in a mount namespace of its own
# where /etc/resolv.conf is the test's $WORK/resolv.conf. Needs CNS, WORK,
# CONNECT (the tool), FOLDER (its program folder), PIDS and fail
# (tunnel.sh); the runs write their resolver set-up to $WORK/unbound-conf.

# cm COMMAND...: COMMAND in the client, with the test's resolver file.
cm() {
    ip netns exec "$CNS" unshare -m --propagation private \
        bash -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$WORK/resolv.conf" "$@"
}

# start_connect NAME [PREFIX...] -- ARGS...: the tool with ARGS (behind the
# prefix command) until "Connected!", its standard input $CONNECT_INPUT
# (none when unset), its output in $WORK/NAME.log (RUN_LOG), its pid RUN_PID.
start_connect() {
    RUN_LOG=$WORK/$1.log
    shift
    local prefix=()
    while [ "$1" != -- ]; do prefix+=("$1"); shift; done
    shift
    # Not through cm: a function in the background would be a shell of its
    # own, and RUN_PID must be the tool.
    ip netns exec "$CNS" unshare -m --propagation private \
        bash -c 'mount --bind "$0" /etc/resolv.conf && exec "$@"' "$WORK/resolv.conf" \
        "${prefix[@]}" "$CONNECT" --folder "$FOLDER" --conf-dir "$WORK/unbound-conf" "$@" \
        < "${CONNECT_INPUT:-/dev/null}" > "$RUN_LOG" 2>&1 &
    RUN_PID=$!
    PIDS+=("$RUN_PID")
    for _ in $(seq 300); do
        grep -q '^status: Connected!$' "$RUN_LOG" && return 0
        if ! kill -0 "$RUN_PID" 2>/dev/null; then
            cat "$RUN_LOG" >&2
            ended_how "$RUN_PID"
            fail "$(basename "$RUN_LOG"): no connect (it $ENDED_HOW)"
        fi
        sleep 0.1
    done
    cat "$RUN_LOG" >&2
    fail "$(basename "$RUN_LOG"): no verdict"
}

# ended_how PID: how the script's child PID, which has ended, ended (its
# status, or the signal that ended it), in ENDED_HOW. Not in a subshell: the
# status is the script's to take.
ended_how() {
    local rc=0
    wait "$1" || rc=$?
    ENDED_HOW="ended with status $rc"
    if [ "$rc" -gt 128 ] && kill -l "$rc" >/dev/null 2>&1; then ENDED_HOW="was ended by SIG$(kill -l "$rc")"; fi
}

# stop_connect: SIGTERM ends the run with status 0 and "Disconnected!".
stop_connect() {
    kill -TERM "$RUN_PID"
    reaped "$RUN_PID" 10 "$(basename "$RUN_LOG" .log) after SIGTERM"
    local rc=$REAPED
    [ "$rc" = 0 ] || { cat "$RUN_LOG" >&2; fail "$(basename "$RUN_LOG"): exit status $rc"; }
    grep -q '^status: Disconnected!$' "$RUN_LOG" || fail "$(basename "$RUN_LOG"): no Disconnected!"
}
