// larkmoor-stack-echo: runs the user-space TCP/IP stack on a TUN device with
// an echo application on top. Every TCP connection that reaches the device,
// whatever its destination, gets its bytes back; pings to the stack's own
// address are answered. Test tool for the namespace scripts.
//
// Usage: larkmoor-stack-echo --alias NAME --tun-addr A --tun-net N --tun-mask M --netif-ip IP
//        [--impair LOSS_PCT,REORDER_PCT,DELAY_MS] [--impair-inbound-only]
// The device is looked up by its alias (connection name) as the engine does.
// --impair applies loss, reordering and delay in both directions inside the
// tool, for kernels that lack netem; --impair-inbound-only limits it to the
// device-to-stack direction, as netem on the device does.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include "platform/desktop/RootProgramOpening.h"
#include "platform/text/TerminalText.h"

#include <arpa/inet.h>

#include "PathImpairment.h"
#include "StackEchoUsage.h"
#include "engine/base/BLog.h"
#include "engine/system/BReactor.h"
#include "engine/system/BTime.h"
#include "engine/tcpip/ip4.h"
#include "engine/tcpip/tcp.h"
#include "engine/tcpip/tcpip_ctx.h"
#include "engine/tuntap/BTap.h"
#include "tools/common/ArgumentAnswers.h"

namespace {

// Per-connection state, attached to the pcb as its callback argument. It is created in echo_accept
// and deleted only through echo_free, on close, abort or error.
struct Echo {
    tcp_pcb* pcb;
    std::vector<uint8_t> pending;  // received, not yet queued back
    // Set when the peer's FIN arrives as a null pbuf. The close waits until every pending byte has
    // been queued back.
    bool fin = false;
};

BReactor reactor;
BTap tap;
// One-shot reactor timer. It is set again on each firing, giving a 250 ms period for the stack's
// TCP timers.
BTimer tcp_timer;
// Counts firings. Even values before the increment run the slow timer, once every 500 ms. Every
// eighth firing, which is every 2 s, runs the debug dump.
unsigned timer_count = 0;
netif the_netif;
// Both buffers are sized to the device MTU in main. Each device read lands in read_buf, and each
// outgoing pbuf chain is flattened into write_buf.
std::vector<uint8_t> read_buf;
std::vector<uint8_t> write_buf;
// Created only with --impair; while it is null, packets go straight through in both directions.
PathImpairment* impairment = nullptr;
// Cleared by --impair-inbound-only, which leaves only device-to-stack packets impaired.
bool impair_outbound = true;
FILE* trace = nullptr;  // LARKMOOR_STACK_TRACE=<file>: one line per TCP packet

// Logs only IPv4 TCP packets of at least 40 bytes. The payload length is the total minus the IP
// header (IHL×4) and the TCP data offset×4. For example, a 60-byte packet with a 20-byte IP header
// and a 32-byte TCP header logs len 8.
void trace_packet(const char* dir, const uint8_t* d, int len) {
    if (!trace || len < 40 || (d[0] >> 4) != 4 || d[9] != 6) return;
    int hl = (d[0] & 15) * 4;
    const uint8_t* t = d + hl;
    unsigned seq = (unsigned)t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7];
    unsigned ack = (unsigned)t[8] << 24 | t[9] << 16 | t[10] << 8 | t[11];
    int doff = (t[12] >> 4) * 4;
    std::fprintf(trace, "%lld %s flags %02x seq %u ack %u wnd %u len %d\n", (long long)btime_gettime(), dir,
                 t[13], seq, ack, (t[14] << 8) | t[15], len - hl - doff);
    (void)0;
}

// Copies the packet into a fresh pool pbuf and hands it to the netif's input, input_netif. When no
// pbuf can be allocated, the packet is dropped silently. vouched comes from BTap_ChecksumVouched
// and sets the pbuf's vouched-checksum flag.
void feed_stack(const uint8_t* data, int len, bool vouched) {
    trace_packet("in ", data, len);
    pbuf* p = pbuf_alloc(PBUF_LAYER_RAW, static_cast<uint16_t>(len), PBUF_POOL);
    if (!p) return;
    pbuf_take(p, data, static_cast<uint16_t>(len));
    if (vouched) p->flags |= PBUF_FLAG_CSUM_VOUCHED;
    the_netif.input(p, &the_netif);
}
// Every packet bound for the device passes here, directly or after the impairment delay, so the
// out trace shows what actually reaches the device.
void write_device(const uint8_t* data, int len) {
    trace_packet("out", data, len);
    BTap_Send(&tap, const_cast<uint8_t*>(data), len);
}
// These Deliver objects live for the whole run, because PathImpairment keeps a pointer to one for
// each held packet until it is delivered.
const PathImpairment::Deliver to_stack = [](const uint8_t* d, int n) { feed_stack(d, n, false); };
const PathImpairment::Deliver to_stack_vouched = [](const uint8_t* d, int n) { feed_stack(d, n, true); };
const PathImpairment::Deliver to_device = write_device;

