#!/usr/bin/env bash
# `make run` [SOURCE] as a user who uses sudo and as root, against stand-ins
# for Xvfb, sudo and the program that log who ran them with what. For a
# user without a display the X server (Xvfb) is the user's and only the
# program goes through sudo, keeping the display's variables; with a display
# of the user's, sudo alone; root's start needs no sudo and is root's own
# (sudo's SUDO_* dropped). Runs in a throw-away folder with a copy of the
# Makefile and tools/make-run.py and the build taken as made (`make -o
# program`). Started as root, the user is nobody; started as a user, that
# user (and root's case is left out). The X server's cookie is in a folder
# of the run's own, gone once `make run` ends.
#
# Then, as root, `make run` without a display ended by a signal to its
# process group (SIGINT, SIGTERM, a closed terminal's SIGHUP), under the
# real Xvfb with a stand-in program that runs until one of them and then
# ends by itself, as the program does; for root and for the user: nothing
# of the run is left, no folder of the cookie in TMPDIR, no process of its
# group and no X server. In a mount namespace of its own, where the X
# server's compiled keymaps go to a tmpfs. (The terminal's Ctrl-C, which
# reaches the program alone: make_run_ctrl_c.sh.)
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
mkdir -p "$w/src/tools" "$w/bin" "$w/build/bin"
cp "$src/Makefile" "$w/src/"
cp "$src/tools/make-run.py" "$w/src/tools/"
cp -r "$src/config" "$w/src/"
if [ -d "$src/lang" ]; then cp -r "$src/lang" "$w/src/"; fi

# Each stand-in logs "NAME uid=UID args" and runs what follows its options.
cat >"$w/bin/sudo" <<'EOF'
#!/bin/bash
echo "sudo uid=$(id -u) $*" >>"$RUN_LOG"
while [[ $1 == -* ]]; do shift; done
exec "$@"
EOF
# Xvfb's cookie file is logged as AUTH, its folder kept in $RUN_LOG.auth;
# it says display 99 is up on the descriptor it is given (FD), and runs
# until it is ended.
cat >"$w/bin/Xvfb" <<'EOF'
#!/bin/bash
options=() fd=
while [ $# -gt 0 ]; do
  case $1 in
  -displayfd) fd=$2; options+=(-displayfd FD); shift 2 ;;
  -auth) dirname "$2" >>"$RUN_LOG.auth"; options+=(-auth AUTH); shift 2 ;;
  *) options+=("$1"); shift ;;
  esac
done
echo "Xvfb uid=$(id -u) ${options[*]}" >>"$RUN_LOG"
echo 99 >&"$fd"
exec sleep 600
EOF
# With RUN_UNTIL_END it says it is up on descriptor 3 and runs until SIGINT,
# SIGTERM or SIGHUP, which end it as they end the program. Blocked before
# "up" and waited for, one that comes as soon as "up" is read is not lost,
# as it would be between Python's look for signals and a pause(). On a
# virtual display it then logs whether its X server still answers, as the
# program's end needs it to.
cat >"$w/build/bin/larkmoor" <<'EOF'
#!/bin/bash
echo "larkmoor uid=$(id -u) DISPLAY=${DISPLAY:-} VIRTUAL=${LARKMOOR_VIRTUAL_DISPLAY:-} SUDO_UID=${SUDO_UID:-} $*" >>"$RUN_LOG"
[ -z "${RUN_UNTIL_END:-}" ] || exec python3 -c 'import os, signal, socket, time
ends = {signal.SIGINT, signal.SIGTERM, signal.SIGHUP}
signal.pthread_sigmask(signal.SIG_BLOCK, ends)
os.write(3, b"up\n")
signal.sigwait(ends)
if os.environ.get("LARKMOOR_VIRTUAL_DISPLAY"):
    time.sleep(0.3)
    try:
        socket.socket(socket.AF_UNIX).connect("/tmp/.X11-unix/X" + os.environ["DISPLAY"][1:])
        said = "X server answers"
    except OSError:
        said = "X server gone"
    with open(os.environ["RUN_LOG"], "a") as log:
        log.write(f"at the end: {said}\n")
os._exit(0)'
EOF
chmod 0755 "$w/bin/sudo" "$w/bin/Xvfb" "$w/build/bin/larkmoor"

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
server="-displayfd FD -auth AUTH -nolisten tcp -screen 0 1280x1024x24"
check "a sudo user without a display" \
  "Xvfb uid=$user $server
sudo uid=$user $keep $prog
larkmoor uid=$user DISPLAY=:99 VIRTUAL=1 SUDO_UID= " \
  "${as_user[@]}" env -i PATH="$w/bin:/usr/bin:/bin" HOME="$w" RUN_LOG="$w/log"
check "a sudo user on a display of its own" \
  "sudo uid=$user $keep $prog
larkmoor uid=$user DISPLAY=:5 VIRTUAL= SUDO_UID= " \
  "${as_user[@]}" env -i PATH="$w/bin:/usr/bin:/bin" HOME="$w" RUN_LOG="$w/log" DISPLAY=:5
if [ "$(id -u)" -eq 0 ]; then
  check "root without a display" \
    "Xvfb uid=0 $server
larkmoor uid=0 DISPLAY=:99 VIRTUAL=1 SUDO_UID= " \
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
# recipe's process (tools/make-run.py), a moment later; landing as it
# begins its end, it must not cut the removal of the cookie's folder. The
# moment is a matter of microseconds, so it gets SIGTERM without pause until
# it is gone, in twelve runs of `make run` without a display through
# COMMAND.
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
stormed "SIGTERM passed on by make as make-run.py begins its end" "${as_user[@]}"

# interrupted NAME SIGNAL COMMAND...: `make run` without a display through
# COMMAND, on the real Xvfb, in a process group of its own; once the
# program is up, SIGNAL to the group. The X server, in a session of its
# own, is looked for by its cookie's folder.
interrupted() {
  local name=$1 signal=$2 pid up left
  shift 2
  : >"$w/log"
  chmod 0666 "$w/log"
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
  running() {
    ps -o stat=,args= -g "$pid" | grep -v '^Z'
    pgrep -af "Xvfb .*-auth $w/tmp/"
  }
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
  elif ! grep -qx 'at the end: X server answers' "$w/log"; then
    echo "FAIL $name: the X server did not outlast the program: $(cat "$w/log")"
    failed=1
  else
    echo "ok   $name"
  fi
}
if [ "$(id -u)" -eq 0 ]; then
  ln -sf /usr/bin/Xvfb "$w/bin/Xvfb"
  for end in "SIGINT:INT" "SIGTERM:TERM" "a closed terminal:HUP"; do
    interrupted "${end%:*} on root's run without a display" "${end#*:}"
    interrupted "${end%:*} on a sudo user's run without a display" "${end#*:}" "${as_user[@]}"
  done
fi
exit $failed
