/*
 * Runs a SOCKS5 handshake as a state machine driven by three callbacks: connection finished, send
 * done and receive done. Once connected, it sets up control I/O: a packet-to-stream sender over
 * the connection's async send, plus the async receive used directly. Each send completion starts
 * reading the expected reply, and on_received checks it and sends the next message. One heap
 * buffer holds each message in turn. After the final reply, the control I/O and the buffer are
 * released and the connection's send and receive are set up afresh for the user.
 */
#include "engine/socksclient/BSocksClient.h"

#include <stdlib.h>
#include <string.h>

#include "engine/base/BLog.h"
#include "foundation/Socks5Codec.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_BSocksClient

// The largest request or reply this client handles: an IPv6 address.
static const size_t kMaxControl = socks5::kHeadLength + 1 + 16 + 2;

// Callers return at once after this, because the user frees the client after any event.
static void report_error(BSocksClient *o, int event) { o->handler(o->user, event); }

static void init_control_io(BSocksClient *o)
{
    BConnection_RecvAsync_Init(&o->con);
    // Control messages go out through PacketStreamSender, so a message counts as sent only once
    // all its bytes have gone. The INT32_MAX MTU lets any message size through.
    o->control.recv_if = BConnection_RecvAsync_GetIf(&o->con);
    BConnection_SendAsync_Init(&o->con);
    PacketStreamSender_Init(&o->control.send_sender, BConnection_SendAsync_GetIf(&o->con), INT32_MAX,
                            BReactor_PendingGroup(o->reactor));
    o->control.send_if = PacketStreamSender_GetInput(&o->control.send_sender);
}

static void free_control_io(BSocksClient *o)
{
    // The sender is freed before the connection's send interface that it drives.
    PacketStreamSender_Free(&o->control.send_sender);
    BConnection_SendAsync_Free(&o->con);
    BConnection_RecvAsync_Free(&o->con);
}

// Makes the buffer at least `size` bytes. Returns 1/0 (error reported).
static int reserve_buffer(BSocksClient *o, size_t size)
{
    // If realloc fails, the old block stays in o->buffer, so BSocksClient_Free still frees it.
    uint8_t *b = (uint8_t *)realloc(o->buffer, size);
    if (!b) {
        BLog(BLOG_ERROR, "BRealloc failed");
        report_error(o, BSOCKSCLIENT_EVENT_ERROR);
        return 0;
    }
    o->buffer = b;
    return 1;
}

static void start_receive(BSocksClient *o, uint8_t *dest, int total)
{
    // The destination and total are kept so recv_handler_done can continue after partial receives.
    o->control.recv_dest = dest;
    o->control.recv_len = 0;
    o->control.recv_total = total;
    StreamRecvInterface_Receiver_Recv(o->control.recv_if, dest, total);
}

static void do_send(BSocksClient *o, int len) { PacketPassInterface_Sender_Send(o->control.send_if, o->buffer, len); }

static void send_request(BSocksClient *o)
{
    if (!reserve_buffer(o, kMaxControl)) {
        return;
    }
    uint8_t *b = o->buffer;
    size_t len = socks5::PutHead(b, socks5::kCmdConnect);
    // Any address type other than IPv4 is encoded as IPv6.
    if (o->dest_addr.type == BADDR_TYPE_IPV4) {
        len += socks5::PutIPv4(b + len, &o->dest_addr.ipv4.ip, &o->dest_addr.ipv4.port);
    } else {
        len += socks5::PutIPv6(b + len, o->dest_addr.ipv6.ip, &o->dest_addr.ipv6.port);
    }
    do_send(o, (int)len);
    o->state = BSOCKSCLIENT_STATE_SENDING_REQUEST;
}

static void connection_handler(void *user, int event)
{
    BSocksClient *o = (BSocksClient *)user;
    // Only a receive-close after the up event counts as closed; every other connection event, and
    // any event before up, is an error.
    if (o->state == BSOCKSCLIENT_STATE_UP && event == BCONNECTION_EVENT_RECVCLOSED) {
        report_error(o, BSOCKSCLIENT_EVENT_ERROR_CLOSED);
        return;
    }
    report_error(o, BSOCKSCLIENT_EVENT_ERROR);
}

static void send_handler_done(void *user)
{
    BSocksClient *o = (BSocksClient *)user;
    // Each finished send starts the read of the server's answer to it, sized for that answer.
    switch (o->state) {
        case BSOCKSCLIENT_STATE_SENDING_HELLO:
            BLog(BLOG_DEBUG, "sent hello");
            if (!reserve_buffer(o, 2))
                return;
            // The receive call only sets a pending job, so the done handler runs later and sees
            // the state set on the next line.
            start_receive(o, o->buffer, 2);
            o->state = BSOCKSCLIENT_STATE_SENT_HELLO;
            break;
        case BSOCKSCLIENT_STATE_SENDING_REQUEST:
            BLog(BLOG_DEBUG, "sent request");
            if (!reserve_buffer(o, kMaxControl))
                return;
            // The head up to the address type, which tells how much follows.
            start_receive(o, o->buffer, (int)socks5::kHeadLength + 1);
            o->state = BSOCKSCLIENT_STATE_SENT_REQUEST;
            break;
        case BSOCKSCLIENT_STATE_SENDING_PASSWORD:
            BLog(BLOG_DEBUG, "send password");
            if (!reserve_buffer(o, socks5::kAuthReplyLength))
                return;
            start_receive(o, o->buffer, (int)socks5::kAuthReplyLength);
            o->state = BSOCKSCLIENT_STATE_SENT_PASSWORD;
            break;
        default:
            break;
    }
}

