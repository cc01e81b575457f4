# Sourced by the setup tests that run root's CI scripts for real: a
# throw-away world in the caller's mount namespace (it must have one of its
# own), where /etc and /var/log are overlays whose changes land in the test's
# folder, /run is empty (the users, sudo rules, sudo's records, named
# network namespaces and root's lock files of those scripts land there),
# and sudo is setuid as Debian installs it. Needs root.

# throwaway_world FOLDER: the overlays' layers go to FOLDER/ovl.
throwaway_world() {
    local w=$1 d n
    for d in /etc /var/log; do
        n=${d//\//_}
        mkdir -p "$w/ovl/$n/up" "$w/ovl/$n/work"
        mount -t overlay overlay -o "lowerdir=$d,upperdir=$w/ovl/$n/up,workdir=$w/ovl/$n/work" "$d"
    done
    mount -t tmpfs -o mode=0755 tmpfs /run
    # The users and groups made here get numbers of this world's own: worlds
    # made at the same time share one process table, where userdel (and a
    # script that looks for a user's processes) would take another world's
    # user of the same number, made from the same /etc, for this one's.
    local first=$((2000000000 + $$ * 16)) key
    sed -i -E '/^(SYS_)?[UG]ID_(MIN|MAX)[[:space:]]/d' /etc/login.defs
    for key in UID GID SYS_UID SYS_GID; do
        printf '%s_MIN %s\n%s_MAX %s\n' "$key" "$first" "$key" $((first + 15)) >> /etc/login.defs
    done
    # sudo as Debian installs it (setuid root), also where an image dropped
    # the bit: a copy that has it, for this namespace.
    if [ ! -u /usr/bin/sudo ]; then
        mkdir "$w/suid"
        mount -t tmpfs -o mode=0755 tmpfs "$w/suid"
        install -m 4755 /usr/bin/sudo "$w/suid/sudo"
        mount --bind "$w/suid/sudo" /usr/bin/sudo
    fi
}

# in_own_world PREFIX SCRIPT ARGS...: SCRIPT run again with ARGS in a mount
# namespace of its own, with W a new folder /tmp/PREFIX.XXXXXX (removed
# afterwards) and LK_IN_WORLD set; exits with its status.
in_own_world() {
    local prefix=$1 status=0
    shift
    LK_WORLD_FOLDER=$(mktemp -d "/tmp/$prefix.XXXXXX")
    trap 'rm -rf "$LK_WORLD_FOLDER"' EXIT
    LK_IN_WORLD=1 W=$LK_WORLD_FOLDER unshare -m --propagation private bash "$@" || status=$?
    exit "$status"
}
