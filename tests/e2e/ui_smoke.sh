#!/bin/bash
# The user interface on a virtual X server:
# 1. larkmoor-ui-gallery shows one skinned dialog with every control; a
#    screenshot of the screen (saved as build/screenshots/gallery.png) must
#    show the skin's title bar.
# 2. In a network namespace of its own, `larkmoor --hideicon` runs its
#    start-up through the skin up to the login window, leaving its working
#    folders; SIGTERM then ends it.
# 3. On a display that cannot be opened it says so and ends with status 1.
# Both have a home, XDG folders, registry root and run folder of their own
# (lib/program_env.sh): the gallery's Qt would otherwise make
# /tmp/runtime-root.
set -euo pipefail

BIN=${LARKMOOR_BIN:?LARKMOOR_BIN must name the build bin folder}
SHOTS=$(dirname "$BIN")/screenshots
WORK=$(mktemp -d /tmp/ui-smoke-XXXXXX)
. "$(dirname "$0")/lib/cleanup.sh"; end_dir "$WORK"
mkdir -p "$SHOTS"
PY=/usr/bin/python3
. "$(dirname "$0")/lib/program_env.sh"
program_env "$WORK/env"

# ---- 1. gallery screenshot ---------------------------------------------------
cat > "$WORK/shot.sh" <<'INNER'
#!/bin/bash
set -euo pipefail
"$BIN/larkmoor-ui-gallery" > "$WORK/gallery.out" 2> "$WORK/gallery.err" &
pid=$!
for _ in $(seq 200); do
    grep -q ready "$WORK/gallery.out" 2>/dev/null && break
    kill -0 $pid 2>/dev/null || { cat "$WORK/gallery.err" >&2; exit 1; }
    sleep 0.05
done
grep -q ready "$WORK/gallery.out"
"$BIN/larkmoor-screenshot" "$SHOTS/gallery.png"
kill $pid
wait $pid || true
INNER
chmod +x "$WORK/shot.sh"
BIN=$BIN WORK=$WORK SHOTS=$SHOTS timeout 120 bash "$(dirname "$0")/lib/own_xvfb.sh" -a -s "-screen 0 800x600x24" "$WORK/shot.sh"

# The title bar: a long run of the title bitmap's stretched middle column.
$PY - "$SHOTS/gallery.png" "$BIN/skins/default" <<'PY'
import configparser, sys
from PIL import Image
shot = Image.open(sys.argv[1]).convert("RGB")
ini = configparser.ConfigParser()
ini.read(sys.argv[2] + "/res.ini")
left = int(ini["dialog"]["title_left_width"])
title = Image.open(sys.argv[2] + "/dialog-title.bmp").convert("RGB")
want = title.getpixel((left, 2))
w, h = shot.size
best = 0
for y in range(h):
    run = 0
    for x in range(w):
        run = run + 1 if shot.getpixel((x, y)) == want else 0
        best = max(best, run)
if best < 200:
    sys.exit("no skinned title bar in the screenshot (longest run %d)" % best)
print("title bar found (run of %d pixels)" % best)
PY

# ---- 2. start-up in a namespace of its own ------------------------------------
APP=$WORK/app
mkdir -p "$APP"
cp "$BIN/larkmoor" "$APP/"
cp -r "$BIN/skins" "$APP/"
cat > "$WORK/startup.sh" <<'INNER'
#!/bin/bash
set -euo pipefail
"$APP/larkmoor" --hideicon &
pid=$!
for _ in $(seq 400); do
    [ -d "$APP/update" ] && [ -d "$APP/log" ] && break
    kill -0 $pid 2>/dev/null || break
    sleep 0.05
done
kill -TERM $pid 2>/dev/null || true
wait $pid || true
INNER
chmod +x "$WORK/startup.sh"
APP=$APP WORK=$WORK timeout 120 unshare -n bash "$(dirname "$0")/lib/own_xvfb.sh" -a "$WORK/startup.sh"
for d in log config temp update; do
    [ -d "$APP/$d" ] || { echo "start-up made no $d folder" >&2; exit 1; }
done

# ---- 3. a display that cannot be opened ---------------------------------------
# Qt's platform plug-in would end the process with abort(): the program says
# why instead and ends with status 1.
[ ! -e /tmp/.X11-unix/X4711 ] || { echo "display :4711 is in use here" >&2; exit 1; }
status=0
DISPLAY=:4711 timeout 60 unshare -n "$APP/larkmoor" --hideicon > "$WORK/closed.out" 2>&1 || status=$?
if [ $status != 1 ] || ! grep -qx 'The window needs a graphical display, and DISPLAY :4711 cannot be opened.' \
    "$WORK/closed.out"; then
    echo "a display that cannot be opened: status $status: $(cat "$WORK/closed.out")" >&2
    exit 1
fi
echo "ui smoke: ok"
