#!/usr/bin/env bash
# A fresh Debian 12 world (debootstrap minbase: the required base, apt, sudo
# and a sudo user, nothing else) to paste the README into, as a new user
# would. Not a CI step: it needs Debian's mirror.
#
#   tools/fresh-debian12.sh image [--rebuild]
#       makes the world once and keeps it as a tarball in $FRESH_CACHE.
#   tools/fresh-debian12.sh run [--user] [--keep] [--name N | --world DIR] -- CMD [ARG...]
#       runs CMD in a fresh copy of it (or in a kept one, DIR), as root in
#       /root or as the sudo user in its home (a login shell).
#   tools/fresh-debian12.sh check [--user] [--keep] [--rev REV] [--repo DIR]
#                                 [--preinstall "PKG..."] [--jobs N] [--no-test]
#       puts REV of DIR (default: HEAD of this clone) in the world as a bare
#       repository, pastes the README's quick start there (its `git clone`
#       address is that repository), runs `make run` until the program says
#       its window is up on the virtual display, sends it Ctrl-C, then runs
#       `make test`. Each step's wall time and status go to
#       $FRESH_LOGS/<name>/summary (with the package install's own time
#       where a step installed packages), its output beside it, and at its
#       end whether the world's enabled services (systemd's links, SysV's
#       start links) are as the paste found them. --preinstall
#       apt-get installs packages first (to get past a known fault).
#
# Every run has a mount, pid, UTS and IPC namespace of its own and chroots
# into the copy: /dev is bound in (TUN, with a pts and shm of its own),
# /sys too, /run and /tmp are new tmpfs, resolv.conf is a copy. The network
# namespace is the host's (the mirror must be reached); the tests make their
# own, and the summary says whether the host's routes, links, nf_tables and
# resolver file are as before. Every process of the world ends with the
# script (pid namespace); the copy is removed unless --keep. There is no
# init system inside, so no package's service starts, and no systemctl
# there can reach the host's manager (its sockets are under the new /run).
set -euo pipefail
FRESH_CACHE=${FRESH_CACHE:-/work/fresh-cache}
FRESH_WORLDS=${FRESH_WORLDS:-/work/fresh-worlds}
FRESH_LOGS=${FRESH_LOGS:-/work/fresh-logs}
SUITE=bookworm
USERNAME=newcomer
image=$FRESH_CACHE/debian12-minbase.tar
here=$(cd "$(dirname "$0")/.." && pwd)

die() { echo "fresh-debian12: $*" >&2; exit 1; }
[ "$(id -u)" -eq 0 ] || die "runs as root (debootstrap, namespaces, chroot)"

# The first URIs of the host's Debian sources: the mirror the machine uses.
host_mirror() {
  local f=/etc/apt/sources.list.d/debian.sources
  if [ -r "$f" ]; then
    awk '/^URIs:/ { print $2; exit }' "$f"
  else
    awk '$1 == "deb" && $3 ~ /^bookworm$/ { print $2; exit }' /etc/apt/sources.list
  fi
}

