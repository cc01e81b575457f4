#include "relay/NodeStages.h"

#include "relay/ciphers/CreateCryptor.h"
#include "relay/ciphers/Cryptor.h"
#include "relay/plugins/CreateObfsOrProtocol.h"
#include "relay/plugins/Obfs.h"

namespace {

constexpr uint16_t kTcpMss = 1452;
constexpr int32_t kHeadLength = 30;
constexpr uint32_t kPluginBufferSize = 65507;

}  // namespace

bool BuildNodeStages(const CNodeDescription& node, std::unique_ptr<CCryptor>& cipher,
                     std::unique_ptr<CObfs>& protocol, std::unique_ptr<CObfs>& obfs)
{
    cipher = CreateCryptor(node.method, node.password);
    if (!cipher) return false;
    protocol = CreateObfsOrProtocol(node.protocol, node.protocolParam);
    obfs = CreateObfsOrProtocol(node.obfs, node.obfsParam);

    SSRServerInfoArgs info;
    info.host = node.host;
    info.port = node.port;
    info.param = node.obfsParam;
    info.iv = cipher->send_iv;
    info.iv_len = cipher->iv_len;
    info.key = cipher->key;
    info.key_len = cipher->key_len;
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
    return true;
}
