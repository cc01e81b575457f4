// Handshake, options, RST rules, closing and TIME_WAIT, driven as packet
// scripts against the stack with a ticked clock.
#include "StackHarness.h"
#include "engine/base/EngineCounts.h"

namespace stacktest {
namespace {

using Conn = StackTest;

TEST_F(Conn, SynToAnyAddressIsAnsweredFromThatAddressAndAcceptedOnTheFinalAck) {
    server_ip_ = ip4("203.0.113.5");
    server_port_ = 443;
    TcpSpec syn = seg(TCP_SYN, 0);
    syn.options = {2, 4, 0x05, 0xb4};
    feed_tcp(syn);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    const Out& sa = out[0];
    EXPECT_TRUE(sa.checksums_ok);
    EXPECT_EQ(sa.flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(sa.src, server_ip_);
    EXPECT_EQ(sa.dst, client_ip_);
    EXPECT_EQ(sa.sport, 443);
    EXPECT_EQ(sa.ack, client_iss_ + 1);
    EXPECT_EQ(sa.wnd, TCP_WND);
    EXPECT_EQ(sa.ttl, 255);
    EXPECT_EQ(sa.options, (Bytes{2, 4, 0x05, 0xb4}));  // MSS 1460
    // The listener took 6510 at tick 0; the connection adds the tick count (0).
    EXPECT_EQ(sa.seq, TCP_ISS_START);
    EXPECT_TRUE(accepted_.empty());

    server_iss_ = sa.seq;
    feed_tcp(seg(TCP_ACK, 1, 1));
    ASSERT_EQ(accepted_.size(), 1u);
    tcp_pcb* pcb = accepted_[0]->pcb;
    EXPECT_EQ(pcb->state, ESTABLISHED);
    EXPECT_EQ(ip_addr_get4(pcb->local_addr), server_ip_);
    EXPECT_EQ(pcb->local_port, 443);
    EXPECT_EQ(pcb->mss, 1460);
    EXPECT_EQ(pcb->cwnd, 2 * 1460);
    EXPECT_TRUE(take_out().empty());
}

TEST_F(Conn, LaterConnectionsAddTheTickCountToTheInitialSequenceNumber) {
    slow_ticks(5);
    TcpSpec syn = seg(TCP_SYN, 0);
    feed_tcp(syn);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, TCP_ISS_START + 5);
    client_port_++;
    slow_ticks(2);
    feed_tcp(seg(TCP_SYN, 0));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, TCP_ISS_START + 5 + 7);
}

TEST_F(Conn, MssOptionSetsTheSendMss) {
    struct Case {
        Bytes options;
        uint16_t mss;
    } cases[] = {
        {{}, 536},
        {{2, 4, 0, 0}, 1460},
        {{2, 4, 0x23, 0x28}, 1460},  // 9000
        {{2, 4, 0x03, 0xe8}, 1000},
        {{1, 1, 2, 4, 0x02, 0x00}, 512},
        {{2, 3, 0x02, 0x00}, 536},        // wrong length ends parsing
        {{8, 0, 2, 4, 0x02, 0x00}, 536},  // length byte 0 ends parsing
        {{3, 3, 7, 2, 4, 0x01, 0x00}, 256},
    };
    for (const Case& c : cases) {
        TcpSpec syn = seg(TCP_SYN, 0);
        syn.options = c.options;
        feed_tcp(syn);
        take_out();
        ASSERT_NE(ctx_->tcp_active_pcbs, nullptr);
        EXPECT_EQ(ctx_->tcp_active_pcbs->mss, c.mss) << "options of size " << c.options.size();
        client_port_++;
    }
}

TEST_F(Conn, SegmentsForNoConnection) {
    // An ACK with no connection is answered with RST+ACK from its destination.
    TcpSpec ack = seg(TCP_ACK, 5, 0);
    ack.ack = 777;
    feed_tcp(ack);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].seq, 777u);
    EXPECT_EQ(out[0].ack, client_iss_ + 5);
    EXPECT_EQ(out[0].wnd, TCP_WND);
    EXPECT_EQ(out[0].ttl, 255);
    EXPECT_EQ(out[0].src, server_ip_);
    // An RST is never answered.
    feed_tcp(seg(TCP_RST | TCP_ACK, 5, 0));
    EXPECT_TRUE(take_out().empty());
}

