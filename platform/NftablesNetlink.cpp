/*
 * Talks to nf_tables over a raw netfilter netlink socket, both to look up one IPv6 table and to
 * watch the kernel's change announcements. NftablesLook sends up to three GET requests through
 * Exchange, each with a fresh sequence number: the table, then a dump of chains, then a dump of
 * rules. It assembles the answers into an NftTableContent and repeats the whole look when the
 * generations stamped on the answers disagree. NftablesEvents joins the nf_tables multicast group,
 * and Drain gathers change bits for the watched table until a NEWGEN message closes them into a
 * Transaction. Attribute walking is shared through ForEachAttribute.
 */
#include "platform/NftablesNetlink.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>

namespace platform {

namespace {

constexpr uint16_t kSubsystem = NFNL_SUBSYS_NFTABLES;

// The subsystem goes in the high byte and the message in the low byte; Drain splits nlmsg_type the
// same way with >> 8 and & 0xff.
uint16_t MessageType(int message) { return uint16_t((kSubsystem << 8) | message); }

int OpenSocket() { return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER); }

// Errors that mean the kernel has no nf_tables at all, so no table of ours
// can be there: no netfilter netlink (at the socket), or nfnetlink without
// the nf_tables subsystem, which it answers with EINVAL (our request is
// well formed).
bool NoNfTables(int error) {
    return error == EPROTONOSUPPORT || error == EAFNOSUPPORT || error == EOPNOTSUPP || error == EINVAL;
}

// Calls take(type, data, length) for each attribute in [at, at + left).
void ForEachAttribute(const char* at, size_t left,
                      const std::function<void(uint16_t, const char*, size_t)>& take) {
    while (left >= NLA_HDRLEN) {
        const nlattr* a = reinterpret_cast<const nlattr*>(at);
        // A length shorter than the header or longer than what is left ends the walk, so a
        // truncated attribute is never read past the received bytes.
        if (a->nla_len < NLA_HDRLEN || a->nla_len > left) return;
        // The mask clears the nested and byte-order flag bits so the attribute number compares
        // plainly; the payload length excludes the 4-byte header.
        take(uint16_t(a->nla_type & NLA_TYPE_MASK), at + NLA_HDRLEN, size_t(a->nla_len - NLA_HDRLEN));
        // Advances by the length rounded up to 4 bytes, so an attribute of length 9 steps 12;
        // reaching or passing the end means that was the last attribute.
        size_t step = NLA_ALIGN(a->nla_len);
        if (step >= left) return;
        at += step;
        left -= step;
    }
}

void ForEachAttribute(const nlmsghdr* h, const std::function<void(uint16_t, const char*, size_t)>& take) {
    // Attributes begin after the netlink header and the nfgenmsg: NLMSG_SPACE(4) is 16 + 4 = 20
    // bytes.
    const size_t start = NLMSG_SPACE(sizeof(nfgenmsg));
    if (h->nlmsg_len >= start)
        ForEachAttribute(reinterpret_cast<const char*>(h) + start, h->nlmsg_len - start, take);
}

// Stops at the first NUL or at the payload's end, whichever comes first, so an unterminated string
// still yields bounded text.
std::string Text(const char* data, size_t length) { return std::string(data, strnlen(data, length)); }

uint32_t Be32(const char* data, size_t length) {
    uint32_t value = 0;
    // A payload that is not exactly 4 bytes reads as 0 rather than as a partial value.
    if (length == 4) memcpy(&value, data, 4);
    return ntohl(value);
}

// Null when the message is too short to hold the nfgenmsg, so callers check before reading its
// family or generation.
const nfgenmsg* Generic(const nlmsghdr* h) {
    return h->nlmsg_len >= NLMSG_LENGTH(sizeof(nfgenmsg)) ? static_cast<const nfgenmsg*>(NLMSG_DATA(h))
                                                          : nullptr;
}

// The table a message is about: attribute 1 names it in every nf_tables
// message but the generation's.
bool NamesTable(const nlmsghdr* h, int family, const char* name) {
    const nfgenmsg* g = Generic(h);
    if (g == nullptr || g->nfgen_family != family) return false;
    bool named = false;
    ForEachAttribute(h, [&](uint16_t type, const char* data, size_t length) {
        if (type == 1) named = named || Text(data, length) == name;
    });
    return named;
}

// Maps a message type to one NftablesEvents change bit; every message type not listed counts as
// kOtherChanged.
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
    // 0 on success, a positive errno from the send, poll or receive, or the kernel's refusal
    // turned positive, ENOENT among them.
    int error = 0;
    bool generationsDiffer = false;  // the ruleset changed between two answers
    // The generation of the latest answer, in host order; after the last request it is the
    // generation the look reports.
    uint16_t generation = 0;
};

