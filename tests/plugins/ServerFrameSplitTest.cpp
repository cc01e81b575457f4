// The oracle's server frames, replayed with the read cut at random points
// (the deframed output must not change) and with single bytes flipped or
// cut off (the decoders must refuse or deliver without reading outside the
// input; the address+undefined sanitizer build checks the latter).

#include <gtest/gtest.h>

#include <random>

#include "relay/plugins/CreateObfsOrProtocol.h"
#include "tests/plugins/PluginTestSupport.h"

namespace {

// Only inbound steps are split and damaged.
bool IsDecode(const std::string& op) { return op == "client_post_decrypt" || op == "client_decode"; }

// Clears send_back first so callers see only this call's value. Any unmatched op falls through to
// ClientDecode, and ClientEncode gets the buffer's own size as the input length.
int Call(CObfs& p, const std::string& op, ByteBuffer& b, bool& send_back) {
    send_back = false;
    if (op == "client_pre_encrypt") return p.ClientPreEncrypt(b);
    if (op == "client_post_decrypt") return p.ClientPostDecrypt(b);
    if (op == "client_udp_pre_encrypt") return p.ClientUdpPreEncrypt(b);
    if (op == "client_udp_post_decrypt") return p.ClientUdpPostDecrypt(b);
    if (op == "client_encode") return p.ClientEncode(b, static_cast<int>(b.size()));
    return p.ClientDecode(b, 65536, send_back);
}

// Replays the case up to step `target`, then hands the fresh plug-in to `last`.
template <typename Last>
void Replay(const Json::Value& c, const std::string& kind, Json::Value::UInt target, Last last) {
    // Each replay builds a fresh script, plug-in and server info, so the steps before target see
    // the same randomness, clock and ids as when the vectors were made.
    ScriptedCase script(c);
    const std::string name = kind == "protocol" ? c["protocol"].asString() : c["obfs"].asString();
    const std::string param =
        kind == "protocol" ? c["protocol_param"].asString() : c["server_info"]["param"].asString();
    std::unique_ptr<CObfs> p = CreateObfsOrProtocol(name, param);
    CaseServerInfo info(c["server_info"], script.auth());
    p->SetServerInfo(info.args);
    // Earlier steps run only to bring the plug-in to the oracle's state; their results are not
    // checked.
    for (Json::Value::UInt i = 0; i < target; ++i) {
        const std::vector<uint8_t> in = Hex(c["steps"][i]["in"].asString());
        ByteBuffer b(in.data(), in.size());
        bool send_back = false;
        Call(*p, c["steps"][i]["op"].asString(), b, send_back);
    }
    last(*p, c["steps"][target]);
}

class ServerFrames : public ::testing::TestWithParam<const char*> {};

TEST_P(ServerFrames, AnySplitDeliversTheSameBytesAndDamageIsContained) {
    const Json::Value root = LoadVectors(GetParam());
    ASSERT_GT(root["cases"].size(), 0u);
    const std::string kind = root["kind"].asString();
    // A fixed seed makes the cut points and damage repeat on every run.
    std::mt19937 gen(20261212);
    int checked = 0;
    for (Json::Value::UInt ci = 0; ci < root["cases"].size(); ++ci) {
        const Json::Value& c = root["cases"][ci];
        for (Json::Value::UInt si = 0; si < c["steps"].size(); ++si) {
            const Json::Value& step = c["steps"][si];
            const std::vector<uint8_t> in = Hex(step["in"].asString());
            // Skips encode steps, steps the oracle refused, and inputs under 2 bytes, which cannot
            // be cut into two non-empty parts.
            if (!IsDecode(step["op"].asString()) || !step["ok"].asBool() || in.size() < 2) continue;
            SCOPED_TRACE(c["name"].asString() + " step " + std::to_string(si));
            // The cut lies between 1 and size-1, so for 10 input bytes the first read gets 1 to 9
            // bytes and the second gets the rest.
            const size_t cut = std::uniform_int_distribution<size_t>(1, in.size() - 1)(gen);
            Replay(c, kind, si, [&](CObfs& p, const Json::Value& s) {
                bool back1 = false, back2 = false;
                ByteBuffer a(in.data(), cut), b(in.data() + cut, in.size() - cut);
                // Both partial reads must succeed, and their outputs joined must equal the whole
                // read's recorded output.
                EXPECT_EQ(Call(p, s["op"].asString(), a, back1), 1) << "cut at " << cut;
                EXPECT_EQ(Call(p, s["op"].asString(), b, back2), 1) << "cut at " << cut;
                EXPECT_EQ(ToHex(a) + ToHex(b), s["out"].asString()) << "cut at " << cut;
                EXPECT_EQ(back1 || back2, s["send_back"].asBool());
            });
            // Six damaged inputs: even m flips bit m%8 of one random byte (bits 0, 2 and 4). Odd m
            // truncates to a random length from 0 to size-1, so the input is always shorter and
            // may be empty.
            for (int m = 0; m < 6; ++m) {
                std::vector<uint8_t> damaged = in;
                if (m % 2 == 0) {
                    damaged[std::uniform_int_distribution<size_t>(0, in.size() - 1)(gen)] ^= 1 << (m % 8);
                } else {
                    damaged.resize(std::uniform_int_distribution<size_t>(0, in.size() - 1)(gen));
                }
                // Each damaged input goes to a freshly replayed plug-in.
                Replay(c, kind, si, [&](CObfs& p, const Json::Value& s) {
                    ByteBuffer b(damaged.data(), damaged.size());
                    bool back = false;
                    const int ok = Call(p, s["op"].asString(), b, back);
                    if (!ok) {
                        EXPECT_EQ(b.size(), 0u) << "a refused read delivers nothing";
                    }
                    // The plug-in keeps working after damage: a further read is handled too.
                    ByteBuffer more(in.data(), in.size());
                    // The result is not checked; the call only has to complete on the same
                    // plug-in.
                    Call(p, s["op"].asString(), more, back);
                });
            }
            // Counts the tested steps, so a file with no usable decode step fails the final check.
            ++checked;
        }
    }
    EXPECT_GT(checked, 0);
}

INSTANTIATE_TEST_SUITE_P(Decoders, ServerFrames,
                         ::testing::Values("protocol_auth_sha1_v4.json", "protocol_auth_aes128_md5.json",
                                           "protocol_auth_aes128_sha1.json", "protocol_auth_chain_a.json",
                                           "protocol_auth_chain_b.json", "obfs_http_simple.json",
                                           "obfs_http_post.json", "obfs_tls1.2_ticket_auth.json",
                                           "obfs_tls1.2_ticket_fastauth.json"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             // Same naming as PluginVectors: ".json" removed and other
                             // non-alphanumerics made '_'.
                             name = name.substr(0, name.size() - 5);
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
