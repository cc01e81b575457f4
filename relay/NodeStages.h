#pragma once
// CNodeStages: the cipher and the protocol and obfuscation plug-ins of one
// Shadowsocks or ShadowsocksR connection (or udpgw flow, or tester), owned
// together, with the client's two directions for streams and datagrams:
//
//   stream out:   plain -> protocol -> cipher -> obfuscation -> wire
//   stream in:    wire -> obfuscation -> cipher -> protocol -> plain
//   datagram:     the protocol's UDP hooks and the cipher with a fresh IV
//                 per datagram; the obfuscation takes no part.
//
// BuildNodeStages builds them from a node's method, password and plug-in
// names and wires them the way the node expects (the plug-ins learn the
// cipher's key and IV, the protocol learns the obfuscation's overhead). A
// plug-in whose name is unknown stays null and its stage passes bytes
// through, so a caller that needs both plug-ins checks them itself. The
// plug-ins keep pointers into the cipher's key and IV, which is why one
// object owns all three. One thread uses an object at a time.
#include <memory>

#include "node/NodeDescription.h"
#include "relay/ciphers/Cryptor.h"
#include "relay/plugins/Obfs.h"

class ByteBuffer;

class CNodeStages {
public:
    CNodeStages(std::unique_ptr<CCryptor> cipher, std::unique_ptr<CObfs> protocol,
                std::unique_ptr<CObfs> obfs);
    ~CNodeStages();
    CNodeStages(const CNodeStages&) = delete;
    CNodeStages& operator=(const CNodeStages&) = delete;

    CCryptor* Cipher() const { return m_cipher.get(); }
    CObfs* Protocol() const { return m_protocol.get(); }
    CObfs* Obfs() const { return m_obfs.get(); }

    // plain is consumed (it holds the protocol's output afterwards); wire
    // receives what goes on the socket, possibly nothing while the
    // obfuscation holds bytes back. False when a stage fails.
    bool SealStream(ByteBuffer& plain, ByteBuffer& wire);
    // wire is consumed; plain receives what the stages release. sendBack
    // asks for one SealStream of nothing; needMore counts the bytes the
    // cipher still waits for. False when a stage fails.
    bool OpenStream(ByteBuffer& wire, ByteBuffer& plain, bool& sendBack, int& needMore,
                    size_t pluginCapacity);
    // plain (address header and payload) is consumed; sealed receives the
    // datagram for the node.
    bool SealDatagram(ByteBuffer& plain, ByteBuffer& sealed);
    bool OpenDatagram(const uint8_t* data, int length, ByteBuffer& plain);
    // A fresh IV, which the plug-ins learn, for a new connection or flow.
    void Restart();

private:
    std::unique_ptr<CCryptor> m_cipher;
    std::unique_ptr<CObfs> m_protocol;
    std::unique_ptr<CObfs> m_obfs;
};

// node: the caller's copy of the node's settings. Null when the method is
// unknown.
std::unique_ptr<CNodeStages> BuildNodeStages(const CNodeDescription& node);
