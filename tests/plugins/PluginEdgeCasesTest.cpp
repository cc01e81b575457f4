// Behaviours the vector files do not pin down on their own: factory rows,
// host and header texts, the random head's CRC, the size lists of
// auth_chain_b, user-parameter cuts and memory kept after a failed check.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "relay/plugins/Checksums.h"
#include "relay/plugins/CreateObfsOrProtocol.h"
#include "relay/plugins/ObfsHttpSimple.h"
#include "relay/plugins/ObfsTls12TickAuth.h"
#include "relay/plugins/ProtocolAuth.h"
#include "relay/plugins/ProtocolAuthChainB.h"
#include "tests/plugins/PluginTestSupport.h"

namespace {

// The key and IV are fixed, so a test can build server tags with kKey itself, as ServerHandshake
// does.
const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
const uint8_t kIv[16] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7,
                         0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xAF};

// head_len defaults to 30; the RequestTexts test lowers it so a whole payload fits in the path.
SSRServerInfoArgs Info(const std::string& host, uint16_t port, const std::string& param, int head_len = 30) {
    SSRServerInfoArgs a;
    a.host = host;
    a.port = port;
    a.param = param;
    a.shared_data = SharedAuth();
    a.iv = kIv;
    a.iv_len = 16;
    a.key = kKey;
    a.key_len = 32;
    a.head_len = head_len;
    a.buffer_size = 65507;
    return a;
}

