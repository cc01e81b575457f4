// The Shadowsocks relay client against a node scripted in the test: the
// node decrypts with its own cipher object, so every byte on the wire is
// checked in both directions.
#include "relay/SSRCLient.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "relay/ciphers/CreateCryptor.h"
#include "relay/plugins/Checksums.h"
#include "tests/crypto/CryptoTestUtil.h"
#include "tests/relay/RelayTestSupport.h"

using relaytest::B;
using relaytest::Cat;
using relaytest::Str;

namespace {

// One node connection served on a thread by the given body.
class FakeNode {
public:
    using Body = std::function<void(int sock, CCryptor& cipher)>;
    // The listener exists before the constructor returns, so Port is valid at once. The thread
    // accepts one connection, records the peer's port (the relay's upstream local port), builds a
    // cipher with the password MakeNode gives every node, and runs body before closing.
    FakeNode(const std::string& method, Body body) {
        m_listener = relaytest::ListenLoopback(m_port);
        m_thread = std::thread([this, method, body] {
            int s = accept(m_listener, nullptr, nullptr);
            if (s < 0) return;
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            getpeername(s, reinterpret_cast<sockaddr*>(&peer), &len);
            m_peerPort = ntohs(peer.sin_port);
            auto cipher = CreateCryptor(method, "node-pw");
            body(s, *cipher);
            close(s);
        });
    }
    // shutdown wakes an accept still blocked when no connection came, so join cannot hang.
    ~FakeNode() {
        shutdown(m_listener, SHUT_RDWR);
        close(m_listener);
        m_thread.join();
    }
    uint16_t Port() const { return m_port; }
    uint16_t PeerPort() const { return m_peerPort; }

private:
    int m_listener;
    uint16_t m_port = 0;
    // Atomic because the node thread writes it while the test thread reads it.
    std::atomic<uint16_t> m_peerPort{0};
    std::thread m_thread;
};

// Reads and decrypts until want plaintext bytes arrived (or the peer stops).
std::vector<uint8_t> ReadPlain(int s, CCryptor& cipher, size_t want) {
    // Stops on 5 s of silence, a close or a chunk that fails to decrypt, so it can return fewer
    // bytes than want.
    std::vector<uint8_t> plain;
    ByteBuffer out;
    uint8_t buf[8192];
    while (plain.size() < want) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 5000) <= 0) break;
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        int need_more = 0;
        if (!cipher.Decrypt(buf, int(n), out, need_more, false)) break;
        plain.insert(plain.end(), out.data(), out.data() + out.size());
    }
    return plain;
}

// The whole plaintext is encrypted in one call and written in one go.
void SendPlain(int s, CCryptor& cipher, const std::vector<uint8_t>& plain) {
    ByteBuffer wire;
    ASSERT_EQ(cipher.Encrypt(plain.data(), int(plain.size()), wire, false), 1);
    relaytest::WriteAll(s, std::vector<uint8_t>(wire.data(), wire.data() + wire.size()));
}

// The password matches FakeNode's, so both sides derive the same key.
CNodeInfo* MakeNode(const std::string& method, uint16_t port) {
    // Kept to the end of the program: the relay's current node points at it.
    static std::vector<std::unique_ptr<CNodeInfo>> nodes;
    auto* n = nodes.emplace_back(std::make_unique<CNodeInfo>()).get();
    n->type = 6;
    n->host = "127.0.0.1";
    n->port = port;
    n->password = "node-pw";
    n->method = method;
    n->protocol = "origin";
    n->obfs = "plain";
    return n;
}

// The local side: a connected pair, the client owning the accepted end and
// running on its own thread.
struct LocalSession {
    int app = -1;
    std::thread runner;
    std::atomic<int> result{-1};

    // A throwaway listener makes the pair; the client thread owns local while the test plays the
    // application on app. result stays -1 until Run returns.
    LocalSession() {
        uint16_t port;
        int listener = relaytest::ListenLoopback(port);
        app = relaytest::ConnectLoopback(port);
        int local = accept(listener, nullptr, nullptr);
        close(listener);
        runner = std::thread([this, local] {
            CSSRCLient client(local, nullptr, nullptr);
            result = client.Run();
        });
    }
    // Closing app first gives the client end-of-stream so Run can return; joining first could wait
    // forever.
    ~LocalSession() {
        if (app != -1) close(app);
        runner.join();
    }
};

// Byte i is (i * 31 + 7) mod 256: byte 9 is 286 - 256 = 30.
std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = uint8_t(i * 31 + 7);
    return v;
}

}  // namespace