// Sends one GET of this message type for the ip6 table of this name (a dump
// when asked) and hands every answer to take.
void Exchange(int fd, uint32_t sequence, int message, bool dump, const char* name,
              const std::function<void(const nlmsghdr*)>& take, Exchanged* out, bool* firstAnswer) {
    // One contiguous struct keeps the name attribute directly after the nfgenmsg; name holds 63
    // characters plus the terminator, which Ipv6Table checks before calling.
    struct {
        nlmsghdr header;
        nfgenmsg generic;
        nlattr attribute;
        char name[64];
    } request{};
    const size_t nameSize = strlen(name) + 1;
    request.attribute.nla_type = 1;  // the table's name, in each of the three requests
    // nla_len counts the header and the terminated name: for "demo" it is 4 + 5 = 9, which the
    // message length rounds to 12, giving 20 + 12 = 32 bytes.
    request.attribute.nla_len = uint16_t(NLA_HDRLEN + nameSize);
    memcpy(request.name, name, nameSize);
    request.header.nlmsg_len =
        uint32_t(NLMSG_LENGTH(sizeof(nfgenmsg)) + NLA_ALIGN(request.attribute.nla_len));
    request.header.nlmsg_type = MessageType(message);
    // A single GET asks for an acknowledgement, which ends the exchange with an NLMSG_ERROR
    // carrying 0; a dump ends with NLMSG_DONE instead.
    request.header.nlmsg_flags = uint16_t(NLM_F_REQUEST | (dump ? NLM_F_DUMP : NLM_F_ACK));
    request.header.nlmsg_seq = sequence;
    request.generic.nfgen_family = NFPROTO_IPV6;
    request.generic.version = NFNETLINK_V0;
    // A zero port in the destination addresses the kernel.
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        out->error = errno;
        return;
    }
    // A dump may spread its answers over several receives, so the loop keeps reading until the
    // terminating message arrives.
    std::vector<char> buffer(65536);
    for (;;) {
        // The kernel answers at once; the bound keeps a lost answer from
        // holding the caller.
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 5000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            // Zero ready descriptors means the 5-second bound ran out, reported as ETIMEDOUT.
            out->error = r == 0 ? ETIMEDOUT : errno;
            return;
        }
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            out->error = errno;
            return;
        }
        size_t left = size_t(n);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer.data()); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // An answer to an earlier look that timed out is left aside.
            if (h->nlmsg_seq != sequence) continue;
            // Either message ends this request: an acknowledgement carries 0, a refusal a negative
            // errno, a dump's done an int status; the sign is flipped into out->error.
            if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) {
                int code = 0;
                if (h->nlmsg_type == NLMSG_ERROR)
                    code = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))
                               ? static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error
                               : -EPROTO;
                else if (h->nlmsg_len >= NLMSG_LENGTH(sizeof(int)))
                    memcpy(&code, NLMSG_DATA(h), sizeof code);
                out->error = -code;
                return;
            }
            // The kernel flags a dump that a ruleset change interrupted; that alone forces another
            // attempt.
            if ((h->nlmsg_flags & NLM_F_DUMP_INTR) != 0) out->generationsDiffer = true;
            if (const nfgenmsg* g = Generic(h)) {
                // res_id carries the ruleset generation in network order. firstAnswer is shared by
                // all three requests of one attempt, so a change between the table answer and any
                // later chain or rule answer is caught.
                uint16_t generation = ntohs(g->res_id);
                if (!*firstAnswer && generation != out->generation) out->generationsDiffer = true;
                out->generation = generation;
                *firstAnswer = false;
            }
            take(h);
        }
    }
}

// Keeps the raw expressions attribute as it came, plus the name of each expression in order, taken
// from the NFTA_EXPR_NAME inside each NFTA_LIST_ELEM.
NftRuleContent Rule(const char* data, size_t length) {
    NftRuleContent rule;
    rule.expressions.assign(data, length);
    ForEachAttribute(data, length, [&](uint16_t type, const char* element, size_t elementLength) {
        if (type != NFTA_LIST_ELEM) return;
        ForEachAttribute(element, elementLength, [&](uint16_t field, const char* value, size_t valueLength) {
            if (field == NFTA_EXPR_NAME) rule.expressionNames.push_back(Text(value, valueLength));
        });
    });
    return rule;
}

}  // namespace

// A failed socket is kept with its errno instead of being reported here; Ipv6Table turns it into
// kAbsent or a failure on each call.
NftablesLook::NftablesLook() {
    m_fd = OpenSocket();
    if (m_fd < 0) m_openError = errno;
}

