#pragma once
// CSSRClientTesting: the node tester for Shadowsocks and ShadowsocksR nodes
// (type 6). Without any local socket it measures the connect latency,
// fetches the test sites through the node and resolves the UDP test names
// through the node's UDP port, reporting each step through CTestingBase.
//
// Built, used and deleted on one caller thread. The node is borrowed; the
// tester writes its host (trimmed), test result, latency and counters.
#include "relay/SSRCLient.h"
#include "relay/testers/TestingBase.h"

class CSSRClientTesting : public CSSRCLient, public CTestingBase {
public:
    CSSRClientTesting(TestLogCallback callback, void* user, int quiet);

    int Test(CNodeInfo* node, int withUdp) override;
    int TestTcp() override;
    int TestUdp() override;
    int TestUrl(CNodeInfo*, const std::wstring&, std::string&) override { return 1; }
    int UdpRelayTest() override;
    int TcpTargetsTest() override;
    // One attempt, with messages; stores the connect latency.
    int ConnectServer(bool udp, bool nonBlocking, sockaddr_in* out) override;
    int TestSite(const char* host) override;

    // Builds the node's cipher and plug-ins as the relay client does, with
    // a message naming the first unknown name; 1 or 0.
    int BuildCipherAndPlugins();
    void ResetCipherState();

    int ConnectLatency() const { return m_connectLatency; }

private:
    int m_connectLatency = 0;
    int m_reserved = 0;
};