// Any device error ends the reactor loop with status 1, which main returns as the exit status.
void tap_error(void*) {
    platform::PrintTerminalLine(stderr, "device error");
    BReactor_Quit(&reactor, 1);
}

// One output serves both IP versions. A packet longer than write_buf, the MTU, is dropped but
// reported as sent. Flattening is needed because a pbuf may be a chain, and PathImpairment copies
// the bytes if it holds them.
err_t netif_output(netif*, pbuf* p, const void*) {
    if (p->tot_len > write_buf.size()) return E_OK;
    pbuf_copy_partial(p, write_buf.data(), p->tot_len, 0);
    if (impairment && impair_outbound) {
        impairment->Pass(write_buf.data(), p->tot_len, &to_device);
    } else {
        write_device(write_buf.data(), p->tot_len);
    }
    return E_OK;
}
err_t output4(netif* n, pbuf* p, const ip4_addr* a) { return netif_output(n, p, a); }
err_t output6(netif* n, pbuf* p, const ip_addr* a) { return netif_output(n, p, a); }

// Names the interface "ho". The listener in main binds to "ho0" by name.
err_t init_netif(netif* n) {
    n->name[0] = 'h';
    n->name[1] = 'o';
    n->output = output4;
    n->output_ip6 = output6;
    return E_OK;
}

// Only IPv4 reaches the IP layer. Any other version, and an empty pbuf, is freed and dropped while
// success is still returned.
err_t input_netif(pbuf* p, netif* inp) {
    uint8_t v = p->len ? static_cast<uint8_t*>(p->payload)[0] >> 4 : 0;
    if (v == 4) return ip_input(p, inp);
    pbuf_free(p);
    return E_OK;
}

// Runs when a device read completes into read_buf. The packet is copied, either by feed_stack into
// a pbuf or by PathImpairment when held, before the next read is posted into the same buffer.
void device_read_done(void*, int len) {
    trace_packet("dev", read_buf.data(), len);
    if (impairment) {
        impairment->Pass(read_buf.data(), len, BTap_ChecksumVouched(&tap) ? &to_stack_vouched : &to_stack);
    } else {
        feed_stack(read_buf.data(), len, BTap_ChecksumVouched(&tap));
    }
    PacketRecvInterface_Receiver_Recv(BTap_GetOutput(&tap), read_buf.data());
}

// With LARKMOOR_STACK_DEBUG set, every 2 s: one line per connection.
void dump_pcbs() {
    platform::PrintTerminalLine(stderr, "device read %s, receive state %d",
                                tap.output_packet ? "outstanding" : "idle", tap.output.state);
    // Segment counts come from walking each queue's linked list.
    for (tcp_pcb* p = tcpip_state().tcp_active_pcbs; p; p = p->next) {
        int unacked = 0, unsent = 0, ooseq = 0;
        for (tcp_seg* s = p->unacked; s; s = s->next) unacked++;
        for (tcp_seg* s = p->unsent; s; s = s->next) unsent++;
        for (tcp_seg* s = p->ooseq; s; s = s->next) ooseq++;
        platform::PrintTerminalLine(
            stderr,
            "pcb port %u state %d una %u nxt %u unacked %d unsent %d ooseq %d rcv_nxt %u rcv_wnd %u ann %u "
            "snd_wnd %u cwnd %u rto %d rexmit %d/%d persist %u space %u qlen %u flags %x refused %d",
            p->remote_port, p->state, p->snd_una, p->snd_nxt, unacked, unsent, ooseq, p->rcv_nxt, p->rcv_wnd,
            p->rcv_ann_wnd, p->snd_wnd, p->cwnd, p->rto, p->rexmit_ticks, p->rexmit_count, p->persist_step,
            p->snd_space, p->snd_queuelen, p->flags, p->refused_data != nullptr);
    }
}

void timer_handler(void*) {
    BReactor_SetTimer(&reactor, &tcp_timer);
    tcp_fasttmr();
    if (timer_count++ % 2 == 0) tcp_slowtmr();
    // The environment is read only once, on the first firing.
    static const bool debug = std::getenv("LARKMOOR_STACK_DEBUG") != nullptr;
    if (debug && timer_count % 8 == 0) dump_pcbs();
}

