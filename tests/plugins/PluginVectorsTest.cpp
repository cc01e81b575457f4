// Exact-byte known answers of every plug-in and of whole client chains,
// from the vector files the independent oracle wrote with the same scripted
// random stream, clock, xorshift128+ state and shared ids.

#include <gtest/gtest.h>

#include <cstring>

#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/CreateObfsOrProtocol.h"
#include "tests/plugins/PluginTestSupport.h"

namespace {

// Runs one vector case; every mismatch is reported with the case and step.
void RunCase(const Json::Value& c, const std::string& kind) {
    // The file's kind picks which field names the plug-in: "protocol" files use the protocol key,
    // and every other kind uses the obfs key.
    const std::string plugin = kind == "protocol" ? c["protocol"].asString() : c["obfs"].asString();
    SCOPED_TRACE(plugin + " / " + c["name"].asString() +
                 (kind == "protocol" ? " / param '" + c["protocol_param"].asString() + "'" : ""));
    // Installed before the plug-in is built, so any randomness the constructor draws comes from
    // the case's seed.
    ScriptedCase script(c);
    const std::string param =
        kind == "protocol" ? c["protocol_param"].asString() : c["server_info"]["param"].asString();
    std::unique_ptr<CObfs> p = CreateObfsOrProtocol(plugin, param);
    // ASSERT only leaves RunCase, so the test goes on to the next case.
    ASSERT_TRUE(p);
    // Checks how many scripted bytes the constructor alone consumed.
    EXPECT_EQ(script.stream().pos(), static_cast<uint64_t>(c["rng_pos_after_construction"].asInt()));
    // info lives until RunCase returns, covering every step, since args points into its iv and
    // key.
    CaseServerInfo info(c["server_info"], script.auth());
    p->SetServerInfo(info.args);

    const Json::Value& steps = c["steps"];
    for (Json::Value::UInt i = 0; i < steps.size(); ++i) {
        const Json::Value& s = steps[i];
        const std::string op = s["op"].asString();
        SCOPED_TRACE("step " + std::to_string(i) + " " + op);
        // Each step starts from a fresh buffer of its "in" bytes and is checked on the same
        // buffer, which the plug-in rewrites in place.
        const std::vector<uint8_t> in = Hex(s["in"].asString());
        ByteBuffer b(in.data(), in.size());
        bool send_back = false;
        int ok = 0;
        if (op == "client_pre_encrypt") {
            ok = p->ClientPreEncrypt(b);
        } else if (op == "client_post_decrypt") {
            ok = p->ClientPostDecrypt(b);
        } else if (op == "client_udp_pre_encrypt") {
            ok = p->ClientUdpPreEncrypt(b);
        } else if (op == "client_udp_post_decrypt") {
            ok = p->ClientUdpPostDecrypt(b);
        } else if (op == "client_encode") {
            // ClientEncode also receives the step's input length.
            ok = p->ClientEncode(b, static_cast<int>(in.size()));
        } else if (op == "client_decode") {
            ok = p->ClientDecode(b, 65536, send_back);
        } else {
            // FAIL returns from RunCase, so an unknown op ends this case.
            FAIL() << "unknown op";
        }
        // The plug-in's int result counts only as true or false.
        EXPECT_EQ(ok != 0, s["ok"].asBool());
        if (s["ok"].asBool()) {
            // Output is compared only when the oracle records success.
            EXPECT_EQ(ToHex(b), s["out"].asString());
        }
        if (op == "client_decode") {
            EXPECT_EQ(send_back, s["send_back"].asBool());
        }
        // After every step, the bytes drawn, the xorshift state, the shared connection id and the
        // plug-in's tcp_mss must all match what the oracle recorded after that step.
        EXPECT_EQ(script.stream().pos(), static_cast<uint64_t>(s["rng_pos"].asInt()));
        EXPECT_EQ(XorShiftHex(), s["xorshift_after"][0].asString() + s["xorshift_after"][1].asString());
        EXPECT_EQ(script.auth()->connection_id.load(),
                  static_cast<uint32_t>(s["connection_id_after"].asDouble()));
        EXPECT_EQ(p->server_info.tcp_mss, s["tcp_mss_after"].asInt());
        if (::testing::Test::HasFailure()) return;  // later steps depend on this one
    }
}

// The parameter is a fixture file name under tests/fixtures/plugins.
class PluginVectors : public ::testing::TestWithParam<const char*> {};

TEST_P(PluginVectors, MatchTheOracleByteForByte) {
    const Json::Value root = LoadVectors(GetParam());
    // A missing or unparsable file shows up here as zero cases.
    ASSERT_GT(root["cases"].size(), 0u) << GetParam();
    const std::string kind = root["kind"].asString();
    // All cases of a file run inside one test, each with its own ScriptedCase and plug-in.
    for (Json::Value::UInt i = 0; i < root["cases"].size(); ++i) RunCase(root["cases"][i], kind);
}

INSTANTIATE_TEST_SUITE_P(AllPlugins, PluginVectors,
                         ::testing::Values("protocol_origin.json", "protocol_auth_sha1_v4.json",
                                           "protocol_auth_aes128_md5.json", "protocol_auth_aes128_sha1.json",
                                           "protocol_auth_chain_a.json", "protocol_auth_chain_b.json",
                                           "obfs_plain.json", "obfs_http_simple.json", "obfs_http_post.json",
                                           "obfs_random_head.json", "obfs_tls1.2_ticket_auth.json",
                                           "obfs_tls1.2_ticket_fastauth.json"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // Drops the last five characters (".json") and turns every other
                             // non-alphanumeric character into '_'. This makes
                             // "obfs_tls1.2_ticket_auth.json" into obfs_tls1_2_ticket_auth, since
                             // gtest parameter names allow only letters, digits and underscores.
                             name = name.substr(0, name.size() - 5);
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

// Maps the address header's first byte to head_len: {1, ...} gives 7, {4, ...} gives 19, and {3,
// 9, ...} gives 9+4 = 13. An empty header, an unknown first byte, or a type-3 header without its
// second byte gives 30.
int HeadLenFor(const std::vector<uint8_t>& h) {
    if (h.empty()) return 30;
    if (h[0] == 1) return 7;
    if (h[0] == 4) return 19;
    if (h[0] == 3 && h.size() > 1) return h[1] + 4;
    return 30;
}

// The client chain as the ShadowsocksR client drives it: protocol, cipher,
// obfuscation out; obfuscation, cipher, protocol in.
TEST(PluginChains, MatchTheOracleByteForByte) {
    const Json::Value root = LoadVectors("chains.json");
    ASSERT_GT(root["cases"].size(), 0u);
    for (Json::Value::UInt ci = 0; ci < root["cases"].size(); ++ci) {
        const Json::Value& c = root["cases"][ci];
        SCOPED_TRACE(c["name"].asString());
        // The cipher draws its IV outside the script; the vector gives it.
        std::unique_ptr<CCryptor> cipher = CreateCryptor(c["method"].asString(), c["password"].asString());
        ASSERT_TRUE(cipher);
        ScriptedCase script(c);
        const std::vector<uint8_t> iv = Hex(c["iv"].asString());
        // Overwrites the cipher's send IV with the vector's before anything reads it.
        std::memcpy(cipher->send_iv, iv.data(), iv.size());
        // Confirms that the password-derived key matches the oracle's before any bytes are
        // compared.
        ASSERT_EQ(ToHex(cipher->key, static_cast<size_t>(cipher->key_len)), c["key"].asString());
        std::unique_ptr<CObfs> protocol =
            CreateObfsOrProtocol(c["protocol"].asString(), c["protocol_param"].asString());
        std::unique_ptr<CObfs> obfs = CreateObfsOrProtocol(c["obfs"].asString(), c["obfs_param"].asString());
        ASSERT_TRUE(protocol && obfs);
        SSRServerInfoArgs info;
        info.host = c["host"].asString();
        info.port = static_cast<uint16_t>(c["port"].asInt());
        info.param = c["obfs_param"].asString();
        info.shared_data = script.auth();
        // iv and key point into the cipher's buffers, so the cipher must outlive both plug-ins'
        // use of them.
        info.iv = cipher->send_iv;
        info.iv_len = cipher->iv_len;
        info.key = cipher->key;
        info.key_len = cipher->key_len;
        info.head_len = HeadLenFor(Hex(c["address_header"].asString()));
        info.buffer_size = 65507;
        obfs->SetServerInfo(info);
        info.overhead = static_cast<uint16_t>(obfs->own_overhead + protocol->own_overhead);
        protocol->SetServerInfo(info);

        ByteBuffer plain_out, wire_out, decoded;
        const Json::Value& steps = c["steps"];
        for (Json::Value::UInt i = 0; i < steps.size(); ++i) {
            const Json::Value& s = steps[i];
            SCOPED_TRACE("step " + std::to_string(i) + " " + s["op"].asString());
            if (s["op"].asString() == "send") {
                const std::vector<uint8_t> plain = Hex(s["plain"].asString());
                plain_out.assign(plain.data(), plain.size());
                ASSERT_EQ(protocol->ClientPreEncrypt(plain_out), 1);
                const int produced = static_cast<int>(plain_out.size());
                wire_out.clear();
                if (produced > 0) {
                    ASSERT_EQ(cipher->Encrypt(plain_out.data(), produced, wire_out, false), 1);
                }
                ASSERT_EQ(obfs->ClientEncode(wire_out, produced), 1);
                EXPECT_EQ(ToHex(wire_out), s["wire"].asString());
            } else {
                const std::vector<uint8_t> wire = Hex(s["wire"].asString());
                ByteBuffer in(wire.data(), wire.size());
                bool send_back = false;
                // Inbound order reverses the send path.
                int ok = obfs->ClientDecode(in, 65536, send_back);
                decoded.clear();
                if (ok && in.size() > 0) {
                    int need_more = 0;
                    ok = cipher->Decrypt(in.data(), static_cast<int>(in.size()), decoded, need_more, false);
                    if (ok) ok = protocol->ClientPostDecrypt(decoded);
                }
                EXPECT_EQ(ok != 0, s["ok"].asBool());
                EXPECT_EQ(send_back, s["send_back"].asBool());
                if (ok) {
                    EXPECT_EQ(ToHex(decoded), s["plain"].asString());
                }
            }
            // rng_pos is checked after sends and receives alike.
            EXPECT_EQ(script.stream().pos(), static_cast<uint64_t>(s["rng_pos"].asInt()));
            // Stops at the first mismatch, since each step's plug-in and cipher state feeds the
            // next step.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
