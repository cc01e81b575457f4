# program_env DIR: every run of the program gets a home, XDG folders, a
# registry root and a run folder of its own under DIR (exported), so that no
# test writes the host's profile.ini, registry or /run/larkmoor. The desktop
# user is the caller itself: a start by root itself, whoever runs the tests
# (started through sudo or pkexec root would drop all of these). Root
# keeps a HOME or XDG folder only when it already is a folder of root's own
# (platform/desktop/RootEnvironment.h), so each is made here, root's and 0700:
# otherwise the program and its Qt would fall back to root's own ~/.local,
# ~/.config and /tmp/runtime-root.
program_env() {
    local d=$1
    mkdir -p "$d/home" "$d/xdg-config" "$d/xdg-data" "$d/xdg-cache" "$d/xdg-runtime" "$d/registry" "$d/run"
    chmod 700 "$d/home" "$d/xdg-config" "$d/xdg-data" "$d/xdg-cache" "$d/xdg-runtime"
    export HOME=$d/home XDG_CONFIG_HOME=$d/xdg-config XDG_DATA_HOME=$d/xdg-data XDG_CACHE_HOME=$d/xdg-cache \
        XDG_RUNTIME_DIR=$d/xdg-runtime LARKMOOR_REGISTRY_ROOT=$d/registry LARKMOOR_RUN_DIR=$d/run
    unset SUDO_UID SUDO_GID SUDO_USER SUDO_COMMAND PKEXEC_UID
}

# null_fds NAME PID: descriptors 0-2 of PID are the null device. Judged by
# the device, not the name: a process in a mount namespace of its own, under
# a chroot whose /dev is bound in, shows a path that is not /dev/null.
null_fds() {
    local fd null
    null=$(stat -c %t:%T /dev/null)
    for fd in 0 1 2; do
        [ "$(stat -L -c %t:%T "/proc/$2/fd/$fd" 2>/dev/null)" = "$null" ] ||
            fail "$1: descriptor $fd is $(readlink "/proc/$2/fd/$fd" || echo closed), not /dev/null"
    done
}
