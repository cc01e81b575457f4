#pragma once
// CListener: the relay's listening socket on 127.0.0.1 and the threads that
// accept and serve its connections.
//
// Listen binds (moving on to the next port after a failed bind when the port
// search is on, up to m_bindTries ports), Start starts the first connection
// thread, Stop closes the port and ends the threads that wait for a
// connection. One thread serves one connection: it accepts it itself and
// calls the handler with the socket, which the handler then owns. Accepting
// on the serving thread spares every connection a hand-over from another
// thread (a wake-up and a switch); a thread that accepts when no other waits
// starts the next one, so a connection never waits for a thread. Once its
// connection ended a thread waits for the next one, unless a bounded number
// already wait; then it ends and frees its stack.
//
// The listener counts the connections being served (ThreadCount, across
// every listener) and closes a connection at once while kMaxThreads + 1 are
// served. The socket word is atomic: the stopping thread swaps it to -1
// while others read it. The threads' shared state outlives a listener
// destroyed while connections are still served.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "relay/SocketBase.h"

class CListener : public CSocketBase {
public:
    using ConnectionHandler = void (*)(int socket);
    static constexpr size_t kMaxThreads = 500;

    CListener();
    ~CListener() override;

    // Binds and listens from port upwards; returns the port it listens on,
    // 0 when no port could be bound (or it already listens).
    uint16_t Listen(uint16_t port);
    // Starts accepting on the socket Listen opened; false (with the socket
    // closed) when no thread can start.
    bool Start(ConnectionHandler handler);
    // Stops accepting: when it returns the port is closed and every thread
    // that waited for a connection has ended; running connections are not
    // waited for (their threads end with them).
    void Stop();
    bool IsListening() const { return m_socket.load() != -1; }

    // Connections being served now, across every listener.
    static size_t ThreadCount();
    // Threads of this listener waiting for a connection (for tests).
    size_t WaitingThreads();

    uint8_t m_portSearch = 1;
    int32_t m_bindTries = 100;
    std::atomic<int> m_socket{-1};

private:
    struct Threads;
    Threads* m_threads;  // owned; left to running connections at destruction
};
