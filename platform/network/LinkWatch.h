// Looks at links while a connection lasts: a thread of its own calls
// `look` at its start, every period, and as soon as the kernel announces a
// change of any link (rtnetlink's link group), whichever comes first; lost
// announcements bring a look too. The look runs on the rtnetlink socket of
// the watch's frame (AnnouncementWatch.h). What the look finds decides,
// never the announcements.
//
// The watch ends when `look` returns false (what it looked for was found)
// or at Stop, which returns once the thread has ended: nothing is looked at
// or called after it. A wait that fails ends the watch with one call of
// `ended` (its reason), on the watch's thread.
#pragma once

#include <functional>
#include <string>

#include "platform/netlink/Netlink.h"
#include "platform/network/AnnouncementWatch.h"

namespace platform {

class LinkWatch {
public:
    // One look through the watch's socket; false ends the watch.
    using Look = std::function<bool(Netlink&)>;
    using Ended = std::function<void(const std::string&)>;

    LinkWatch();
    ~LinkWatch();
    LinkWatch(const LinkWatch&) = delete;
    LinkWatch& operator=(const LinkWatch&) = delete;

    // Starts watching in the calling thread's network namespace (a running
    // watch is stopped first); false with why when the announcements cannot
    // be had or the thread cannot start.
    bool Start(int periodMs, Look look, Ended ended, std::string* failure = nullptr);
    void Stop() { m_frame.Stop(); }

private:
    void Run();

    AnnouncementWatch m_frame;

    // The watch thread's own from Start on.
    int m_periodMs = 0;
    Look m_look;
    Ended m_ended;
};

}  // namespace platform
