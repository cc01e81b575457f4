// UDP ASSOCIATE through a SOCKS5 node and the relay-served BIND, with the
// sources they accept.
#include <gtest/gtest.h>

#include <errno.h>

#include <chrono>
#include <memory>

#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "tests/relay/RelayEnvironment.h"
#include "tests/relay/RelayTestSupport.h"

using namespace relaytest;

namespace {

// Each node goes into a function-static vector and is never freed, so the pointer given to
// RelaySetCurrentNode stays valid after its test ends; type 5 is what these tests use for a SOCKS5
// node.
CNodeInfo* KeptSocksNode(uint16_t port) {
    static std::vector<std::unique_ptr<CNodeInfo>> kept;
    kept.push_back(std::make_unique<CNodeInfo>());
    CNodeInfo* n = kept.back().get();
    n->type = 5;
    n->host = "127.0.0.1";
    n->port = port;
    return n;
}

sockaddr_in Loopback(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    a.sin_port = htons(port);
    return a;
}

int UdpOn(const char* ip, uint16_t& port) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a = Loopback(ip, 0);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return s;
}

// Timeout, receive error and a zero-length datagram all give an empty vector, so an empty result
// only proves that no datagram with a payload arrived.
Bytes RecvDatagram(int s, sockaddr_in* from, int timeoutMs) {
    pollfd p{s, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return Bytes();
    uint8_t buf[2048];
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(from), &len);
    return n > 0 ? Bytes(buf, buf + n) : Bytes();
}

// Greets with version 5, one method, no authentication, and checks the [5,0] answer before sending
// the request; the caller reads the request's reply.
int Local5(const Bytes& request) {
    int c = ConnectLoopback(RelayPort());
    WriteAll(c, B({5, 1, 0}));
    EXPECT_EQ(ReadN(c, 2), B({5, 0}));
    WriteAll(c, request);
    return c;
}

TEST(RelayUdp, AssociationUsesNodeAddressForZeroReplyAndOnlyTheClientsHost) {
    uint16_t nodeUdpPort, clientPort, strangerPort;
    int nodeUdp = UdpOn("127.0.0.1", nodeUdpPort);
    // The node answers the UDP ASSOCIATE with 0.0.0.0: "where you reached me".
    ScriptedNode node(
        {{3, B({5, 0})}, {10, Cat(B({5, 0, 0, 1, 0, 0, 0, 0}), B({nodeUdpPort >> 8, nodeUdpPort & 0xFF}))}});
    CNodeInfo* n = KeptSocksNode(node.Port());
    ASSERT_EQ(RelaySetCurrentNode(n), 1);
    int c = Local5(B({5, 3, 0, 1, 0, 0, 0, 0, 0, 0}));
    Bytes reply = ReadN(c, 10);
    ASSERT_EQ(reply.size(), 10u);
    EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 8), B({5, 0, 0, 1, 127, 0, 0, 1}));
    sockaddr_in assoc = Loopback("127.0.0.1", uint16_t(reply[8] << 8 | reply[9]));

    int client = UdpOn("127.0.0.1", clientPort);
    // An empty datagram is dropped; the association carries on.
    sendto(client, "", 0, 0, reinterpret_cast<sockaddr*>(&assoc), sizeof assoc);
    const Bytes datagram = Cat(B({0, 0, 0, 1, 192, 0, 2, 9, 0, 53}), Str("question"));
    sendto(client, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&assoc), sizeof assoc);
    sockaddr_in relayFrom{};
    EXPECT_EQ(RecvDatagram(nodeUdp, &relayFrom, 3000), datagram);

    // The node's empty datagram is dropped too, so the client's next datagram must be the answer.
    sendto(nodeUdp, "", 0, 0, reinterpret_cast<sockaddr*>(&relayFrom), sizeof relayFrom);
    const Bytes answer = Cat(B({0, 0, 0, 1, 192, 0, 2, 9, 0, 53}), Str("answer"));
    sendto(nodeUdp, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&relayFrom),
           sizeof relayFrom);
    sockaddr_in from{};
    EXPECT_EQ(RecvDatagram(client, &from, 3000), answer);

    int stranger = UdpOn("127.0.0.2", strangerPort);
    sendto(stranger, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&assoc), sizeof assoc);
    EXPECT_TRUE(RecvDatagram(nodeUdp, &from, 500).empty());

    // Received waits for the node thread, which only returns once the relay closes the node's TCP
    // connection, so the counters are read after that close.
    close(c);
    node.Received();
    // Only the one forwarded datagram counts as sent and only the answer as received; empty and
    // stranger datagrams add nothing.
    EXPECT_EQ(n->sentBytes.load(), double(datagram.size()));
    EXPECT_EQ(n->receivedBytes.load(), double(answer.size()));
    close(client);
    close(stranger);
    close(nodeUdp);
}

