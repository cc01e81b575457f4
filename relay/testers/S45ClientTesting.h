#pragma once
// CS45ClientTesting: the node tester for SOCKS nodes (types 4 and 5).
// Without any local socket it fetches the test sites through the node,
// resolves the UDP test names through a SOCKS5 UDP association of the node,
// measures the latency by ICMP echo, and asks a what-is-my-IP service
// through a node on this machine (TestUrl), reporting each step through
// CTestingBase.
//
// Built, used and deleted on one caller thread. The node is borrowed; the
// tester writes its host (trimmed), test result, latency and counters.
#include "relay/S45CLient.h"
#include "relay/testers/TestingBase.h"

class CS45ClientTesting : public CS45CLient, public CTestingBase {
public:
    CS45ClientTesting(TestLogCallback callback, void* user, int quiet);

    int Test(CNodeInfo* node, int withUdp) override;
    int TestTcp() override;
    int TestUdp() override;
    int TestUrl(CNodeInfo* node, const std::wstring& url, std::string& address) override;
    int UdpRelayTest() override;
    int TcpTargetsTest() override;
    int ConnectServer(bool udp, bool nonBlocking, sockaddr_in* out) override;
    int TestSite(const char* host) override;
};
