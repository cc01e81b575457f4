// A seccomp filter on the calling process that fails every
// socket(AF_NETLINK, *, NETLINK_NETFILTER) with EPERM, as a container's
// profile does (EPROTONOSUPPORT: as a kernel without nfnetlink does);
// everything else is allowed.
// Children inherit it, so an nft child gets no nf_tables either. It cannot
// be taken off: install it in a process made for it.
#pragma once

#include <cerrno>

#include "tests/support/SyscallRefusal.h"

inline bool RefuseNetfilterNetlink(int error = EPERM) {
    return RefuseNetlinkSockets(NETLINK_NETFILTER, error);
}
