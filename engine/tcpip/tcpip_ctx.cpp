/*
 * Holds a process-wide default stack context and lets callers create, switch, reset and destroy
 * further ones, with the stack reading whichever is active through tcpip_current. Creation and
 * reset share init_values, which zeroes a context and sets its allocator and initial sequence
 * number. Reset makes the target current while it clears reassembly, IPv6 state and the four TCP
 * lists, then switches back.
 */
#include "engine/tcpip/tcpip_ctx.h"

#include <cstring>
#include <initializer_list>

namespace {

void init_values(tcpip_ctx *ctx)
{
    // Zeroing leaves every list pointer null and every counter at 0.
    std::memset(static_cast<void *>(ctx), 0, sizeof(*ctx));
    ctx->malloc_fn = std::malloc;
    ctx->iss = TCP_ISS_START;
}

// The lambda gives the default context its start values before any stack call, not just zeros.
tcpip_ctx default_ctx = [] {
    tcpip_ctx c;
    init_values(&c);
    return c;
}();

void free_pcb_list(tcp_pcb *pcb)
{
    while (pcb) {
        tcp_pcb *next = pcb->next;
        // Each pcb has three segment queues; a segment's pbuf is freed before the segment itself.
        for (tcp_seg **q : {&pcb->unsent, &pcb->unacked, &pcb->ooseq}) {
            while (*q) {
                tcp_seg *s = *q;
                *q = s->next;
                if (s->p)
                    pbuf_free(s->p);
                tcpip_free(s);
            }
        }
        if (pcb->refused_data)
            pbuf_free(pcb->refused_data);
        tcpip_free(pcb);
        pcb = next;
    }
}

}  // namespace

tcpip_ctx *tcpip_current = &default_ctx;

void tcpip_stack_init() { tcpip_current->netif_num = 0; }

tcpip_ctx *tcpip_ctx_create()
{
    auto *ctx = static_cast<tcpip_ctx *>(std::malloc(sizeof(tcpip_ctx)));
    if (ctx)
        init_values(ctx);
    return ctx;
}

void tcpip_ctx_destroy(tcpip_ctx *ctx)
{
    if (!ctx)
        return;
    tcpip_ctx_reset(ctx);
    // Falling back to the default keeps tcpip_current from pointing at freed memory.
    if (tcpip_current == ctx)
        tcpip_current = &default_ctx;
    // The default context is static, so it is only reset, never freed.
    if (ctx != &default_ctx)
        std::free(ctx);
}

void tcpip_ctx_reset(tcpip_ctx *ctx)
{
    // ip_reass_clear and ip6_state_clear take no context, so ctx must be current for them to clear
    // the right one.
    tcpip_ctx *prev = tcpip_ctx_use(ctx);
    ip_reass_clear();
    ip6_state_clear();
    free_pcb_list(ctx->tcp_listen_pcbs);
    free_pcb_list(ctx->tcp_bound_pcbs);
    free_pcb_list(ctx->tcp_active_pcbs);
    free_pcb_list(ctx->tcp_tw_pcbs);
    if (ctx->inseg.p)
        pbuf_free(ctx->inseg.p);
    if (ctx->recv_data)
        pbuf_free(ctx->recv_data);
    // The allocator survives a reset, so a test allocator stays installed.
    auto *keep_malloc = ctx->malloc_fn;
    init_values(ctx);
    ctx->malloc_fn = keep_malloc;
    tcpip_ctx_use(prev == ctx ? ctx : prev);
}

tcpip_ctx *tcpip_ctx_use(tcpip_ctx *ctx)
{
    tcpip_ctx *prev = tcpip_current;
    // Passing null selects the default context.
    tcpip_current = ctx ? ctx : &default_ctx;
    return prev;
}
