#pragma once
// CTUNTAPProtoBase: base of the udpgw main loops. It demultiplexes the udpgw
// frames of one local connection into per-destination UDP flows, runs a
// reader and a writer thread and one pool job per open flow, expires idle
// flows and moves crowded destinations out of the tunnel.
//
// The loop is built on the connection thread, Run blocks there until the
// local connection ends, the relay is disabled or a worker fails, and the
// loop is destroyed on the same thread. The client is borrowed and must
// outlive the loop; its local socket is read by the reader and written by
// the writer, through the client's Recv and Send. The node is borrowed too.
//
// Threads: Run (caller), reader, writer, pool jobs. The flow-table lock is
// taken before any flow lock, the send lock of the local socket before
// both. Replies reach the engine from the job that received them when the
// local socket is free (one write per pass), else through the writer. When
// Run returns, every thread and job of the loop has ended and been joined.
#include <netinet/in.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "engine/system/BAddr.h"
#include "foundation/Clock.h"
#include "foundation/NamedLock.h"
#include "relay/ciphers/ByteBuffer.h"
#include "relay/udpgw/DatagramBatch.h"
#include "relay/udpgw/UdpgwFlow.h"

class CSocksClient;
class CThreadPool;
class CNodeInfo;

// True for an IPv4 or IPv6 address with port 53.
bool IsDnsDestination(const BAddr& address);
// Same type and the same address bytes and port; type none never equals.
bool BAddrEqual(const BAddr& a, const BAddr& b);
// "a.b.c.d", eight "%x" groups for IPv6, "(none)"; returns the text.
const char* FormatIpAddress(const BAddr& address, char* text /* >= 40 bytes */);

// Manual-reset event the per-flow jobs set when they queued a reply: an
// eventfd that stays readable until Reset, waited on with poll (whose
// time-out holds under every sanitizer build, unlike a clock-wait).
class CReplyEvent {
public:
    CReplyEvent();
    ~CReplyEvent();
    CReplyEvent(const CReplyEvent&) = delete;
    CReplyEvent& operator=(const CReplyEvent&) = delete;
    void Set();
    // Returns the number of Sets since the last Reset.
    uint64_t Reset();
    // True when signalled within timeoutMs.
    bool Wait(int timeoutMs);

private:
    int m_fd;
};

class CTUNTAPProtoBase {
public:
    static constexpr int kReaderBufferSize = 65507;
    static constexpr int kDnsIdleSeconds = 20;
    static constexpr int kIdleSeconds = 60;
    static constexpr int kCrowdedTotal = 300;        // open flows before a route is considered
    static constexpr int kCrowdedDestination = 100;  // flows to one destination that move it
    // Open flows per udpgw connection. Every open flow holds one pool worker
    // for its whole life and the pool stops growing at 500, so a flow beyond
    // that would wait for an idle flow to expire (up to a minute) before its
    // first datagram went out; a DNS query must never wait behind idle
    // flows. A new flow over the cap makes the least recently active flow
    // yield instead: its job ends within one poll and its worker takes the
    // new flow. The cap also bounds the sockets one connection can hold.
    static constexpr int kMaxOpenFlows = 500;

    explicit CTUNTAPProtoBase(CSocksClient* client);
    virtual ~CTUNTAPProtoBase();
    CTUNTAPProtoBase(const CTUNTAPProtoBase&) = delete;
    CTUNTAPProtoBase& operator=(const CTUNTAPProtoBase&) = delete;

    // Starts the reader and writer and waits until the loop ends; 1. 0 at
    // once when the loop's threads cannot start (the connection is refused).
    virtual int Run();
    // kind 0 reader, 1 writer, 2 the per-flow job of flow; others 0.
    virtual int WorkerBody(UdpgwFlow* flow, int kind) = 0;
    virtual int IdleJob(UdpgwFlow* flow);

    int StartWorker(int kind);
    int RegisterWorker(uint32_t id);
    int UnregisterWorker(uint32_t id);
    void WaitWorkers();