NftablesLook::~NftablesLook() {
    if (m_fd >= 0) close(m_fd);
}

// Returns kPresent, kAbsent or kCouldNotLook; with a null content only the table request is sent,
// otherwise content is filled only on kPresent.
TablePresence NftablesLook::Ipv6Table(const char* name, NftTableContent* content, std::string* failure) {
    auto couldNot = [&](const std::string& why) {
        if (failure != nullptr) *failure = why;
        return TablePresence::kCouldNotLook;
    };
    if (m_fd < 0) {
        if (NoNfTables(m_openError)) return TablePresence::kAbsent;
        return couldNot(strerror(m_openError));
    }
    // The request has 64 bytes for the name and its terminator, so a longer name is refused before
    // anything is sent.
    if (strlen(name) + 1 > 64) return couldNot("the table's name is too long");
    // A transaction between two of the three requests makes the answers
    // disagree on the generation: the look is made again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // Everything gathered starts afresh each attempt, so nothing from an inconsistent reading
        // carries over.
        NftTableContent seen;
        bool found = false, first = true;
        Exchanged x;
        Exchange(
            m_fd, ++m_sequence, NFT_MSG_GETTABLE, false, name,
            [&](const nlmsghdr* h) {
                // The answer to a GETTABLE comes back as a NEWTABLE message; any other type in the
                // stream is ignored.
                if (h->nlmsg_type != MessageType(NFT_MSG_NEWTABLE)) return;
                found = true;
                ForEachAttribute(h, [&](uint16_t type, const char* data, size_t length) {
                    if (type == NFTA_TABLE_FLAGS) seen.flags = Be32(data, length);
                    if (type == NFTA_TABLE_OWNER) seen.owner = Be32(data, length);
                });
            },
            &x, &first);
        // ENOENT means no ip6 table of that name, which counts as absent, as does a kernel without
        // nf_tables.
        if (x.error == ENOENT || NoNfTables(x.error)) return TablePresence::kAbsent;
        if (x.error != 0) return couldNot(strerror(x.error));
        if (!found) return TablePresence::kAbsent;
        if (content == nullptr) return TablePresence::kPresent;
        Exchange(
            m_fd, ++m_sequence, NFT_MSG_GETCHAIN, true, name,
            [&](const nlmsghdr* h) {
                if (h->nlmsg_type != MessageType(NFT_MSG_NEWCHAIN)) return;
                NftChainContent chain;
                bool ours = false;
                ForEachAttribute(h, [&](uint16_t type, const char* data, size_t length) {
                    // Each chain is kept only when its table attribute equals name.
                    if (type == NFTA_CHAIN_TABLE) ours = Text(data, length) == name;
                    if (type == NFTA_CHAIN_NAME) chain.name = Text(data, length);
                    if (type == NFTA_CHAIN_TYPE) chain.type = Text(data, length);
                    if (type == NFTA_CHAIN_POLICY) chain.policy = Be32(data, length);
                    if (type != NFTA_CHAIN_HOOK) return;
                    // Only base chains carry a hook attribute; the priority is reinterpreted as
                    // signed, so a value such as -100 survives the 32-bit decoding.
                    chain.base = true;
                    ForEachAttribute(data, length,
                                     [&](uint16_t field, const char* value, size_t valueLength) {
                                         if (field == NFTA_HOOK_HOOKNUM)
                                             chain.hook = Be32(value, valueLength);
                                         if (field == NFTA_HOOK_PRIORITY)
                                             chain.priority = int32_t(Be32(value, valueLength));
                                     });
                });
                if (ours) seen.chains.push_back(std::move(chain));
            },
            &x, &first);
        // The rule dump runs only after a successful chain dump; otherwise x.error carries the
        // chain failure to the check below.
        if (x.error == 0)
            Exchange(
                m_fd, ++m_sequence, NFT_MSG_GETRULE, true, name,
                [&](const nlmsghdr* h) {
                    if (h->nlmsg_type != MessageType(NFT_MSG_NEWRULE)) return;
                    std::string table, chain;
                    NftRuleContent rule;
                    ForEachAttribute(h, [&](uint16_t type, const char* data, size_t length) {
                        if (type == NFTA_RULE_TABLE) table = Text(data, length);
                        if (type == NFTA_RULE_CHAIN) chain = Text(data, length);
                        if (type == NFTA_RULE_EXPRESSIONS) rule = Rule(data, length);
                    });
                    // A rule joins the chain with its name, found by a linear scan; a rule of
                    // another table or of an unlisted chain is dropped.
                    for (NftChainContent& c : seen.chains)
                        if (table == name && c.name == chain) c.rules.push_back(rule);
                },
                &x, &first);
        // ENOENT from a dump is not fatal: since x.error is nonzero, the next condition fails and
        // the attempt repeats.
        if (x.error != 0 && x.error != ENOENT) return couldNot(strerror(x.error));
        if (x.error == 0 && !x.generationsDiffer) {
            // Sorting by name makes the chain order independent of the kernel's dump order.
            std::sort(seen.chains.begin(), seen.chains.end(),
                      [](const NftChainContent& a, const NftChainContent& b) { return a.name < b.name; });
            seen.generation = x.generation;
            *content = std::move(seen);
            return TablePresence::kPresent;
        }
    }
    // Reached after eight attempts that were each interrupted by a change or ended in ENOENT.
    return couldNot("the ruleset kept changing while it was read");
}