make_image() {
  command -v debootstrap >/dev/null || die "needs debootstrap (apt-get install debootstrap)"
  mkdir -p "$FRESH_CACHE"
  local tmp mirror
  tmp=$(mktemp -d "$FRESH_CACHE/build.XXXXXX")
  trap 'rm -rf --one-file-system "$tmp"' EXIT
  mirror=$(host_mirror)
  [ -n "$mirror" ] || die "no Debian mirror found in the host's apt sources"
  echo "debootstrap --variant=minbase --include=sudo $SUITE from $mirror"
  debootstrap --variant=minbase --include=sudo "$SUITE" "$tmp/root" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
    { tail -n 20 "$tmp/debootstrap.log"; die "debootstrap failed"; }
  # The sources a Debian 12 install has: the release, its updates, security.
  rm -f "$tmp/root/etc/apt/sources.list"
  cat >"$tmp/root/etc/apt/sources.list.d/debian.sources" <<EOF
Types: deb
URIs: $mirror
Suites: $SUITE $SUITE-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: ${mirror%/debian}/debian-security
Suites: $SUITE-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
  echo fresh-debian12 >"$tmp/root/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tfresh-debian12\n::1\tlocalhost ip6-localhost ip6-loopback\n' \
    >"$tmp/root/etc/hosts"
  # Up to date, with package lists, as an installed machine is.
  in_world "$tmp/root" root 'apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get -y -qq dist-upgrade >/dev/null && apt-get clean'
  # The user who may use sudo. Its rule stands for the password a person
  # would type (no terminal here to type it on).
  in_world "$tmp/root" root "useradd -m -s /bin/bash -G sudo $USERNAME &&
    echo '$USERNAME ALL=(ALL:ALL) NOPASSWD: ALL' >/etc/sudoers.d/$USERNAME && chmod 440 /etc/sudoers.d/$USERNAME"
  rm -f "$tmp/root/etc/resolv.conf"
  tar --numeric-owner -C "$tmp/root" -cf "$tmp/image.tar" .
  mv "$tmp/image.tar" "$image"
  rm -rf --one-file-system "$tmp"
  trap - EXIT
  echo "image: $image ($(du -h "$image" | cut -f1))"
}

# in_world ROOTDIR USER COMMAND: COMMAND through a login shell of USER in
# the world, in namespaces of its own; returns its status.
in_world() {
  local root=$1 who=$2 cmd=$3
  cp /etc/resolv.conf "$root/etc/resolv.conf.fresh" 2>/dev/null || true
  # --kill-child: once unshare is gone, so is the world's first process,
  # and with it every process of its pid namespace. unshare ignores INT and
  # TERM while it waits, so it runs as a job of its own (job control: its
  # signals stay as they were, Ctrl-C inside the world still interrupts)
  # that this script waits for and kills when it is ended.
  set -m
  ${FRESH_NICE:+nice -n "$FRESH_NICE"} unshare --mount --pid --uts --ipc --fork --kill-child \
    --propagation private \
    /bin/bash -s -- "$root" "$who" "$cmd" <<'INNER' &
set -eu
root=$1 who=$2 cmd=$3
hostname fresh-debian12
# The world's / is a mount, as a machine's is: `mount --make-rslave /` and
# unshare --propagation fail on a plain folder. Then what goes under it,
# /proc of this pid namespace first.
mount --bind "$root" "$root"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount --make-rslave "$root/dev"
# A shm and a pts of the world's own, not the host's.
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
mount -t devpts -o newinstance,ptmxmode=0666,mode=620,gid=5 devpts "$root/dev/pts"
mount --bind "$root/dev/pts/ptmx" "$root/dev/ptmx"
mount --rbind /sys "$root/sys"
mount --make-rslave "$root/sys"
mount -t tmpfs -o nosuid,nodev,mode=755 tmpfs "$root/run"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/tmp"
mkdir -p "$root/run/lock" && chmod 1777 "$root/run/lock"
[ -e "$root/etc/resolv.conf.fresh" ] && mv -f "$root/etc/resolv.conf.fresh" "$root/etc/resolv.conf"
if [ -d "$root/fresh-logs" ] && [ -n "${FRESH_LOGDIR:-}" ]; then
  mount --bind "$FRESH_LOGDIR" "$root/fresh-logs"
fi
set +e
# Not exec'd: this shell stays the namespace's first process and reaps
# whatever is orphaned inside.
chroot "$root" /usr/bin/env -i TERM="${TERM:-dumb}" LANG=C.UTF-8 PATH=/usr/sbin:/usr/bin:/sbin:/bin \
  /bin/su -l "$who" -c "$cmd"
exit $?
INNER
  world_pid=$!
  set +m
  local rc=0
  wait "$world_pid" || rc=$?
  world_pid=
  return $rc
}

new_world() {
  local name=$1
  [ -f "$image" ] || make_image >&2
  mkdir -p "$FRESH_WORLDS"
  local w=$FRESH_WORLDS/$name
  [ ! -e "$w" ] || die "$w exists"
  mkdir -p "$w"
  tar --numeric-owner -C "$w" -xpf "$image"
  echo "$w"
}

