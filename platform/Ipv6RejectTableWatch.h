// Keeps our IPv6 table (platform/Ipv6RejectTable.h) laid while a connection
// lasts. A thread of its own waits in poll() on nf_tables' change
// announcements (our netlink socket in the NFNLGRP_NFTABLES group) and on a
// wake-up descriptor for its stop: when a transaction took our table away
// (another program's `delete table`, `flush ruleset`) and it is not there
// once that transaction ended, the table is laid again and the owner told
// once what happened. Our own replacement deletes and re-creates the table
// in one transaction, so the table is there when its announcement is read
// and nothing is laid: no loop on our own events.
//
// The watch lays in the network namespace of the thread that started it.
// Stop returns once the thread has ended, so no lay of the watch comes
// after it: stop it before the table's removal.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace platform {

class NftablesEvents;

class Ipv6RejectTableWatch {
public:
    // Gets each line to say ("IPv6 refusal laid again: ..."); called on the
    // watch's thread.
    using Tell = std::function<void(const std::string&)>;

    Ipv6RejectTableWatch();
    ~Ipv6RejectTableWatch();
    Ipv6RejectTableWatch(const Ipv6RejectTableWatch&) = delete;
    Ipv6RejectTableWatch& operator=(const Ipv6RejectTableWatch&) = delete;

    // Starts watching (a running watch is stopped first); false with why
    // when nf_tables' announcements cannot be had.
    bool Start(Tell tell, std::string* failure = nullptr);
    void Stop();
    bool IsRunning() const { return m_thread.joinable(); }

private:
    void Run();

    std::unique_ptr<NftablesEvents> m_events;
    int m_wake = -1;
    Tell m_tell;
    std::thread m_thread;
};

}  // namespace platform