// Detaches the argument and every callback from a live pcb before deleting the state, so the stack
// cannot call back with a freed Echo. With pcb null, as set in echo_err, only the state is
// deleted.
void echo_free(Echo* e) {
    if (e->pcb) {
        tcp_arg(e->pcb, nullptr);
        tcp_recv(e->pcb, nullptr);
        tcp_sent(e->pcb, nullptr);
        tcp_err(e->pcb, nullptr);
    }
    delete e;
}

// Queues as much of the pending bytes as the send buffer takes; the receive
// window reopens only by what went back, which keeps memory bounded.
// Returns E_ABORTED when the pcb is gone, else E_OK (also after a close,
// which leaves the pcb to the stack).
err_t echo_flush(Echo* e) {
    size_t off = 0;
    while (off < e->pending.size()) {
        // Each write is bounded by the free send space. For example, with 5000 bytes pending and
        // 2920 bytes of space, 2920 go now; the loop then finds 0 space and leaves 2080 bytes for
        // echo_sent.
        uint16_t n = static_cast<uint16_t>(std::min<size_t>(e->pending.size() - off, e->pcb->snd_space));
        if (n == 0) break;
        err_t err = tcp_write(e->pcb, e->pending.data() + off, n);
        // Out of memory is not fatal: the remaining bytes stay pending for the next sent callback.
        if (err == E_NOMEM) break;
        if (err != E_OK) {
            tcp_pcb* pcb = e->pcb;
            // Callbacks are detached before tcp_abort, so its error callback cannot run on the
            // deleted Echo.
            echo_free(e);
            tcp_abort(pcb);
            return E_ABORTED;
        }
        off += n;
    }
    if (off) {
        e->pending.erase(e->pending.begin(), e->pending.begin() + static_cast<long>(off));
        // Only echoed bytes reopen the receive window. A peer that never reads its echoes
        // therefore fills the window and stalls, instead of growing pending.
        tcp_recved(e->pcb, static_cast<uint16_t>(off));
    }
    // Sends what was queued now, instead of waiting for a timer.
    tcp_output(e->pcb);
    // The close happens only once every echo is queued. If tcp_close fails, the connection is
    // aborted and the caller is told the pcb is gone.
    if (e->fin && e->pending.empty()) {
        tcp_pcb* pcb = e->pcb;
        echo_free(e);
        if (tcp_close(pcb) != E_OK) {
            tcp_abort(pcb);
            return E_ABORTED;
        }
    }
    return E_OK;
}

// Data is appended to pending without opening the window. echo_flush decides how much goes back,
// reopens the window by that amount, and its result tells the stack whether the pcb still exists.
err_t echo_recv(void* arg, tcp_pcb*, pbuf* p, err_t) {
    auto* e = static_cast<Echo*>(arg);
    if (!p) {
        e->fin = true;
    } else {
        size_t old = e->pending.size();
        e->pending.resize(old + p->tot_len);
        pbuf_copy_partial(p, e->pending.data() + old, p->tot_len, 0);
        pbuf_free(p);
    }
    return echo_flush(e);
}

// Acknowledged data frees send space, which lets more pending bytes out or completes a deferred
// close.
err_t echo_sent(void* arg, tcp_pcb*, uint16_t) {
    auto* e = static_cast<Echo*>(arg);
    if (!e->pending.empty() || e->fin) return echo_flush(e);
    return E_OK;
}

// The stack reports that the connection has ended. pcb is cleared first, so echo_free only deletes
// the state.
void echo_err(void* arg, err_t err) {
    auto* e = static_cast<Echo*>(arg);
    platform::PrintTerminalLine(stderr, "connection ended (%d)", err);
    e->pcb = nullptr;
    echo_free(e);
}

// Each accepted connection gets its own Echo. Returning E_OK accepts the connection.
err_t echo_accept(void*, tcp_pcb* pcb, err_t) {
    auto* e = new Echo{pcb, {}, false};
    tcp_arg(pcb, e);
    tcp_recv(pcb, echo_recv);
    tcp_sent(pcb, echo_sent);
    tcp_err(pcb, echo_err);
    return E_OK;
}

// Passed to AsksForHelp so that it can tell flag values from flags.
constexpr const char* kValued[] = {"--alias",    "--tun-addr", "--tun-net",
                                   "--tun-mask", "--netif-ip", "--impair"};

bool takes_value(std::string_view flag) { return IsOneOf(flag, kValued); }

// Returns the value after the first occurrence of name. A name given as the last argument has no
// value and counts as absent. Unknown arguments are not rejected.
const char* arg_value(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; i++) {
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    }
    return nullptr;
}

}  // namespace

LARKMOOR_ROOT_ENVIRONMENT_BEFORE_LIBRARIES