static void on_received(BSocksClient *o)
{
    switch (o->state) {
        case BSOCKSCLIENT_STATE_SENT_HELLO: {
            BLog(BLOG_DEBUG, "received hello");
            // buffer[1] holds the method the server chose; the first entry with that method is
            // used.
            if (o->buffer[0] != socks5::kVersion) {
                BLog(BLOG_NOTICE, "wrong version");
                report_error(o, BSOCKSCLIENT_EVENT_ERROR);
                return;
            }
            size_t i;
            for (i = 0; i < o->num_auth_info; i++) {
                if (o->auth_info[i].auth_method == o->buffer[1])
                    break;
            }
            // The server picked a method that no entry offers.
            if (i == o->num_auth_info) {
                BLog(BLOG_NOTICE, "server didn't accept any authentication method");
                report_error(o, BSOCKSCLIENT_EVENT_ERROR);
                return;
            }
            const BSocksClient_auth_info *ai = &o->auth_info[i];
            if (ai->auth_method == SOCKS_METHOD_NO_AUTHENTICATION_REQUIRED) {
                BLog(BLOG_DEBUG, "no authentication");
                send_request(o);
                return;
            }
            BLog(BLOG_DEBUG, "password authentication");
            // Lengths are checked here, not in Init, so a bad password entry only fails when the
            // server chooses that method.
            if (ai->username_len < 1 || ai->username_len > socks5::kMaxAuthField || ai->password_len < 1 ||
                ai->password_len > socks5::kMaxAuthField) {
                BLog(BLOG_NOTICE, "invalid username/password length");
                report_error(o, BSOCKSCLIENT_EVENT_ERROR);
                return;
            }
            if (!reserve_buffer(o, socks5::kMaxAuthRequest))
                return;
            size_t len = socks5::PutUserPassword(o->buffer, std::string_view(ai->username, ai->username_len),
                                                 std::string_view(ai->password, ai->password_len));
            do_send(o, (int)len);
            o->state = BSOCKSCLIENT_STATE_SENDING_PASSWORD;
            return;
        }
        case BSOCKSCLIENT_STATE_SENT_PASSWORD:
            BLog(BLOG_DEBUG, "received password reply");
            if (o->buffer[0] != socks5::kAuthVersion) {
                BLog(BLOG_NOTICE, "password reply has unknown version");
                report_error(o, BSOCKSCLIENT_EVENT_ERROR);
                return;
            }
            if (!socks5::UserPasswordAccepted(o->buffer)) {
                BLog(BLOG_NOTICE, "password reply is negative");
                report_error(o, BSOCKSCLIENT_EVENT_ERROR);
                return;
            }
            send_request(o);
            return;
        case BSOCKSCLIENT_STATE_SENT_REQUEST: {
            BLog(BLOG_DEBUG, "received reply header");
            // The header is read as version, reply code, a byte that is not checked, and the
            // address type at index 3.
            if (o->buffer[0] != socks5::kVersion) {
                BLog(BLOG_NOTICE, "wrong version");
                report_error(o, BSOCKSCLIENT_EVENT_ERROR);
                return;
            }
            if (o->buffer[1] != socks5::kReplySucceeded) {
                BLog(BLOG_NOTICE, "reply not successful");
                report_error(o, BSOCKSCLIENT_EVENT_ERROR);
                return;
            }
            // A reply with any address type other than IPv4 or IPv6 is rejected.
            if (o->buffer[3] != socks5::kAtypIPv4 && o->buffer[3] != socks5::kAtypIPv6) {
                BLog(BLOG_NOTICE, "reply has unknown address type");
                report_error(o, BSOCKSCLIENT_EVENT_ERROR);
                return;
            }
            // The rest of the address part, after its type byte.
            int rest = (int)socks5::AddressLength(o->buffer[3], 0) - 1;
            // The rest of the reply lands right after the type byte. It fits because kMaxControl
            // covers an IPv6 address, and it is never inspected.
            start_receive(o, o->buffer + socks5::kHeadLength + 1, rest);
            o->state = BSOCKSCLIENT_STATE_RECEIVED_REPLY_HEADER;
            return;
        }
        case BSOCKSCLIENT_STATE_RECEIVED_REPLY_HEADER:
            BLog(BLOG_DEBUG, "received reply rest");
            // The connection's async send and receive were freed along with the control I/O. They
            // are set up again for the user, who reaches them through the get functions.
            free(o->buffer);
            o->buffer = nullptr;
            free_control_io(o);
            BConnection_SendAsync_Init(&o->con);
            BConnection_RecvAsync_Init(&o->con);
            // The state becomes UP before the handler runs, so a Free called from the handler
            // takes the UP branch.
            o->state = BSOCKSCLIENT_STATE_UP;
            o->handler(o->user, BSOCKSCLIENT_EVENT_UP);
            return;
        default:
            return;
    }
}

