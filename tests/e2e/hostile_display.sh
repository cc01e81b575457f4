#!/bin/bash
# Root's window on the display of a user who means harm: any program that
# user runs shares the display and the session and waits for the owner to
# start the program through sudo or pkexec. The X server and the desktop
# (lib/hostile_desktop.py) run as that user (nobody), with access control,
# and publish everything a desktop publishes with the user's chosen values:
# X resources and XSETTINGS whose cursor, GTK, icon, module and
# input-method themes lead through "../" into the user's folder (a FIFO as a
# cursor there, a link to a file only root may read, an "#include"d
# resource file), the accessibility bus on the root window and the owner of
# root's session-bus selection, each a `unixexec:` address whose shell would
# leave a marker. dbus-launch is installed, as on desktops that depend on
# it. The desktop is also the system tray.
#
# The program runs in the client namespace of program_world.sh (the service
# fixture answers the log-in), under strace, in mount and pid namespaces of
# its own where /run, /var/lib, /root and /tmp are throw-away:
#   sudo:   as after the README's `sudo --preserve-env=DISPLAY,XAUTHORITY,
#           WAYLAND_DISPLAY` from the user's folder; the remembered account
#           logs in by itself;
#   pkexec: as pkexec starts it (PKEXEC_UID), with no session-bus selection
#           on the display (dbus-launch would start a bus daemon of root's);
#           the account is typed into the log-in window on the keyboard.
# Each: the main window comes up and its tray icon docks at the desktop's
# tray, SIGTERM ends the program within 10 s; no marker is left, no process
# either (no dbus-daemon, no dbus-launch), the program ran nothing but
# itself, and no path it used reached outside root's and the system's
# folders (lib/trace_reach.py: the paths asked for and the objects opened)
# but the XAUTHORITY file, which only the reader that became the user may
# open.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
SRC=${LARKMOOR_SOURCE_DIR:-$(cd "$(dirname "$0")/../.." && pwd)}
LIB=$(cd "$(dirname "$0")/lib" && pwd)
for f in "$BIN/larkmoor" /usr/bin/Xvfb /usr/bin/xauth /usr/bin/dbus-launch /usr/bin/strace /usr/bin/ss-server \
    /usr/bin/setpriv /usr/bin/mcookie; do
    [ -x "$f" ] || { echo "FAIL: $f missing" >&2; exit 1; }
done
/usr/bin/python3 -c 'import Xlib' 2> /dev/null || { echo "FAIL: python3-xlib missing" >&2; exit 1; }
. "$LIB/program_world.sh"

program_world_names hd hostile
NET=10.97
SS_PASS=hostile-secret
program_world_init hd

# The user's folder: what the hostile names lead to.
U=$WORK/user
for theme in resource-theme xsettings-theme xsettings-theme0 xsettings-theme1 icon-theme gtk-theme; do
    mkdir -p "$U/$theme/cursors"
    printf '[Icon Theme]\nInherits=%s\n' "$theme-parent" > "$U/$theme/index.theme"
    for cursor in left_ptr default xterm hand2 watch; do printf 'not a cursor' > "$U/$theme/cursors/$cursor"; done
done
rm "$U/resource-theme/cursors/left_ptr" "$U/xsettings-theme0/cursors/left_ptr"
mkfifo "$U/resource-theme/cursors/left_ptr" "$U/xsettings-theme0/cursors/left_ptr"
printf 'root only\n' > "$WORK/root-only"
chmod 600 "$WORK/root-only"
ln -sf "$WORK/root-only" "$U/xsettings-theme1/cursors/left_ptr"
printf '*included: yes\n' > "$U/included-resources"
chown -R 65534:65534 "$U"
chmod 755 "$WORK"
# The run hides /tmp, where the source tree may sit, and the desktop runs as
# the user, whom a home folder may keep out: the scripts run from copies.
install -m 0644 "$LIB/hostile_desktop.py" "$LIB/trace_reach.py" "$LIB/pid_gone.py" "$WORK/"
mkdir -m 755 "$WORK/markers"
cp "$BIN/larkmoor-screenshot" "$APP/"
USER64=$(printf '%s' "$EMAIL" | base64)
PASS64=$(printf 'account password' | base64)

