# The one exit trap of an end-to-end script: whatever the script started
# ends with it, on a failure, an interrupt or a TERM as on success. Sourced
# once (the other helpers source it); the script registers what it starts:
#   on_exit COMMAND...   a command run at the end, the last registered first
#   end_netns NAME...    a network namespace deleted at the end
#   end_dir PATH...      a folder removed at the end
# Every process the script started that still runs (below it, or bearing its
# mark once its parent died first) is ended too (TERM, then KILL after a
# while), and so is every X server that own_xvfb.sh started for it,
# with the lock file and socket it leaves in /tmp when it cannot end itself:
# an X server orphaned by a killed xvfb-run used to outlive its test.
if [ -z "${E2E_CLEANUP_LOADED:-}" ]; then
    E2E_CLEANUP_LOADED=1
    E2E_ON_EXIT=()
    # own_xvfb.sh appends "PID DISPLAY FOLDER" for each X server it starts
    # (FOLDER: its cookie's).
    E2E_X_SERVERS=$(mktemp /tmp/lk-xservers.XXXXXX)
    # Every process started below carries this mark, and keeps it when
    # its parent dies first (a killed timeout(1) or xvfb-run).
    E2E_RUN=$$.$RANDOM$RANDOM
    export E2E_X_SERVERS E2E_RUN

    E2E_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

    on_exit() { E2E_ON_EXIT+=("$*"); }

    # reaped PID SECONDS WHAT: the script's child PID ended within SECONDS
    # and is reaped, its status in REAPED; otherwise the script fails naming
    # WHAT it waited for (the exit trap ends the child). A bare `wait` on a
    # child that does not end holds the script until ctest's own time-out.
    reaped() {
        REAPED=0
        /usr/bin/python3 "$E2E_LIB/pid_gone.py" "$1" "$2" ||
            { echo "FAIL: $3: still running $2 s later" >&2; exit 1; }
        wait "$1" || REAPED=$?
    }
    # e2e_root_mounted: a script that makes network namespaces fails at once,
    # saying why, where / is not a mount point (a plain chroot): `ip netns
    # exec` and the scripts' own mount namespaces begin with `mount
    # --make-rslave /` or its like, which fails there.
    e2e_root_mounted() {
        awk '$5 == "/" { found = 1 } END { exit !found }' /proc/self/mountinfo && return 0
        echo "FAIL: / is not a mount point here (a plain chroot?): network and mount namespaces need it (mount --make-rslave /)" >&2
        exit 1
    }
    end_netns() {
        local ns
        e2e_root_mounted
        for ns in "$@"; do on_exit "ip netns del $(printf '%q' "$ns") 2>/dev/null"; done
    }
    end_dir() {
        local d
        for d in "$@"; do on_exit "rm -rf $(printf '%q' "$d")"; done
    }

    # e2e_ours: "PID:START" (START: the process's start time, in clock
    # ticks after boot) for every process below this script and every one
    # that bears its mark, this script aside. The listing's own pipeline
    # (which bears the mark too) has ended when it is read, so only what
    # still runs is listed.
    e2e_ours() {
        local p q=$BASHPID skip=" $$ "
        # The subshells this listing runs in (a $(e2e_ours)), up to the script.
        while [ "$q" != $$ ] && e2e_running "$q"; do
            skip+="$q "
            q=$E2E_PARENT
        done
        for p in $({
            grep -lsxzF "E2E_RUN=$E2E_RUN" /proc/[0-9]*/environ | cut -d/ -f3
            e2e_descendants $$
        } | sort -un); do
            [[ $skip != *" $p "* ]] && e2e_running "$p" && echo "$p:$E2E_STARTED"
        done
    }

    # e2e_running PID[:START]: PID runs (not a zombie), as the process
    # started at START when given; its start time in E2E_STARTED, its
    # parent in E2E_PARENT. No process is started: a check per process
    # costs no fork.
    e2e_running() {
        local p=${1%%:*} stat fields
        read -r stat 2>/dev/null < "/proc/$p/stat" || return 1
        # The name in parentheses may hold blanks: the fields after its end
        # (the state is the third field, the start time the 22nd).
        read -ra fields <<< "${stat##*) }"
        [ "${fields[0]}" != Z ] || return 1
        E2E_PARENT=${fields[1]} E2E_STARTED=${fields[19]}
        [ "$1" = "$p" ] || [ "${1#*:}" = "$E2E_STARTED" ]
    }

    # e2e_descendants PID: every process below PID.
    e2e_descendants() {
        ps -e -o pid=,ppid= | awk -v top="$1" '
            { parent[$1] = $2; order[NR] = $1 }
            END {
                mine[top] = 1
                for (changed = 1; changed;) {
                    changed = 0
                    for (i = 1; i <= NR; i++) {
                        p = order[i]
                        if (!(p in mine) && (parent[p] in mine)) { mine[p] = 1; changed = 1 }
                    }
                }
                for (i = 1; i <= NR; i++) if (order[i] != top && order[i] in mine) print order[i]
            }'
    }

    # e2e_end_processes PID[:START]...: TERM to each that still runs (as the
    # process started at START), up to 5 s for them to go, then KILL to the
    # survivors only, each through a pidfd opened before its start time is
    # read (end_processes.py): a number whose process ended meanwhile may
    # name another's by then.
    e2e_end_processes() {
        local w live=()
        for w in "$@"; do
            e2e_running "$w" && live+=("${w%%:*}:$E2E_STARTED")
        done
        [ ${#live[@]} -eq 0 ] || /usr/bin/python3 "$E2E_LIB/end_processes.py" "${live[@]}"
        return 0
    }

    # e2e_end_ours PID...: e2e_end_processes for each number that names a
    # process of the script still (below it, or bearing its mark), with
    # that process's start time; a number whose process ended, even one
    # another process holds by now, is left alone.
    e2e_end_ours() {
        local ours p w mine=()
        ours=" $(e2e_ours | tr '\n' ' ')"
        for p in "$@"; do
            w=${ours#* "$p":}
            [ "$w" = "$ours" ] || mine+=("$p:${w%% *}")
        done
        e2e_end_processes "${mine[@]}"
    }

    # e2e_answers SOCKET: something accepts on the Unix socket (a server that
    # took the display after ours ended).
    e2e_answers() {
        /usr/bin/python3 -c 'import socket, sys
socket.socket(socket.AF_UNIX).connect(sys.argv[1])' "$1" 2>/dev/null
    }

    e2e_end_x_servers() {
        local pid display dir lock start
        while read -r pid display dir; do
            [ -n "$display" ] || continue
            lock=/tmp/.X$display-lock
            start=''
            # Ours by its cookie's folder, not another's that took its pid:
            # the start time read first names the process the check saw.
            if e2e_running "$pid" && start=$E2E_STARTED && [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ] &&
                grep -qF "$dir/" "/proc/$pid/cmdline" 2>/dev/null; then
                e2e_end_processes "$pid:$start"
                for _ in $(seq 50); do e2e_running "$pid:$start" || break; sleep 0.1; done
            fi
            # What a server killed outright leaves, once it runs no more (a
            # server whose parent ended with it may wait a while to be
            # reaped): its socket (a server that chose its display itself
            # takes no lock) or its lock, which names it.
            ! e2e_running "$pid${start:+:$start}" || continue
            [ -z "$dir" ] || rm -rf "$dir"
            if [ -S "/tmp/.X11-unix/X$display" ] && ! e2e_answers "/tmp/.X11-unix/X$display"; then
                rm -f "/tmp/.X11-unix/X$display"
            fi
            [ "$({ tr -d ' \n' < "$lock"; } 2>/dev/null)" != "$pid" ] || rm -f "$lock"
        done < "$E2E_X_SERVERS"
        rm -f "$E2E_X_SERVERS"
    }

    e2e_cleanup() {
        local status=$? i
        trap '' INT TERM
        set +e
        # Below the script first, so that each program undoes its own
        # changes while its namespace and folders are still there.
        # shellcheck disable=SC2046 # one pid a word
        e2e_end_processes $(e2e_ours)
        e2e_end_x_servers
        for ((i = ${#E2E_ON_EXIT[@]} - 1; i >= 0; i--)); do eval "${E2E_ON_EXIT[i]}"; done
        # Children of a timeout(1) or of a registered command, started late.
        # shellcheck disable=SC2046
        e2e_end_processes $(e2e_ours)
        return $status
    }
    # e2e_ended_by STATUS: INT or TERM, whenever it comes: the whole clean-up
    # here, then the end. An exit from this trap while the exit trap runs
    # would end the exit trap where it stands (before its first statement
    # ignores INT and TERM), so the signal's trap cleans up itself, and
    # only once.
    e2e_ended_by() {
        trap '' INT TERM
        trap - EXIT
        e2e_cleanup
        exit "$1"
    }
    trap e2e_cleanup EXIT
    trap 'e2e_ended_by 130' INT
    trap 'e2e_ended_by 143' TERM
fi
