// The DNS message library against hand-built byte vectors.
#include <gtest/gtest.h>

#include <vector>

#include "relay/dns/DnsClient.h"
#include "relay/dns/DnsMessage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Clear first so the buffer holds exactly the given bytes and nothing from earlier use.
void Load(CDnsBuffer& b, const Bytes& bytes) {
    b.Clear();
    b.Append(bytes.data(), bytes.size());
}

// A client whose transport hands back canned replies, one per Query.
class CannedClient : public CDnsClient {
public:
    // Replies are used front first, one per Query; once none are left, Query fails but still
    // records the server and the query it built.
    std::vector<Bytes> replies;
    std::vector<std::wstring> servers;
    Bytes sent;  // the last query as written
    // Acts as the transport: the query is built into buffer_ and copied to sent, then buffer_ is
    // replaced by the next canned reply and parsed in place, so Answers() reflects that reply.
    bool Query(const std::wstring& server, const std::wstring& name, const std::wstring& type) override {
        servers.push_back(server);
        PrepareQuery(name, type);
        sent.assign(buffer_.Data(), buffer_.Data() + buffer_.Length());
        // An empty reply list stands for a failed exchange: the caller sees false and nothing is
        // parsed.
        if (replies.empty()) return false;
        Load(buffer_, replies.front());
        replies.erase(replies.begin());
        ParseReply();
        return true;
    }
};

// Header, question "ab.c" type A, then the given records.
Bytes Reply(uint16_t flags, uint16_t an, uint16_t ns, const Bytes& records) {
    // Twelve header bytes (id 0x1234, the flags, one question, the given answer and authority
    // counts, no additional records), then the question "ab.c" at offset 12, so a pointer 0xC0
    // 0x0C names "ab.c" and 0xC0 0x0F names "c".
    Bytes b = {0x12,
               0x34,
               uint8_t(flags >> 8),
               uint8_t(flags),
               0,
               1,
               uint8_t(an >> 8),
               uint8_t(an),
               uint8_t(ns >> 8),
               uint8_t(ns),
               0,
               0,
               2,
               'a',
               'b',
               1,
               'c',
               0,
               0,
               1,
               0,
               1};
    b.insert(b.end(), records.begin(), records.end());
    return b;
}

// An A record for the question name: pointer to offset 12, type 1, class 1, TTL 0x00000E10 = 3600,
// four data bytes 1.2.3.4.
const Bytes kAnswerA = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x0E, 0x10, 0, 4, 1, 2, 3, 4};

}  // namespace

TEST(DnsMessage, QuestionEncoding) {
    auto q = WriteDnsQuestion(BuildDnsQuestion(L"ab.c", L"A"));
    // Each label is its length byte then its bytes, the name ends with a zero byte, then type 1
    // and class 1 follow as 16-bit big-endian values.
    EXPECT_EQ(Bytes(q->Data(), q->Data() + q->Length()), (Bytes{2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1}));

    // Type names match regardless of case; a name the builder does not know, such as AAAA here,
    // becomes 0xFFFF.
    EXPECT_EQ(BuildDnsQuestion(L"x", L"mx").type, 15);
    EXPECT_EQ(BuildDnsQuestion(L"x", L"TXT").type, 16);
    EXPECT_EQ(BuildDnsQuestion(L"x", L"AAAA").type, 0xFFFF);
    // A trailing dot leaves an empty label, which ends the name early.
    auto t = WriteDnsQuestion(BuildDnsQuestion(L"a.", L"A"));
    EXPECT_EQ(Bytes(t->Data(), t->Data() + t->Length()), (Bytes{1, 'a', 0, 0, 0, 1, 0, 1}));
}

TEST(DnsMessage, HeaderRoundTripAndTruncation) {
    // Fields in order: id, flags, then the four counts; the written header is always 12 bytes.
    DnsHeader h{0xBEEF, 0x8180, 1, 2, 3, 4};
    auto b = WriteDnsHeader(h);
    ASSERT_EQ(b->Length(), 12u);
    DnsHeader r;
    ReadDnsHeader(*b, r);
    EXPECT_EQ(r.id, 0xBEEFu);
    EXPECT_EQ(r.flags, 0x8180u);
    EXPECT_EQ(r.arcount, 4);

    CDnsBuffer shortMsg;
    // Three bytes: enough for the id, one byte short of the flags.
    Load(shortMsg, {0xAB, 0xCD, 0x81});
    DnsHeader keep{7, 7, 7, 7, 7, 7};
    ReadDnsHeader(shortMsg, keep);
    EXPECT_EQ(keep.id, 0xABCDu);
    EXPECT_EQ(keep.flags, 7u);  // one byte left: not read
    // The read position stops after the id, so a field that does not fit is neither read nor
    // skipped.
    EXPECT_EQ(shortMsg.ReadPos(), 2u);
}

