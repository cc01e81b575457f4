#include "platform/nftables/NftablesNetlink.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/nftables/NftablesObjects.h"

namespace platform {

namespace {

// Errors that mean the kernel has no nf_tables at all, so no table of ours
// can be there: no netfilter netlink (at the socket), or nfnetlink without
// the nf_tables subsystem, which it answers with EINVAL (our request is
// well formed).
bool NoNfTables(int error) {
    return error == EPROTONOSUPPORT || error == EAFNOSUPPORT || error == EOPNOTSUPP || error == EINVAL;
}

// Whether a message is about the table of this family and name, or about
// an object in it (kKept), or not (kPassed).
Parsed AboutTable(const nlmsghdr* h, int family, const char* name) {
    const nfgenmsg* g = FamilyHeader<nfgenmsg>(h);
    if (g == nullptr) return Parsed::kMalformed;
    if (g->nfgen_family != family) return Parsed::kPassed;
    bool named = false;
    const bool whole = ForEachAttribute<nfgenmsg>(h, [&](uint16_t type, const char* data, size_t length) {
        if (type == kTableNameAttribute) named = named || AttributeText(data, length) == name;
    });
    if (!whole) return Parsed::kMalformed;
    return named ? Parsed::kKept : Parsed::kPassed;
}

unsigned ChangeOf(int message) {
    switch (message) {
        case NFT_MSG_DELTABLE:
            return NftablesEvents::kTableRemoved;
        case NFT_MSG_NEWTABLE:
            return NftablesEvents::kTableAdded;
        case NFT_MSG_DELCHAIN:
            return NftablesEvents::kChainRemoved;
        case NFT_MSG_NEWCHAIN:
            return NftablesEvents::kChainAdded;
        case NFT_MSG_DELRULE:
            return NftablesEvents::kRuleRemoved;
        case NFT_MSG_NEWRULE:
            return NftablesEvents::kRuleAdded;
        default:
            return NftablesEvents::kOtherChanged;
    }
}

// A GET of this message type for the ip6 table of this name, which the
// kernel answers with that table (a table's GET), or as a dump with what it
// holds (filtered by the table for rules, not for chains).
NetlinkMessage TableRequest(int message, const char* name) {
    NetlinkMessage request = NftMessage(NftMessageType(message), NLM_F_REQUEST, NFPROTO_IPV6);
    request.Attributes().PutText(kTableNameAttribute, name);
    return request;
}

// The ruleset's generation each answer of a look was read at (the kernel
// stamps its low 16 bits on every message): a transaction between two of
// them makes them differ.
class Generations {
public:
    void Saw(const nlmsghdr* h) {
        const nfgenmsg* g = FamilyHeader<nfgenmsg>(h);
        if (g == nullptr) return;
        const uint16_t generation = ntohs(g->res_id);
        if (m_seen && generation != m_last) m_differ = true;
        m_last = generation;
        m_seen = true;
    }
    bool Differ() const { return m_differ; }
    uint16_t Last() const { return m_last; }

private:
    bool m_seen = false;
    bool m_differ = false;
    uint16_t m_last = 0;
};

}  // namespace

NftablesLook::NftablesLook() : m_socket(NETLINK_NETFILTER) {}

TablePresence NftablesLook::Ipv6Table(const char* name, NftTableContent* content, std::string* failure) {
    auto couldNot = [&](const std::string& why) {
        if (failure != nullptr) *failure = why;
        return TablePresence::kCouldNotLook;
    };
    if (!m_socket.IsOpen()) {
        if (NoNfTables(m_socket.Error())) return TablePresence::kAbsent;
        return couldNot(strerror(m_socket.Error()));
    }
    if (strlen(name) + 1 > 64) return couldNot("the table's name is too long");
    // A transaction between two of the three requests makes the answers
    // disagree on the generation: the look is made again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        NftTableContent seen;
        bool found = false;
        Generations generations;
        int rc = m_socket.Ask(TableRequest(NFT_MSG_GETTABLE, name), [&](const nlmsghdr* h) {
            generations.Saw(h);
            if (h->nlmsg_type != NftMessageType(NFT_MSG_NEWTABLE)) return true;
            found = true;
            return ParseTable(h, &seen) != Parsed::kMalformed;
        });
        if (rc == -ENOENT || NoNfTables(-rc)) return TablePresence::kAbsent;
        if (rc != 0) return couldNot(strerror(-rc));
        if (!found) return TablePresence::kAbsent;
        if (content == nullptr) return TablePresence::kPresent;
        rc = m_socket.Dump(TableRequest(NFT_MSG_GETCHAIN, name), [&](const nlmsghdr* h) {
            generations.Saw(h);
            if (h->nlmsg_type != NftMessageType(NFT_MSG_NEWCHAIN)) return true;
            NftChainContent chain;
            // The kernel answers with every ip6 chain: ours are kept.
            const Parsed parsed = ParseChain(h, name, &chain);
            if (parsed == Parsed::kKept) seen.chains.push_back(std::move(chain));
            return parsed != Parsed::kMalformed;
        });
        if (rc == 0)
            rc = m_socket.Dump(TableRequest(NFT_MSG_GETRULE, name), [&](const nlmsghdr* h) {
                generations.Saw(h);
                if (h->nlmsg_type != NftMessageType(NFT_MSG_NEWRULE)) return true;
                std::string table, chain;
                NftRuleContent rule;
                if (ParseRule(h, &table, &chain, &rule) == Parsed::kMalformed) return false;
                for (NftChainContent& c : seen.chains)
                    if (table == name && c.name == chain) c.rules.push_back(rule);
                return true;
            });
        // The table went between the requests: looked at again.
        if (rc != 0 && rc != -ENOENT) return couldNot(strerror(-rc));
        if (rc == 0 && !generations.Differ()) {
            std::sort(seen.chains.begin(), seen.chains.end(),
                      [](const NftChainContent& a, const NftChainContent& b) { return a.name < b.name; });
            seen.generation = generations.Last();
            *content = std::move(seen);
            return TablePresence::kPresent;
        }
    }
    return couldNot("the ruleset kept changing while it was read");
}

