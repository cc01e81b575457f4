#pragma once
// CSSRCLient: the relay client for Shadowsocks and ShadowsocksR nodes
// (type 6). Outbound bytes pass the protocol plug-in, the cipher and the
// obfuscation plug-in; inbound bytes the same stages in reverse. A plain
// Shadowsocks node is protocol "origin" with obfuscation "plain".
//
// Each connection keeps its working buffers for its whole life, so the relay
// loops allocate nothing per chunk once they have reached their size. Any
// failure of a stage, and any send that does not take every byte, ends the
// connection: a stream cipher cannot resynchronise after lost bytes.
// Runs on one connection thread.
#include <memory>

#include "relay/SSCLient.h"
#include "relay/ciphers/ByteBuffer.h"
#include "relay/plugins/Obfs.h"

class CSSRCLient : public CSSCLient {
public:
    CSSRCLient(int localSocket, const char* user, const char* password);
    ~CSSRCLient() override;

    // Builds the node's cipher and plug-ins; 0 (nothing sent to the local
    // side) when there is no node or a name is unknown.
    int Run() override;
    // Builds cipher and plug-ins for the current m_node; false on an
    // unknown method, protocol or obfuscation.
    bool PrepareNode();

    // On the upstream socket: the wire bytes sent, 0 when the obfuscation
    // holds everything back, -1 when a stage fails or the send is short.
    // On other sockets: the bytes sent unchanged, -1 when short.
    int SendToServer(int sock, const void* data, int length, int timeout) override;
    // From the upstream socket: plaintext bytes copied to buffer (never more
    // than size; the rest is delivered by the next calls), 0 when nothing is
    // ready, -1 on close, error or a failed stage. Other sockets: one read.
    int RecvFromServer(int sock, void* buffer, int size, int timeout, int& sendBack, int& extra) override;
    int SendUdp(int sock, const void* data, int length, int timeout, int toNode) override;
    int RecvUdp(int sock, void* buffer, int size, int timeout, int& sendBack, int& extra) override;

    int ConnectAndAnswer() override;
    int RelayUdpAssociate() override;
    int RelayTcp() override;
    int RunMainLoop() override;

    // Datagram forms: SOCKS5 UDP datagrams of the local client to the node and
    // node datagrams back with the SOCKS5 UDP header in front.
    int SendUdpSsr(int sock, const void* data, int length, int timeout);
    int RecvUdpSsr(int sock, void* buffer, int size, int timeout, int& sendBack, int& extra);

    CObfs* Protocol() const { return m_stages ? m_stages->Protocol() : nullptr; }
    CObfs* Obfs() const { return m_stages ? m_stages->Obfs() : nullptr; }

private:
    // Runs plaintext (in m_plainOut, which it consumes) through the outbound
    // stages into m_wireOut; its length, or -1 when a stage fails.
    int SealPlainOut();
    // Seals m_plainOut and sends it upstream, giving up after the time-out:
    // the SendToServer result. For the address header and the node testers.
    int SendPlainUpstreamTimed(int timeout);
    // The same for the relay loop: waits for room for as long as the relay
    // runs, never giving up on a time-out; only a failed socket or a node
    // that hung up ends it before then.
    int SendPlainUpstreamWhileRunning();
    // Reads once from upstream and decodes into m_plainIn; -1, 0 or the
    // count of plaintext bytes now waiting.
    int ReadUpstream(int timeout, int& sendBack, int& extra);
    size_t PendingPlain() const { return m_plainIn.size() - m_plainInOffset; }

    ByteBuffer m_plainOut;  // outbound plaintext, then protocol output
    ByteBuffer m_wireOut;   // outbound ciphertext, then obfuscation output
    ByteBuffer m_wireIn;    // bytes read from the node
    ByteBuffer m_decoded;   // one read's plaintext before it joins m_plainIn
    ByteBuffer m_plainIn;   // decoded plaintext not yet delivered
    size_t m_plainInOffset = 0;
    ByteBuffer m_udp;  // datagram working buffers
    ByteBuffer m_udpOut;
};