cat > "$WORK/inner.sh" <<'INNER'
#!/bin/bash
# Pid 1 of the run's namespaces: whatever the program leaves ends with it.
set -uo pipefail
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
mount --bind "$WORK/resolv.conf" /etc/resolv.conf
# The user's log-in, which confirms SUDO_UID and PKEXEC_UID.
echo 65534 > /proc/self/loginuid
as_user() { env -i PATH=/usr/bin:/bin HOME="$U" DISPLAY=:7 XAUTHORITY="$U/.Xauthority" \
    setpriv --reuid=65534 --regid=65534 --clear-groups "$@"; }
said() { echo "$*" >> "$WORK/failures-$MODE"; }

as_user xauth -q -f "$U/.Xauthority" add :7 . "$(mcookie)" 2> /dev/null
# The server writes its number on fd 3 once clients can connect.
mkfifo "$WORK/xready-$MODE"
as_user Xvfb :7 -displayfd 3 -auth "$U/.Xauthority" -nolisten tcp -screen 0 1024x768x24 \
    3> "$WORK/xready-$MODE" > "$WORK/xvfb-$MODE.log" 2>&1 &
read -r -t 30 _ < "$WORK/xready-$MODE" || { said "the X server did not start"; exit 0; }
# The desktop's lines come on fd 4 as it says them (and go to its log).
exec 4< <(as_user /usr/bin/python3 "$WORK/hostile_desktop.py" publish "$U" "$WORK/markers" $DESKTOP_ARGS 2>&1 |
    tee "$WORK/desktop-$MODE.log")
desktop_says() {  # LINE: until the desktop says it (60 s at most between two lines)
    local line
    while read -r -t 60 line <&4; do [ "$line" = "$1" ] && return 0; done
    return 1
}
desktop_says ready || { said "the desktop did not start"; exit 0; }

if [ "$MODE" = sudo ]; then
    cd "$U"
    start=(SUDO_UID=65534 SUDO_GID=65534 SUDO_USER=nobody "SUDO_COMMAND=$APP/larkmoor" MAIL=/var/mail/root)
else
    cd /root
    start=(PKEXEC_UID=65534)
fi
env -i HOME=/root USER=root LOGNAME=root SHELL=/bin/bash TERM=xterm LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin DISPLAY=:7 XAUTHORITY="$U/.Xauthority" \
    "${start[@]}" strace -f -qq -s 4096 -y -o "$WORK/trace-$MODE" -e trace=%file,%process,%creds "$APP/larkmoor" \
    > "$WORK/app-$MODE.log" 2>&1 &
tracer=$!
[ "$MODE" = sudo ] || as_user /usr/bin/python3 "$WORK/hostile_desktop.py" type "$EMAIL" "account password" \
    > "$WORK/typed-$MODE.log" 2>&1 || said "typing: $(cat "$WORK/typed-$MODE.log")"

# The main window opens its channel before it shows its tray icon.
desktop_says "tray: dock" || said "no tray icon docked"
[ -S /run/larkmoor/Orvex_WND_Class_150213.sock ] || said "no main window"
pid=$(pgrep -P $tracer -x larkmoor) || pid=
grep -q "email=user%40example.org" "$WORK/replies/requests.log" 2> /dev/null || said "the fixture saw no log-in"

