#include "relay/NodeStages.h"

#include "relay/ciphers/ByteBuffer.h"
#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/Cryptor.h"
#include "relay/plugins/CreateObfsOrProtocol.h"
#include "relay/plugins/Obfs.h"

namespace {

constexpr uint16_t kTcpMss = 1452;
constexpr int32_t kHeadLength = 30;
constexpr uint32_t kPluginBufferSize = 65507;

}  // namespace

CNodeStages::CNodeStages(std::unique_ptr<CCryptor> cipher, std::unique_ptr<CObfs> protocol,
                         std::unique_ptr<CObfs> obfs)
    : m_cipher(std::move(cipher)), m_protocol(std::move(protocol)), m_obfs(std::move(obfs)) {}

// The plug-ins point into the cipher: they go first.
CNodeStages::~CNodeStages() {
    m_protocol.reset();
    m_obfs.reset();
}

bool CNodeStages::SealStream(ByteBuffer& plain, ByteBuffer& wire) {
    if (!m_cipher) return false;
    if (m_protocol && !m_protocol->ClientPreEncrypt(plain)) return false;
    const int protocolLength = static_cast<int>(plain.size());
    if (protocolLength > 0) {
        if (!m_cipher->Encrypt(plain.data(), protocolLength, wire, false)) return false;
    } else {
        wire.clear();
    }
    return !m_obfs || m_obfs->ClientEncode(wire, protocolLength);
}

bool CNodeStages::OpenStream(ByteBuffer& wire, ByteBuffer& plain, bool& sendBack, int& needMore,
                             size_t pluginCapacity) {
    sendBack = false;
    needMore = 0;
    if (!m_cipher) return false;
    if (m_obfs && !m_obfs->ClientDecode(wire, pluginCapacity, sendBack)) return false;
    if (wire.empty()) {
        plain.clear();
        return true;
    }
    // needMore is the cipher's own count; the protocol still runs on whatever plain holds
    // afterwards.
    if (!m_cipher->Decrypt(wire.data(), static_cast<int>(wire.size()), plain, needMore, false)) return false;
    return !m_protocol || m_protocol->ClientPostDecrypt(plain);
}

bool CNodeStages::SealDatagram(ByteBuffer& plain, ByteBuffer& sealed) {
    if (!m_cipher) return false;
    if (m_protocol && !m_protocol->ClientUdpPreEncrypt(plain)) return false;
    m_cipher->ResetIV();  // a fresh IV for every datagram
    return m_cipher->Encrypt(plain.data(), static_cast<int>(plain.size()), sealed, true);
}

bool CNodeStages::OpenDatagram(const uint8_t* data, int length, ByteBuffer& plain) {
    if (!m_cipher) return false;
    // Only the receive side starts afresh: every datagram sent draws its own
    // IV anyway.
    m_cipher->ResetReceive();
    // Not passed on: a datagram has no following bytes to wait for.
    int needMore = 0;
    if (!m_cipher->Decrypt(data, length, plain, needMore, true)) return false;
    return !m_protocol || m_protocol->ClientUdpPostDecrypt(plain);
}

void CNodeStages::Restart() {
    if (!m_cipher) return;
    CCryptor& c = *m_cipher;
    // The plug-ins are told again after the reset, so each one gets the key and the IV that were
    // just drawn.
    c.ResetIV();
    if (m_protocol) m_protocol->SetIvAndKey(c.send_iv, c.iv_len, c.key, c.key_len);
    if (m_obfs) m_obfs->SetIvAndKey(c.send_iv, c.iv_len, c.key, c.key_len);
}

std::unique_ptr<CNodeStages> BuildNodeStages(const CNodeDescription& node) {
    std::unique_ptr<CCryptor> cipher = CreateCryptor(node.method, node.password);
    if (!cipher) return nullptr;
    auto stages = std::make_unique<CNodeStages>(std::move(cipher),
                                                CreateObfsOrProtocol(node.protocol, node.protocolParam),
                                                CreateObfsOrProtocol(node.obfs, node.obfsParam));
    CCryptor& c = *stages->Cipher();
    CObfs* protocol = stages->Protocol();
    CObfs* obfs = stages->Obfs();

    SSRServerInfoArgs info;
    info.host = node.host;
    info.port = node.port;
    info.param = node.obfsParam;
    info.iv = c.send_iv;
    info.iv_len = c.iv_len;
    info.key = c.key;
    info.key_len = c.key_len;
    info.tcp_mss = kTcpMss;
    info.head_len = kHeadLength;
    info.buffer_size = kPluginBufferSize;
    int obfsOverhead = 0;
    if (obfs) {
        info.shared_data = obfs->GetSharedData();
        info.overhead = 0;
        obfs->SetServerInfo(info);
        obfsOverhead = obfs->own_overhead;
    }
    if (protocol) {
        // The protocol pads with the obfuscation's overhead in mind.
        info.shared_data = protocol->GetSharedData();
        info.overhead = uint16_t(obfsOverhead + protocol->own_overhead);
        protocol->SetServerInfo(info);
    }
    return stages;
}
