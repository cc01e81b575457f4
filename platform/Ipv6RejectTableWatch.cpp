#include "platform/Ipv6RejectTableWatch.h"

#include <linux/netfilter.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/Ipv6RejectTable.h"

namespace platform {

namespace {

using Transaction = NftablesEvents::Transaction;

// How long a change waits for its transaction's end to be announced (which
// names the process) before the table is looked at all the same.
constexpr int kEndWaitMs = 200;

// How many of the transactions seen since the last look the line names.
constexpr size_t kNamed = 3;

// Whether a transaction of this generation came no later than the look of
// that generation (the kernel stamps answers with its low 16 bits).
bool NoLaterThan(uint32_t generation, uint16_t look) { return int16_t(uint16_t(generation) - look) <= 0; }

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
    if (changes & E::kTableAdded) return "our table's flags were changed";
    if (changes & E::kChainRemoved) return "a chain of our table was removed";
    if (changes & E::kChainAdded) return "a chain of our table was added or changed";
    if (changes & E::kRuleRemoved) return "rules of our table were removed";
    if (changes & E::kRuleAdded) return "rules were added to our table";
    return "our table was changed";
}

std::string What(const std::vector<Transaction>& touched, bool lost) {
    const std::string lostToo = lost ? " (nf_tables' announcements were lost)" : "";
    if (touched.empty()) return "our table is not as laid" + lostToo;
    std::string what;
    size_t from = touched.size() > kNamed ? touched.size() - kNamed : 0;
    if (from > 0) what = std::to_string(from) + " changes, then ";
    for (size_t i = from; i < touched.size(); ++i)
        what += (i > from ? ", then " : "") + Did(touched[i].changes) + Who(touched[i]);
    return what + lostToo;
}

}  // namespace

Ipv6RejectTableWatch::Ipv6RejectTableWatch() = default;

Ipv6RejectTableWatch::~Ipv6RejectTableWatch() { Stop(); }

bool Ipv6RejectTableWatch::Start(Tell tell, std::string* failure) {
    Stop();
    auto fail = [&](const std::string& why) {
        if (failure != nullptr) *failure = why;
        m_events.reset();
        m_look.reset();
        return false;
    };
    m_events = std::make_unique<NftablesEvents>();
    if (m_events->Fd() < 0) return fail(strerror(m_events->Error()));
    // Its own socket, held while connected: a look never needs a new
    // descriptor, which a process at its limit would not get.
    m_look = std::make_unique<NftablesLook>();
    NftTableContent now;
    std::string why;
    TablePresence found = m_look->Ipv6Table(kOurIpv6TableName, &now, &why);
    if (found == TablePresence::kCouldNotLook)
        return fail("nf_tables could not be asked for our table: " + why);
    m_haveKept = found == TablePresence::kPresent && HasOurShape(now);
    if (m_haveKept) {
        m_kept = now;
        m_seenUpTo = now.generation;
    }
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0) return fail(strerror(errno));
    m_tell = std::move(tell);
    // A table not as laid by the time the watch began is laid again at once.
    const bool checkFirst = !m_haveKept;
    m_thread = std::thread([this, checkFirst] { Run(checkFirst); });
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
    m_look.reset();
}

void Ipv6RejectTableWatch::Run(bool checkFirst) {
    NftablesEvents::Batch batch;
    if (checkFirst) Check({}, false);
    for (;;) {
        pollfd p[2] = {{m_events->Fd(), POLLIN, 0}, {m_wake, POLLIN, 0}};
        int r = poll(p, 2, batch.open != 0 ? kEndWaitMs : -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[1].revents != 0) return;
        if (p[0].revents != 0) m_events->Drain(NFPROTO_IPV6, kOurIpv6TableName, &batch);
        if (r == 0 && batch.open != 0) {
            // An end never announced: what was seen is taken as done.
            batch.touched.push_back(Transaction{batch.open, false, 0, 0, ""});
            batch.open = 0;
        }
        // Ours, or seen already by a look that found the table as kept.
        std::erase_if(batch.touched,
                      [&](const Transaction& t) { return t.ended && NoLaterThan(t.generation, m_seenUpTo); });
        if (batch.touched.empty() && !batch.lost) continue;
        const std::vector<Transaction> touched = std::move(batch.touched);
        const bool lost = batch.lost;
        batch.touched.clear();
        batch.lost = false;
        Check(touched, lost);
    }
}

void Ipv6RejectTableWatch::Check(const std::vector<Transaction>& touched, bool lost) {
    const std::string what = What(touched, lost);
    NftTableContent now;
    std::string why;
    TablePresence found = m_look->Ipv6Table(kOurIpv6TableName, &now, &why);
    if (found == TablePresence::kCouldNotLook) {
        // Laying blind would meet our own announcements with the same blind
        // look, again and again: the owner is told instead.
        m_tell("IPv6 refusal could not be checked (" + what + "): " + why);
        return;
    }
    if (found == TablePresence::kPresent && m_haveKept && now == m_kept) {
        m_seenUpTo = now.generation;
        return;
    }
    std::string failure;
    if (!LayIpv6RejectTable(&failure)) {
        m_tell("IPv6 refusal could not be laid again (" + what + "): " + failure);
        return;
    }
    KeepWhatIsLaid();
    m_tell("IPv6 refusal laid again: " + what);
}

void Ipv6RejectTableWatch::KeepWhatIsLaid() {
    NftTableContent now;
    TablePresence found = m_look->Ipv6Table(kOurIpv6TableName, &now, nullptr);
    if (found != TablePresence::kPresent) {
        m_haveKept = false;
        return;
    }
    // Our lay's announcements, still to be read, are left aside by this;
    // a change of another program's in the moment since then is kept only
    // when the table is still ours in shape, else the next change lays it
    // again.
    m_seenUpTo = now.generation;
    m_haveKept = HasOurShape(now);
    if (m_haveKept) m_kept = now;
}

}  // namespace platform
