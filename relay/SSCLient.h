#pragma once
// CSSCLient: what every Shadowsocks-family relay connection shares: the
// Shadowsocks address header that opens the first payload, the udpgw answer
// with the node's UDP address, the local UDP association and the SOCKS5 UDP
// header for datagrams going back to the local client. Only its subclass
// CSSRCLient is ever built; it supplies the cipher, the plug-ins and the
// relay loops. Runs on one connection thread.
#include <memory>

#include "relay/NodeStages.h"
#include "relay/SocksClient.h"
#include "relay/ciphers/Cryptor.h"

class CSSCLient : public CSocksClient {
public:
    CSSCLient(int localSocket, const char* user, const char* password);
    ~CSSCLient() override;

    int Test(CNodeInfo*, int) override { return 1; }
    int TestTcp() override { return 1; }
    int TestUdp() override { return 1; }
    int TestUrl(CNodeInfo*, const std::wstring&, std::string&) override { return 1; }

    int HandleUdpAssociate() override;
    int AnswerUdpgw() override;
    int OnUdpAssociated() override { return 1; }
    int OnOtherProtocol(int) override { return 0; }
    int Relay() override;

    // Sends the address header of the destination as the first plaintext
    // (15 s); 1 when it went out.
    int SendAddressHeader();
    // Builds the header into out (at least 4 + 255 bytes): its length, or 0
    // for an address it cannot express.
    int BuildAddressHeader(uint8_t* out) const;
    // Moves length bytes 3 places on (4 with the udpgw layout) and zeroes the
    // bytes freed at the front. The caller guarantees the room. 0 for null.
    static int PrependUdpHeader(uint8_t* buffer, int length, bool udpgwLayout);

    CCryptor* Cipher() const { return m_stages ? m_stages->Cipher() : nullptr; }
    CNodeStages* Stages() const { return m_stages.get(); }
    const sockaddr_in& NodeUdpAddress() const { return m_nodeUdpAddr; }

protected:
    std::unique_ptr<CNodeStages> m_stages;
    sockaddr_in m_localClient{};  // the local TCP client: the only allowed UDP source
};
