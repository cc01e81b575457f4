#include "platform/network/Ipv6RoutedOutWatch.h"

#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/network/Ipv6RoutedOut.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How long announcements settle before the look: a program laying many
// routes in a row costs one look.
constexpr auto kSettle = 100ms;
// A look that failed is made again after this.
constexpr auto kLookRetry = 1s;

bool InsideOneOf(const Ipv6Net& n, const std::vector<Ipv6Net>& networks) {
    return std::any_of(networks.begin(), networks.end(),
                       [&](const Ipv6Net& o) { return Ipv6NetInside(n, o); });
}

// What the announcement socket holds is read and left: only that something
// changed counts. False when the socket failed otherwise.
bool Drain(NetlinkSocket& socket) {
    for (;;) {
        const int n = socket.Read(0);
        // A full queue (ENOBUFS) or a datagram larger than the read: some
        // announcements were dropped, which a look covers as well.
        if (n >= 0 || n == -ENOBUFS || n == -EMSGSIZE) continue;
        return n == -EAGAIN;
    }
}

}  // namespace

Ipv6RoutedOutWatch::Ipv6RoutedOutWatch() = default;

Ipv6RoutedOutWatch::~Ipv6RoutedOutWatch() { Stop(); }

bool Ipv6RoutedOutWatch::Start(int tunIndex, std::vector<Ipv6Net> said, Tell tell, std::string* failure) {
    Stop();
    auto fail = [&](const std::string& why) {
        if (failure != nullptr) *failure = why;
        m_announcements.reset();
        m_netlink.reset();
        if (m_wake >= 0) close(m_wake);
        m_wake = -1;
        return false;
    };
    m_announcements = std::make_unique<NetlinkSocket>(NETLINK_ROUTE);
    if (!m_announcements->IsOpen()) return fail(strerror(m_announcements->Error()));
    for (unsigned group : {RTNLGRP_IPV6_ROUTE, RTNLGRP_IPV6_RULE, RTNLGRP_IPV6_IFADDR})
        if (int rc = m_announcements->Join(group))
            return fail(std::string("the kernel's announcements cannot be had: ") + strerror(-rc));
    m_netlink = std::make_unique<Netlink>();
    if (!m_netlink->IsOpen()) return fail("rtnetlink could not be opened");
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return fail(strerror(errno));
    m_tunIndex = tunIndex;
    m_said = std::move(said);
    m_tell = std::move(tell);
    m_saidNoLook = false;
    // A thread the system cannot start is a failure like the others.
    try {
        m_thread = std::thread([this] { Run(); });
    } catch (const std::system_error& e) {
        return fail(std::string("its thread could not start: ") + e.what());
    }
    return true;
}

void Ipv6RoutedOutWatch::Stop() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_wake >= 0) close(m_wake);
    m_wake = -1;
    m_announcements.reset();
    m_netlink.reset();
}

void Ipv6RoutedOutWatch::Run() {
    Clock::time_point lookAt = Clock::now();
    for (;;) {
        Clock::time_point now = Clock::now();
        const int timeout = lookAt == Clock::time_point::max()
                                ? -1
                                : int(std::max<int64_t>(
                                      0, std::chrono::ceil<std::chrono::milliseconds>(lookAt - now).count()));
        pollfd p[2] = {{m_announcements->Fd(), POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int r = poll(p, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents != 0) {
            if (r < 0) m_tell(std::string("IPv6 routes are no longer watched: ") + strerror(errno));
            return;
        }
        now = Clock::now();
        if (p[0].revents != 0) {
            if (!Drain(*m_announcements)) {
                m_tell("IPv6 routes are no longer watched: the kernel's announcements failed");
                return;
            }
            if (lookAt == Clock::time_point::max()) lookAt = now + kSettle;
        }
        if (now >= lookAt) lookAt = Look() ? Clock::time_point::max() : now + kLookRetry;
    }
}

bool Ipv6RoutedOutWatch::Look() {
    std::vector<Ipv6Net> now;
    const int rc = LookAtIpv6RoutedOut(*m_netlink, m_tunIndex, &now);
    if (rc != 0) {
        if (!m_saidNoLook) m_tell(std::string("IPv6 routes could not be checked: ") + strerror(-rc));
        m_saidNoLook = true;
        return false;
    }
    m_saidNoLook = false;
    // A network inside one reached now is not refused again; one that came
    // inside one said before is named all the same, after the lines of
    // those gone, so the two read as what holds.
    std::vector<std::string> went, came;
    for (const Ipv6Net& n : m_said)
        if (!InsideOneOf(n, now)) went.push_back(Ipv6NetText(n));
    for (const Ipv6Net& n : now)
        if (std::find(m_said.begin(), m_said.end(), n) == m_said.end()) came.push_back(Ipv6NetText(n));
    if (!went.empty())
        m_tell("IPv6 is refused again to " + Ipv6NetworksText(went) +
               ": no route or rule of another program's leads there past the unreachable routes any more");
    if (!came.empty()) m_tell(Ipv6RoutedOutLine(came));
    m_said = std::move(now);
    return true;
}

}  // namespace platform
