// TCP flow bridging: one client record per connection the stack accepted,
// joining its control block to a SOCKS5 CONNECT for the same destination.
// Bytes move both ways with flow control on each side; either side's end
// still delivers what the other side had buffered. Engine thread only.
#include <arpa/inet.h>
#include <stdlib.h>
#include <string.h>

#include "engine/base/BLog.h"
#include "engine/base/EngineCounts.h"
#include "engine/tun2socks/Tun2SocksEngine.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_tun2socks

// Sized to TCP_WND because the receive window is reopened with tcp_recved only as SOCKS takes
// bytes out of buf, so buf is where application-to-SOCKS data waits until then.
#define CLIENT_BUF_SIZE TCP_WND
#define CLIENT_SOCKS_RECV_BUF_SIZE 8192

namespace {

// A record stays allocated until both client_closed and socks_closed are set; each side's close
// path checks the other flag, and only the side that closes last calls client_dealloc.
struct tcp_client {
    int *dead;         // set to 1 when the record is freed
    int *dead_client;  // set to 1 when the stack side ends
    LinkedList1Node list_node;
    BAddr local_addr;   // the destination the application asked for
    BAddr remote_addr;  // the application's own address
    tcp_pcb *pcb;
    // Set once the pcb has been closed or aborted, or the stack reported it gone; after that the
    // pcb must not be used and no tcp_* call is made on it.
    int client_closed;
    uint8_t buf[CLIENT_BUF_SIZE];
    // The SOCKS sender is always handed buf from offset 0, so the done handler moves the unsent
    // rest to the front.
    int buf_used;
    char *socks_username;
    BSocksClient socks_client;
    // Set on BSOCKSCLIENT_EVENT_UP; until then socks_send_if and socks_recv_if are unset, and
    // application bytes only pile up in buf.
    int socks_up;
    int socks_closed;
    StreamPassInterface *socks_send_if;
    StreamRecvInterface *socks_recv_if;
    uint8_t socks_recv_buf[CLIENT_SOCKS_RECV_BUF_SIZE];
    int socks_recv_buf_used;  // -1: no SOCKS data held
    // Offset in socks_recv_buf of the first byte not yet passed to tcp_write.
    int socks_recv_buf_sent;
    int socks_recv_waiting;
    // Bytes passed to the stack but not yet acknowledged through client_sent_func; once SOCKS has
    // closed, the stack side is kept open until this reaches zero.
    int socks_recv_tcp_pending;
};

void client_free_client(tcp_client *client);
void client_abort_client(tcp_client *client);
void client_free_socks(tcp_client *client);

void client_log_prefix(void *arg)
{
    tcp_client *client = (tcp_client *)arg;
    char local_str[BADDR_MAX_PRINT_LEN], remote_str[BADDR_MAX_PRINT_LEN];
    BAddr_Print(&client->local_addr, local_str);
    BAddr_Print(&client->remote_addr, remote_str);
    BLog_Append("Total Clients: %05d Local addr: %s, Remote addr: %s: ", g_t2s.num_clients, local_str, remote_str);
}

#define client_log(client, level, ...) \
    BLog_LogViaFunc(client_log_prefix, (client), BLOG_CURRENT_CHANNEL, (level), __VA_ARGS__)

// Runs pending jobs up to sync_mark on behalf of a stack callback. Those jobs
// may end the stack side (or free the record); the callback must then return
// E_ABORTED and not touch the client again. Returns 1 when that happened.
int synchronize_guarded(tcp_client *client, BPending *sync_mark)
{
    int local_dead = 0;
    int *saved = client->dead_client;
    // Any end of the stack side during the jobs now marks local_dead; the outer pointer is put
    // back only if the client survived, because otherwise the record may already be freed.
    client->dead_client = &local_dead;
    BReactor_Synchronize(&g_t2s.ss, sync_mark);
    BPending_Free(sync_mark);
    if (!local_dead) {
        client->dead_client = saved;
        return 0;
    }
    // When guards are nested, the death is passed outward so that an enclosing synchronize_guarded
    // also returns 1.
    if (saved) {
        *saved = 1;
    }
    return 1;
}

// Detaches the stack's callbacks so that the stack cannot call into a record that is being
// released.
void client_remove_callbacks(tcp_client *client)
{
    tcp_err(client->pcb, nullptr);
    tcp_recv(client->pcb, nullptr);
    tcp_sent(client->pcb, nullptr);
}

void client_dealloc(tcp_client *client)
{
    LinkedList1_Remove(&g_t2s.tcp_clients, &client->list_node);
    g_t2s.num_clients--;
    if (client->dead) {
        *client->dead = 1;
    }
    free(client->socks_username);
    free(client);
}

// Common path after the stack side ends. There are three outcomes: with application bytes still
// queued and SOCKS open, SOCKS is kept until the send done handler drains buf; with nothing
// queued, SOCKS is freed now; with SOCKS already closed, the record is freed.
void client_handle_freed_client(tcp_client *client)
{
    if (client->dead_client) {
        *client->dead_client = 1;
    }
    client->client_closed = 1;
    if (client->buf_used > 0 && !client->socks_closed) {
        client_log(client, BLOG_INFO, "[%s] waiting untill buffered data is sent to SOCKS", __func__);
    } else if (!client->socks_closed) {
        client_free_socks(client);
    } else {
        client_dealloc(client);
    }
}

void client_free_client(tcp_client *client)
{
    client_remove_callbacks(client);
    // If tcp_close reports anything other than E_OK, the pcb is aborted instead, so it is released
    // either way.
    err_t err = tcp_close(client->pcb);
    if (err != E_OK) {
        client_log(client, BLOG_ERROR, "[%s] tcp_close failed (%d)", __func__, err);
        tcp_abort(client->pcb);
    }
    client_handle_freed_client(client);
}

void client_abort_client(tcp_client *client)
{
    client_remove_callbacks(client);
    tcp_abort(client->pcb);
    client_handle_freed_client(client);
}

void client_free_socks(tcp_client *client)
{
    // Once SOCKS is gone, further application data has nowhere to go, so the stack's receive
    // callback is removed.
    if (client->socks_up && !client->client_closed) {
        tcp_recv(client->pcb, nullptr);
    }
    BSocksClient_Free(&client->socks_client);
    client->socks_closed = 1;
    // SOCKS bytes still held, or written but not acknowledged, keep the stack side open;
    // client_sent_func finishes the close when the pending count reaches zero.
    if (client->socks_up && !client->client_closed &&
        (client->socks_recv_buf_used >= 0 || client->socks_recv_tcp_pending > 0)) {
        client_log(client, BLOG_INFO, "[%s] waiting until buffered data is sent to client", __func__);
    } else if (!client->client_closed) {
        client_free_client(client);
    } else {
        client_dealloc(client);
    }
}

// Queues held SOCKS bytes into the stack as far as its send buffer allows.
// Returns -1 when the client was aborted.
int client_socks_recv_send_out(tcp_client *client)
{
    while (client->socks_recv_buf_sent < client->socks_recv_buf_used) {
        int to_write = client->socks_recv_buf_used - client->socks_recv_buf_sent;
        // What fits now; the rest goes as acknowledgements free the queue.
        int budget = tcp_write_budget(client->pcb);
        if (to_write > budget) {
            to_write = budget;
        }
        // A budget of 0 means nothing fits now; the rest waits for the next acknowledgement.
        if (to_write == 0) {
            break;
        }
        err_t err = tcp_write(client->pcb, client->socks_recv_buf + client->socks_recv_buf_sent, (uint16_t)to_write);
        // E_NOMEM is treated as temporary, and the write is retried from client_sent_func.
        if (err == E_NOMEM) {
            break;
        }
        if (err != E_OK) {
            client_log(client, BLOG_INFO, "[%s] tcp_write failed (%d)", __func__, err);
            client_abort_client(client);
            return -1;
        }
        client->socks_recv_buf_sent += to_write;
        client->socks_recv_tcp_pending += to_write;
    }
    // Flushes whatever was queued, even if this call wrote nothing new.
    err_t err = tcp_output(client->pcb);
    if (err != E_OK) {
        client_log(client, BLOG_INFO, "[%s] tcp_output failed (%d)", __func__, err);
        client_abort_client(client);
        return -1;
    }
    // Everything was handed over, so -1 frees the buffer for the next SOCKS receive.
    if (client->socks_recv_buf_sent >= client->socks_recv_buf_used) {
        client->socks_recv_buf_used = -1;
        return 0;
    }
    // Unacknowledged bytes remain, so a later acknowledgement will resume the write. For example,
    // with 8192 held and a budget of 3000, sent and pending both become 3000 and the loop stops.
    if (client->socks_recv_tcp_pending > 0) {
        client->socks_recv_waiting = 1;
        return 0;
    }
    // Nothing fits and nothing is awaiting acknowledgement, so no callback would ever resume the
    // write; the connection is aborted.
    client_log(client, BLOG_ERROR, "[%s] can't queue data, but all data was confirmed !?!", __func__);
    client_abort_client(client);
    return -1;
}

void client_socks_recv_initiate(tcp_client *client)
{
    StreamRecvInterface_Receiver_Recv(client->socks_recv_if, client->socks_recv_buf, CLIENT_SOCKS_RECV_BUF_SIZE);
}

// SOCKS has accepted data_len bytes from the front of buf. For example, with buf_used 5000 and
// data_len 3000, the last 2000 bytes move to the front, the window grows by 3000, and the 2000
// bytes are sent.
void client_socks_send_handler_done(void *user, int data_len)
{
    tcp_client *client = (tcp_client *)user;
    memmove(client->buf, client->buf + data_len, (size_t)(client->buf_used - data_len));
    client->buf_used -= data_len;
    if (!client->client_closed) {
        tcp_recved(client->pcb, (uint16_t)data_len);
    }
    if (client->buf_used > 0) {
        StreamPassInterface_Sender_Send(client->socks_send_if, client->buf, client->buf_used);
    } else if (client->client_closed) {
        client_log(client, BLOG_INFO, "[%s] removing after client went down", __func__);
        client_free_socks(client);
    }
}

void client_socks_recv_handler_done(void *user, int data_len)
{
    tcp_client *client = (tcp_client *)user;
    // With the stack side gone, SOCKS data is dropped and no new receive is started, which ends
    // the SOCKS-to-application direction.
    if (client->client_closed) {
        return;
    }
    client->socks_recv_buf_used = data_len;
    client->socks_recv_buf_sent = 0;
    client->socks_recv_waiting = 0;
    if (client_socks_recv_send_out(client) < 0) {
        return;
    }
    // A new receive starts only if all of the data went out at once; otherwise client_sent_func
    // carries on the write.
    if (client->socks_recv_buf_used == -1) {
        client_socks_recv_initiate(client);
    }
}

err_t client_sent_func(void *arg, tcp_pcb *, uint16_t len)
{
    tcp_client *client = (tcp_client *)arg;
    // The stack acknowledged len bytes.
    client->socks_recv_tcp_pending -= len;
    if (client->socks_recv_buf_used > 0) {
        client->socks_recv_waiting = 0;
        if (client_socks_recv_send_out(client) < 0) {
            return E_ABORTED;
        }
        // The receive may queue jobs whose handlers end the client, so they are run here under a
        // guard before returning to the stack.
        if (client->socks_recv_buf_used == -1 && !client->socks_closed) {
            BPending sync_mark;
            BPending_Init(&sync_mark, BReactor_PendingGroup(&g_t2s.ss), nullptr, nullptr);
            BPending_Set(&sync_mark);
            client_socks_recv_initiate(client);
            if (synchronize_guarded(client, &sync_mark)) {
                return E_ABORTED;
            }
        }
        return E_OK;
    }
    // SOCKS ended earlier and this acknowledgement cleared the last pending bytes. The close
    // waited for in client_free_socks happens now, and E_ABORTED is returned because the pcb is
    // closed.
    if (client->socks_closed && client->socks_recv_tcp_pending == 0) {
        client_log(client, BLOG_INFO, "[%s] removing after SOCKS went down", __func__);
        client_free_client(client);
        return E_ABORTED;
    }
    return E_OK;
}

void client_socks_handler(void *user, int event)
{
    tcp_client *client = (tcp_client *)user;
    switch (event) {
        case BSOCKSCLIENT_EVENT_ERROR:
            client_log(client, BLOG_INFO, "[%s] SOCKS error", __func__);
            if (!client->socks_up) {
                // Only failures that happen before the connection came up are counted.
                engine_count(g_engine_counts.socks_failed);
            }
            client_free_socks(client);
            break;
        case BSOCKSCLIENT_EVENT_ERROR_CLOSED:
            client_log(client, BLOG_INFO, "[%s] SOCKS closed", __func__);
            client_free_socks(client);
            break;
        case BSOCKSCLIENT_EVENT_UP:
            client_log(client, BLOG_INFO, "[%s] SOCKS up", __func__);
            client->socks_send_if = BSocksClient_GetSendInterface(&client->socks_client);
            StreamPassInterface_Sender_Init(client->socks_send_if, client_socks_send_handler_done, client);
            client->socks_recv_if = BSocksClient_GetRecvInterface(&client->socks_client);
            StreamRecvInterface_Receiver_Init(client->socks_recv_if, client_socks_recv_handler_done, client);
            // The SOCKS-side receive state is initialised here and not at accept; none of it is
            // read before socks_up is set.
            client->socks_recv_buf_used = -1;
            client->socks_recv_tcp_pending = 0;
            if (!client->client_closed) {
                tcp_sent(client->pcb, client_sent_func);
            }
            client->socks_up = 1;
            // Sends the application bytes that arrived during the SOCKS handshake.
            if (client->buf_used > 0) {
                StreamPassInterface_Sender_Send(client->socks_send_if, client->buf, client->buf_used);
            }
            if (!client->client_closed) {
                client_socks_recv_initiate(client);
            }
            break;
        default:
            break;
    }
}

// The stack has already freed the pcb, so there is no close, no abort and no callback removal; the
// code goes straight to the shared path.
void client_err_func(void *arg, err_t err)
{
    tcp_client *client = (tcp_client *)arg;
    client_log(client, BLOG_INFO, "[%s] client error (%d)", __func__, err);
    client_handle_freed_client(client);
}

err_t client_recv_func(void *arg, tcp_pcb *, pbuf *p, err_t)
{
    tcp_client *client = (tcp_client *)arg;
    // A null pbuf means the application closed its sending side.
    if (!p) {
        client_log(client, BLOG_INFO, "[%s] client closed", __func__);
        client_free_client(client);
        return E_ABORTED;
    }
    // The data is refused before any copy, and the pbuf is not freed here.
    if (p->tot_len > CLIENT_BUF_SIZE - client->buf_used) {
        client_log(client, BLOG_ERROR, "[%s] no buffer for data !?!", __func__);
        return E_NOMEM;
    }
    pbuf_copy_partial(p, client->buf + client->buf_used, p->tot_len, 0);
    int was_empty = client->buf_used == 0;
    client->buf_used += p->tot_len;
    pbuf_free(p);
    // A send is started only when buf was empty; otherwise one is already in flight, and the done
    // handler resends the remainder. For example, 1460 bytes start a send, and a second 1460 is
    // simply appended to make 2920.
    if (was_empty && client->socks_up) {
        BPending sync_mark;
        BPending_Init(&sync_mark, BReactor_PendingGroup(&g_t2s.ss), nullptr, nullptr);
        BPending_Set(&sync_mark);
        StreamPassInterface_Sender_Send(client->socks_send_if, client->buf, client->buf_used);
        if (synchronize_guarded(client, &sync_mark)) {
            return E_ABORTED;
        }
    }
    return E_OK;
}

// The port is converted to network order; IPv6 copies the whole address, and IPv4 takes the
// four-byte form.
void baddr_from_pcb(BAddr *out, const tcp_pcb *pcb, const ip_addr &addr, uint16_t port_host_order)
{
    if (pcb->is_ipv6) {
        BAddr_InitIPv6(out, addr.addr, htons(port_host_order));
    } else {
        BAddr_InitIPv4(out, ip_addr_get4(addr), htons(port_host_order));
    }
}

}  // namespace

