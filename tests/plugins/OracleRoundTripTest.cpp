// Client frames made with the system's random source, read back by the
// oracle's server side (tests/oracle/decode_client.py) at the payload sizes
// where the framing rules change, plus a few random sizes.

#include <gtest/gtest.h>

#include <future>
#include <random>

#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/CreateObfsOrProtocol.h"
#include "relay/plugins/ObfsTls12TickAuth.h"
#include "tests/plugins/PluginTestSupport.h"

namespace {

// Pairs such as 1440/1441 and 2000/2001 put one size on each side of a step; 1 covers the smallest
// payload.
const size_t kFixedSizes[] = {1, 400, 900, 1100, 1300, 1440, 1441, 2000, 2001};
// Seven bytes, matching head_len 7 in Info, prepended only to the first protocol send so the
// server finds an address header first.
const uint8_t kAddressHeader[7] = {0x01, 0x7f, 0x00, 0x00, 0x01, 0x1f, 0x90};

// Seeded from random_device, the three extra sizes in [1, 5000] differ on each run; a failure
// reports its size through SCOPED_TRACE.
std::vector<size_t> Sizes() {
    std::vector<size_t> sizes(std::begin(kFixedSizes), std::end(kFixedSizes));
    std::random_device device;
    std::mt19937 gen(device());
    for (int i = 0; i < 3; ++i) sizes.push_back(std::uniform_int_distribution<size_t>(1, 5000)(gen));
    return sizes;
}

std::vector<uint8_t> RandomPayload(size_t n) {
    std::vector<uint8_t> v(n);
    RandomBytes(v.data(), static_cast<int>(n));
    return v;
}

// The macro is fixed at build time, so the script is found in the source tree wherever the test
// runs.
std::string OracleTool() { return std::string(LARKMOOR_SOURCE_DIR) + "/tests/oracle/decode_client.py"; }

struct Transcript {
    std::vector<std::vector<uint8_t>> packets;  // what the client sent, one send each
    std::vector<uint8_t> expected;              // what the server must read out of it
    std::vector<std::string> args;              // decode_client arguments
};

// The oracle reads packet by packet, as a server reading a socket does: a
// random head is found as the whole first packet, never by scanning.
void Append(Transcript& t, const ByteBuffer& b) {
    // A send that yields no bytes puts nothing on the wire, so it adds no packet and no empty hex
    // line for the oracle.
    if (b.size()) t.packets.emplace_back(b.data(), b.data() + b.size());
}

// The IV and key fields point into the caller's vectors. Both transcript builders keep those
// vectors alive for their whole run.
SSRServerInfoArgs Info(const std::vector<uint8_t>& iv, const std::vector<uint8_t>& key, uint16_t overhead) {
    SSRServerInfoArgs a;
    a.host = "node.example.org";
    a.port = 8388;
    a.shared_data = SharedAuth();
    a.iv = iv.data();
    a.iv_len = static_cast<int32_t>(iv.size());
    a.key = key.data();
    a.key_len = static_cast<int32_t>(key.size());
    a.head_len = 7;
    a.overhead = overhead;
    a.buffer_size = 65507;
    return a;
}

// Two client sends: the address header with n bytes, then n bytes more.
Transcript ProtocolTranscript(const std::string& name, const std::string& param, size_t n) {
    // A fresh random IV and key are made for each transcript and handed to the oracle in hex.
    const std::vector<uint8_t> iv = RandomPayload(16), key = RandomPayload(32);
    std::unique_ptr<CObfs> p = CreateObfsOrProtocol(name, param);
    // Server info must be set before the first ClientPreEncrypt; the protocol's own overhead is
    // passed in through it.
    p->SetServerInfo(Info(iv, key, static_cast<uint16_t>(p->own_overhead)));
    Transcript t;
    for (int call = 0; call < 2; ++call) {
        std::vector<uint8_t> plain = RandomPayload(n);
        // Only the first send carries the address header. expected records it too, because the
        // server reads it back out along with the data.
        if (call == 0) plain.insert(plain.begin(), kAddressHeader, kAddressHeader + 7);
        t.expected.insert(t.expected.end(), plain.begin(), plain.end());
        ByteBuffer b(plain.data(), plain.size());
        // 1 means success, and b now holds the framed bytes in place of the plaintext.
        EXPECT_EQ(p->ClientPreEncrypt(b), 1);
        Append(t, b);
    }
    t.args = {OracleTool(), "--layer", "protocol", "--protocol", name,      "--protocol-param",
              param,        "--key",   ToHex(key), "--iv",       ToHex(iv), "--hex"};
    return t;
}

// A server reply the TLS client accepts: a tagged random and a tagged end.
std::vector<uint8_t> TlsServerReply(const CObfsTls12TickAuth& tls, const std::vector<uint8_t>& key) {
    // The reply is 86 random bytes with byte 0 set to 0x16. A 10-byte tag over bytes 11..32 is
    // written at 33..42, and a 10-byte tag over bytes 0..75 is written at 76..85.
    std::vector<uint8_t> reply = RandomPayload(86);
    reply[0] = 0x16;
    uint8_t mac[20];
    // Both tags are keyed with the key and the 32-byte client_id read from this object, so the
    // reply fits only the client it was built for.
    HmacSha1KeyPair(mac, reply.data() + 11, 22, key.data(), key.size(), tls.client_id, 32);
    std::copy(mac, mac + 10, reply.begin() + 33);
    HmacSha1KeyPair(mac, reply.data(), 76, key.data(), key.size(), tls.client_id, 32);
    std::copy(mac, mac + 10, reply.begin() + 76);
    return reply;
}

// First data, the server's answer where the obfuscation waits for one, then
// more data; the server must read both data chunks in order.
Transcript ObfsTranscript(const std::string& name, size_t n) {
    const std::vector<uint8_t> iv = RandomPayload(16), key = RandomPayload(32);
    std::unique_ptr<CObfs> o = CreateObfsOrProtocol(name, "");
    o->SetServerInfo(Info(iv, key, 0));
    Transcript t;
    // Each chunk joins expected before encoding, since ClientEncode replaces b's contents with the
    // encoded bytes.
    auto send = [&](std::vector<uint8_t> data) {
        t.expected.insert(t.expected.end(), data.begin(), data.end());
        ByteBuffer b(data.data(), data.size());
        EXPECT_EQ(o->ClientEncode(b, static_cast<int>(data.size())), 1);
        Append(t, b);
    };
    send(RandomPayload(n));
    if (name == "random_head" || name == "tls1.2_ticket_auth") {
        std::vector<uint8_t> reply = name == "random_head"
                                         ? RandomPayload(40)
                                         : TlsServerReply(*static_cast<CObfsTls12TickAuth*>(o.get()), key);
        ByteBuffer in(reply.data(), reply.size());
        bool send_back = false;
        EXPECT_EQ(o->ClientDecode(in, 65536, send_back), 1);
        EXPECT_TRUE(send_back);
        send({});
    }
    send(RandomPayload(n));
    // Port 8388 matches the port given in Info.
    t.args = {OracleTool(), "--layer",  "obfs",   "--obfs", name,
              "--key",      ToHex(key), "--port", "8388",   "--hex"};
    return t;
}

// Decodes every transcript in a child of its own, all at once.
void ExpectOracleReads(const std::vector<std::pair<size_t, Transcript>>& cases) {
    // RunPython decodes each transcript on its own thread, fed one hex line per packet. The lambda
    // holds t by reference, which stays valid because every future is waited on before this
    // returns.
    std::vector<std::future<std::pair<int, std::string>>> runs;
    for (const auto& entry : cases) {
        const Transcript& t = entry.second;
        runs.push_back(std::async(std::launch::async, [&t] {
            std::string out, err;
            std::string hex;
            for (const auto& packet : t.packets) hex += ToHex(packet) + "\n";
            const int status = RunPython(t.args, std::vector<uint8_t>(hex.begin(), hex.end()), out, &err);
            // On failure the stderr text is kept instead, so the assertion below can show it.
            return std::make_pair(status, status == 0 ? out : err);
        }));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE("payload size " + std::to_string(cases[i].first));
        // Results are taken in case order, so the trace names the right size.
        auto [status, out] = runs[i].get();
        // If this assertion returns early, the remaining std::async futures still block in their
        // destructors until their runs finish.
        ASSERT_EQ(status, 0) << out;
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
        // Trailing line ends are stripped first. The oracle's hex must then equal the hex of all
        // plaintext chunks joined in send order.
        EXPECT_EQ(out, ToHex(cases[i].second.expected));
    }
}

class ProtocolRoundTrip : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(ProtocolRoundTrip, OracleServerReadsEverySize) {
    std::vector<std::pair<size_t, Transcript>> cases;
    for (size_t n : Sizes())
        cases.emplace_back(n, ProtocolTranscript(GetParam().first, GetParam().second, n));
    ExpectOracleReads(cases);
}

INSTANTIATE_TEST_SUITE_P(
    Protocols, ProtocolRoundTrip,
    ::testing::Values(std::make_pair("auth_sha1_v4", ""), std::make_pair("auth_aes128_md5", ""),
                      std::make_pair("auth_aes128_sha1", "77:user-key-text"),
                      std::make_pair("auth_chain_a", ""), std::make_pair("auth_chain_a", "77:user-key-text"),
                      std::make_pair("auth_chain_b", "1234:another key")),
    [](const auto& info) {
        // Each test name is the protocol name, plus _with_user when a user parameter is given,
        // which keeps the two auth_chain_a rows distinct.
        return std::string(info.param.first) + (info.param.second[0] ? "_with_user" : "");
    });

class ObfsRoundTrip : public ::testing::TestWithParam<const char*> {};

TEST_P(ObfsRoundTrip, OracleServerReadsEverySize) {
    std::vector<std::pair<size_t, Transcript>> cases;
    for (size_t n : Sizes()) cases.emplace_back(n, ObfsTranscript(GetParam(), n));
    ExpectOracleReads(cases);
}

INSTANTIATE_TEST_SUITE_P(Obfuscations, ObfsRoundTrip,
                         ::testing::Values("http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
                                           "tls1.2_ticket_fastauth"),
                         [](const auto& info) {
                             // Names such as tls1.2_ticket_auth hold a dot, which GoogleTest
                             // parameter names do not allow, so each non-alphanumeric becomes an
                             // underscore. The unsigned char cast keeps isalnum defined for every
                             // byte.
                             std::string name = info.param;
                             for (char& c : name)
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

}  // namespace