TEST_F(Conn, BadHeadersAreDroppedWithoutReadingPastThem) {
    struct Case {
        const char* name;
        int data_offset;
        size_t cut;  // bytes removed from the end of the IP packet (total length kept consistent)
    } cases[] = {
        {"data offset below 5", 4, 0},
        {"data offset 0", 0, 0},
        {"data offset past the segment", 15, 0},
        {"segment shorter than a header", 5, 8},
    };
    for (const Case& c : cases) {
        TcpSpec syn = seg(TCP_SYN, 0);
        syn.data_offset = c.data_offset;
        Bytes seg_bytes = build_tcp4(syn);
        Bytes body(seg_bytes.begin() + 20, seg_bytes.end() - static_cast<long>(c.cut));
        feed(build_ip4(client_ip_, server_ip_, 6, body));
        EXPECT_TRUE(take_out().empty()) << c.name;
        EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr) << c.name;
    }
    // A bad checksum too.
    Bytes pkt = build_tcp4(seg(TCP_SYN, 0));
    pkt[pkt.size() - 1] ^= 0x55;
    pkt[36] ^= 0x01;
    feed(pkt);
    EXPECT_TRUE(take_out().empty());
}

TEST_F(Conn, SynRcvdWithoutFinalAck) {
    feed_tcp(seg(TCP_SYN, 0));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    server_iss_ = out[0].seq;
    // The SYN again: the SYN-ACK goes out again.
    feed_tcp(seg(TCP_SYN, 0));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(out[0].seq, server_iss_);
    // An ACK for something we never sent gets RST.
    feed_tcp(seg(TCP_ACK, 1, 50));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].seq, server_iss_ + 50);
    // Removed at the 41st slow tick after the last segment, silently.
    tcp_pcb* pcb = ctx_->tcp_active_pcbs;
    ASSERT_NE(pcb, nullptr);
    for (int i = 0; i < 40; i++) {
        tcp_slowtmr();
        ASSERT_EQ(ctx_->tcp_active_pcbs, pcb) << "tick " << i + 1;
    }
    take_out();
    tcp_slowtmr();
    EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr);
    EXPECT_TRUE(accepted_.empty());
}

// A peer that gave up on a half-open connection and tries again from the
// same port with a new sequence number: its SYN gets an ACK of the old
// one, the peer's RST to that ACK frees the tuple, and its next SYN is
// answered. Left unanswered, each retry also kept the stale connection
// alive, so the new one waited out the peer's whole back-off (63 s).
// Segments that are not part of the connection never count as activity.
TEST_F(Conn, ANewSynOnAHalfOpenConnectionsTupleIsAnsweredAndCountsForNothing) {
    feed_tcp(seg(TCP_SYN, 0));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    server_iss_ = out[0].seq;
    tcp_pcb* stale = ctx_->tcp_active_pcbs;
    ASSERT_NE(stale, nullptr);

    const uint32_t old_iss = client_iss_;
    client_iss_ = old_iss + 0x40000000;
    feed_tcp(seg(TCP_SYN, 0));
    out = take_out();
    ASSERT_EQ(out.size(), 1u) << "the new SYN went unanswered";
    EXPECT_EQ(out[0].flags, TCP_ACK);
    EXPECT_EQ(out[0].ack, old_iss + 1);
    EXPECT_EQ(out[0].seq, server_iss_ + 1);

    // Retries a little apart: none of them holds the stale connection, which
    // goes at the 41st slow tick after its own SYN.
    for (int i = 0; i < 40; i++) {
        tcp_slowtmr();
        if (i % 8 == 7) feed_tcp(seg(TCP_SYN, 0));
    }
    take_out();
    ASSERT_EQ(ctx_->tcp_active_pcbs, stale);
    tcp_slowtmr();
    EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr);

    // With the peer's RST the tuple is free at once.
    client_iss_ = old_iss;
    feed_tcp(seg(TCP_SYN, 0));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    server_iss_ = out[0].seq;
    client_iss_ = old_iss + 0x40000000;
    feed_tcp(seg(TCP_SYN, 0));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    TcpSpec rst = seg(TCP_RST, 0);
    rst.seq = out[0].ack;
    feed_tcp(rst);
    EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr);
    feed_tcp(seg(TCP_SYN, 0));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
    EXPECT_EQ(out[0].ack, client_iss_ + 1);
    EXPECT_TRUE(accepted_.empty());
}

