// What the IPv6 table's tests and its watch's share: our table's name, a
// lay of it in the test's namespace, nft's transactions and sessions, and
// a UDP send's outcome. Use only inside a namespace the test created.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "platform/nftables/Ipv6RejectTable.h"
#include "tests/support/IpTool.h"
#include "tests/support/NftTool.h"

namespace ipv6_reject_table_test {

inline const std::string kOurs = std::string("ip6 ") + platform::kOurIpv6TableName;

// A table flag the kernel does not know: it refuses it as a kernel before
// 5.12 refuses the owner flag, and our table is laid without.
inline platform::Ipv6RejectTable::Options OwnerRefused() {
    platform::Ipv6RejectTable::Options options;
    options.ownerFlag = 0x40000000;
    return options;
}

// Our table laid in the test's namespace, with an own prefix on loopback
// for it to let through.
inline bool LaidBesideOwnPrefix(platform::Ipv6RejectTable* table) {
    return Ip("addr add fd00:77::2/64 dev lo nodad") && table->Lay(nullptr);
}

inline std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Runs nft on this text as one transaction.
inline bool NftTransaction(const std::string& text) {
    char path[] = "/tmp/lk-nft.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return false;
    bool written = write(fd, text.data(), text.size()) == ssize_t(text.size());
    close(fd);
    bool ran = written && Nft(std::string("-f ") + path);
    unlink(path);
    return ran;
}

inline sockaddr_in6 To(const char* address, int port) {
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, address, &to.sin6_addr);
    return to;
}

// A UDP datagram's send: 0 sent, else the errno.
inline int UdpSend(const char* address) {
    int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 to = To(address, 53);
    int rc = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1 ? 0 : errno;
    close(fd);
    return rc;
}

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}
inline bool Starts(const std::string& line, const std::string& lead) { return line.rfind(lead, 0) == 0; }

// nft -i on a pipe: one session, one netlink socket, for the lines written
// to it. Its end closes that socket.
struct NftSession {
    NftSession() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return;
        pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            execl("/usr/sbin/nft", "nft", "-i", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[0]);
        in = fds[1];
    }
    bool Say(const std::string& lines) const {
        return in >= 0 && write(in, lines.data(), lines.size()) == ssize_t(lines.size());
    }
    bool End() {
        if (in >= 0) close(in);
        in = -1;
        int status = -1;
        return pid > 0 && waitpid(pid, &status, 0) == pid;
    }
    ~NftSession() {
        if (pid > 0 && in >= 0) {
            kill(pid, SIGKILL);
            End();
        }
    }
    pid_t pid = -1;
    int in = -1;
};

// Waits, up to 5 s, until `check` holds.
inline bool Within5s(const std::function<bool()>& check) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!check()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace ipv6_reject_table_test
