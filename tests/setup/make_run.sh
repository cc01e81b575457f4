#!/usr/bin/env bash
# `make run` [SOURCE] as a user who uses sudo and as root, against stand-ins
# for xvfb-run, sudo and the program that log who ran them with what. For a
# user without a display the X server (xvfb-run) is the user's and only the
# program goes through sudo, keeping the display's variables; with a display
# of the user's, sudo alone; root's start needs no sudo. Runs in a
# throw-away folder with a copy of the Makefile and the build taken as made
# (`make -o program`). Started as root, the user is nobody; started as a
# user, that user (and root's case is left out). The X server's cookie is
# in a folder of make's own, gone once `make run` ends.
#
# Then, as root, `make run` without a display ended by a signal to its
# process group (Ctrl-C's SIGINT, SIGTERM, a closed terminal's SIGHUP),
# under the real xvfb-run with a stand-in program that runs until one of
# them and then ends by itself, as the program does; for root and for the
# user: nothing of the run is left, no folder of the cookie in TMPDIR and no
# process of its group. In a mount namespace of its own, where the X
# server's compiled keymaps go to a tmpfs.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ "$(id -u)" -eq 0 ] && [ -z "${MAKE_RUN_INSIDE:-}" ]; then
  MAKE_RUN_INSIDE=1 exec unshare -m --propagation private bash "$0" "$@"
fi
if [ -n "${MAKE_RUN_INSIDE:-}" ] && [ -d /var/lib/xkb ]; then
  mount -t tmpfs -o mode=1777 tmpfs /var/lib/xkb
fi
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
# xvfb-run's cookie file is logged as AUTH, its folder kept in $RUN_LOG.auth.
cat >"$w/bin/xvfb-run" <<'EOF'
#!/bin/bash
options=()
while [[ $1 == -* ]]; do
  if [ "$1" = -f ]; then
    dirname "$2" >>"$RUN_LOG.auth"
    options+=(-f AUTH)
    shift 2
  else
    options+=("$1")
    shift
  fi
done
echo "xvfb-run uid=$(id -u) ${options[*]} $*" >>"$RUN_LOG"
DISPLAY=:99 exec "$@"
EOF
# With RUN_UNTIL_END it says it is up on descriptor 3 and runs until SIGINT,
# SIGTERM or SIGHUP, which it takes as the program does, also where
# xvfb-run started it with SIGINT ignored (a shell could not take it there).
# The handlers take the signals back from ignored; blocked before "up" and
# waited for, one that comes as soon as "up" is read is not lost, as it
# would be between Python's look for signals and a pause().
cat >"$w/build/bin/larkmoor" <<'EOF'
#!/bin/bash
echo "larkmoor uid=$(id -u) DISPLAY=${DISPLAY:-} SUDO_UID=${SUDO_UID:-} $*" >>"$RUN_LOG"
[ -z "${RUN_UNTIL_END:-}" ] || exec python3 -c 'import os, signal
ends = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
for end in ends:
    signal.signal(end, lambda *_: os._exit(0))
signal.pthread_sigmask(signal.SIG_BLOCK, ends)
os.write(3, b"up\n")
signal.sigwait(ends)
os._exit(0)'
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
  rm -f "$w/log" "$w/log.auth"
  : >"$w/log"
  : >"$w/log.auth"
  chmod 0666 "$w/log" "$w/log.auth"
  "$@" make -s -C "$w/src" -o program run BUILD="$w/build" >"$w/out" 2>&1 || {
    echo "FAIL $name: make run failed"
    cat "$w/out"
    failed=1
    return
  }
  while read -r folder; do
    if [ -e "$folder" ]; then
      echo "FAIL $name: the folder of the X server's cookie is left: $folder"
      failed=1
    fi
  done <"$w/log.auth"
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
  "xvfb-run uid=$user -a -f AUTH sudo $keep $prog
sudo uid=$user $keep $prog
larkmoor uid=$user DISPLAY=:99 SUDO_UID= " \
  "${as_user[@]}" env -i PATH="$w/bin:/usr/bin:/bin" HOME="$w" RUN_LOG="$w/log"
check "a sudo user on a display of its own" \
  "sudo uid=$user $keep $prog
larkmoor uid=$user DISPLAY=:5 SUDO_UID= " \
  "${as_user[@]}" env -i PATH="$w/bin:/usr/bin:/bin" HOME="$w" RUN_LOG="$w/log" DISPLAY=:5
