// Answers every HTTP request on a loopback port with one fixed reply and
// closes; serves from its own thread until destroyed.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/support/LoopbackSockets.h"

// The constructor binds a loopback listener, publishes its port and starts a thread that accepts
// one connection at a time; the destructor raises the stop flag and joins that thread before
// closing the listener.
class HttpResponder {
public:
    explicit HttpResponder(std::string reply) : m_reply(std::move(reply)) {
        uint16_t bound = 0;
        m_fd = loopback::Listen(bound);
        port = bound;
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_fd, POLLIN, 0};
                // The 50 ms poll bound is how long the destructor can wait before the loop sees
                // m_stop.
                if (poll(&p, 1, 50) <= 0) continue;
                int c = accept(m_fd, nullptr, nullptr);
                if (c < 0) continue;
                char buf[4096];
                pollfd q{c, POLLIN, 0};
                // At most one read, waiting up to 2 s; the reply goes out even if nothing arrived.
                if (poll(&q, 1, 2000) > 0) recv(c, buf, sizeof buf, 0);
                send(c, m_reply.data(), m_reply.size(), MSG_NOSIGNAL);
                close(c);
            }
        });
    }
    ~HttpResponder() {
        m_stop = true;
        // Joined before the close, so the thread never polls a closed descriptor.
        m_thread.join();
        close(m_fd);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    int port = 0;

private:
    std::string m_reply;
    int m_fd;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};
