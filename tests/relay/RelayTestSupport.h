#pragma once
// Small socket helpers and a scripted SOCKS node for the relay tests.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LoopbackSockets.h"

namespace relaytest {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
    Bytes out;
    for (int x : v) out.push_back(uint8_t(x));
    return out;
}
inline Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
inline Bytes Str(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline void WriteAll(int s, const Bytes& b) {
    size_t off = 0;
    while (off < b.size()) {
        ssize_t n = send(s, b.data() + off, b.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += size_t(n);
    }
}

// Everything until the peer closes (or timeoutMs of silence).
inline Bytes ReadToEnd(int s, int timeoutMs = 10000) {
    Bytes out;
    uint8_t buf[4096];
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

// Exactly n bytes, or fewer when the peer closes or goes silent.
inline Bytes ReadN(int s, size_t n, int timeoutMs = 10000) {
    Bytes out(n);
    size_t got = 0;
    while (got < n) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, timeoutMs) <= 0) break;
        ssize_t r = recv(s, out.data() + got, n - got, 0);
        if (r <= 0) break;
        got += size_t(r);
    }
    out.resize(got);
    return out;
}

inline int ListenLoopback(uint16_t& port) { return loopback::Listen(port); }
inline int ConnectLoopback(uint16_t port) { return loopback::Connect(port); }

// A loopback port with nothing listening on it.
inline uint16_t ClosedPort() { return loopback::FreePort(SOCK_STREAM); }

// A node that, for one connection, reads each step's expected byte count,
// records what it got, and answers with the step's reply; after the last
// step it echoes until the peer closes.
class ScriptedNode {
public:
    struct Step {
        size_t expect;
        Bytes reply;
    };
    explicit ScriptedNode(std::vector<Step> script) : m_script(std::move(script)) {
        m_listener = ListenLoopback(m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~ScriptedNode() {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }
    // Bytes received during the scripted steps, one entry per step.
    const std::vector<Bytes>& Received() {
        m_thread.join();
        m_thread = std::thread([] {});
        return m_received;
    }

private:
    void Serve() {
        int c = accept(m_listener, nullptr, nullptr);
        if (c < 0) return;
        for (const Step& step : m_script) {
            Bytes got = ReadN(c, step.expect, 5000);
            m_received.push_back(got);
            if (got.size() != step.expect) {
                close(c);
                return;
            }
            WriteAll(c, step.reply);
        }
        uint8_t buf[65536];
        for (;;) {
            ssize_t n = recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            WriteAll(c, Bytes(buf, buf + n));
        }
        close(c);
    }

    std::vector<Step> m_script;
    std::vector<Bytes> m_received;
    int m_listener;
    uint16_t m_port;
    std::thread m_thread;
};

// A SOCKS5 node for many connections at once: it grants every CONNECT and
// then holds the connection open without sending anything. One thread, poll.
class HoldingNode {
public:
    HoldingNode() {
        m_listener = ListenLoopback(m_port);
        m_thread = std::thread([this] { Serve(); });
    }
    ~HoldingNode() {
        m_stop = true;
        m_thread.join();
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }

private:
    void Serve() {
        std::vector<pollfd> fds{{m_listener, POLLIN, 0}};
        std::vector<size_t> seen{0};
        uint8_t buf[512];
        while (!m_stop) {
            if (poll(fds.data(), fds.size(), 50) <= 0) continue;
            if (fds[0].revents & POLLIN) {
                int c = accept(m_listener, nullptr, nullptr);
                if (c >= 0) {
                    fds.push_back({c, POLLIN, 0});
                    seen.push_back(0);
                }
            }
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = recv(fds[i].fd, buf, sizeof buf, 0);
                if (n <= 0) {
                    close(fds[i].fd);
                    fds[i].fd = -1;  // poll ignores it from now on
                    continue;
                }
                size_t before = seen[i];
                seen[i] += size_t(n);
                if (before < 3 && seen[i] >= 3) WriteAll(fds[i].fd, B({5, 0}));
                if (before < 13 && seen[i] >= 13) WriteAll(fds[i].fd, B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
            }
        }
        for (size_t i = 1; i < fds.size(); ++i)
            if (fds[i].fd != -1) close(fds[i].fd);
    }

    std::atomic<bool> m_stop{false};
    int m_listener;
    uint16_t m_port;
    std::thread m_thread;
};

}  // namespace relaytest