// Each repeated SYN retransmits the SYN-ACK outside the timer, so the count
// can pass the limit between two slow ticks; the next tick still ends the
// connection (and never reads past the back-off table).
TEST_F(Conn, RetransmissionsPastTheLimitBetweenTicksEndTheConnection) {
    feed_tcp(seg(TCP_SYN, 0));
    for (int i = 0; i < TCP_MAXRTX + 2; i++) feed_tcp(seg(TCP_SYN, 0));
    EXPECT_EQ(take_out().size(), size_t(TCP_MAXRTX + 3));
    ASSERT_NE(ctx_->tcp_active_pcbs, nullptr);
    tcp_slowtmr();
    EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr);
    EXPECT_TRUE(accepted_.empty());
}

TEST_F(Conn, ResetRules) {
    struct Case {
        uint32_t seq_off;
        bool accepted;
    } cases[] = {
        {1, true},             // rcv_nxt
        {1 + TCP_WND, true},   // right edge included
        {0, false},            // just before the window
        {2 + TCP_WND, false},  // beyond it
    };
    for (const Case& c : cases) {
        tcp_pcb* pcb = establish();
        ASSERT_NE(pcb, nullptr);
        Recorded* rec = accepted_.back();
        feed_tcp(seg(TCP_RST, c.seq_off, 1));
        EXPECT_EQ(rec->err, c.accepted ? E_RESET : 1) << c.seq_off;
        EXPECT_TRUE(take_out().empty());
        if (!c.accepted) tcp_abort(pcb);
        take_out();
        client_port_++;
    }
}

TEST_F(Conn, PeerClosesFirstThenLastAck) {
    tcp_pcb* pcb = establish();
    Recorded* rec = accepted_.back();
    feed_tcp(seg(TCP_FIN | TCP_ACK, 1, 1));
    EXPECT_TRUE(rec->fin);
    EXPECT_EQ(pcb->state, CLOSE_WAIT);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    EXPECT_EQ(out[0].ack, client_iss_ + 2);
    ASSERT_EQ(tcp_close(pcb), E_OK);
    EXPECT_EQ(pcb->state, LAST_ACK);
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    feed_tcp(seg(TCP_ACK, 2, 2));
    EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr);
    EXPECT_EQ(rec->err, 1);  // closed by the application: no E_CLOSED
}

// Data and the FIN queued behind it but held back by the peer's window:
// acknowledging what went out so far ends neither side's close early.
TEST_F(Conn, CloseWaitsForDataTheWindowHeldBack) {
    for (bool peer_first : {true, false}) {
        tcp_pcb* pcb = establish(1460, 1000);
        Recorded* rec = accepted_.back();
        uint32_t fin_off = 1;
        if (peer_first) {
            TcpSpec fin = seg(TCP_FIN | TCP_ACK, 1, 1);
            fin.wnd = 1000;
            feed_tcp(fin);
            take_out();
            fin_off = 2;
        }
        std::string data(2500, 'd');
        ASSERT_EQ(tcp_write(pcb, data.data(), static_cast<uint16_t>(data.size())), E_OK);
        ASSERT_EQ(tcp_close(pcb), E_OK);
        const int closing = pcb->state;
        std::string got;
        bool fin = false;
        for (int round = 0; round < 5 && !fin; round++) {
            for (const Out& o : take_out()) {
                got.append(o.payload.begin(), o.payload.end());
                fprintf(stderr, "out seq %u len %zu flags %x\n", o.seq - server_iss_, o.payload.size(),
                        o.flags);
                fin = fin || (o.flags & TCP_FIN);
            }
            TcpSpec ack = seg(TCP_ACK, fin_off, 1 + static_cast<uint32_t>(got.size()) + (fin ? 1 : 0));
            ack.wnd = 1000;
            if (!peer_first && fin) ack.flags |= TCP_FIN;
            feed_tcp(ack);
            if (!fin) {
                ASSERT_NE(ctx_->tcp_active_pcbs, nullptr) << "gone with data unsent, round " << round;
                EXPECT_EQ(pcb->state, closing) << "round " << round;
            }
        }
        EXPECT_EQ(got, data) << (peer_first ? "peer closed first" : "we closed first");
        EXPECT_TRUE(fin);
        EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr);
        EXPECT_EQ(rec->err, 1);
        take_out();
        client_port_++;
    }
}

