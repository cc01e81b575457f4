// Seccomp filters that make the kernel refuse one kind of request of the
// calling thread with an errno, as a confined or failing machine would:
// whole system calls (kill), calls on descriptors opened from a point on
// (a write or close of a file the code under test opens next), or sockets
// of one netlink protocol. Everything else is allowed. Threads and children
// started afterwards inherit the filter, and it cannot be taken off:
// install it in a process made for it (a forked child). x86-64 only; on
// any other architecture nothing is refused.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cstddef>
#include <initializer_list>
#include <vector>

namespace syscall_refusal {

constexpr unsigned kArgs = offsetof(seccomp_data, args);

// The filter: on x86-64 the system call's number is loaded, then `body`
// runs; what falls through it is allowed.
inline bool Install(const std::vector<sock_filter>& body) {
    std::vector<sock_filter> filter = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    filter.insert(filter.end(), body.begin(), body.end());
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program = {static_cast<unsigned short>(filter.size()), filter.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}

inline sock_filter Refuse(int error) {
    return BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (unsigned(error) & SECCOMP_RET_DATA));
}

}  // namespace syscall_refusal

// Every call of these system calls (__NR_kill, ...) fails with `error`.
inline bool RefuseSyscalls(std::initializer_list<int> numbers, int error) {
    std::vector<sock_filter> body;
    const unsigned count = static_cast<unsigned>(numbers.size());
    unsigned at = 0;
    // Each match jumps past the rest of the list and the allow to the refusal.
    for (int nr : numbers)
        body.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(nr), static_cast<unsigned char>(count - at++), 0));
    body.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    body.push_back(syscall_refusal::Refuse(error));
    return syscall_refusal::Install(body);
}

// The system call `nr` on a descriptor numbered firstFd or higher (its first
// argument) fails with `error`: with firstFd the lowest free descriptor,
// every file opened from then on, and none opened before.
inline bool RefuseOnDescriptorsFrom(int nr, int firstFd, int error) {
    return syscall_refusal::Install({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(nr), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, syscall_refusal::kArgs),
        BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, unsigned(firstFd), 0, 1),
        syscall_refusal::Refuse(error),
    });
}

// Every socket(AF_NETLINK, *, protocol) fails with `error` (EPERM: as a
// container's profile refuses it; EPROTONOSUPPORT: as a kernel without it).
inline bool RefuseNetlinkSockets(int protocol, int error) {
    return syscall_refusal::Install({
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 5),
        // The low halves of the domain and protocol arguments.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, syscall_refusal::kArgs),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, syscall_refusal::kArgs + 2 * sizeof(__u64)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(protocol), 0, 1),
        syscall_refusal::Refuse(error),
    });
}