TEST(DnsMessage, NamesWithPointers) {
    struct Case {
        const char* what;
        Bytes msg;
        size_t at;
        std::wstring name;
        size_t endPos;
    };
    // Each case gives a message, where reading starts, the expected name and where reading must
    // end; for the backward pointer, "a" is read at 3, the pointer to 0 adds "x", and reading ends
    // just after the two pointer bytes, not after "x". Self and forward pointers are refused, a
    // label running past the end consumes only its length byte, and a missing terminator returns
    // what was read.
    const Case cases[] = {
        {"plain", {3, 'w', 'w', 'w', 1, 'x', 0}, 0, L"www.x", 7},
        {"backward pointer", {1, 'x', 0, 1, 'a', 0xC0, 0}, 3, L"a.x", 7},
        {"pointer to itself", {0xC0, 0}, 0, L"", 2},
        {"forward pointer", {0xC0, 2, 1, 'a', 0}, 0, L"", 2},
        {"label past the end", {5, 'a', 'b'}, 0, L"", 1},
        {"length byte missing", {1, 'a'}, 0, L"a", 2},
    };
    for (const auto& c : cases) {
        CDnsBuffer b;
        Load(b, c.msg);
        b.SetReadPos(c.at);
        EXPECT_EQ(b.ReadName(), c.name) << c.what;
        EXPECT_EQ(b.ReadPos(), c.endPos) << c.what;
    }

    // Without pointer support 0xC0 is a label length.
    CDnsBuffer b;
    Load(b, {0xC0, 0, 0});
    // ReadNamePlain takes 0xC0 as a 192-byte label, which overruns the three bytes, so nothing is
    // returned.
    EXPECT_EQ(b.ReadNamePlain(), L"");

    // A chain of backward pointers deeper than the cap is refused.
    Bytes chain = {1, 'z', 0};
    // Each new pointer targets the one added before it: the first, at offset 3, points to "z" at
    // 0; the next, at 5, points to 3; and so on, kMaxPointerDepth + 2 pointers in a row.
    for (int i = 0; i < CDnsBuffer::kMaxPointerDepth + 2; ++i) {
        // Each pointer is two bytes, so chain.size() - 2 is the offset of the pointer appended in
        // the previous round.
        size_t prev = i == 0 ? 0 : chain.size() - 2;
        chain.push_back(0xC0);
        chain.push_back(uint8_t(prev));
    }
    Load(b, chain);
    // Starting at the last pointer needs kMaxPointerDepth + 2 jumps, over the cap; starting at
    // offset 3 needs one jump and resolves.
    EXPECT_EQ(b.ReadName(chain.size() - 2), L"");
    EXPECT_EQ(b.ReadName(3), L"z");
}

TEST(DnsMessage, RecordsAndText) {
    Bytes recs = kAnswerA;
    // A CNAME with TTL 0xFFFFFFFF, printed below as -1, whose data "q" plus a pointer to offset 15
    // reads as "q.c".
    Bytes cname = {0xC0, 0x0C, 0, 5, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 0, 4, 1, 'q', 0xC0, 0x0F};
    Bytes mx = {0xC0, 0x0C, 0, 15, 0, 1, 0, 0, 0, 60, 0, 6, 0, 10, 1, 'm', 0xC0, 0x0C,
                /*pad*/};
    // The MX data (preference 10, then "m" plus a pointer to the question name) is six bytes;
    // declaring eight and adding two filler bytes checks that the reader moves to the declared end
    // before the TXT record.
    mx[11] = 8;  // RDATA longer than what MX reads: realigned to its end
    mx.push_back(0xEE);
    mx.push_back(0xEE);
    // Type 16 is kept as raw bytes: its three data bytes come back unparsed in a CDnsRRDefault.
    Bytes txt = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 2, 'h', 'i'};
    for (const Bytes* r : {&cname, &mx, &txt}) recs.insert(recs.end(), r->begin(), r->end());

    CannedClient c;
    c.replies.push_back(Reply(0x8180, 4, 0, recs));
    std::vector<std::wstring> addrs;
    std::wstring text = c.ResolveA(L"9.9.9.9", L"ab.c", addrs, 2);
    ASSERT_EQ(c.Answers().size(), 4u);
    // Both A addresses and CNAME targets go into addrs in answer order; the MX and TXT records
    // show only in the returned text.
    EXPECT_EQ(addrs, (std::vector<std::wstring>{L"1.2.3.4", L"q.c"}));
    // One block per answer; the raw-bytes record gets no heading and no data line.
    EXPECT_EQ(text,
              L"A Record:\nName=ab.c\nTTL=3600\nTYPE=1\nA=1.2.3.4\n\n"
              L"CNAME Record:\nName=ab.c\nTTL=-1\nTYPE=5\nCName=q.c\n\n"
              L"MX Record\nName=ab.c\nTTL=60\nTYPE=15\nPreference=10\nExchange=m.ab.c\n\n"
              L"Name=ab.c\nTTL=1\nTYPE=16\n");
    // The fourth answer is the TXT record, kept whole as its length byte and text.
    auto* def = dynamic_cast<const CDnsRRDefault*>(c.Answers()[3].get());
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->rdata, (Bytes{2, 'h', 'i'}));
}

