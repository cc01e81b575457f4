/*
 * Runs SOCKS node tests on the SOCKS client. Test validates the settings, runs the TCP or UDP part
 * and stores the result on the node; after a passed TCP part it pings the node for latency. The
 * TCP part reconnects for every test site, asks the node for the site by host name and passes on a
 * reply that starts with HTTP. The UDP part resolves test names through a UDP association. TestUrl
 * reads a dotted IPv4 address from a reply body, through a node on this machine.
 */
#include "relay/testers/S45ClientTesting.h"

#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>

#include "foundation/SystemHelpers.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "relay/dns/ProxyDNSClient.h"
#include "relay/testers/NodeTesterConnect.h"

namespace {

constexpr int kSendTimeout = 5;
constexpr int kRecvTimeout = 5;

}  // namespace

CS45ClientTesting::CS45ClientTesting(TestLogCallback callback, void* user, int quiet)
    : CS45CLient(-1, nullptr, nullptr), CTestingBase(callback, user, quiet)
{
}

int CS45ClientTesting::Test(CNodeInfo* node, int withUdp)
{
    LogT(kTestInfo, withUdp ? "UDP Testing started." : "TCP Testing started.");
    if (node) SetNode(node);
    // SetNode runs only for a non-null node, so the settings checked here are that node's. A
    // missing host or a zero port fails before any connect.
    if (!node || m_settings.host.empty() || m_settings.port == 0) {
        LogT(kTestFailed, "Proxy server node invalid.");
        return 0;
    }
    TrimOwnHost();
    if (!m_quiet) PrintNodeSummary(node, m_settings);
    int result = withUdp ? TestUdp() : TestTcp();
    node->lastTestResult.store(result);
    if (result == 1 && !withUdp) {
        IcmpPingReply reply;
        // A reported round trip of 0 ms is stored as 1. When the ping fails, the node keeps its
        // previous latency, and that value is what gets logged.
        if (IcmpPing(m_connectAddress.c_str(), &reply, 64, 5000, 32))
            node->latencyMs.store(reply.roundTripTime ? reply.roundTripTime : 1);
        LogF(kTestPassed, "Latency : %d ms", int(node->latencyMs.load()));
    }
    EndTest();
    return result;
}

int CS45ClientTesting::TestTcp()
{
    LogT(kTestInfo, "Now testing TCP transmission...");
    return ReportTcp(TcpTargetsTest());
}

int CS45ClientTesting::TestUdp() { return ReportUdp(UdpRelayTest()); }

int CS45ClientTesting::TcpTargetsTest() { return TestSites(); }

int CS45ClientTesting::ConnectServer(bool udp, bool nonBlocking, sockaddr_in* out)
{
    if (!m_node) return 0;
    LogT(kTestInfo, "Connecting to SS node...");
    long ms = 0;
    int s = NodeTesterConnect(m_node, m_settings, udp, nonBlocking, out, *this, ms);
    if (s == -1) return 0;
    // Only a successful connect replaces the upstream socket. The new socket also goes to
    // WatchSocket so that Cancel can shut it down.
    CloseSocket(m_upstreamSocket);
    m_upstreamSocket = s;
    WatchSocket(s);
    LogT(kTestPassed, "Connected to SS node.");
    return 1;
}

int CS45ClientTesting::TestSite(const char* host)
{
    if (!host) return 0;
    CloseSocket(m_upstreamSocket);
    if (!ConnectServer(false, true, nullptr)) return 0;
    // An empty host is caught only after the node connection is made, so it still counts as a
    // connect attempt on the node.
    if (!*host) {
        LogT(kTestFailed, "Test url is empty.");
        return 0;
    }
    std::string h, path;
    uint16_t port = 0;
    if (!ParseTestUrl(host, h, path, port)) return 0;
    m_destHost = h;
    m_destPort = port;
    m_addressType = 3;
    if (!ConnectThroughNode()) return 0;
    std::string request = FormatTestRequest(path, h);
    int sent = SendToServer(m_upstreamSocket, request.data(), int(request.size()), kSendTimeout);
    char reply[100];
    int sendBack = 0, extra = 0;
    // The receive runs only after a send that returned more than zero. StartsWithHttp needs just
    // five bytes, so a 100-byte buffer is enough.
    int got = sent > 0 ? RecvFromServer(m_upstreamSocket, reply, sizeof reply, kRecvTimeout,
                                        sendBack, extra)
                       : 0;
    return sent > 0 && got > 0 && StartsWithHttp(reply, got) ? 1 : 0;
}