std::string Text(const ByteBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// The uppercase HTTP_POST row shows that names match case-insensitively and that GetMethodName
// reports them in lower case. Overhead and the auth flag are fixed per name, and an unknown name
// yields a null pointer.
TEST(PluginFactory, BuildsEveryNameWithItsOverhead) {
    const struct {
        const char* name;
        int overhead;
        int auth;
    } rows[] = {{"http_simple", 0, 0},
                {"HTTP_POST", 0, 0},
                {"random_head", 0, 0},
                {"tls1.2_ticket_auth", 5, 0},
                {"tls1.2_ticket_fastauth", 5, 0},
                {"auth_sha1_v4", 9, 1},
                {"auth_aes128_md5", 0, 1},
                {"auth_aes128_sha1", 0, 1},
                {"auth_chain_a", 4, 1},
                {"auth_chain_b", 4, 1}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::unique_ptr<CObfs> p = CreateObfsOrProtocol(row.name, "x");
        ASSERT_TRUE(p);
        std::string lower = row.name;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        EXPECT_EQ(p->GetMethodName(), lower);
        EXPECT_EQ(p->own_overhead, row.overhead);
        EXPECT_EQ(p->IsAuthProtocol(), row.auth);
    }
    EXPECT_FALSE(CreateObfsOrProtocol("auth_chain_c", ""));
}

TEST(HttpSimple, RequestTexts) {
    const uint8_t head[3] = {0x01, 0xAB, 0xFF};
    const struct {
        const char* case_name;
        const char* host;
        uint16_t port;
        const char* param;
        const char* must_contain;
        const char* must_not_contain;
    } rows[] = {
        {"path and host with port", "node.example.org", 8388, "",
         "GET /%01%ab%ff HTTP/1.1\r\nHost: node.example.org:8388\r\nUser-Agent: ", nullptr},
        {"port 80 has no port", "node.example.org", 80, "", "\r\nHost: node.example.org\r\n", ":80"},
        {"custom header", "n", 8388, "cdn.example.com#X-Header: 1\\nX-Other: 2",
         "Host: cdn.example.com:8388\r\nX-Header: 1\r\nX-Other: 2\r\n\r\n", "User-Agent"},
        {"leading # keeps the whole text as host", "n", 80, "#only", "\r\nHost: #only\r\n", nullptr},
        {"no host anywhere", "", 80, "", "\r\nHost: www.example.com\r\n", nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.case_name);
        CObfsHttpSimple obfs("http_simple", row.param);
        // Head of iv + 3 bytes: the whole 3-byte payload goes in the path.
        SSRServerInfoArgs info = Info(row.host, row.port, row.param, 3);
        // With iv_len 0 the head is just the three payload bytes, which the path spells as
        // %01%ab%ff in lower-case hex.
        info.iv_len = 0;
        obfs.SetServerInfo(info);
        ByteBuffer b(head, 3);
        ASSERT_EQ(obfs.ClientEncode(b, 3), 1);
        const std::string request = Text(b);
        EXPECT_NE(request.find(row.must_contain), std::string::npos) << request;
        if (row.must_not_contain) {
            EXPECT_EQ(request.find(row.must_not_contain), std::string::npos) << request;
        }
        // The whole payload went into the path, so the request ends on its blank line.
        EXPECT_EQ(request.substr(request.size() - 4), "\r\n\r\n") << "nothing follows the request";
    }
}

TEST(HttpSimple, LongCustomHeaderIsSentWhole) {
    // All 6008 characters of the header must reach the request uncut.
    const std::string header = "X-Long: " + std::string(6000, 'a');
    CObfsHttpSimple obfs("http_post", "h#" + header);
    obfs.SetServerInfo(Info("n", 80, "h#" + header));
    std::vector<uint8_t> data(100, 0x5A);
    ByteBuffer b(data.data(), data.size());
    ASSERT_EQ(obfs.ClientEncode(b, 100), 1);
    const std::string request = Text(b);
    // An rfind from position 0 is a starts-with check: http_post sends POST.
    EXPECT_EQ(request.rfind("POST /", 0), 0u);
    EXPECT_NE(request.find(header + "\r\n\r\n"), std::string::npos);
    // Head = 16 IV bytes + 30 in the path, the other 54 after the request.
    EXPECT_EQ(request.substr(request.size() - 54), std::string(54, 'Z'));
}

// Fifty runs, because the head's length is random. Each head must end in four bytes, low byte
// first, equal to 0xFFFFFFFF minus the CRC-32 of everything before them.
TEST(RandomHead, HeadEndsInItsCrc) {
    for (int i = 0; i < 50; ++i) {
        std::unique_ptr<CObfs> obfs = CreateObfsOrProtocol("random_head", "");
        const uint8_t data[5] = {1, 2, 3, 4, 5};
        ByteBuffer b(data, 5);
        ASSERT_EQ(obfs->ClientEncode(b, 5), 1);
        ASSERT_GE(b.size(), 8u);
        ASSERT_LE(b.size(), 103u);
        uint8_t crc[4];
        Crc32ToBytes(b.data(), b.size() - 4, crc);
        const uint32_t want =
            0xFFFFFFFFu - (crc[0] | (crc[1] << 8) | (crc[2] << 16) | (uint32_t(crc[3]) << 24));
        const uint8_t* tail = b.data() + b.size() - 4;
        EXPECT_EQ(tail[0] | (tail[1] << 8) | (tail[2] << 16) | (uint32_t(tail[3]) << 24), want);
    }
}

// Server-name extension length N read back from a ClientHello (E = N + T + 187).
size_t SentNameLength(const ByteBuffer& hello) {
    // The fixed offsets add up to 124, and N sits big-endian in the two bytes just before that
    // point.
    const size_t ticket_at = 5 + 4 + 2 + 32 + 1 + 32 + 32 + 2 + 5 + 9;
    const size_t n = hello[ticket_at - 2] << 8 | hello[ticket_at - 1];
    return n;
}

TEST(Tls12TicketAuth, ServerNameRules) {
    // An IPv4 address sends no name. A parameter wins over the host and is trimmed to 15
    // characters, and 247 characters is the longest name still sent.
    const struct {
        const char* case_name;
        std::string host;
        std::string param;
        size_t sent;
    } rows[] = {
        {"host name", "node.example.org", "", 16},
        {"IPv4 address is not sent", "198.51.100.7", "", 0},
        {"parameter wins over host", "node.example.org", " cdn.example.com ", 15},
        {"247 characters are sent", std::string(247, 'a'), "", 247},
        {"248 characters are not", std::string(248, 'a'), "", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.case_name);
        CObfsTls12TickAuth tls("tls1.2_ticket_auth", row.param);
        tls.SetServerInfo(Info(row.host, 443, row.param));
        ByteBuffer b;
        // An empty buffer still yields a full ClientHello.
        ASSERT_EQ(tls.ClientEncode(b, 0), 1);
        const size_t n = SentNameLength(b);
        EXPECT_EQ(n, row.sent);
        // E is read big-endian at offsets 108 and 109, and T = E - N - 187 must lie in 64..259.
        // The hello is E + 110 bytes: N = 16 and T = 64 give E = 267 and 377 bytes.
        const size_t e = (b[9 + 2 + 32 + 1 + 32 + 32] << 8) | b[9 + 2 + 32 + 1 + 32 + 32 + 1];
        const size_t t = e - n - 187;
        EXPECT_GE(t, 64u);
        EXPECT_LE(t, 259u);
        EXPECT_EQ(b.size(), e + 110);
    }
}

TEST(Tls12TicketAuth, KeepsNothingAfterAFailedCheck) {
    CObfsTls12TickAuth tls("tls1.2_ticket_auth", "");
    tls.SetServerInfo(Info("node.example.org", 443, ""));
    ByteBuffer b;
    ASSERT_EQ(tls.ClientEncode(b, 0), 1);
    std::vector<uint8_t> junk(200, 0x16);
    bool send_back = false;
    ByteBuffer in(junk.data(), junk.size());
    // Two hundred 0x16 bytes fail the check and return 0. Every later call also fails, swallows
    // its input and leaves recv_buffer empty, so nothing piles up after a failure.
    EXPECT_EQ(tls.ClientDecode(in, 65536, send_back), 0);
    for (int i = 0; i < 3; ++i) {
        ByteBuffer more(junk.data(), junk.size());
        EXPECT_EQ(tls.ClientDecode(more, 65536, send_back), 0);
        EXPECT_EQ(more.size(), 0u);
        EXPECT_EQ(tls.recv_buffer.size(), 0u);
    }
}

// ServerHello, ChangeCipherSpec and Finished records as a server sends
// them: a tagged random, and a Finished whose last 10 bytes tag it all.
std::vector<uint8_t> ServerHandshake(const CObfsTls12TickAuth& tls) {
    // Appends the first 10 bytes of an HMAC-SHA1 over v[from, from + len), keyed with kKey and the
    // client's id. The probe below uses the result only for its size, which the tag values do not
    // change.
    auto tag = [&tls](const std::vector<uint8_t>& v, size_t from, size_t len, std::vector<uint8_t>& out) {
        uint8_t mac[20];
        HmacSha1KeyPair(mac, v.data() + from, len, kKey, 32, tls.client_id, 32);
        out.insert(out.end(), mac, mac + 10);
    };
    // Traced sizes: these 11 bytes, 22 more, a 10-byte tag, a 0x20 byte, 32 id bytes and 5 more
    // make 81 = 5 + 0x4c. The 6-byte ChangeCipherSpec ends at 87; a 5-byte header, 22 bytes and
    // the final tag end at 124.
    std::vector<uint8_t> r = {0x16, 0x03, 0x03, 0x00, 0x4c, 0x02, 0x00, 0x00, 0x48, 0x03, 0x03};
    for (int i = 0; i < 22; ++i) r.push_back(static_cast<uint8_t>(i * 7));
    tag(r, 11, 22, r);
    r.push_back(0x20);
    r.insert(r.end(), tls.client_id, tls.client_id + 32);
    r.insert(r.end(), {0xc0, 0x2f, 0x00, 0x00, 0x00});
    r.insert(r.end(), {0x14, 0x03, 0x03, 0x00, 0x01, 0x01, 0x16, 0x03, 0x03, 0x00, 0x20});
    r.insert(r.end(), 22, 0x44);
    // The final tag covers all 114 bytes before it.
    tag(r, 0, r.size(), r);
    return r;
}

TEST(Tls12TicketAuth, ServerHandshakeSplitAtAnyPointVerifies) {
    CObfsTls12TickAuth probe("tls1.2_ticket_auth", "");
    const size_t whole = ServerHandshake(probe).size();
    const size_t ccs_end = 5 + 0x4c + 6;  // right after the ChangeCipherSpec record
    // With whole = 124, the cuts fall at 0, 75 (inside the id), 76, 81 (end of ServerHello), 87,
    // 90 (inside the Finished header) and 123. The first part alone must not ask for a send back;
    // only the full reply does, and it sets kRecvData.
    for (size_t cut : {size_t(0), size_t(75), size_t(76), ccs_end - 6, ccs_end, ccs_end + 3, whole - 1}) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        CObfsTls12TickAuth tls("tls1.2_ticket_auth", "");
        tls.SetServerInfo(Info("node.example.org", 443, ""));
        ByteBuffer hello;
        ASSERT_EQ(tls.ClientEncode(hello, 0), 1);
        const std::vector<uint8_t> reply = ServerHandshake(tls);
        bool send_back = false;
        ByteBuffer first(reply.data(), cut);
        ASSERT_EQ(tls.ClientDecode(first, 65536, send_back), 1);
        EXPECT_FALSE(send_back);
        ByteBuffer rest(reply.data() + cut, reply.size() - cut);
        ASSERT_EQ(tls.ClientDecode(rest, 65536, send_back), 1);
        EXPECT_TRUE(send_back);
        EXPECT_TRUE(tls.handshake_status & CObfsTls12TickAuth::kRecvData);
    }
}

