/*
 * Keeps a SOCKS connection to the udpgw server for a UdpGwClient and tries again after any
 * failure. try_connect starts a BSocksClient and sets have_socks. When that client reports up, the
 * UdpGwClient gets its send and receive interfaces and socks_up is set. A SOCKS error, a failed
 * attach or a server error from the UdpGwClient tears the SOCKS side down through free_socks and
 * arms the reconnect timer, whose handler calls try_connect again.
 */
#include "engine/udpgw/SocksUdpGwClient.h"

#include "engine/base/BLog.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_SocksUdpGwClient

static void try_connect(SocksUdpGwClient *o);

static void free_socks(SocksUdpGwClient *o)
{
    // socks_up is set only after ConnectServer succeeded, so the UdpGwClient is detached only in
    // that case.
    if (o->socks_up) {
        UdpGwClient_DisconnectServer(&o->udpgw_client);
    }
    BSocksClient_Free(&o->socks_client);
    o->have_socks = 0;
    o->socks_up = 0;
}

static void reconnect_timer_handler(void *user) { try_connect((SocksUdpGwClient *)user); }

static void socks_client_handler(void *user, int event)
{
    SocksUdpGwClient *o = (SocksUdpGwClient *)user;
    // Every event other than up is handled as an error.
    switch (event) {
        case BSOCKSCLIENT_EVENT_UP:
            BLog(BLOG_INFO, "SOCKS up");
            if (!UdpGwClient_ConnectServer(&o->udpgw_client, BSocksClient_GetSendInterface(&o->socks_client),
                                           BSocksClient_GetRecvInterface(&o->socks_client))) {
                BLog(BLOG_ERROR, "UdpGwClient_ConnectServer failed");
                // socks_up is still 0 here, so free_socks frees only the SOCKS client.
                free_socks(o);
                BReactor_SetTimer(o->reactor, &o->reconnect_timer);
                return;
            }
            o->socks_up = 1;
            return;
        default:
            BLog(BLOG_INFO, "SOCKS error");
            free_socks(o);
            BReactor_SetTimer(o->reactor, &o->reconnect_timer);
            return;
    }
}

static void udpgw_handler_servererror(void *user)
{
    SocksUdpGwClient *o = (SocksUdpGwClient *)user;
    BLog(BLOG_ERROR, "client reports server error");
    free_socks(o);
    BReactor_SetTimer(o->reactor, &o->reconnect_timer);
}

static void udpgw_handler_received(void *user, BAddr local_addr, BAddr remote_addr, const uint8_t *data, int data_len)
{
    SocksUdpGwClient *o = (SocksUdpGwClient *)user;
    o->handler_received(o->user, local_addr, remote_addr, data, data_len);
}

static void try_connect(SocksUdpGwClient *o)
{
    if (!BSocksClient_Init(&o->socks_client, o->auth_info, o->num_auth_info, o->socks_server_addr, o->remote_udpgw_addr,
                           socks_client_handler, o, o->reactor)) {
        BLog(BLOG_ERROR, "BSocksClient_Init failed");
        // A failed start is retried by the timer like any later failure. have_socks stays 0, so
        // Free does not free this client.
        BReactor_SetTimer(o->reactor, &o->reconnect_timer);
        return;
    }
    o->have_socks = 1;
    o->socks_up = 0;
}

int SocksUdpGwClient_Init(SocksUdpGwClient *o, int udp_mtu, int send_buffer_size, BAddr socks_server_addr,
                          const BSocksClient_auth_info *auth_info, size_t num_auth_info, BAddr remote_udpgw_addr,
                          BReactor *reactor, void *user, SocksUdpGwClient_handler_received handler_received)
{
    o->udp_mtu = udp_mtu;
    o->socks_server_addr = socks_server_addr;
    o->auth_info = auth_info;
    o->num_auth_info = num_auth_info;
    o->remote_udpgw_addr = remote_udpgw_addr;
    o->reactor = reactor;
    o->user = user;
    o->handler_received = handler_received;
    if (!UdpGwClient_Init(&o->udpgw_client, udp_mtu, send_buffer_size, reactor, o, udpgw_handler_servererror,
                          udpgw_handler_received)) {
        // Nothing else has been set up yet, so there is nothing to undo.
        return 0;
    }
    BTimer_Init(&o->reconnect_timer, SOCKSUDPGWCLIENT_RECONNECT_TIME, reconnect_timer_handler, o);
    o->have_socks = 0;
    o->socks_up = 0;
    // A failed first attempt only arms the timer, so Init still succeeds.
    try_connect(o);
    return 1;
}

void SocksUdpGwClient_Free(SocksUdpGwClient *o)
{
    if (o->have_socks) {
        free_socks(o);
    }
    // The timer is removed in every state, since a failure may have armed it.
    BReactor_RemoveTimer(o->reactor, &o->reconnect_timer);
    UdpGwClient_Free(&o->udpgw_client);
}

void SocksUdpGwClient_SubmitPacket(SocksUdpGwClient *o, BAddr local_addr, BAddr remote_addr, int is_dns,
                                   const uint8_t *data, int data_len)
{
    UdpGwClient_SubmitPacket(&o->udpgw_client, local_addr, remote_addr, is_dns, data, data_len);
}
