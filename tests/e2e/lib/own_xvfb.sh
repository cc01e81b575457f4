#!/bin/bash
# own_xvfb.sh [-a] [-s SERVER-ARGS] COMMAND...: COMMAND on an X server of
# its own (xvfb-run's two options, -a being what it does anyway: the server
# takes a free display), in a mount namespace of its own (private), where
# the folder the X server writes its compiled keymaps to (/var/lib/xkb,
# fixed when it was built) is a tmpfs: a test's X server leaves nothing on
# the host. Whatever runs under it may mount more. The command runs with
# DISPLAY and XAUTHORITY naming the two, and OWN_XVFB_PID the server's
# process (a test that resets the server); the server ends with this script.
#
# With OWN_XVFB_USER=NAME the X server is that user's, as a desktop's is:
# it runs with NAME's ids and groups, its cookie in a 0700 folder of NAME's
# made under ${TMPDIR:-/tmp}, and lets in no client without the cookie. The
# command runs as the caller (a start through sudo as that user would).
set -u
if [ -z "${OWN_XVFB_INSIDE:-}" ]; then
    OWN_XVFB_INSIDE=1 exec unshare -m --propagation private bash "${BASH_SOURCE[0]}" "$@"
fi
unset OWN_XVFB_INSIDE
{ [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb; } || exit 1
server_args="-screen 0 1280x1024x24"
while [ $# -gt 0 ]; do
    case $1 in
    -a) shift ;;
    -s) server_args=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "own_xvfb.sh: $1 is not taken" >&2; exit 2 ;;
    *) break ;;
    esac
done
if [ -n "${OWN_XVFB_USER:-}" ]; then
    uid=$(id -u "$OWN_XVFB_USER") && gid=$(id -g "$OWN_XVFB_USER") || exit 2
    as_user() { setpriv --reuid="$uid" --regid="$gid" --init-groups "$@"; }
    launch=(setpriv --reuid="$uid" --regid="$gid" --init-groups)
else
    as_user() { "$@"; }
    # A server whose script was killed outright ends too, and removes its
    # socket itself.
    launch=(setpriv --pdeathsig TERM)
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/own-xvfb.XXXXXX") || exit 1
[ -z "${OWN_XVFB_USER:-}" ] || chown "$uid:$gid" "$dir" || exit 1
server=
trap '[ -z "$server" ] || { kill "$server"; wait "$server"; } 2>/dev/null; rm -rf "$dir"' EXIT
trap 'exit 143' TERM INT
cookie=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
# The server takes every cookie of its file, whatever display it is for;
# a client looks for its display's, added once the number is known.
as_user xauth -q -f "$dir/Xauthority" add :0 . "$cookie" 2>/dev/null || exit 1
mkfifo "$dir/display" || exit 1
# setpriv becomes the server, so that $! is the server's own number.
# shellcheck disable=SC2086 # the server's arguments are words
"${launch[@]}" Xvfb -displayfd 3 -auth "$dir/Xauthority" -nolisten tcp $server_args \
    3> "$dir/display" > "$dir/server.log" 2>&1 &
server=$!
read -r -t 30 number < "$dir/display" || { cat "$dir/server.log" >&2; echo "own_xvfb.sh: no X server" >&2; exit 1; }
# The end-to-end scripts' exit trap ends it even when this script is killed.
[ -z "${E2E_X_SERVERS:-}" ] || echo "$server $number $dir" >> "$E2E_X_SERVERS"
as_user xauth -q -f "$dir/Xauthority" add ":$number" . "$cookie" || exit 1
OWN_XVFB_PID=$server DISPLAY=:$number XAUTHORITY=$dir/Xauthority "$@"