// a and b differ in host, port and parameter but share kKey, so their lists match; c's 16-byte key
// changes list2.
TEST(AuthChainB, SizeListsDependOnlyOnTheKey) {
    CProtocolAuthChainB a(""), b(""), c("");
    a.SetServerInfo(Info("n", 1, ""));
    b.SetServerInfo(Info("other", 2, "p"));
    SSRServerInfoArgs other = Info("n", 1, "");
    const uint8_t key2[16] = {9};
    other.key = key2;
    other.key_len = 16;
    c.SetServerInfo(other);
    EXPECT_EQ(a.data_size_list, b.data_size_list);
    EXPECT_EQ(a.data_size_list2, b.data_size_list2);
    EXPECT_NE(a.data_size_list2, c.data_size_list2);
    for (const CProtocolAuthChainB* p : {&a, &c}) {
        // These bounds hold for both keys, and each list is sorted with its largest entry below
        // 1440.
        EXPECT_GE(p->data_size_list.size(), 4u);
        EXPECT_LE(p->data_size_list.size(), 11u);
        EXPECT_GE(p->data_size_list2.size(), 8u);
        EXPECT_LE(p->data_size_list2.size(), 23u);
        for (const auto* list : {&p->data_size_list, &p->data_size_list2}) {
            EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
            EXPECT_LT(list->back(), 1440);
        }
    }
}

