#!/bin/bash
# What the program does to config.ini between its start and the login
# window: openat calls on the file, renames onto it (one per save) and
# fsyncs, counted with strace. Each program runs on a virtual X server (run
# as root, it keeps no QT_* variable, so offscreen Qt cannot be asked for) in
# a network and mount namespace of its own, with its own program folder,
# HOME, XDG folders, registry root and run folder, and a config.ini with a
# remembered account but no autologin, so it stops at the login window;
# after WAIT seconds it gets SIGTERM.
#
# usage: bench/startup_files.sh [build/bin ...]   (several: side by side)
#   env WAIT (seconds to the login window, default 6)
set -euo pipefail

if [ -z "${LK_STARTUP_FILES_IN_NS:-}" ]; then
    exec unshare -n -m env LK_STARTUP_FILES_IN_NS=1 bash "$0" "$@"
fi
[ $# -gt 0 ] || set -- "${LARKMOOR_BIN:-$(dirname "$0")/../build/bin}"
command -v strace > /dev/null || { echo "strace is needed" >&2; exit 1; }
command -v xvfb-run > /dev/null || { echo "xvfb-run is needed" >&2; exit 1; }
ip link set lo up

one_run() {  # BIN
    local bin=$1 w pid app
    w=$(mktemp -d /tmp/lk-startup.XXXXXX)
    mkdir -p "$w/app/config" "$w/home" "$w/xdg/config" "$w/xdg/data" "$w/xdg/cache" "$w/xdg/run" "$w/reg" "$w/run"
    chmod 700 "$w/xdg/run"
    cp "$bin/larkmoor" "$w/app/"
    cp -r "$bin/skins" "$w/app/"
    printf '[basic]\nservice_api_base=https://127.0.0.1:9/api\nui_link_host=http://127.0.0.1:9\n' \
        > "$w/app/config/deployment.ini"
    printf '[basic]\nusername=%s\npassword=%s\nrememberuser=1\nautologin=0\nbIsFirstRunApp=0\n' \
        "$(printf 'user@example.org' | base64)" "$(printf 'pw' | base64)" > "$w/app/config/config.ini"
    chmod 600 "$w/app/config/config.ini"
    env -i PATH="$PATH" HOME="$w/home" XDG_CONFIG_HOME="$w/xdg/config" XDG_DATA_HOME="$w/xdg/data" \
        XDG_CACHE_HOME="$w/xdg/cache" XDG_RUNTIME_DIR="$w/xdg/run" LARKMOOR_REGISTRY_ROOT="$w/reg" \
        LARKMOOR_RUN_DIR="$w/run" LARKMOOR_DEPLOYMENT_FILE="$w/app/config/deployment.ini" \
        xvfb-run -a strace -f -qq -e trace=openat,rename,renameat,renameat2,fsync -o "$w/trace" "$w/app/larkmoor" \
        > "$w/out.log" 2>&1 &
    pid=$!
    sleep "${WAIT:-6}"
    # SIGTERM to the program itself (strace's child), not to strace.
    app=$(pgrep -f "^$w/app/larkmoor" || true)
    [ -n "$app" ] && kill -TERM "$app"
    wait "$pid" || true
    printf '%-40s opens %4d  saves %4d  fsyncs %4d\n' "$bin" \
        "$(grep -c 'openat(.*/config/config\.ini"' "$w/trace" || true)" \
        "$(grep -cE 'rename.*/config/config\.ini"\)' "$w/trace" || true)" \
        "$(grep -c 'fsync(' "$w/trace" || true)"
    rm -rf "$w"
}

for bin in "$@"; do one_run "$bin"; done
