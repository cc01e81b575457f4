// Our own netlink socket to nf_tables (NETLINK_NETFILTER, through
// platform/netlink/NetlinkSocket.h), for what needs no
// expression parser: whether our IPv6 table is there, what it holds (its
// flags and owner, chains and rules, each rule as the kernel's bytes), and
// the kernel's announcements of changes to the ruleset. Every failure comes
// back as a value; nothing here can end the process. Laying and removing
// the table go through a socket of their own (platform/nftables/NftablesWriter.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/netlink/NetlinkSocket.h"

namespace platform {

enum class TablePresence {
    kPresent,
    // The kernel said there is none, or it has no nf_tables at all (no
    // netfilter netlink, no nf_tables subsystem): nothing of ours can be
    // there.
    kAbsent,
    // The look could not be made (no descriptor free, the socket or the
    // request refused, no answer): the table may be there. Why in *failure.
    kCouldNotLook,
};

struct NftRuleContent {
    std::vector<std::string> expressionNames;  // in order: "payload", "cmp", "reject", ...
    std::string expressions;                   // the kernel's bytes of them, which hold no handle
    friend bool operator==(const NftRuleContent&, const NftRuleContent&) = default;
};

struct NftChainContent {
    std::string name;
    std::string type;  // "filter", ...; empty for a chain that is not a base chain
    bool base = false;
    uint32_t hook = 0;
    int32_t priority = 0;
    uint32_t policy = 0;
    std::vector<NftRuleContent> rules;
    friend bool operator==(const NftChainContent&, const NftChainContent&) = default;
};

// What a table holds, handles left out, so two lays of the same text
// compare equal. Sets, maps and objects are not read: only a rule can use
// one, and a rule changed is seen.
struct NftTableContent {
    uint32_t flags = 0;                   // NFT_TABLE_F_DORMANT and NFT_TABLE_F_OWNER among them
    uint32_t owner = 0;                   // with the owner flag: the netlink port of the socket that owns it
    std::vector<NftChainContent> chains;  // by name
    // The ruleset's generation the look saw (its low 16 bits, as the
    // kernel stamps each answer); every transaction up to it is in it.
    uint16_t generation = 0;
    friend bool operator==(const NftTableContent& a, const NftTableContent& b) {
        return a.flags == b.flags && a.owner == b.owner && a.chains == b.chains;
    }
};

// Looks at ip6 tables in the calling thread's network namespace on a socket
// held from construction on, so a look needs no new descriptor. Like its
// socket, it is not copied.
class NftablesLook {
public:
    NftablesLook();

    // Whether the ip6 table of this name is there; when it is and content
    // is given, what it holds, seen at one generation.
    TablePresence Ipv6Table(const char* name, NftTableContent* content, std::string* failure);

private:
    NetlinkSocket m_socket;
};

// The same, on a socket opened for this one look.
TablePresence Ipv6TablePresence(const char* name, std::string* failure = nullptr);

// A socket subscribed to nf_tables' change announcements.
class NftablesEvents {
public:
    // receiveBuffer: the socket's receive buffer in bytes (SO_RCVBUF); 0
    // leaves the system's.
    explicit NftablesEvents(int receiveBuffer = 0);
    ~NftablesEvents();
    NftablesEvents(const NftablesEvents&) = delete;
    NftablesEvents& operator=(const NftablesEvents&) = delete;

    // -1 when it could not be opened (errno in Error()).
    int Fd() const { return m_error == 0 ? m_socket.Fd() : -1; }
    int Error() const { return m_error; }

    // What a transaction did to the watched table.
    enum Change : unsigned {
        kTableRemoved = 1u << 0,
        kTableAdded = 1u << 1,    // created, or its flags updated
        kTableDormant = 1u << 7,  // announced with the dormant flag: its chains see no packet
        kChainRemoved = 1u << 2,
        kChainAdded = 1u << 3,  // created, or its hook or policy updated
        kRuleRemoved = 1u << 4,
        kRuleAdded = 1u << 5,
        kOtherChanged = 1u << 6,  // a set, map, element or object in it
    };
    struct Transaction {
        unsigned changes = 0;
        bool ended = false;       // its end was announced, with what follows
        uint32_t generation = 0;  // the generation it made
        int pid = 0;              // the process whose transaction it was, when said
        std::string process;      // its name (outside text)
        // The netlink port it came through: the process's own pid as its
        // pid namespace counts it, when it let the kernel choose (as nft
        // does); the pid above is counted in the first pid namespace.
        uint32_t port = 0;
    };
    struct Batch {
        std::vector<Transaction> touched;  // transactions that touched the table, oldest first
        unsigned open = 0;                 // changes of one whose end is still to come
        bool lost = false;                 // announcements were dropped (ENOBUFS): anything may have happened
    };
    // Reads what is waiting without blocking and adds to *batch what
    // touched the table of that family and name.
    void Drain(int family, const char* name, Batch* batch);

private:
    NetlinkSocket m_socket;
    int m_error = 0;
};

}  // namespace platform
