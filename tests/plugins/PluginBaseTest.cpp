#include <gtest/gtest.h>

#include <cstring>

#include "relay/ciphers/CryptoHelpers.h"
#include "relay/plugins/AuthData.h"
#include "relay/plugins/Checksums.h"
#include "relay/plugins/ObfsPlain.h"
#include "relay/plugins/ProtocolOrigin.h"
#include "tests/crypto/CryptoTestUtil.h"

TEST(PluginBase, PlainAndOriginPassEverythingThrough) {
    CObfsPlain plain;
    CProtocolOrigin origin;
    const auto data = Bytes(std::string("some bytes"));
    // Both plugins run through CObfs pointers, and one buffer goes through all six calls in turn
    // and must come back unchanged. send_back starts true, so the check shows that ClientDecode
    // clears it.
    for (CObfs* p : {static_cast<CObfs*>(&plain), static_cast<CObfs*>(&origin)}) {
        SCOPED_TRACE(p->GetMethodName());
        ByteBuffer b(data.data(), data.size());
        bool send_back = true;
        EXPECT_EQ(p->ClientPreEncrypt(b), 1);
        EXPECT_EQ(p->ClientEncode(b, 10), 1);
        EXPECT_EQ(p->ClientDecode(b, 100, send_back), 1);
        EXPECT_FALSE(send_back);
        EXPECT_EQ(p->ClientPostDecrypt(b), 1);
        EXPECT_EQ(p->ClientUdpPreEncrypt(b), 1);
        EXPECT_EQ(p->ClientUdpPostDecrypt(b), 1);
        EXPECT_EQ(Bytes(b), data);
        EXPECT_EQ(p->IsAuthProtocol(), 0);
    }
}

TEST(PluginBase, ServerInfoAndSetIvAndKey) {
    CObfsPlain p;
    // The value 1452 is already set before any SetServerInfo.
    EXPECT_EQ(p.server_info.tcp_mss, 1452);
    uint8_t iv[16], key[32];
    for (int i = 0; i < 32; ++i) key[i] = static_cast<uint8_t>(i);
    std::memset(iv, 0xAB, sizeof(iv));
    SSRServerInfoArgs a;
    a.host = "node.example";
    a.port = 8388;
    a.iv = iv;
    a.iv_len = 16;
    a.key = key;
    a.key_len = 32;
    a.head_len = 30;
    a.buffer_size = 65507;
    p.SetServerInfo(a);
    EXPECT_EQ(p.server_info.host, "node.example");
    EXPECT_EQ(p.server_info.iv_len, 16);
    EXPECT_EQ(p.server_info.key_len, 32);
    // Setting the IV leaves recv_iv_len at zero.
    EXPECT_EQ(p.server_info.recv_iv_len, 0);
    EXPECT_EQ(p.server_info.buffer_size, 65507u);

    // A null IV or a zero length leaves the stored IV alone.
    uint8_t other[16] = {};
    p.SetIvAndKey(nullptr, 16, nullptr, 0);
    // The key is taken apart from the IV: this call's key, given with length 16, is stored even
    // though its zero-length IV is not.
    p.SetIvAndKey(other, 0, key, 16);
    EXPECT_EQ(p.server_info.iv_len, 16);
    EXPECT_EQ(p.server_info.iv[0], 0xAB);
    EXPECT_EQ(p.server_info.key_len, 16);
}

TEST(PluginBase, Checksums) {
    const uint8_t abc[] = {'a', 'b', 'c'};
    // Crc32ToBytes writes the same value low byte first, so 0x352441C2 becomes c2 41 24 35.
    EXPECT_EQ(Crc32(abc, 3), 0x352441C2u);
    uint8_t le[4];
    Crc32ToBytes(abc, 3, le);
    EXPECT_EQ(ToHex(le, 4), "c2412435");
    EXPECT_EQ(Adler32(abc, 3), 0x024D0127u);
    // Long input crosses the 5552-byte reduction step: a = 1 + 0xFF*n mod 65521.
    const std::vector<uint8_t> ff(20000, 0xFF);
    // Worked number: 1 + 255 * 20000 = 5100001, and 5100001 mod 65521 = 54884, which is the
    // expected low half.
    EXPECT_EQ(Adler32(ff.data(), ff.size()) & 0xFFFF, (1 + 0xFFull * 20000) % 65521);
}

namespace {
void FixedId(uint8_t* out, size_t n, void*) {
    const uint8_t id[4] = {0x7B, 0x56, 0x34, 0x12};
    for (size_t i = 0; i < n; ++i) out[i] = id[i % 4];
}
}  // namespace

TEST(PluginBase, AuthDataClientAndConnectionIds) {
    CAuthData* data;
    {
        // The scripted source holds only inside this block, so the instance must be built here for
        // its ids to come from FixedId.
        ScopedRandomSourceForTesting script(FixedId, nullptr);
        data = CAuthData::GetInstance();
    }
    // client_id is the four fixed bytes read low byte first.
    EXPECT_EQ(data->client_id, 0x1234567Bu);
    EXPECT_EQ(data->connection_id, 0x00345679u);
    EXPECT_EQ(CAuthData::Current(), data);
    CObfsPlain p;
    EXPECT_EQ(p.GetSharedData(), data);

    // At 0xFF000000 the check keeps the client id. One step higher, at 0xFF000001, it brings
    // connection_id back to at most 0x00FFFFFD, and the singleton stays the same object.
    data->connection_id = 0xFF000000u;
    data->CheckConnectionId();
    EXPECT_EQ(data->client_id, 0x1234567Bu);
    data->connection_id = 0xFF000001u;
    data->CheckConnectionId();
    EXPECT_LE(data->connection_id.load(), 0x00FFFFFDu);
    EXPECT_EQ(CAuthData::GetInstance(), data);
}
