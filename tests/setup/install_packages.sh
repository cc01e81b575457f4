#!/usr/bin/env bash
# .ci/install-packages [SCRIPT] leaves the machine's services and policy-rc.d
# as they were. Each case runs in a mount namespace of its own, where /etc,
# /usr/sbin, /usr/lib/systemd and /var/lib are throw-away
# overlays and /run is empty, against stand-ins for apt-get and dpkg-query
# that "install" small packages whose postinst enables their units and SysV
# scripts as Debian's do (the real deb-systemd-helper and update-rc.d).
# systemctl is the real one, working on the overlays offline; in the case of
# a running systemd a stand-in logs stop and start and hands the rest to the
# real one offline, and in the case of a machine without systemd there is
# none. Needs root (mount namespaces); touches nothing outside them.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
script=$(realpath "${1:-$here/../../.ci/install-packages}")
[ "$(id -u)" -eq 0 ] || { echo "needs root: each case runs in a mount namespace of its own" >&2; exit 1; }

# --- the world of one case (runs inside its mount namespace) ---------------
setup_world() {
  mount -t tmpfs tmpfs "$w"
  local d
  for d in /etc /usr/sbin /usr/lib/systemd /var/lib; do
    local n=${d//\//_}
    mkdir -p "$w/ovl/$n/up" "$w/ovl/$n/work"
    mount -t overlay overlay -o "lowerdir=$d,upperdir=$w/ovl/$n/up,workdir=$w/ovl/$n/work" "$d"
  done
  mount -t tmpfs tmpfs /run
  mkdir -p /usr/lib/systemd/system /usr/lib/systemd/user
  export SETUP_STATE=$w/state SETUP_LOG=$w/log
  mkdir -p "$SETUP_STATE" "$w/bin" "$w/ci/.ci/packages.d"
  : >"$SETUP_LOG"
  cp "$script" "$w/ci/.ci/install-packages"
  printf '%s\n' '# test packages' lkfake-web lkfake-dns lkfake-lib lkfake-old lkfake-kept \
    >"$w/ci/.ci/packages.d/test.txt"
  write_stand_ins "$w/bin"
  export PATH=$w/bin:$PATH
  # Before: lkfake-old installed with its service enabled (the machine's
  # own); lkfake-kept removed with its configuration kept, so its enabling
  # link still stands.
  install_files lkfake-old
  echo installed >"$SETUP_STATE/lkfake-old.status"
  DPKG_MAINTSCRIPT_PACKAGE=lkfake-old deb-systemd-helper enable lkfake-old.service >/dev/null 2>&1
  echo config-files >"$SETUP_STATE/lkfake-kept.status"
  ln -s /usr/lib/systemd/system/lkfake-kept.service /etc/systemd/system/multi-user.target.wants/lkfake-kept.service
  echo not-installed >"$SETUP_STATE/lkfake-web.status"
}

# The files package $1 ships (and lists for dpkg-query -L). Beside plain
# services and a socket: an alias, a template whose default instance a
# package enables and a target (as systemd's getty@.service and
# remote-fs.target), a unit of every user's session, and SysV scripts, one
# beside an enabled unit (as nginx's) and one beside a unit that is never
# enabled (as dbus's).
install_files() {
  local p=$1 units=() scripts=() u
  case $p in
    lkfake-web-common) units=(lkfake-web.service) scripts=(lkfake-web) ;;
    lkfake-dns) units=(lkfake-dns.service lkfake-dns.socket) ;;
    lkfake-init) units=(lkfake-getty@.service lkfake-remote.target user/lkfake-agent.socket) ;;
    lkfake-bus) units=(lkfake-bus.service) scripts=(lkfake-bus) ;;
    lkfake-old) units=(lkfake-old.service) ;;
    lkfake-kept) units=(lkfake-kept.service) ;;
  esac
  : >"$SETUP_STATE/$p.list"
  for u in "${units[@]}"; do
    [[ $u == */* ]] || u=system/$u
    case $u in
      *.socket) printf '[Socket]\nListenStream=127.0.0.1:5353\n[Install]\nWantedBy=sockets.target\n' ;;
      *@.service) printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=getty.target\nDefaultInstance=tty1\n' ;;
      *.target) printf '[Unit]\nDescription=test\n[Install]\nWantedBy=multi-user.target\n' ;;
      */lkfake-bus.service) printf '[Service]\nExecStart=/bin/true\n' ;;
      */lkfake-dns.service) printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\nAlias=lkfake-resolver.service\n' ;;
      *) printf '[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=multi-user.target\n' ;;
    esac >"/usr/lib/systemd/$u"
    echo "/usr/lib/systemd/$u" >>"$SETUP_STATE/$p.list"
  done
  for u in "${scripts[@]}"; do
    printf '%s\n' '#!/bin/sh' '### BEGIN INIT INFO' "# Provides: $u" '# Required-Start: $remote_fs' \
      '# Required-Stop: $remote_fs' '# Default-Start: 2 3 4 5' '# Default-Stop: 0 1 6' \
      '# Short-Description: test' '### END INIT INFO' \
      "echo \"init.d $u \$1\" >>\"\$SETUP_LOG\"" >"/etc/init.d/$u"
    chmod 755 "/etc/init.d/$u"
    echo "/etc/init.d/$u" >>"$SETUP_STATE/$p.list"
  done
}

