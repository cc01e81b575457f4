// Data both ways: acknowledgement timing, out-of-order queueing, refused
// data, segmentation of writes, Nagle, duplicate ACKs, retransmission and
// zero-window probes.
#include <string>

#include "StackHarness.h"

namespace stacktest {
namespace {

using Data = StackTest;

// Builds n bytes cycling through 26 letters from base, so a slice can be checked by offset;
// text(28) is "abcdefghijklmnopqrstuvwxyzab", and d.substr(2920) below is the tail of the write.
std::string text(size_t n, char base = 'a') {
    std::string s(n, ' ');
    for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(base + i % 26);
    return s;
}

// A first in-order segment alone gets no ACK, a second one is acknowledged at once, and a lone
// third waits for tcp_fasttmr.
TEST_F(Data, SecondInOrderSegmentIsAckedAtOnceASingleOneAtTheFastTick) {
    establish();
    Recorded* rec = accepted_.back();
    feed_tcp(seg(TCP_ACK, 1, 1, "hello"));
    EXPECT_TRUE(take_out().empty());
    feed_tcp(seg(TCP_ACK, 6, 1, "world"));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    // Relative sequence 1 is client_iss_ + 1; ten bytes later the acknowledgement is client_iss_ +
    // 11.
    EXPECT_EQ(out[0].ack, client_iss_ + 11);
    EXPECT_EQ(rec->data, "helloworld");

    feed_tcp(seg(TCP_ACK, 11, 1, "!"));
    EXPECT_TRUE(take_out().empty());
    tcp_fasttmr();
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, client_iss_ + 12);
    // The window grew by less than an MSS: the old right edge is kept.
    EXPECT_EQ(out[0].wnd, TCP_WND - 11);
}

// A wrong TCP checksum drops the segment unless the device path marked
// the packet as vouched for by the local kernel, which left it partial.
TEST_F(Data, ChecksumIsVerifiedUnlessVouchedFor) {
    establish();
    Recorded* rec = accepted_.back();
    Bytes bad = build_tcp4(seg(TCP_ACK | TCP_PSH, 1, 1, "abc"));
    // Flipping bits in one byte of the built packet makes its TCP checksum no longer match.
    bad[36] ^= 0x5a;
    feed(bad);
    EXPECT_EQ(rec->data, "");
    // The same corrupt bytes, now flagged, are accepted and delivered.
    feed(bad, PBUF_FLAG_CSUM_VOUCHED);
    EXPECT_EQ(rec->data, "abc");
}

TEST_F(Data, OutOfOrderSegmentsAreAckedAtOnceAndDeliveredTogether) {
    establish();
    Recorded* rec = accepted_.back();
    // With consume off, the rcv_wnd check further down sees every delivered byte still counted
    // against the window.
    rec->consume = false;
    // Sequence 6 leaves a gap at 1..5, so this segment can only be queued.
    feed_tcp(seg(TCP_ACK, 6, 1, "world"));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, client_iss_ + 1);  // duplicate ACK with the old rcv_nxt
    feed_tcp(seg(TCP_ACK, 16, 1, "third"));
    feed_tcp(seg(TCP_ACK, 11, 1, "12345"));
    // Both segments fall beyond the gap: each draws an immediate duplicate ACK and nothing is
    // delivered.
    EXPECT_EQ(take_out().size(), 2u);
    EXPECT_EQ(rec->data, "");
    // A longer segment with the same start replaces a queued one.
    feed_tcp(seg(TCP_ACK, 16, 1, "thirdXY"));
    take_out();
    feed_tcp(seg(TCP_ACK, 1, 1, "hello"));
    // 5 + 5 + 5 + 7 bytes make the 22 by which rcv_wnd shrank.
    EXPECT_EQ(rec->data, "helloworld12345thirdXY");  // one recv call for all of it
    tcp_pcb* pcb = accepted_.back()->pcb;
    EXPECT_EQ(pcb->ooseq, nullptr);
    EXPECT_EQ(pcb->rcv_wnd, TCP_WND - 22);
    // An overlapping retransmission delivers only the new bytes.
    feed_tcp(seg(TCP_ACK, 20, 1, "dXYnew"));
    EXPECT_EQ(rec->data, "helloworld12345thirdXYnew");
}