err_t listener_accept_func(void *, tcp_pcb *newpcb, err_t)
{
    tcp_client *client = (tcp_client *)malloc(sizeof(tcp_client));
    if (!client) {
        BLog(BLOG_ERROR, "[%s] listener accept: malloc failed", __func__);
        engine_count(g_engine_counts.accept_refused);
        return E_NOMEM;
    }
    // The fields read by the failure path and by client_dealloc are set before anything can fail.
    client->dead = nullptr;
    client->dead_client = nullptr;
    client->socks_username = nullptr;

    // The mark is queued before BSocksClient_Init, so the jobs that the init queues run at the
    // synchronize below, before the stack sees the result.
    BPending sync_mark;
    BPending_Init(&sync_mark, BReactor_PendingGroup(&g_t2s.ss), nullptr, nullptr);
    BPending_Set(&sync_mark);

    baddr_from_pcb(&client->local_addr, newpcb, newpcb->local_addr, newpcb->local_port);
    baddr_from_pcb(&client->remote_addr, newpcb, newpcb->remote_addr, newpcb->remote_port);

    // The SOCKS CONNECT target is local_addr, the destination the application dialled. On failure
    // the connection is refused with E_NOMEM.
    if (!BSocksClient_Init(&client->socks_client, g_t2s.socks_auth_info, g_t2s.socks_num_auth_info,
                           g_t2s.socks_server_addr, client->local_addr, client_socks_handler, client, &g_t2s.ss)) {
        BLog(BLOG_ERROR, "[%s] listener accept: BSocksClient_Init failed", __func__);
        engine_count(g_engine_counts.accept_refused);
        BPending_Free(&sync_mark);
        free(client);
        return E_NOMEM;
    }

    LinkedList1_Append(&g_t2s.tcp_clients, &client->list_node);
    client->pcb = newpcb;
    client->client_closed = 0;
    g_t2s.num_clients++;
    tcp_arg(newpcb, client);
    tcp_err(newpcb, client_err_func);
    tcp_recv(newpcb, client_recv_func);
    client->buf_used = 0;
    client->socks_up = 0;
    client->socks_closed = 0;

    client_log(client, BLOG_INFO, "[%s] accepted", __func__);
    engine_count(g_engine_counts.accepted);

    // The jobs run here may already report a SOCKS error and end this client.
    if (synchronize_guarded(client, &sync_mark)) {
        return E_ABORTED;
    }
    return E_OK;
}

void client_abort_first(void)
{
    // Used only while tcp_clients is not empty. Neither side waits for buffered data: the
    // application side is reset and the SOCKS client is freed at once.
    tcp_client *client = UPPER_OBJECT(LinkedList1_GetFirst(&g_t2s.tcp_clients), tcp_client, list_node);
    if (!client->client_closed) {
        client_remove_callbacks(client);
        tcp_abort(client->pcb);
        if (client->dead_client) {
            *client->dead_client = 1;
        }
        client->client_closed = 1;
    }
    if (!client->socks_closed) {
        BSocksClient_Free(&client->socks_client);
        client->socks_closed = 1;
    }
    client_dealloc(client);
}
