// Says, while our unreachable halves are all that refuses IPv6, when
// another program's routes and rules start or stop carrying IPv6 outside
// the tunnel: what the connect sees, seen again. A thread of its own waits
// on the kernel's announcements of IPv6 routes, rules and addresses (their
// rtnetlink groups, in the frame of AnnouncementWatch.h) and on its stop.
// Whatever was announced, and also when announcements were lost, it looks
// once they have settled (a program laying many routes costs one look) as
// the connect looks: at the routes, rules and addresses whole
// (platform/network/Ipv6RoutedOut.h, through the frame's rtnetlink
// socket), and at the kernel's answer for an address of each half
// (platform/network/Ipv6RouteProbe.h). What it finds decides, never the
// announcements' order. It looks once at its start too, for changes
// between the look it starts from and its join.
//
// Lines, through `tell` on the watch's thread, those of what went first:
// "IPv6 is refused again by the unreachable routes: ..." when an address
// of a half is refused again, Ipv6OutrankedLine when one is sent on,
// "IPv6 is refused again to ...: ..." for networks IPv6 no longer reaches,
// Ipv6RoutedOutLine for those it now reaches, "Where IPv6 leaves is known
// again: ..." when no rule it cannot follow is reached any more,
// Ipv6NotKnownLine when more such rules are; "IPv6 routes could not be
// checked: ..." once when a look fails (it is tried again within a
// second). Stop returns once the thread has ended: nothing is said after
// it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/network/AnnouncementWatch.h"
#include "platform/network/Ipv6RouteProbe.h"
#include "platform/network/Ipv6RoutedOut.h"

namespace platform {

class Ipv6RoutedOutWatch {
public:
    using Tell = std::function<void(const std::string&)>;

    Ipv6RoutedOutWatch();
    ~Ipv6RoutedOutWatch();
    Ipv6RoutedOutWatch(const Ipv6RoutedOutWatch&) = delete;
    Ipv6RoutedOutWatch& operator=(const Ipv6RoutedOutWatch&) = delete;

    // Starts watching in the calling thread's network namespace (a running
    // watch is stopped first), from what the connect's probe and look found
    // (already said), for our TUN of this index (0: none); false with why
    // when the announcements cannot be had.
    bool Start(int tunIndex, Ipv6HalvesAnswer probed, Ipv6WaysOut said, Tell tell,
               std::string* failure = nullptr);
    void Stop();
    bool IsRunning() const { return m_frame.IsRunning(); }

private:
    void Run();
    // Looks whole and says what changed; false when the look failed.
    bool Look();

    AnnouncementWatch m_frame;

    // The watch thread's own from Start on.
    int m_tunIndex = 0;
    Ipv6HalvesAnswer m_probed = Ipv6HalvesAnswer::kRefused;
    Ipv6WaysOut m_said;
    Tell m_tell;
    bool m_saidNoLook = false;
};

}  // namespace platform