    // The flow's socket, or -1 when no flow could be opened.
    int GetOrCreateFlow(uint8_t flags, uint16_t conid, const BAddr& destination, UdpgwFlow** out,
                        int jobKind);
    int OpenFlowSocket(UdpgwFlow* flow, int jobKind);
    void DestroyFlows();
    // Bytes consumed from the front; the rest waits for more input.
    int HandleFrames(const uint8_t* bytes, int length);
    void TakeReplies(UdpgwQueue& into);
    int SendQueuedReplies();
    // The writer's step after a wake-up: clears the pending mark, then
    // SendQueuedReplies.
    int TakeAndSendReplies();
    void ExpireIdleFlow(UdpgwFlow* flow);
    void ExpireIdleFlows();
    int CheckCrowding(const BAddr& destination);
    // With kMaxOpenFlows flows open, closes the least recently active one
    // (logged); true when one yielded.
    bool YieldLeastActiveFlow();

    // Both the relay's run flag and our own stop flag allow work.
    bool Running() const;
    void SetStop() { m_stop.store(1); }
    // Seconds for the idle checks, on the monotonic clock.
    static int64_t Now() { return MonotonicMs() / 1000; }

    CNodeInfo* node = nullptr;  // copied from the client before Run

    // Observers for tests and diagnostics.
    size_t FlowCount();
    size_t OpenFlowCount();

protected:
    // Sets the stop flag and waits for every pool job. Each concrete loop
    // calls it first in its destructor: a job still running must not reach
    // a loop whose derived part is already gone.
    void StopJobs();

    // Called on a fresh bound flow socket before it opens; false fails the
    // open (the Shadowsocks loop connects it to the node here).
    virtual bool PrepareFlowSocket(UdpgwFlow* flow, int socket);
    // Called when a record is built (cipher and plug-ins) and when it opens.
    virtual bool SetupFlow(UdpgwFlow* flow);
    virtual void ResetFlow(UdpgwFlow* flow);

    // Reader body shared by both loops: growable buffers grow by 65507
    // bytes when full; a fixed buffer that fills up with one unfinished
    // frame ends the reader.
    int RunReader(bool growable);
    // Writer body shared by both loops.
    int RunWriter();
    // The conid replies of the flow's use `gen` carry; false when the record
    // no longer serves that use.
    static bool CurrentConid(UdpgwFlow* flow, uint32_t gen, uint16_t& conid);
    // Hands the reply frames a job built in one pass (back to back) to the
    // engine and empties frames. When no one else is sending and the flow
    // has no earlier reply queued, the job sends them itself without
    // waiting: no wake-up of the writer. Otherwise, or for what the socket
    // did not take at once, the writer sends them (one queue item, at most
    // one signal). Counts them as received on counted.
    void DeliverReplies(CNodeInfo* counted, UdpgwFlow* flow, uint32_t gen, ByteBuffer& frames);

    // A per-flow job's wait: until a reply is readable on sock (or, for the
    // SOCKS5 loop, something on control), a frame was queued for the flow,
    // or the poll interval ends. The socket is not polled for writing: a
    // datagram socket is nearly always writable, and a wait on that would
    // spin. The flow's wake-up is consumed. False on a poll failure or an
    // error on a socket; readable tells whether sock has a reply.
    bool WaitForWork(UdpgwFlow* flow, int sock, bool& readable, int control = -1,
                     bool* controlReadable = nullptr);
    // Counts a send result on counted; false when sent is -1.
    static bool CountSent(CNodeInfo* counted, int sent);

    // A job's sending pass: the flow's queued frames go to sock in batches
    // of at most `batch` datagrams, one call each; fill(frame, length, k)
    // prepares msgs[k] for a frame (false: nothing to send for it). The
    // bytes sent (the flow's send time touched when any went out), or -1.
    template <class Fill>
    int SendQueuedFrames(UdpgwFlow* flow, int sock, UdpgwQueue& items, mmsghdr* msgs,
                         unsigned batch, Fill fill);
    // A job's receiving pass: what sock holds, at most kRepliesPerPass
    // datagrams; take(data, length, conid) appends a datagram's reply frame
    // to replies (false ends the flow). The frames built, those before a
    // failure too, go to the engine counted on counted. False when the flow
    // must end.
    template <class Take>
    bool ReceiveReplies(CNodeInfo* counted, UdpgwFlow* flow, uint32_t gen, int sock,
                        ReceiveSlots& slots, ByteBuffer& replies, Take take);
    // Replies read in one pass of a job before it looks at its send queue
    // again.
    static constexpr int kRepliesPerPass = 64;
    static constexpr int kSendTimeoutSeconds = 5;

