// Test harness for the TCP/IP stack: a fresh context with one interface
// whose output is captured, an interface-bound listener, a packet builder
// (IPv4/IPv6 + TCP with checksums) and a parser for what the stack sends.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/tcpip/ip4.h"
#include "engine/tcpip/ip6.h"
#include "engine/tcpip/tcp.h"
#include "engine/tcpip/tcpip_ctx.h"

namespace stacktest {

using Bytes = std::vector<uint8_t>;

uint32_t ip4(const char* dotted);
ip_addr ip6(const char* text);

// What a test needs to say about one TCP segment.
struct TcpSpec {
    uint32_t src = 0, dst = 0;  // IPv4, network order
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 65535;
    Bytes payload;
    Bytes options;
    int data_offset = -1;  // words; -1 = computed
};

Bytes build_ip4(uint32_t src, uint32_t dst, uint8_t proto, const Bytes& body, uint16_t id = 0,
                uint16_t frag = 0, uint8_t ttl = 64);
Bytes build_tcp4(const TcpSpec& t);
Bytes build_tcp6(const ip_addr& src, const ip_addr& dst, const TcpSpec& t);
Bytes build_ip6(const ip_addr& src, const ip_addr& dst, uint8_t nexth, const Bytes& body);
Bytes build_icmp_echo(uint8_t type, uint16_t id, uint16_t seq, const Bytes& data);

// A packet the stack sent, decoded.
struct Out {
    Bytes raw;
    bool v6 = false;
    uint8_t proto = 0, ttl = 0;
    uint16_t ip_id = 0, ip_off = 0;
    uint32_t src = 0, dst = 0;  // IPv4 network order
    ip_addr src6{}, dst6{};
    uint16_t sport = 0, dport = 0;
    uint32_t seq = 0, ack = 0;
    uint8_t flags = 0;
    uint16_t wnd = 0;
    Bytes options, payload;  // TCP; for other protocols payload is the L4 message
    bool checksums_ok = false;
};
Out parse(const Bytes& raw);

struct Recorded {
    tcp_pcb* pcb = nullptr;
    std::string data;
    bool fin = false;
    int err = 1;  // 1 = none
    uint32_t acked = 0;
    bool refuse = false;  // recv returns E_NOMEM
    bool consume = true;  // recv calls tcp_recved
};

class StackTest : public ::testing::Test {
public:
    void out_capture(const Bytes& b) { out_.push_back(parse(b)); }

protected:
    void SetUp() override;
    void TearDown() override;

    // Feeds raw IP bytes to the interface (the engine's path: pool pbuf + take).
    void feed(const Bytes& pkt, uint8_t pbuf_flags = 0);
    void feed_tcp(const TcpSpec& t) { feed(build_tcp4(t)); }
    std::vector<Out> take_out();
    // One 250 ms engine tick: fast timer always, slow timer every second call.
    void tick();
    void slow_ticks(int n) {
        for (int i = 0; i < n; i++) tcp_slowtmr();
    }

    // Client side of a connection from 10.0.0.2:40000 to 198.51.100.7:80.
    TcpSpec seg(uint8_t flags, uint32_t seq_off, uint32_t ack_off = 0, const std::string& data = "");
    // Runs the handshake; returns the accepted pcb.
    tcp_pcb* establish(uint16_t peer_mss = 1460, uint16_t peer_wnd = 65535);

    static err_t on_accept(void* arg, tcp_pcb* pcb, err_t err);
    static err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
    static err_t on_sent(void* arg, tcp_pcb* pcb, uint16_t len);
    static void on_err(void* arg, err_t err);

    tcpip_ctx* ctx_ = nullptr;
    netif nif_{};
    tcp_pcb* listener_ = nullptr;
    std::vector<Out> out_;
    std::vector<Recorded*> accepted_;
    int ticks_ = 0;

    uint32_t client_ip_ = 0, server_ip_ = 0, own_ip_ = 0;
    uint16_t client_port_ = 40000, server_port_ = 80;
    uint32_t client_iss_ = 1000;
    uint32_t server_iss_ = 0;  // learnt from the SYN-ACK
};

}  // namespace stacktest
