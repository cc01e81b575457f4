#!/bin/bash
# The copy of the build's programs that the namespace scripts run (label
# setup): made before them, checked after them. `make run` keeps the user's
# own settings beside the program, in build/bin/config (config.ini,
# localhost.ini, the remembered log-in, deployment.ini...): no test may
# write there. The scripts run the programs from this copy instead
# (LARKMOOR_BIN): its programs are the build's (hard links, copies where
# no link can be made), its skins, unbound and lang folders are copies, and
# its config folder holds settings of its own, as a user's would. After
# the scripts every file of the copy is there as it was, byte for byte: a
# program started from it without a folder of its own (its settings
# rewritten, its saved proxy record taken) shows here, named.
#
#   program_copy.sh make BIN COPY   COPY afresh from BIN, and its record
#   program_copy.sh check COPY      COPY as its record says, then removed
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# record COPY: every entry below COPY with its type and mode, the size of
# each program, the bytes (their hash) of every other file.
record() {
    (cd "$1" && find . -mindepth 1 -printf '%P %y %m\n' | sort &&
        find . -mindepth 1 -maxdepth 1 -type f -printf '%P %s\n' | sort &&
        find . -mindepth 2 -type f -printf '%P\0' | sort -z | xargs -0r sha256sum)
}

case ${1:-} in
make)
    bin=$2 copy=$3
    [ -x "$bin/larkmoor-connect" ] || fail "$bin holds no programs"
    rm -rf "$copy" "$copy.record"
    mkdir -m 0755 "$copy" "$copy/config"
    for f in "$bin"/*; do
        [ -f "$f" ] || continue
        ln "$f" "$copy/" 2> /dev/null || cp -p "$f" "$copy/"
    done
    for d in skins unbound lang; do [ ! -d "$bin/$d" ] || cp -r "$bin/$d" "$copy/"; done
    # A user's settings: keys and a layout of their own, a log-in to
    # remember, a proxy record to restore (one that holds nothing).
    printf '; kept by hand\n[basic]\nown_key = own value\nrememberuser=1\nusername=c2VudGluZWw=\n' \
        > "$copy/config/config.ini"
    printf '[basic]\niplist=10.9.8.7,10.9.8.6\n' > "$copy/config/localhost.ini"
    printf '[own]\nkey=the user'"'"'s\n' > "$copy/config/deployment.ini"
    printf '[own]\nkey=the user'"'"'s\n' > "$copy/config/ssrsubscriptions.ini"
    printf '[basic]\nip1=192.0.2.99\naction1=0\n' > "$copy/config/additionalroute.ini"
    printf 'the user'"'"'s record\n' > "$copy/config/system-proxy.saved"
    chmod 0600 "$copy/config/config.ini"
    record "$copy" > "$copy.record"
    ;;
check)
    copy=$2
    [ -s "$copy.record" ] || fail "no record of $copy: the copy was not made"
    if ! changes=$(record "$copy" | diff "$copy.record" -); then
        echo "$changes" >&2
        for f in "$copy"/config/*; do
            echo "--- ${f#"$copy"/} now:" >&2
            head -c 2000 "$f" >&2 || true
        done
        fail "the namespace scripts changed the files beside the programs they ran (kept in $copy)"
    fi
    rm -rf "$copy" "$copy.record"
    echo "program copy: every file as it was"
    ;;
*) fail "usage: $0 make BIN COPY | check COPY" ;;
esac
