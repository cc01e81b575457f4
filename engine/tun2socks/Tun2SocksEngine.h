// The engine's process-global state, shared by its control, its device
// packet path and its TCP flow bridging. Everything here belongs to the
// engine thread while the engine runs, except the three atomics.
#pragma once
#include <stdint.h>
#include <atomic>
#include "engine/flow/PacketPassInterface.h"
#include "engine/flow/SinglePacketBuffer.h"
#include "engine/socksclient/BSocksClient.h"
#include "engine/structure/LinkedList1.h"
#include "engine/system/BAddr.h"
#include "engine/system/BPending.h"
#include "engine/system/BReactor.h"
#include "engine/tcpip/netif.h"
#include "engine/tcpip/tcp.h"
#include "engine/tuntap/BTap.h"
#include "engine/udpgw/SocksUdpGwClient.h"

#define TUN2SOCKS_LOG_CHANNELS 147

struct tun2socks_options {
    int help;
    int version;
    int logger;
    int loglevel;
    int loglevels[TUN2SOCKS_LOG_CHANNELS];
    char *tundev;
    char *netif_ipaddr;
    char *netif_netmask;
    char *netif_ip6addr;
    char *socks_server_addr;
    char *username;
    char *password;
    char *password_file;
    int append_source_to_username;
    char *udpgw_remote_server_addr;
    int udpgw_max_connections;
    int udpgw_connection_buffer_size;
    int udpgw_transparent_dns;
};

struct tun2socks_engine {
    std::atomic<uint8_t> running;
    std::atomic<uint8_t> started;
    int quitting;
    tun2socks_options options;
    BReactor ss;
    BTap device;
    SinglePacketBuffer device_read_buffer;
    PacketPassInterface device_read_interface;
    uint8_t *device_write_buf;  // device MTU bytes; chained stack output is flattened here
    BIPAddr netif_ipaddr;
    BIPAddr netif_netmask;
    BAddr socks_server_addr;
    BSocksClient_auth_info socks_auth_info[2];
    size_t socks_num_auth_info;
    BAddr udpgw_remote_server_addr;
    int udp_mtu;
    netif the_netif;
    int have_netif;
    tcp_pcb *listener;
    BTimer tcp_timer;
    uint8_t tcp_timer_mod4;  // never reset: decides which ticks run the slow timer
    BPending lwip_init_job;
    LinkedList1 tcp_clients;
    int num_clients;
    SocksUdpGwClient udpgw_client;
    char *password_file_contents;
};

extern tun2socks_engine g_t2s;

// Ends the engine from inside (signal, device error, failed stack set-up).
void tun2socks_terminate(void);

// Device packet path.
void device_read_handler_send(void *unused, uint8_t *data, int data_len);
err_t netif_init_func(netif *nif);
err_t netif_input_func(pbuf *p, netif *inp);
void udpgw_client_handler_received(void *unused, BAddr local_addr, BAddr remote_addr, const uint8_t *data,
                                   int data_len);

// TCP flow bridging.
err_t listener_accept_func(void *arg, tcp_pcb *newpcb, err_t err);
// Engine teardown: resets the application side, frees the SOCKS side.
void client_abort_first(void);