int CS45ClientTesting::UdpRelayTest()
{
    LogT(kTestInfo, "Testing UDP relay...");
    LogT(kTestInfo, "Requesting UDP relay from proxy server...");
    if (!OpenUdpAssociation()) {
        LogT(kTestFailed, "Can not connect to proxy.");
        return 0;
    }
    char relay[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &m_nodeUdpAddr.sin_addr, relay, sizeof relay);
    LogF(kTestPassed, "Server bound on %s:%d.", relay, int(ntohs(m_nodeUdpAddr.sin_port)));
    if (!ConnectUdpRelay(m_nodeUdpAddr)) {
        LogT(kTestFailed, "Can not connect to proxy.");
        return 0;
    }
    LogT(kTestPassed, "Udp tunnel has been built");
    LogT(kTestInfo, "Testing data transmission...");
    // Tries each pair from NodeTestPairs in order and returns 1 on the first name that resolves to
    // any address. After a miss, the association is opened and connected again; a failure there
    // ends the test with 0.
    for (const NodeTestPair& pair : NodeTestPairs()) {
        std::wstring name = Utf8ToWideString(std::string_view(pair.name));
        std::wstring server = Utf8ToWideString(std::string_view(pair.server));
        SetTestTargets(name, server);
        // The relay text is rebuilt on each pass because reopening the association can change
        // m_nodeUdpAddr.
        inet_ntop(AF_INET, &m_nodeUdpAddr.sin_addr, relay, sizeof relay);
        CProxyDNSClient client;
        client.SetRelay(relay, ntohs(m_nodeUdpAddr.sin_port));
        std::vector<std::wstring> addresses;
        client.ResolveA(server, name, addresses, 2);
        if (!addresses.empty()) return 1;
        if (!OpenUdpAssociation() || !ConnectUdpRelay(m_nodeUdpAddr)) return 0;
    }
    return 0;
}

int CS45ClientTesting::TestUrl(CNodeInfo* node, const std::wstring& url, std::string& address)
{
    if (url.empty() || !node) return 0;
    SetNode(node);
    // Runs only when the node's connect address is this machine, as RelayIsLocalHost decides.
    if (!RelayIsLocalHost(m_connectAddress.c_str())) return 0;
    if (!ConnectServer(false, true, nullptr)) return 0;
    std::string u = WideToUtf8String(std::wstring_view(url));
    LogF(kTestInfo, "Testing url: %s", u.c_str());
    std::string h, path;
    uint16_t port = 0;
    if (!ParseTestUrl(u.c_str(), h, path, port)) return 0;
    m_destHost = h;
    m_destPort = port;
    m_addressType = 3;
    LogT(kTestInfo, "Sending protocol packet...");
    if (!ConnectThroughNode()) {
        LogT(kTestFailed, "Protocol packet Sent failed.");
        return 0;
    }
    LogT(kTestPassed, "Protocol packet sent.");
    std::string request = FormatTestRequest(path, h);
    if (request.empty()) {
        LogT(kTestFailed, "Generate request header error.");
        return 0;
    }
    LogF(kTestInfo, "Sending request packet...(length: %d bytes)", int(request.size()));
    if (SendToServer(m_upstreamSocket, request.data(), int(request.size()), kSendTimeout) <= 0) {
        LogT(kTestFailed, "Request packet sent failed.");
        return 0;
    }
    LogT(kTestPassed, "Request packet sent.");
    LogT(kTestInfo, "Waiting response...");
    char reply[2048];
    int sendBack = 0, extra = 0;
    int n = RecvFromServer(m_upstreamSocket, reply, 2047, kRecvTimeout, sendBack, extra);
    if (n <= 0) {
        LogT(
            kTestFailed,
            "Response received failed! connection reset by peer or timeout, maybe your password or "
            "encryption is wrong.");
        return 0;
    }
    if (!StartsWithHttp(reply, n)) {
        LogF(kTestFailed, "Got %d bytes unrecognized packet, maybe encryption is wrong.", n);
        return 0;
    }
    std::string text(reply, size_t(n));
    size_t body = text.find("\r\n\r\n");
    // No blank line, or nothing after it, gives 0: a reply of headers alone has no address to
    // read.
    if (body == std::string::npos || body + 4 == text.size()) return 0;
    std::string ip = text.substr(body + 4);
    int dots = 0;
    // The body must pass IsIPv4AddressA and have exactly three dots, none first, last or doubled.
    // For example, a body with two dots, or one ending in a dot, is rejected.
    for (char c : ip) dots += c == '.';
    if (!IsIPv4AddressA(ip.c_str()) || dots != 3 || ip.front() == '.' || ip.back() == '.' ||
        ip.find("..") != std::string::npos)
        return 0;
    LogF(kTestPassed, "Got IP address: %s.", ip.c_str());
    address = ip;
    return 1;
}
