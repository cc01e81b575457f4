// The local SOCKS4/5 server side, byte for byte, over a socket pair. The
// upstream side is replaced by a probe that records the request and answers
// success, so only the handshake is under test here.
#include <gtest/gtest.h>

#include "relay/RelayControl.h"
#include "relay/S45CLient.h"
#include "tests/relay/RelayTestSupport.h"

using namespace relaytest;

namespace {

// Stands in for the upstream side of CS45CLient. ConnectAndAnswer only records the request and
// sends the success reply for the client's version (0x5A for SOCKS4, code 0 for SOCKS5). Relay
// returns 1 at once, so a run ends right after the handshake. AnswerUdpgw is recorded and then
// left to the base class.
class HandshakeProbe : public CS45CLient {
public:
    using CS45CLient::CS45CLient;
    int ConnectAndAnswer() override {
        connected = true;
        if (m_version == 4)
            SendSocks4Reply(0x5A, 0, 0);
        else
            SendSocks5Reply(0, 0, 0);
        return 1;
    }
    int AnswerUdpgw() override {
        udpgw = true;
        return CS45CLient::AnswerUdpgw();
    }
    int Relay() override { return 1; }
    bool connected = false;
    bool udpgw = false;
};

// What one handshake left behind: the bytes written back, which upstream step was reached, and the
// destination that was parsed.
struct Outcome {
    Bytes reply;
    bool connected;
    bool udpgw;
    std::string host;
    uint16_t port;
};

// Writes the whole input up front and runs one handshake on the other end. It returns everything
// the server wrote, with the method reply and the request reply joined together.
Outcome Drive(const Bytes& input, const char* user, const char* password) {
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
    WriteAll(sv[1], input);
    shutdown(sv[1], SHUT_WR);  // no waiting on the 5-second read time-outs
    Outcome out{};
    {
        HandshakeProbe probe(sv[0], user, password);
        // The qualified call runs CSocksClient's own Run. Inside it, the probe's overrides are
        // still reached through virtual dispatch.
        probe.CSocksClient::Run();
        out.connected = probe.connected;
        out.udpgw = probe.udpgw;
        // Host and port are read here, while the probe still exists.
        out.host = probe.DestinationHost();
        out.port = probe.DestinationPort();
    }  // the destructor closes the local socket
    out.reply = ReadToEnd(sv[1]);
    close(sv[1]);
    return out;
}

const Bytes kOk5 = B({5, 0, 0, 1, 0, 0, 0, 0, 0, 0});
const Bytes kOk4 = B({0, 0x5A, 0, 0, 0, 0, 0, 0});
const Bytes kRej4 = B({0, 0x5B, 0, 0, 0, 0, 0, 0});
const Bytes kConnect80 = B({5, 1, 0, 1, 127, 0, 0, 1, 0, 80});

TEST(SocksServer, ReplyTable) {
    const std::string name200(200, 'n');
    const Bytes longUserId = Cat(Bytes(255, 'u'), B({0}));
    struct Case {
        const char* what;
        const char* user;
        const char* password;
        Bytes input;
        Bytes reply;
        bool connected;
        std::string host;
        uint16_t port;
    };
    // Port bytes {1, 187} give 1*256+187 = 443, and {0x1C, 0x85} give 7301. Some failed requests
    // get a reply code: 8 for a missing or IPv6 address type, 7 for a missing command byte, 1 for
    // a missing reserved byte. Others (zero address or port, command 4, truncated address) get
    // only the method reply. A bad password gets {1, 1} after method 2. SOCKS4 zero port, a TLS
    // hello and empty input get no reply at all.
    const Case cases[] = {
        {"no auth, connect", nullptr, nullptr, Cat(B({5, 1, 0}), kConnect80), Cat(B({5, 0}), kOk5), true,
         "127.0.0.1", 80},
        {"credentials demand method 2", "user", "pass", Cat(B({5, 1, 0}), kConnect80), B({5, 0xFF}), false,
         "", 0},
        {"no methods", nullptr, nullptr, B({5, 0}), B({5, 0xFF}), false, "", 0},
        {"only unknown methods", nullptr, nullptr, B({5, 1, 1}), B({5, 0xFF}), false, "", 0},
        {"good credentials", "user", "pass",
         Cat(Cat(B({5, 2, 0, 2, 1, 4}), Cat(Str("user"), Cat(B({4}), Str("pass")))), kConnect80),
         Cat(B({5, 2, 1, 0}), kOk5), true, "127.0.0.1", 80},
        {"wrong password", "user", "pass",
         Cat(Cat(B({5, 2, 0, 2, 1, 4}), Cat(Str("user"), Cat(B({4}), Str("nope")))), kConnect80),
         B({5, 2, 1, 1}), false, "", 0},
        {"user set, password empty: nobody passes", "user", "",
         Cat(Cat(B({5, 1, 2, 1, 4}), Cat(Str("user"), B({1, 'x'}))), kConnect80), B({5, 2, 1, 1}), false, "",
         0},
        {"zero address", nullptr, nullptr, B({5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 80}), B({5, 0}), false, "",
         0},
        {"zero port", nullptr, nullptr, B({5, 1, 0, 5, 1, 0, 1, 1, 2, 3, 4, 0, 0}), B({5, 0}), false, "", 0},
        {"command 4", nullptr, nullptr, B({5, 1, 0, 5, 4, 0, 1, 1, 2, 3, 4, 0, 80}), B({5, 0}), false, "", 0},
        {"IPv6 address type", nullptr, nullptr, B({5, 1, 0, 5, 1, 0, 4}),
         Cat(B({5, 0}), B({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})), false, "", 0},
        {"command byte missing", nullptr, nullptr, B({5, 1, 0, 5}),
         Cat(B({5, 0}), B({5, 7, 0, 1, 0, 0, 0, 0, 0, 0})), false, "", 0},
        {"reserved byte missing", nullptr, nullptr, B({5, 1, 0, 5, 1}),
         Cat(B({5, 0}), B({5, 1, 0, 1, 0, 0, 0, 0, 0, 0})), false, "", 0},
        {"address type missing", nullptr, nullptr, B({5, 1, 0, 5, 1, 0}),
         Cat(B({5, 0}), B({5, 8, 0, 1, 0, 0, 0, 0, 0, 0})), false, "", 0},
        {"truncated address", nullptr, nullptr, B({5, 1, 0, 5, 1, 0, 1, 1, 2}), B({5, 0}), false, "", 0},
        {"200-byte host name", nullptr, nullptr,
         Cat(Cat(B({5, 1, 0, 5, 1, 0, 3, 200}), Str(name200)), B({1, 187})), Cat(B({5, 0}), kOk5), true,
         name200, 443},
        {"udpgw port is relayed elsewhere +1", nullptr, nullptr,
         B({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x1C, 0x85}), Cat(B({5, 0}), kOk5), true, "127.0.0.1", 7301},
        {"SOCKS4 connect", nullptr, nullptr, B({4, 1, 0, 80, 10, 1, 2, 3, 'u', 0}), kOk4, true, "10.1.2.3",
         80},
        {"SOCKS4a name", nullptr, nullptr,
         Cat(B({4, 1, 1, 187, 0, 0, 0, 1, 'u', 0}), Cat(Str("host.test"), B({0}))), kOk4, true, "host.test",
         443},
        {"SOCKS4 user id of 255 bytes", nullptr, nullptr, Cat(B({4, 1, 0, 80, 10, 1, 2, 3}), longUserId),
         kRej4, false, "", 0},
        {"SOCKS4 command byte missing", nullptr, nullptr, B({4}), kRej4, false, "", 0},
        {"SOCKS4 zero port", nullptr, nullptr, B({4, 1, 0, 0, 10, 1, 2, 3, 0}), Bytes(), false, "", 0},
        {"SOCKS4 with local credentials is refused", "user", "pass", B({4, 1, 0, 80, 10, 1, 2, 3, 'u', 0}),
         kRej4, false, "", 0},
        {"TLS client hello", nullptr, nullptr, B({0x16, 3, 1}), Bytes(), false, "", 0},
        {"nothing at all", nullptr, nullptr, Bytes(), Bytes(), false, "", 0},
    };
    // Each case gets a fresh socket pair and probe. The udpgw path must never be taken here.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Outcome o = Drive(c.input, c.user, c.password);
        EXPECT_EQ(o.reply, c.reply);
        EXPECT_EQ(o.connected, c.connected);
        if (c.connected) {
            EXPECT_EQ(o.host, c.host);
            EXPECT_EQ(o.port, c.port);
        }
        EXPECT_FALSE(o.udpgw);
    }
}

