// TCP control blocks, segments and the operations the engine calls.
//
// Every connection is a tcp_pcb on one of the context's four lists. The
// engine creates an interface-bound listener, receives accepted pcbs through
// its accept callback and drives them with tcp_write/tcp_output/tcp_recved/
// tcp_close/tcp_abort. Callbacks run on the engine thread inside stack calls
// and may close or abort pcbs; E_ABORTED from a callback means the pcb is gone.
// After err() has run the pcb must not be touched. Engine thread only.
#pragma once
#include <cstdint>

#include "engine/tcpip/ip_addr.h"
#include "engine/tcpip/netif.h"
#include "engine/tcpip/pbuf.h"
#include "engine/tcpip/tcpip_err.h"

enum tcp_state : int32_t {
    CLOSED = 0,
    LISTEN = 1,
    SYN_SENT = 2,
    SYN_RCVD = 3,
    ESTABLISHED = 4,
    FIN_WAIT_1 = 5,
    FIN_WAIT_2 = 6,
    CLOSE_WAIT = 7,
    CLOSING = 8,
    LAST_ACK = 9,
    TIME_WAIT = 10,
};

// Constants of the stack.
constexpr uint16_t TCP_MSS = 1460;
constexpr uint16_t TCP_SND_BUF = 16384;
constexpr uint16_t TCP_SND_QUEUELEN = 44;
constexpr uint16_t TCP_WND = 5840;
constexpr uint16_t TCP_OVERSIZE = 1460;
constexpr uint8_t TCP_TTL = 255;
constexpr uint16_t TCP_DEFAULT_MSS = 536;
constexpr uint8_t TCP_PRIO_NORMAL = 64;
constexpr uint8_t TCP_PRIO_MAX = 127;
constexpr int TCP_MAXRTX = 12;
constexpr int TCP_SYNMAXRTX = 6;
constexpr uint32_t TCP_MSL_TICKS = 240;      // 2 * MSL (120 s) in slow ticks
constexpr uint32_t TCP_SYN_RCVD_TICKS = 40;  // 20 s
constexpr uint32_t TCP_FIN_WAIT_TICKS = 40;  // 20 s
constexpr uint32_t TCP_ISS_START = 6510;

// Segment flags.
constexpr uint8_t TCP_FIN = 0x01;
constexpr uint8_t TCP_SYN = 0x02;
constexpr uint8_t TCP_RST = 0x04;
constexpr uint8_t TCP_PSH = 0x08;
constexpr uint8_t TCP_ACK = 0x10;
constexpr uint8_t TCP_URG = 0x20;

// pcb flags.
constexpr uint8_t TF_DELAYED_ACK = 0x01;
constexpr uint8_t TF_IMMEDIATE_ACK = 0x02;
constexpr uint8_t TF_FAST_RECOVERY = 0x04;
constexpr uint8_t TF_RXCLOSED = 0x10;
constexpr uint8_t TF_FIN_QUEUED = 0x20;
constexpr uint8_t TF_NO_DELAY = 0x40;
constexpr uint8_t TF_WRITE_MEMERR = 0x80;

constexpr uint8_t SOF_ACCEPTCONN = 0x02;
constexpr uint8_t SOF_REUSEADDR = 0x04;
constexpr uint8_t SOF_KEEPALIVE = 0x08;
constexpr uint8_t SOF_LINGER = 0x80;
constexpr uint8_t SOF_INHERITED = SOF_REUSEADDR | SOF_KEEPALIVE | SOF_LINGER;

// TCP header as on the wire. Received headers have ports, sequence and
// acknowledgement numbers and window converted to host order in place.
struct tcp_hdr {
    uint16_t src;
    uint16_t dest;
    uint32_t seqno;
    uint32_t ackno;
    uint16_t hdrlen_flags;  // data offset (4 bits), reserved, flags (network order)
    uint16_t wnd;
    uint16_t chksum;
    uint16_t urgp;
};

constexpr uint8_t TF_SEG_OPTS_MSS = 0x01;

struct tcp_seg {
    tcp_seg *next;
    pbuf *p;          // header and data
    uint16_t len;     // data bytes, without SYN/FIN
    uint8_t flags;    // TF_SEG_OPTS_MSS
    tcp_hdr *tcphdr;  // inside p
};

struct tcp_pcb;
typedef err_t (*tcp_accept_fn)(void *arg, tcp_pcb *newpcb, err_t err);
typedef err_t (*tcp_recv_fn)(void *arg, tcp_pcb *tpcb, pbuf *p, err_t err);
typedef err_t (*tcp_sent_fn)(void *arg, tcp_pcb *tpcb, uint16_t len);
typedef err_t (*tcp_connected_fn)(void *arg, tcp_pcb *tpcb, err_t err);
typedef err_t (*tcp_poll_fn)(void *arg, tcp_pcb *tpcb);
typedef void (*tcp_err_fn)(void *arg, err_t err);

