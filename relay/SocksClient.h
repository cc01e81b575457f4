#pragma once
// CSocksClient: abstract base of every relay client.
//
// One object serves one accepted local connection on its connection thread:
// it answers the local SOCKS4, SOCKS4a or SOCKS5 handshake (with RFC 1929
// when the relay has local credentials), records command and destination,
// and hands over to its subclass to connect to the node and relay. The
// object owns the local, upstream and UDP sockets and closes them in its
// destructor. The node pointer is borrowed (nodes outlive the relay); its
// settings are read once, into a copy, when the client takes the node, so an
// edit of the node while the connection runs changes nothing halfway.
// Not thread-safe: one connection thread uses it (a udpgw main loop may use
// it from its own threads while RunMainLoop runs).
#include <netinet/in.h>
#include <cstdint>
#include <string>

#include "node/NodeDescription.h"
#include "relay/SocketBase.h"

class CNodeInfo;

class CSocksClient : public CSocketBase {
public:
    // user/password may be null; each is copied with at most 255 bytes.
    CSocksClient(int localSocket, const char* user, const char* password);
    ~CSocksClient() override;

    // Node testers override these; relay clients answer 1.
    virtual int Test(CNodeInfo* node, int withUdp) = 0;
    virtual int TestTcp() = 0;
    virtual int TestUdp() = 0;
    virtual int TestUrl(CNodeInfo* node, const std::wstring& url, std::string& text) = 0;
    virtual void SetTestTargets(const std::wstring& testHost, const std::wstring& testDnsServer);
    virtual int UdpRelayTest() { return 1; }
    virtual int TcpTargetsTest() { return 1; }

    // The whole life of the connection: handshake, then Relay. Subclasses
    // take the current node first and then call this.
    virtual int Run();

    // Upstream I/O hooks: the client's outbound encoding on the upstream
    // socket, unchanged on any other socket.
    virtual int SendToServer(int sock, const void* data, int length, int timeout) = 0;
    virtual int SendUdp(int sock, const void* data, int length, int timeout, int toNode) = 0;
    virtual int RecvFromServer(int sock, void* buffer, int size, int timeout, int& sendBack, int& extra) = 0;
    virtual int RecvUdp(int sock, void* buffer, int size, int timeout, int& sendBack, int& extra) = 0;

    virtual int Socks5Greeting();
    virtual int Socks4Request();
    virtual int Socks5Auth();
    virtual int Socks5Request();
    virtual int HandleConnect();
    virtual int HandleUdpAssociate() = 0;
    virtual int HandleBind();
    virtual int HandleBind4();
    virtual int CheckCredentials(const std::string& user, const std::string& password);
    virtual int ConnectAndAnswer() = 0;
    virtual int AnswerUdpgw() = 0;
    virtual int OnUdpAssociated() = 0;
    virtual int OnOtherProtocol(int firstByte) = 0;
    virtual int Relay() = 0;
    virtual int RelayUdpAssociate() = 0;
    virtual int RelayTcp() = 0;
    virtual int RunMainLoop() = 0;

    virtual int ReadLocalByte(int& value);
    virtual int ReadServerByte(int& value);
    // Read exactly length bytes (5 s for the whole read); the count read.
    virtual int RecvLocal(void* buffer, int length);
    virtual int RecvServer(void* buffer, int length);
    virtual int SendLocal(const void* data, int length);
    virtual int SendServer(const void* data, int length);

    // Opens the upstream socket to the current node: up to 1 + retries
    // attempts, each counted on the node; on success records the connect
    // latency. out (may be null) receives the node's address.
    virtual int ConnectServer(bool udp, bool nonBlocking, sockaddr_in* out);

    // Borrows the node and copies the settings this connection uses.
    void SetNode(CNodeInfo* node);
    const CNodeDescription& Settings() const { return m_settings; }
    const std::string& ConnectAddress() const { return m_connectAddress; }

    // Accessors for the udpgw loops and tests.
    int LocalSocket() const { return m_localSocket; }
    int UpstreamSocket() const { return m_upstreamSocket; }
    CNodeInfo* Node() const { return m_node; }
    bool IsUdpgw() const { return m_udpgw != 0; }
    uint8_t Command() const { return m_command; }
    const std::string& DestinationHost() const { return m_destHost; }
    uint16_t DestinationPort() const { return m_destPort; }

protected:
    // The testers take spaces around the host as typing slips: trimmed in
    // their copy, never in the node.
    void TrimOwnHost();
    bool HasLocalCredentials() const { return !m_localUser.empty() || !m_localPassword.empty(); }
    // 10-byte SOCKS5 reply; addr/port in network order.
    int SendSocks5Reply(uint8_t code, uint32_t addr, uint16_t port);
    // 8-byte SOCKS4 reply; addr/port in network order.
    int SendSocks4Reply(uint8_t code, uint32_t addr, uint16_t port);
    // Reads a zero-terminated field of at most 255 bytes; false when it
    // cannot be read or has no terminator within 255 bytes.
    bool ReadZeroTerminated(std::string& out);
    // Shared body of both BIND forms.
    int HandleBindCommon(bool socks4);

    CNodeInfo* m_node = nullptr;   // counters only; settings come from m_settings
    CNodeDescription m_settings;   // taken by SetNode
    std::string m_connectAddress;  // the node's address at SetNode
    int m_localSocket;
    int m_upstreamSocket = -1;
    int m_udpSocket = -1;
    sockaddr_in m_localUdpPeer{};  // source of the last datagram from the local client
    uint8_t m_version = 5;
    uint8_t m_command = 0;
    uint8_t m_reserved = 0;
    uint8_t m_addressType = 0;    // 1 IPv4 text, 3 host name
    std::string m_destHost;       // at most 255 bytes
    uint16_t m_destPort = 0;      // host order
    sockaddr_in m_nodeUdpAddr{};  // where datagrams for the node go
    int m_otherProtocolHook = 1;
    std::string m_localUser;
    std::string m_localPassword;
    int m_udpgw = 0;
    std::wstring m_testHost;
    std::wstring m_testDnsServer = L"8.8.8.8";
};