TEST_F(Conn, TimeWaitAnswersAndExpires) {
    tcp_pcb* pcb = establish();
    ASSERT_EQ(tcp_close(pcb), E_OK);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_FIN | TCP_ACK);
    feed_tcp(seg(TCP_ACK, 1, 2));
    EXPECT_EQ(pcb->state, FIN_WAIT_2);
    feed_tcp(seg(TCP_FIN | TCP_ACK, 1, 2));
    EXPECT_EQ(ctx_->tcp_tw_pcbs, pcb);
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, client_iss_ + 2);

    slow_ticks(200);
    // A retransmitted FIN is acknowledged and restarts the wait.
    feed_tcp(seg(TCP_FIN | TCP_ACK, 1, 2));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    // A new SYN in the window: RST; outside it: ACK. Neither opens a connection.
    feed_tcp(seg(TCP_SYN, 2));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    feed_tcp(seg(TCP_SYN, 100000));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_ACK);
    feed_tcp(seg(TCP_RST, 2));
    EXPECT_TRUE(take_out().empty());
    EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr);

    slow_ticks(240);
    EXPECT_EQ(ctx_->tcp_tw_pcbs, pcb);
    slow_ticks(1);
    EXPECT_EQ(ctx_->tcp_tw_pcbs, nullptr);
}

TEST_F(Conn, CloseWithUnreadDataResetsAndGoesToTimeWait) {
    tcp_pcb* pcb = establish();
    accepted_.back()->consume = false;
    feed_tcp(seg(TCP_ACK | TCP_PSH, 1, 1, "unread"));
    take_out();
    ASSERT_EQ(tcp_close(pcb), E_OK);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].ack, client_iss_ + 7);
    EXPECT_EQ(ctx_->tcp_tw_pcbs, pcb);
}

TEST_F(Conn, BindToInterfaceNameOncePerVersion) {
    tcp_pcb* a = tcp_new();
    EXPECT_EQ(tcp_bind_to_netif(a, "ho0"), E_INUSE);
    tcp_pcb* b = tcp_new_ip6();
    EXPECT_EQ(tcp_bind_to_netif(b, "ho0"), E_OK);
    tcp_close(a);
    tcp_close(b);
}

TEST_F(Conn, NewAddressAbortsConnectionsOfTheOldOne) {
    // A connection to the interface's own address.
    server_ip_ = own_ip_;
    establish();
    Recorded* rec = accepted_.back();
    ip4_addr other{ip4("10.0.0.9")};
    netif_set_addr(&nif_, &other);
    EXPECT_EQ(rec->err, E_ABORTED);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
    EXPECT_EQ(out[0].src, own_ip_);
}

// Fails the next control block allocations; packet buffers still succeed.
int fail_allocations = 0;
void* failing_malloc(size_t n) {
    if (fail_allocations > 0 && n == sizeof(tcp_pcb)) {
        fail_allocations--;
        return nullptr;
    }
    return std::malloc(n);
}

