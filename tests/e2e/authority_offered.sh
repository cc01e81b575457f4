#!/bin/bash
# Which X authority root's program takes, and so which cookie it offers the
# display, when a user's environment reaches root. The user at the desktop
# (nobody) runs the X server on :5; another user (lkvictim) has a 0600
# authority file in a folder of its own, and root has one only it may read.
# Each run is pid 1 of mount, pid and network namespaces of its own where
# /run, /var/lib, /root and /tmp are throw-away:
#   su-victim: root's own start (no SUDO_*) in the user's environment, as
#              `su` without `-` leaves it: XAUTHORITY is a link of the
#              user's to lkvictim's file;
#   su-root:   the same, the link leading to root's own file;
#   forged:    the same environment with SUDO_UID naming lkvictim and
#              XAUTHORITY lkvictim's file; the log-in is the user's;
#   forged-su: the same without a log-in uid, started from a process whose
#              real uid is the user's, as su's own process is;
# each on a fake X server of the user's (lib/x_witness.py) that records the
# cookie offered: neither lkvictim's nor root's reaches it, no copy in the
# run folder holds either file while the program waits for the display, and
# the program says why XAUTHORITY was ignored.
#   sudo:      a start through sudo by the user, whose log-in confirms
#              SUDO_UID, with the user's own file on a real X server that
#              lets in no client without that cookie: the window comes up.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
LIB=$(cd "$(dirname "$0")/lib" && pwd)
for f in "$BIN/larkmoor" /usr/bin/Xvfb /usr/bin/xauth /usr/bin/setpriv; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import Xlib' 2> /dev/null || { echo "FAIL: python3-xlib missing" >&2; exit 1; }
if ! sh -c 'echo 65534 > /proc/self/loginuid' 2> /dev/null; then
    echo "SKIP: this kernel does not let a test set its login uid" >&2
    exit 0
fi

WORK=$(mktemp -d /tmp/lk-authority.XXXXXX)
. "$LIB/cleanup.sh"; end_dir "$WORK"
chmod 755 "$WORK"
U=$WORK/user
V=$WORK/victim
APP=$WORK/app
mkdir -p "$U" "$V" "$APP/config"
cp "$BIN/larkmoor" "$APP/"
cp -r "$BIN/skins" "$APP/"
printf '[basic]\nrememberuser=0\nautologin=0\nbIsFirstRunApp=0\nAutomaticHideWindow=0\n' > "$WORK/config.ini"
install -m 0644 "$LIB/x_witness.py" "$WORK/x_witness.py"
{ cat /etc/passwd; echo "lkvictim:x:64321:64321::$V:/usr/sbin/nologin"; } > "$WORK/passwd"
{ cat /etc/group; echo "lkvictim:x:64321:"; } > "$WORK/group"

cookie() { od -An -N16 -tx1 /dev/urandom | tr -d ' \n'; }
VICTIMS=$(cookie)
ROOTS=$(cookie)
USERS=$(cookie)
xauth -q -f "$V/.Xauthority" add :5 . "$VICTIMS" 2> /dev/null
xauth -q -f "$WORK/root-only" add :5 . "$ROOTS" 2> /dev/null
xauth -q -f "$U/.Xauthority" add :5 . "$USERS" 2> /dev/null
ln -s "$V/.Xauthority" "$U/to-victim"
ln -s "$WORK/root-only" "$U/to-root"
chown -hR 65534:65534 "$U"
chown -R 64321:64321 "$V"
chmod 700 "$V"
chmod 600 "$V/.Xauthority" "$WORK/root-only"