TEST_F(Data, FinInOrderFreesTheOutOfOrderQueue) {
    tcp_pcb* pcb = establish();
    Recorded* rec = accepted_.back();
    // "later" at 10 leaves 1..9 missing, so it goes on the out-of-order queue.
    feed_tcp(seg(TCP_ACK, 10, 1, "later"));
    ASSERT_NE(pcb->ooseq, nullptr);
    // The FIN after "end" closes the stream at 4, so the queued "later" beyond it is dropped.
    feed_tcp(seg(TCP_ACK | TCP_FIN, 1, 1, "end"));
    EXPECT_EQ(pcb->ooseq, nullptr);
    EXPECT_TRUE(rec->fin);
    EXPECT_EQ(rec->data, "end");
    EXPECT_EQ(pcb->state, CLOSE_WAIT);
}

TEST_F(Data, OutOfOrderFinIsTakenWhenTheGapFills) {
    tcp_pcb* pcb = establish();
    Recorded* rec = accepted_.back();
    // "def" covers 4..6 and the FIN takes 7; with 1..3 missing, both wait in the queue.
    feed_tcp(seg(TCP_ACK | TCP_FIN, 4, 1, "def"));
    EXPECT_FALSE(rec->fin);
    feed_tcp(seg(TCP_ACK, 1, 1, "abc"));
    EXPECT_EQ(rec->data, "abcdef");
    EXPECT_TRUE(rec->fin);
    EXPECT_EQ(pcb->state, CLOSE_WAIT);
    // One for the start, six data bytes and one for the FIN: client_iss_ + 8.
    EXPECT_EQ(pcb->rcv_nxt, client_iss_ + 8);
}

TEST_F(Data, RefusedDataIsOfferedAgainAndHoldsBackNewSegments) {
    tcp_pcb* pcb = establish();
    Recorded* rec = accepted_.back();
    // The receive callback now refuses what it is given, so the stack keeps it in refused_data.
    rec->refuse = true;
    feed_tcp(seg(TCP_ACK | TCP_FIN, 1, 1, "held"));
    ASSERT_NE(pcb->refused_data, nullptr);
    EXPECT_FALSE(rec->fin);
    take_out();
    // While data is held, a segment with data is dropped unacknowledged.
    feed_tcp(seg(TCP_ACK, 6, 1, "more"));
    EXPECT_TRUE(take_out().empty());
    rec->refuse = false;
    // The fast timer offers the held data again; the callback now takes it.
    tcp_fasttmr();
    EXPECT_EQ(rec->data, "held");
    EXPECT_TRUE(rec->fin);  // the FIN waited with the data
    EXPECT_EQ(pcb->refused_data, nullptr);
}

TEST_F(Data, WindowUpdateOnlyWhenItGrowsEnough) {
    tcp_pcb* pcb = establish();
    Recorded* rec = accepted_.back();
    rec->consume = false;
    // Two full segments of 1460 make the second one force an ACK, which carries the shrunken
    // window.
    std::string d = text(1460);
    feed_tcp(seg(TCP_ACK, 1, 1, d));
    feed_tcp(seg(TCP_ACK, 1461, 1, d));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].wnd, TCP_WND - 2920);
    // Returning 1000 of the 2920 bytes moves the right edge too little for an update.
    tcp_recved(pcb, 1000);  // below the threshold: no update
    EXPECT_TRUE(take_out().empty());
    // With all 2920 returned the window is back at TCP_WND, enough growth for an update to go out.
    tcp_recved(pcb, 1920);
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].wnd, TCP_WND);
}

TEST_F(Data, WriteSplitsIntoSegmentsAndMarksTheLastWithPush) {
    tcp_pcb* pcb = establish();
    std::string d = text(3000);
    ASSERT_EQ(tcp_write(pcb, d.data(), 3000), E_OK);
    // snd_space drops by every byte queued, sent or not.
    EXPECT_EQ(pcb->snd_space, 16384 - 3000);
    EXPECT_TRUE(take_out().empty());  // nothing leaves before tcp_output
    ASSERT_EQ(tcp_output(pcb), E_OK);
    auto out = take_out();
    // cwnd starts at 2 * mss: two segments leave, the third waits for an ACK.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].payload.size(), 1460u);
    EXPECT_EQ(out[1].payload.size(), 1460u);
    EXPECT_EQ(out[0].seq, server_iss_ + 1);
    EXPECT_FALSE(out[1].flags & TCP_PSH);
    // 1 + 2 * 1460 acknowledges both segments; cwnd grows and the 80-byte rest leaves.
    feed_tcp(seg(TCP_ACK, 1, 2921));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 80u);
    EXPECT_TRUE(out[0].flags & TCP_PSH);
    EXPECT_EQ(accepted_.back()->acked, 2920u);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), d.substr(2920));
}

