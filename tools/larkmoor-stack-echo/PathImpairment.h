// Loss, reordering and delay on the path between the device and the stack,
// for kernels without the netem queueing discipline. Like netem: a packet is
// lost with `loss` percent, sent at once with `reorder` percent, and held for
// `delay_ms` otherwise, so that the held ones arrive after later packets.
// Engine thread only; the reactor must outlive the object.
#pragma once
#include <cstdint>
#include <deque>
#include <functional>
#include <random>
#include <vector>

#include "engine/system/BReactor.h"

class PathImpairment {
public:
    using Deliver = std::function<void(const uint8_t* data, int len)>;

    PathImpairment(BReactor* reactor, double loss, double reorder, int delay_ms);
    ~PathImpairment();
    PathImpairment(const PathImpairment&) = delete;
    PathImpairment& operator=(const PathImpairment&) = delete;

    // Passes the packet to deliver now, later or never.
    void Pass(const uint8_t* data, int len, const Deliver* deliver);

private:
    struct Held {
        btime_t due;
        const Deliver* deliver;
        std::vector<uint8_t> bytes;
    };
    static void OnTimer(void* user);
    void Arm();

    BReactor* reactor_;
    double loss_, reorder_;
    int delay_ms_;
    std::mt19937 rng_{12345};
    std::uniform_real_distribution<double> pct_{0.0, 100.0};
    std::deque<Held> held_;
    BTimer timer_;
};
