/*
 * Multiplexes the UDP datagrams of many local/remote address pairs over one udpgw server stream.
 * Each pair gets a connection with an id below max_connections. Connections are found through two
 * AVL trees, one by address pair and one by id, and kept in a list from least to most recently
 * used. Each connection's PacketProto flow feeds a fair queue, then an inactivity monitor that
 * sends keepalives, then a connector. The connector reaches a stream sender only between
 * ConnectServer and DisconnectServer.
 */
#include "engine/udpgw/UdpGwClient.h"

#include <stdlib.h>
#include <string.h>

#include "engine/base/BLog.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_UdpGwClient

static int conaddr_compare(const UdpGwClient_conaddr *a, const UdpGwClient_conaddr *b)
{
    // Orders by remote address first, then by local address. The tree only needs a consistent
    // total order.
    int r = BAddr_CompareOrder(&a->remote_addr, &b->remote_addr);
    if (r) {
        return r;
    }
    return BAddr_CompareOrder(&a->local_addr, &b->local_addr);
}

static int tree_conaddr_cmp(void *, const CAvlNode *a, const CAvlNode *b)
{
    return conaddr_compare(&UPPER_OBJECT(a, UdpGwClient_connection, connections_tree_by_conaddr_node)->conaddr,
                           &UPPER_OBJECT(b, UdpGwClient_connection, connections_tree_by_conaddr_node)->conaddr);
}

static int tree_conaddr_key(void *, const void *key, const CAvlNode *n)
{
    return conaddr_compare((const UdpGwClient_conaddr *)key,
                           &UPPER_OBJECT(n, UdpGwClient_connection, connections_tree_by_conaddr_node)->conaddr);
}

static int tree_conid_cmp(void *, const CAvlNode *a, const CAvlNode *b)
{
    uint16_t x = UPPER_OBJECT(a, UdpGwClient_connection, connections_tree_by_conid_node)->conid;
    uint16_t y = UPPER_OBJECT(b, UdpGwClient_connection, connections_tree_by_conid_node)->conid;
    return x < y ? -1 : (x > y ? 1 : 0);
}

static int tree_conid_key(void *, const void *key, const CAvlNode *n)
{
    uint16_t x = *(const uint16_t *)key;
    uint16_t y = UPPER_OBJECT(n, UdpGwClient_connection, connections_tree_by_conid_node)->conid;
    return x < y ? -1 : (x > y ? 1 : 0);
}

static UdpGwClient_connection *find_connection_by_conaddr(UdpGwClient *o, const UdpGwClient_conaddr *conaddr)
{
    CAvlNode *n = CAvl_Lookup(&o->connections_tree_by_conaddr, tree_conaddr_key, conaddr);
    return n ? UPPER_OBJECT(n, UdpGwClient_connection, connections_tree_by_conaddr_node) : nullptr;
}

static UdpGwClient_connection *find_connection_by_conid(UdpGwClient *o, uint16_t conid)
{
    CAvlNode *n = CAvl_Lookup(&o->connections_tree_by_conid, tree_conid_key, &conid);
    return n ? UPPER_OBJECT(n, UdpGwClient_connection, connections_tree_by_conid_node) : nullptr;
}

// Searches upward from next_conid and wraps to 0 at max_connections. For example, with max 4,
// next_conid 0 and ids 0, 1 and 3 in use, 0 and 1 are taken and 2 is returned. next_conid stays on
// the id returned, so the next search starts there. The loop ends only if some id is free.
static uint16_t find_unused_conid(UdpGwClient *o)
{
    for (;;) {
        if (!find_connection_by_conid(o, o->next_conid)) {
            return o->next_conid;
        }
        o->next_conid = (uint16_t)(o->next_conid + 1 == o->max_connections ? 0 : o->next_conid + 1);
    }
}

static void connection_send(UdpGwClient_connection *con, uint8_t flags, const uint8_t *data, int data_len)
{
    uint8_t *out;
    // When the flow's buffer has no room, the datagram is dropped with a log and is not retried.
    if (!BufferWriter_StartPacket(con->send_if, &out)) {
        BLog(BLOG_ERROR, "out of buffer");
        return;
    }
    // The udpgw head (flags, id, remote address) comes first, and its returned length is where the
    // payload starts.
    int pos = udpgw_write_packet_head(out, flags, con->conid, &con->conaddr.remote_addr);
    memcpy(out + pos, data, (size_t)data_len);
    BufferWriter_EndPacket(con->send_if, pos + data_len);
}

