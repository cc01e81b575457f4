#!/usr/bin/env bash
# `make run` [SOURCE] as a user who uses sudo and as root, against stand-ins
# for xvfb-run, sudo and the program that log who ran them with what. For a
# user without a display the X server (xvfb-run) is the user's and only the
# program goes through sudo, keeping the display's variables; with a display
# of the user's, sudo alone; root's start needs no sudo. Runs in a
# throw-away folder with a copy of the Makefile and the build taken as made
# (`make -o program`). Started as root, the user is nobody; started as a
# user, that user (and root's case is left out).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(realpath "${1:-$here/../..}")
w=$(mktemp -d)
trap 'rm -rf "$w"' EXIT
chmod 0755 "$w"
mkdir -p "$w/src" "$w/bin" "$w/build/bin"
cp "$src/Makefile" "$w/src/"
cp -r "$src/config" "$w/src/"
if [ -d "$src/lang" ]; then cp -r "$src/lang" "$w/src/"; fi

# Each stand-in logs "NAME uid=UID args" and runs what follows its options.
cat >"$w/bin/sudo" <<'EOF'
#!/bin/bash
echo "sudo uid=$(id -u) $*" >>"$RUN_LOG"
while [[ $1 == -* ]]; do shift; done
exec "$@"
EOF
cat >"$w/bin/xvfb-run" <<'EOF'
#!/bin/bash
echo "xvfb-run uid=$(id -u) $*" >>"$RUN_LOG"
while [[ $1 == -* ]]; do shift; done
DISPLAY=:99 exec "$@"
EOF
cat >"$w/build/bin/larkmoor" <<'EOF'
#!/bin/bash
echo "larkmoor uid=$(id -u) DISPLAY=${DISPLAY:-} SUDO_UID=${SUDO_UID:-} $*" >>"$RUN_LOG"
EOF
chmod 0755 "$w/bin/sudo" "$w/bin/xvfb-run" "$w/build/bin/larkmoor"

as_user=()
user=$(id -u)
if [ "$user" -eq 0 ]; then
  user=65534
  chown -R "$user:$user" "$w"
  as_user=(setpriv --reuid="$user" --regid="$user" --clear-groups)
fi

failed=0
# check NAME EXPECTED-LOG COMMAND...: runs `make run` through COMMAND with
# only the stand-ins' PATH and the variables given to it.
check() {
  local name=$1 want=$2
  shift 2
  rm -f "$w/log"
  : >"$w/log"
  chmod 0666 "$w/log"
  "$@" make -s -C "$w/src" -o program run BUILD="$w/build" >"$w/out" 2>&1 || {
    echo "FAIL $name: make run failed"
    cat "$w/out"
    failed=1
    return
  }
  if [ "$(cat "$w/log")" != "$want" ]; then
    echo "FAIL $name: what ran, in order:"
    cat "$w/log"
    echo "wanted:"
    echo "$want"
    failed=1
  else
    echo "ok   $name"
  fi
}

keep=--preserve-env=DISPLAY,XAUTHORITY,WAYLAND_DISPLAY,LARKMOOR_VIRTUAL_DISPLAY
prog=$w/build/bin/larkmoor
check "a sudo user without a display" \
  "xvfb-run uid=$user -a sudo $keep $prog
sudo uid=$user $keep $prog
larkmoor uid=$user DISPLAY=:99 SUDO_UID= " \
  "${as_user[@]}" env -i PATH="$w/bin:/usr/bin:/bin" HOME="$w" RUN_LOG="$w/log"
check "a sudo user on a display of its own" \
  "sudo uid=$user $keep $prog
larkmoor uid=$user DISPLAY=:5 SUDO_UID= " \
  "${as_user[@]}" env -i PATH="$w/bin:/usr/bin:/bin" HOME="$w" RUN_LOG="$w/log" DISPLAY=:5
if [ "$(id -u)" -eq 0 ]; then
  check "root without a display" \
    "xvfb-run uid=0 -a $prog
larkmoor uid=0 DISPLAY=:99 SUDO_UID= " \
    env -i PATH="$w/bin:/usr/bin:/bin" HOME="$w" RUN_LOG="$w/log" SUDO_UID=1000 SUDO_USER=someone
fi
exit $failed
