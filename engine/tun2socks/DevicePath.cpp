// The engine's device packet path: packets read from the TUN device go to
// the udpgw client (UDP over IPv4) or into the stack; the stack's output and
// the udpgw replies are written back to the device. Engine thread only.
#include <arpa/inet.h>
#include <string.h>

#include "engine/base/BLog.h"
#include "engine/base/EngineCounts.h"
#include "engine/tcpip/ip4.h"
#include "engine/tun2socks/Ipv4UdpHeaders.h"
#include "engine/tun2socks/Tun2SocksEngine.h"

#define BLOG_CURRENT_CHANNEL BLOG_CHANNEL_tun2socks

namespace {

int process_device_udp_packet(uint8_t *data, int data_len)
{
    if (!g_t2s.options.udpgw_remote_server_addr) {
        return 0;
    }
    int version = data_len > 0 ? (data[0] >> 4) : 0;
    if (version != 4) {
        // The engine has no IPv6 address, so IPv6 is never taken here.
        return 0;
    }
    ipv4_udp_datagram dgram;
    if (!ipv4_udp_parse(data, data_len, &dgram)) {
        return 0;
    }
    BAddr local_addr, remote_addr;
    BAddr_InitIPv4(&local_addr, dgram.src_ip, dgram.src_port);
    BAddr_InitIPv4(&remote_addr, dgram.dst_ip, dgram.dst_port);
    if (BLog_WouldLog(BLOG_CURRENT_CHANNEL, BLOG_INFO)) {
        char local_str[BADDR_MAX_PRINT_LEN], remote_str[BADDR_MAX_PRINT_LEN];
        BAddr_Print(&local_addr, local_str);
        BAddr_Print(&remote_addr, remote_str);
        BLog(BLOG_INFO, "[%s] UDP: from device %d bytes,local addr: %s, remote addr: %s", __func__, dgram.data_len,
             local_str, remote_str);
    }
    int is_dns =
        g_t2s.options.udpgw_transparent_dns && dgram.dst_ip == g_t2s.netif_ipaddr.ipv4 && dgram.dst_port == htons(53);
    if (dgram.data_len > g_t2s.udp_mtu) {
        BLog(BLOG_ERROR, "[%s] packet is too large, cannot send to udpgw", __func__);
        return 0;
    }
    SocksUdpGwClient_SubmitPacket(&g_t2s.udpgw_client, local_addr, remote_addr, is_dns, dgram.data, dgram.data_len);
    return 1;
}

// Writes one packet and then runs the jobs the write set, up to a mark set
// before it; jobs that were pending before the write stay pending.
void device_send_synchronized(uint8_t *data, int len)
{
    BPending sync_mark;
    BPending_Init(&sync_mark, BReactor_PendingGroup(&g_t2s.ss), nullptr, nullptr);
    BPending_Set(&sync_mark);
    BTap_Send(&g_t2s.device, data, len);
    BReactor_Synchronize(&g_t2s.ss, &sync_mark);
    BPending_Free(&sync_mark);
}

err_t common_netif_output(pbuf *p)
{
    BLog(BLOG_DEBUG, "[%s] device write: send packet", __func__);
    if (g_t2s.quitting) {
        return E_OK;
    }
    int mtu = BTap_GetMTU(&g_t2s.device);
    if (!p->next) {
        if (p->len > mtu) {
            BLog(BLOG_WARNING, "[%s] netif func output: no space left", __func__);
            return E_OK;
        }
        device_send_synchronized((uint8_t *)p->payload, p->len);
        return E_OK;
    }
    int len = 0;
    for (pbuf *piece = p; piece; piece = piece->next) {
        if (piece->len > mtu - len) {
            BLog(BLOG_WARNING, "[%s] netif func output: no space left", __func__);
            return E_OK;
        }
        memcpy(g_t2s.device_write_buf + len, piece->payload, piece->len);
        len += piece->len;
    }
    device_send_synchronized(g_t2s.device_write_buf, len);
    return E_OK;
}

err_t netif_output_func(netif *, pbuf *p, const ip4_addr *) { return common_netif_output(p); }

err_t netif_output_ip6_func(netif *, pbuf *p, const ip_addr *) { return common_netif_output(p); }

}  // namespace