cat > "$WORK/inner.sh" <<'INNER'
#!/bin/bash
set -uo pipefail
said() { echo "$*" >> "$WORK/failures-$MODE"; }
mount --make-rprivate /
t=$WORK/tmp-$MODE
mkdir -p "$t/.X11-unix" "$t${WORK#/tmp}"
chmod 1777 "$t" "$t/.X11-unix"
mount --bind "$WORK" "$t${WORK#/tmp}"
mount --rbind "$t" /tmp
mount -t tmpfs -o mode=0755 tmpfs /run
mount -t tmpfs -o mode=0755 tmpfs /var/lib
mount -t tmpfs -o mode=0700 tmpfs /root
mkdir -p /var/lib/xkb && chown 65534:65534 /var/lib/xkb
mount --bind "$WORK/passwd" /etc/passwd
mount --bind "$WORK/group" /etc/group
as_user() { setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
# The log-in's uid, as the session's log-in service set it, or none.
echo "${LOGIN:-4294967295}" > /proc/self/loginuid

mkfifo "$WORK/server-$MODE"
if [ "$MODE" = sudo ]; then
    as_user Xvfb :5 -auth "$U/.Xauthority" -nolisten tcp -displayfd 1 -screen 0 800x600x24 \
        > "$WORK/server-$MODE" 2> "$WORK/xvfb-$MODE.log" &
else
    as_user /usr/bin/python3 "$WORK/x_witness.py" serve /tmp/.X11-unix/X5 > "$WORK/server-$MODE" &
fi
exec 5< "$WORK/server-$MODE"
read -r -t 30 -u 5 ready || { said "the X server did not start"; exit 0; }

# The user's environment, as `su` without `-` hands it to root.
start=(env -i HOME="$U" USER=nobody LOGNAME=nobody SHELL=/bin/sh PATH=/usr/bin:/bin LANG=C.UTF-8 DISPLAY=:5
    XAUTHORITY="$XAUTH" $STARTER)
# su's own process: root's powers, the user's real uid.
[ "$MODE" != forged-su ] || start=(setpriv --ruid=65534 bash -pc '"$@"; exit $?' su setpriv --ruid=0 "${start[@]}")
cd "$U"
"${start[@]}" "$APP/larkmoor" --hideicon > "$WORK/app-$MODE.log" 2>&1 &
pid=$!

if [ "$MODE" = sudo ]; then
    as_user env -i DISPLAY=:5 XAUTHORITY="$U/.Xauthority" /usr/bin/python3 "$WORK/x_witness.py" wait-window 60 \
        > "$WORK/window-$MODE.log" 2>&1 || said "no window came up: $(cat "$WORK/window-$MODE.log")"
else
    if read -r -t 60 -u 5 offered; then
        # The program waits for the display's answer: its copy, if any, is there.
        for copy in /run/larkmoor/xauthority.*; do
            [ -e "$copy" ] || continue
            cmp -s "$copy" "$V/.Xauthority" && said "a copy of root's holds lkvictim's file"
            cmp -s "$copy" "$WORK/root-only" && said "a copy of root's holds root's own file"
        done
        case $offered in
        *"$VICTIMS"*) said "lkvictim's cookie was offered to the user's X server" ;;
        *"$ROOTS"*) said "root's own cookie was offered to the user's X server" ;;
        esac
        echo "$offered" > "$WORK/offered-$MODE"
    else
        said "the program never reached the display"
    fi
    grep -q "^XAUTHORITY $XAUTH ignored: " "$WORK/app-$MODE.log" || said "XAUTHORITY not said to be ignored"
fi
kill -KILL $pid 2> /dev/null
exit 0
INNER

run() {  # MODE XAUTHORITY LOGIN STARTER
    cp "$WORK/config.ini" "$APP/config/config.ini"
    MODE=$1 XAUTH=$2 LOGIN=$3 STARTER=$4 WORK=$WORK APP=$APP U=$U V=$V VICTIMS=$VICTIMS ROOTS=$ROOTS \
        timeout -k 5 150 unshare -m -p -n -f --mount-proc --kill-child bash "$WORK/inner.sh" ||
        echo "the run ended with status $?" >> "$WORK/failures-$1"
    if [ -s "$WORK/failures-$1" ]; then
        echo "--- $1: the program said:" >&2
        cat "$WORK/app-$1.log" >&2 || true
        [ ! -s "$WORK/offered-$1" ] || echo "--- $1: the X server was offered: $(cat "$WORK/offered-$1")" >&2
        sed "s/^/FAIL: $1: /" "$WORK/failures-$1" >&2
        return 1
    fi
}

status=0
run su-victim "$U/to-victim" 65534 "" || status=1
run su-root "$U/to-root" 65534 "" || status=1
run forged "$V/.Xauthority" 65534 "SUDO_UID=64321 SUDO_GID=64321 SUDO_USER=lkvictim" || status=1
run forged-su "$V/.Xauthority" "" "SUDO_UID=64321 SUDO_GID=64321 SUDO_USER=lkvictim" || status=1
run sudo "$U/.Xauthority" 65534 "SUDO_UID=65534 SUDO_GID=65534 SUDO_USER=nobody" || status=1
[ $status = 0 ] || exit 1
echo "authority_offered: OK"