TEST(DnsMessage, ResolveOutcomes) {
    {  // Query bytes: id from the tick count, flags 0, one question.
        // The id is expected to be the tick count shifted right by 16 and cut to 16 bits, taken
        // while the client is built; reading the tick before and after construction allows for a
        // change in between.
        uint32_t before = DnsTickCount() >> 16;
        CannedClient c;
        uint32_t after = DnsTickCount() >> 16;
        c.Query(L"s", L"ab.c", L"A");
        // 12 header bytes plus the 10-byte question for "ab.c" type A.
        ASSERT_EQ(c.sent.size(), 22u);
        uint32_t id = uint32_t(c.sent[0]) << 8 | c.sent[1];
        EXPECT_TRUE(id == (before & 0xFFFF) || id == (after & 0xFFFF));
        // Flags 0, question count 1, all other counts 0.
        EXPECT_EQ(Bytes(c.sent.begin() + 2, c.sent.begin() + 12), (Bytes{0, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
    }
    {  // Authoritative without answers: success, empty address list.
        CannedClient c;
        // 0x8580 is 0x8180 with the authoritative bit set; with no answers the lookup still
        // succeeds.
        c.replies.push_back(Reply(0x8580, 0, 0, {}));
        // Starting non-empty shows ResolveA clears the list before filling it.
        std::vector<std::wstring> addrs{L"stale"};
        c.ResolveA(L"9.9.9.9", L"ab.c", addrs, 2);
        EXPECT_TRUE(addrs.empty());
        int budget = 2;
        std::wstring out;
        c.replies.push_back(Reply(0x8580, 0, 0, {}));
        EXPECT_TRUE(c.Resolve(L"9.9.9.9", L"ab.c", L"A", out, budget));
    }
    {  // No hop budget: fails at once with the message.
        CannedClient c;
        int budget = 0;
        std::wstring out = L">";
        // A budget of zero fails before any query: the failure line is appended after what out
        // held, and no server is contacted.
        EXPECT_FALSE(c.Resolve(L"9.9.9.9", L"ab.c", L"A", out, budget));
        EXPECT_EQ(out, L">ab.c Domain Does not exist Probably\n");
        EXPECT_TRUE(c.servers.empty());
    }
    {  // A reply claiming more answers than it holds yields no phantom answers.
        CannedClient c;
        // The header claims three answers but holds one; parsing stops at the end of the data.
        c.replies.push_back(Reply(0x8180, 3, 0, kAnswerA));
        std::vector<std::wstring> addrs;
        c.ResolveA(L"9.9.9.9", L"ab.c", addrs, 2);
        EXPECT_EQ(addrs, std::vector<std::wstring>{L"1.2.3.4"});
    }
    {  // Non-authoritative, no answers: fails (only answers are parsed).
        CannedClient c;
        // Without the authoritative bit and with no answers or authority records, no further
        // server is tried: one query only.
        c.replies.push_back(Reply(0x8180, 0, 0, {}));
        std::vector<std::wstring> addrs;
        c.ResolveA(L"9.9.9.9", L"ab.c", addrs, 2);
        EXPECT_TRUE(addrs.empty());
        EXPECT_EQ(c.servers.size(), 1u);
    }
}

TEST(DnsMessage, RecordWithEmptyDataIsReadAndParsingGoesOn) {
    // A record of a type kept as raw bytes, with no data, before an A record.
    Bytes empty = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 1, 0, 0};
    CannedClient c;
    empty.insert(empty.end(), kAnswerA.begin(), kAnswerA.end());
    // The empty TXT record comes first and the A record after it, with the header counting two
    // answers.
    c.replies.push_back(Reply(0x8180, 2, 0, empty));
    std::vector<std::wstring> addrs;
    c.ResolveA(L"9.9.9.9", L"ab.c", addrs, 2);
    ASSERT_EQ(c.Answers().size(), 2u);
    auto* def = dynamic_cast<const CDnsRRDefault*>(c.Answers()[0].get());
    ASSERT_NE(def, nullptr);
    // A zero data length gives an empty rdata and leaves the reader at the next record.
    EXPECT_TRUE(def->rdata.empty());
    EXPECT_EQ(addrs, (std::vector<std::wstring>{L"1.2.3.4"}));

    CDnsBuffer nothing;
    // Reading zero bytes succeeds even from an empty buffer into a null target; one byte fails.
    EXPECT_TRUE(nothing.ReadBytes(nullptr, 0));
    EXPECT_FALSE(nothing.ReadBytes(nullptr, 1));
}
