// netfilter-refused PROGRAM ARGS...: runs PROGRAM (looked up in PATH) where
// nf_tables' netlink socket cannot be opened (tests/support/NetfilterRefusal.h).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tests/support/NetfilterRefusal.h"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: netfilter-refused PROGRAM [ARGS...]\n");
        return 2;
    }
    if (!RefuseNetfilterNetlink()) {
        std::fprintf(stderr, "netfilter-refused: seccomp: %s\n", std::strerror(errno));
        return 2;
    }
    execvp(argv[1], argv + 1);
    std::fprintf(stderr, "netfilter-refused: %s: %s\n", argv[1], std::strerror(errno));
    return 127;
}