static void connection_first_job_handler(void *user)
{
    UdpGwClient_connection *con = (UdpGwClient_connection *)user;
    // The first datagram of a new connection goes out from this job, after connection_init has
    // finished, and always carries the rebind flag.
    connection_send(con, con->first_flags | UDPGW_CLIENT_FLAG_REBIND, con->first_data, con->first_data_len);
}

static void connection_init(UdpGwClient *o, UdpGwClient_conaddr conaddr, uint8_t flags, const uint8_t *data,
                            int data_len)
{
    // On a malloc or flow failure the datagram is dropped and no connection is recorded, so the
    // pair's next datagram tries again.
    UdpGwClient_connection *con = (UdpGwClient_connection *)malloc(sizeof(*con));
    if (!con) {
        BLog(BLOG_ERROR, "malloc failed");
        return;
    }
    con->client = o;
    con->conaddr = conaddr;
    con->first_flags = flags;
    con->first_data = data;
    con->first_data_len = data_len;
    // The caller checked that fewer than max_connections exist, so a free id is found.
    con->conid = find_unused_conid(o);
    BPending_Init(&con->first_job, BReactor_PendingGroup(o->reactor), connection_first_job_handler, con);
    // The job runs from the reactor later, by which time the flow set up below exists.
    BPending_Set(&con->first_job);
    PacketPassFairQueueFlow_Init(&con->send_qflow, &o->send_queue);
    if (!PacketProtoFlow_Init(&con->send_ppflow, o->udpgw_mtu, o->send_buffer_size,
                              PacketPassFairQueueFlow_GetInput(&con->send_qflow), BReactor_PendingGroup(o->reactor))) {
        BLog(BLOG_ERROR, "PacketProtoFlow_Init failed");
        PacketPassFairQueueFlow_Free(&con->send_qflow);
        BPending_Free(&con->first_job);
        free(con);
        return;
    }
    con->send_if = PacketProtoFlow_GetInput(&con->send_ppflow);
    // The connection enters both trees and is appended to the list tail as the most recently used.
    CAvl_Insert(&o->connections_tree_by_conaddr, &con->connections_tree_by_conaddr_node, nullptr);
    CAvl_Insert(&o->connections_tree_by_conid, &con->connections_tree_by_conid_node, nullptr);
    LinkedList1_Append(&o->connections_list, &con->connections_list_node);
    o->num_connections++;
}

static void connection_free(UdpGwClient_connection *con)
{
    UdpGwClient *o = con->client;
    // Undoes connection_init: out of the list and both trees, then the PacketProto flow before the
    // fair-queue flow it feeds, then the job.
    o->num_connections--;
    LinkedList1_Remove(&o->connections_list, &con->connections_list_node);
    CAvl_Remove(&o->connections_tree_by_conid, &con->connections_tree_by_conid_node);
    CAvl_Remove(&o->connections_tree_by_conaddr, &con->connections_tree_by_conaddr_node);
    PacketProtoFlow_Free(&con->send_ppflow);
    PacketPassFairQueueFlow_Free(&con->send_qflow);
    BPending_Free(&con->first_job);
    free(con);
}

static void keepalive_if_handler_done(void *user)
{
    UdpGwClient *o = (UdpGwClient *)user;
    // Clears the flag so that the monitor's next idle report can send another keepalive.
    o->keepalive_sending = 0;
}

static void send_monitor_handler(void *user)
{
    UdpGwClient *o = (UdpGwClient *)user;
    // Only one keepalive is in flight at a time; an idle report while one is sending does nothing.
    if (o->keepalive_sending) {
        return;
    }
    BLog(BLOG_INFO, "keepalive");
    // The keepalive travels as its own flow of the same fair queue, so it is sent among the
    // connections' packets.
    PacketPassInterface_Sender_Send(o->keepalive_if, o->keepalive_packet, UDPGW_KEEPALIVE_FRAME_LEN);
    o->keepalive_sending = 1;
}