TEST_F(Data, SmallWritesShareOneOversizedBuffer) {
    tcp_pcb* pcb = establish();
    std::string d = text(200);
    // Only the first 10 bytes are written here.
    ASSERT_EQ(tcp_write(pcb, d.data(), 10), E_OK);
    tcp_output(pcb);
    ASSERT_EQ(take_out().size(), 1u);  // nothing unacknowledged yet: sent at once
    ASSERT_EQ(tcp_write(pcb, d.data(), 100), E_OK);
    ASSERT_NE(pcb->unsent, nullptr);
    // The 100 bytes sit in a buffer sized for 1460, leaving 1460 - 100 = 1360 spare.
    EXPECT_EQ(pcb->unsent_oversize, 1360);
    uint16_t queued = pcb->snd_queuelen;
    // 50 more fit in the spare room: 1360 - 50 = 1310 left, and the segment grows to 150.
    ASSERT_EQ(tcp_write(pcb, d.data() + 100, 50), E_OK);
    EXPECT_EQ(pcb->snd_queuelen, queued);  // no new buffer
    EXPECT_EQ(pcb->unsent->len, 150);
    EXPECT_EQ(pcb->unsent_oversize, 1310);
    // Nagle: the small segment waits while data is unacknowledged.
    tcp_output(pcb);
    EXPECT_TRUE(take_out().empty());
    // Acknowledging the 10 sent bytes (1 + 10) leaves nothing in flight, so Nagle lets the
    // 150-byte segment go.
    feed_tcp(seg(TCP_ACK, 1, 11));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload.size(), 150u);
}

TEST_F(Data, SegmentSizeFollowsThePeersLargestWindow) {
    struct Case {
        uint16_t peer_wnd;
        size_t first_seg;
    } cases[] = {
        {1000, 500},
        {1, 536},  // half of 1 would be 0: the MSS is used instead
        {0, 536},
    };
    for (const Case& c : cases) {
        // Each case opens a connection with 536 and the peer's window; for 1000 the first segment
        // is 500, half of it.
        tcp_pcb* pcb = establish(536, c.peer_wnd);
        ASSERT_NE(pcb, nullptr);
        pcb->flags |= TF_NO_DELAY;
        std::string d = text(1200);
        ASSERT_EQ(tcp_write(pcb, d.data(), 1200), E_OK);
        EXPECT_EQ(pcb->unsent->len, c.first_seg) << c.peer_wnd;
        // Aborting and moving to a new client port gives each case a connection of its own.
        tcp_abort(pcb);
        take_out();
        client_port_++;
    }
}

TEST_F(Data, QueueLimitRefusesWritesAndLetsTheNextOutputSendShortSegments) {
    // With 100 a write of 100 bytes is one segment in one buffer, so each write adds one to
    // snd_queuelen.
    tcp_pcb* pcb = establish(100);  // one full segment, one buffer per write
    pcb->flags |= TF_NO_DELAY;
    std::string d = text(100);
    int ok = 0;
    while (tcp_write(pcb, d.data(), 100) == E_OK) ok++;
    // The 45th write is refused once 44 buffers are queued; TF_WRITE_MEMERR records that.
    EXPECT_EQ(ok, 44);
    EXPECT_EQ(pcb->snd_queuelen, 44);
    EXPECT_TRUE(pcb->flags & TF_WRITE_MEMERR);
    // The next output sends segments even though they are short, and clears the flag.
    tcp_output(pcb);
    EXPECT_FALSE(pcb->flags & TF_WRITE_MEMERR);
    EXPECT_FALSE(take_out().empty());
}

TEST_F(Data, CloseAfterWritePutsTheFinOnTheLastSegment) {
    tcp_pcb* pcb = establish();
    ASSERT_EQ(tcp_write(pcb, "bye", 3), E_OK);
    ASSERT_EQ(tcp_close(pcb), E_OK);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    // The FIN rides on the segment that carries "bye" instead of going out alone.
    EXPECT_EQ(out[0].flags, TCP_ACK | TCP_PSH | TCP_FIN);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "bye");
    EXPECT_EQ(pcb->state, FIN_WAIT_1);
    // The peer's ACK of 5 covers 1, the three bytes and our FIN; with its own FIN the pcb moves to
    // the TIME_WAIT list.
    feed_tcp(seg(TCP_ACK | TCP_FIN, 1, 5));
    EXPECT_EQ(ctx_->tcp_tw_pcbs, pcb);
}

