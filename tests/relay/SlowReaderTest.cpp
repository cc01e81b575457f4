// A reader that stops reading for far longer than any send time-out, through
// real nodes (ss-server, the ShadowsocksR oracle server, microsocks): the
// local reader of a download or the target behind the node of an upload.
// Once it reads again, every byte arrives, in order, and the connection is
// still there.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "node/NodeInfo.h"
#include "relay/RelayControl.h"
#include "tests/relay/RelayEnvironment.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/udpgw/PeerFixtures.h"

using relaytest::B;

namespace {

// Far more than the kernel buffers between writer and reader can hold, so
// the relay's sends towards the reader wait while it pauses.
constexpr size_t kBodyBytes = 24u << 20;
// Longer than the longest send time-out the relay ever used.
constexpr int kPauseSeconds = 30;

// Byte off of the body: a little-endian 32-bit counter, so a lost, doubled
// or reordered chunk shows at its offset.
uint8_t BodyByte(size_t off) { return uint8_t((off / 4) >> (8 * (off % 4))); }

void WriteBody(int s) {
    std::vector<uint8_t> chunk(1 << 16);
    for (size_t off = 0; off < kBodyBytes; off += chunk.size()) {
        for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = BodyByte(off + i);
        relaytest::WriteAll(s, chunk);
    }
}

// Serves the body once to each connection, on a thread per connection, and
// closes.
class BodyTarget {
public:
    BodyTarget() {
        m_listener = relaytest::ListenLoopback(m_port);
        m_thread = std::thread([this] { Accept(); });
    }
    ~BodyTarget() {
        shutdown(m_listener, SHUT_RDWR);
        m_thread.join();
        for (auto& t : m_senders) t.join();
        close(m_listener);
    }
    uint16_t Port() const { return m_port; }

private:
    void Accept() {
        for (;;) {
            int c = accept(m_listener, nullptr, nullptr);
            if (c < 0) return;
            m_senders.emplace_back([c] {
                WriteBody(c);
                close(c);
            });
        }
    }

    int m_listener;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::vector<std::thread> m_senders;
};

// The target of one upload, which reads nothing until it is asked to: the
// kernel completes the node's connection without an accept, and the small
// receive buffer it inherits from the listener fills at once.
class PausedSink {
public:
    PausedSink() {
        m_listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 16 * 1024;
        setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(m_listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(m_listener, 1);
        socklen_t len = sizeof a;
        getsockname(m_listener, reinterpret_cast<sockaddr*>(&a), &len);
        m_port = ntohs(a.sin_port);
    }
    ~PausedSink() { close(m_listener); }
    uint16_t Port() const { return m_port; }
    // Takes the connection and reads it to the end: the count of body bytes
    // that matched, as ReadBody.
    size_t ReadAll();

private:
    int m_listener;
    uint16_t m_port = 0;
};

// A SOCKS5 CONNECT through the relay to 127.0.0.1:port with a small receive
// buffer, so that the pause fills every buffer on the way quickly; -1 when
// the relay does not grant it.
int ConnectThroughRelay(uint16_t port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 16 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in relay{};
    relay.sin_family = AF_INET;
    relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    relay.sin_port = htons(relaytest::RelayPort());
    if (connect(s, reinterpret_cast<sockaddr*>(&relay), sizeof relay) != 0) {
        close(s);
        return -1;
    }
    relaytest::WriteAll(s, B({5, 1, 0}));
    relaytest::ReadN(s, 2);
    relaytest::WriteAll(s, B({5, 1, 0, 1, 127, 0, 0, 1, port >> 8, port & 0xFF}));
    const auto reply = relaytest::ReadN(s, 10);
    if (reply.size() != 10 || reply[1] != 0) {
        close(s);
        return -1;
    }
    return s;
}

// Reads to the end; the count of body bytes that matched before the first
// difference (or the end).
size_t ReadBody(int s) {
    std::vector<uint8_t> buf(1 << 16);
    size_t off = 0;
    for (;;) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 60000) <= 0) return off;
        ssize_t n = recv(s, buf.data(), buf.size(), 0);
        if (n <= 0) return off;
        for (ssize_t i = 0; i < n; ++i, ++off)
            if (buf[size_t(i)] != BodyByte(off)) return off;
    }
}

size_t PausedSink::ReadAll() {
    pollfd p{m_listener, POLLIN, 0};
    if (poll(&p, 1, 60000) <= 0) return 0;
    const int c = accept(m_listener, nullptr, nullptr);
    if (c < 0) return 0;
    const size_t got = ReadBody(c);
    close(c);
    return got;
}

