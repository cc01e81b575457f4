#include "platform/NftablesNetlink.h"

#include <arpa/inet.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

constexpr uint16_t kSubsystem = NFNL_SUBSYS_NFTABLES;

int OpenSocket() { return socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER); }

// The string attribute of this type in a message's attributes, or null.
const char* StringAttribute(const nlmsghdr* h, uint16_t type, size_t* length) {
    const size_t start = NLMSG_SPACE(sizeof(nfgenmsg));
    if (h->nlmsg_len < start) return nullptr;
    const char* at = reinterpret_cast<const char*>(h) + start;
    size_t left = h->nlmsg_len - start;
    while (left >= sizeof(nlattr)) {
        const nlattr* a = reinterpret_cast<const nlattr*>(at);
        if (a->nla_len < sizeof(nlattr) || a->nla_len > left) return nullptr;
        if ((a->nla_type & NLA_TYPE_MASK) == type) {
            *length = a->nla_len - NLA_HDRLEN;
            return at + NLA_HDRLEN;
        }
        size_t step = NLA_ALIGN(a->nla_len);
        if (step >= left) break;
        at += step;
        left -= step;
    }
    return nullptr;
}

bool NamesTable(const nlmsghdr* h, int family, const char* name) {
    const nfgenmsg* g = static_cast<const nfgenmsg*>(NLMSG_DATA(h));
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nfgenmsg)) || g->nfgen_family != family) return false;
    size_t length = 0;
    const char* text = StringAttribute(h, NFTA_TABLE_NAME, &length);
    return text != nullptr && strnlen(text, length) == strlen(name) && memcmp(text, name, strlen(name)) == 0;
}

}  // namespace

TablePresence Ipv6TablePresence(const char* name, std::string* failure) {
    int fd = OpenSocket();
    if (fd < 0) return TablePresence::kAbsent;
    struct {
        nlmsghdr header;
        nfgenmsg generic;
        nlattr attribute;
        char name[64];
    } request{};
    const size_t nameSize = strlen(name) + 1;
    if (nameSize > sizeof request.name) {
        close(fd);
        if (failure != nullptr) *failure = "the table's name is too long";
        return TablePresence::kUnknown;
    }
    request.attribute.nla_type = NFTA_TABLE_NAME;
    request.attribute.nla_len = uint16_t(NLA_HDRLEN + nameSize);
    memcpy(request.name, name, nameSize);
    request.header.nlmsg_len =
        uint32_t(NLMSG_LENGTH(sizeof(nfgenmsg)) + NLA_ALIGN(request.attribute.nla_len));
    request.header.nlmsg_type = uint16_t((kSubsystem << 8) | NFT_MSG_GETTABLE);
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    request.header.nlmsg_seq = 1;
    request.generic.nfgen_family = NFPROTO_IPV6;
    request.generic.version = NFNETLINK_V0;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    int error = 0;
    bool found = false, answered = false;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0)
        error = errno;
    alignas(nlmsghdr) char buffer[16384];
    while (error == 0 && !answered) {
        // The kernel answers at once; the bound keeps a lost answer from
        // holding the caller.
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, 5000);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            error = r == 0 ? ETIMEDOUT : errno;
            break;
        }
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno != EINTR) error = errno;
            continue;
        }
        size_t left = size_t(n);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_seq != request.header.nlmsg_seq) continue;
            if (h->nlmsg_type == NLMSG_ERROR) {
                const nlmsgerr* e = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                error = h->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr)) ? -e->error : EPROTO;
                answered = true;
                break;
            }
            if (h->nlmsg_type == ((kSubsystem << 8) | NFT_MSG_NEWTABLE)) found = true;
        }
    }
    close(fd);
    if (found) return TablePresence::kPresent;
    if (error == ENOENT) return TablePresence::kAbsent;
    if (error == 0) return TablePresence::kAbsent;
    if (failure != nullptr) *failure = strerror(error);
    return TablePresence::kUnknown;
}

NftablesEvents::NftablesEvents() {
    m_fd = OpenSocket();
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

void NftablesEvents::Drain(int family, const char* name, Batch* batch) {
    alignas(nlmsghdr) char buffer[65536];
    for (;;) {
        ssize_t n = recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The socket's queue overflowed: what was dropped is unknown.
            if (errno == ENOBUFS) {
                batch->lost = true;
                continue;
            }
            return;
        }
        if (n == 0) return;
        size_t left = size_t(n);
        for (const nlmsghdr* h = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if ((h->nlmsg_type >> 8) != kSubsystem) continue;
            int message = h->nlmsg_type & 0xff;
            if (message == NFT_MSG_DELTABLE && NamesTable(h, family, name)) batch->tableRemoved = true;
            // The end of the transaction that removed it says whose it was.
            if (message == NFT_MSG_NEWGEN && batch->tableRemoved && !batch->ended) {
                batch->ended = true;
                size_t length = 0;
                const char* pid = StringAttribute(h, NFTA_GEN_PROC_PID, &length);
                if (pid != nullptr && length == 4) {
                    uint32_t value;
                    memcpy(&value, pid, 4);
                    batch->pid = int(ntohl(value));
                }
                const char* process = StringAttribute(h, NFTA_GEN_PROC_NAME, &length);
                batch->process = process != nullptr ? std::string(process, strnlen(process, length)) : "";
            }
        }
    }
}

}  // namespace platform