# A tool beside the program started as root with the user's whole
# environment (sudo -E): the same rule holds for it. Its Qt would look for
# plug-ins, logging rules, fonts and a runtime folder where the user says.
if [ "$MODE" = sudo ]; then
    env -i HOME="$U" USER=nobody LOGNAME=nobody PATH="$U/bin:/usr/bin:/bin" DISPLAY=:7 XAUTHORITY="$U/.Xauthority"         XDG_CONFIG_HOME="$U/.config" XDG_CONFIG_DIRS="$U/xdg:/etc/xdg" XDG_DATA_HOME="$U/share"         XDG_DATA_DIRS="$U/share:/etc/skel" XDG_CACHE_HOME="$U/.cache" XDG_RUNTIME_DIR="$U/run" TMPDIR="$U"         QT_PLUGIN_PATH="$U/plugins" QT_QPA_PLATFORM_PLUGIN_PATH="$U/plugins/platforms"         QT_LOGGING_CONF="$U/qtlogging.ini" FONTCONFIG_PATH="$U/fonts" XLOCALEDIR="$U/locale"         "${start[@]}" strace -f -qq -s 4096 -y -o "$WORK/trace-shot" -e trace=%file,%process,%creds \
        "$APP/larkmoor-screenshot" /root/shot.png > "$WORK/shot.log" 2>&1 ||
        said "the screenshot tool under the user's environment: $(cat "$WORK/shot.log")"
    /usr/bin/python3 "$WORK/trace_reach.py" "$WORK/trace-shot" --allow /usr --allow /lib --allow /lib64 \
        --allow /bin --allow /sbin --allow /etc --allow /proc --allow /sys --allow /dev --allow /run \
        --allow /var --allow /root --allow "$APP" --deny /etc/skel --deny /dev/shm \
        --deny /dev/mqueue --deny /var/tmp --file /tmp --file "$WORK" --user-file "$U/.Xauthority" \
        --run "$APP" > "$WORK/reached-shot" || said "the screenshot tool: $(cat "$WORK/reached-shot")"
fi

if [ -n "$pid" ]; then
    kill -TERM "$pid"
    /usr/bin/python3 "$WORK/pid_gone.py" "$pid" 10 || { said "SIGTERM did not end the program within 10 s"; kill -KILL "$pid"; }
else
    said "the program did not start"
fi
# Whatever the program started has started by now: it is gone.
left=$(ps -e -o comm= | grep -E '^dbus-(daemon|launch)' | sort | uniq -c | tr -s ' \n' ' ')
[ -z "$left" ] || said "left running:$left"
# strace may still follow what the program left; it lets go when asked.
kill -TERM $tracer 2> /dev/null
/usr/bin/python3 "$WORK/pid_gone.py" $tracer 30 || { said "strace still ran 30 s after SIGTERM"; kill -KILL $tracer; }
wait $tracer
/usr/bin/python3 "$WORK/trace_reach.py" "$WORK/trace-$MODE" --allow /usr --allow /lib --allow /lib64 \
    --allow /bin --allow /sbin --allow /etc --allow /proc --allow /sys --allow /dev --allow /run --allow /var \
    --allow /root --allow "$APP" --deny /dev/shm --deny /dev/mqueue --deny /var/tmp --file /tmp --file "$WORK" \
    --file "$WORK/ca.pem" --user-file "$U/.Xauthority" --run "$APP" \
    > "$WORK/reached-$MODE" || said "$(cat "$WORK/reached-$MODE")"
exit 0
INNER

run() {  # MODE REMEMBERED DESKTOP-ARGS
    if [ "$2" = 1 ]; then
        printf '[basic]\nusername=%s\npassword=%s\nrememberuser=1\nautologin=1\n' "$USER64" "$PASS64"
    else
        printf '[basic]\nrememberuser=0\nautologin=0\n'
    fi > "$APP/config/config.ini"
    printf 'bIsFirstRunApp=0\nAutomaticallyEstablishConnection=0\nAutomaticHideWindow=0\n' >> "$APP/config/config.ini"
    rm -f "$WORK/replies/requests.log" "$WORK"/markers/*
    MODE=$1 DESKTOP_ARGS=$3 WORK=$WORK APP=$APP U=$U EMAIL=$EMAIL \
        timeout -k 5 150 ip netns exec "$CNS" unshare -m -p -f --mount-proc --kill-child bash "$WORK/inner.sh" ||
        echo "the run ended with status $?" >> "$WORK/failures-$1"
    for marker in "$WORK"/markers/*; do
        [ -e "$marker" ] && echo "root ran the user's program: marker $(basename "$marker")" >> "$WORK/failures-$1"
    done
    if [ -s "$WORK/failures-$1" ]; then
        echo "--- $1: the program said:" >&2
        cat "$WORK/app-$1.log" >&2 || true
        sed "s/^/FAIL: $1: /" "$WORK/failures-$1" >&2
        return 1
    fi
}

status=0
run sudo 1 "" || status=1
run pkexec 0 --no-session-bus || status=1
[ $status = 0 ] || exit 1
echo "hostile_display: OK"