remove_world() {
  local w=$1
  # Nothing of the world may still be mounted here (its mounts were private
  # to its namespace); refuse rather than remove through a mount.
  if awk -v w="$w" '$5 == w || index($5, w "/") == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
    die "$w still has mounts; left in place"
  fi
  rm -rf --one-file-system "$w"
}

# What the host's network looks like, to compare before and after.
host_state() {
  {
    ip -o link show | sed -E 's/^[0-9]+: //; s/ state .*//'
    ip route show table all
    ip -6 route show table all
    ip rule; ip -6 rule
    nft list ruleset 2>/dev/null || true
    cat /etc/resolv.conf
  } 2>&1 | sha256sum | cut -c1-16
}

# What has something start in the world at its boot or in a user's session:
# systemd's links (not its masks) and SysV's start links, as paths in the
# world, read from outside it.
world_enabled() {
  local w=$1
  {
    find "$w/etc/systemd/system" "$w/etc/systemd/user" -type l ! -lname /dev/null 2>/dev/null || true
    find "$w"/etc/rc[S2345].d -name 'S[0-9][0-9]?*' 2>/dev/null || true
  } | sed "s#^$w##" | LC_ALL=C sort
}

# Set once a world is made: every way out removes it (unless kept). The
# world's processes die with unshare (--kill-child), and its mounts with
# them: they were never the host's.
world= keep_world= world_pid=
end_world() {
  local rc=$?
  trap '' INT TERM
  if [ -n "$world_pid" ]; then
    kill -KILL "$world_pid" 2>/dev/null || true
    wait "$world_pid" 2>/dev/null || true
  fi
  if [ -n "$world" ]; then
    if [ -n "$keep_world" ]; then echo "kept: $world" >&2; else remove_world "$world"; fi
  fi
  exit $rc
}
trap end_world EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

cmd_run() {
  local who=root keep= name=run-$(date +%Y%m%d-%H%M%S)-$$ world_dir=
  while [ $# -gt 0 ]; do
    case $1 in
      --user) who=$USERNAME ;;
      --keep) keep=1 ;;
      --name) name=$2; shift ;;
      --world) world_dir=$2; shift ;;
      --) shift; break ;;
      *) die "run: unknown option $1" ;;
    esac
    shift
  done
  [ $# -gt 0 ] || die "run: no command"
  local w rc=0
  if [ -n "$world_dir" ]; then
    # A kept world, kept again.
    [ -d "$world_dir/etc/apt" ] || die "$world_dir is no world"
    w=$(cd "$world_dir" && pwd) keep=1
  else
    w=$(new_world "$name")
  fi
  world=$w keep_world=$keep
  FRESH_LOGDIR=${FRESH_LOGDIR:-} in_world "$w" "$who" "$*" || rc=$?
  return $rc
}

# The README's quick start at REV: the indented lines of "## Quick start"
# before its first subsection.
quick_start() {
  git -C "$1" show "$2:README.md" |
    awk '/^## Quick start/ { on = 1; next } on && /^##/ { on = 0; done = 1 } on && !done && /^    [^ ]/ { sub(/^    /, ""); print }'
}

