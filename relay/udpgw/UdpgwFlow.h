#pragma once
// UdpgwFlow: one udpgw connection id in use by a main loop, with its UDP
// socket towards the node, its queues and (for Shadowsocks nodes) its cipher
// and plug-ins.
//
// Records are owned by the loop's flow table and live as long as the loop.
// The state lock guards socket, closed, conid, flags, is_dns, destination,
// the time stamps, the control socket, the relay address and the job
// bookkeeping; the two queue locks guard their queues. Lock order: the
// loop's flow-table lock may be held while taking one flow lock; never two
// flow locks together.
//
// A record serves one per-flow job at a time: while `jobActive` is set the
// record is not reused, and the sockets belong to that job, which closes
// them itself when it ends (a Close from another thread only marks the
// flow closed). This keeps an old job from closing a new use of the record.
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/system/BAddr.h"
#include "foundation/NamedLock.h"

class CNodeInfo;
class CNodeStages;
class CTUNTAPProtoBase;

// Whole udpgw frames (2-byte length included) back to back, as the engine
// sent them, or finished reply frames back to back: one or more per item,
// in a private-heap buffer (small ones taken from a free list of item
// buffers).
struct UdpgwQueueItem {
    uint8_t* buffer;
    int length;
};
using UdpgwQueue = std::vector<UdpgwQueueItem>;

// Frees every item's buffer (small ones go back to the items' free list)
// and empties the list.
void FreeQueueItems(UdpgwQueue& items);

// What a worker thread or pool job runs: kind 0 reader, 1 writer, 2 the
// per-flow job of `flow`.
struct UdpgwJob {
    int32_t kind;
    CTUNTAPProtoBase* loop;
    struct UdpgwFlow* flow;
};

struct UdpgwFlow {
    explicit UdpgwFlow(CNodeInfo* n);
    ~UdpgwFlow();
    UdpgwFlow(const UdpgwFlow&) = delete;
    UdpgwFlow& operator=(const UdpgwFlow&) = delete;

    CNodeInfo* node;
    int socket = -1;
    uint8_t is_dns = 0;
    uint16_t conid = 0;              // host order
    std::atomic<uint8_t> closed{1};  // read without the lock during table walks
    uint8_t flags = 0;
    int64_t last_send = 0;
    int64_t last_receive = 0;
    uint64_t openOrder = 0;  // loop-wide count of opens; older is smaller
    BAddr destination;
    CNamedLock stateLock;
    std::unique_ptr<CNodeStages> stages;  // Shadowsocks nodes only
    CNamedLock sendQueueLock;
    CNamedLock replyQueueLock;
    UdpgwQueue sendQueue;
    UdpgwQueue replyQueue;
    int controlSocket = -1;      // SOCKS5 control connection
    sockaddr_in relayAddress{};  // where SOCKS5 datagrams go

    // Bumped by every open; a job compares it with the value it started with.
    std::atomic<uint32_t> generation{0};
    // Signalled when a frame lands in an empty send queue, so a per-flow job
    // waiting for work wakes at once instead of at the end of its nap.
    // Lives as long as the record.
    int wakeFd = -1;
    bool jobActive = false;          // a per-flow job is queued or running
    UdpgwJob job{2, nullptr, this};  // the record handed to the pool

    // Copy the bytes into a new private-heap buffer and append; nothing for
    // a zero length or a failed allocation.
    void QueueDatagram(const uint8_t* frame, int length);
    void QueueReply(const uint8_t* frame, int length);
    bool ReplyQueueEmpty();
    // Consumes a pending send-queue signal.
    void DrainWake();
    // Moves all queued frames to `into` unless the flow is closed or held.
    int TakeSendQueue(UdpgwQueue& into);
    // Closes the sockets (unless a job owns them), resets every field and
    // frees both queues. `now` stamps nothing; the loop supplies it for the
    // touches below.
    void Close();
    void TouchSend(int64_t now);
    void TouchReceive(int64_t now);

    // socket and conid read under the state lock.
    int Socket();
    uint16_t ConnectionId();

    // True while the flow is open and still the use the job of `gen` serves.
    bool IsCurrent(uint32_t gen) const;
    // The end of a per-flow job that owned the sockets: closes them and the
    // flow.
    void CloseOwnedByJob();
    // After any per-flow job returned: the record may be reused again, and
    // sockets left behind by a Close during the job are closed now.
    void ReleaseJob();
};
