// The frame our rtnetlink watches stand in (LinkWatch.h,
// Ipv6RoutedOutWatch.h): a NetlinkSocket in some of rtnetlink's
// announcement groups, an rtnetlink socket of the watch's own for its
// looks (opened at the start and kept, so a look never needs a new
// descriptor), and the watch's thread (platform/netlink/WatchThread.h),
// which waits on the announcements or the stop. For a watch only that something was announced
// counts: what the announcement socket holds is read and left, and lost
// announcements (a full queue, a datagram larger than the read) count as
// announced; the watch's look finds what changed. Stop returns once the
// thread has ended.
#pragma once

#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>

#include "platform/netlink/Netlink.h"
#include "platform/netlink/NetlinkSocket.h"
#include "platform/netlink/WatchThread.h"

namespace platform {

class AnnouncementWatch {
public:
    using Clock = std::chrono::steady_clock;

    AnnouncementWatch();
    ~AnnouncementWatch();
    AnnouncementWatch(const AnnouncementWatch&) = delete;
    AnnouncementWatch& operator=(const AnnouncementWatch&) = delete;

    // Opens the sockets in the calling thread's network namespace, joined
    // to `groups` (RTNLGRP_*), and runs `run` on a thread of its own until
    // it returns or Stop; a running one is stopped first. False with why
    // when the announcements cannot be had or the thread cannot start.
    bool Start(std::initializer_list<unsigned> groups, std::function<void()> run, std::string* failure);
    void Stop();
    bool IsRunning() const { return m_thread.IsRunning(); }

    // For the thread: waits until `until` (Clock::time_point::max(): no
    // end) for announcements (*announced) or the stop. False when the
    // thread is to end: stopped, or with *failure when the wait or the
    // announcement socket failed.
    bool Wait(Clock::time_point until, bool* announced, std::string* failure);
    // The looks' socket, for the thread.
    Netlink& Looks() { return *m_netlink; }

private:
    std::unique_ptr<NetlinkSocket> m_announcements;
    std::unique_ptr<Netlink> m_netlink;
    WatchThread m_thread;
};

}  // namespace platform