// A one-off look on its own socket, closed on return; with no content requested, only the table
// GET is sent.
TablePresence Ipv6TablePresence(const char* name, std::string* failure) {
    NftablesLook look;
    return look.Ipv6Table(name, nullptr, failure);
}

// A failing SO_RCVBUF is ignored, leaving the default queue size; a failing bind or group join
// closes the socket, leaving -1 and the errno in m_error.
NftablesEvents::NftablesEvents(int receiveBuffer) {
    m_fd = OpenSocket();
    if (m_fd >= 0 && receiveBuffer > 0)
        (void)setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    int group = NFNLGRP_NFTABLES;
    sockaddr_nl self{};
    self.nl_family = AF_NETLINK;
    if (m_fd >= 0 && (bind(m_fd, reinterpret_cast<sockaddr*>(&self), sizeof self) != 0 ||
                      setsockopt(m_fd, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, &group, sizeof group) != 0)) {
        m_error = errno;
        close(m_fd);
        m_fd = -1;
    } else if (m_fd < 0) {
        m_error = errno;
    }
}

NftablesEvents::~NftablesEvents() {
    if (m_fd >= 0) close(m_fd);
}

// Reads until the socket is empty. batch->open holds the change bits of a transaction still in
// progress and survives between calls until its NEWGEN arrives.
void NftablesEvents::Drain(int family, const char* name, Batch* batch) {
    // Kept for the line only: a few are enough to say what happened.
    constexpr size_t kKept = 8;
    // Aligned so the nlmsghdr casts below are valid.
    alignas(nlmsghdr) char buffer[65536];
    for (;;) {
        // With MSG_DONTWAIT an empty queue fails with EAGAIN, which ends the drain through the
        // final return.
        ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The socket's queue overflowed: what was dropped is unknown.
            if (errno == ENOBUFS) {
                // Reading goes on after an overflow, so later announcements are still counted.
                batch->lost = true;
                continue;
            }
            return;
        }
        if (n == 0) return;
        size_t left = size_t(n);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            // Messages from any other netfilter subsystem are skipped.
            if ((h->nlmsg_type >> 8) != kSubsystem) continue;
            int message = h->nlmsg_type & 0xff;
            if (message != NFT_MSG_NEWGEN) {
                // Messages about other tables or families are skipped; NEWGEN is tested first
                // because it names no table.
                if (!NamesTable(h, family, name)) continue;
                batch->open |= ChangeOf(message);
                if (message == NFT_MSG_NEWTABLE)
                    ForEachAttribute(h, [&](uint16_t type, const char* data, size_t length) {
                        // A NEWTABLE whose flags include dormant adds kTableDormant next to
                        // kTableAdded.
                        if (type == NFTA_TABLE_FLAGS && (Be32(data, length) & NFT_TABLE_F_DORMANT) != 0)
                            batch->open |= NftablesEvents::kTableDormant;
                    });
                continue;
            }
            // A transaction's end, after all it did: it says whose it was.
            if (batch->open == 0) continue;
            Transaction t;
            t.changes = batch->open;
            t.ended = true;
            t.port = h->nlmsg_pid;
            batch->open = 0;
            ForEachAttribute(h, [&](uint16_t type, const char* data, size_t length) {
                if (type == NFTA_GEN_ID) t.generation = Be32(data, length);
                if (type == NFTA_GEN_PROC_PID) t.pid = int(Be32(data, length));
                if (type == NFTA_GEN_PROC_NAME) t.process = Text(data, length);
            });
            // At most eight transactions are kept: a ninth pushes out the oldest.
            if (batch->touched.size() == kKept) batch->touched.erase(batch->touched.begin());
            batch->touched.push_back(std::move(t));
        }
    }
}

}  // namespace platform