TEST(SSRClient, RelaysThroughTheCipherWithTheAddressHeaderFirst) {
    struct Case {
        const char* method;
        std::vector<uint8_t> request;  // SOCKS5 CONNECT
        std::vector<uint8_t> header;   // the node's first plaintext
    } cases[] = {
        {"aes-256-cfb", B({5, 1, 0, 1, 1, 2, 3, 4, 1, 0xBB}), B({1, 1, 2, 3, 4, 1, 0xBB})},
        {"aes-128-gcm", Cat(Cat(B({5, 1, 0, 3, 11}), Str("host.target")), B({0, 80})),
         Cat(Cat(B({3, 11}), Str("host.target")), B({0, 80}))},
        {"chacha20-ietf-poly1305", B({5, 1, 0, 1, 10, 0, 0, 1, 0, 53}), B({1, 10, 0, 0, 1, 0, 53})},
        {"rc4-md5", B({5, 1, 0, 1, 10, 0, 0, 1, 0, 53}), B({1, 10, 0, 0, 1, 0, 53})},
    };
    RelayEnable();
    // 300000 bytes spread over many cipher chunks and socket reads.
    const auto down = Pattern(300000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        std::vector<uint8_t> nodeGot;
        FakeNode node(c.method, [&](int s, CCryptor& cipher) {
            // Plus 4 for the "ping" sent after the reply.
            nodeGot = ReadPlain(s, cipher, c.header.size() + 4);
            SendPlain(s, cipher, down);
            relaytest::ReadToEnd(s, 5000);
        });
        ASSERT_EQ(RelaySetCurrentNode(MakeNode(c.method, node.Port())), 1);
        {
            LocalSession local;
            relaytest::WriteAll(local.app, B({5, 1, 0}));
            EXPECT_EQ(relaytest::ReadN(local.app, 2), B({5, 0}));
            relaytest::WriteAll(local.app, c.request);
            const auto reply = relaytest::ReadN(local.app, 10);
            ASSERT_EQ(reply.size(), 10u);
            EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 4), B({5, 0, 0, 1}));
            relaytest::WriteAll(local.app, Str("ping"));
            // The node stores nodeGot before it sends down, so once all of down arrives nodeGot is
            // set for the check after the session.
            EXPECT_EQ(relaytest::ReadN(local.app, down.size()), down);
            // The reply names the upstream socket's own address, not the relay's.
            EXPECT_EQ((reply[8] << 8) | reply[9], node.PeerPort());
        }
        EXPECT_EQ(nodeGot, Cat(c.header, Str("ping")));
    }
}

TEST(SSRClient, UnknownNamesAndBrokenStreamsEndTheConnection) {
    RelayEnable();
    // An unknown method: no reply at all, the local connection just closes.
    {
        // The client cannot build a cipher from this method name, so it must close the local
        // connection without a method reply and Run must return 0.
        auto* n = MakeNode("aes-512-cfb", relaytest::ClosedPort());
        ASSERT_EQ(RelaySetCurrentNode(n), 1);
        LocalSession local;
        relaytest::WriteAll(local.app, B({5, 1, 0}));
        EXPECT_TRUE(relaytest::ReadToEnd(local.app, 5000).empty());
        // Joined here to read result after Run returned; the empty thread keeps the destructor's
        // join valid.
        local.runner.join();
        local.runner = std::thread([] {});
        EXPECT_EQ(local.result, 0);
    }
    // A node whose stream fails authentication: nothing of it is delivered
    // and the connection ends.
    FakeNode node("aes-256-gcm", [](int s, CCryptor& cipher) {
        ReadPlain(s, cipher, 7);
        ByteBuffer wire;
        const auto ok = Pattern(100);
        // For aes-256-gcm the stream opens with a 32-byte salt, then the 2-byte length with its
        // 16-byte tag, so offset 53 is the fourth payload byte and the chunk's tag check fails.
        cipher.Encrypt(ok.data(), 100, wire, false);
        wire[32 + 18 + 3] ^= 1;  // a payload byte of the first chunk
        relaytest::WriteAll(s, std::vector<uint8_t>(wire.data(), wire.data() + wire.size()));
        relaytest::ReadToEnd(s, 5000);
    });
    ASSERT_EQ(RelaySetCurrentNode(MakeNode("aes-256-gcm", node.Port())), 1);
    LocalSession local;
    relaytest::WriteAll(local.app, B({5, 1, 0}));
    EXPECT_EQ(relaytest::ReadN(local.app, 2), B({5, 0}));
    relaytest::WriteAll(local.app, B({5, 1, 0, 1, 10, 0, 0, 1, 0, 80}));
    // The reply still comes; only the corrupted chunk must end the session with no data delivered.
    EXPECT_EQ(relaytest::ReadN(local.app, 10).size(), 10u);
    EXPECT_TRUE(relaytest::ReadToEnd(local.app, 5000).empty());
}

