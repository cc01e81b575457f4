// SOCKS5 client: connects to a SOCKS5 server, offers its authentication
// methods, authenticates with user name and password when the server picks
// that method, asks for a CONNECT, and then hands the raw connection to its
// user as a byte stream. Events: error (1), up (2), closed by the server
// after up (3); after any of them the user frees the client. The handler is
// never called from within BSocksClient_Free. Engine thread only; the
// authentication entries must outlive the client.
#pragma once

#include <stddef.h>

#include "engine/flow/PacketStreamSender.h"
#include "engine/system/BAddr.h"
#include "engine/system/BConnection.h"
#include "engine/system/BReactor.h"

#define BSOCKSCLIENT_EVENT_ERROR 1
#define BSOCKSCLIENT_EVENT_UP 2
#define BSOCKSCLIENT_EVENT_ERROR_CLOSED 3

#define SOCKS_METHOD_NO_AUTHENTICATION_REQUIRED 0
#define SOCKS_METHOD_USERNAME_PASSWORD 2

#define BSOCKSCLIENT_STATE_CONNECTING 1
#define BSOCKSCLIENT_STATE_SENDING_HELLO 2
#define BSOCKSCLIENT_STATE_SENT_HELLO 3
#define BSOCKSCLIENT_STATE_SENDING_REQUEST 4
#define BSOCKSCLIENT_STATE_SENT_REQUEST 5
#define BSOCKSCLIENT_STATE_RECEIVED_REPLY_HEADER 6
#define BSOCKSCLIENT_STATE_UP 7
#define BSOCKSCLIENT_STATE_SENDING_PASSWORD 10
#define BSOCKSCLIENT_STATE_SENT_PASSWORD 11

typedef void (*BSocksClient_handler)(void *user, int event);

struct BSocksClient_auth_info {
    int auth_method;
    const char *username;
    size_t username_len;
    const char *password;
    size_t password_len;
};

static inline BSocksClient_auth_info BSocksClient_auth_none(void)
{
    BSocksClient_auth_info info = {SOCKS_METHOD_NO_AUTHENTICATION_REQUIRED, nullptr, 0, nullptr, 0};
    return info;
}

static inline BSocksClient_auth_info BSocksClient_auth_password(const char *username, size_t username_len,
                                                                const char *password, size_t password_len)
{
    BSocksClient_auth_info info = {SOCKS_METHOD_USERNAME_PASSWORD, username, username_len, password, password_len};
    return info;
}

struct BSocksClient {
    const BSocksClient_auth_info *auth_info;
    size_t num_auth_info;
    BAddr dest_addr;
    BSocksClient_handler handler;
    void *user;
    BReactor *reactor;
    int state;
    uint8_t *buffer;  // the control message being sent or received
    BConnector connector;
    BConnection con;
    struct {
        PacketPassInterface *send_if;
        PacketStreamSender send_sender;
        StreamRecvInterface *recv_if;
        uint8_t *recv_dest;
        int recv_len;
        int recv_total;
    } control;
};

int BSocksClient_Init(BSocksClient *o, const BSocksClient_auth_info *auth_info, size_t num_auth_info, BAddr server_addr,
                      BAddr dest_addr, BSocksClient_handler handler, void *user, BReactor *reactor);
void BSocksClient_Free(BSocksClient *o);
// Valid from the up event on.
StreamPassInterface *BSocksClient_GetSendInterface(BSocksClient *o);
StreamRecvInterface *BSocksClient_GetRecvInterface(BSocksClient *o);