static void recv_if_handler_send(void *user, uint8_t *data, int data_len)
{
    UdpGwClient *o = (UdpGwClient *)user;
    // The packet is acknowledged at once, so each early return below simply drops it.
    PacketPassInterface_Done(&o->recv_if);

    struct udpgw_packet packet;
    // A datagram is dropped when the frame lacks a header or an address, when its payload exceeds
    // udp_mtu, when its id names no connection, or when its address is not the connection's remote
    // one. Only the last case is silent.
    switch (udpgw_read_packet(data, data_len, &packet)) {
        case UDPGW_READ_NO_HEADER:
            BLog(BLOG_ERROR, "missing header");
            return;
        case UDPGW_READ_NO_ADDRESS:
            // The flags byte tells which address family the frame was meant to carry.
            BLog(BLOG_ERROR, (data[0] & UDPGW_CLIENT_FLAG_IPV6) ? "missing ipv6 address" : "missing ipv4 address");
            return;
    }
    uint16_t conid = packet.conid;
    BAddr remote_addr = packet.addr;
    data = (uint8_t *)packet.data;
    data_len = packet.data_len;
    if (data_len > o->udp_mtu) {
        BLog(BLOG_ERROR, "too much data");
        return;
    }
    UdpGwClient_connection *con = find_connection_by_conid(o, conid);
    if (!con) {
        BLog(BLOG_ERROR, "unknown conid");
        return;
    }
    if (!BAddr_Equal(&remote_addr, &con->conaddr.remote_addr)) {
        return;
    }
    // A reply marks the connection most recently used, just as a send does.
    LinkedList1_Remove(&o->connections_list, &con->connections_list_node);
    LinkedList1_Append(&o->connections_list, &con->connections_list_node);
    o->handler_received(o->user, con->conaddr.local_addr, con->conaddr.remote_addr, data, data_len);
}

static void decoder_handler_error(void *user)
{
    UdpGwClient *o = (UdpGwClient *)user;
    BLog(BLOG_ERROR, "decoder error");
    // A stream that cannot be decoded is reported to the owner as a server error.
    o->handler_servererror(o->user);
}

int UdpGwClient_Init(UdpGwClient *o, int udp_mtu, int send_buffer_size, BReactor *reactor, void *user,
                     UdpGwClient_handler_servererror handler_servererror, UdpGwClient_handler_received handler_received)
{
    o->udp_mtu = udp_mtu;
    o->max_connections = UDPGWCLIENT_MAX_CONNECTIONS;
    o->send_buffer_size = send_buffer_size;
    o->keepalive_time = UDPGWCLIENT_KEEPALIVE_TIME;
    o->reactor = reactor;
    o->user = user;
    o->handler_servererror = handler_servererror;
    o->handler_received = handler_received;

    o->udpgw_mtu = udpgw_compute_mtu(udp_mtu);
    // The udpgw payload limit, derived from udp_mtu, must fit one PacketProto payload. pp_mtu then
    // adds the PacketProto header.
    if (o->udpgw_mtu < 0 || o->udpgw_mtu > PACKETPROTO_MAXPAYLOAD) {
        return 0;
    }
    o->pp_mtu = o->udpgw_mtu + PACKETPROTO_HEADER_LEN;

    CAvl_Init(&o->connections_tree_by_conaddr, tree_conaddr_cmp, nullptr);
    CAvl_Init(&o->connections_tree_by_conid, tree_conid_cmp, nullptr);
    LinkedList1_Init(&o->connections_list);
    o->num_connections = 0;
    o->next_conid = 0;

    BPendingGroup *pg = BReactor_PendingGroup(reactor);
    // The send chain is built from the server end inwards: the connector, whose output is attached
    // later, then the inactivity monitor on its input, then the fair queue that every flow feeds.
    PacketPassConnector_Init(&o->send_connector, o->pp_mtu, pg);
    PacketPassInactivityMonitor_Init(&o->send_monitor, PacketPassConnector_GetInput(&o->send_connector), reactor,
                                     o->keepalive_time, send_monitor_handler, o);
    // On failure, only the two elements built so far are freed.
    if (!PacketPassFairQueue_Init(&o->send_queue, PacketPassInactivityMonitor_GetInput(&o->send_monitor), pg, 0, 1)) {
        PacketPassInactivityMonitor_Free(&o->send_monitor);
        PacketPassConnector_Free(&o->send_connector);
        return 0;
    }
    memcpy(o->keepalive_packet, udpgw_keepalive_frame, UDPGW_KEEPALIVE_FRAME_LEN);
    // The keepalive frame is copied into a buffer owned by o, and every keepalive is sent from it.
    PacketPassFairQueueFlow_Init(&o->keepalive_qflow, &o->send_queue);
    o->keepalive_if = PacketPassFairQueueFlow_GetInput(&o->keepalive_qflow);
    PacketPassInterface_Sender_Init(o->keepalive_if, keepalive_if_handler_done, o);
    o->keepalive_sending = 0;
    // No server yet: the connector has no output until ConnectServer attaches one.
    o->have_server = 0;
    return 1;
}

