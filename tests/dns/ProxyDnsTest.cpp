// The proxy DNS clients: exact datagrams and reply checks against scripted
// relays, and real resolutions through danted and ss-server to dnsmasq.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "node/NodeInfo.h"
#include "relay/NodeStages.h"
#include "relay/S45CLient.h"
#include "relay/SocketBase.h"
#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/Cryptor.h"
#include "relay/dns/ProxyDNSClient.h"
#include "tests/support/LoopbackSockets.h"
#include "tests/udpgw/PeerFixtures.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Answers one datagram with what `respond` makes of it (nothing when it
// returns an empty vector); records what arrived.
class ScriptedRelay {
public:
    // Binds a UDP socket on loopback, keeps the port it was given, and starts a thread that
    // handles at most one datagram.
    explicit ScriptedRelay(std::function<Bytes(const Bytes&)> respond) : m_respond(std::move(respond)) {
        sockaddr_in a;
        m_fd = loopback::Bind(SOCK_DGRAM, a);
        port = ntohs(a.sin_port);
        m_thread = std::thread([this] {
            pollfd p{m_fd, POLLIN, 0};
            // Waits at most five seconds; if nothing arrives the thread ends, leaving received
            // empty.
            if (poll(&p, 1, 5000) <= 0) return;
            Bytes in(2048);
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            ssize_t n = recvfrom(m_fd, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
            if (n < 0) return;
            in.resize(size_t(n));
            // Stored before the reply is made, so the query can be checked even when no reply is
            // sent.
            received = in;
            Bytes out = m_respond(in);
            // An empty result means silence, which lets a test exercise the client's own time-out.
            if (!out.empty())
                sendto(m_fd, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
        });
    }
    // Joins before closing so the thread never uses a closed descriptor.
    ~ScriptedRelay() {
        Join();
        close(m_fd);
    }
    // What arrived; waits for the relay's one exchange to end first.
    const Bytes& Received() {
        // Joining orders the thread's write of received before the caller reads it.
        Join();
        return received;
    }
    // Host byte order; the client sends its datagrams here.
    int port = 0;

private:
    void Join() {
        if (m_thread.joinable()) m_thread.join();
    }
    Bytes received;
    std::function<Bytes(const Bytes&)> m_respond;
    int m_fd;
    std::thread m_thread;
};

// A reply to `query` (a bare DNS message) with one A record 1.2.3.4.
Bytes AnswerFor(const Bytes& query, uint16_t flags = 0x8180, int idDelta = 0) {
    // Copies the whole query so the reply keeps its header and question, then sets the id (plus
    // idDelta, wrapping at 16 bits) and the flags; the query must hold at least the 12-byte
    // header.
    Bytes r = query;
    uint16_t id = uint16_t((query[0] << 8 | query[1]) + idDelta);
    r[0] = uint8_t(id >> 8);
    r[1] = uint8_t(id);
    r[2] = uint8_t(flags >> 8);
    r[3] = uint8_t(flags);
    // Byte 7 is the low byte of the answer count; the high byte stays as the query had it.
    r[7] = 1;  // one answer
    // Pointer to offset 12, the question name; type A, class IN, TTL 60, four bytes 1.2.3.4.
    Bytes rr = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4, 1, 2, 3, 4};
    r.insert(r.end(), rr.begin(), rr.end());
    return r;
}

const Bytes kSocksHeader = {0, 0, 0, 1, 9, 8, 7, 6, 0, 53};

TEST(ProxyDns, Socks5RelayDatagramsAndReplies) {
    struct Case {
        const char* what;
        std::function<Bytes(const Bytes&)> reply;
        bool resolves;
    };
    // Builds a relay response: strips the 10-byte SOCKS header, answers the DNS message behind it
    // with the id shifted by idDelta, and puts the same header back in front.
    auto wrapped = [](int idDelta) {
        return [idDelta](const Bytes& in) {
            Bytes r = AnswerFor(Bytes(in.begin() + 10, in.end()), 0x8180, idDelta);
            r.insert(r.begin(), kSocksHeader.begin(), kSocksHeader.end());
            return r;
        };
    };
    // The SOCKS client accepts a reply whose id differs from the query's; a reply with only the
    // header, or none at all, leaves addrs empty.
    const Case cases[] = {
        {"answer", wrapped(0), true},
        {"another id is accepted", wrapped(1), true},
        {"header only", [](const Bytes&) { return kSocksHeader; }, false},
        {"no reply within 3 s", [](const Bytes&) { return Bytes(); }, false},
    };
    for (const auto& c : cases) {
        ScriptedRelay relay(c.reply);
        CProxyDNSClient client;
        client.SetRelay("127.0.0.1", uint16_t(relay.port));
        std::vector<std::wstring> addrs;
        client.ResolveA(L"9.8.7.6", L"ab.c", addrs, 2);
        EXPECT_EQ(!addrs.empty(), c.resolves) << c.what;
        if (c.resolves) {
            EXPECT_EQ(addrs, std::vector<std::wstring>{L"1.2.3.4"}) << c.what;
        }
        const Bytes& got = relay.Received();
        // Ten SOCKS header bytes, a 12-byte DNS header and the 10-byte question.
        ASSERT_GE(got.size(), 10u + 12 + 10) << c.what;
        EXPECT_EQ(Bytes(got.begin(), got.begin() + 10), kSocksHeader) << c.what;
        // The question sits at offset 22, after both headers; the DNS header between them has a
        // varying id, so it is not compared.
        EXPECT_EQ(Bytes(got.begin() + 22, got.end()), (Bytes{2, 'a', 'b', 1, 'c', 0, 0, 1, 0, 1})) << c.what;
    }
}

TEST(ProxyDns, ShadowsocksRelayDatagramsAndReplyChecks) {
    struct Case {
        const char* what;
        uint16_t flags;
        int idDelta;
        bool resolves;
    };
    // This client checks replies: a different id, a cleared response bit (0x0180), or any bit of
    // 0x0070 set (0x81C0 adds 0x0040) makes the answer refused.
    const Case cases[] = {
        {"answer", 0x8180, 0, true},
        {"another id is refused", 0x8180, 1, false},
        {"not a response", 0x0180, 0, false},
        {"bits 0x0070 set", 0x81C0, 0, false},
    };
    for (const auto& c : cases) {
        // Two cryptors from the same method and password, one for each end, so each keeps its own
        // state.
        auto nodeCipher = CreateCryptor("chacha20-ietf-poly1305", "dns-pw");
        auto ourCipher = CreateCryptor("chacha20-ietf-poly1305", "dns-pw");
        ASSERT_TRUE(nodeCipher && ourCipher);
        Bytes plaintext;
        // Captures plaintext and c by reference; the relay thread writes plaintext, so the test
        // reads it only after Received().
        ScriptedRelay relay([&](const Bytes& in) {
            ByteBuffer plain, sealed;
            int more = 0;
            // The IV is reset before each decryption and each encryption, so every datagram is
            // sealed on its own.
            nodeCipher->ResetIV();
            if (!nodeCipher->Decrypt(in.data(), int(in.size()), plain, more, true)) return Bytes();
            plaintext.assign(plain.data(), plain.data() + plain.size());
            // Seven bytes of address header (type 1, the IPv4 address, the port) come before the
            // DNS message.
            if (plaintext.size() < 7) return Bytes();
            Bytes r = AnswerFor(Bytes(plaintext.begin() + 7, plaintext.end()), c.flags, c.idDelta);
            Bytes head(plaintext.begin(), plaintext.begin() + 7);
            // The reply carries the same address header in front of the DNS answer.
            r.insert(r.begin(), head.begin(), head.end());
            nodeCipher->ResetIV();
            nodeCipher->Encrypt(r.data(), int(r.size()), sealed, true);
            return Bytes(sealed.data(), sealed.data() + sealed.size());
        });
        CNodeStages ours(std::move(ourCipher), nullptr, nullptr);
        CSSRDnsClient client(&ours);
        client.SetRelay("127.0.0.1", uint16_t(relay.port));
        std::vector<std::wstring> addrs;
        client.ResolveA(L"9.8.7.6", L"ab.c", addrs, 2);
        EXPECT_EQ(!addrs.empty(), c.resolves) << c.what;
        // Received() joins the relay thread, so reading plaintext afterwards does not race with
        // it.
        relay.Received();  // the relay's thread is done with `plaintext`
        ASSERT_GE(plaintext.size(), 7u + 12) << c.what;
        EXPECT_EQ(Bytes(plaintext.begin(), plaintext.begin() + 7), (Bytes{1, 9, 8, 7, 6, 0, 53})) << c.what;
    }
}

TEST(ProxyDns, ResolvesThroughDanted) {
    peers::Dnsmasq dns;
    ASSERT_TRUE(dns.Start());
    peers::Danted dante;
    ASSERT_TRUE(dante.Start());

    CNodeInfo node;
    node.type = 5;
    node.host = "127.0.0.1";
    node.port = uint16_t(dante.port);
    CS45CLient socks(-1, nullptr, nullptr);
    socks.SetNode(&node);
    // The association belongs to this TCP control connection, which stays open until the lookup is
    // done; SOCKS5 ends a UDP association when its control connection closes.
    int control = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(dante.port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(control, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sockaddr_in relay{};
    // Command 3 is the SOCKS5 UDP ASSOCIATE request; the relay address it returns is where the
    // datagrams are sent.
    ASSERT_TRUE(socks.Socks5Handshake(control) && socks.Socks5Command(control, 3, &relay));

    char relayText[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &relay.sin_addr, relayText, sizeof relayText);
    CProxyDNSClient client;
    client.SetRelay(relayText, ntohs(relay.sin_port));
    std::vector<std::wstring> addrs;
    // Widens dns.address one char per byte, which is correct for an ASCII address.
    std::wstring server(dns.address.begin(), dns.address.end());
    client.ResolveA(server, L"node.lark.test", addrs, 2);
    // The dnsmasq fixture is expected to answer node.lark.test with 10.20.30.40.
    EXPECT_EQ(addrs, std::vector<std::wstring>{L"10.20.30.40"});
    close(control);
}

TEST(ProxyDns, ResolvesThroughSsServer) {
    peers::Dnsmasq dns;
    ASSERT_TRUE(dns.Start());
    peers::SsServer ss;
    ASSERT_TRUE(ss.Start("dns-secret", "aes-128-gcm"));
    // The client's cryptor must use the same password and method the server was started with.
    auto cipher = CreateCryptor("aes-128-gcm", "dns-secret");
    ASSERT_TRUE(cipher);
    CNodeStages stages(std::move(cipher), nullptr, nullptr);
    CSSRDnsClient client(&stages);
    client.SetRelay("127.0.0.1", uint16_t(ss.port));
    std::vector<std::wstring> addrs;
    std::wstring server(dns.address.begin(), dns.address.end());
    client.ResolveA(server, L"node.lark.test", addrs, 2);
    EXPECT_EQ(addrs, std::vector<std::wstring>{L"10.20.30.40"});
}

}  // namespace
