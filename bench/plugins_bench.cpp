// ShadowsocksR send-path throughput: protocol framing, cipher and
// obfuscation on relay-sized chunks, beside the bare cipher. Each chain is
// taken through its handshake first (outside the timing), so the numbers
// are those of a running connection. Buffers are reused as the relay
// reuses them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/AuthData.h"
#include "relay/plugins/CreateObfsOrProtocol.h"
#include "relay/plugins/ObfsTls12TickAuth.h"

namespace {

// Each timed send pushes 16384 bytes, so the bytes reported per iteration equal this constant.
constexpr int kChunk = 16 * 1024;
const char kPassword[] = "bench-password";

struct Chain {
    std::unique_ptr<CCryptor> cipher;
    std::unique_ptr<CObfs> protocol;
    std::unique_ptr<CObfs> obfs;
    ByteBuffer plain, wire;

    bool Send(const std::vector<uint8_t>& data) {
        plain.assign(data.data(), data.size());
        if (!protocol->ClientPreEncrypt(plain)) return false;
        // The size is read after ClientPreEncrypt, which may change plain's length. The same count
        // is handed to ClientEncode.
        const int produced = static_cast<int>(plain.size());
        wire.clear();
        // When framing yields no bytes, the cipher is skipped and wire stays cleared.
        if (produced > 0 && !cipher->Encrypt(plain.data(), produced, wire, false)) return false;
        return obfs->ClientEncode(wire, produced) == 1;
    }
};

// A reply the TLS obfuscation accepts as the server's handshake.
std::vector<uint8_t> TlsReply(const CObfsTls12TickAuth& tls) {
    std::vector<uint8_t> r(86, 0x16);
    uint8_t mac[20];
    const SSRServerInfo& s = tls.server_info;
    // The first tag covers the 22 bytes from offset 11. It is written right after them, at offset
    // 33 (11 + 22).
    HmacSha1KeyPair(mac, r.data() + 11, 22, s.key, static_cast<size_t>(s.key_len), tls.client_id, 32);
    std::copy(mac, mac + 10, r.begin() + 33);
    // The second tag covers bytes 0 to 75, which already hold the first tag, so the two calls must
    // run in this order. It fills the last 10 bytes, 76 to 85.
    HmacSha1KeyPair(mac, r.data(), 76, s.key, static_cast<size_t>(s.key_len), tls.client_id, 32);
    std::copy(mac, mac + 10, r.begin() + 76);
    return r;
}

// Builds the three stages by name and returns false if any is unknown. It then gives both plugins
// the cipher's key and IV and runs the handshake, so timed sends measure an established
// connection.
bool Open(Chain& c, const std::string& method, const std::string& protocol, const std::string& obfs) {
    c.cipher = CreateCryptor(method, kPassword);
    c.protocol = CreateObfsOrProtocol(protocol, "77:bench-user-key");
    c.obfs = CreateObfsOrProtocol(obfs, "");
    if (!c.cipher || !c.protocol || !c.obfs) return false;
    SSRServerInfoArgs info;
    info.host = "node.example.org";
    info.port = 8388;
    info.shared_data = CAuthData::GetInstance();
    // The plugins read the cipher's send IV and key, so the cipher has to exist before
    // SetServerInfo.
    info.iv = c.cipher->send_iv;
    info.iv_len = c.cipher->iv_len;
    info.key = c.cipher->key;
    info.key_len = c.cipher->key_len;
    info.head_len = 7;
    info.buffer_size = 65507;
    c.obfs->SetServerInfo(info);
    info.overhead = static_cast<uint16_t>(c.obfs->own_overhead + c.protocol->own_overhead);
    c.protocol->SetServerInfo(info);

    // Handshake: first payload, the server's answer where one is awaited,
    // then the send-back call that releases held data.
    std::vector<uint8_t> first = {0x01, 0x7f, 0x00, 0x00, 0x01, 0x1f, 0x90};
    // The seven leading bytes match head_len 7 above. The rest is padded to 600 bytes with 0x42.
    first.resize(600, 0x42);
    if (!c.Send(first)) return false;
    std::vector<uint8_t> reply(64, 0x17);
    if (auto* tls = dynamic_cast<CObfsTls12TickAuth*>(c.obfs.get())) reply = TlsReply(*tls);
    ByteBuffer in(reply.data(), reply.size());
    bool send_back = false;
    if (obfs != "plain" && obfs.rfind("http_", 0) != 0) {
        if (!c.obfs->ClientDecode(in, 65536, send_back) || !send_back) return false;
        if (!c.Send({})) return false;
    }
    return true;
}

void BM_BareCipher(benchmark::State& state, std::string method) {
    auto cipher = CreateCryptor(method, kPassword);
    std::vector<uint8_t> plain(kChunk, 0x5A);
    ByteBuffer out;
    for (auto _ : state) {
        if (!cipher->Encrypt(plain.data(), kChunk, out, false)) state.SkipWithError("encrypt failed");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

// Only the sends are timed; Open and its handshake run before the loop, and a chain that fails to
// open skips the benchmark.
void BM_Chain(benchmark::State& state, std::string method, std::string protocol, std::string obfs) {
    Chain chain;
    if (!Open(chain, method, protocol, obfs)) {
        state.SkipWithError("chain did not open");
        return;
    }
    std::vector<uint8_t> plain(kChunk, 0x5A);
    for (auto _ : state) {
        if (!chain.Send(plain)) state.SkipWithError("send failed");
        benchmark::DoNotOptimize(chain.wire.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * kChunk);
}

const int kRegistered = [] {
    const char* methods[] = {"aes-256-cfb", "chacha20-ietf", "aes-128-ctr", "rc4-md5", "salsa20"};
    for (const char* m : methods)
        benchmark::RegisterBenchmark((std::string("BareCipher/") + m).c_str(), BM_BareCipher, m);
    const char* protocols[] = {"origin",           "auth_sha1_v4", "auth_aes128_md5",
                               "auth_aes128_sha1", "auth_chain_a", "auth_chain_b"};
    for (const char* p : protocols) {
        benchmark::RegisterBenchmark((std::string("Protocol/aes-256-cfb/") + p).c_str(), BM_Chain,
                                     "aes-256-cfb", p, "plain");
    }
    const char* obfuscations[] = {"http_simple", "http_post", "random_head", "tls1.2_ticket_auth",
                                  "tls1.2_ticket_fastauth"};
    for (const char* o : obfuscations) {
        benchmark::RegisterBenchmark((std::string("Obfs/aes-256-cfb/") + o).c_str(), BM_Chain, "aes-256-cfb",
                                     "origin", o);
    }
    const struct {
        const char* method;
        const char* protocol;
        const char* obfs;
    } chains[] = {{"aes-256-cfb", "auth_chain_a", "tls1.2_ticket_auth"},
                  {"chacha20-ietf", "auth_chain_b", "http_post"},
                  {"aes-128-ctr", "auth_aes128_md5", "http_simple"},
                  {"rc4-md5", "auth_aes128_sha1", "tls1.2_ticket_fastauth"},
                  {"salsa20", "auth_sha1_v4", "random_head"}};
    for (const auto& c : chains) {
        benchmark::RegisterBenchmark(
            (std::string("Chain/") + c.method + "/" + c.protocol + "/" + c.obfs).c_str(), BM_Chain, c.method,
            c.protocol, c.obfs);
    }
    return 0;
}();

}  // namespace
