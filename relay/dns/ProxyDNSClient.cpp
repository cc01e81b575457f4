/*
 * Runs one DNS query through a relay socket. PrepareQuery fills the query buffer, Exchange sends
 * it and receives the reply, and the reply is parsed into the client's record lists.
 * CProxyDNSClient receives into the same buffer it sent from. CSSRDnsClient keeps the reply in
 * reply_ and checks it against the query header before parsing the answers.
 */
#include "relay/dns/ProxyDNSClient.h"

#include "foundation/TextHelpers.h"
#include "relay/dns/ProxySocketClient.h"

namespace {

// Sends the prepared query on `sock` and receives the reply's payload into
// `into`; false on any failure.
bool Exchange(CProxySocketClient& sock, CDnsBuffer& message, CDnsBuffer& into)
{
    if (!sock.Connect()) return false;
    if (!sock.Send(message.Data(), message.Length())) return false;
    // The reply is capped at kMaxReply (1024) bytes, and the read position is reset so parsing
    // starts at the header.
    uint8_t* room = into.ResizeForReceive(CProxyDNSClient::kMaxReply);
    if (!room) return false;
    size_t n = sock.Recv(room, CProxyDNSClient::kMaxReply);
    into.SetLength(n);
    into.SetReadPos(0);
    return n > 0;
}

}  // namespace

void CProxyDNSClient::SetRelay(const std::string& host, unsigned short port)
{
    relayHost_ =
        Utf8ToWideString(std::string_view(host)).substr(0, CProxySocketClient::kMaxHostChars);
    relayPort_ = port;
}

bool CProxyDNSClient::Query(const std::wstring& server, const std::wstring& name,
                            const std::wstring& type)
{
    PrepareQuery(name, type);
    CProxySocketClient sock(relayHost_, relayPort_, server);
    // Once the query has been sent, the reply overwrites it in buffer_.
    bool ok = Exchange(sock, buffer_, buffer_);
    sock.Close();
    if (!ok) return false;
    ParseReply();
    return true;
}

CSSRDnsClient::CSSRDnsClient(CNodeStages* stages) : stages_(stages) {}

bool CSSRDnsClient::Query(const std::wstring& server, const std::wstring& name,
                          const std::wstring& type)
{
    PrepareQuery(name, type);
    CSSRProxySocketClient sock(relayHost_, relayPort_, server, stages_);
    bool ok = Exchange(sock, buffer_, reply_);
    sock.Close();
    if (!ok) return false;
    DnsHeader reply;
    ReadDnsHeader(reply_, reply);
    // These checks run before any record is parsed, so a rejected reply leaves answers_ untouched.
    if (reply.id != header_.id || !(reply.flags & 0x8000) || (reply.flags & 0x0070)) return false;
    DnsQuestion q;
    ReadDnsQuestion(reply_, q);
    lastQuestionType_ = q.type;
    // Only the answer section, ancount records, is parsed here.
    ParseRecordsFrom(reply_, answers_, reply.ancount);
    return true;
}

void CSSRDnsClient::ParseRecords(CDnsRRPtrList& list, int count)
{
    ParseRecordsFrom(reply_, list, count);
}
