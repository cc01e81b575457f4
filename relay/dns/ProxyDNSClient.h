#pragma once
// DNS clients that resolve a name through a node's UDP relay, for the node
// testers: CProxyDNSClient through a SOCKS5 UDP relay, CSSRDnsClient
// through a Shadowsocks or ShadowsocksR node.
//
// SetRelay names the relay (the SOCKS5 relay address or the node itself)
// before querying. CSSRDnsClient borrows the tester's node stages; it does
// not own them. One thread uses a client.
#include <string>

#include "relay/dns/DnsClient.h"

class CNodeStages;

class CProxyDNSClient : public CDnsClient {
public:
    static constexpr size_t kMaxReply = 1024;

    // host: IPv4 text (at most 259 characters are kept).
    void SetRelay(const std::string& host, unsigned short port);
    // One query through the relay; true when a reply came back and was
    // parsed. The reply's id and flags are not checked.
    bool Query(const std::wstring& server, const std::wstring& name,
               const std::wstring& type) override;

protected:
    std::wstring relayHost_;
    unsigned short relayPort_ = 0;
};

// No behaviour of its own.
class CSSDnsClient : public CProxyDNSClient {};

class CSSRDnsClient : public CSSDnsClient {
public:
    explicit CSSRDnsClient(CNodeStages* stages);
    // As the base, but a reply counts only when its id is the query's, it
    // is a response (0x8000) and none of the bits 0x0070 is set.
    bool Query(const std::wstring& server, const std::wstring& name,
               const std::wstring& type) override;
    // Parses from the reply buffer.
    void ParseRecords(CDnsRRPtrList& list, int count) override;

private:
    CNodeStages* stages_;
    CDnsBuffer reply_;
};
