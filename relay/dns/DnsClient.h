// CDnsClient: builds a DNS query, leaves carrying it to a transport (Query),
// parses the reply into record lists and follows name-server referrals
// within a hop budget.
//
// Transports fill `buffer_` with PrepareQuery before sending and call
// ParseReply (or their own parsing) after receiving. Records of every query
// accumulate in the lists for the client's life. Not thread-safe: each tester
// thread builds its own client.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "relay/dns/DnsBuffer.h"
#include "relay/dns/DnsMessage.h"
#include "relay/dns/DnsRR.h"

class CDnsClient {
public:
    CDnsClient();
    virtual ~CDnsClient() = default;
    CDnsClient(const CDnsClient&) = delete;
    CDnsClient& operator=(const CDnsClient&) = delete;

    // Sends a query for name/type to server and parses the reply; true when
    // a reply was received and parsed.
    virtual bool Query(const std::wstring& server, const std::wstring& name,
                       const std::wstring& type) = 0;
    // Parses count records from the message buffer's read position.
    virtual void ParseRecords(CDnsRRPtrList& list, int count);
    // Queries and, without an answer, follows NS records of the authority
    // list while the shared hop budget lasts.
    virtual bool Resolve(const std::wstring& server, const std::wstring& name,
                         const std::wstring& type, std::wstring& output, int& budget);
    // Resolves type A; fills `addresses` with A addresses and CNAME/NS names
    // of the answers and returns their text form.
    virtual std::wstring ResolveA(const std::wstring& server, const std::wstring& name,
                                  std::vector<std::wstring>& addresses, int budget);

    const DnsHeader& Header() const { return header_; }
    const CDnsRRPtrList& Answers() const { return answers_; }
    const CDnsRRPtrList& Authority() const { return authority_; }
    const CDnsBuffer& MessageBuffer() const { return buffer_; }

protected:
    // Empties the message buffer and writes the header and question into it.
    void PrepareQuery(const std::wstring& name, const std::wstring& type);
    // From the message buffer's start: header (into header_), question, and
    // the header's count of answer records.
    void ParseReply();
    // Parses count records from `from`'s read position into `list`.
    static void ParseRecordsFrom(CDnsBuffer& from, CDnsRRPtrList& list, int count);

    CDnsBuffer buffer_;
    uint16_t lastQuestionType_ = 0;
    DnsHeader header_;
    CDnsRRPtrList questions_;  // stays empty
    CDnsRRPtrList answers_;
    CDnsRRPtrList authority_;
    CDnsRRPtrList additional_;
};

// Milliseconds since boot, wrapping at 32 bits (the query id takes the top 16).
uint32_t DnsTickCount();
