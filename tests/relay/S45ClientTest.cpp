// The upstream SOCKS4/5 client, end to end through the running relay to a
// scripted node on loopback.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "node/NodeInfo.h"
#include "relay/HostCache.h"
#include "relay/RelayControl.h"
#include "relay/S45CLient.h"
#include "relay/testers/S45ClientTesting.h"
#include "tests/relay/RelayEnvironment.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/support/HeldLocalPorts.h"

using namespace relaytest;

namespace {

using Step = ScriptedNode::Step;

// Type 5 gives a SOCKS5 node and type 4 a SOCKS4 one here; an empty user leaves the node without
// credentials, which decides the methods the relay offers.
CNodeInfo* MakeNode(int type, uint16_t port, const std::string& user = "", const std::string& password = "") {
    // The relay may still read a node after its test: keep every one.
    static std::vector<std::unique_ptr<CNodeInfo>> kept;
    kept.push_back(std::make_unique<CNodeInfo>());
    CNodeInfo* n = kept.back().get();
    n->type = type;
    n->host = "127.0.0.1";
    n->port = port;
    n->user = user;
    n->password = password;
    return n;
}

// Big-endian, as SOCKS carries ports: 443 gives [1, 0xBB].
Bytes PortBytes(uint16_t p) { return B({p >> 8, p & 0xFF}); }

Bytes RelayReply5Ok() { return Cat(B({5, 0, 0, 1, 127, 0, 0, 1}), PortBytes(RelayPort())); }
// Reply code 1 with an all-zero IPv4 address and port.
const Bytes kFail5 = B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0});
const Bytes kNodeOk5 = B({5, 0, 0, 1, 10, 0, 0, 1, 0x12, 0x34});

// Opens a local SOCKS5 session (no auth) and sends the request; returns the
// socket with the greeting reply already checked.
int Socks5Session(const Bytes& request) {
    int c = ConnectLoopback(RelayPort());
    WriteAll(c, B({5, 1, 0}));
    EXPECT_EQ(ReadN(c, 2), B({5, 0}));
    WriteAll(c, request);
    return c;
}

// ATYP 3, one length byte, the name, the port: "host.test" with 443 gives 5 + 9 + 2 = 16 bytes,
// the count the node script waits for.
Bytes ConnectName(const std::string& host, uint16_t port) {
    return Cat(Cat(B({5, 1, 0, 3, int(host.size())}), Str(host)), PortBytes(port));
}

std::map<std::string, std::string> g_names = {{"host4.test", "10.9.8.7"}};
// Only names in g_names resolve; any other name fails.
bool FakeResolve(const char* host, in_addr* out) {
    auto it = g_names.find(host);
    return it != g_names.end() && inet_pton(AF_INET, it->second.c_str(), out) == 1;
}

TEST(S45Client, Socks5NodeWithCredentialsAndNameForwarded) {
    // A 3-byte greeting answered with method 2, a 14-byte login (1 + 1 + 5 + 1 + 6 for alice and
    // secret) answered with success, then the 16-byte CONNECT answered with kNodeOk5.
    ScriptedNode node({{3, B({5, 2})}, {14, B({1, 0})}, {16, kNodeOk5}});
    CNodeInfo* n = MakeNode(5, node.Port(), "alice", "secret");
    ASSERT_EQ(RelaySetCurrentNode(n), 1);
    int c = Socks5Session(ConnectName("host.test", 443));
    EXPECT_EQ(ReadN(c, 10), RelayReply5Ok());
    WriteAll(c, Str("ping"));
    EXPECT_EQ(ReadN(c, 4), Str("ping"));
    close(c);
    const auto& got = node.Received();
    ASSERT_EQ(got.size(), 3u);
    // With credentials set, the relay offers only method 2.
    EXPECT_EQ(got[0], B({5, 1, 2}));
    EXPECT_EQ(got[1], Cat(Cat(B({1, 5}), Str("alice")), Cat(B({6}), Str("secret"))));
    EXPECT_EQ(got[2], ConnectName("host.test", 443));
    // One successful connect gives one attempt, no failure and a nonzero latency.
    EXPECT_GE(n->latencyMs.load(), 1u);
    EXPECT_EQ(n->connectAttempts.load(), 1);
    EXPECT_EQ(n->connectFailures.load(), 0);
}