write_stand_ins() {
  local bin=$1
  # dpkg-query: the states in $SETUP_STATE/<package>.status, the file lists
  # in <package>.list.
  cat >"$bin/dpkg-query" <<'EOF'
#!/usr/bin/env bash
set -u
case "$1 ${2:-}" in
  "-W -f=\${Package} \${db:Status-Status}\n")
    for f in "$SETUP_STATE"/*.status; do echo "$(basename "$f" .status) $(cat "$f")"; done ;;
  "-W -f=\${Status}")
    s=$(cat "$SETUP_STATE/$3.status" 2>/dev/null) || { echo "dpkg-query: no packages found matching $3" >&2; exit 1; }
    [ "$s" = installed ] && printf 'install ok installed' || printf 'deinstall ok %s' "$s" ;;
  "-L "*) cat "$SETUP_STATE/$2.list" 2>/dev/null || exit 1 ;;
  *) echo "dpkg-query stand-in: unexpected arguments: $*" >&2; exit 2 ;;
esac
EOF
  # apt-get: logs each call and what policy-rc.d answers during the install;
  # installs the packages (lkfake-web brings lkfake-web-common and
  # lkfake-init, lkfake-lib brings lkfake-bus) and enables their units and
  # SysV scripts as a postinst does. With $SETUP_STATE/fail or /interrupt it
  # stops after the first package, the way a later package's failed script
  # or a Ctrl-C leaves it: it fails, or interrupts its caller and ends as
  # the signal would have ended it (with $SETUP_STATE/reader, after it ended
  # the reader of the output whose process id that file holds). With
  # $SETUP_STATE/slow it takes 2.5 s.
  {
    echo '#!/usr/bin/env bash'
    echo 'set -euo pipefail'
    declare -f install_files
    cat <<'EOF'
echo "apt-get $*" >>"$SETUP_LOG"
# What the real one says on the way, which only a failure shows.
echo "Reading package lists... (apt-get $1)"
[ "$1" = install ] || exit 0
# A slow install, as a fresh machine's takes minutes.
[ ! -e "$SETUP_STATE/slow" ] || sleep 2.5
if [ -x /usr/sbin/policy-rc.d ]; then
  rc=0; /usr/sbin/policy-rc.d lkfake-web start || rc=$?; echo "policy-rc.d answers $rc" >>"$SETUP_LOG"
else
  echo "policy-rc.d absent" >>"$SETUP_LOG"
fi
for p in "$@"; do
  case $p in -*|install) continue ;; esac
  if [ -n "${installed_one:-}" ]; then
    [ ! -e "$SETUP_STATE/fail" ] || { echo "E: Sub-process lkfake $p returned an error code (1)" >&2; exit 100; }
    if [ -e "$SETUP_STATE/interrupt" ]; then
      # Ctrl-C ends the terminal's whole job, a reader of the output too.
      if [ -e "$SETUP_STATE/reader" ]; then
        reader=$(cat "$SETUP_STATE/reader"); kill "$reader"
        while kill -0 "$reader" 2>/dev/null; do sleep 0.01; done
      fi
      kill -INT "$PPID"; exit 130
    fi
  fi
  installed_one=1
  case $p in
    lkfake-web) brings=(lkfake-web-common lkfake-init) ;;
    lkfake-lib) brings=(lkfake-bus) ;;
    *) brings=() ;;
  esac
  for q in $p "${brings[@]}"; do
    install_files "$q"
    echo installed >"$SETUP_STATE/$q.status"
    while read -r f; do
      u=${f##*/}
      case $f in
        */systemd/system/* | */systemd/user/*)
          scope=()
          [[ $f != */user/* ]] || scope=(--user)
          if grep -q '^\[Install\]' "$f"; then
            DPKG_MAINTSCRIPT_PACKAGE=$q deb-systemd-helper "${scope[@]}" enable "$u"
            DPKG_MAINTSCRIPT_PACKAGE=$q deb-systemd-helper "${scope[@]}" --quiet is-enabled "$u" &&
              echo "$u: enabled" >>"$SETUP_LOG"
          fi ;;
        /etc/init.d/*)
          update-rc.d "$u" defaults
          [ -z "$(ls /etc/rc2.d/S??"$u")" ] || echo "$u: start links" >>"$SETUP_LOG" ;;
      esac
    done <"$SETUP_STATE/$q.list"
  done
done
EOF
  } >"$bin/apt-get"
  chmod 755 "$bin/dpkg-query" "$bin/apt-get"
}

# A manager that runs: /run/systemd/system stands, and systemctl logs what
# a manager would do (none may reach a real manager) and edits the links
# offline, where the machine has a systemctl.
pretend_systemd_runs() {
  mkdir -p /run/systemd/system
  cat >"$w/bin/systemctl" <<'EOF'
#!/usr/bin/env bash
for a in "$@"; do
  case $a in
    stop|start|restart|reload|daemon-reload) echo "systemctl $*" >>"$SETUP_LOG"; exit 0 ;;
    enable|disable) echo "systemctl $*" >>"$SETUP_LOG"; break ;;
    -*) ;;
    *) break ;;
  esac
done
SYSTEMD_OFFLINE=1 exec /usr/bin/systemctl "$@"
EOF
  chmod 755 "$w/bin/systemctl"
  hash -r
}

failures=0
check() {  # check DESCRIPTION COMMAND...
  if "${@:2}"; then echo "ok: $1"; else echo "FAIL: $1" >&2; failures=$((failures + 1)); fi
}
# Enabled as systemd has it: a link under /etc/systemd/system (what
# `systemctl disable` removes), read without systemctl, which a machine may
# lack.
linked() { test -L "/etc/systemd/system/$1"; }
unlinked() { ! linked "$1"; }
rc_start_links() { ls /etc/rc[2-5].d/S??"$1" 2>/dev/null | wc -l; }
rc_stop_links() { ls /etc/rc[2-5].d/K??"$1" 2>/dev/null | wc -l; }
logged() { grep -qxF -- "$1" "$SETUP_LOG"; }
not_logged() { ! grep -q -- "$1" "$SETUP_LOG"; }

# Services: whatever the install enabled is disabled, the machine's own stay.
check_services() {
  check "the new package's service is disabled" unlinked multi-user.target.wants/lkfake-web.service
  check "its SysV script has no start link left" test "$(rc_start_links lkfake-web)" = 0
  check "a new socket unit is disabled" unlinked sockets.target.wants/lkfake-dns.socket
  check "a new service beside it is disabled" unlinked multi-user.target.wants/lkfake-dns.service
  check "... and its alias is gone" unlinked lkfake-resolver.service
  check "a template's default instance is disabled" unlinked getty.target.wants/lkfake-getty@tty1.service
  check "a new target is disabled" unlinked multi-user.target.wants/lkfake-remote.target
  check "a new unit of users' sessions is disabled" test ! -L /etc/systemd/user/sockets.target.wants/lkfake-agent.socket
  check "a SysV script beside a unit never enabled has no start link left" test "$(rc_start_links lkfake-bus)" = 0
  check "... but stop links in its runlevels, so that an upgrade keeps it disabled" \
    test "$(rc_stop_links lkfake-bus)" = 4
  check "the machine's own service stays enabled" linked multi-user.target.wants/lkfake-old.service
  check "a service of a package removed with its configuration stays enabled" \
    linked multi-user.target.wants/lkfake-kept.service
}
# One line for each unit the install enabled.
disabling_lines="disabling lkfake-agent.socket (enabled by its package's install)
disabling lkfake-bus.service (enabled by its package's install, as a SysV script)
disabling lkfake-dns.service (enabled by its package's install)
disabling lkfake-dns.socket (enabled by its package's install)
disabling lkfake-getty@tty1.service (enabled by its package's install)
disabling lkfake-remote.target (enabled by its package's install)
disabling lkfake-web.service (enabled by its package's install)"

case_offline() {
  setup_world
  rm -f /usr/sbin/policy-rc.d
  "$w/ci/.ci/install-packages" >"$w/out" 2>&1
  check "one line a list, one for the install and one for its time, no line of apt-get's" \
    test "$(sed -E 's/^installed in [0-9]+ min [0-9]+ s$/installed in TIME/' "$w/out")" = \
    "packages: test.txt: 5, to install: lkfake-dns lkfake-kept lkfake-lib lkfake-web
installing: lkfake-dns lkfake-kept lkfake-lib lkfake-web (apt-get's output is shown only if it fails)
installed in TIME
$disabling_lines"
  check "the install ran" logged "apt-get install -y -qq --no-install-recommends lkfake-dns lkfake-kept lkfake-lib lkfake-web"
  check "the install enabled the services (the stand-in works)" logged "lkfake-web.service: enabled"
  check "... the template's instance (the stand-in works)" logged "lkfake-getty@.service: enabled"
  check "... the unit of users' sessions (the stand-in works)" logged "lkfake-agent.socket: enabled"
  check "... and the SysV scripts (the stand-in works)" logged "lkfake-bus: start links"
  check_services
  check "no service may start during the install" logged "policy-rc.d answers 101"
  check "policy-rc.d is gone again" test ! -e /usr/sbin/policy-rc.d
  check "no SysV script ran (nothing had started)" not_logged "^init.d"
  # Everything present: nothing is installed or changed.
  : >"$SETUP_LOG"
  "$w/ci/.ci/install-packages" >"$w/out"
  check "a second run installs nothing" test ! -s "$SETUP_LOG"
  check "... and says so in one line" test "$(cat "$w/out")" = "packages: all 5 are installed"
}

# A slow install says it works (here a line a second, LK_INSTALL_TICK), with
# apt-get's last line, and what says so ends with the step.
case_slow() {
  setup_world
  rm -f /usr/sbin/policy-rc.d
  touch "$SETUP_STATE/slow"
  LK_INSTALL_TICK=1 "$w/ci/.ci/install-packages" >"$w/out" 2>&1
  check "a line a second while apt-get works, with its last line" \
    test "$(grep -cxE 'installing: 0 min [0-9] s so far; apt-get: Reading package lists\.\.\. \(apt-get install\)' "$w/out")" -ge 2
  sleep 1.5
  check "... and none after the install, the step ended" \
    test "$(sed -n '/^installed in /,$p' "$w/out" | grep -c 'so far')" = 0
}

# A machine without systemd (a container, a minimal Debian): no systemctl;
# the packages' scripts lay the links themselves, and they are undone all
# the same.
case_no_systemd() {
  setup_world
  rm -f /usr/sbin/policy-rc.d
  if [ -e /usr/bin/systemctl ]; then
    : >"$w/no-systemctl"
    mount --bind "$w/no-systemctl" /usr/bin/systemctl
  fi
  "$w/ci/.ci/install-packages" >"$w/out" 2>&1
  check "there is no systemctl (the world works)" test ! -x /usr/bin/systemctl
  check "the install enabled the services (the stand-in works)" logged "lkfake-web.service: enabled"
  check_services
  check "each named on a line of its own without systemd" test "$(grep '^disabling ' "$w/out")" = "$disabling_lines"
}

case_systemd_runs() {
  setup_world
  pretend_systemd_runs
  printf '#!/bin/sh\n# the owner'"'"'s\nexit 101\n' >/usr/sbin/policy-rc.d
  chmod 750 /usr/sbin/policy-rc.d
  cp -p /usr/sbin/policy-rc.d "$w/policy-before"
  "$w/ci/.ci/install-packages"
  check_services
  check "the new service is stopped" logged "systemctl stop lkfake-web.service"
  check "the new socket is stopped" logged "systemctl stop lkfake-dns.socket"
  check "the new SysV service is stopped" logged "systemctl stop lkfake-bus.service"
  check "a target, a template's instance and a unit of users' sessions are left as they run" \
    not_logged "^systemctl stop.*\(target\|@\|agent\)"
  check "the machine's own services are neither stopped nor disabled" not_logged "^systemctl \(stop\|disable\).*lkfake-\(old\|kept\)"
  check "the owner's policy-rc.d is left as it was" cmp -s /usr/sbin/policy-rc.d "$w/policy-before"
  check "... with its mode" test "$(stat -c %a /usr/sbin/policy-rc.d)" = 750
}

# Without systemd an owner's policy-rc.d that lets services start: the
# SysV script is told to stop, through the same policy.
case_owner_allows_starts() {
  setup_world
  printf '#!/bin/sh\nexit 0\n' >/usr/sbin/policy-rc.d
  chmod 755 /usr/sbin/policy-rc.d
  "$w/ci/.ci/install-packages"
  check_services
  check "the new SysV service is stopped" logged "init.d lkfake-web stop"
  check "the owner's policy-rc.d stays" test "$(cat /usr/sbin/policy-rc.d)" = "$(printf '#!/bin/sh\nexit 0')"
}

# An install that fails, or is interrupted, after its first package (which
# enabled its services): what it enabled is disabled all the same, so that
# the next run does not take it for the machine's own.
check_stopped_install() {  # check_stopped_install STAMP STATUS
  setup_world
  rm -f /usr/sbin/policy-rc.d
  touch "$SETUP_STATE/$1"
  local rc=0
  "$w/ci/.ci/install-packages" >"$w/out" 2>&1 || rc=$?
  check "the $1 step ends with status $2" test "$rc" = "$2"
  check "the first package was installed (the stand-in works)" logged "lkfake-dns.socket: enabled"
  check "the new socket unit is disabled after the $1 install" unlinked sockets.target.wants/lkfake-dns.socket
  check "the new service beside it is disabled after the $1 install" unlinked multi-user.target.wants/lkfake-dns.service
  check "... and said so" grep -qxF "disabling lkfake-dns.socket (enabled by its package's install)" "$w/out"
  check "the machine's own service stays enabled" linked multi-user.target.wants/lkfake-old.service
  check "policy-rc.d is gone after the $1 install" test ! -e /usr/sbin/policy-rc.d
  check "apt-get's lines are shown after the $1 install" grep -qF "Reading package lists... (apt-get install)" "$w/out"
  [ "$1" != fail ] || check "... its error in full" grep -qxF "E: Sub-process lkfake lkfake-kept returned an error code (1)" "$w/out"
}
case_install_fails() { check_stopped_install fail 100; }
case_install_interrupted() { check_stopped_install interrupt 130; }

# Ctrl-C on `make test 2>&1 | tee LOG` ends tee as well: the clean-up has no
# one left to tell, and still disables what the install enabled.
case_install_interrupted_reader_gone() {
  setup_world
  rm -f /usr/sbin/policy-rc.d
  touch "$SETUP_STATE/interrupt"
  mkfifo "$w/pipe"
  cat "$w/pipe" >"$w/out" &
  echo $! >"$SETUP_STATE/reader"
  local rc=0
  "$w/ci/.ci/install-packages" >"$w/pipe" 2>&1 || rc=$?
  check "the first package was installed (the stand-in works)" logged "lkfake-dns.socket: enabled"
  check "the reader had the first lines (the stand-in works)" grep -q "^installing: " "$w/out"
  check "the new socket unit is disabled with no reader left" unlinked sockets.target.wants/lkfake-dns.socket
  check "the new service beside it is disabled with no reader left" unlinked multi-user.target.wants/lkfake-dns.service
  check "policy-rc.d is gone with no reader left" test ! -e /usr/sbin/policy-rc.d
  check "the interrupted step still ends with status 130" test "$rc" = 130
}

if [ "${2:-}" = --case ]; then
  w=$4
  "case_$3"
  exit $((failures > 0))
fi
# The mount point of each case's tmpfs; empty outside its namespace.
w=$(mktemp -d /tmp/lk-setup-test.XXXXXX)
trap 'rmdir "$w"' EXIT
rc=0
for c in offline slow no_systemd systemd_runs owner_allows_starts install_fails install_interrupted install_interrupted_reader_gone; do
  echo "== $c"
  unshare -m --propagation private bash "$0" "$script" --case "$c" "$w" || rc=1
done
exit $rc
