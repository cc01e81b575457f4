// Says, while our unreachable halves are all that refuses IPv6, when
// another program's routes start or stop carrying IPv6 outside the tunnel
// (platform/network/Ipv6RoutedOut.h). A thread of its own waits on the
// kernel's announcements of IPv6 routes, rules and addresses (their
// rtnetlink groups, in the frame of AnnouncementWatch.h) and on its stop.
// Whatever was announced, and also when announcements were lost, it looks
// at the routes, rules and addresses whole once they have settled (a
// program laying many routes costs one look), through the frame's rtnetlink
// socket; what the look finds decides, never the announcements' order. It looks once at its start too,
// for changes between the look it starts from and its join.
//
// Lines, through `tell` on the watch's thread: Ipv6RoutedOutLine for
// networks that IPv6 now reaches, "IPv6 is refused to ... again: ..." for
// those it no longer does, "IPv6 routes could not be checked: ..." once
// when a look fails (it is tried again within a second). Stop returns once
// the thread has ended: nothing is said after it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/network/AnnouncementWatch.h"
#include "platform/nftables/Ipv6RejectTable.h"

namespace platform {

class Ipv6RoutedOutWatch {
public:
    using Tell = std::function<void(const std::string&)>;

    Ipv6RoutedOutWatch();
    ~Ipv6RoutedOutWatch();
    Ipv6RoutedOutWatch(const Ipv6RoutedOutWatch&) = delete;
    Ipv6RoutedOutWatch& operator=(const Ipv6RoutedOutWatch&) = delete;

    // Starts watching in the calling thread's network namespace (a running
    // watch is stopped first), from the networks already said, for our TUN
    // of this index (0: none); false with why when the announcements cannot
    // be had.
    bool Start(int tunIndex, std::vector<Ipv6Net> said, Tell tell, std::string* failure = nullptr);
    void Stop();
    bool IsRunning() const { return m_frame.IsRunning(); }

private:
    void Run();
    // Looks whole and says what changed; false when the look failed.
    bool Look();

    AnnouncementWatch m_frame;

    // The watch thread's own from Start on.
    int m_tunIndex = 0;
    std::vector<Ipv6Net> m_said;
    Tell m_tell;
    bool m_saidNoLook = false;
};

}  // namespace platform
