/*
 * Moves finished frames from the engine thread to a writer thread through a ring of m_slots slots
 * of kSlotSize bytes. m_head counts frames the engine handed over and m_tail counts frames Run has
 * written. Frame n lives in slot n modulo m_slots, and Acquire keeps head minus tail below
 * m_slots, so the slot at head is never one the writer still reads. Each side raises its waits
 * flag before it sleeps, so the other side takes the lock to notify only when someone sleeps.
 */
#include "engine/tuntap/TunWriter.h"

#include <errno.h>
#include <unistd.h>

#include <system_error>

#include "foundation/ThreadGuard.h"
#include "platform/process/CrashSignals.h"

TunWriter::TunWriter(int fd, int slots, ReportFn report, void *user)
    : m_fd(fd), m_slots(slots), m_report(report), m_user(user), m_mem((size_t)slots * kSlotSize), m_len((size_t)slots)
{
}

TunWriter::~TunWriter() { Stop(); }

bool TunWriter::Start()
{
    try {
        m_thread = std::thread([this] {
            platform::ScopedAltSignalStack alt_stack;
            RunGuarded("device writer", [this] { Run(); });
        });
    } catch (const std::system_error &) {
        return false;
    }
    return true;
}

uint8_t *TunWriter::Acquire()
{
    // With 4 slots, head 9 and tail 5, four frames are queued. This waits until tail is 6, which
    // frees slot 1 for frame 9.
    WaitUntilQueued(m_slots - 1);
    return Slot(m_head.load(std::memory_order_relaxed));
}

void TunWriter::WriteNow(int len)
{
    // Waiting for an empty queue keeps this frame after every queued one. Head does not advance,
    // so the same slot is built in again.
    WaitUntilQueued(0);
    WriteFrame(Slot(m_head.load(std::memory_order_relaxed)), len);
}

uint8_t *TunWriter::Slot(uint64_t frame) { return m_mem.data() + (size_t)(frame % (uint64_t)m_slots) * kSlotSize; }

void TunWriter::WaitUntilQueued(int most)
{
    uint64_t head = m_head.load(std::memory_order_relaxed);
    auto done = [&] { return head - m_tail.load(std::memory_order_seq_cst) <= (uint64_t)most; };
    if (done()) {
        return;
    }
    std::unique_lock<std::mutex> lock(m_lock);
    // Announced before the check so that a frame written in between is
    // either seen here or followed by a notify.
    m_engine_waits.store(true, std::memory_order_seq_cst);
    m_wake_engine.wait(lock, done);
    m_engine_waits.store(false, std::memory_order_relaxed);
}

void TunWriter::WriteFrame(const uint8_t *frame, int len)
{
    ssize_t r;
    do {
        // A write is repeated only after a signal interrupts it. Any other failure, or a short
        // write, is reported once and that frame is not written again.
        r = write(m_fd, frame, (size_t)len);
    } while (r < 0 && errno == EINTR);
    if (r != len) {
        m_report(m_user, r < 0 ? errno : 0, (long)r, len);
    }
}

void TunWriter::Submit(int len)
{
    uint64_t head = m_head.load(std::memory_order_relaxed);
    m_len[(size_t)(head % (uint64_t)m_slots)] = len;
    // The length is stored before this store, and Run reads head with acquire, so the writer
    // always sees the length of the frame it takes.
    m_head.store(head + 1, std::memory_order_seq_cst);
    if (m_writer_waits.load(std::memory_order_seq_cst)) {
        // Notifying under the lock keeps the notify from falling between the writer's check of its
        // predicate and its sleep.
        std::lock_guard<std::mutex> lock(m_lock);
        m_wake_writer.notify_one();
    }
}

void TunWriter::Stop()
{
    if (!m_thread.joinable()) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Set under the lock so the writer's wait predicate sees it. Run still writes every queued
        // frame before it returns.
        m_stop = true;
        m_wake_writer.notify_one();
    }
    m_thread.join();
}

void TunWriter::Run()
{
    uint64_t tail = m_tail.load(std::memory_order_relaxed);
    for (;;) {
        if (m_head.load(std::memory_order_acquire) == tail) {
            std::unique_lock<std::mutex> lock(m_lock);
            m_writer_waits.store(true, std::memory_order_seq_cst);
            m_wake_writer.wait(lock, [&] { return m_head.load(std::memory_order_seq_cst) != tail || m_stop; });
            m_writer_waits.store(false, std::memory_order_relaxed);
            if (m_head.load(std::memory_order_acquire) == tail) {
                return;  // stopped with nothing left to write
            }
        }
        WriteFrame(Slot(tail), m_len[(size_t)(tail % (uint64_t)m_slots)]);
        m_tail.store(++tail, std::memory_order_seq_cst);
        if (m_engine_waits.load(std::memory_order_seq_cst)) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_wake_engine.notify_one();
        }
    }
}
