#!/usr/bin/env bash
# .ci/tests-under-root [SCRIPT] runs the tests from under /root without
# hiding the folder the tree is in: for a tree in /tmp (and one in a user's
# folder), the tests see that folder with its owner and mode, what was in
# it, and may write there as root and as nobody, while the build is reached
# at /root/larkmoor/build. A stand-in (LK_UNDER_ROOT_CTEST) reports what it
# sees. Needs root.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$(realpath "${1:-$here/../../.ci/tests-under-root}")
[ "$(id -u)" -eq 0 ] || { echo "needs root: the step makes a mount namespace" >&2; exit 1; }

w=$(mktemp -d /tmp/lk-under-root.XXXXXX)
made=()
trap 'rm -rf "$w" "${made[@]}"' EXIT
chmod 755 "$w"
mkdir -m 0755 "$w/home"
chown nobody: "$w/home"

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# The stand-in's report, in the tree (which the step binds under /root).
# shellcheck disable=SC2016 # expanded by the stand-in
report='{ realpath .; stat -c "%u %g %a" "$PARENT"; cat "$PARENT/${SENTINEL##*/}"
    touch "$PARENT/lk-written-by-root.$$" && echo "root writes"
    setpriv --reuid=65534 --regid=65534 --clear-groups touch "$PARENT/lk-written-by-nobody.$$" && echo "nobody writes"
} > ../seen 2>&1'

for parent in /tmp "$w/home"; do
    tree=$(mktemp -d "$parent/lk-under-root-tree.XXXXXX")
    sentinel=$(mktemp "$parent/lk-under-root-sentinel.XXXXXX")
    made+=("$tree" "$sentinel")
    mkdir -p "$tree/.ci" "$tree/build"
    install -m 755 "$script" "$tree/.ci/tests-under-root"
    chmod 755 "$tree"
    echo "sentinel $RANDOM" > "$sentinel"
    want=$(printf '%s\n' /root/larkmoor/build "$(stat -c '%u %g %a' "$parent")" "$(cat "$sentinel")" \
        "root writes" "nobody writes")
    status=0
    PARENT=$parent SENTINEL=$sentinel LK_UNDER_ROOT_CTEST=$report "$tree/.ci/tests-under-root" \
        > "$w/out" 2>&1 || status=$?
    [ "$status" = 0 ] || fail "a tree in $parent: the step ended with $status: $(cat "$w/out")"
    seen=$(cat "$tree/seen" 2> /dev/null || true)
    [ "$seen" = "$want" ] || fail "a tree in $parent: the tests saw
$seen
where the folder shows
$want"
done

[ "$fails" -eq 0 ] || exit 1
echo "tests under root: the tree's folder stays as it is, in /tmp and in a user's folder"
