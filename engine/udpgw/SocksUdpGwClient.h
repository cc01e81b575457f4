// udpgw client over a SOCKS5 connection: keeps one SOCKS5 CONNECT to the
// udpgw server address open through the SOCKS server, attaches it to the
// UdpGwClient once up, and after any failure tries again 5000 ms later,
// without limit. Datagrams submitted meanwhile wait in the per-connection
// buffers. Engine thread only; the authentication entries must outlive it.
#pragma once

#include "engine/socksclient/BSocksClient.h"
#include "engine/udpgw/UdpGwClient.h"

#define SOCKSUDPGWCLIENT_RECONNECT_TIME 5000

typedef void (*SocksUdpGwClient_handler_received)(void *user, BAddr local_addr, BAddr remote_addr, const uint8_t *data,
                                                  int data_len);

struct SocksUdpGwClient {
    int udp_mtu;
    BAddr socks_server_addr;
    const BSocksClient_auth_info *auth_info;
    size_t num_auth_info;
    BAddr remote_udpgw_addr;
    BReactor *reactor;
    void *user;
    SocksUdpGwClient_handler_received handler_received;
    UdpGwClient udpgw_client;
    BTimer reconnect_timer;
    int have_socks;
    BSocksClient socks_client;
    int socks_up;
};

int SocksUdpGwClient_Init(SocksUdpGwClient *o, int udp_mtu, int send_buffer_size, BAddr socks_server_addr,
                          const BSocksClient_auth_info *auth_info, size_t num_auth_info, BAddr remote_udpgw_addr,
                          BReactor *reactor, void *user, SocksUdpGwClient_handler_received handler_received);
void SocksUdpGwClient_Free(SocksUdpGwClient *o);
void SocksUdpGwClient_SubmitPacket(SocksUdpGwClient *o, BAddr local_addr, BAddr remote_addr, int is_dns,
                                   const uint8_t *data, int data_len);
