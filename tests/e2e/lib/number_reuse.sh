# For tests that hand a process's number to another while a clean-up
# signals it, in a pid namespace of the test's own (where the numbers are
# the test's to choose). Sourced.

# take NUMBER CMD...: CMD started in the background with the process number
# NUMBER (the namespace's next after NUMBER - 1), its number in TAKEN.
# shellcheck disable=SC2034 # TAKEN: for the scripts that source this file
take() {
    echo $(($1 - 1)) > /proc/sys/kernel/ns_last_pid
    shift
    "$@" &
    TAKEN=$!
}

# held_at_term: the number of a process stopped at a call that sends TERM
# (kill's or pidfd_send_signal's second argument; strace holds it there
# with inject=...:delay_enter).
held_at_term() {
    local f nr a2
    for f in /proc/[0-9]*/syscall; do
        read -r nr _ a2 _ 2> /dev/null < "$f" || continue
        [ "$nr" != running ] && [ "$a2" = 0xf ] && { f=${f#/proc/}; echo "${f%/syscall}"; return 0; }
    done
    return 1
}

# HELD_TERM: strace's options that hold each traced process's first kill or
# pidfd_send_signal 10 s before it is made.
# shellcheck disable=SC2034,SC2054 # for the scripts that source this file; commas of strace's lists
HELD_TERM=(-qq -e trace=kill,pidfd_send_signal -e inject=kill,pidfd_send_signal:delay_enter=10000000:when=1)
