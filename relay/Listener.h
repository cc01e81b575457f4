#pragma once
// CListener: the relay's listening socket on 127.0.0.1, its accept thread
// and the thread that serves each accepted connection.
//
// Listen binds (moving on to the next port after a failed bind when the port
// search is on, up to m_bindTries ports), Start runs the accept thread, Stop
// wakes it and joins it. One thread serves one connection: it calls the
// handler with the accepted socket, which the handler then owns. The
// listener counts the connections being served (ThreadCount) and refuses a
// connection once more than kMaxThreads of them are registered. A thread
// whose connection ended waits parked for the next one (a bounded number
// of them) rather than ending, so a connection does not pay for a thread
// and its stack; Stop ends and joins the parked threads, while the threads
// still serving a connection end with it.
//
// The socket word is atomic: the stopping thread swaps it to -1 while the
// accept thread reads it. The thread registry is process-wide, because
// detached connection threads may outlive any one listener.
#include <pthread.h>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "foundation/ParkedThreads.h"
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
    // Starts the accept thread on the socket Listen opened; false (with the
    // socket closed) when the thread cannot start.
    bool Start(ConnectionHandler handler);
    // Stops accepting and waits for the accept thread; running connections
    // are not waited for.
    void Stop();
    bool IsListening() const { return m_socket.load() != -1; }

    // Connection threads still running, across every listener.
    static size_t ThreadCount();

    uint8_t m_portSearch = 1;
    int32_t m_bindTries = 100;
    std::atomic<int> m_socket{-1};

private:
    static void* AcceptThread(void* self);
    void StartConnection(int sock);

    ConnectionHandler m_handler = nullptr;
    CParkedThreads* m_threads;  // owned; left to running connections at destruction
    pthread_t m_acceptThread{};
    std::atomic<bool> m_acceptThreadStarted{false};
};
