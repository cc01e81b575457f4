# Another program's table of our name, laid with nf_tables' owner flag and
# held by its nft (interactive, fed through a fifo) until released: no table
# of ours can be laid while it is there, so a connect's routes alone refuse
# IPv6. Needs CNS, WORK, PIDS, fail and cx of the caller.

# their_table_hold FAMILY NAME: lays it, and waits until the kernel shows it.
their_table_hold() {
    rm -f "$WORK/theirs.in"
    mkfifo "$WORK/theirs.in"
    # A session of its own, ended whole at the release: the nft found on PATH
    # may be a script around the real one, which a signal to the script
    # alone would leave holding the table.
    ip netns exec "$CNS" setsid nft -i < "$WORK/theirs.in" > "$WORK/theirs.log" 2>&1 &
    THEIRS=$!
    PIDS+=("$THEIRS")
    exec 7> "$WORK/theirs.in"
    echo "add table $* { flags owner ; }" >&7
    # Under a loaded machine nft's start can take seconds.
    local seen
    for _ in $(seq 200); do
        seen=$(cx nft list table "$@" 2> /dev/null || true)
        case "$seen" in *"flags owner"*) return 0 ;; esac
        kill -0 "$THEIRS" 2> /dev/null || break
        sleep 0.1
    done
    cx nft list table "$@" > "$WORK/theirs-seen.log" 2>&1 || true
    fail "another program's owned table is not there ($(kill -0 "$THEIRS" 2> /dev/null && echo "nft runs" || echo "nft ended"))"
}

# their_table_release: its nft ends, which closes its socket, and the kernel
# removes its table with it (a connect started meanwhile holds the pipe's
# other end too, from its start, so nft sees no end of its input).
their_table_release() {
    kill -- -"$THEIRS"
    wait "$THEIRS" || true
    exec 7>&-
    # Its socket closes at its exit, before the kernel lets the group go.
    for _ in $(seq 50); do
        kill -0 -- -"$THEIRS" 2> /dev/null || return 0
        sleep 0.1
    done
    fail "another program's nft (process group $THEIRS) outlived its release"
}
