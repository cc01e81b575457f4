#include "relay/udpgw/UdpgwFlow.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "foundation/PrivateHeap.h"
#include "relay/NodeStages.h"
#include "relay/RelayControl.h"
#include "relay/plugins/Obfs.h"

namespace {

// Queue items of up to kItemBytes come from a free list of buffers of that
// size: a datagram then costs no allocation and no zero-fill on its way
// through the queues. Larger frames take a block of their own.
constexpr size_t kItemBytes = 2048;
constexpr size_t kKeptItems = 4096;  // 8 MiB at most, across every loop

struct ItemFreeList {
    std::mutex lock;
    std::vector<uint8_t*> buffers;
};

// Items may be freed by threads that outlive exit-time destructors.
ItemFreeList& FreeItems()
{
    static ItemFreeList* list = new ItemFreeList;
    return *list;
}

uint8_t* TakeItemBuffer(int length)
{
    if (size_t(length) <= kItemBytes) {
        ItemFreeList& list = FreeItems();
        {
            std::lock_guard<std::mutex> guard(list.lock);
            if (!list.buffers.empty()) {
                uint8_t* b = list.buffers.back();
                list.buffers.pop_back();
                return b;
            }
        }
        return static_cast<uint8_t*>(PrivateHeapAlloc(kItemBytes));
    }
    return static_cast<uint8_t*>(PrivateHeapAlloc(size_t(length)));
}

// Returns true when the item went into an empty queue.
bool Enqueue(CNamedLock& lock, UdpgwQueue& queue, const uint8_t* frame, int length)
{
    if (length <= 0) return false;
    auto* copy = TakeItemBuffer(length);
    if (!copy) return false;
    std::memcpy(copy, frame, size_t(length));
    CNamedLockGuard guard(lock);
    queue.push_back({copy, length});
    return queue.size() == 1;
}

void FreeUnder(CNamedLock& lock, UdpgwQueue& queue)
{
    CNamedLockGuard guard(lock);
    FreeQueueItems(queue);
}

// Closes a flow's sockets taken out of the record; the live-connection
// counter counts the UDP sockets.
void CloseSockets(int udp, int control)
{
    if (control != -1) ::close(control);
    if (udp != -1) {
        ::close(udp);
        RelayConnectionClosed();
    }
}

}  // namespace

void FreeQueueItems(UdpgwQueue& items)
{
    if (items.empty()) return;
    ItemFreeList& list = FreeItems();
    std::lock_guard<std::mutex> guard(list.lock);
    for (auto& item : items) {
        if (PrivateHeapSize(item.buffer) == kItemBytes && list.buffers.size() < kKeptItems)
            list.buffers.push_back(item.buffer);
        else
            PrivateHeapFree(item.buffer);
    }
    items.clear();
}

UdpgwFlow::UdpgwFlow(CNodeInfo* n) : node(n)
{
    BAddr_InitNone(&destination);
    wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

UdpgwFlow::~UdpgwFlow()
{
    if (wakeFd != -1) ::close(wakeFd);
    FreeQueueItems(sendQueue);
    FreeQueueItems(replyQueue);
}

void UdpgwFlow::QueueDatagram(const uint8_t* frame, int length)
{
    // Only the first frame of a batch signals: the job takes the whole queue
    // after it has consumed the signal, so later frames ride along.
    if (Enqueue(sendQueueLock, sendQueue, frame, length) && wakeFd != -1) {
        uint64_t one = 1;
        ssize_t n = ::write(wakeFd, &one, sizeof one);
        (void)n;  // a counter that is already set still wakes the job
    }
}

void UdpgwFlow::DrainWake()
{
    uint64_t value;
    ssize_t n = ::read(wakeFd, &value, sizeof value);
    (void)n;  // nothing pending is already drained
}

void UdpgwFlow::QueueReply(const uint8_t* frame, int length)
{
    Enqueue(replyQueueLock, replyQueue, frame, length);
}

bool UdpgwFlow::ReplyQueueEmpty()
{
    CNamedLockGuard guard(replyQueueLock);
    return replyQueue.empty();
}

int UdpgwFlow::TakeSendQueue(UdpgwQueue& into)
{
    bool held;
    {
        CNamedLockGuard state(stateLock);
        held = flags & 0x10;
    }
    CNamedLockGuard guard(sendQueueLock);
    if (closed.load() || held) return 0;
    int n = int(sendQueue.size());
    into.insert(into.end(), sendQueue.begin(), sendQueue.end());
    sendQueue.clear();
    return n;
}

void UdpgwFlow::Close()
{
    int udp = -1, control = -1;
    {
        CNamedLockGuard guard(stateLock);
        if (!jobActive) {
            udp = socket;
            control = controlSocket;
            socket = -1;
            controlSocket = -1;
        }
        closed = 1;
    }
    CloseSockets(udp, control);
    {
        CNamedLockGuard guard(stateLock);
        is_dns = 0;
        conid = 0;
        closed = 1;
        flags = 0;
        last_send = 0;
        last_receive = 0;
        BAddr_InitNone(&destination);
        std::memset(&relayAddress, 0, sizeof relayAddress);
    }
    FreeUnder(sendQueueLock, sendQueue);
    FreeUnder(replyQueueLock, replyQueue);
}

void UdpgwFlow::TouchSend(int64_t now)
{
    CNamedLockGuard guard(stateLock);
    last_send = now;
}

void UdpgwFlow::TouchReceive(int64_t now)
{
    CNamedLockGuard guard(stateLock);
    last_receive = now;
}

int UdpgwFlow::Socket()
{
    CNamedLockGuard guard(stateLock);
    return socket;
}

uint16_t UdpgwFlow::ConnectionId()
{
    CNamedLockGuard guard(stateLock);
    return conid;
}

bool UdpgwFlow::IsCurrent(uint32_t gen) const { return !closed.load() && generation.load() == gen; }

void UdpgwFlow::CloseOwnedByJob()
{
    int udp, control;
    {
        CNamedLockGuard guard(stateLock);
        udp = socket;
        control = controlSocket;
        socket = -1;
        controlSocket = -1;
    }
    CloseSockets(udp, control);
    Close();
}

void UdpgwFlow::ReleaseJob()
{
    int udp = -1, control = -1;
    {
        CNamedLockGuard guard(stateLock);
        jobActive = false;
        if (closed.load()) {
            udp = socket;
            control = controlSocket;
            socket = -1;
            controlSocket = -1;
        }
    }
    CloseSockets(udp, control);
}
