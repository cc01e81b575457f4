/*
 * Implements the transport-independent part of the DNS client. It builds the query bytes, parses a
 * reply's header, question and answer records, and resolves through NS referrals. Each Query,
 * supplied by a transport, costs one unit of the budget that Resolve shares across its recursion.
 * ResolveA turns the collected answers into addresses and text.
 */
#include "relay/dns/DnsClient.h"

#include <time.h>

uint32_t DnsTickCount()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The 64-bit millisecond count is cut to 32 bits, so the value wraps about every 49.7 days.
    return uint32_t(uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000);
}

CDnsClient::CDnsClient()
{
    // The id is the top 16 bits of the tick, so it changes only every 65536 ms. For example, a
    // tick of 200000 gives id 3.
    header_.id = DnsTickCount() >> 16;
    header_.flags = 0;
    header_.qdcount = 1;
}

void CDnsClient::PrepareQuery(const std::wstring& name, const std::wstring& type)
{
    buffer_.Clear();
    auto head = WriteDnsHeader(header_);
    auto question = WriteDnsQuestion(BuildDnsQuestion(name, type));
    buffer_.Append(head->Data(), head->Length());
    buffer_.Append(question->Data(), question->Length());
}

void CDnsClient::ParseReply()
{
    buffer_.SetReadPos(0);
    ReadDnsHeader(buffer_, header_);
    DnsQuestion q;
    ReadDnsQuestion(buffer_, q);
    lastQuestionType_ = q.type;
    ParseRecords(answers_, header_.ancount);
}

void CDnsClient::ParseRecords(CDnsRRPtrList& list, int count)
{
    ParseRecordsFrom(buffer_, list, count);
}

void CDnsClient::ParseRecordsFrom(CDnsBuffer& from, CDnsRRPtrList& list, int count)
{
    for (int i = 0; i < count; ++i) {
        // A reply that claims more records than it holds ends here instead
        // of producing empty records that would pass for answers.
        if (from.Remaining() == 0) return;
        CDnsRR base;
        // The common record fields are parsed first and CreateTyped picks the record class from
        // them. A null result stops the loop and leaves later records unread.
        base.Parse(from);
        auto rr = CDnsRR::CreateTyped(base);
        if (!rr) return;
        rr->Parse(from);
        list.push_back(std::move(rr));
    }
}

bool CDnsClient::Resolve(const std::wstring& server, const std::wstring& name,
                         const std::wstring& type, std::wstring& output, int& budget)
{
    if (budget < 1) {
        output += name + L" Domain Does not exist Probably\n";
        return false;
    }
    --budget;
    if (!Query(server, name, type)) return false;
    // 0x0400 is the header's authoritative-answer bit, so an authoritative empty reply counts as
    // done and is not sent to referrals.
    if (!answers_.empty() || (header_.flags & 0x0400)) return true;
    // Resolve may append to authority_ while we walk it: index, not iterate.
    for (size_t i = 0; i < authority_.size() && budget >= 1; ++i) {
        // Type 2 is NS. authority_ also holds records from earlier queries, so those are tried
        // too.
        if (authority_[i]->type != 2) continue;
        std::wstring ns = static_cast<CDnsRRNS*>(authority_[i].get())->nameServer;
        if (Resolve(ns, name, type, output, budget) || !answers_.empty()) return true;
    }
    return false;
}

std::wstring CDnsClient::ResolveA(const std::wstring& server, const std::wstring& name,
                                  std::vector<std::wstring>& addresses, int budget)
{
    addresses.clear();
    std::wstring output;
    // The budget is a copy, so the hops spent here do not reach the caller.
    if (!Resolve(server, name, L"A", output, budget)) return output;
    output.clear();
    // answers_ accumulates over the client's life, so records from earlier queries on this client
    // are listed as well.
    for (const auto& rr : answers_) {
        if (auto* a = dynamic_cast<CDnsRRA*>(rr.get()))
            addresses.push_back(a->address);
        else if (auto* c = dynamic_cast<CDnsRRCNAME*>(rr.get()))
            addresses.push_back(c->canonicalName);
        else if (auto* n = dynamic_cast<CDnsRRNS*>(rr.get()))
            addresses.push_back(n->nameServer);
        output += rr->ToText();
    }
    return output;
}