TEST_F(Conn, AllocationFailureReclaimsTimeWaitBeforeActive) {
    tcp_pcb* active = establish();
    client_port_++;
    tcp_pcb* tw = establish();
    tcp_close(tw);
    feed_tcp(seg(TCP_FIN | TCP_ACK, 1, 2));
    ASSERT_EQ(ctx_->tcp_tw_pcbs, tw);
    take_out();
    ctx_->malloc_fn = failing_malloc;
    fail_allocations = 1;
    client_port_++;
    feed_tcp(seg(TCP_SYN, 0));
    EXPECT_EQ(ctx_->tcp_tw_pcbs, nullptr);
    EXPECT_EQ(active->state, ESTABLISHED);
    // Failing twice: the oldest active connection of no higher priority goes.
    fail_allocations = 2;
    client_port_++;
    feed_tcp(seg(TCP_SYN, 0));
    EXPECT_EQ(accepted_[0]->err, E_ABORTED);
    ctx_->malloc_fn = std::malloc;
}

// The counts a run under load reads to place a lost connection: each refusal
// counts once, where it happens, and nothing else moves them.
TEST_F(Conn, RefusalsAreCountedWhereTheyHappen) {
    const EngineCounts& c = g_engine_counts;
    const uint32_t refused = c.syn_refused, reset = c.unknown_reset, gave_up = c.handshake_gave_up;
    // No control block to be had: the SYN goes unanswered, the peer retries.
    ctx_->malloc_fn = failing_malloc;
    fail_allocations = 3;
    feed_tcp(seg(TCP_SYN, 0));
    ctx_->malloc_fn = std::malloc;
    EXPECT_TRUE(take_out().empty());
    EXPECT_EQ(c.syn_refused, refused + 1);
    // An ACK for no connection is answered with RST.
    TcpSpec ack = seg(TCP_ACK, 5, 0);
    ack.ack = 777;
    feed_tcp(ack);
    EXPECT_EQ(take_out().size(), 1u);
    EXPECT_EQ(c.unknown_reset, reset + 1);
    // A handshake whose final ACK never comes.
    client_port_++;
    feed_tcp(seg(TCP_SYN, 0));
    for (int i = 0; i < 41; i++) tcp_slowtmr();
    EXPECT_EQ(ctx_->tcp_active_pcbs, nullptr);
    EXPECT_EQ(c.handshake_gave_up, gave_up + 1);
    EXPECT_EQ(c.syn_refused, refused + 1);
    EXPECT_EQ(c.unknown_reset, reset + 1);
}

}  // namespace
}  // namespace stacktest

namespace stacktest {
namespace {

TEST_F(Conn, ActiveOpenCompletesOnTheSynAck) {
    tcp_pcb* pcb = tcp_new();
    static bool connected;
    connected = false;
    ip_addr peer{};
    ip_addr_set4(peer, client_ip_);
    ASSERT_EQ(tcp_connect(pcb, &peer, 5555,
                          [](void*, tcp_pcb*, err_t) -> err_t {
                              connected = true;
                              return E_OK;
                          }),
              E_OK);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].flags, TCP_SYN);
    EXPECT_EQ(out[0].src, own_ip_);
    EXPECT_EQ(pcb->state, SYN_SENT);
    // A SYN-ACK that acknowledges something else is answered with RST.
    TcpSpec sa;
    sa.src = client_ip_;
    sa.dst = own_ip_;
    sa.sport = 5555;
    sa.dport = out[0].sport;
    sa.seq = 9000;
    sa.ack = out[0].seq + 7;
    sa.flags = TCP_SYN | TCP_ACK;
    feed_tcp(sa);
    auto rst = take_out();
    ASSERT_EQ(rst.size(), 1u);
    EXPECT_TRUE(rst[0].flags & TCP_RST);
    sa.ack = out[0].seq + 1;
    sa.options = {2, 4, 0x04, 0x00};
    feed_tcp(sa);
    EXPECT_TRUE(connected);
    EXPECT_EQ(pcb->state, ESTABLISHED);
    EXPECT_EQ(pcb->mss, 1024);
    auto ack = take_out();
    ASSERT_EQ(ack.size(), 1u);
    EXPECT_EQ(ack[0].flags, TCP_ACK);
    EXPECT_EQ(ack[0].ack, 9001u);
    tcp_abort(pcb);
}

}  // namespace
}  // namespace stacktest
