// TunWriter: a thread of the device's own that writes finished frames to it,
// in the order they were handed over.
//
// A write into a TUN device runs the receiving half of the local stack (the
// application's TCP, its wake-up) before it returns. On the engine thread
// that work stalls the loop that has to read the acknowledgements it
// produces; handed to this thread, it runs beside the loop, the way a
// device driver takes a packet and indicates it later.
//
// Frames live in a fixed ring of slots: nothing is allocated per frame, and
// when every slot is queued Acquire waits for the writer, so a device slower
// than the engine holds the engine back exactly as a synchronous write did.
// Acquire, Submit and WriteNow belong to one thread (the engine's); the
// report function is called on the thread that made the write.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

class TunWriter {
public:
    // A failed write (err: errno) or a short one (wrote < len); the frame is
    // lost, the ones after it are still written.
    typedef void (*ReportFn)(void *user, int err, long wrote, int len);
    // A virtio-net header and the largest IP packet.
    static const int kSlotSize = 10 + 65535;

    TunWriter(int fd, int slots, ReportFn report, void *user);
    ~TunWriter();
    TunWriter(const TunWriter &) = delete;
    TunWriter &operator=(const TunWriter &) = delete;

    // Starts the thread; false when it cannot (the caller writes itself).
    bool Start();
    // The slot the next frame is built in (kSlotSize bytes); waits while
    // every slot is queued. Valid until the matching Submit.
    uint8_t *Acquire();
    // Queues the acquired slot's first len bytes as one write.
    void Submit(int len);
    // Writes the acquired slot's first len bytes on the calling thread,
    // after every frame queued before it has been written (so the order
    // holds); the slot stays the next one Acquire gives.
    void WriteNow(int len);
    // Writes what is queued, then ends the thread. Idempotent.
    void Stop();

private:
    void Run();
    void WriteFrame(const uint8_t *frame, int len);
    // Where the frame with this number (m_head, m_tail count them) lives.
    uint8_t *Slot(uint64_t frame);
    // Engine side: waits until at most `most` frames are queued unwritten.
    void WaitUntilQueued(int most);

    const int m_fd;
    const int m_slots;
    ReportFn m_report;
    void *m_user;
    std::vector<uint8_t> m_mem;
    std::vector<int> m_len;
    // Frames handed over and frames written; they only grow, each on its
    // own thread, and differ by at most m_slots.
    std::atomic<uint64_t> m_head{0};
    std::atomic<uint64_t> m_tail{0};
    std::mutex m_lock;
    std::condition_variable m_wake_writer;
    std::condition_variable m_wake_engine;
    std::atomic<bool> m_writer_waits{false};
    std::atomic<bool> m_engine_waits{false};
    bool m_stop = false;  // under m_lock
    std::thread m_thread;
};