// One connection (or listener). Times count ticks of the slow timer
// (TCP_SLOW_INTERVAL_MS, 500 ms) unless a field says otherwise; sequence
// numbers compare modulo 2^32 (TCP_SEQ_*); windows and sizes are bytes.
struct tcp_pcb {
    uint8_t is_ipv6;
    ip_addr local_addr;
    ip_addr remote_addr;
    uint8_t sock_options;  // SOF_* bits
    uint8_t tos;
    uint8_t ttl;
    tcp_pcb *next;
    void *cb_arg;
    tcp_accept_fn accept;
    tcp_state state;
    uint8_t priority;      // the lowest is aborted first when pcbs run out
    uint32_t netif_bound;  // 1: bound to the interface named in netif_name
    uint16_t local_port;
    char netif_name[3];
    // ---- a listener ends here (plus any_version) ----
    uint8_t any_version;
    uint16_t remote_port;
    uint8_t flags;            // TF_* bits
    uint8_t poll_ticks;       // slow ticks since the poll callback last ran
    uint8_t poll_interval;    // the poll callback runs every this many slow ticks
    uint8_t last_timer_pass;  // the timer pass that last handled this pcb (see tcp_slowtmr)
    uint32_t last_activity;   // tick count of the last segment received
    uint32_t rcv_nxt;
    uint16_t rcv_wnd;       // receive space the application has not taken yet
    uint16_t rcv_ann_wnd;   // window announced in the last segment sent
    uint32_t rcv_ann_edge;  // right edge of that window (rcv_nxt + rcv_ann_wnd when sent)
    int16_t rexmit_ticks;   // ticks the oldest unacknowledged segment has waited; -1: none waits
    uint16_t mss;           // the peer's maximum segment size, data bytes
    uint32_t rtt_start;     // tick count when the timed segment went out; 0: none is timed
    uint32_t rtt_seq;       // sequence number of the timed segment
    int16_t srtt;           // smoothed round-trip time in ticks, scaled by 8
    int16_t rttvar;         // its mean deviation in ticks, scaled by 4
    int16_t rto;            // retransmission time-out in ticks
    uint8_t rexmit_count;   // retransmissions of the oldest segment; indexes the back-off table
    uint8_t dup_acks;       // duplicate acknowledgements in a row (3 start a fast retransmit)
    uint32_t snd_una;
    uint16_t cwnd;  // congestion window
    uint16_t ssthresh;
    uint32_t snd_nxt;
    uint32_t snd_wl1, snd_wl2;  // sequence and acknowledgement number of the last window update
    uint32_t snd_next_queued;   // sequence number the next byte handed to tcp_write gets
    uint16_t snd_wnd;           // the peer's window
    uint16_t snd_wnd_max;       // the largest window the peer has offered
    uint16_t acked_bytes;       // bytes the segment in hand acknowledged, reported to `sent`
    uint16_t snd_space;         // bytes tcp_write may still queue
    uint16_t snd_queuelen;      // segments queued (unsent and unacked)
    uint16_t unsent_oversize;   // room left in the last unsent segment's buffer
    tcp_seg *unsent;
    tcp_seg *unacked;
    tcp_seg *ooseq;      // segments received out of order, by sequence number
    pbuf *refused_data;  // data the application refused, offered again later
    tcp_sent_fn sent;
    tcp_recv_fn recv;
    tcp_connected_fn connected;
    tcp_poll_fn poll;
    tcp_err_fn err;
    uint32_t keepalive_idle;   // milliseconds of silence before the first keep-alive probe
    uint8_t persist_ticks;     // ticks since the last zero-window probe
    uint8_t persist_step;      // position in the probe back-off table; 0: not probing
    uint8_t keepalive_probes;  // probes sent without an answer
};

// Sequence numbers compare modulo 2^32.
inline bool TCP_SEQ_LT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) < 0; }
inline bool TCP_SEQ_LEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) <= 0; }
inline bool TCP_SEQ_GT(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) > 0; }
inline bool TCP_SEQ_GEQ(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b) >= 0; }
inline bool TCP_SEQ_BETWEEN(uint32_t a, uint32_t lo, uint32_t hi) { return TCP_SEQ_GEQ(a, lo) && TCP_SEQ_LEQ(a, hi); }

// Connection operations.
tcp_pcb *tcp_new();
tcp_pcb *tcp_new_ip6();
tcp_pcb *tcp_alloc(uint8_t prio);
err_t tcp_bind_to_netif(tcp_pcb *pcb, const char ifname[3]);
// Active open (the engine never makes one; tests and benchmarks pair two
// stacks with it). The local address is the routing interface's; a local
// port 0 takes the next free one from 49152 on.
err_t tcp_connect(tcp_pcb *pcb, const ip_addr *ipaddr, uint16_t port, tcp_connected_fn connected);
tcp_pcb *tcp_listen(tcp_pcb *pcb);
void tcp_arg(tcp_pcb *pcb, void *arg);
void tcp_recv(tcp_pcb *pcb, tcp_recv_fn recv);
void tcp_sent(tcp_pcb *pcb, tcp_sent_fn sent);
void tcp_err(tcp_pcb *pcb, tcp_err_fn err);
void tcp_accept(tcp_pcb *lpcb, tcp_accept_fn accept);
void tcp_recved(tcp_pcb *pcb, uint16_t len);
err_t tcp_close(tcp_pcb *pcb);
void tcp_abort(tcp_pcb *pcb);
void tcp_abandon(tcp_pcb *pcb, int reset);
err_t tcp_write(tcp_pcb *pcb, const void *data, uint16_t len);
// Bytes one tcp_write can queue now: no more than the send space, and no
// more segments than the queue has entries left. With a small MSS the
// entries run out long before the space does.
uint16_t tcp_write_budget(const tcp_pcb *pcb);
err_t tcp_output(tcp_pcb *pcb);

// Timers: the engine calls tcp_fasttmr every 250 ms and tcp_slowtmr every 500 ms.
void tcp_fasttmr();
void tcp_slowtmr();

// Input from the IP layers (takes ownership of p, positioned at the TCP header).
void tcp_input(pbuf *p, netif *inp);

err_t tcp_default_recv(void *arg, tcp_pcb *pcb, pbuf *p, err_t err);
