// Flow library: asynchronous interfaces, the stream sender, the fair
// queue's shares, the length-prefixing flow's ring and the decoder.
#include <gtest/gtest.h>

#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "engine/flow/PacketPassConnector.h"
#include "engine/flow/PacketPassFairQueue.h"
#include "engine/flow/PacketProtoDecoder.h"
#include "engine/flow/PacketProtoFlow.h"
#include "engine/flow/PacketStreamSender.h"

using enginetest::ReactorFixture;

namespace {

// Receives packets; completes each at once unless blocked.
struct PacketSink {
    PacketPassInterface iface;
    std::vector<std::vector<uint8_t>> packets;
    // While set, on_send records the packet but leaves it uncompleted, and busy marks that one
    // packet is waiting for Unblock.
    bool blocked = false;
    bool busy = false;

    void Init(int mtu, BPendingGroup* pg) { PacketPassInterface_Init(&iface, mtu, on_send, this, pg); }
    void Free() { PacketPassInterface_Free(&iface); }
    // Clears blocked before completing, so a packet that reaches on_send from Done is completed at
    // once unless the caller sets blocked again first. The tests set blocked again right after
    // this call, which holds the next packet.
    void Unblock() {
        blocked = false;
        if (busy) {
            busy = false;
            PacketPassInterface_Done(&iface);
        }
    }
    static void on_send(void* user, uint8_t* data, int len) {
        PacketSink* s = (PacketSink*)user;
        // Copies the bytes here, so the recorded packet does not depend on the sender's buffer
        // once the send completes.
        s->packets.emplace_back(data, data + len);
        if (s->blocked) {
            s->busy = true;
        } else {
            PacketPassInterface_Done(&s->iface);
        }
    }
};

// Hands out the chunks of a byte stream one receive at a time.
struct StreamSource {
    StreamRecvInterface iface;
    std::deque<std::string> chunks;
    // Non-null only while a receive is waiting to be served. pending_avail is the room in that
    // receive's buffer.
    uint8_t* pending_buf = nullptr;
    int pending_avail = 0;