TEST_F(Data, ThirdDuplicateAckRetransmitsAndLaterOnesGrowTheWindow) {
    tcp_pcb* pcb = establish();
    pcb->flags |= TF_NO_DELAY;
    std::string d = text(1460 * 4);
    // 4 * 1460 bytes make four full segments; cwnd lets two out at first.
    ASSERT_EQ(tcp_write(pcb, d.data(), static_cast<uint16_t>(d.size())), E_OK);
    tcp_output(pcb);
    ASSERT_EQ(take_out().size(), 2u);
    feed_tcp(seg(TCP_ACK, 1, 1461));  // cwnd grows, the rest goes out
    auto out = take_out();
    ASSERT_EQ(out.size(), 2u);
    // The first and second duplicates of 1461 send nothing.
    for (int i = 0; i < 2; i++) {
        feed_tcp(seg(TCP_ACK, 1, 1461));
        EXPECT_TRUE(take_out().empty()) << i;
    }
    // The third duplicate resends the segment starting at relative 1461.
    feed_tcp(seg(TCP_ACK, 1, 1461));
    out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].seq, server_iss_ + 1461);
    EXPECT_TRUE(pcb->flags & TF_FAST_RECOVERY);
    uint16_t cwnd = pcb->cwnd;
    EXPECT_EQ(cwnd, pcb->ssthresh + 3 * 1460);
    feed_tcp(seg(TCP_ACK, 1, 1461));
    // Each further duplicate inflates cwnd by one MSS.
    EXPECT_EQ(pcb->cwnd, cwnd + 1460);
    // A new acknowledgement ends fast recovery.
    feed_tcp(seg(TCP_ACK, 1, 1 + 1460 * 4));
    EXPECT_FALSE(pcb->flags & TF_FAST_RECOVERY);
    EXPECT_EQ(pcb->unacked, nullptr);
}

TEST_F(Data, DuplicateAckNeedsSameWindowAndNoData) {
    tcp_pcb* pcb = establish();
    pcb->flags |= TF_NO_DELAY;
    std::string d = text(2000);
    tcp_write(pcb, d.data(), 2000);
    tcp_output(pcb);
    take_out();
    TcpSpec moved = seg(TCP_ACK, 1, 1);
    moved.wnd = 60000;  // a window change is no duplicate
    feed_tcp(moved);
    feed_tcp(seg(TCP_ACK, 1, 1, "x"));  // nor is a segment with data
    feed_tcp(seg(TCP_ACK, 2, 1));
    // Of the ACKs for the same number, only the last one is counted as a duplicate.
    EXPECT_EQ(pcb->dup_acks, 1);
}

TEST_F(Data, RetransmissionBacksOffAndGivesUpAfterTwelve) {
    tcp_pcb* pcb = establish();
    Recorded* rec = accepted_.back();
    tcp_write(pcb, "x", 1);
    tcp_output(pcb);
    ASSERT_EQ(take_out().size(), 1u);
    // Gaps in slow ticks between resends double from 6 and stay at 768 from the ninth on.
    const int expected_gaps[] = {6, 12, 24, 48, 96, 192, 384, 768, 768, 768, 768, 768};
    int since = 0;
    std::vector<int> gaps;
    // Runs until the error callback changes rec->err, with 6000 ticks as the bound.
    for (int tick = 0; tick < 6000 && rec->err == 1; tick++) {
        tcp_slowtmr();
        since++;
        auto out = take_out();
        for (const Out& o : out) {
            if (!o.payload.empty()) {
                gaps.push_back(since);
                since = 0;
                EXPECT_EQ(o.seq, server_iss_ + 1);
            }
        }
    }
    EXPECT_EQ(gaps, std::vector<int>(std::begin(expected_gaps), std::end(expected_gaps)));
    // The pcb is removed one tick after the last resend, so the error arrives one tick later.
    EXPECT_EQ(since, 1);  // removed one slow tick after the twelfth retransmission
    EXPECT_EQ(rec->err, E_ABORTED);
}

TEST_F(Data, ZeroRttSamplesSettleTheTimeoutAtThreeTicks) {
    tcp_pcb* pcb = establish();
    pcb->flags |= TF_NO_DELAY;
    slow_ticks(1);  // samples start only once the clock has left 0
    for (uint32_t i = 0; i < 6; i++) {
        tcp_write(pcb, "y", 1);
        tcp_output(pcb);
        take_out();
        // Send and ACK happen at the same tick, so each of the six samples measures 0 ticks.
        feed_tcp(seg(TCP_ACK, 1, 2 + i));
    }
    EXPECT_EQ(pcb->rttvar, 3);
    EXPECT_EQ(pcb->rto, 3);
}

