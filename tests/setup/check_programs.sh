#!/usr/bin/env bash
# .ci/check-programs [SCRIPT] fails a tree whose scripts run a program from a
# package that no list in .ci/packages.d/ names, and passes it once a list
# names that package (or one that depends on it), or when the program is of
# Debian's required base. Each row is a throw-away tree with one script and
# one list: curl (package curl, not of the required base; base.txt names it,
# so it is on every machine that runs the tests) called by name, through a
# wrapper, inside "$(...)", and by path in a Python file; dig, which only a
# dependency of dnsutils ships; sed, of the required base.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$(realpath "${1:-$here/../../.ci/check-programs}")
w=$(mktemp -d /tmp/lk-check-programs.XXXXXX)
trap 'rm -rf "$w"' EXIT
[ -x /usr/bin/curl ] && [ -x /usr/bin/dig ] || { echo "FAIL: curl and dig must be installed (base.txt, peers.txt)" >&2; exit 1; }

fails=0
fail() { echo "FAIL: $*" >&2; fails=$((fails + 1)); }

# row NAME FILE LISTED WANT CODE: a tree whose FILE holds CODE and whose one
# list names LISTED; WANT is "pass", or the program the check must name.
row() {
    local name=$1 file=$2 listed=$3 want=$4 code=$5 tree=$w/$1 status=0
    mkdir -p "$tree/.ci/packages.d" "$tree/tests"
    printf '# the packages of this row\n%s\n' "$listed" > "$tree/.ci/packages.d/list.txt"
    printf '%s\n' "$code" > "$tree/tests/$file"
    python3 "$script" "$tree" > "$w/$name.out" 2>&1 || status=$?
    if [ "$want" = pass ]; then
        [ "$status" = 0 ] || fail "$name: the check failed: $(cat "$w/$name.out")"
    elif [ "$status" = 0 ]; then
        fail "$name: the check passed $want, whose package no list names: $(cat "$w/$name.out")"
    elif ! grep -q "^check-programs: $want (run in tests/$file) comes from .*which no list" "$w/$name.out"; then
        fail "$name: the check failed without naming $want: $(cat "$w/$name.out")"
    fi
}

# shellcheck disable=SC2016 # the rows' code, as written in their scripts
{
    row by-name case.sh '' /usr/bin/curl $'#!/bin/sh\ncurl -s http://127.0.0.1:9/ || true'
    row by-name-listed case.sh curl pass $'#!/bin/sh\ncurl -s http://127.0.0.1:9/ || true'
    row wrapped case.sh '' /usr/bin/curl $'#!/bin/sh\ntimeout 5 curl -s http://127.0.0.1:9/'
    row substituted case.sh '' /usr/bin/curl $'#!/bin/sh\necho "seen: $(curl -s http://127.0.0.1:9/)"'
    row by-path case.py '' /usr/bin/curl $'import subprocess\nsubprocess.run(["/usr/bin/curl", "-s", "http://127.0.0.1:9/"])'
    row by-dependency case.sh dnsutils pass $'#!/bin/sh\ndig +short @127.0.0.1 example.com'
    row required-base case.sh '' pass $'#!/bin/sh\nsed -n 1p /etc/hostname'
}

[ "$fails" -eq 0 ] || exit 1
echo "check-programs: a program of an unlisted package fails the check, by name, wrapped, substituted and by path"
