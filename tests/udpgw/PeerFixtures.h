#pragma once
// Test peers for the UDP paths: Debian's ss-server, danted and dnsmasq started as
// black-box children on 127.0.0.1 ephemeral ports, and an in-process UDP
// echo that answers "<payload>|<source port it saw>". Header-only so that
// the dns tests share it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/FreePortSearch.h"
#include "tests/support/BoundedWait.h"
#include "tests/support/DnsAnswer.h"
#include "tests/support/LoopbackSockets.h"

extern char** environ;

namespace peers {

// A port that was free a moment ago (the peer binds it right after).
using loopback::FreePort;

// A child started from a fixed path with an argument vector; stopped (TERM,
// then waited for) when the object goes.
class Child {
public:
    Child() = default;
    explicit Child(const std::vector<std::string>& argv, const std::string& logFile = "/dev/null") {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        // A test that blocked the stop signals on its thread (the program's
        // shutdown notices do) would hand the block on: the peer would then
        // never end on TERM.
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        if (posix_spawn(&m_pid, argv[0].c_str(), &fa, &attr, args.data(), environ) != 0) m_pid = -1;
        posix_spawnattr_destroy(&attr);
        posix_spawn_file_actions_destroy(&fa);
    }
    Child(Child&& o) noexcept : m_pid(o.m_pid) { o.m_pid = -1; }
    Child& operator=(Child&& o) noexcept {
        Stop();
        m_pid = o.m_pid;
        o.m_pid = -1;
        return *this;
    }
    ~Child() { Stop(); }
    void Stop() {
        bounded::EndChild(m_pid, std::chrono::seconds(10), "a peer process");
        m_pid = -1;
    }
    bool Running() const { return m_pid > 0; }
    // True once the child has ended (it is then reaped).
    bool Ended() {
        if (m_pid <= 0) return true;
        if (waitpid(m_pid, nullptr, WNOHANG) == 0) return false;
        m_pid = -1;
        return true;
    }

private:
    pid_t m_pid = -1;
};

// A folder of its own under /tmp, removed with what it holds when the
// object goes.
class TempFolder {
public:
    TempFolder() {
        char tmpl[] = "/tmp/lk-udp-XXXXXX";
        if (mkdtemp(tmpl)) m_path = tmpl;
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        if (!m_path.empty()) std::filesystem::remove_all(m_path, ignored);
    }
    const std::string& Path() const { return m_path; }

private:
    std::string m_path;
};

// Until a TCP port on 127.0.0.1 accepts; false after ms, or as soon as the
// peer that should listen there (when given) has ended.
inline bool WaitTcpPort(int port, int ms = 5000, Child* peer = nullptr) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        int s = loopback::Connect(uint16_t(port));
        if (s != -1) {
            close(s);
            return peer == nullptr || !peer->Ended();
        }
        if ((peer && peer->Ended()) || std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Until a UDP port on this machine is bound; false after ms, or as soon as
// the peer that should bind it has ended.
inline bool WaitUdpBound(int port, int ms, Child* peer) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        std::set<uint16_t> bound;
        ReadTcpTableLocalPorts("/proc/net/udp", bound);
        if (bound.count(uint16_t(port))) return !peer->Ended();
        if (peer->Ended() || std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Starts a peer on a free port, on another one when it ended at once (the
// port was taken between the look and its bind). `start` spawns the peer on
// the port it is given.
template <class Start>
bool StartOnFreePort(int& port, Child& child, Start start) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreePort(SOCK_STREAM);
        child = start(port);
        if (!child.Running()) return false;
        if (WaitTcpPort(port, 15000, &child)) return true;
        child.Stop();
    }
    return false;
}

struct SsServer {
    int port = 0;
    Child child;
    // Both TCP and UDP relaying on 127.0.0.1:port.
    bool Start(const std::string& password, const std::string& method) {
        auto spawn = [&](int p) {
            return Child({"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k", password,
                          "-m", method, "-u"});
        };
        // It binds its UDP port after it listens on TCP: a datagram sent in
        // between is refused, not queued.
        return StartOnFreePort(port, child, spawn) && WaitUdpBound(port, 15000, &child);
    }
};

struct Danted {
    int port = 0;
    TempFolder folder;  // outlives the daemon, which writes into it
    Child child;
    bool Start() {
        const std::string& dir = folder.Path();
        return StartOnFreePort(port, child, [&](int p) {
            std::ofstream conf(dir + "/danted.conf");
            conf << "logoutput: stderr\n"
                    "internal: 127.0.0.1 port = "
                 << p
                 << "\nexternal: 127.0.0.1\n"
                    "socksmethod: none\nclientmethod: none\n"
                    "user.privileged: root\nuser.unprivileged: nobody\n"
                    "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                    "socks pass { from: 0.0.0.0/0 to: 0.0.0.0/0 "
                    "command: bind connect udpassociate bindreply udpreply }\n";
            conf.close();
            return Child({"/usr/sbin/danted", "-f", dir + "/danted.conf", "-p", dir + "/pid", "-N", "1"},
                         dir + "/log");
        });
    }
};

// Answers every datagram with "<payload>|<source port>".
class UdpEcho {
public:
    explicit UdpEcho(bool ipv6 = false) {
        if (ipv6) {
            m_fd = socket(AF_INET6, SOCK_DGRAM, 0);
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_addr = in6addr_loopback;
            bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
            socklen_t len = sizeof a;
            getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len);
            port = ntohs(a.sin6_port);
        } else {
            sockaddr_in a;
            m_fd = loopback::Bind(SOCK_DGRAM, a);
            port = ntohs(a.sin_port);
        }
        // A burst from hundreds of flows must not overflow the default
        // buffer while this thread waits for a busy machine to run it.
        int room = 4 << 20;
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room);
        m_thread = std::thread([this] { Serve(); });
    }
    ~UdpEcho() {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    int port = 0;
    std::atomic<int> received{0};

private:
    void Serve() {
        char buf[70000];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            ssize_t n = recvfrom(m_fd, buf, sizeof buf - 16, 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            ++received;
            int srcPort = from.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&from)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&from)->sin_port);
            std::string reply(buf, size_t(n));
            reply += "|" + std::to_string(srcPort);
            sendto(m_fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    }
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// dnsmasq on port 53 of a loopback address of our own, with one name.
struct Dnsmasq {
    std::string name = "node.lark.test";  // answered with 10.20.30.40
    std::string address;
    Child child;
    bool Start() {
        int pid = getpid();
        address = "127.83." + std::to_string(pid / 250 % 250 + 1) + "." + std::to_string(pid % 250 + 1);
        child = Child({"/usr/sbin/dnsmasq", "--no-daemon", "--no-resolv", "--no-hosts",
                       "--conf-file=/dev/null", "--listen-address=" + address, "--bind-interfaces",
                       "--port=53", "--address=/" + name + "/10.20.30.40", "--user=root", "--pid-file="});
        // Up once it answers (DnsAnswer.h says why not once its port is taken).
        return dns_answer::Answers(address, 53, name, 15000, [&] { return child.Ended(); });
    }
};

}  // namespace peers
