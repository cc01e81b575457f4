#!/bin/bash
# The README's "Try it without an account", pasted as root without a display:
# its first block lays the stand-in world, starts the program's copy, which
# logs in and connects by itself, and asks the web server through the
# tunnel; the answer must be the node's address on the web server's side.
# Its second block ends it all: no namespace, process or folder of the try
# is left. Root leaves `sudo` and its options out, as the README says; here
# a shell function does that for the pasted lines.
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
# The try's folder, whatever happens to the pasted lines.
trap '[ ! -s "$WORK/folder" ] || [ ! -d "$(cat "$WORK/folder")" ] ||
      bash "$SRC/tools/try-standin.sh" end "$(cat "$WORK/folder")" > /dev/null 2>&1 || true
      rm -rf "$WORK"' EXIT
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

T=$T paste_run "$END" > "$WORK/end.out" 2>&1 || { cat "$WORK/end.out" >&2; fail "the end block ended with $?"; }
[ ! -e "$T" ] || fail "the try's folder $T is left"
for ns in lk-try-client lk-try-node lk-try-web; do
    [ ! -e "/run/netns/$ns" ] || fail "namespace $ns is left"
done
while read -r pid; do
    ! kill -0 "$pid" 2> /dev/null || fail "a process of the try is left: $(ps -o args= -p "$pid")"
done < "$WORK/pids"
echo "readme try: ok"
