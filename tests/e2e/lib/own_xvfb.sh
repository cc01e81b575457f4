#!/bin/bash
# own_xvfb.sh XVFB-RUN-ARGS...: xvfb-run in a mount namespace of its own
# (private), where the folder the X server writes its compiled keymaps to
# (/var/lib/xkb, fixed when it was built) is a tmpfs: a test's X server
# leaves nothing on the host. Whatever runs under it may mount more.
exec unshare -m --propagation private bash -c \
    '{ [ ! -d /var/lib/xkb ] || mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb; } && exec xvfb-run "$@"' \
    own_xvfb "$@"
