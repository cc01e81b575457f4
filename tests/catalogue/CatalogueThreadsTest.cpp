// Relay connections through microsocks and node tests run while one thread
// edits and adds nodes, as the interface does, and another walks the node
// list. Meant for the thread-sanitizer build as much as for the results.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "catalogue/NodeMgr.h"
#include "catalogue/RelayCatalogue.h"
#include "relay/RelayControl.h"
#include "relay/testers/S45ClientTesting.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/support/HttpResponder.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/udpgw/PeerFixtures.h"

namespace {

using namespace relaytest;

const char kReply[] = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n10.20.30.40";

// One SOCKS5 CONNECT through the relay to the responder; the reply bytes.
std::string FetchThroughRelay(uint16_t relayPort, uint16_t targetPort) {
    int s = ConnectLoopback(relayPort);
    if (s < 0) return "";
    WriteAll(s, B({5, 1, 0}));
    Bytes greeting = ReadN(s, 2);
    WriteAll(s, Cat(B({5, 1, 0, 1, 127, 0, 0, 1}), B({targetPort >> 8, targetPort & 0xFF})));
    Bytes reply = ReadN(s, 10);
    WriteAll(s, Str("GET / HTTP/1.0\r\n\r\n"));
    Bytes body = ReadToEnd(s);
    close(s);
    if (greeting != B({5, 0}) || reply.size() != 10 || reply[1] != 0) return "";
    return std::string(body.begin(), body.end());
}

TEST(CatalogueThreads, RelayAndTestersReadWhileNodesChange) {
    ASSERT_TRUE(EnterPrivateNetwork());
    int socksPort = 0;
    peers::Child socks;
    ASSERT_TRUE(peers::StartOnFreePort(socksPort, socks, [](int p) {
        return peers::Child({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)});
    }));
    HttpResponder target(kReply);

    CNodeMgr mgr;
    CNodeDescription d;
    d.type = kNodeSocks5;
    d.host = "127.0.0.1";
    d.port = uint16_t(socksPort);
    d.status = 1;
    CNodeInfo* node = mgr.AddNode(0, d);
    ASSERT_NE(node, nullptr);
    CRelayCatalogue catalogue;
    RelaySetCatalogue(&catalogue);
    RelayInit(L"/nonexistent-folder");
    ASSERT_EQ(RelayStart(nullptr, nullptr, 0), 1);
    ASSERT_EQ(RelaySetCurrentNode(node), 1);
    uint16_t relayPort = RelayGetLocalPort();

    std::atomic<bool> stop{false};
    std::thread editor([&] {  // the interface: edits the node, adds others
        for (int i = 0; !stop; ++i) {
            CNodeDescription e = d;
            e.remarks = "edit " + std::to_string(i);
            e.host = i % 2 ? "127.0.0.1" : " 127.0.0.1 ";
            mgr.UpdateNode(node->id, e);
            if (i % 8 == 0) mgr.AddNode(0, e);
            std::this_thread::yield();
        }
    });
    std::thread walker([&] {  // a node list drawn on screen
        while (!stop) {
            for (CNodeInfo* n : mgr.GetNodeList()) {
                CNodeDescription s = n->GetSettings();
                EXPECT_EQ(s.port, socksPort);
                std::string label;
                n->GetTypeLabel(label);
            }
            mgr.GetTotalTraffic();
        }
    });
    std::atomic<int> fetched{0}, tested{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < 10; ++i)
                if (FetchThroughRelay(relayPort, uint16_t(target.port)) == kReply) ++fetched;
        });
    std::thread tester([&] {
        for (int i = 0; i < 5; ++i) {
            CS45ClientTesting t(nullptr, nullptr, 1);
            std::string address;
            if (t.TestUrl(node, Utf8ToWideString(target.Url()), address) == 1 && address == "10.20.30.40")
                ++tested;
        }
    });
    for (auto& t : clients) t.join();
    tester.join();
    stop = true;
    editor.join();
    walker.join();
    RelayStop();
    RelaySetCatalogue(nullptr);
    // Connection threads finish on their own after their client closed; the
    // node they count into must outlive them.
    for (int i = 0; i < 500 && RelayGetConnectionCount() != 0; ++i) usleep(10000);
    EXPECT_EQ(RelayGetConnectionCount(), 0u);

    EXPECT_EQ(fetched.load(), 40);
    EXPECT_EQ(tested.load(), 5);
    EXPECT_EQ(node->host, "127.0.0.1");  // editors trim; nobody else writes
}

}  // namespace