void UdpGwClient_Free(UdpGwClient *o)
{
    // The queue is prepared before any flow is freed. Connections, the server side and the
    // keepalive flow then go before the queue, the monitor and the connector, the reverse of
    // construction.
    PacketPassFairQueue_PrepareFree(&o->send_queue);
    while (!LinkedList1_IsEmpty(&o->connections_list)) {
        connection_free(
            UPPER_OBJECT(LinkedList1_GetFirst(&o->connections_list), UdpGwClient_connection, connections_list_node));
    }
    if (o->have_server) {
        UdpGwClient_DisconnectServer(o);
    }
    PacketPassFairQueueFlow_Free(&o->keepalive_qflow);
    PacketPassFairQueue_Free(&o->send_queue);
    PacketPassInactivityMonitor_Free(&o->send_monitor);
    PacketPassConnector_Free(&o->send_connector);
}

void UdpGwClient_SubmitPacket(UdpGwClient *o, BAddr local_addr, BAddr remote_addr, int is_dns, const uint8_t *data,
                              int data_len)
{
    // Negative or oversized payloads, and addresses that are neither IPv4 nor IPv6, are dropped
    // without a log.
    if (data_len < 0 || data_len > o->udp_mtu ||
        (remote_addr.type != BADDR_TYPE_IPV4 && remote_addr.type != BADDR_TYPE_IPV6)) {
        return;  // nothing the frame could carry
    }
    UdpGwClient_conaddr conaddr;
    memset(&conaddr, 0, sizeof(conaddr));
    conaddr.local_addr = local_addr;
    conaddr.remote_addr = remote_addr;

    UdpGwClient_connection *con = find_connection_by_conaddr(o, &conaddr);
    uint8_t flags = is_dns ? UDPGW_CLIENT_FLAG_DNS : 0;
    if (!con) {
        // A new pair under the limit gets its own connection, whose pending job sends this
        // datagram; it is not sent a second time here.
        if (o->num_connections < o->max_connections) {
            connection_init(o, conaddr, flags, data, data_len);
            return;
        }
        // Reuse the least recently used connection (and its id) for the new
        // pair; the rebind flag tells the server that the id moved.
        con = UPPER_OBJECT(LinkedList1_GetFirst(&o->connections_list), UdpGwClient_connection, connections_list_node);
        // Only the address tree is re-keyed. The id and its entry in the id tree stay as they are.
        CAvl_Remove(&o->connections_tree_by_conaddr, &con->connections_tree_by_conaddr_node);
        con->conaddr = conaddr;
        CAvl_Insert(&o->connections_tree_by_conaddr, &con->connections_tree_by_conaddr_node, nullptr);
        flags |= UDPGW_CLIENT_FLAG_REBIND;
    }
    // Moving the connection to the tail keeps the head as the least recently used, the one reused
    // above.
    LinkedList1_Remove(&o->connections_list, &con->connections_list_node);
    LinkedList1_Append(&o->connections_list, &con->connections_list_node);
    connection_send(con, flags, data, data_len);
}

int UdpGwClient_ConnectServer(UdpGwClient *o, StreamPassInterface *send_if, StreamRecvInterface *recv_if)
{
    BPendingGroup *pg = BReactor_PendingGroup(o->reactor);
    // Incoming: the decoder reads the stream and passes each whole packet of up to udpgw_mtu bytes
    // to recv_if.
    PacketPassInterface_Init(&o->recv_if, o->udpgw_mtu, recv_if_handler_send, o, pg);
    if (!PacketProtoDecoder_Init(&o->recv_decoder, recv_if, &o->recv_if, pg, o, decoder_handler_error)) {
        BLog(BLOG_ERROR, "PacketProtoDecoder_Init failed");
        PacketPassInterface_Free(&o->recv_if);
        return 0;
    }
    // Outgoing: the stream sender takes packets of up to pp_mtu bytes from the connector and
    // writes them to send_if.
    PacketStreamSender_Init(&o->send_sender, send_if, o->pp_mtu, pg);
    PacketPassConnector_ConnectOutput(&o->send_connector, PacketStreamSender_GetInput(&o->send_sender));
    o->have_server = 1;
    return 1;
}

void UdpGwClient_DisconnectServer(UdpGwClient *o)
{
    // The connector is detached first, so the queue stops feeding the sender before the sender is
    // freed. Connections and their flows are kept for the next ConnectServer.
    PacketPassConnector_DisconnectOutput(&o->send_connector);
    PacketStreamSender_Free(&o->send_sender);
    PacketProtoDecoder_Free(&o->recv_decoder);
    PacketPassInterface_Free(&o->recv_if);
    o->have_server = 0;
}
