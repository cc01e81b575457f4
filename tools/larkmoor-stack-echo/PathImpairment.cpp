/*
 * Impairs packets with a fixed-seed random generator, a FIFO of held copies and one reactor timer.
 * Pass draws from [0,100) for loss and then for immediate delivery; every other packet is copied
 * with a due time. Every held packet gets the same delay and is appended in arrival order, so the
 * deque's front is always the earliest due. OnTimer delivers each due packet and re-arms for the
 * next.
 */
#include "PathImpairment.h"

#include "engine/system/BTime.h"

PathImpairment::PathImpairment(BReactor* reactor, double loss, double reorder, int delay_ms)
    : reactor_(reactor), loss_(loss), reorder_(reorder), delay_ms_(delay_ms) {
    BTimer_Init(&timer_, 1, OnTimer, this);
}

PathImpairment::~PathImpairment() { BReactor_RemoveTimer(reactor_, &timer_); }

void PathImpairment::Pass(const uint8_t* data, int len, const Deliver* deliver) {
    // With the fixed seed, the same packet sequence gives the same drops, because each kept packet
    // takes one more draw. A loss of 100 drops every packet, since the draw never reaches 100.
    if (pct_(rng_) < loss_) return;
    if (delay_ms_ <= 0 || pct_(rng_) < reorder_) {
        (*deliver)(data, len);
        return;
    }
    held_.push_back(Held{btime_gettime() + delay_ms_, deliver, std::vector<uint8_t>(data, data + len)});
    Arm();
}

void PathImpairment::Arm() {
    // The single timer is left alone while running, because it already points at the front, which
    // later appends cannot precede.
    if (held_.empty() || BTimer_IsRunning(&timer_)) return;
    BReactor_SetTimerAbsolute(reactor_, &timer_, held_.front().due);
}

void PathImpairment::OnTimer(void* user) {
    auto* self = static_cast<PathImpairment*>(user);
    btime_t now = btime_gettime();
    // Delivering may hand new packets to Pass; take the due ones first.
    std::deque<Held> due;
    while (!self->held_.empty() && self->held_.front().due <= now) {
        due.push_back(std::move(self->held_.front()));
        self->held_.pop_front();
    }
    for (Held& h : due) (*h.deliver)(h.bytes.data(), static_cast<int>(h.bytes.size()));
    self->Arm();
}