    void Init(BPendingGroup* pg) { StreamRecvInterface_Init(&iface, on_recv, this, pg); }
    void Free() { StreamRecvInterface_Free(&iface); }
    void Push(const std::string& chunk) {
        chunks.push_back(chunk);
        Serve();
    }
    // Acts only when a receive is waiting and a chunk exists, so Push and on_recv can come in
    // either order. It hands out the smaller of the chunk and the room. For example, "hello" into
    // 3 bytes gives "hel", and "lo" stays at the front for the next receive.
    void Serve() {
        if (!pending_buf || chunks.empty()) return;
        std::string& c = chunks.front();
        int n = (int)c.size() < pending_avail ? (int)c.size() : pending_avail;
        memcpy(pending_buf, c.data(), (size_t)n);
        c.erase(0, (size_t)n);
        if (c.empty()) chunks.pop_front();
        // Cleared before Done. If Done led to a new on_recv before returning, clearing it
        // afterwards would wipe out that new receive.
        pending_buf = nullptr;
        StreamRecvInterface_Done(&iface, n);
    }
    static void on_recv(void* user, uint8_t* data, int avail) {
        StreamSource* s = (StreamSource*)user;
        s->pending_buf = data;
        s->pending_avail = avail;
        s->Serve();
    }
};

class FlowTest : public ReactorFixture {
public:
    BPendingGroup* pg() { return BReactor_PendingGroup(&reactor); }
    // Runs jobs until none are left, including jobs that earlier jobs queue.
    void Drain() {
        while (BPendingGroup_HasJobs(pg())) BPendingGroup_ExecuteJob(pg());
    }
};

TEST_F(FlowTest, SendReturnsBeforeTheReceiverRuns) {
    PacketSink sink;
    sink.Init(100, pg());
    int done = 0;
    PacketPassInterface_Sender_Init(
        &sink.iface, [](void* u) { ++*(int*)u; }, &done);
    uint8_t data[3] = {1, 2, 3};
    PacketPassInterface_Sender_Send(&sink.iface, data, 3);
    // The send only schedules delivery, so the sink sees nothing until the jobs run.
    EXPECT_TRUE(sink.packets.empty());
    Drain();
    ASSERT_EQ(1u, sink.packets.size());
    EXPECT_EQ(1, done);
    sink.Free();
}

TEST_F(FlowTest, StreamSenderReportsOnePacketDoneWhenTheStreamTakesOneByteAtATime) {
    struct ByteStream {
        StreamPassInterface iface;
        std::string got;
    } out;
    StreamPassInterface_Init(
        &out.iface,
        [](void* u, uint8_t* d, int) {
            ByteStream* o = (ByteStream*)u;
            o->got.push_back((char)d[0]);
            StreamPassInterface_Done(&o->iface, 1);
        },
        &out, pg());
    PacketStreamSender sender;
    PacketStreamSender_Init(&sender, &out.iface, 100, pg());
    int done = 0;
    PacketPassInterface_Sender_Init(
        PacketStreamSender_GetInput(&sender), [](void* u) { ++*(int*)u; }, &done);
    uint8_t pkt[] = "hello";
    PacketPassInterface_Sender_Send(PacketStreamSender_GetInput(&sender), pkt, 5);
    Drain();
    EXPECT_EQ("hello", out.got);
    EXPECT_EQ(1, done);
    PacketStreamSender_Free(&sender);
    StreamPassInterface_Free(&out.iface);
}

TEST_F(FlowTest, ConnectorResendsAPacketInFlightInFullOnTheNextOutput) {
    PacketPassConnector conn;
    PacketPassConnector_Init(&conn, 100, pg());
    int done = 0;
    PacketPassInterface_Sender_Init(
        PacketPassConnector_GetInput(&conn), [](void* u) { ++*(int*)u; }, &done);
    uint8_t pkt[4] = {1, 2, 3, 4};
    PacketPassInterface_Sender_Send(PacketPassConnector_GetInput(&conn), pkt, 4);
    // With no output connected, the connector keeps the packet, and the input stays busy.
    Drain();  // held: no output yet

    PacketSink first, second;
    first.Init(100, pg());
    second.Init(100, pg());
    // Blocked, so the first output records the packet but never completes it. The packet is still
    // in flight when the output is disconnected.
    first.blocked = true;
    PacketPassConnector_ConnectOutput(&conn, &first.iface);
    Drain();
    ASSERT_EQ(1u, first.packets.size());
    PacketPassConnector_DisconnectOutput(&conn);  // the stream dropped mid-packet
    first.Free();

    PacketPassConnector_ConnectOutput(&conn, &second.iface);
    Drain();
    ASSERT_EQ(1u, second.packets.size());
    EXPECT_EQ(std::vector<uint8_t>(pkt, pkt + 4), second.packets[0]);
    // The input is completed once, only when the second output completes the whole packet again.
    EXPECT_EQ(1, done);
    PacketPassConnector_Free(&conn);
    second.Free();
}

// Two busy flows keep re-sending their packet as soon as it is done.
struct BusyFlow {
    PacketPassFairQueueFlow flow;
    std::vector<uint8_t> packet;
    int remaining = 0;
    static void on_done(void* u) {
        BusyFlow* f = (BusyFlow*)u;
        // Post-decrement: Start sets remaining to count - 1. With a count of 1, remaining is 0, so
        // the check fails and one packet is sent in total. With a count of N, N packets are sent.
        if (f->remaining-- > 0) f->Send();
    }
    void Send() {
        PacketPassInterface_Sender_Send(PacketPassFairQueueFlow_GetInput(&flow), packet.data(),
                                        (int)packet.size());
    }
    void Start(PacketPassFairQueue* q, int len, char tag, int count) {
        PacketPassFairQueueFlow_Init(&flow, q);
        packet.assign((size_t)len, (uint8_t)tag);
        remaining = count - 1;
        PacketPassInterface_Sender_Init(PacketPassFairQueueFlow_GetInput(&flow), on_done, this);
        Send();
    }
};

TEST_F(FlowTest, FairQueueSharesTheOutputByBytesAndGivesNoCreditForIdleTime) {
    PacketSink sink;
    sink.Init(1500, pg());
    PacketPassFairQueue q;
    ASSERT_TRUE(PacketPassFairQueue_Init(&q, &sink.iface, pg(), 0, 1));
    // The output completes like a socket would: from a later event, not
    // inside the chain of jobs that sent the packet.
    sink.blocked = true;
    // Each round runs the queued jobs and then completes the one packet the sink holds. About one
    // packet reaches the sink per round, and each completion comes from outside the job chain.
    auto pump = [&](size_t n) {
        for (size_t i = 0; i < n; i++) {
            Drain();
            sink.Unblock();
            sink.blocked = true;
        }
        Drain();
    };
    BusyFlow big, small, late;
    // The counts are far more than the pumping gets through, so both flows stay busy throughout.
    big.Start(&q, 1400, 'B', 1000000);
    small.Start(&q, 100, 's', 1000000);
    pump(2000);

    // Over the first 100 big packets the small flow sent about 14 per big one.
    int bigs = 0, smalls = 0;
    for (auto& p : sink.packets) {
        if (p[0] == 'B') {
            // Counts only the small packets sent before the hundredth big one.
            if (++bigs == 100) break;
        } else {
            smalls++;
        }
    }
    double ratio = (double)smalls / bigs;
    // Each packet weighs its length + 1.
    EXPECT_NEAR(1401.0 / 101.0, ratio, 1.0);

    // A flow that was idle all along now sends: it must not get a burst.
    size_t before = sink.packets.size();
    // This flow sat idle through the first 2000 rounds. It sends five packets while the big and
    // small flows keep sending.
    late.Start(&q, 100, 'L', 5);
    pump(200);
    int run = 0, longest = 0;
    for (size_t i = before; i < sink.packets.size(); i++) {
        // The run counter resets on any packet not tagged 'L', so longest is the longest stretch
        // of consecutive late packets.
        run = sink.packets[i][0] == 'L' ? run + 1 : 0;
        longest = run > longest ? run : longest;
    }
    // Ties with the small flow may give two in a row; a burst would be all five.
    EXPECT_LE(longest, 2);

    // PrepareFree comes first, then each flow is freed, and only then the queue.
    PacketPassFairQueue_PrepareFree(&q);
    PacketPassFairQueueFlow_Free(&late.flow);
    PacketPassFairQueueFlow_Free(&small.flow);
    PacketPassFairQueueFlow_Free(&big.flow);
    PacketPassFairQueue_Free(&q);
    sink.Free();
}

// Writes packets of `len` into a flow until it offers no room.
int fill_flow(PacketProtoFlow* flow, int len, void (*drain)(void*), void* ctx) {
    int taken = 0;
    for (int i = 0; i < 100; i++) {
        uint8_t* buf;
        // Stops at the first refusal, or after 100 packets. Byte i of each packet is the packet's
        // index, which the checks below use.
        if (!BufferWriter_StartPacket(PacketProtoFlow_GetInput(flow), &buf)) break;
        memset(buf, (uint8_t)i, (size_t)len);
        BufferWriter_EndPacket(PacketProtoFlow_GetInput(flow), len);
        taken++;
        // Lets the flow pass the packet on to the sink before the next write.
        drain(ctx);
    }
    return taken;
}

TEST_F(FlowTest, ProtoFlowBuffersOneMoreThanItsCountOfFullPacketsAndMoreSmallOnes) {
    struct Case {
        int len;
        int min_taken;
        int max_taken;
    } cases[] = {{1493, 9, 9}, {100, 30, 100}};
    for (const Case& c : cases) {
        PacketSink sink;
        // 1495 leaves room for the 1493-byte maximum plus its 2-byte length prefix.
        sink.Init(1495, pg());
        // The first packet stays held in the sink, so everything after it has to fit in the flow's
        // buffer.
        sink.blocked = true;
        PacketProtoFlow flow;
        ASSERT_TRUE(PacketProtoFlow_Init(&flow, 1493, 8, &sink.iface, pg()));
        Drain();
        int taken = fill_flow(
            &flow, c.len, [](void* f) { ((FlowTest*)f)->Drain(); }, this);
        EXPECT_GE(taken, c.min_taken) << c.len;
        EXPECT_LE(taken, c.max_taken) << c.len;

        // Unblocking delivers every packet in order, length-prefixed.
        size_t delivered = 0;
        // Each pass completes the held packet, and draining brings the next one into the sink. The
        // loop ends when nothing more arrives.
        while (sink.busy) {
            sink.Unblock();
            sink.blocked = true;
            Drain();
        }
        delivered = sink.packets.size();
        ASSERT_EQ((size_t)taken, delivered);
        for (size_t i = 0; i < delivered; i++) {
            ASSERT_EQ((size_t)c.len + 2, sink.packets[i].size());
            // The prefix is little-endian. For 1493 (0x05D5), byte 0 is 0xD5 and byte 1 is 0x05.
            // Byte 2 is the packet's index from fill_flow.
            EXPECT_EQ(c.len & 0xff, sink.packets[i][0]);
            EXPECT_EQ(c.len >> 8, sink.packets[i][1]);
            EXPECT_EQ((uint8_t)i, sink.packets[i][2]);
        }
        // Room again after draining, also after the ring has wrapped.
        sink.blocked = false;
        int again = fill_flow(
            &flow, c.len, [](void* f) { ((FlowTest*)f)->Drain(); }, this);
        EXPECT_EQ(100, again);
        PacketProtoFlow_Free(&flow);
        sink.Free();
    }
}

struct DecoderCase {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<std::string> packets;
    int errors;
};

TEST_F(FlowTest, DecoderCutsTheStreamIntoFramesAndRefusesOversizeOnes) {
    std::string big1493(1493, 'x');
    // Builds a frame the decoder reads: a 2-byte little-endian length, then the payload.
    auto frame = [](const std::string& p) {
        std::string f;
        f.push_back((char)(p.size() & 0xff));
        f.push_back((char)(p.size() >> 8));
        return f + p;
    };
    std::string two = frame("ab") + frame("cde");
    std::vector<DecoderCase> cases = {
        {"split over reads", {std::string("\x05", 1), std::string("\x00h", 2), "el", "lo"}, {"hello"}, 0},
        {"empty frame", {std::string("\x00\x00", 2)}, {""}, 0},
        {"two frames in one read", {two}, {"ab", "cde"}, 0},
        {"full mtu frame", {frame(big1493)}, {big1493}, 0},
        {"oversize", {std::string("\xd6\x05", 2) + std::string(10, 'y')}, {}, 1},
    };
    for (auto& c : cases) {
        StreamSource src;
        src.Init(pg());
        PacketSink sink;
        // The sink's 1493 is the largest frame payload the full-mtu case expects to pass.
        sink.Init(1493, pg());
        int errors = 0;
        PacketProtoDecoder dec;
        ASSERT_TRUE(PacketProtoDecoder_Init(&dec, &src.iface, &sink.iface, pg(), &errors,
                                            [](void* u) { ++*(int*)u; }));
        // Draining after each push lets the decoder take the chunk and post its next receive
        // before more data comes. A chunk pushed with no receive waiting stays queued until
        // on_recv.
        for (auto& ch : c.chunks) {
            src.Push(ch);
            Drain();
        }
        std::vector<std::string> got;
        for (auto& p : sink.packets) got.emplace_back(p.begin(), p.end());
        EXPECT_EQ(c.packets, got) << c.name;
        EXPECT_EQ(c.errors, errors) << c.name;
        PacketProtoDecoder_Free(&dec);
        sink.Free();
        src.Free();
    }
}

}  // namespace
