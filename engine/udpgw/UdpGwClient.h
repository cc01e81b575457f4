// udpgw client: carries UDP datagrams of many (local, remote) address pairs
// over one stream to a udpgw server. Each pair gets a connection id and a
// buffered flow of its own; a fair queue interleaves the flows onto the
// stream; keep-alives go out on an idle stream every 10 s. Connections
// (pairs, ids, buffered packets) outlive server streams: the owner attaches
// a stream with UdpGwClient_ConnectServer and detaches it with
// UdpGwClient_DisconnectServer. Engine thread only.
#pragma once

#include <stdint.h>

#include "engine/flow/PacketPassConnector.h"
#include "engine/flow/PacketPassFairQueue.h"
#include "engine/flow/PacketPassInactivityMonitor.h"
#include "engine/flow/PacketProtoDecoder.h"
#include "engine/flow/PacketProtoFlow.h"
#include "engine/flow/PacketStreamSender.h"
#include "engine/structure/CAvl.h"
#include "engine/structure/LinkedList1.h"
#include "engine/system/BAddr.h"
#include "engine/system/BReactor.h"
#include "engine/udpgw/udpgw_proto.h"

#define UDPGWCLIENT_MAX_CONNECTIONS 1000
#define UDPGWCLIENT_KEEPALIVE_TIME 10000

typedef void (*UdpGwClient_handler_servererror)(void *user);
typedef void (*UdpGwClient_handler_received)(void *user, BAddr local_addr, BAddr remote_addr, const uint8_t *data,
                                             int data_len);

struct UdpGwClient {
    int udp_mtu;
    int max_connections;
    int send_buffer_size;
    btime_t keepalive_time;
    BReactor *reactor;
    void *user;
    UdpGwClient_handler_servererror handler_servererror;
    UdpGwClient_handler_received handler_received;
    int udpgw_mtu;
    int pp_mtu;
    CAvl connections_tree_by_conaddr;
    CAvl connections_tree_by_conid;
    LinkedList1 connections_list;  // least recently used at the head
    int num_connections;
    uint16_t next_conid;
    PacketPassFairQueue send_queue;
    PacketPassInactivityMonitor send_monitor;
    PacketPassConnector send_connector;
    uint8_t keepalive_packet[UDPGW_KEEPALIVE_FRAME_LEN];
    PacketPassInterface *keepalive_if;
    PacketPassFairQueueFlow keepalive_qflow;
    int keepalive_sending;
    int have_server;
    PacketStreamSender send_sender;
    PacketProtoDecoder recv_decoder;
    PacketPassInterface recv_if;
};

struct UdpGwClient_conaddr {
    BAddr local_addr;
    BAddr remote_addr;
};

struct UdpGwClient_connection {
    UdpGwClient *client;
    UdpGwClient_conaddr conaddr;
    uint8_t first_flags;
    const uint8_t *first_data;
    int first_data_len;
    uint16_t conid;
    BPending first_job;
    BufferWriter *send_if;
    PacketProtoFlow send_ppflow;
    PacketPassFairQueueFlow send_qflow;
    CAvlNode connections_tree_by_conaddr_node;
    CAvlNode connections_tree_by_conid_node;
    LinkedList1Node connections_list_node;
};

int UdpGwClient_Init(UdpGwClient *o, int udp_mtu, int send_buffer_size, BReactor *reactor, void *user,
                     UdpGwClient_handler_servererror handler_servererror,
                     UdpGwClient_handler_received handler_received);
void UdpGwClient_Free(UdpGwClient *o);
// The data must stay valid until the reactor's current job chain has run
// (the first packet of a new pair is sent from a pending job); it is copied.
void UdpGwClient_SubmitPacket(UdpGwClient *o, BAddr local_addr, BAddr remote_addr, int is_dns, const uint8_t *data,
                              int data_len);
int UdpGwClient_ConnectServer(UdpGwClient *o, StreamPassInterface *send_if, StreamRecvInterface *recv_if);
void UdpGwClient_DisconnectServer(UdpGwClient *o);
