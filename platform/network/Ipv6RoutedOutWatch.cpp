/*
 * Runs the watch thread's loop. Run waits on the frame's announcements with a deadline and, once
 * they have settled, calls Look. Look redoes the whole look and the probe of the halves, then says
 * how they differ from what was said last. That last state (m_probed, m_said) comes from Start and
 * is replaced only after a successful look, so a failed look leaves the previous state for the
 * retry to compare against.
 */
#include "platform/network/Ipv6RoutedOutWatch.h"

#include <linux/rtnetlink.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "platform/network/Ipv6RoutedOut.h"

namespace platform {

namespace {

using Clock = AnnouncementWatch::Clock;
using namespace std::chrono_literals;

// How long announcements settle before the look: a program laying many
// routes in a row costs one look.
constexpr auto kSettle = 100ms;
// A look that failed is made again after this.
constexpr auto kLookRetry = 1s;

// True when n lies within any of the networks, so a network now held by a wider one that is
// reached is not said to be refused again.
bool InsideOneOf(const Ipv6Net& n, const std::vector<Ipv6Net>& networks) {
    return std::any_of(networks.begin(), networks.end(),
                       [&](const Ipv6Net& o) { return Ipv6NetInside(n, o); });
}

}  // namespace

Ipv6RoutedOutWatch::Ipv6RoutedOutWatch() = default;

Ipv6RoutedOutWatch::~Ipv6RoutedOutWatch() { Stop(); }

bool Ipv6RoutedOutWatch::Start(int tunIndex, Ipv6HalvesAnswer probed, Ipv6WaysOut said, Tell tell,
                               std::string* failure) {
    // Stops a running thread before the fields it reads are replaced.
    Stop();
    m_tunIndex = tunIndex;
    m_probed = probed;
    m_said = std::move(said);
    m_tell = std::move(tell);
    // Cleared so that the first failed look of this watch is said.
    m_saidNoLook = false;
    return m_frame.Start(
        {RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV6_RULE, RTNLGRP_IPV6_IFADDR}, [this] { Run(); }, failure);
}

void Ipv6RoutedOutWatch::Stop() { m_frame.Stop(); }

void Ipv6RoutedOutWatch::Run() {
    // The first look is at once, for changes between the connect's look and the join.
    Clock::time_point lookAt = Clock::now();
    for (;;) {
        bool announced = false;
        std::string failure;
        if (!m_frame.Wait(lookAt, &announced, &failure)) {
            if (!failure.empty()) m_tell("IPv6 routes are no longer watched: " + failure);
            return;
        }
        // Only an announcement with no look pending sets the time, so later ones do not push it
        // back: routes announced at 0, 30 and 90 ms are looked at once, at 100 ms.
        if (announced && lookAt == Clock::time_point::max()) lookAt = Clock::now() + kSettle;
        const Clock::time_point now = Clock::now();
        // A successful look waits for the next announcement; a failed one is retried a second
        // later even without one.
        if (now >= lookAt) lookAt = Look() ? Clock::time_point::max() : now + kLookRetry;
    }
}

bool Ipv6RoutedOutWatch::Look() {
    Ipv6WaysOut now;
    const int rc = LookAtIpv6RoutedOut(m_frame.Looks(), m_tunIndex, &now);
    if (rc != 0) {
        // Said once per run of failures; a successful look arms it again.
        if (!m_saidNoLook) m_tell(std::string("IPv6 routes could not be checked: ") + strerror(-rc));
        m_saidNoLook = true;
        return false;
    }
    m_saidNoLook = false;
    const Ipv6HalvesAnswer probed = ProbeIpv6Halves(ProbeIpv6Route);
    const bool wasRouted = m_probed == Ipv6HalvesAnswer::kRouted,
               routed = probed == Ipv6HalvesAnswer::kRouted;
    // A network inside one reached now is not refused again; one that came
    // inside one said before is named all the same. What went is said
    // before what came, so the two read as what holds.
    std::vector<std::string> went, came;
    // Gone means no longer inside any network reached now, while came below is any network not
    // said before, matched exactly.
    for (const Ipv6Net& n : m_said.networks)
        if (!InsideOneOf(n, now.networks)) went.push_back(Ipv6NetText(n));
    for (const Ipv6Net& n : now.networks)
        if (std::find(m_said.networks.begin(), m_said.networks.end(), n) == m_said.networks.end())
            came.push_back(Ipv6NetText(n));
    const bool unreadCame = std::any_of(now.unread.begin(), now.unread.end(), [&](const Ipv6UnreadRule& r) {
        return std::find(m_said.unread.begin(), m_said.unread.end(), r) == m_said.unread.end();
    });
    // The lines of what went come first, then those of what came.
    if (wasRouted && !routed)
        m_tell(
            "IPv6 is refused again by the unreachable routes: no route or rule of another program's comes "
            "before "
            "them any more");
    if (!went.empty())
        m_tell("IPv6 is refused again to " + Ipv6NetworksText(went) +
               ": no route or rule of another program's leads there past the unreachable routes any more");
    if (!m_said.unread.empty() && now.unread.empty())
        m_tell("Where IPv6 leaves is known again: no rule the look cannot follow is reached any more");
    if (routed && !wasRouted) m_tell(Ipv6OutrankedLine());
    if (!came.empty()) m_tell(Ipv6RoutedOutLine(came));
    if (unreadCame) m_tell(Ipv6NotKnownLine(now.unread));
    // Replaced only after every line of this look has been said.
    m_probed = probed;
    m_said = std::move(now);
    return true;
}

}  // namespace platform
