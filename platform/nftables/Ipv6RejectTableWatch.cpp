#include "platform/nftables/Ipv6RejectTableWatch.h"

#include <linux/netfilter.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/nftables/Ipv6RejectTable.h"

namespace platform {

namespace {

using Transaction = NftablesEvents::Transaction;

using namespace std::chrono_literals;

// How long a change waits for its transaction's end to be announced (which
// names the process) before the table is looked at all the same.
constexpr auto kEndWait = 200ms;
// The least time between two lays of ours, so a program that keeps changing
// our table costs us at most this many lays a second.
constexpr auto kLayGap = 50ms;
// The waits before a failed lay is tried again: doubled from the first to
// the last.
constexpr int kFirstRetryMs = 250;
constexpr int kLastRetryMs = 1000;
// A look that failed is made again after this.
constexpr auto kLookRetry = 1s;
// How many lays again a second are said one by one; the rest as a count.
constexpr int kLinesPerSecond = 3;

// How many of the transactions seen since the last look the line names,
// and how many are kept for it.
constexpr size_t kNamed = 3;
constexpr size_t kKept = 8;

// The process that made a transaction, as the kernel names it. A name is
// outside text: only a plain one is shown.
std::string Who(const Transaction& t) {
    if (t.pid <= 0) return "";
    bool plain = !t.process.empty();
    for (char c : t.process)
        plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          c == '-' || c == '_' || c == '.');
    return " by " + (plain ? t.process + " (pid " : std::string("process (pid ")) + std::to_string(t.pid) +
           ")";
}

// The most far-reaching of what a transaction did: a flush ruleset deletes
// the rules and chains along with the table.
std::string Did(unsigned changes) {
    using E = NftablesEvents;
    if (changes & E::kTableRemoved)
        return changes & E::kTableAdded ? "our table was removed and added anew" : "our table was removed";
    // An add of a table that is there already is announced only when it
    // changes its flags; one that is not there creates it.
    if (changes & E::kTableDormant) return "our table was made dormant";
    if (changes & E::kTableAdded) return "a table of our name was added";
    if (changes & E::kChainRemoved) return "a chain of our table was removed";
    if (changes & E::kChainAdded) return "a chain of our table was added or changed";
    if (changes & E::kRuleRemoved) return "rules of our table were removed";
    if (changes & E::kRuleAdded) return "rules were added to our table";
    return "our table was changed";
}

std::string Happened(const std::vector<Transaction>& touched, bool lost) {
    const std::string lostToo = lost ? " (nf_tables' announcements were lost)" : "";
    if (touched.empty()) return "our table is not as laid" + lostToo;
    std::string what;
    size_t from = touched.size() > kNamed ? touched.size() - kNamed : 0;
    if (from > 0) what = std::to_string(from) + " changes, then ";
    for (size_t i = from; i < touched.size(); ++i)
        what += (i > from ? ", then " : "") + Did(touched[i].changes) + Who(touched[i]);
    return what + lostToo;
}

// A transaction of our own socket's, which laid the table: the kernel names
// the socket's port as its sender, whatever pid namespace we run in.
bool IsOwn(uint32_t port, const Transaction& t) { return port != 0 && t.port == port; }

}  // namespace

Ipv6RejectTableWatch::Ipv6RejectTableWatch() = default;

Ipv6RejectTableWatch::Ipv6RejectTableWatch(Options options) : m_options(std::move(options)) {}

Ipv6RejectTableWatch::~Ipv6RejectTableWatch() { Stop(); }

