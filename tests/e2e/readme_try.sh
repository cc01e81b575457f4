#!/bin/bash
# The README's "Try it without an account", pasted as root without a display:
# its first block lays the stand-in world, starts the program's copy, which
# logs in and connects by itself, and asks the web server through the
# tunnel; the answer must be the node's address on the web server's side.
# Its second block ends it all: no namespace, process or folder of the try
# is left. Root leaves `sudo` and its options out, as the README says; here
# a shell function does that for the pasted lines.
#
# First, a folder of root's in a folder another user owns: `start` refuses
# it with one line, writes nothing and starts nothing.
#
# While the try runs, `end` with folders its start did not make (another
# user's, root's own without the mark, root's with a copy of the mark, a
# link to the try's own), each holding `program`, a `program.pid` naming a
# process of the test and a `pids` with it and -1: each is refused with a
# line, the processes live, the folder is whole and the try still carries
# the curl. Those ends run in a pid namespace of their own, where -1 would
# reach no process of the machine. The try's own end leaves alone a number
# of its record that names another process by then.
#
# Then a start as sudo gives it (root, SUDO_* naming the user, nothing else
# of the caller's environment) from a user's clone of its own (nobody's):
# nothing of root's is left in the clone. In both tries the program does not
# ask the what-is-my-IP services (it asks them only for a node it takes for
# one of its own network's), so its log has no failed attempt.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
SRC=${LARKMOOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
for f in "$BIN/larkmoor" /usr/bin/ss-server /usr/bin/xvfb-run /usr/bin/curl; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
fail() { echo "FAIL: $*" >&2; exit 1; }
for ns in lk-try-client lk-try-node lk-try-web; do
    [ ! -e "/run/netns/$ns" ] || fail "namespace $ns exists: a try runs on this machine"
done

# readme_block N: the Nth indented block of the section, without its indent.
readme_block() {
    awk -v want="$1" '
        /^#+ / { inside = ($0 == "### Try it without an account"); next }
        !inside { next }
        /^    / { if (!code) { n++; code = 1 } if (n == want) print substr($0, 5); next }
        { code = 0 }' "$SRC/README.md"
}
TRY=$(readme_block 1)
END=$(readme_block 2)
{ [ -n "$TRY" ] && [ -n "$END" ]; } || fail "the README has no try and end blocks"

WORK=$(mktemp -d /tmp/lk-readme-try.XXXXXX)
# The tries' folders, whatever happens to the pasted lines.
trap 'for f in "$WORK/refused" "$WORK/folder" "$WORK/folder2"; do
          [ ! -s "$f" ] || [ ! -d "$(cat "$f")" ] ||
              bash "$SRC/tools/try-standin.sh" end "$(cat "$f")" > /dev/null 2>&1 || true
      done
      rm -rf "$WORK"' EXIT
# A folder of root's in a folder another user owns (who could put another
# folder at its path while the try runs): start refuses it with one line,
# before it writes or starts anything.
mkdir -m 0755 "$WORK/users"
chown nobody: "$WORK/users"
mkdir -m 0700 "$WORK/users/try"
echo "$WORK/users/try" > "$WORK/refused"
records_before=$(ls -A /run/larkmoor-try 2> /dev/null || true)
status=0
bash "$SRC/tools/try-standin.sh" start "$WORK/users/try" > "$WORK/refused.out" 2>&1 || status=$?
# What the start did before it ended: each check names its own fault.
did=()
[ -z "$(ls -A "$WORK/users/try")" ] || did+=("wrote in the folder ($(ls -A "$WORK/users/try" | tr '\n' ' '))")
[ "$(ls -A /run/larkmoor-try 2> /dev/null || true)" = "$records_before" ] || did+=("kept a record in /run/larkmoor-try")
for ns in lk-try-client lk-try-node lk-try-web; do
    [ ! -e "/run/netns/$ns" ] || did+=("made namespace $ns")
done
if [ "$status" = 0 ]; then
    fail "start took a folder in a folder nobody owns (status 0; it ${did[*]:-did nothing else}): $(cat "$WORK/refused.out")"
elif [ ${#did[@]} -gt 0 ]; then
    fail "start did not refuse a folder in a folder nobody owns before it acted: it ${did[*]}, then ended with status $status: $(cat "$WORK/refused.out")"
fi
lines=$(wc -l < "$WORK/refused.out")
if [ "$lines" != 1 ]; then
    fail "start did not refuse a folder in a folder nobody owns at once: it went on for $lines lines, the last \"$(tail -n 1 "$WORK/refused.out")\", and ended with status $status: $(cat "$WORK/refused.out")"
fi
grep -q '^try: ' "$WORK/refused.out" ||
    fail "start refused a folder in a folder nobody owns (status $status) without a 'try: ' line: $(cat "$WORK/refused.out")"

paste_run() {  # LINES: as a root shell in the source folder runs them pasted
    (cd "$SRC" && env -u DISPLAY -u WAYLAND_DISPLAY LARKMOOR_BIN="$BIN" WORK="$WORK" bash -c '
        sudo() { while [ "${1:-}" != "${1#-}" ]; do shift; done; "$@"; }
        trap '\''echo "${T:-}" > "$WORK/folder"'\'' EXIT
        T=${T:-}
        eval "$1"' paste "$1")
}
paste_run "$TRY" > "$WORK/try.out" 2>&1 || { cat "$WORK/try.out" >&2; fail "the try block ended with $?"; }
T=$(cat "$WORK/folder")
answer=$(tail -n 1 "$WORK/try.out")
[ "$answer" = 198.51.100.1 ] || { cat "$WORK/try.out" >&2; fail "the curl through the tunnel answered '$answer', not the node's 198.51.100.1"; }
cat "$T/pids" "$T/program.pid" "$T/launcher.pid" > "$WORK/pids"
# no_exit_address_asked LOG
no_exit_address_asked() {
    ! grep -F 'Retrieving the actual proxy IP address' "$1" ||
        fail "the program asked the what-is-my-IP services for a node it took for a local one"
}
no_exit_address_asked "$T/larkmoor.log"

# `end` with a wrong folder, in a pid namespace of its own: the folders
# are laid there, with the numbers of two processes of the test.
wrong=$WORK/wrong
mkdir -m 0755 "$wrong"
cat > "$WORK/wrong_end.sh" << 'EOF'
set -u
src=$1 wrong=$2 T=$3 status=0
sleep 600 &
a=$!
sleep 600 &
b=$!
lay() { # FOLDER: what a try's folder holds, naming a and b
    mkdir -m 0700 "$1" && touch "$1/program" && echo "$a" > "$1/program.pid" &&
        printf '%s\n-1\n' "$b" > "$1/pids" && echo "$b" > "$1/launcher.pid"
}
lay "$wrong/users" && chown -R nobody: "$wrong/users"
lay "$wrong/unmarked"
lay "$wrong/copied" && cp "$T/mark" "$wrong/copied/mark"
ln -s "$T" "$wrong/link"
for folder in users unmarked copied link; do
    # The link's own folder is the running try's, whose files grow: the
    # try's own checks follow.
    before=$(cd "$wrong" && find "$folder" -printf '%p %u %m %s\n' | sort; [ -L "$folder" ] || cat "$folder"/*)
    if bash "$src/tools/try-standin.sh" end "$wrong/$folder" > "$wrong/out" 2>&1; then
        echo "end took the $folder folder: $(cat "$wrong/out")"
        status=1
    elif ! grep -q '^try: ' "$wrong/out"; then
        echo "end refused the $folder folder without a line: $(cat "$wrong/out")"
        status=1
    fi
    after=$(cd "$wrong" && find "$folder" -printf '%p %u %m %s\n' | sort; [ -L "$folder" ] || cat "$folder"/*)
    [ "$before" = "$after" ] || { echo "end changed the $folder folder"; status=1; }
    kill -0 "$a" "$b" 2> /dev/null || { echo "end of the $folder folder ended a process of the test"; status=1; }
done
kill "$a" "$b"
exit $status
EOF
unshare --pid --fork --mount --mount-proc bash "$WORK/wrong_end.sh" "$SRC" "$wrong" "$T" > "$WORK/wrong.out" 2>&1 ||
    fail "end with a wrong folder: $(cat "$WORK/wrong.out")"
for ns in lk-try-client lk-try-node lk-try-web; do
    [ -e "/run/netns/$ns" ] || fail "end with a wrong folder removed namespace $ns"
done
kill -0 "$(cat "$T/program.pid")" 2> /dev/null || fail "end with a wrong folder ended the program"
answer=$(ip netns exec lk-try-client curl -s --max-time 60 http://198.51.100.80/) || true
[ "$answer" = 198.51.100.1 ] || fail "after end with wrong folders the curl through the tunnel answered '$answer'"

# A number start recorded that names another process by the time of the
# end (here one of the test's, recorded with another start time), and one
# that is no process's: end leaves both alone.
sleep 600 &
stale=$!
record=/run/larkmoor-try/$(stat -c %d-%i "$T")
[ -f "$record" ] || fail "start kept no record of the try in /run/larkmoor-try"
printf 'proc server %s 1\nproc server -1 1\n' "$stale" >> "$record"
T=$T paste_run "$END" > "$WORK/end.out" 2>&1 || { cat "$WORK/end.out" >&2; fail "the end block ended with $?"; }
kill -0 "$stale" 2> /dev/null || fail "end ended a process it did not start: $(cat "$WORK/end.out")"
kill "$stale"
grep -q "^try: process $stale is no longer the one this try started: left alone$" "$WORK/end.out" ||
    fail "end said nothing of the number it left alone: $(cat "$WORK/end.out")"
[ ! -e "$T" ] || fail "the try's folder $T is left"
for ns in lk-try-client lk-try-node lk-try-web; do
    [ ! -e "/run/netns/$ns" ] || fail "namespace $ns is left"
done
while read -r pid; do
    ! kill -0 "$pid" 2> /dev/null || fail "a process of the try is left: $(ps -o args= -p "$pid")"
done < "$WORK/pids"

# A start through sudo from a user's clone: what the try runs of the tree,
# nobody's, and the build's program.
clone=$WORK/clone
mkdir -p "$clone/build/bin"
(cd "$SRC" && cp -r --parents tools/try-standin.sh .ci/install-packages .ci/packages.d \
    tests/e2e/lib/whoami_http.py tests/fixtures/foundation tests/fixtures/service "$clone/")
find "$clone/tests" -name __pycache__ -prune -exec rm -rf {} +
for f in larkmoor skins unbound lang; do [ ! -e "$BIN/$f" ] || cp -r "$BIN/$f" "$clone/build/bin/"; done
chown -R nobody: "$clone"
as_sudo=(env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin HOME=/root USER=root
    LOGNAME=root SHELL=/bin/bash TERM=dumb SUDO_USER=nobody SUDO_UID=65534 SUDO_GID=65534)
T2=$(mktemp -d)
echo "$T2" > "$WORK/folder2"
(cd "$clone" && "${as_sudo[@]}" SUDO_COMMAND="/usr/bin/bash tools/try-standin.sh start $T2" \
    bash tools/try-standin.sh start "$T2") > "$WORK/try2.out" 2>&1 ||
    { cat "$WORK/try2.out" >&2; fail "the start through sudo from a user's clone ended with $?"; }
answer=$(ip netns exec lk-try-client curl -s --max-time 60 http://198.51.100.80/) || true
[ "$answer" = 198.51.100.1 ] || fail "from a user's clone the curl through the tunnel answered '$answer'"
no_exit_address_asked "$T2/larkmoor.log"
(cd "$clone" && "${as_sudo[@]}" SUDO_COMMAND="/usr/bin/bash tools/try-standin.sh end $T2" \
    bash tools/try-standin.sh end "$T2") > "$WORK/end2.out" 2>&1 ||
    { cat "$WORK/end2.out" >&2; fail "the end through sudo from a user's clone ended with $?"; }
[ ! -e "$T2" ] || fail "the try's folder $T2 is left"
left=$(find "$clone" -user root)
[ -z "$left" ] || fail "the try left root's in the user's clone: $left"
echo "readme try: ok"
