// Keeps our IPv6 table (platform/nftables/Ipv6RejectTable.h) laid, and whole, while a
// connection lasts. A thread of its own (platform/netlink/WatchThread.h)
// waits on nf_tables' change announcements (our netlink socket in the
// NFNLGRP_NFTABLES group), on a timer and for its stop. Where the table
// holds nf_tables' owner flag no other program can change it, and the
// watch is the check of its content on the timer; where the kernel refused
// the flag it is what lays the table again after another program's change.
//
// The table is looked at whole (platform/nftables/NftablesNetlink.h) and compared
// with what we laid: after any announcement that names it, after lost
// announcements (the socket's queue overflowed), after each lay of ours,
// and every two seconds whatever was announced, since some changes come
// with none (a table of our name that another socket laid with nf_tables'
// owner flag goes when that socket closes, unannounced). Whether a change
// was seen already is decided by what the table holds, never by the order
// of announcements: a look that finds it as we laid it is quiet, whatever
// came before, and a look that does not lays it again, whole.
//
// What we laid is kept as the content a look found right after a lay of
// the same networks, once that content has the lay's shape and number of
// rules (CouldBeLayOf), so another program's change landing between our lay
// and our look is never taken for ours: it only brings a new look.
//
// A lay that fails (nf_tables refused it, a table of our name that is not
// ours) is tried again, a few times a second at first and then once a
// second, until it holds or the watch stops; a look that fails lays
// nothing blind and is made again within a second. A watch started where
// no lay of ours held (another program's table of our name held the name
// at the connect) lays it the same way, quietly, until the name is free. Lines: each lay again
// is said with what happened and who did it, up to three a second, beyond
// that as a count once the second ends; "IPv6 is not refused: ..." once
// when a lay fails, and "IPv6 is refused again: ..." once it holds again;
// "IPv6 refusal laid now that its name is free: ..." when a first lay
// holds.
//
// The watch lays through the table's own socket, in the network namespace
// the table was first laid in; the transactions of that socket are ours
// and named in no line. Stop returns once the thread has ended, so no lay of the watch comes
// after it: stop it before the table's removal.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/netlink/WatchThread.h"
#include "platform/nftables/Ipv6RejectTable.h"
#include "platform/nftables/NftablesNetlink.h"

namespace platform {

class Ipv6RejectTableWatch {
public:
    // Gets each line to say ("IPv6 refusal laid again: ..."); called on the
    // watch's thread.
    using Tell = std::function<void(const std::string&)>;
    // Looks at our table: as NftablesLook::Ipv6Table does for its name.
    using Look = std::function<TablePresence(NftTableContent*, std::string*)>;

    // What a test changes; the defaults serve a connection.
    struct Options {
        int lookEveryMs = 2000;          // the whole look on the timer
        int announcementBuffer = 0;      // the announcement socket's receive buffer; 0: the system's
        Look look;                       // set: asked in place of nf_tables
        std::function<void()> afterLay;  // set: called after each lay, before its look
    };

    Ipv6RejectTableWatch();
    explicit Ipv6RejectTableWatch(Options options);
    ~Ipv6RejectTableWatch();
    Ipv6RejectTableWatch(const Ipv6RejectTableWatch&) = delete;
    Ipv6RejectTableWatch& operator=(const Ipv6RejectTableWatch&) = delete;

    // Starts watching the table laid at this moment through `table` (a
    // running watch is stopped first), which lays it again when it is not
    // as laid; false with why when nf_tables' announcements cannot be had
    // or the table cannot be looked at. The table outlives the watch.
    bool Start(Ipv6RejectTable* table, Tell tell, std::string* failure = nullptr);
    void Stop();
    bool IsRunning() const { return m_thread.IsRunning(); }

private:
    using Clock = std::chrono::steady_clock;

    void Run(bool checkFirst);
    // Looks at the table whole; lays it again when it is not as we laid it.
    void Check(Clock::time_point now);
    TablePresence LookAt(NftTableContent* content, std::string* failure);
    // What happened since the table was last found as laid, for a line.
    std::string What() const;
    // A lay again that holds, said within the lines' bound.
    void SayLaidAgain(const std::string& what, Clock::time_point now);
    void SayCount(Clock::time_point now);
    void InForce();
    // The table laid by the time the watch began is taken as ours when it
    // is what a lay of the addresses now would make, in shape and number.
    void TakeIfOurLay(TablePresence found, const NftTableContent& seen);

    Options m_options;
    std::unique_ptr<NftablesEvents> m_events;
    std::unique_ptr<NftablesLook> m_look;
    std::unique_ptr<Netlink> m_rtnetlink;  // reads the addresses a lay lets through
    Tell m_tell;
    WatchThread m_thread;

    // The watch thread's own from Start on.
    Ipv6RejectTable* m_table = nullptr;
    Ipv6RejectLay m_lay;     // the last lay (the one before the watch's at first)
    NftTableContent m_laid;  // what m_lay made, once a look after it showed it
    bool m_haveLaid = false;
    bool m_takeAtLook = false;  // the start's look got no answer: the first that does takes the table
    std::vector<NftablesEvents::Transaction> m_touched;  // since the table was last found as laid
    bool m_lost = false;
    uint32_t m_ownPort = 0;  // our table's socket: its transactions are left out of the lines
    Clock::time_point m_checkAt = Clock::time_point::max();
    Clock::time_point m_nextLook;
    Clock::time_point m_layAllowedAt;
    int m_retryMs = 0;                // the wait before the next try after a failed lay
    bool m_saidOpen = false;          // "IPv6 is not refused" said, "refused again" not yet
    bool m_firstLay = false;          // no lay of ours held yet: the first that holds is said as such
    bool m_saidNoLook = false;        // "could not be checked" said since the last look that worked
    Clock::time_point m_windowStart;  // the lines' second
    int m_saidInWindow = 0;
    int m_unsaid = 0;  // lays again in this second beyond the lines said
    std::string m_unsaidWhat;
};

}  // namespace platform