TEST(RelayBind, OnlyThePeerNamedInTheRequestIsRelayed) {
    // The current node's port has no listener, yet the BIND below still gets both replies.
    ASSERT_EQ(RelaySetCurrentNode(KeptSocksNode(ClosedPort())), 1);
    int c = Local5(B({5, 2, 0, 1, 127, 0, 0, 2, 0, 0}));
    Bytes first = ReadN(c, 10);
    ASSERT_EQ(first.size(), 10u);
    EXPECT_EQ(Bytes(first.begin(), first.begin() + 4), B({5, 0, 0, 1}));
    uint16_t bindPort = uint16_t(first[8] << 8 | first[9]);

    auto dialFrom = [&](const char* ip) {
        int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in src = Loopback(ip, 0);
        bind(s, reinterpret_cast<sockaddr*>(&src), sizeof src);
        sockaddr_in dst = Loopback("127.0.0.1", bindPort);
        EXPECT_EQ(connect(s, reinterpret_cast<sockaddr*>(&dst), sizeof dst), 0);
        return s;
    };
    // The source address bound in dialFrom decides which peer host the relay sees.
    int wrong = dialFrom("127.0.0.1");
    EXPECT_TRUE(ReadToEnd(wrong, 3000).empty());  // turned away
    close(wrong);
    int right = dialFrom("127.0.0.2");
    Bytes second = ReadN(c, 10);
    ASSERT_EQ(second.size(), 10u);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + 8), B({5, 0, 0, 1, 127, 0, 0, 2}));
    WriteAll(right, Str("from peer"));
    EXPECT_EQ(ReadN(c, 9), Str("from peer"));
    close(right);
    close(c);
}

TEST(RelayBind, AbandonedWaitsFreeTheirConnectionThreads) {
    // As many waiting BINDs as the relay has connection threads, each left by
    // its client right after the first reply.
    ASSERT_EQ(RelaySetCurrentNode(KeptSocksNode(ClosedPort())), 1);
    // The index in the failure message shows which request went unanswered.
    for (int i = 0; i < 501; ++i) {
        int c = Local5(B({5, 2, 0, 1, 127, 0, 0, 2, 0, 0}));
        ASSERT_EQ(ReadN(c, 10).size(), 10u) << i;
        close(c);
    }
    // Each probe waits only 200 ms; the loop retries for up to ten seconds while the relay frees
    // the abandoned threads.
    auto served = [] {
        int c = ConnectLoopback(RelayPort());
        WriteAll(c, B({5, 1, 0}));
        bool ok = ReadN(c, 2, 200) == B({5, 0});
        close(c);
        return ok;
    };
    auto start = std::chrono::steady_clock::now();
    bool ok = false;
    while (!ok && std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) ok = served();
    EXPECT_TRUE(ok) << "a new client is refused while the abandoned waits hold every thread";
}

TEST(RelayControl, FailedAcceptDoesNotEndTheListener) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime opens a pipe to check object memory; with every
    // descriptor taken that check fails and reports a false type error.
    GTEST_SKIP() << "needs a process whose descriptors can all be taken";
#endif
    ASSERT_EQ(RelaySetCurrentNode(KeptSocksNode(ClosedPort())), 1);
    // The accept already waiting holds a descriptor, so the first connection
    // gets through; the accepts after it fail with EMFILE until the
    // descriptors come back.
    int clients[3];
    // Made before the descriptors run out, so connect needs no new descriptor in this process.
    for (int& c : clients) c = socket(AF_INET, SOCK_STREAM, 0);
    std::vector<int> hogs;
    // Dups until it fails, taking every free descriptor; the errno check shows the stop came from
    // the per-process limit.
    for (int fd; (fd = dup(clients[0])) >= 0;) hogs.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    sockaddr_in a = Loopback("127.0.0.1", RelayPort());
    int rc[3];
    // The kernel completes loopback handshakes into the listen backlog even while the relay cannot
    // accept, so each connect returns 0.
    for (int i = 0; i < 3; ++i) rc[i] = connect(clients[i], reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Gives the relay time to fail accept while descriptors are gone.
    usleep(300 * 1000);
    for (int fd : hogs) close(fd);
    // Each queued client must be greeted once descriptors return.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(rc[i], 0);
        WriteAll(clients[i], B({5, 1, 0}));
        EXPECT_EQ(ReadN(clients[i], 2), B({5, 0}));
        close(clients[i]);
    }
    EXPECT_TRUE(RelayIsListening());
}

}  // namespace