if [ "$(id -u)" -eq 0 ]; then
  check "root without a display" \
    "xvfb-run uid=0 -a -f AUTH $prog
larkmoor uid=0 DISPLAY=:99 SUDO_UID= " \
    env -i PATH="$w/bin:/usr/bin:/bin" HOME="$w" RUN_LOG="$w/log" SUDO_UID=1000 SUDO_USER=someone
fi

# started COMMAND...: `make run` without a display through COMMAND, with
# TMPDIR a folder of its own, in a session of its own whose number goes to
# pid, until the program says on descriptor 3 that it is up (up is then "up").
started() {
  rm -rf "$w/tmp" "$w/up"
  mkdir -m 1777 "$w/tmp"
  mkfifo -m 0666 "$w/up"
  exec 4<>"$w/up"
  setsid "$@" env -i PATH="$w/bin:/usr/bin:/bin" HOME="$w" RUN_LOG="$w/log" TMPDIR="$w/tmp" \
    RUN_UNTIL_END=1 make -s -C "$w/src" -o program run BUILD="$w/build" >"$w/out" 2>&1 3>"$w/up" &
  pid=$!
  up=''
  read -r -t 60 -u 4 up || true
  exec 4<&-
}

# stormed NAME COMMAND...: make passes a SIGTERM of its group on to the
# recipe's shell, a moment later; landing as the shell begins its exit, it
# must not cut the removal of the cookie's folder. The moment is a matter of
# microseconds, so the shell gets SIGTERM without pause until it is gone, in
# twelve runs of `make run` without a display through COMMAND.
stormed() {
  local name=$1 runs=12 pid up shell skipped=0
  shift
  for _ in $(seq $runs); do
    started "$@"
    shell=$(pgrep -P "$pid" || true)
    if [ "$up" != up ] || [ -z "$shell" ]; then
      echo "FAIL $name: the program did not come up under make's shell"
      cat "$w/out"
      kill -KILL -- "-$pid" 2>/dev/null || true
      failed=1
      return
    fi
    python3 - "$pid" "$shell" <<'EOF'
import os, signal, sys, time
group, shell = int(sys.argv[1]), int(sys.argv[2])
os.killpg(group, signal.SIGTERM)
deadline = time.monotonic() + 10
while time.monotonic() < deadline:
    try:
        os.kill(shell, signal.SIGTERM)
    except ProcessLookupError:
        break
EOF
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if [ -n "$(ls -A "$w/tmp")" ]; then
      skipped=$((skipped + 1))
    fi
  done
  if [ "$skipped" -gt 0 ]; then
    echo "FAIL $name: the cookie's folder was left in $skipped of $runs runs"
    failed=1
  else
    echo "ok   $name"
  fi
}
stormed "SIGTERM passed on by make as the recipe's shell begins its exit" "${as_user[@]}"

# interrupted NAME SIGNAL COMMAND...: `make run` without a display through
# COMMAND, under the real xvfb-run, in a process group of its own; once the
# program is up, SIGNAL to the group, as a terminal sends it.
interrupted() {
  local name=$1 signal=$2 pid up left
  shift 2
  started "$@"
  if [ "$up" != up ]; then
    echo "FAIL $name: the program did not come up"
    cat "$w/out"
    kill -KILL -- "-$pid" 2>/dev/null || true
    failed=1
    return
  fi
  kill "-$signal" -- "-$pid"
  # make may end first (on SIGHUP it does) while the recipe cleans up: the
  # end is when no process of the group runs. One that ended after its
  # parent waits for init to reap it.
  running() { ps -o stat=,args= -g "$pid" | grep -v '^Z'; }
  for _ in $(seq 600); do
    [ -n "$(running)" ] || break
    sleep 0.1
  done
  left=$(running) || true
  kill -KILL -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  if [ -n "$left" ]; then
    echo "FAIL $name: the end left processes: $left"
    failed=1
  elif [ -n "$(ls -A "$w/tmp")" ]; then
    echo "FAIL $name: the end left in TMPDIR: $(ls -A "$w/tmp")"
    failed=1
  else
    echo "ok   $name"
  fi
}
if [ "$(id -u)" -eq 0 ]; then
  ln -sf /usr/bin/xvfb-run "$w/bin/xvfb-run"
  for end in "Ctrl-C:INT" "SIGTERM:TERM" "a closed terminal:HUP"; do
    interrupted "${end%:*} on root's run without a display" "${end#*:}"
    interrupted "${end%:*} on a sudo user's run without a display" "${end#*:}" "${as_user[@]}"
  done
fi
exit $failed
