/*
 * Opens one IPv4 socket to a node for a tester. It creates the socket, counts the attempt on the
 * node, resolves the node's host, connects within a wait, and then records how long the connect
 * took. Each failure closes the socket, logs a message and returns -1.
 */
#include "relay/testers/NodeTesterConnect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "node/NodeInfo.h"
#include "relay/HostCache.h"
#include "relay/SocketBase.h"
#include "relay/testers/TestingBase.h"

namespace {
constexpr int kConnectWaitSeconds = 10;
}

int NodeTesterConnect(CNodeInfo* node, const CNodeDescription& settings, bool udp, bool nonBlocking,
                      sockaddr_in* out, CTestingBase& log, long& elapsedMs)
{
    int s = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
    // TCP is left unbound for connect to choose the port (see ConnectServer).
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // UDP binds to the zero address and port so the system picks a local port. A socket or bind
    // failure returns before connectAttempts is counted.
    if (s < 0 || (udp && bind(s, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0)) {
        if (s >= 0) close(s);
        log.LogT(kTestFailed, "Connecting to SS node error.");
        return -1;
    }
    node->connectAttempts.fetch_add(1);
    sockaddr_in addr{};
    if (!ResolveSockAddr(addr, settings.host, settings.port)) {
        log.LogT(kTestFailed, "Can not resolve SS server address.");
        close(s);
        node->connectFailures.fetch_add(1);
        return -1;
    }
    if (out) *out = addr;
    // The clock starts after resolution, so elapsedMs covers the connect alone.
    auto start = std::chrono::steady_clock::now();
    if (ConnectWithTimeout(s, addr, nonBlocking ? kConnectWaitSeconds : 0) != 0) {
        log.LogT(kTestFailed, "Connecting to SS node error.");
        close(s);
        node->connectFailures.fetch_add(1);
        return -1;
    }
    elapsedMs = long(std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count());
    if (!udp) SetNoDelay(s);
    return s;
}
