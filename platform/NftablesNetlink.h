// Our own netlink socket to nf_tables (NETLINK_NETFILTER), for what needs no
// parser: whether our IPv6 table is there, and the kernel's announcements
// of changes to the ruleset. Every failure comes back as a value; nothing
// here can end the process. Laying and removing the table go through the
// nft program in a child (platform/Ipv6RejectTable.h).
#pragma once

#include <string>

namespace platform {

enum class TablePresence {
    kPresent,
    kAbsent,   // also where nf_tables' netlink cannot be opened: no table can be there for us
    kUnknown,  // the kernel would not say (why in *failure)
};

// Whether the ip6 table of this name is in the calling thread's network
// namespace: one request, one answer.
TablePresence Ipv6TablePresence(const char* name, std::string* failure = nullptr);

// A socket subscribed to nf_tables' change announcements.
class NftablesEvents {
public:
    NftablesEvents();
    ~NftablesEvents();
    NftablesEvents(const NftablesEvents&) = delete;
    NftablesEvents& operator=(const NftablesEvents&) = delete;

    // -1 when it could not be opened (errno in Error()).
    int Fd() const { return m_fd; }
    int Error() const { return m_error; }

    struct Batch {
        bool tableRemoved = false;  // a table of that family and name was deleted
        bool ended = false;         // the end of the transaction that removed it was announced
        bool lost = false;          // announcements were dropped: anything may have happened
        int pid = 0;                // the process whose transaction it was, when said
        std::string process;        // its name (outside text)
    };
    // Reads what is waiting without blocking and adds it to *batch.
    void Drain(int family, const char* name, Batch* batch);

private:
    int m_fd = -1;
    int m_error = 0;
};

}  // namespace platform
