// Loopback helpers for engine tests: listening sockets on ephemeral ports,
// exact reads, and a black-box peer process started without a shell.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engine/system/BAddr.h"
#include "tests/support/BoundedWait.h"

extern char** environ;

namespace enginetest {

// Listening TCP socket on 127.0.0.1 and an ephemeral port.
inline int listen_loopback(uint16_t* out_port) {
    *out_port = 0;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(s, (sockaddr*)&a, sizeof(a)) < 0 || listen(s, 16) < 0) {
        close(s);
        return -1;
    }
    socklen_t al = sizeof(a);
    getsockname(s, (sockaddr*)&a, &al);
    *out_port = ntohs(a.sin_port);
    return s;
}

inline BAddr loopback(uint16_t port) {
    BAddr a;
    BAddr_InitIPv4(&a, htonl(INADDR_LOOPBACK), htons(port));
    return a;
}

// Reads exactly n bytes; false on end of stream or error.
inline bool read_exact(int fd, void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, (char*)buf + got, n - got);
        if (r <= 0) return false;
        got += (size_t)r;
    }
    return true;
}

inline bool write_all(int fd, const void* buf, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t r = send(fd, (const char*)buf + done, n - done, MSG_NOSIGNAL);
        if (r <= 0) return false;
        done += (size_t)r;
    }
    return true;
}

// A child process from a fixed path; killed and reaped on destruction.
class PeerProcess {
public:
    PeerProcess(const std::string& path, const std::vector<std::string>& args) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    }
    ~PeerProcess() { bounded::EndChild(pid_, std::chrono::seconds(10), "a peer process"); }
    bool ok() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// Waits until something accepts connections on 127.0.0.1:port.
inline bool wait_listening(uint16_t port, int tries = 1000) {
    for (int i = 0; i < tries; i++) {
        int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        int r = connect(s, (sockaddr*)&a, sizeof(a));
        close(s);
        if (r == 0) return true;
        usleep(10000);
    }
    return false;
}

// A port that was free a moment ago (for peers that take a port number).
inline uint16_t pick_free_port() {
    uint16_t port = 0;
    int s = listen_loopback(&port);
    close(s);
    return port;
}

}  // namespace enginetest