// The ShadowsocksR oracle server on a port of its choosing; 0 when it did
// not come up.
int StartSsrServer(peers::Child& child, const std::string& log, const std::vector<std::string>& chain) {
    std::vector<std::string> argv{"/usr/bin/python3", LARKMOOR_SOURCE_DIR "/tests/oracle/ssr_server.py",
                                  "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), chain.begin(), chain.end());
    child = peers::Child(argv, log);
    for (int i = 0; i < 300 && !child.Ended(); ++i) {
        std::ifstream in(log);
        std::string word1, word2;
        int port = 0;
        if (in >> word1 >> word2 >> port && port > 0) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return 0;
}

}  // namespace

TEST(SlowReader, PausedReaderLosesNothingEitherWayThroughEveryNodeKind) {
    ASSERT_TRUE(std::ifstream("/usr/bin/ss-server").good());
    ASSERT_TRUE(std::ifstream("/usr/bin/microsocks").good());
    RelayEnable();
    BodyTarget target;

    peers::SsServer ss;
    ASSERT_TRUE(ss.Start("slow-reader", "aes-256-gcm"));
    peers::TempFolder folder;
    peers::Child ssr;
    const int ssrPort = StartSsrServer(ssr, folder.Path() + "/ssr.log",
                                       {"--method", "aes-128-ctr", "--password", "slow-reader", "--protocol",
                                        "auth_aes128_md5", "--obfs", "tls1.2_ticket_auth"});
    ASSERT_NE(ssrPort, 0);
    int socksPort = 0;
    peers::Child socks;
    ASSERT_TRUE(peers::StartOnFreePort(socksPort, socks, [](int p) {
        return peers::Child({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p)});
    }));

    struct Kind {
        const char* name;
        int type;
        int port;
        const char* method;
        const char* protocol;
        const char* obfs;
    } kinds[] = {
        {"shadowsocks", 6, ss.port, "aes-256-gcm", "origin", "plain"},
        {"shadowsocksr", 6, ssrPort, "aes-128-ctr", "auth_aes128_md5", "tls1.2_ticket_auth"},
        {"socks5", 5, socksPort, "", "", ""},
    };
    // Every kind in both directions at once: one pause serves them all.
    struct Transfer {
        std::string name;
        int client;                        // our end of the relay connection
        std::unique_ptr<PausedSink> sink;  // the target of an upload, else null
    };
    std::vector<Transfer> transfers;
    // Nodes stay to the end of the program: the relay's current node points
    // at the last one.
    static std::vector<std::unique_ptr<CNodeInfo>> nodes;
    for (const Kind& k : kinds) {
        auto* n = nodes.emplace_back(std::make_unique<CNodeInfo>()).get();
        n->type = k.type;
        n->host = "127.0.0.1";
        n->port = uint16_t(k.port);
        n->password = k.type == 6 ? "slow-reader" : "";
        n->method = k.method;
        n->protocol = k.protocol;
        n->obfs = k.obfs;
        // A connection takes the current node when it starts; the granted
        // CONNECT shows it has, so the next one can be made current.
        ASSERT_EQ(RelaySetCurrentNode(n), 1);
        for (bool upload : {false, true}) {
            Transfer& t = transfers.emplace_back();
            t.name = std::string(k.name) + (upload ? " upload" : " download");
            if (upload) t.sink = std::make_unique<PausedSink>();
            t.client = ConnectThroughRelay(upload ? t.sink->Port() : target.Port());
            ASSERT_NE(t.client, -1) << t.name;
        }
    }
    // An uploader writes all it can while the sink pauses, then ends its
    // side, which ends the connection once the relay has passed it all on.
    std::vector<std::thread> uploaders;
    for (const Transfer& t : transfers)
        if (t.sink)
            uploaders.emplace_back([s = t.client] {
                WriteBody(s);
                shutdown(s, SHUT_WR);
            });

    std::this_thread::sleep_for(std::chrono::seconds(kPauseSeconds));

    std::vector<size_t> got(transfers.size());
    std::vector<std::thread> readers;
    for (size_t i = 0; i < transfers.size(); ++i)
        readers.emplace_back([&, i] {
            got[i] = transfers[i].sink ? transfers[i].sink->ReadAll() : ReadBody(transfers[i].client);
        });
    for (auto& t : readers) t.join();
    for (auto& t : uploaders) t.join();
    for (size_t i = 0; i < transfers.size(); ++i) {
        EXPECT_EQ(got[i], kBodyBytes) << transfers[i].name;
        close(transfers[i].client);
    }
}