TEST_F(Data, ZeroWindowProbesCarryTheFirstByte) {
    tcp_pcb* pcb = establish();
    ASSERT_EQ(tcp_write(pcb, "abc", 3), E_OK);
    tcp_output(pcb);
    take_out();
    TcpSpec closed = seg(TCP_ACK, 1, 4);
    closed.wnd = 0;
    feed_tcp(closed);
    // A zero window in the ACK starts the persist timer.
    EXPECT_EQ(pcb->persist_step, 1);
    ASSERT_EQ(tcp_write(pcb, "defg", 4), E_OK);
    tcp_output(pcb);
    EXPECT_TRUE(take_out().empty());
    // Probe gaps in slow ticks double: 3, 6, 12, 24.
    const int probe_gaps[] = {3, 6, 12, 24};
    for (int gap : probe_gaps) {
        // One tick short of each gap, no probe has left yet.
        slow_ticks(gap - 1);
        EXPECT_TRUE(take_out().empty());
        slow_ticks(1);
        auto out = take_out();
        ASSERT_EQ(out.size(), 1u) << gap;
        // The probe carries only the first unsent byte, 'd', at relative 4.
        EXPECT_EQ(out[0].payload, (Bytes{'d'}));
        EXPECT_EQ(out[0].seq, server_iss_ + 4);
    }
    TcpSpec open = seg(TCP_ACK, 1, 4);
    open.wnd = 5000;
    // A window of 5000 stops the probes, and the whole queued "defg" leaves.
    feed_tcp(open);
    EXPECT_EQ(pcb->persist_step, 0);
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "defg");
}

TEST_F(Data, OutputDuringOwnSegmentProcessingIsDeferredToTheEnd) {
    tcp_pcb* pcb = establish();
    Recorded* rec = accepted_.back();
    // An echo from inside the receive callback goes out once, with the ACK.
    tcp_recv(pcb, [](void* arg, tcp_pcb* p, pbuf* data, err_t) -> err_t {
        if (!data) return E_OK;
        char buf[64];
        uint16_t n = pbuf_copy_partial(data, buf, sizeof(buf), 0);
        tcp_recved(p, data->tot_len);
        pbuf_free(data);
        tcp_write(p, buf, n);
        tcp_output(p);
        static_cast<Recorded*>(arg)->data.append(buf, n);
        return E_OK;
    });
    feed_tcp(seg(TCP_ACK | TCP_PSH, 1, 1, "ping"));
    auto out = take_out();
    // One segment carries both the echo and the ACK of "ping" (1 + 4 = 5).
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(std::string(out[0].payload.begin(), out[0].payload.end()), "ping");
    EXPECT_EQ(out[0].ack, client_iss_ + 5);
    EXPECT_EQ(rec->data, "ping");
}

TEST_F(Data, ConnectionWithoutPollGetsOutputEverySlowTick) {
    tcp_pcb* pcb = establish();
    // An immediate ACK pending gives tcp_output something to send when the slow timer calls it.
    pcb->flags |= TF_IMMEDIATE_ACK;  // anything for output to do shows up
    tcp_slowtmr();
    EXPECT_EQ(take_out().size(), 1u);
}

}  // namespace
}  // namespace stacktest

namespace stacktest {
namespace {

TEST_F(Data, ProbeBelowTheWindowIsAnsweredWithTheCurrentWindow) {
    tcp_pcb* pcb = establish();
    Recorded* rec = accepted_.back();
    rec->consume = false;
    std::string d = text(1460);
    // Four full segments (5840 bytes) go in unconsumed, shrinking the window by that much.
    for (uint32_t i = 0; i < 4; i++) feed_tcp(seg(TCP_ACK, 1 + i * 1460, 1, d));
    take_out();
    // Returning all 5840 bytes reopens the window to TCP_WND.
    tcp_recved(pcb, 1460 * 4);
    take_out();
    // The peer probes with an old sequence number.
    feed_tcp(seg(TCP_ACK, 1460 * 4, 1));
    auto out = take_out();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].ack, client_iss_ + 1 + 1460 * 4);
    EXPECT_EQ(out[0].wnd, TCP_WND);
}

}  // namespace
}  // namespace stacktest