bool Ipv6RejectTableWatch::Start(Ipv6RejectTable* table, Tell tell, std::string* failure) {
    Stop();
    m_table = table;
    auto fail = [&](const std::string& why) {
        if (failure != nullptr) *failure = why;
        m_events.reset();
        m_look.reset();
        m_rtnetlink.reset();
        return false;
    };
    m_events = std::make_unique<NftablesEvents>(m_options.announcementBuffer);
    if (m_events->Fd() < 0) return fail(strerror(m_events->Error()));
    // Its own sockets, held while connected: a look or a lay never needs a
    // new descriptor, which a process at its limit would not get.
    m_look = std::make_unique<NftablesLook>();
    m_rtnetlink = std::make_unique<Netlink>();
    NftTableContent now;
    std::string why;
    // A start whose look got no answer starts all the same (its thread's
    // first look comes at once, and nothing is laid blind): a watch that did
    // not start would never lay the table once another program's leaves our
    // name free.
    TablePresence found = LookAt(&now, &why);
    m_lay = Ipv6RejectLay{};
    m_ownPort = m_table->Port();
    // No lay of ours held yet (another program's table held our name): the
    // connect said so, and the first that holds is said.
    m_firstLay = !m_table->Held();
    m_takeAtLook = found == TablePresence::kCouldNotLook;
    if (m_takeAtLook)
        m_haveLaid = false;
    else
        TakeIfOurLay(found, now);
    m_touched.clear();
    m_lost = m_saidNoLook = false;
    m_saidOpen = m_firstLay;
    m_retryMs = 0;
    m_saidInWindow = m_unsaid = 0;
    m_tell = std::move(tell);
    // Anything else is laid again at once.
    const bool checkFirst = !m_haveLaid;
    if (!m_thread.Start(
            m_events->Fd(), [this, checkFirst] { Run(checkFirst); }, &why))
        return fail(why);
    return true;
}

void Ipv6RejectTableWatch::Stop() {
    m_thread.Stop();
    m_events.reset();
    m_look.reset();
    m_rtnetlink.reset();
}

TablePresence Ipv6RejectTableWatch::LookAt(NftTableContent* content, std::string* failure) {
    if (m_options.look) return m_options.look(content, failure);
    return m_look->Ipv6Table(kOurIpv6TableName, content, failure);
}

void Ipv6RejectTableWatch::Run(bool checkFirst) {
    const auto lookEvery = std::chrono::milliseconds(m_options.lookEveryMs);
    NftablesEvents::Batch batch;
    Clock::time_point openSince{};
    Clock::time_point now = Clock::now();
    m_checkAt = checkFirst ? now : Clock::time_point::max();
    m_nextLook = now + lookEvery;
    m_layAllowedAt = now;
    m_windowStart = now;
    for (;;) {
        Clock::time_point due = std::min(m_checkAt, m_nextLook);
        if (batch.open != 0) due = std::min(due, openSince + kEndWait);
        if (m_unsaid > 0) due = std::min(due, m_windowStart + 1s);
        int error = 0;
        const WatchThread::Woken woken = m_thread.Wait(due, &error);
        if (woken == WatchThread::Woken::kStopped || woken == WatchThread::Woken::kFailed) {
            SayCount(Clock::now());
            if (woken == WatchThread::Woken::kFailed)
                m_tell(std::string("IPv6 refusal is no longer watched: ") + strerror(error));
            return;
        }
        const bool wasOpen = batch.open != 0;
        if (woken == WatchThread::Woken::kReady) m_events->Drain(NFPROTO_IPV6, kOurIpv6TableName, &batch);
        now = Clock::now();
        if (batch.open != 0 && !wasOpen) openSince = now;
        if (batch.open != 0 && now >= openSince + kEndWait) {
            // An end never announced: what was seen is taken as done.
            Transaction unended;
            unended.changes = batch.open;
            batch.touched.push_back(std::move(unended));
            batch.open = 0;
        }
        if (!batch.touched.empty() || batch.lost) {
            // Whatever it was, even our own lay, the table is looked at:
            // only its content says whether it is as laid.
            m_checkAt = now;
            for (Transaction& t : batch.touched) {
                if (IsOwn(m_ownPort, t)) continue;
                if (m_touched.size() == kKept) m_touched.erase(m_touched.begin());
                m_touched.push_back(std::move(t));
            }
            m_lost = m_lost || batch.lost;
            batch.touched.clear();
            batch.lost = false;
        }
        if (now >= m_nextLook) m_checkAt = std::min(m_checkAt, now);
        if (now >= m_checkAt) Check(now);
        if (m_unsaid > 0 && Clock::now() >= m_windowStart + 1s) SayCount(Clock::now());
    }
}

