#include "platform/nftables/NftablesNetlink.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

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

// The table a message is about: attribute 1 names it in every nf_tables
// message but the generation's.
bool NamesTable(const nlmsghdr* h, int family, const char* name) {
    const nfgenmsg* g = FamilyHeader<nfgenmsg>(h);
    if (g == nullptr || g->nfgen_family != family) return false;
    bool named = false;
    ForEachAttribute<nfgenmsg>(h, [&](uint16_t type, const char* data, size_t length) {
        if (type == 1) named = named || AttributeText(data, length) == name;
    });
    return named;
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

// What one request brought back: 0, or the errno of the kernel's refusal
// or of the exchange.
struct Exchanged {
    int error = 0;
    bool generationsDiffer = false;  // the ruleset changed between two answers
    uint16_t generation = 0;
};

// Sends one GET of this message type for the ip6 table of this name (a dump
// when asked, which the kernel filters by the table for rules, not for
// chains) and hands every answer to take.
void Exchange(NetlinkSocket& socket, int message, bool dump, const char* name,
              const std::function<void(const nlmsghdr*)>& take, Exchanged* out, bool* firstAnswer) {
    // The table's name is attribute 1 in each of the three requests.
    NetlinkMessage request = NftMessage(
        NftMessageType(message), uint16_t(NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK)), NFPROTO_IPV6);
    request.Attributes().PutText(1, name);
    const uint32_t sequence = socket.Sequence();
    std::string bytes;
    request.AppendTo(&bytes, sequence);
    int rc = socket.Send(bytes);
    if (rc == 0)
        rc = socket.Exchange(sequence, sequence, [&](const nlmsghdr* h) {
            if (h->nlmsg_type == NLMSG_ERROR) return NetlinkErrorCode(h);
            if (h->nlmsg_type == NLMSG_DONE) {
                int code = 0;
                if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int))) memcpy(&code, NLMSG_DATA(h), sizeof code);
                return code <= 0 ? code : -EPROTO;
            }
            if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) out->generationsDiffer = true;
            if (const nfgenmsg* g = FamilyHeader<nfgenmsg>(h)) {
                uint16_t generation = ntohs(g->res_id);
                if (!*firstAnswer && generation != out->generation) out->generationsDiffer = true;
                out->generation = generation;
                *firstAnswer = false;
            }
            take(h);
            return NetlinkSocket::kMore;
        });
    out->error = -rc;
}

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
        bool found = false, first = true;
        Exchanged x;
        Exchange(
            m_socket, NFT_MSG_GETTABLE, false, name,
            [&](const nlmsghdr* h) {
                if (h->nlmsg_type != NftMessageType(NFT_MSG_NEWTABLE)) return;
                found = true;
                ParseTable(h, &seen);
            },
            &x, &first);
        if (x.error == ENOENT || NoNfTables(x.error)) return TablePresence::kAbsent;
        if (x.error != 0) return couldNot(strerror(x.error));
        if (!found) return TablePresence::kAbsent;
        if (content == nullptr) return TablePresence::kPresent;
        Exchange(
            m_socket, NFT_MSG_GETCHAIN, true, name,
            [&](const nlmsghdr* h) {
                if (h->nlmsg_type != NftMessageType(NFT_MSG_NEWCHAIN)) return;
                NftChainContent chain;
                // The kernel answers with every ip6 chain: ours are kept.
                if (ParseChain(h, name, &chain)) seen.chains.push_back(std::move(chain));
            },
            &x, &first);
        if (x.error == 0)
            Exchange(
                m_socket, NFT_MSG_GETRULE, true, name,
                [&](const nlmsghdr* h) {
                    if (h->nlmsg_type != NftMessageType(NFT_MSG_NEWRULE)) return;
                    std::string table, chain;
                    NftRuleContent rule;
                    ParseRule(h, &table, &chain, &rule);
                    for (NftChainContent& c : seen.chains)
                        if (table == name && c.name == chain) c.rules.push_back(rule);
                },
                &x, &first);
        if (x.error != 0 && x.error != ENOENT) return couldNot(strerror(x.error));
        if (x.error == 0 && !x.generationsDiffer) {
            std::sort(seen.chains.begin(), seen.chains.end(),
                      [](const NftChainContent& a, const NftChainContent& b) { return a.name < b.name; });
            seen.generation = x.generation;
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
                if (!NamesTable(h, family, name)) return true;
                batch->open |= ChangeOf(message);
                if (message == NFT_MSG_NEWTABLE) {
                    NftTableContent table;
                    ParseTable(h, &table);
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
