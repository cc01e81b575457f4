/*
 * Couples an rtnetlink socket joined to announcement groups, a second rtnetlink socket for the
 * watch's looks, and a WatchThread. Start opens both sockets before the thread runs, and Stop
 * joins the thread before dropping them, so the thread never outlives its sockets. Wait reduces a
 * wake-up to whether anything was announced, reading the socket empty and keeping nothing.
 */
#include "platform/network/AnnouncementWatch.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace platform {

AnnouncementWatch::AnnouncementWatch() = default;

AnnouncementWatch::~AnnouncementWatch() { Stop(); }

bool AnnouncementWatch::Start(std::initializer_list<unsigned> groups, std::function<void()> run,
                              std::string* failure) {
    Stop();
    // Any failure drops the sockets already opened, leaving the watch as if it had never started.
    auto fail = [&](const std::string& why) {
        if (failure != nullptr) *failure = why;
        m_announcements.reset();
        m_netlink.reset();
        return false;
    };
    m_announcements = std::make_unique<NetlinkSocket>(NETLINK_ROUTE);
    if (!m_announcements->IsOpen()) return fail(strerror(m_announcements->Error()));
    for (unsigned group : groups)
        if (int rc = m_announcements->Join(group))
            return fail(std::string("the kernel's announcements cannot be had: ") + strerror(-rc));
    m_netlink = std::make_unique<Netlink>();
    if (!m_netlink->IsOpen()) return fail("rtnetlink could not be opened");
    std::string why;
    if (!m_thread.Start(m_announcements->Fd(), std::move(run), &why)) return fail(why);
    return true;
}

void AnnouncementWatch::Stop() {
    m_thread.Stop();
    m_announcements.reset();
    m_netlink.reset();
}

bool AnnouncementWatch::Wait(Clock::time_point until, bool* announced, std::string* failure) {
    *announced = false;
    int error = 0;
    switch (m_thread.Wait(until, &error)) {
        case WatchThread::Woken::kTimedOut:
            return true;
        case WatchThread::Woken::kStopped:
            return false;
        case WatchThread::Woken::kFailed:
            *failure = strerror(error);
            return false;
        case WatchThread::Woken::kReady:
            break;
    }
    for (;;) {
        const int n = m_announcements->Read(0);
        // Contents are dropped. Lost announcements (-ENOBUFS, -EMSGSIZE) still count, so reading
        // goes on until -EAGAIN says the queue is empty.
        if (n >= 0 || n == -ENOBUFS || n == -EMSGSIZE) continue;
        if (n != -EAGAIN) {
            *failure = "the kernel's announcements failed";
            return false;
        }
        *announced = true;
        return true;
    }
}

}  // namespace platform