void Ipv6RejectTableWatch::Check(Clock::time_point now) {
    m_checkAt = Clock::time_point::max();
    m_nextLook = now + std::chrono::milliseconds(m_options.lookEveryMs);
    NftTableContent seen;
    std::string why;
    TablePresence found = LookAt(&seen, &why);
    if (found == TablePresence::kCouldNotLook) {
        // Nothing is laid blind: what is there is unknown, and a blind lay
        // would meet its own announcements with the same blind look.
        if (!m_saidNoLook) m_tell("IPv6 refusal could not be checked (" + What() + "): " + why);
        m_saidNoLook = true;
        m_checkAt = now + kLookRetry;
        return;
    }
    m_saidNoLook = false;
    if (m_takeAtLook) {
        m_takeAtLook = false;
        TakeIfOurLay(found, seen);
    }
    if (found == TablePresence::kPresent && m_haveLaid && seen == m_laid) {
        InForce();
        return;
    }
    if (now < m_layAllowedAt) {
        m_checkAt = m_layAllowedAt;
        return;
    }
    const std::string what = What();
    Ipv6RejectLay lay;
    std::string failure;
    if (!Ipv6RejectLayNow(*m_rtnetlink, &lay, &failure) || !m_table->Lay(lay, &failure)) {
        if (!m_saidOpen)
            m_tell("IPv6 is not refused: " + what + "; laying our table again failed: " + failure);
        m_saidOpen = true;
        m_retryMs = m_retryMs == 0 ? kFirstRetryMs : std::min(2 * m_retryMs, kLastRetryMs);
        m_layAllowedAt = Clock::now() + std::chrono::milliseconds(m_retryMs);
        m_checkAt = m_layAllowedAt;
        return;
    }
    m_ownPort = m_table->Port();
    // What happened until now is answered by this lay, and said with it.
    m_touched.clear();
    m_lost = false;
    m_retryMs = 0;
    m_layAllowedAt = Clock::now() + kLayGap;
    if (!(lay == m_lay)) {
        m_lay = std::move(lay);
        m_haveLaid = false;
    }
    if (m_options.afterLay) m_options.afterLay();
    found = LookAt(&seen, &why);
    if (found == TablePresence::kPresent && !m_haveLaid && CouldBeLayOf(seen, m_lay, m_ownPort)) {
        m_laid = seen;
        m_haveLaid = true;
    }
    if (m_firstLay) {
        m_tell("IPv6 refusal laid now that its name is free: " +
               Ipv6TableHolds(m_table->Owned(), m_table->OwnerRefused()));
        m_firstLay = m_saidOpen = false;
    } else if (m_saidOpen) {
        m_tell("IPv6 is refused again: our table is laid again");
        m_saidOpen = false;
    } else {
        SayLaidAgain(what, Clock::now());
    }
    if (found == TablePresence::kPresent && m_haveLaid && seen == m_laid)
        InForce();
    else
        m_checkAt = Clock::now();  // changed during our lay: looked at again at once
}

void Ipv6RejectTableWatch::InForce() {
    // Every announcement read so far came before the look that found the
    // table as laid.
    m_touched.clear();
    m_lost = false;
    m_retryMs = 0;
    if (m_saidOpen) {
        m_tell("IPv6 is refused again: our table is laid again");
        m_saidOpen = false;
    }
}

void Ipv6RejectTableWatch::TakeIfOurLay(TablePresence found, const NftTableContent& seen) {
    m_haveLaid = !m_firstLay && Ipv6RejectLayNow(*m_rtnetlink, &m_lay, nullptr) &&
                 found == TablePresence::kPresent && CouldBeLayOf(seen, m_lay, m_ownPort);
    if (m_haveLaid) m_laid = seen;
}

std::string Ipv6RejectTableWatch::What() const { return Happened(m_touched, m_lost); }

void Ipv6RejectTableWatch::SayLaidAgain(const std::string& what, Clock::time_point now) {
    if (now >= m_windowStart + 1s) {
        SayCount(now);
        m_windowStart = now;
        m_saidInWindow = 0;
    }
    if (m_saidInWindow < kLinesPerSecond) {
        ++m_saidInWindow;
        m_tell("IPv6 refusal laid again: " + what);
        return;
    }
    ++m_unsaid;
    m_unsaidWhat = what;
}

void Ipv6RejectTableWatch::SayCount(Clock::time_point now) {
    if (m_unsaid == 0) return;
    if (m_unsaid == 1)
        m_tell("IPv6 refusal laid again: " + m_unsaidWhat);
    else
        m_tell("IPv6 refusal laid again " + std::to_string(m_unsaid) +
               " times in the last second: " + m_unsaidWhat);
    m_unsaid = 0;
    m_windowStart = now;
    m_saidInWindow = 1;
}

}  // namespace platform