cmd_check() {
  local who=root keep= rev=HEAD repo=$here preinstall= jobs=4 test=1
  while [ $# -gt 0 ]; do
    case $1 in
      --user) who=$USERNAME ;;
      --keep) keep=1 ;;
      --rev) rev=$2; shift ;;
      --repo) repo=$2; shift ;;
      --preinstall) preinstall=$2; shift ;;
      --jobs) jobs=$2; shift ;;
      --no-test) test= ;;
      *) die "check: unknown option $1" ;;
    esac
    shift
  done
  local commit role name logs w rc=0
  commit=$(git -C "$repo" rev-parse --verify "$rev^{commit}")
  role=$([ "$who" = root ] && echo root || echo user)
  name=$(date +%Y%m%d-%H%M%S)-$role-${commit:0:8}
  logs=$FRESH_LOGS/$name
  mkdir -p "$logs"
  w=$(new_world "$name")
  world=$w keep_world=$keep
  echo "world $w, logs $logs"
  local home=/root
  [ "$who" = root ] || home=/home/$who

  # The repository's address: a bare copy of REV, the user's to read.
  git clone -q --bare --no-local "$repo" "$w/srv/larkmoor.git"
  git -C "$w/srv/larkmoor.git" update-ref refs/heads/fresh "$commit"
  git -C "$w/srv/larkmoor.git" symbolic-ref HEAD refs/heads/fresh
  chroot "$w" chown -R "$who:" /srv/larkmoor.git

  # The paste: each line of the block, as the README says for the role.
  {
    echo "# README quick start of $commit, as $who"
    quick_start "$repo" "$commit" | sed 's#<this repository.s address>#/srv/larkmoor.git#'
    [ -z "$test" ] || echo "make test"
  } >"$logs/paste.txt"
  if [ "$who" = root ]; then
    # "as root, leave sudo and its options out of every command"
    sed -E -i '/^#/!s/(^|&& |; )sudo( +-[^ ]+)*( +--[a-z-]+(=[^ ]*)?)* +/\1/g' "$logs/paste.txt"
  fi

  mkdir -p "$w/fresh-logs"
  chroot "$w" chown "$who:" /fresh-logs
  local ids
  ids=$(chroot "$w" id -u "$who"):$(chroot "$w" id -g "$who")
  chown "$ids" "$logs"
  # The driver runs each pasted line in one shell (a cd holds), each with
  # its own log, wall time and status; `make run` in a process group of its
  # own that gets SIGINT, as Ctrl-C would, once the window is up.
  cat >"$w/fresh-logs/paste.sh" <<'DRIVER'
set -m
export JOBS=${FRESH_JOBS:-4}
n=0
summary=/fresh-logs/summary
# The world's processes but this shell's ancestors and itself (procps is
# not in the base).
left_processes() {
  local p a mine=" $$ $PPID "
  for p in /proc/[0-9]*; do
    p=${p#/proc/}
    [ "$p" -gt 1 ] && [ "${mine#* $p }" = "$mine" ] || continue
    a=$(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null) || continue
    case $a in ''|*left_processes*|'tr '*|'tee -a /fresh-logs/summary '*|'/bin/su -l'*|'-su '*|'bash /fresh-logs/paste.sh'*) continue ;; esac
    printf '%s: %s; ' "$p" "$a"
  done
}
log_step() { printf '%-3s %-6s %8ss  %s\n' "$1" "$2" "$3" "$4" | tee -a "$summary"; }
# The package step's own time within a step (its last line), for the README.
install_time() { tr -d '\r' <"$1" | sed -n 's/^installed in /    packages installed in /p' | tee -a "$summary"; }
while IFS= read -r line <&9; do
  case $line in ''|'#'*) continue ;; esac
  n=$((n + 1))
  log=/fresh-logs/step$n.log
  t0=$(date +%s.%N)
  case $line in
    'make run'|'make run '*)
      # On a terminal of its own (script(1), in the base), as typed: Ctrl-C
      # is the terminal's interrupt character, which signals its foreground
      # process group, as it does for a person.
      rm -f /tmp/fresh-keys && mkfifo /tmp/fresh-keys
      # Appended, as the harness's own notes are: neither overwrites the other.
      : >"$log"
      script -qfec "$line" /dev/null </tmp/fresh-keys >>"$log" 2>&1 &
      job=$!
      exec 8>/tmp/fresh-keys
      up=
      while kill -0 "$job" 2>/dev/null; do
        if grep -q 'The window is up on a virtual display' "$log"; then up=1; break; fi
        sleep 2
      done
      tup=$(date +%s.%N)
      if [ -n "$up" ]; then
        sleep 3
        echo "== harness: window up after $(awk -v a="$t0" -v b="$tup" 'BEGIN{printf "%.0f", b-a}')s; Ctrl-C" >>"$log"
        printf '\003' >&8
        # Ctrl-C a second time after 60 s, as an impatient user would, noted.
        for _ in $(seq 60); do kill -0 "$job" 2>/dev/null || break; sleep 1; done
        if kill -0 "$job" 2>/dev/null; then echo "== harness: still running 60 s after Ctrl-C" >>"$log"; printf '\003' >&8; sleep 10; kill -KILL "$job"; fi
      fi
      wait "$job"; rc=$?
      exec 8>&-
      t1=$(date +%s.%N)
      what=$([ -n "$up" ] && echo "window-up, then Ctrl-C" || echo "ended before the window was up")
      log_step "$n" "rc=$rc" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.0f", b-a}')" "$line ($what)"
      install_time "$log"
      echo "    left after Ctrl-C: $(ls -d /tmp/larkmoor-run.* 2>/dev/null | tr '\n' ' ')$(left_processes)" | tee -a "$summary"
      [ -n "$up" ] || break
      ;;
    *)
      eval "$line" </dev/null >"$log" 2>&1; rc=$?
      t1=$(date +%s.%N)
      log_step "$n" "rc=$rc" "$(awk -v a="$t0" -v b="$t1" 'BEGIN{printf "%.0f", b-a}')" "$line"
      install_time "$log"
      [ "$rc" -eq 0 ] || break
      ;;
  esac