int main(int argc, char** argv) {
    // Run as root by the tests: the same opening as every program of root's.
    platform::OpenRootProgram(platform::DisplayUse::kNone);
    if (AsksForHelp(argc, argv, takes_value)) return PrintHelp(kStackEchoSynopsis, kStackEchoDetails);
    const char* alias = arg_value(argc, argv, "--alias");
    const char* tun_addr = arg_value(argc, argv, "--tun-addr");
    const char* tun_net = arg_value(argc, argv, "--tun-net");
    const char* tun_mask = arg_value(argc, argv, "--tun-mask");
    const char* netif_ip = arg_value(argc, argv, "--netif-ip");
    if (!alias || !tun_addr || !tun_net || !tun_mask || !netif_ip)
        return UsageError("larkmoor-stack-echo",
                          "--alias, --tun-addr, --tun-net, --tun-mask and --netif-ip are needed",
                          kStackEchoSynopsis);
    // gw stays all zero. tun_addr and tun_net go only into the device spec and are not parsed
    // here.
    ip4_addr addr{}, mask{}, gw{};
    if (inet_pton(AF_INET, netif_ip, &addr.addr) != 1 || inet_pton(AF_INET, tun_mask, &mask.addr) != 1) {
        platform::PrintTerminalLine(stderr, "bad address");
        return 2;
    }
    double loss = 0, reorder = 0;
    int delay = 0;
    const char* impair = arg_value(argc, argv, "--impair");
    // All three fields are required. For example, "5,10,40" drops 5% of packets, sends 10% of the
    // rest at once and holds the others for 40 ms.
    if (impair && std::sscanf(impair, "%lf,%lf,%d", &loss, &reorder, &delay) != 3) {
        platform::PrintTerminalLine(stderr, "bad --impair");
        return 2;
    }
    if (const char* t = std::getenv("LARKMOOR_STACK_TRACE")) {
        trace = std::fopen(t, "w");
        if (trace) setvbuf(trace, nullptr, _IOLBF, 0);
    }
    // Scanned separately because arg_value finds only flags that take a value.
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--impair-inbound-only") == 0) impair_outbound = false;
    }
    BLog_Init();
    tcpip_stack_init();
    BTime_Init();
    if (!BReactor_Init(&reactor)) {
        platform::PrintTerminalLine(stderr, "BReactor_Init failed");
        return 1;
    }
    // Joins the alias and the three device addresses with colons after "tap0901:"; BTap_Init looks
    // the device up from this spec.
    std::string devspec = std::string("tap0901:") + alias + ":" + tun_addr + ":" + tun_net + ":" + tun_mask;
    if (!BTap_Init(&tap, &reactor, devspec.c_str(), tap_error, nullptr, 1)) {
        platform::PrintTerminalLine(stderr, "BTap_Init failed");
        return 1;
    }
    // Outgoing packets longer than this MTU are dropped in netif_output.
    int mtu = BTap_GetMTU(&tap);
    read_buf.resize(static_cast<size_t>(mtu));
    write_buf.resize(static_cast<size_t>(mtu));

    netif_add(&the_netif, &addr, &mask, &gw, init_netif, input_netif);
    netif_set_up(&the_netif);
    // Lets the stack take TCP segments for any destination, so connections to any address reach
    // the echo listener.
    the_netif.flags |= NETIF_ANY_DEST_TCP;
    netif_set_default(&the_netif);
    tcp_pcb* l = tcp_new();
    // tcp_listen returns a new pcb, which replaces l; a null result counts as failure.
    if (!l || tcp_bind_to_netif(l, "ho0") != E_OK || !(l = tcp_listen(l))) {
        platform::PrintTerminalLine(stderr, "listener setup failed");
        return 1;
    }
    l->accept = echo_accept;

    // Sets up the receiver and posts the first read; each later read is posted by
    // device_read_done.
    PacketRecvInterface_Receiver_Init(BTap_GetOutput(&tap), device_read_done, nullptr);
    PacketRecvInterface_Receiver_Recv(BTap_GetOutput(&tap), read_buf.data());
    // Created before the loop because its timer needs the reactor. It is deleted after the loop
    // and before the reactor is freed, since its destructor removes that timer.
    if (impair) impairment = new PathImpairment(&reactor, loss, reorder, delay);
    BTimer_Init(&tcp_timer, 250, timer_handler, nullptr);
    BReactor_SetTimer(&reactor, &tcp_timer);
    platform::PrintTerminalLine(stderr, "ready");
    // Runs until tap_error quits the loop with 1; that code becomes the exit status.
    int rc = BReactor_Exec(&reactor);
    BReactor_RemoveTimer(&reactor, &tcp_timer);
    delete impairment;
    BTap_Free(&tap);
    BReactor_Free(&reactor);
    return rc;
}