TablePresence Ipv6TablePresence(const char* name, std::string* failure) {
    NftablesLook look;
    return look.Ipv6Table(name, nullptr, failure);
}

NftablesEvents::NftablesEvents(int receiveBuffer) : m_socket(NETLINK_NETFILTER) {
    m_socket.SetRoom(receiveBuffer, 0);
    m_error = m_socket.Error();
    if (m_error == 0) m_error = -m_socket.Join(NFNLGRP_NFTABLES);
}

NftablesEvents::~NftablesEvents() = default;

void NftablesEvents::Drain(int family, const char* name, Batch* batch) {
    // Kept for the line only: a few are enough to say what happened.
    constexpr size_t kKept = 8;
    for (;;) {
        const int n = m_socket.Read(0);
        // The socket's queue overflowed, or an announcement did not fit the
        // read: what was dropped is unknown.
        if (n == -ENOBUFS || n == -EMSGSIZE) {
            batch->lost = true;
            continue;
        }
        if (n <= 0) return;
        const bool whole = ForEachMessage(m_socket.Received(), size_t(n), [&](const nlmsghdr* h) {
            if ((h->nlmsg_type >> 8) != NFNL_SUBSYS_NFTABLES) return true;
            int message = h->nlmsg_type & 0xff;
            if (message != NFT_MSG_NEWGEN) {
                const Parsed about = AboutTable(h, family, name);
                // One that cannot be read may have named it: as if lost.
                if (about == Parsed::kMalformed) batch->lost = true;
                if (about != Parsed::kKept) return true;
                batch->open |= ChangeOf(message);
                if (message == NFT_MSG_NEWTABLE) {
                    NftTableContent table;
                    ParseTable(h, &table);  // whole: its attributes were walked above
                    if ((table.flags & NFT_TABLE_F_DORMANT) != 0)
                        batch->open |= NftablesEvents::kTableDormant;
                }
                return true;
            }
            // A transaction's end, after all it did: it says whose it was.
            if (batch->open == 0) return true;
            Transaction t;
            t.changes = batch->open;
            t.ended = true;
            t.port = h->nlmsg_pid;
            batch->open = 0;
            ForEachAttribute<nfgenmsg>(h, [&](uint16_t type, const char* data, size_t length) {
                if (type == NFTA_GEN_ID) t.generation = AttributeBe32(data, length);
                if (type == NFTA_GEN_PROC_PID) t.pid = int(AttributeBe32(data, length));
                if (type == NFTA_GEN_PROC_NAME) t.process = AttributeText(data, length);
            });
            if (batch->touched.size() == kKept) batch->touched.erase(batch->touched.begin());
            batch->touched.push_back(std::move(t));
            return true;
        });
        if (!whole) batch->lost = true;
    }
}

}  // namespace platform