TEST(ProtocolAuth, UserParameterCuts) {
    // A colon is required. The uid comes from the leading digits only, so 12x4 gives 12 and abc
    // gives 0; at most 15 digits count, cut to 32 bits. The key starts after the first colon, may
    // hold more colons and is cut to 127 characters.
    const struct {
        std::string param;
        bool parsed;
        uint32_t uid;
        std::string key;
    } rows[] = {
        {"77:user-key-text", true, 77, "user-key-text"},
        {"no colon", false, 0, ""},
        {"", false, 0, ""},
        {"12x4:k", true, 12, "k"},
        {"abc:k", true, 0, "k"},
        {"1234567890123456789:k", true, static_cast<uint32_t>(123456789012345ULL), "k"},
        {"5:" + std::string(200, 'k'), true, 5, std::string(127, 'k')},
        {"9:a:b", true, 9, "a:b"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.param);
        uint32_t uid = 0;
        std::string key;
        EXPECT_EQ(CProtocolAuth::ParseUserParam(row.param, uid, key), row.parsed);
        if (row.parsed) {
            EXPECT_EQ(uid, row.uid);
            EXPECT_EQ(key, row.key);
        }
    }
}

TEST(AuthChainA, NothingIsAcceptedBeforeTheFirstPacket) {
    std::unique_ptr<CObfs> p = CreateObfsOrProtocol("auth_chain_a", "");
    p->SetServerInfo(Info("n", 1, ""));
    ByteBuffer empty;
    // An empty reply is accepted, but 40 bytes arriving before any packet was sent are refused and
    // dropped.
    EXPECT_EQ(p->ClientPostDecrypt(empty), 1);
    std::vector<uint8_t> d(40, 0x21);
    ByteBuffer b(d.data(), d.size());
    EXPECT_EQ(p->ClientPostDecrypt(b), 0);
    EXPECT_EQ(b.size(), 0u);
}

TEST(AuthAes128, ShortOrForgedUdpRepliesAreRefused) {
    std::unique_ptr<CObfs> p = CreateObfsOrProtocol("auth_aes128_md5", "");
    p->SetServerInfo(Info("n", 1, ""));
    // Sizes 0 to 5 are short replies, and 40 bytes of 0x33 carry no valid tag; every one must be
    // refused.
    for (size_t n : {0, 1, 4, 5, 40}) {
        std::vector<uint8_t> d(n, 0x33);
        ByteBuffer b(d.data(), d.size());
        EXPECT_EQ(p->ClientUdpPostDecrypt(b), 0) << n;
    }
}

}  // namespace
