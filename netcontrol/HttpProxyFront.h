// The HTTP proxy front: a small HTTP proxy on a loopback address that carries
// every browser request to the local relay as a SOCKS5 CONNECT, and the
// system proxy switch that points the desktop at it.
//
// CONNECT host:port and absolute-form http:// requests are served; after the
// relay's answer the front sends "200 Connection established" and copies
// bytes both ways, or sends the request on in origin form with
// "Connection: close". Its own answers: 400 malformed or origin-form
// request, 408 head not complete in time, 431 head too large, 501 another
// scheme, 502 the relay refused or failed, 503 too many clients.
//
// One accept thread and one thread per client; each client thread owns its
// sockets and buffers. A client thread whose client ended waits parked for
// the next client (a bounded number of them) instead of ending, so a request
// does not pay for a new thread and stack. Stop wakes every thread and joins
// it. Thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <netinet/in.h>

#include "foundation/ParkedThreads.h"
#include "platform/desktop/SystemProxy.h"

struct HttpProxyFrontLimits {
    int maxClients = 256;
    size_t maxHeadBytes = 64 * 1024;
    int headTimeoutMs = 30 * 1000;
    int idleTimeoutMs = 600 * 1000;
};

class CHttpProxyFront {
public:
    using Limits = HttpProxyFrontLimits;

    // Start's results besides 0 (running, also when it already was).
    static constexpr int kBadArgument = 1;
    static constexpr int kCannotListen = 2;
    // A listen port of 0 takes the first free one from here.
    static constexpr uint16_t kFirstPort = 18666;
    static constexpr int kPortCandidates = 100;

    CHttpProxyFront() = default;
    ~CHttpProxyFront();
    CHttpProxyFront(const CHttpProxyFront&) = delete;
    CHttpProxyFront& operator=(const CHttpProxyFront&) = delete;

    // relayAddress: numeric address of the relay; listenAddress: a numeric
    // loopback address (127.0.0.0/8 or ::1).
    int Start(const std::string& relayAddress, uint16_t relayPort, const std::string& listenAddress,
              uint16_t listenPort, const Limits& limits = Limits());
    void Stop();
    bool IsRunning() const { return running_.load(); }
    uint16_t Port() const { return port_.load(); }
    // Clients being served now.
    int ClientCount() const { return clients_.load(); }

private:
    void AcceptLoop();
    void Serve(int fd);
    static void ServeClient(void* start);

    // A client's stack holds its head buffer and a few small frames; the
    // pump's buffers are on the heap.
    static constexpr size_t kClientStack = 256 * 1024;
    static constexpr size_t kParkedClients = 32;

    Limits limits_;
    sockaddr_storage relay_{};
    socklen_t relayLength_ = 0;
    int listenFd_ = -1;
    int stopFd_ = -1;  // eventfd: readable once Stop was called
    std::atomic<bool> running_{false};
    std::atomic<uint16_t> port_{0};
    std::atomic<int> clients_{0};
    std::mutex mutex_;  // serialises Start and Stop
    std::thread acceptThread_;
    CParkedThreads clientThreads_{kClientStack, kParkedClients};
};

// The process-wide front and the calls the rest of the program makes.
CHttpProxyFront& GetHttpProxyFront();

// Argument 1 must be 5 (SOCKS5), 2-3 name the relay, 6 the listen address,
// 7 its port (0: the first free from 18666); 4, 5 and 8 are not used.
// 0 on success, also when the front already runs. A proxy setting left
// switched by an earlier run that ended without restoring it is restored.
int start_privoxy(int socksVersion, const char* relayAddress, int relayPort, int unused4, int unused5,
                  const char* listenAddress, int listenPort, const char* unused8);
// Non-zero while the front runs.
int is_privoxy_started();
// Points the desktop's proxy setting at the front; skipDomestic 1 also
// leaves the deployment's direct_site_patterns off the proxy. 1 when changed.
int ChangeSystemProxy(int skipDomestic);
// Restores the desktop's proxy setting. 1 when nothing is left to restore.
int RemoveSystemProxy();
// The desktop session that ChangeSystemProxy and RemoveSystemProxy change
// (tests name their own user, environment and record). Until set: the
// desktop user's session, record <program folder>/config/system-proxy.saved.
void SetSystemProxyOptions(const platform::GnomeSystemProxy::Options& options);