TEST(SocksServer, UdpgwPseudoDestinationIsAnsweredLocally) {
    // 0x1C84 below is 7300, so the CONNECT names the udpgw port set here. It goes to AnswerUdpgw
    // instead of ConnectAndAnswer.
    RelaySetUdpgwPort(7300);
    // A real TCP pair: the success reply carries the local socket's address.
    uint16_t port;
    int l = ListenLoopback(port);
    int c = ConnectLoopback(port);
    int s = accept(l, nullptr, nullptr);
    WriteAll(c, B({5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1, 0x1C, 0x84}));
    shutdown(c, SHUT_WR);
    // The probe is deleted before ReadToEnd, which closes s and lets the read end.
    HandshakeProbe* probe = new HandshakeProbe(s, nullptr, nullptr);
    probe->CSocksClient::Run();
    EXPECT_TRUE(probe->udpgw);
    EXPECT_FALSE(probe->connected);
    EXPECT_TRUE(probe->IsUdpgw());
    delete probe;
    Bytes expected = Cat(B({5, 0}), B({5, 0, 0, 1, 127, 0, 0, 1, uint8_t(port >> 8), uint8_t(port)}));
    EXPECT_EQ(ReadToEnd(c), expected);
    close(c);
    close(l);
}

}  // namespace
