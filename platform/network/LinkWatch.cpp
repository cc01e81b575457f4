#include "platform/network/LinkWatch.h"

#include <linux/rtnetlink.h>

#include <algorithm>
#include <chrono>
#include <utility>

namespace platform {

LinkWatch::LinkWatch() = default;

LinkWatch::~LinkWatch() { Stop(); }

bool LinkWatch::Start(int periodMs, Look look, Ended ended, std::string* failure) {
    Stop();
    m_periodMs = std::max(1, periodMs);
    m_look = std::move(look);
    m_ended = std::move(ended);
    return m_frame.Start(
        {RTNLGRP_LINK}, [this] { Run(); }, failure);
}

void LinkWatch::Run() {
    using Clock = AnnouncementWatch::Clock;
    // The first look at once: a change between the caller's last look and
    // the join is not announced to us.
    Clock::time_point lookAt = Clock::now();
    for (;;) {
        bool announced = false;
        std::string failure;
        if (!m_frame.Wait(lookAt, &announced, &failure)) {
            if (!failure.empty() && m_ended) m_ended(failure);
            return;
        }
        if (announced) lookAt = Clock::now();
        if (Clock::now() < lookAt) continue;
        if (!m_look(m_frame.Looks())) return;
        lookAt = Clock::now() + std::chrono::milliseconds(m_periodMs);
    }
}

}  // namespace platform