static void recv_handler_done(void *user, int data_len)
{
    BSocksClient *o = (BSocksClient *)user;
    // For example, when 4 header bytes are awaited and 3 arrive, the next receive asks for 1 byte
    // at recv_dest + 3; on_received runs only when all 4 are in.
    o->control.recv_len += data_len;
    if (o->control.recv_len < o->control.recv_total) {
        StreamRecvInterface_Receiver_Recv(o->control.recv_if, o->control.recv_dest + o->control.recv_len,
                                          o->control.recv_total - o->control.recv_len);
        return;
    }
    on_received(o);
}

static void connector_handler(void *user, int is_error)
{
    BSocksClient *o = (BSocksClient *)user;
    if (is_error) {
        BLog(BLOG_ERROR, "connection failed");
        report_error(o, BSOCKSCLIENT_EVENT_ERROR);
        return;
    }
    if (!BConnection_Init(&o->con, &o->connector, o->reactor, o, connection_handler)) {
        BLog(BLOG_ERROR, "BConnection_Init failed");
        report_error(o, BSOCKSCLIENT_EVENT_ERROR);
        return;
    }
    BLog(BLOG_DEBUG, "connected");
    init_control_io(o);
    StreamRecvInterface_Receiver_Init(o->control.recv_if, recv_handler_done, o);
    PacketPassInterface_Sender_Init(o->control.send_if, send_handler_done, o);

    // The count must fit the hello's single count byte. On failure, everything is undone and the
    // state goes back to CONNECTING, so Free releases only the connector.
    if (o->num_auth_info < 1 || o->num_auth_info > 255) {
        BLog(BLOG_ERROR, "invalid number of authentication methods");
        free_control_io(o);
        BConnection_Free(&o->con);
        o->state = BSOCKSCLIENT_STATE_CONNECTING;
        report_error(o, BSOCKSCLIENT_EVENT_ERROR);
        return;
    }
    // The state is set before allocating, so if the allocation fails, Free still tears down the
    // control I/O and the connection.
    o->state = BSOCKSCLIENT_STATE_SENDING_HELLO;
    if (!reserve_buffer(o, 2 + o->num_auth_info))
        return;
    // The hello is made of the version, the count, and one method byte per entry.
    o->buffer[0] = socks5::kVersion;
    o->buffer[1] = (uint8_t)o->num_auth_info;
    for (size_t i = 0; i < o->num_auth_info; i++) {
        o->buffer[2 + i] = (uint8_t)o->auth_info[i].auth_method;
    }
    do_send(o, (int)(2 + o->num_auth_info));
}

// Init only starts connecting; the handshake runs from the handlers. It returns 0 only when the
// connector fails, and nothing needs freeing then.
int BSocksClient_Init(BSocksClient *o, const BSocksClient_auth_info *auth_info, size_t num_auth_info, BAddr server_addr,
                      BAddr dest_addr, BSocksClient_handler handler, void *user, BReactor *reactor)
{
    o->auth_info = auth_info;
    o->num_auth_info = num_auth_info;
    o->dest_addr = dest_addr;
    o->handler = handler;
    o->user = user;
    o->reactor = reactor;
    o->buffer = nullptr;
    o->state = BSOCKSCLIENT_STATE_CONNECTING;
    if (!BConnector_Init(&o->connector, server_addr, reactor, o, connector_handler)) {
        BLog(BLOG_ERROR, "BConnector_Init failed");
        return 0;
    }
    return 1;
}

void BSocksClient_Free(BSocksClient *o)
{
    // CONNECTING means no connection exists yet. UP leaves only the reinitialized async send and
    // receive. Every other state also holds the control I/O.
    if (o->state != BSOCKSCLIENT_STATE_CONNECTING) {
        if (o->state == BSOCKSCLIENT_STATE_UP) {
            BConnection_SendAsync_Free(&o->con);
            BConnection_RecvAsync_Free(&o->con);
        } else {
            free_control_io(o);
        }
        BConnection_Free(&o->con);
    }
    BConnector_Free(&o->connector);
    // The buffer is null after up, and free(nullptr) does nothing.
    free(o->buffer);
}

StreamPassInterface *BSocksClient_GetSendInterface(BSocksClient *o) { return BConnection_SendAsync_GetIf(&o->con); }

StreamRecvInterface *BSocksClient_GetRecvInterface(BSocksClient *o) { return BConnection_RecvAsync_GetIf(&o->con); }
