// Keeps our IPv6 table (platform/Ipv6RejectTable.h) laid, and whole, while a
// connection lasts. A thread of its own waits in poll() on nf_tables'
// change announcements (our netlink socket in the NFNLGRP_NFTABLES group)
// and on a wake-up descriptor for its stop. When a transaction touched our
// table in any way (another program's `delete table`, `flush ruleset`,
// `flush table`, a chain or rule deleted or added, its flags, a delete and
// re-add of an empty one), or announcements were lost, the table is looked
// at whole once that transaction ended: what it holds (platform/
// NftablesNetlink.h) against what it held after our last lay. Anything else
// lays it again, whole, and tells the owner once what happened and who did
// it.
//
// Our own lays are known by their generation: every transaction up to the
// look that follows a lay is in what we keep, so its announcements, read
// later, are left aside and nothing loops.
//
// The watch lays in the network namespace of the thread that started it.
// Stop returns once the thread has ended, so no lay of the watch comes
// after it: stop it before the table's removal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/NftablesNetlink.h"

namespace platform {

class Ipv6RejectTableWatch {
public:
    // Gets each line to say ("IPv6 refusal laid again: ..."); called on the
    // watch's thread.
    using Tell = std::function<void(const std::string&)>;

    Ipv6RejectTableWatch();
    ~Ipv6RejectTableWatch();
    Ipv6RejectTableWatch(const Ipv6RejectTableWatch&) = delete;
    Ipv6RejectTableWatch& operator=(const Ipv6RejectTableWatch&) = delete;

    // Starts watching the table laid at this moment (a running watch is
    // stopped first); false with why when nf_tables' announcements cannot
    // be had or the table cannot be looked at.
    bool Start(Tell tell, std::string* failure = nullptr);
    void Stop();
    bool IsRunning() const { return m_thread.joinable(); }

private:
    void Run(bool checkFirst);
    void Check(const std::vector<NftablesEvents::Transaction>& touched, bool lost);
    // Takes what the table holds after our lay as what is kept.
    void KeepWhatIsLaid();

    std::unique_ptr<NftablesEvents> m_events;
    std::unique_ptr<NftablesLook> m_look;
    NftTableContent m_kept;
    bool m_haveKept = false;
    uint16_t m_seenUpTo = 0;  // the generation of the last look that found the table as kept
    int m_wake = -1;
    Tell m_tell;
    std::thread m_thread;
};

}  // namespace platform
