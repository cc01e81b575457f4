/*
 * Runs Shadowsocks and ShadowsocksR node tests on the SSR client. Test validates the settings and
 * builds the cipher and plug-ins before any network step, then runs the TCP or UDP part and stores
 * the result on the node. The TCP part opens a fresh connection with restarted stages for each
 * test site, sends the address header and a GET, and waits for a reply that starts with HTTP.
 * ConnectServer stores the connect time, which Test logs as latency after a passed TCP part.
 */
#include "relay/testers/SSRClientTesting.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstring>

#include "foundation/PrivateHeap.h"
#include "foundation/TextHelpers.h"
#include "node/NodeInfo.h"
#include "relay/HostCache.h"
#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/Cryptor.h"
#include "relay/dns/ProxyDNSClient.h"
#include "relay/plugins/CreateObfsOrProtocol.h"
#include "relay/plugins/Obfs.h"
#include "relay/testers/NodeTesterConnect.h"

namespace {

constexpr int kSendTimeout = 5;
constexpr int kRecvTimeout = 5;
constexpr int kReplyWaitSeconds = 10;
constexpr int kReplyBuffer = 131014;

}  // namespace

CSSRClientTesting::CSSRClientTesting(TestLogCallback callback, void* user, int quiet)
    : CSSRCLient(-1, nullptr, nullptr), CTestingBase(callback, user, quiet)
{
}

int CSSRClientTesting::Test(CNodeInfo* node, int withUdp)
{
    LogT(kTestInfo, "Testing started.");
    if (node) SetNode(node);
    // Host, port, password and method must all be set. The protocol and obfs names are checked
    // only by BuildCipherAndPlugins.
    if (!node || m_settings.host.empty() || m_settings.port == 0 || m_settings.password.empty() ||
        m_settings.method.empty()) {
        LogT(kTestFailed, "Shadowsocks server node invalid.");
        return 0;
    }
    TrimOwnHost();
    if (!BuildCipherAndPlugins()) return 0;
    if (!m_quiet) PrintNodeSummary(node, m_settings);
    int result = withUdp ? TestUdp() : TestTcp();
    node->lastTestResult.store(result);
    if (result == 1 && !withUdp) LogF(kTestPassed, "Latency : %d ms", m_connectLatency);
    EndTest();
    return result;
}

int CSSRClientTesting::BuildCipherAndPlugins()
{
    // On failure the factories are called again in order. A bad obfs is named only when both the
    // method and the protocol are accepted.
    if (PrepareNode()) return 1;
    // Name the first stage the factories refused.
    if (!CreateCryptor(m_settings.method, m_settings.password))
        LogF(kTestFailed, "Unsupported encryption: %s.", m_settings.method.c_str());
    else if (!CreateObfsOrProtocol(m_settings.protocol, m_settings.protocolParam))
        LogF(kTestFailed, "Unsupported protocol: %s.", m_settings.protocol.c_str());
    else
        LogF(kTestFailed, "Unsupported obfs: %s.", m_settings.obfs.c_str());
    return 0;
}

void CSSRClientTesting::ResetCipherState()
{
    // Does nothing when there are no stages yet.
    if (CNodeStages* stages = Stages()) stages->Restart();
}

int CSSRClientTesting::TestTcp()
{
    LogT(kTestInfo, "Testing TCP transmission...");
    return ReportTcp(TcpTargetsTest());
}

int CSSRClientTesting::TestUdp()
{
    LogT(kTestInfo, "Testing UDP relay...");
    return ReportUdp(UdpRelayTest());
}

int CSSRClientTesting::TcpTargetsTest() { return TestSites(); }

int CSSRClientTesting::ConnectServer(bool udp, bool nonBlocking, sockaddr_in* out)
{
    if (!m_node) return 0;
    long ms = 0;
    int s = NodeTesterConnect(m_node, m_settings, udp, nonBlocking, out, *this, ms);
    if (s == -1) return 0;
    // A connect measured under 1 ms, such as 0, is stored as 1, so a passed connect never records
    // zero latency.
    m_connectLatency = ms < 1 ? 1 : int(ms);
    m_node->latencyMs.store(uint32_t(m_connectLatency));
    CloseSocket(m_upstreamSocket);
    m_upstreamSocket = s;
    WatchSocket(s);
    return 1;
}

int CSSRClientTesting::TestSite(const char* host)
{
    if (!host) return 0;
    // Each site starts from a closed socket and restarted stages, so no cipher state carries over
    // from the previous site's connection.
    CloseSocket(m_upstreamSocket);
    ResetCipherState();
    if (!ConnectServer(false, true, nullptr)) {
        LogT(kTestFailed, "Connect to proxy server failed.");
        return 0;
    }
    if (!*host) return 0;
    std::string h, path;
    uint16_t port = 0;
    if (!ParseTestUrl(host, h, path, port)) return 0;
    m_destHost = h;
    m_destPort = port;
    m_addressType = 3;
    if (!SendAddressHeader()) {
        LogT(kTestFailed, "Failed to send connection request.");
        return 0;
    }
    std::string request = FormatTestRequest(path, h);
    if (SendToServer(m_upstreamSocket, request.data(), int(request.size()), kSendTimeout) < 0)
        return 0;
    auto* buffer = static_cast<char*>(PrivateHeapAlloc(kReplyBuffer));
    if (!buffer) return 0;
    int result = 0;
    auto sent = std::chrono::steady_clock::now();
    // Waits up to kReplyWaitSeconds for the first non-empty reply. An empty read keeps waiting, a
    // negative one ends with 0, and the first bytes received decide the result either way.
    while (std::chrono::steady_clock::now() - sent < std::chrono::seconds(kReplyWaitSeconds)) {
        int sendBack = 0, extra = 0;
        int n =
            RecvFromServer(m_upstreamSocket, buffer, kReplyBuffer, kRecvTimeout, sendBack, extra);
        // When RecvFromServer sets sendBack, an empty send goes to the server before the read is
        // judged.
        if (sendBack) SendToServer(m_upstreamSocket, "", 0, kSendTimeout);
        if (n < 0) {
            LogT(kTestFailed, "The connection was aborted by server.");
            break;
        }
        if (n == 0) continue;
        if (StartsWithHttp(buffer, n)) {
            LogF(kTestPassed, "Got correct response (length: %d bytes).", n);
            result = 1;
        } else {
            LogF(kTestFailed, "Got %d bytes unrecognized packet, maybe encryption is wrong.", n);
        }
        break;
    }
    // The buffer is freed on every path that allocated it.
    PrivateHeapFree(buffer);
    return result;
}

int CSSRClientTesting::UdpRelayTest()
{
    sockaddr_in node{};
    // The node's address is resolved once. Each pair then goes straight to the node's own port
    // with a fresh CSSRDnsClient over restarted stages, and the first pair with any answer gives
    // 1.
    if (!m_node || !ResolveSockAddr(node, m_settings.host, m_settings.port)) {
        LogT(kTestFailed, "Can not resolve SS server address.");
        return 0;
    }
    char relay[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &node.sin_addr, relay, sizeof relay);
    for (const NodeTestPair& pair : NodeTestPairs()) {
        std::wstring name = Utf8ToWideString(std::string_view(pair.name));
        std::wstring server = Utf8ToWideString(std::string_view(pair.server));
        SetTestTargets(name, server);
        ResetCipherState();
        CSSRDnsClient client(Stages());
        client.SetRelay(relay, ntohs(node.sin_port));
        std::vector<std::wstring> addresses;
        client.ResolveA(server, name, addresses, 2);
        if (!addresses.empty()) return 1;
    }
    return 0;
}