TEST(SSRClient, SendBackReleasesHeldBytesBeforeDelivery) {
    // random_head sends only its head first and holds the real bytes until
    // the node's first chunk (which it drops) asks for a send-back.
    RelayEnable();
    std::vector<uint8_t> head, nodeGot;
    FakeNode node("aes-128-cfb", [&](int s, CCryptor& cipher) {
        head = relaytest::ReadToEnd(s, 500);  // the head, then silence
        // Raw bytes, not cipher output.
        relaytest::WriteAll(s, Str("dropped by the client"));
        // The 7 address bytes and "ping" now arrive as ordinary cipher stream.
        nodeGot = ReadPlain(s, cipher, 7 + 4);
        SendPlain(s, cipher, Str("pong"));
        relaytest::ReadToEnd(s, 5000);
    });
    CNodeInfo* n = MakeNode("aes-128-cfb", node.Port());
    n->obfs = "random_head";
    ASSERT_EQ(RelaySetCurrentNode(n), 1);
    {
        LocalSession local;
        relaytest::WriteAll(local.app, B({5, 1, 0}));
        EXPECT_EQ(relaytest::ReadN(local.app, 2), B({5, 0}));
        relaytest::WriteAll(local.app, B({5, 1, 0, 1, 10, 0, 0, 2, 0, 80}));
        EXPECT_EQ(relaytest::ReadN(local.app, 10).size(), 10u);
        relaytest::WriteAll(local.app, Str("ping"));
        EXPECT_EQ(relaytest::ReadN(local.app, 4), Str("pong"));
    }
    // The head is r + 4 bytes then a 4-byte checksum, 8 to 103 bytes in all; a 20-byte head gives
    // r = 12, a checksum over bytes 0 to 15, read from bytes 16 to 19.
    ASSERT_GE(head.size(), 8u);
    ASSERT_LE(head.size(), 103u);
    const size_t r = head.size() - 8;
    // Little-endian, and must equal 0xFFFFFFFF minus the CRC-32 of everything before it.
    const uint32_t tail =
        head[r + 4] | (head[r + 5] << 8) | (head[r + 6] << 16) | (uint32_t(head[r + 7]) << 24);
    EXPECT_EQ(tail, 0xFFFFFFFFu - Crc32(head.data(), r + 4));
    EXPECT_EQ(nodeGot, Cat(B({1, 10, 0, 0, 2, 0, 80}), Str("ping")));
}

// Drives the client without Run: PrepareNode and ConnectServer set up the upstream, then
// RecvFromServer gets a 16-byte buffer but is told it holds 10.
TEST(SSRClient, RecvFromServerNeverWritesPastTheCallersBuffer) {
    const auto plain = Pattern(100);
    FakeNode node("aes-128-ctr", [&](int s, CCryptor& cipher) {
        SendPlain(s, cipher, plain);
        relaytest::ReadToEnd(s, 5000);
    });
    uint16_t port;
    int listener = relaytest::ListenLoopback(port);
    int app = relaytest::ConnectLoopback(port);
    int local = accept(listener, nullptr, nullptr);
    close(listener);
    {
        CSSRCLient client(local, nullptr, nullptr);
        client.SetNode(MakeNode("aes-128-ctr", node.Port()));
        ASSERT_TRUE(client.PrepareNode());
        ASSERT_EQ(client.ConnectServer(false, true, nullptr), 1);
        std::vector<uint8_t> got;
        uint8_t buf[16];
        int sendBack = 0, extra = 0;
        while (got.size() < plain.size()) {
            // Refilled with 0xEE each round, so a write past byte 9 shows at buf[10].
            std::memset(buf, 0xEE, sizeof buf);
            const int n = client.RecvFromServer(client.UpstreamSocket(), buf, 10, 5, sendBack, extra);
            ASSERT_GE(n, 0);
            ASSERT_LE(n, 10);
            EXPECT_EQ(buf[10], 0xEE);
            // With a 10-byte limit, the 100 bytes need at least ten calls.
            got.insert(got.end(), buf, buf + n);
        }
        EXPECT_EQ(got, plain);
    }
    close(app);
}

// PrependUdpHeader shifts the 7-byte address right inside buf and zero-fills the gap: 3 bytes
// without udpgw, 4 with it, giving [0,0,0,1,10,0,0,1,0,0x35] for the first case.
TEST(SSCLient, UdpHeaderMoves) {
    struct Case {
        bool udpgw;
        std::vector<uint8_t> want;
    } cases[] = {
        {false, B({0, 0, 0, 1, 10, 0, 0, 1, 0, 0x35})},
        {true, B({0, 0, 0, 0, 1, 10, 0, 0, 1, 0, 0x35})},
    };
    for (const auto& c : cases) {
        // 16 bytes leave room for the shifted address.
        uint8_t buf[16] = {1, 10, 0, 0, 1, 0, 0x35};
        EXPECT_EQ(CSSCLient::PrependUdpHeader(buf, 7, c.udpgw), 1);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + c.want.size()), c.want);
    }
    // A null buffer gets 0.
    EXPECT_EQ(CSSCLient::PrependUdpHeader(nullptr, 7, false), 0);
}
