#include "platform/Ipv6RejectTableWatch.h"

#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/Ipv6RejectTable.h"
#include "platform/NftablesNetlink.h"

namespace platform {

namespace {

// How long a removal waits for its transaction's end to be announced
// (which names the process) before the table is looked for all the same.
constexpr int kEndWaitMs = 200;

// The process that took the table away, as the kernel names it. A name is
// outside text: only a plain one is shown.
std::string Who(const NftablesEvents::Batch& batch) {
    if (batch.pid <= 0) return "";
    bool plain = !batch.process.empty();
    for (char c : batch.process)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.');
    return " by " + (plain ? batch.process + " (pid " : std::string("process (pid ")) +
           std::to_string(batch.pid) + ")";
}

}  // namespace

Ipv6RejectTableWatch::Ipv6RejectTableWatch() = default;

Ipv6RejectTableWatch::~Ipv6RejectTableWatch() { Stop(); }

bool Ipv6RejectTableWatch::Start(Tell tell, std::string* failure) {
    Stop();
    auto events = std::make_unique<NftablesEvents>();
    if (events->Fd() < 0) {
        if (failure != nullptr) *failure = strerror(events->Error());
        return false;
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) {
        if (failure != nullptr) *failure = strerror(errno);
        return false;
    }
    m_events = std::move(events);
    m_tell = std::move(tell);
    m_thread = std::thread([this] { Run(); });
    return true;
}

void Ipv6RejectTableWatch::Stop() {
    if (m_thread.joinable()) {
        uint64_t one = 1;
        (void)!write(m_wake, &one, sizeof one);
        m_thread.join();
    }
    if (m_wake >= 0) close(m_wake);
    m_wake = -1;
    m_events.reset();
}

void Ipv6RejectTableWatch::Run() {
    NftablesEvents::Batch batch;
    for (;;) {
        pollfd p[2] = {{m_events->Fd(), POLLIN, 0}, {m_wake, POLLIN, 0}};
        bool waiting = batch.tableRemoved || batch.lost;
        int r = poll(p, 2, waiting ? kEndWaitMs : -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents != 0) return;
        if (p[0].revents != 0) m_events->Drain(NFPROTO_IPV6, kOurIpv6TableName, &batch);
        if (!(batch.tableRemoved || batch.lost) || !(batch.ended || batch.lost || r == 0)) continue;
        const NftablesEvents::Batch seen = batch;
        batch = {};
        // Our own replacement, or laid again by someone: nothing to do.
        if (Ipv6TablePresence(kOurIpv6TableName) == TablePresence::kPresent) continue;
        std::string what = seen.tableRemoved ? "our table was removed" + Who(seen)
                                             : "our table is gone (nf_tables' announcements were lost)";
        std::string failure;
        if (LayIpv6RejectTable(&failure))
            m_tell("IPv6 refusal laid again: " + what);
        else
            m_tell("IPv6 refusal could not be laid again (" + what + "): " + failure);
    }
}

}  // namespace platform