void device_read_handler_send(void *, uint8_t *data, int data_len)
{
    BLog(BLOG_DEBUG, "[%s] device: received packet", __func__);
    // Done first: the job that starts the next read is then the oldest, and
    // every job set below (the newest run first) finishes before the read
    // buffer is reused.
    PacketPassInterface_Done(&g_t2s.device_read_interface);
    if (process_device_udp_packet(data, data_len)) {
        return;
    }
    if (data_len >= 65536) {
        BLog(BLOG_WARNING, "[%s] device read: packet too large", __func__);
        engine_count(g_engine_counts.device_dropped);
        return;
    }
    if (!g_t2s.have_netif) {
        return;
    }
    pbuf *p = pbuf_alloc(PBUF_LAYER_RAW, (uint16_t)data_len, PBUF_POOL);
    if (!p) {
        BLog(BLOG_WARNING, "[%s] device read: pbuf_alloc failed", __func__);
        engine_count(g_engine_counts.device_dropped);
        return;
    }
    pbuf_take(p, data, (uint16_t)data_len);
    if (BTap_ChecksumVouched(&g_t2s.device)) {
        p->flags |= PBUF_FLAG_CSUM_VOUCHED;
    }
    // The input function owns the buffer on every path, so a failure is only
    // logged: freeing it here as well would free it twice.
    if (g_t2s.the_netif.input(p, &g_t2s.the_netif) != E_OK) {
        BLog(BLOG_WARNING, "[%s] device read: input failed", __func__);
    }
}

err_t netif_init_func(netif *nif)
{
    nif->name[0] = 'h';
    nif->name[1] = 'o';
    nif->output = netif_output_func;
    nif->output_ip6 = netif_output_ip6_func;
    return E_OK;
}

err_t netif_input_func(pbuf *p, netif *inp)
{
    uint8_t version = p->len > 0 ? (((uint8_t *)p->payload)[0] >> 4) : 0;
    if (version == 4) {
        return ip_input(p, inp);
    }
    // No IPv6 address: every IPv6 packet (and anything else) is dropped.
    pbuf_free(p);
    return E_OK;
}

void udpgw_client_handler_received(void *, BAddr local_addr, BAddr remote_addr, const uint8_t *data, int data_len)
{
    char local_str[BADDR_MAX_PRINT_LEN], remote_str[BADDR_MAX_PRINT_LEN];
    BAddr_Print(&local_addr, local_str);
    BAddr_Print(&remote_addr, remote_str);
    if (remote_addr.type == BADDR_TYPE_IPV4) {
        BLog(BLOG_INFO, "[%s] UDP: from udpgw %d bytes,local addr: %s, remote addr: %s", __func__, data_len, local_str,
             remote_str);
        if (data_len > 65507 || data_len > BTap_GetMTU(&g_t2s.device) - IPV4_UDP_HEADERS_LEN ||
            local_addr.type != BADDR_TYPE_IPV4) {
            BLog(BLOG_ERROR, "[%s] UDP: packet is too large", __func__);
            return;
        }
        int len = ipv4_udp_build(g_t2s.device_write_buf, &remote_addr, &local_addr, data, data_len);
        BTap_Send(&g_t2s.device, g_t2s.device_write_buf, len);
        return;
    }
    BLog(BLOG_INFO, "[%s] UDP/IPv6: from udpgw %d bytes,local addr: %s, remote addr: %s", __func__, data_len, local_str,
         remote_str);
    BLog(BLOG_ERROR, "[%s] got IPv6 packet from udpgw but IPv6 is disabled", __func__);
}
