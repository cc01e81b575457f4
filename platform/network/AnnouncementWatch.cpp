#include "platform/network/AnnouncementWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace platform {

AnnouncementWatch::AnnouncementWatch() = default;

AnnouncementWatch::~AnnouncementWatch() { Stop(); }

bool AnnouncementWatch::Start(std::initializer_list<unsigned> groups, std::function<void()> run,
                              std::string* failure) {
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
    for (unsigned group : groups)
        if (int rc = m_announcements->Join(group))
            return fail(std::string("the kernel's announcements cannot be had: ") + strerror(-rc));
    m_netlink = std::make_unique<Netlink>();
    if (!m_netlink->IsOpen()) return fail("rtnetlink could not be opened");
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return fail(strerror(errno));
    // A thread the system cannot start is a failure like the others.
    try {
        m_thread = std::thread(std::move(run));
    } catch (const std::system_error& e) {
        return fail(std::string("its thread could not start: ") + e.what());
    }
    return true;
}

void AnnouncementWatch::Stop() {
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

bool AnnouncementWatch::Wait(Clock::time_point until, bool* announced, std::string* failure) {
    *announced = false;
    for (;;) {
        const int timeout =
            until == Clock::time_point::max()
                ? -1
                : int(std::max<int64_t>(
                      0, std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count()));
        pollfd p[2] = {{m_announcements->Fd(), POLLIN, 0}, {m_wake, POLLIN, 0}};
        const int r = poll(p, 2, timeout);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            *failure = strerror(errno);
            return false;
        }
        if (p[1].revents != 0) return false;
        if (p[0].revents == 0) return true;
        for (;;) {
            const int n = m_announcements->Read(0);
            if (n >= 0 || n == -ENOBUFS || n == -EMSGSIZE) continue;
            if (n != -EAGAIN) {
                *failure = "the kernel's announcements failed";
                return false;
            }
            *announced = true;
            return true;
        }
    }
}

}  // namespace platform