    // Tells the writer that a reply was queued. Only the reply that finds
    // the writer with nothing pending writes the event; the writer clears
    // the mark before it takes the queues, so a reply queued after that
    // signals again and none waits unseen.
    void SignalReply()
    {
        if (!m_replyPending.exchange(true)) m_replyEvent.Set();
    }

    CSocksClient* m_client;
    int m_localSocket;
    CReplyEvent m_replyEvent;
    std::atomic<bool> m_replyPending{false};
    // Whoever writes the local socket holds it: the writer, or a job that
    // sends its own replies. Taken before the flow-table lock.
    std::mutex m_sendLock;
    // Bytes of frames a job's send left half written; they go first.
    ByteBuffer m_sendTail;  // guarded by m_sendLock

private:
    static void* ThreadMain(void* record);
    static void PoolJob(void* record);
    static int Thread_MainLoopWorker(UdpgwJob* record);
    void CountOpenFlows(const BAddr& destination, int& open, int& same);
    void FillFlow(UdpgwFlow* flow, uint8_t flags, uint16_t conid, const BAddr& destination);

    CNamedLock m_workerLock{L"Unspecific"};
    std::atomic<int32_t> m_stop{0};
    std::vector<uint32_t> m_workers;                  // guarded by m_workerLock
    std::vector<pthread_t> m_threads;                 // joined by WaitWorkers
    std::vector<std::unique_ptr<UdpgwFlow>> m_flows;  // guarded by m_flowLock
    std::atomic<int> m_flowRecords{0};                // m_flows.size(), read without the lock
    CNamedLock m_flowLock{L"Unspecific"};
    std::unique_ptr<CThreadPool> m_pool;
    bool m_poolStarted = false;
    std::atomic<uint32_t> m_nextWorkerId{1};
    std::atomic<uint64_t> m_nextOpenOrder{1};
    ByteBuffer m_replyBatch;  // guarded by m_sendLock
    // The reader's last flow: frames that follow for the same conid and
    // destination skip the table walk. Reader thread only.
    UdpgwFlow* m_lastFlow = nullptr;
    uint32_t m_lastGeneration = 0;
    uint16_t m_lastConid = 0;
    BAddr m_lastDestination{};
    UdpgwQueue m_replyItems;  // writer thread only: the replies of one pass
    int64_t m_lastSweep = 0;  // second of the last idle sweep; writer thread only
};

template <class Fill>
int CTUNTAPProtoBase::SendQueuedFrames(UdpgwFlow* flow, int sock, UdpgwQueue& items, mmsghdr* msgs,
                                       unsigned batch, Fill fill)
{
    if (flow->TakeSendQueue(items) == 0) return 0;
    int total = 0;
    unsigned n = 0;
    auto flush = [&] {
        int r = n ? SendDatagrams(sock, msgs, n, kSendTimeoutSeconds) : 0;
        n = 0;
        if (r < 0) return false;
        total += r;
        return true;
    };
    bool ok = ForEachFrame(items, [&](uint8_t* frame, int length) {
        if (!Running()) return false;
        if (!fill(frame, length, n)) return true;
        return ++n < batch || flush();
    });
    bool failed = !flush() || (!ok && Running());
    FreeQueueItems(items);
    if (failed) return -1;
    if (total > 0) flow->TouchSend(Now());
    return total;
}

template <class Take>
bool CTUNTAPProtoBase::ReceiveReplies(CNodeInfo* counted, UdpgwFlow* flow, uint32_t gen, int sock,
                                      ReceiveSlots& slots, ByteBuffer& replies, Take take)
{
    uint16_t conid;
    if (!CurrentConid(flow, gen, conid)) return true;  // the loop sees it is over
    bool ok = true;
    for (int taken = 0; ok && taken < kRepliesPerPass && Running();) {
        int n = slots.Receive(sock);
        if (n < 0) ok = false;
        for (int i = 0; ok && i < n; ++i)
            ok = take(slots.Data(unsigned(i)), slots.Length(unsigned(i)), conid);
        // Fewer than the slots: the socket held no more.
        if (n < int(ReceiveSlots::kSlots)) break;
        taken += n;
    }
    DeliverReplies(counted, flow, gen, replies);
    return ok;
}