done 9</fresh-logs/paste.txt
if [ -d "$HOME/larkmoor" ] && [ "$(id -u)" -ne 0 ]; then
  echo "    root's files in the user's clone: $(find "$HOME/larkmoor" -user root 2>/dev/null | sed -n 1,20p | tr '\n' ' ')" | tee -a "$summary"
fi
DRIVER
  cp "$logs/paste.txt" "$w/fresh-logs/paste.txt"
  cp "$w/fresh-logs/"* "$logs/"
  chown -R "$ids" "$logs"

  local before after t0 enabled_before enabled_after
  before=$(host_state)
  enabled_before=$(world_enabled "$w")
  t0=$(date +%s)
  {
    echo "commit $commit ($(git -C "$repo" log -1 --format=%s "$commit" | cut -c1-80))"
    echo "role $who, home $home, JOBS=$jobs, started $(date -u +%FT%TZ)"
    [ -z "$preinstall" ] || echo "pre-installed (not the README's): $preinstall"
    echo "step status  wall     line"
  } >"$logs/summary"
  chown "$ids" "$logs/summary"
  cat "$logs/summary"
  if [ -n "$preinstall" ]; then
    FRESH_LOGDIR=$logs in_world "$w" root "DEBIAN_FRONTEND=noninteractive apt-get install -y -qq $preinstall >/fresh-logs/preinstall.log 2>&1" ||
      echo "pre-install failed (see preinstall.log)" | tee -a "$logs/summary"
  fi
  FRESH_LOGDIR=$logs FRESH_NICE=10 in_world "$w" "$who" "FRESH_JOBS=$jobs bash /fresh-logs/paste.sh" || rc=$?
  after=$(host_state)
  {
    echo "total $(($(date +%s) - t0))s, ended $(date -u +%FT%TZ)"
    if [ "$before" = "$after" ]; then echo "host network state (links, routes, rules, nf_tables, resolv.conf): unchanged"
    else echo "host network state CHANGED ($before -> $after)"; fi
    # The paste leaves the world's services as it found them.
    enabled_after=$(world_enabled "$w")
    if [ "$enabled_before" = "$enabled_after" ]; then echo "services enabled in the world: as before"
    else echo "services enabled in the world CHANGED:" && diff <(echo "$enabled_before") <(echo "$enabled_after") | sed -n 's/^[<>] /    &/p' || true; fi
  } | tee -a "$logs/summary"
  return $rc
}

case ${1:-} in
  image)
    shift
    if [ "${1:-}" = --rebuild ] || [ ! -f "$image" ]; then make_image; else echo "image: $image (exists; --rebuild to make it again)"; fi ;;
  run) shift; cmd_run "$@" ;;
  check) shift; cmd_check "$@" ;;
  *) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 2 ;;
esac