TEST(S45Client, NodeReplies) {
    const Bytes connectIp = B({5, 1, 0, 1, 192, 0, 2, 5, 0, 80});
    struct Case {
        const char* what;
        std::string user;
        std::vector<Step> script;
        Bytes localReply;
        Bytes lastSeenByNode;
    };
    // An empty localReply means success is expected; lastSeenByNode is the last step the node
    // recorded, showing how far the relay got. A 256-byte user cannot fit the one-byte length
    // field of the login, so the node sees only the greeting. The IPv6 reply is 4 + 16 + 2 = 22
    // bytes.
    const Case cases[] = {
        {"user set, node picks no auth", "alice", {{3, B({5, 0})}, {10, kNodeOk5}}, Bytes(), connectIp},
        {"node refuses every method", "", {{3, B({5, 0xFF})}}, kFail5, B({5, 1, 0})},
        {"node answers with an IPv6 bound address",
         "",
         {{3, B({5, 0})}, {10, Cat(B({5, 0, 0, 4}), Bytes(18, 0))}},
         kFail5,
         connectIp},
        {"node answers with an unknown address type",
         "",
         {{3, B({5, 0})}, {10, B({5, 0, 0, 5, 0, 0, 0, 0, 0, 0})}},
         kFail5,
         connectIp},
        {"node rejects the request",
         "",
         {{3, B({5, 0})}, {10, B({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
         kFail5,
         connectIp},
        {"user name over 255 bytes", std::string(256, 'u'), {{3, B({5, 2})}}, kFail5, B({5, 1, 2})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedNode node(c.script);
        ASSERT_EQ(RelaySetCurrentNode(MakeNode(5, node.Port(), c.user, "pw")), 1);
        int s = Socks5Session(connectIp);
        Bytes expected = c.localReply.empty() ? RelayReply5Ok() : c.localReply;
        EXPECT_EQ(ReadN(s, 10), expected);
        close(s);
        // Received joins the node thread, so back() is read only after the relay has closed the
        // node connection.
        EXPECT_EQ(node.Received().back(), c.lastSeenByNode);
    }
}

TEST(S45Client, Socks4NodeGetsLocallyResolvedAddress) {
    HostCacheSetResolver(&FakeResolve);
    {
        ScriptedNode node({{12, B({0, 0x5A, 0, 0, 0, 0, 0, 0})}});
        ASSERT_EQ(RelaySetCurrentNode(MakeNode(4, node.Port(), "bob")), 1);
        int s = Socks5Session(ConnectName("host4.test", 80));
        EXPECT_EQ(ReadN(s, 10), RelayReply5Ok());
        close(s);
        EXPECT_EQ(node.Received()[0], Cat(B({4, 1, 0, 80, 10, 9, 8, 7}), Cat(Str("bob"), B({0}))));
    }
    {
        // A 9-byte SOCKS4 request with an empty user ID straight from a local SOCKS4 client; the
        // node refuses with 0x5B, and the client must get 0x5C and then a closed connection.
        ScriptedNode node({{9, B({0, 0x5B, 0, 0, 0, 0, 0, 0})}});
        ASSERT_EQ(RelaySetCurrentNode(MakeNode(4, node.Port())), 1);
        int s = ConnectLoopback(RelayPort());
        WriteAll(s, B({4, 1, 0, 80, 10, 1, 2, 3, 0}));
        EXPECT_EQ(ReadToEnd(s), B({0, 0x5C, 0, 0, 0, 0, 0, 0}));
        close(s);
    }
    // Restores the default resolver so later tests don't see the fake names.
    HostCacheSetResolver(nullptr);
}

TEST(S45Client, UnreachableNodeIsTriedFourTimes) {
    CNodeInfo* n = MakeNode(5, ClosedPort());
    ASSERT_EQ(RelaySetCurrentNode(n), 1);
    // Nothing listens on the node port, so every connect fails; after four attempts the client
    // gets kFail5 and the connection closes.
    int s = Socks5Session(B({5, 1, 0, 1, 192, 0, 2, 5, 0, 80}));
    EXPECT_EQ(ReadToEnd(s), kFail5);
    close(s);
    EXPECT_EQ(n->connectAttempts.load(), 4);
    EXPECT_EQ(n->connectFailures.load(), 4);
}

TEST(S45Client, EveryRelayedByteIsCounted) {
    ScriptedNode node({{3, B({5, 0})}, {10, kNodeOk5}});
    CNodeInfo* n = MakeNode(5, node.Port());
    ASSERT_EQ(RelaySetCurrentNode(n), 1);
    int s = Socks5Session(B({5, 1, 0, 1, 192, 0, 2, 5, 0, 80}));
    ASSERT_EQ(ReadN(s, 10), RelayReply5Ok());
    // 1 MiB is more than socket buffers hold, so a separate thread writes while this one reads the
    // echo; one thread doing both could stall with every buffer full.
    Bytes payload(1 << 20);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = uint8_t(i * 7);
    std::thread writer([&] { WriteAll(s, payload); });
    Bytes echoed = ReadN(s, payload.size());
    writer.join();
    EXPECT_TRUE(echoed == payload);
    close(s);
    node.Received();
    // Waits up to ten seconds for the relay to drop all connections before reading the byte
    // counters.
    for (int i = 0; i < 1000 && RelayGetConnectionCount() != 0; ++i) usleep(10 * 1000);
    EXPECT_EQ(n->sentBytes.load(), double(payload.size()));
    EXPECT_EQ(n->receivedBytes.load(), double(payload.size()));
    EXPECT_GT(n->GetRate(), 0u);
}

// Other connections can hold every local port of a busy machine; the one to
// the node must still be made.
TEST(S45Client, UpstreamConnectSharesLocalPortsHeldByOtherConnections) {
    uint16_t nodePort;
    // Listens but never accepts; the kernel still completes connects into the backlog.
    int node = ListenLoopback(nodePort);
    ASSERT_NE(node, -1);
    CNodeInfo* n = MakeNode(5, nodePort);
    {
        // While held exists, the relay client and the node tester must both still connect; the
        // message names the one that failed.
        HeldLocalPorts held;
        ASSERT_TRUE(held.Holding());
        CS45CLient relay(-1, nullptr, nullptr);
        CS45ClientTesting tester(nullptr, nullptr, 1);
        for (CSocksClient* c : {static_cast<CSocksClient*>(&relay), static_cast<CSocksClient*>(&tester)}) {
            c->SetNode(n);
            EXPECT_EQ(c->ConnectServer(false, true, nullptr), 1) << (c == &relay ? "relay" : "node tester");
        }
    }
    close(node);
}

}  // namespace
