// Feeds IP packets to a freshly reset stack. The input is a sequence of
// records: one control byte (low bits: 0 feed as IPv4/IPv6 by version,
// 1 also run the fast timer, 2 also run the slow timer), a 16-bit length,
// then that many packet bytes. The interface has an IPv4 and an IPv6
// address and takes TCP for any destination, like the engine's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include <arpa/inet.h>

#include "engine/tcpip/ip4.h"
#include "engine/tcpip/ip6.h"
#include "engine/tcpip/tcp.h"
#include "engine/tcpip/tcpip_ctx.h"

namespace {

tcpip_ctx* ctx;
netif nif;

err_t discard4(netif*, pbuf*, const ip4_addr*) { return E_OK; }
err_t discard6(netif*, pbuf*, const ip_addr*) { return E_OK; }
err_t init(netif* n) {
    n->name[0] = 'h';
    n->name[1] = 'o';
    n->output = discard4;
    n->output_ip6 = discard6;
    return E_OK;
}
err_t input(pbuf* p, netif* inp) {
    uint8_t v = p->len ? static_cast<uint8_t*>(p->payload)[0] >> 4 : 0;
    if (v == 4) return ip_input(p, inp);
    if (v == 6) return ip6_input(p, inp);
    pbuf_free(p);
    return E_OK;
}

// Echoes what arrives, so that output paths run too.
err_t on_recv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
    if (!p) return tcp_close(pcb) == E_OK ? E_OK : (tcp_abort(pcb), E_ABORTED);
    uint8_t buf[256];
    uint16_t n = pbuf_copy_partial(p, buf, sizeof(buf), 0);
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    tcp_write(pcb, buf, n);
    return E_OK;
}
err_t on_accept(void*, tcp_pcb* pcb, err_t) {
    tcp_recv(pcb, on_recv);
    return E_OK;
}

void setup() {
    if (!ctx) ctx = tcpip_ctx_create();
    tcpip_ctx_use(ctx);
    tcpip_ctx_reset(ctx);
    ip4_addr a{htonl(0x0a000001)}, m{htonl(0xffffff00)}, g{0};
    std::memset(&nif, 0, sizeof(nif));
    netif_add(&nif, &a, &m, &g, init, input);
    netif_set_up(&nif);
    nif.flags |= NETIF_ANY_DEST_TCP;
    netif_set_default(&nif);
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    std::memcpy(nif.ip6_addr[0].addr, v6, 16);
    nif.ip6_addr_state[0] = IP6_ADDR_PREFERRED;
    for (tcp_pcb* (*mk)() : {tcp_new, tcp_new_ip6}) {
        tcp_pcb* pcb = mk();
        tcp_bind_to_netif(pcb, "ho0");
        tcp_pcb* l = tcp_listen(pcb);
        l->accept = on_accept;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    setup();
    while (size >= 3) {
        uint8_t ctl = data[0];
        size_t len = static_cast<size_t>(data[1] | (data[2] << 8));
        data += 3;
        size -= 3;
        if (len > size) len = size;
        pbuf* p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<uint16_t>(len), PBUF_POOL);
        if (p) {
            pbuf_take(p, data, static_cast<uint16_t>(len));
            nif.input(p, &nif);
        }
        if (ctl & 1) tcp_fasttmr();
        if (ctl & 2) tcp_slowtmr();
        data += len;
        size -= len;
    }
    return 0;
}
