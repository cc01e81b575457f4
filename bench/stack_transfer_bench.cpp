// A fixed in-process transfer between two stack instances: A connects to B
// through a packet queue in each direction and sends 1 MiB, which B's
// application consumes. Measures the stack's per-byte cost (segmenting,
// checksums, input processing, acknowledgements) without any device.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <initializer_list>
#include <vector>

#include <arpa/inet.h>

#include "engine/tcpip/ip4.h"
#include "engine/tcpip/tcp.h"
#include "engine/tcpip/tcpip_ctx.h"

namespace {

constexpr size_t kTransferBytes = 1 << 20;

struct Side {
    tcpip_ctx* ctx;
    netif nif;
    std::deque<std::vector<uint8_t>> inbox;  // packets waiting to enter this side
    Side* peer;
};

Side a_side, b_side;
size_t received;
tcp_pcb* client;
bool connected;

err_t output(netif* n, pbuf* p, const ip4_addr*) {
    Side* self = static_cast<Side*>(n->state);
    std::vector<uint8_t> pkt(p->tot_len);
    pbuf_copy_partial(p, pkt.data(), p->tot_len, 0);
    self->peer->inbox.push_back(std::move(pkt));
    return E_OK;
}
err_t init(netif* n) {
    n->name[0] = 'h';
    n->name[1] = 'o';
    n->output = output;
    return E_OK;
}

err_t b_recv(void*, tcp_pcb* pcb, pbuf* p, err_t) {
    if (!p) return E_OK;
    received += p->tot_len;
    tcp_recved(pcb, p->tot_len);
    pbuf_free(p);
    return E_OK;
}
err_t b_accept(void*, tcp_pcb* pcb, err_t) {
    tcp_recv(pcb, b_recv);
    return E_OK;
}
err_t a_connected(void*, tcp_pcb*, err_t) {
    connected = true;
    return E_OK;
}

void setup_side(Side& s, const char* addr, Side* peer) {
    s.ctx = tcpip_ctx_create();
    s.peer = peer;
    tcpip_ctx_use(s.ctx);
    ip4_addr a{}, m{}, g{};
    inet_pton(AF_INET, addr, &a.addr);
    inet_pton(AF_INET, "255.255.255.0", &m.addr);
    netif_add(&s.nif, &a, &m, &g, init, ip_input);
    s.nif.state = &s;
    netif_set_up(&s.nif);
    s.nif.flags |= NETIF_ANY_DEST_TCP;
    netif_set_default(&s.nif);
}

// Delivers queued packets until both directions are quiet; the fast timer
// releases a delayed ACK when nothing else moves.
bool pump() {
    bool moved = false;
    for (Side* s : {&b_side, &a_side}) {
        tcpip_ctx_use(s->ctx);
        while (!s->inbox.empty()) {
            std::vector<uint8_t> pkt = std::move(s->inbox.front());
            s->inbox.pop_front();
            pbuf* p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<uint16_t>(pkt.size()), PBUF_POOL);
            pbuf_take(p, pkt.data(), static_cast<uint16_t>(pkt.size()));
            s->nif.input(p, &s->nif);
            moved = true;
        }
    }
    return moved;
}

void tick_both() {
    for (Side* s : {&a_side, &b_side}) {
        tcpip_ctx_use(s->ctx);
        tcp_fasttmr();
    }
}

}  // namespace

// Kept out of line so that a profiler can count exactly one transfer.
__attribute__((noinline)) void stack_transfer_once(const std::vector<uint8_t>& data) {
    setup_side(a_side, "10.1.0.1", &b_side);
    setup_side(b_side, "10.1.0.2", &a_side);
    tcpip_ctx_use(b_side.ctx);
    tcp_pcb* l = tcp_new();
    tcp_bind_to_netif(l, "ho0");
    l = tcp_listen(l);
    l->accept = b_accept;

    tcpip_ctx_use(a_side.ctx);
    received = 0;
    connected = false;
    client = tcp_new();
    ip_addr dst{};
    ip_addr_set4(dst, b_side.nif.ipaddr.addr);
    tcp_connect(client, &dst, 80, a_connected);
    while (!connected) {
        if (!pump()) tick_both();
    }
    size_t sent = 0;
    while (received < data.size()) {
        tcpip_ctx_use(a_side.ctx);
        while (sent < data.size()) {
            uint16_t n = static_cast<uint16_t>(std::min<size_t>(client->snd_space, data.size() - sent));
            if (n == 0 || tcp_write(client, data.data() + sent, n) != E_OK) break;
            sent += n;
        }
        tcp_output(client);
        if (!pump()) tick_both();
    }
    tcpip_ctx_destroy(a_side.ctx);
    tcpip_ctx_destroy(b_side.ctx);
    a_side.inbox.clear();
    b_side.inbox.clear();
}

static void BM_StackTransfer(benchmark::State& state) {
    std::vector<uint8_t> data(kTransferBytes);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 131);
    for (auto _ : state) stack_transfer_once(data);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransferBytes));
}
// A fixed count keeps the work identical under a profiler.
BENCHMARK(BM_StackTransfer)->Iterations(4)->Unit(benchmark::kMillisecond);
