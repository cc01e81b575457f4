/*
 * Lists and changes network links, IPv4 and IPv6 addresses, and routes over a NETLINK_ROUTE
 * socket. MessageBuilder lays out each request. Single changes go through Request, which waits for
 * the one ack with its sequence number. Listings go through Dump, which collects a multi-part
 * reply into a byte buffer; DumpParsed then feeds each message to a Parse* function. Batch packs
 * up to kBatchSize route requests into one send and matches the acks back by sequence number.
 * Every call shares m_fd and increments m_seq with no lock.
 */
#include "platform/Netlink.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace platform {

namespace {

// Large enough for any single message the kernel sends in a dump part.
constexpr size_t kReceiveBuffer = 64 * 1024;
// Requests per send in a batch: the acks of one send must fit the socket's
// receive buffer, or the kernel drops them (ENOBUFS).
constexpr size_t kBatchSize = 256;

// Zero-filled request buffer: a netlink header followed by a fixed family header, then attributes.
// nlmsg_len is rewritten after each append so it always equals data.size(). Attribute may
// reallocate data, which invalidates earlier Header and Payload pointers, so fixed fields are
// filled before attributes are added.
struct MessageBuilder {
    std::vector<char> data;

    explicit MessageBuilder(size_t headerPayload) {
        // NLMSG_LENGTH adds the 16-byte nlmsghdr, so an rtmsg payload of 12 bytes gives a 28-byte
        // start.
        data.assign(NLMSG_LENGTH(headerPayload), 0);
        Header()->nlmsg_len = (uint32_t)data.size();
    }
    nlmsghdr* Header() { return reinterpret_cast<nlmsghdr*>(data.data()); }
    template <typename T>
    T* Payload() {
        return reinterpret_cast<T*>(NLMSG_DATA(Header()));
    }
    void Attribute(unsigned short type, const void* value, size_t length) {
        // Each attribute starts 4-byte aligned. A 4-byte RTA_DST after 28 bytes grows data to 36
        // bytes, with RTA_SPACE(4) = 8.
        size_t at = NLMSG_ALIGN(data.size());
        data.resize(at + RTA_SPACE(length), 0);
        auto* a = reinterpret_cast<rtattr*>(data.data() + at);
        a->rta_type = type;
        // rta_len counts header plus value but not trailing padding; the padding is still part of
        // data.
        a->rta_len = (unsigned short)RTA_LENGTH(length);
        if (length) memcpy(RTA_DATA(a), value, length);
        Header()->nlmsg_len = (uint32_t)data.size();
    }
    void U32(unsigned short type, uint32_t value) { Attribute(type, &value, sizeof value); }
};

// Walks the attributes in [begin, begin+length) calling f(type, data, len);
// stops at the first attribute that does not fit.
template <typename F>
void ForEachAttribute(const void* begin, size_t length, F f) {
    const char* p = static_cast<const char*>(begin);
    // Both the header and the declared length must fit what is left. A zero or oversized rta_len
    // stops the walk, so a malformed reply cannot loop or overrun.
    while (length >= sizeof(rtattr)) {
        const auto* a = reinterpret_cast<const rtattr*>(p);
        if (a->rta_len < sizeof(rtattr) || a->rta_len > length) return;
        // NLA_TYPE_MASK strips the nested and byte-order flag bits, so nested attributes still
        // match their plain type constants.
        f(a->rta_type & NLA_TYPE_MASK, p + RTA_LENGTH(0), (size_t)a->rta_len - RTA_LENGTH(0));
        size_t step = RTA_ALIGN(a->rta_len);
        // The last attribute's aligned step can equal or pass the remaining length, which ends the
        // walk.
        if (step >= length) return;
        p += step;
        length -= step;
    }
}

// strnlen stops at the first NUL inside len, so a value without a terminator is cut at len.
std::string Text(const char* data, size_t len) { return std::string(data, strnlen(data, len)); }

// Values shorter than 4 bytes read as 0. memcpy avoids an unaligned load from the packed buffer.
uint32_t U32At(const char* data, size_t len) {
    uint32_t v = 0;
    if (len >= sizeof v) memcpy(&v, data, sizeof v);
    return v;
}

// Resets *link before filling it, so fields absent from the message read as defaults. Returns
// false for a truncated message or one without IFLA_IFNAME.
bool ParseLink(const nlmsghdr* h, LinkInfo* link) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg))) return false;
    const auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    *link = LinkInfo{};
    link->index = ifi->ifi_index;
    link->flags = ifi->ifi_flags;
    link->type = ifi->ifi_type;
    // The attributes start after ifinfomsg and take the rest of nlmsg_len.
    ForEachAttribute(IFLA_RTA(ifi), h->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)),
                     [&](unsigned type, const char* data, size_t len) {
                         switch (type) {
                             case IFLA_IFNAME:
                                 link->name = Text(data, len);
                                 break;
                             case IFLA_IFALIAS:
                                 link->alias = Text(data, len);
                                 break;
                             case IFLA_MTU:
                                 link->mtu = U32At(data, len);
                                 break;
                             case IFLA_PARENT_DEV_BUS_NAME:
                                 link->hasBusDevice = len > 0;
                                 break;
                             case IFLA_WIRELESS:
                                 link->wireless = true;
                                 break;
                             case IFLA_LINKINFO:
                                 // IFLA_LINKINFO is a nest; only its IFLA_INFO_KIND string, the
                                 // driver kind, is kept.
                                 ForEachAttribute(data, len, [&](unsigned t, const char* d, size_t l) {
                                     if (t == IFLA_INFO_KIND) link->kind = Text(d, l);
                                 });
                                 break;
                             default:
                                 break;
                         }
                     });
    // Wireless extensions no longer announce themselves in link dumps; a
    // bus-backed link named by the kernel's wireless prefix is taken as one.
    if (link->hasBusDevice && link->name.rfind("wl", 0) == 0) link->wireless = true;
    // A link without a name is dropped by DumpParsed.
    return !link->name.empty();
}

bool ParseAddress(const nlmsghdr* h, AddressInfo* out) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    // Only IPv4 entries are parsed; ParseAddress6 handles the IPv6 entries of its own dump.
    if (ifa->ifa_family != AF_INET) return false;
    *out = AddressInfo{};
    out->index = (int)ifa->ifa_index;
    out->prefix = ifa->ifa_prefixlen;
    // ifa_flags holds only 8 bits. An IFA_FLAGS attribute, when present, carries the full 32-bit
    // flags and overrides this.
    out->permanent = (ifa->ifa_flags & IFA_F_PERMANENT) != 0;
    bool have = false;
    uint32_t local = 0, address = 0;
    bool haveLocal = false;
    ForEachAttribute(IFA_RTA(ifa), h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)),
                     [&](unsigned type, const char* data, size_t len) {
                         // Values shorter than an IPv4 address are skipped whatever their type.
                         if (len < 4) return;
                         if (type == IFA_LOCAL) {
                             local = U32At(data, len);
                             haveLocal = true;
                         }
                         if (type == IFA_ADDRESS) {
                             address = U32At(data, len);
                             have = true;
                         }
                         if (type == IFA_FLAGS) out->permanent = (U32At(data, len) & IFA_F_PERMANENT) != 0;
                     });
    if (!have && !haveLocal) return false;
    // IFA_LOCAL is preferred because on a point-to-point link IFA_ADDRESS holds the peer. With
    // only one of them present, that one is used.
    out->address = haveLocal ? local : address;
    return true;
}

bool ParseAddress6(const nlmsghdr* h, Address6Info* out) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return false;
    const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    // A prefix over 128 cannot be valid for IPv6, so such entries are dropped.
    if (ifa->ifa_family != AF_INET6 || ifa->ifa_prefixlen > 128) return false;
    *out = Address6Info{};
    out->index = (int)ifa->ifa_index;
    out->prefix = ifa->ifa_prefixlen;
    bool have = false;
    // IFA_ADDRESS: the address, or a point-to-point peer's, whose network
    // is then the one on the link.
    ForEachAttribute(IFA_RTA(ifa), h->nlmsg_len - NLMSG_LENGTH(sizeof(ifaddrmsg)),
                     [&](unsigned type, const char* data, size_t len) {
                         // Only the first IFA_ADDRESS long enough to fill the array is copied; a
                         // later one overwrites it.
                         if (type != IFA_ADDRESS || len < out->address.size()) return;
                         memcpy(out->address.data(), data, out->address.size());
                         have = true;
                     });
    return have;
}

bool ParseRoute(const nlmsghdr* h, RouteInfo* out) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rtm->rtm_family != AF_INET) return false;
    // rtm_table is 8 bits. RTA_TABLE, when present, carries the full 32-bit id and replaces it.
    uint32_t table = rtm->rtm_table;
    *out = RouteInfo{};
    out->prefix = rtm->rtm_dst_len;
    out->protocol = rtm->rtm_protocol;
    out->type = rtm->rtm_type;
    out->scope = rtm->rtm_scope;
    ForEachAttribute(RTM_RTA(rtm), h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)),
                     [&](unsigned type, const char* data, size_t len) {
                         switch (type) {
                             case RTA_DST:
                                 out->destination = U32At(data, len);
                                 break;
                             case RTA_GATEWAY:
                                 out->gateway = U32At(data, len);
                                 break;
                             case RTA_OIF:
                                 out->oif = (int)U32At(data, len);
                                 break;
                             case RTA_PRIORITY:
                                 out->metric = U32At(data, len);
                                 break;
                             case RTA_TABLE:
                                 table = U32At(data, len);
                                 break;
                             default:
                                 break;
                         }
                     });
    // Routes from tables other than main are parsed but dropped, as are prefixes over 32.
    return table == RT_TABLE_MAIN && out->prefix <= 32;
}

bool ParseRoute6(const nlmsghdr* h, Route6Info* out) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg))) return false;
    const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (rtm->rtm_family != AF_INET6) return false;
    uint32_t table = rtm->rtm_table;
    *out = Route6Info{};
    out->prefix = rtm->rtm_dst_len;
    out->protocol = rtm->rtm_protocol;
    out->type = rtm->rtm_type;
    ForEachAttribute(RTM_RTA(rtm), h->nlmsg_len - NLMSG_LENGTH(sizeof(rtmsg)),
                     [&](unsigned type, const char* data, size_t len) {
                         if (type == RTA_DST && len >= out->destination.size())
                             memcpy(out->destination.data(), data, out->destination.size());
                         if (type == RTA_PRIORITY) out->metric = U32At(data, len);
                         if (type == RTA_TABLE) table = U32At(data, len);
                     });
    // Same filter as the IPv4 case, with the IPv6 prefix bound.
    return table == RT_TABLE_MAIN && out->prefix <= 128;
}

// Fills a zeroed rtmsg from the builder for an IPv4 route add or delete, tagging it with
// kOurRouteProtocol.
void FillRoute(MessageBuilder& m, const RouteInfo& r, bool forDelete, bool hasMetric) {
    auto* rtm = m.Payload<rtmsg>();
    rtm->rtm_family = AF_INET;
    rtm->rtm_dst_len = (unsigned char)r.prefix;
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = kOurRouteProtocol;
    if (forDelete) {
        // RT_SCOPE_NOWHERE matches any scope on delete.
        rtm->rtm_scope = RT_SCOPE_NOWHERE;
        rtm->rtm_type = RTN_UNSPEC;
    } else {
        // A route with a gateway gets universe scope; a directly connected one (gateway 0) gets
        // link scope.
        rtm->rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
        rtm->rtm_type = RTN_UNICAST;
    }
    // destination is copied as stored, in the same byte order as the gateway.
    m.Attribute(RTA_DST, &r.destination, 4);
    if (r.gateway) m.Attribute(RTA_GATEWAY, &r.gateway, 4);
    if (r.oif) m.U32(RTA_OIF, (uint32_t)r.oif);
    // An add always carries a metric, even 0. A delete sends it only when hasMetric is set;
    // leaving it out lets the kernel match the route whatever its metric.
    if (!forDelete || hasMetric) m.U32(RTA_PRIORITY, r.metric);
}

}  // namespace

int MaskToPrefix(uint32_t mask) {
    uint32_t host = ntohl(mask);
    int prefix = __builtin_popcount(host);
    // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined.
    uint32_t expect = prefix ? (0xFFFFFFFFu << (32 - prefix)) : 0;
    return host == expect ? prefix : -1;
}

// Inverse of MaskToPrefix, returning network byte order and clamping out-of-range input. For
// prefix 20, 0xFFFFFFFF << 12 = 0xFFFFF000 before htonl.
uint32_t PrefixToMask(int prefix) {
    if (prefix <= 0) return 0;
    if (prefix >= 32) return 0xFFFFFFFFu;
    return htonl(0xFFFFFFFFu << (32 - prefix));
}

Netlink::Netlink() {
    m_fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    // On any failure m_fd stays or becomes -1, and every later call returns -EBADF.
    if (m_fd < 0) return;
    // nl_pid 0 lets the kernel pick the port id; getsockname reads it back.
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    socklen_t len = sizeof local;
    int one = 1;
    // A batch's acks arrive as one small message each; room for all of them
    // keeps the kernel from dropping any (root may exceed the sysctl cap).
    int room = 4 << 20;
    // 4 << 20 is 4 MiB. SO_RCVBUFFORCE needs CAP_NET_ADMIN; without it, SO_RCVBUF is used, which
    // the kernel limits.
    if (setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    // Errors come back without the request copied into them.
    setsockopt(m_fd, SOL_NETLINK, NETLINK_CAP_ACK, &one, sizeof one);
    // Extended acks let the kernel attach error details to NLMSG_ERROR replies.
    setsockopt(m_fd, SOL_NETLINK, NETLINK_EXT_ACK, &one, sizeof one);
    if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        close(m_fd);
        m_fd = -1;
        return;
    }
    m_portId = local.nl_pid;
}

Netlink::~Netlink() {
    if (m_fd >= 0) close(m_fd);
}

namespace {

// Retries on EINTR. Returns the byte count or a negative errno, never -1 itself.
ssize_t ReceiveSome(int fd, std::vector<char>& buffer) {
    for (;;) {
        ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) continue;
        return n < 0 ? -errno : n;
    }
}

// A zeroed sockaddr_nl addresses the kernel (port 0). A partial send is reported as -EIO.
int SendAll(int fd, const void* data, size_t length) {
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    for (;;) {
        ssize_t n = sendto(fd, data, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        return (size_t)n == length ? 0 : -EIO;
    }
}

// nlmsgerr.error is 0 for a plain ack or a negative errno; a reply too short to hold it yields
// -EBADMSG.
int ErrorOf(const nlmsghdr* h) {
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -EBADMSG;
    return static_cast<const nlmsgerr*>(NLMSG_DATA(h))->error;
}

}  // namespace

// Sends one request and returns 0 or the negative errno from its ack. Request and ack flags are
// ORed in, so callers set only extra flags such as NLM_F_CREATE. The loop keeps reading until an
// NLMSG_ERROR with this sequence number arrives; other messages with the same number are skipped.
int Netlink::Request(void* message, size_t length) {
    if (m_fd < 0) return -EBADF;
    auto* h = static_cast<nlmsghdr*>(message);
    h->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
    h->nlmsg_seq = ++m_seq;
    if (int rc = SendAll(m_fd, message, length)) return rc;
    std::vector<char> buffer(kReceiveBuffer);
    for (;;) {
        ssize_t n = ReceiveSome(m_fd, buffer);
        if (n < 0) return (int)n;
        size_t left = (size_t)n;
        for (auto* r = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(r, left);
             r = NLMSG_NEXT(r, left)) {
            if (r->nlmsg_seq != h->nlmsg_seq) continue;  // a late answer to an earlier request
            if (r->nlmsg_type == NLMSG_ERROR) return ErrorOf(r);
        }
    }
}

int Netlink::Dump(int type, unsigned char family, std::vector<char>* replies) {
    if (m_fd < 0) return -EBADF;
    // rtgenmsg is a prefix of every family header the kernel expects here.
    size_t payload = type == RTM_GETLINK   ? sizeof(ifinfomsg)
                     : type == RTM_GETADDR ? sizeof(ifaddrmsg)
                                           : sizeof(rtmsg);
    MessageBuilder m(payload);
    m.Header()->nlmsg_type = (unsigned short)type;
    m.Header()->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    m.Header()->nlmsg_seq = ++m_seq;
    *reinterpret_cast<unsigned char*>(NLMSG_DATA(m.Header())) = family;
    if (int rc = SendAll(m_fd, m.data.data(), m.data.size())) return rc;
    std::vector<char> buffer(kReceiveBuffer);
    // Cleared only after the send succeeds, so a failed send leaves the caller's buffer as it was.
    replies->clear();
    for (;;) {
        ssize_t n = ReceiveSome(m_fd, buffer);
        if (n < 0) return (int)n;
        size_t left = (size_t)n;
        auto* r = reinterpret_cast<nlmsghdr*>(buffer.data());
        // A buffer may hold several messages; NLMSG_OK stops at one that does not fit, which the
        // check below then reports.
        for (; NLMSG_OK(r, left); r = NLMSG_NEXT(r, left)) {
            if (r->nlmsg_seq != m.Header()->nlmsg_seq) continue;
            if (r->nlmsg_type == NLMSG_DONE) return 0;
            if (r->nlmsg_type == NLMSG_ERROR) {
                int rc = ErrorOf(r);
                // An ack of 0 inside a dump is not a valid end, since a dump must finish with
                // NLMSG_DONE.
                return rc ? rc : -EBADMSG;
            }
            // The kernel sets this when the tables changed during the dump, so the collected set
            // may be inconsistent; the caller may retry.
            if (r->nlmsg_flags & NLM_F_DUMP_INTR) return -EAGAIN;
            const char* at = reinterpret_cast<const char*>(r);
            // Stored with alignment padding so ForEachMessage can step through the buffer with
            // NLMSG_NEXT.
            replies->insert(replies->end(), at, at + NLMSG_ALIGN(r->nlmsg_len));
        }
        if (left != 0) return -EBADMSG;  // a message cut short
    }
}

namespace {

template <typename F>
void ForEachMessage(const std::vector<char>& replies, F f) {
    size_t left = replies.size();
    auto* h = reinterpret_cast<const nlmsghdr*>(replies.data());
    for (; NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) f(h);
}

}  // namespace

// Retries once after -EAGAIN; a second interrupted dump is returned as an error. out is cleared
// only after a successful dump, so on error it keeps its previous contents. Messages of other
// types and ones the parser rejects are skipped.
template <typename Info, typename Parse>
int Netlink::DumpParsed(int type, unsigned char family, int newType, Parse parse, std::vector<Info>* out) {
    std::vector<char> replies;
    int rc = Dump(type, family, &replies);
    if (rc == -EAGAIN) rc = Dump(type, family, &replies);
    if (rc) return rc;
    out->clear();
    ForEachMessage(replies, [&](const nlmsghdr* h) {
        Info info;
        if (h->nlmsg_type == newType && parse(h, &info)) out->push_back(std::move(info));
    });
    return 0;
}

int Netlink::DumpLinks(std::vector<LinkInfo>* links) {
    return DumpParsed(RTM_GETLINK, AF_UNSPEC, RTM_NEWLINK, ParseLink, links);
}

// Runs a full link dump and searches it, returning -ENODEV when no link has the index.
int Netlink::GetLink(int index, LinkInfo* link) {
    std::vector<LinkInfo> links;
    if (int rc = DumpLinks(&links)) return rc;
    for (auto& l : links) {
        if (l.index == index) {
            *link = std::move(l);
            return 0;
        }
    }
    return -ENODEV;
}

int Netlink::FindLinkByName(const std::string& name, LinkInfo* link) {
    std::vector<LinkInfo> links;
    if (int rc = DumpLinks(&links)) return rc;
    for (auto& l : links) {
        // An empty name never matches, even a link whose name parsed empty.
        if (!name.empty() && l.name == name) {
            *link = std::move(l);
            return 0;
        }
    }
    return -ENODEV;
}

int Netlink::FindLinkByAlias(const std::string& alias, LinkInfo* link) {
    std::vector<LinkInfo> links;
    if (int rc = DumpLinks(&links)) return rc;
    for (auto& l : links) {
        if (!alias.empty() && l.alias == alias) {
            *link = std::move(l);
            return 0;
        }
    }
    return -ENODEV;
}

int Netlink::SetLinkUp(int index, bool up) {
    MessageBuilder m(sizeof(ifinfomsg));
    m.Header()->nlmsg_type = RTM_NEWLINK;
    auto* ifi = m.Payload<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    ifi->ifi_index = index;
    // ifi_change limits the update to IFF_UP, so the link's other flags are left as they are.
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = up ? IFF_UP : 0;
    return Request(m.data.data(), m.data.size());
}

int Netlink::SetMtu(int index, unsigned mtu) {
    MessageBuilder m(sizeof(ifinfomsg));
    m.Header()->nlmsg_type = RTM_NEWLINK;
    // ifi_family stays 0 (AF_UNSPEC) from the zero-filled builder.
    m.Payload<ifinfomsg>()->ifi_index = index;
    m.U32(IFLA_MTU, mtu);
    return Request(m.data.data(), m.data.size());
}

int Netlink::SetAlias(int index, const std::string& alias) {
    // The alias must fit IFALIASZ including the terminator the kernel adds; it is sent without a
    // NUL.
    if (alias.size() >= IFALIASZ) return -EINVAL;
    MessageBuilder m(sizeof(ifinfomsg));
    m.Header()->nlmsg_type = RTM_NEWLINK;
    m.Payload<ifinfomsg>()->ifi_index = index;
    m.Attribute(IFLA_IFALIAS, alias.data(), alias.size());
    return Request(m.data.data(), m.data.size());
}

int Netlink::DeleteLink(int index) {
    MessageBuilder m(sizeof(ifinfomsg));
    m.Header()->nlmsg_type = RTM_DELLINK;
    m.Payload<ifinfomsg>()->ifi_index = index;
    return Request(m.data.data(), m.data.size());
}

int Netlink::DumpAddresses(std::vector<AddressInfo>* addresses) {
    return DumpParsed(RTM_GETADDR, AF_INET, RTM_NEWADDR, ParseAddress, addresses);
}

int Netlink::DumpAddresses6(std::vector<Address6Info>* addresses) {
    return DumpParsed(RTM_GETADDR, AF_INET6, RTM_NEWADDR, ParseAddress6, addresses);
}

int Netlink::AddAddress(int index, uint32_t address, int prefix) {
    // Rejects prefixes outside 0..32 before building anything.
    if (prefix < 0 || prefix > 32) return -EINVAL;
    MessageBuilder m(sizeof(ifaddrmsg));
    m.Header()->nlmsg_type = RTM_NEWADDR;
    // NLM_F_REPLACE lets re-adding an existing address succeed instead of failing with EEXIST.
    m.Header()->nlmsg_flags = NLM_F_CREATE | NLM_F_REPLACE;
    auto* ifa = m.Payload<ifaddrmsg>();
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = (unsigned char)prefix;
    ifa->ifa_index = (uint32_t)index;
    // Local and address attributes carry the same value, which marks the address as not
    // point-to-point.
    m.Attribute(IFA_LOCAL, &address, 4);
    m.Attribute(IFA_ADDRESS, &address, 4);
    return Request(m.data.data(), m.data.size());
}

int Netlink::DeleteAddress(int index, uint32_t address, int prefix) {
    MessageBuilder m(sizeof(ifaddrmsg));
    m.Header()->nlmsg_type = RTM_DELADDR;
    auto* ifa = m.Payload<ifaddrmsg>();
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = (unsigned char)prefix;
    ifa->ifa_index = (uint32_t)index;
    // Matched by local address and prefix; no IFA_ADDRESS is sent.
    m.Attribute(IFA_LOCAL, &address, 4);
    return Request(m.data.data(), m.data.size());
}

int Netlink::DumpRoutes(std::vector<RouteInfo>* routes) {
    return DumpParsed(RTM_GETROUTE, AF_INET, RTM_NEWROUTE, ParseRoute, routes);
}

int Netlink::DumpRoutes6(std::vector<Route6Info>* routes) {
    return DumpParsed(RTM_GETROUTE, AF_INET6, RTM_NEWROUTE, ParseRoute6, routes);
}

int Netlink::AddUnreachableRoute6(const Route6Info& route) {
    int rc = Route6Request(RTM_NEWROUTE, route, kOurRefusalMetric6);
    // An existing identical route is taken as success.
    return rc == -EEXIST ? 0 : rc;
}

int Netlink::DeleteUnreachableRoute6(const Route6Info& route) {
    return Route6Request(RTM_DELROUTE, route, kOurRefusalMetric6);
}

int Netlink::DeleteRoute6(const Route6Info& route) {
    // Uses the route's own metric; 0 leaves RTA_PRIORITY out of the request.
    return Route6Request(RTM_DELROUTE, route, route.metric);
}

// Builds one IPv6 route request in the main table under kOurRouteProtocol. Adds are always
// unreachable routes. Deletes use RT_SCOPE_NOWHERE and RTN_UNSPEC so the kernel matches by
// destination, prefix and, when non-zero, metric.
int Netlink::Route6Request(int type, const Route6Info& route, uint32_t metric) {
    if (route.prefix < 0 || route.prefix > 128) return -EINVAL;
    MessageBuilder m(sizeof(rtmsg));
    m.Header()->nlmsg_type = (unsigned short)type;
    if (type == RTM_NEWROUTE) m.Header()->nlmsg_flags = NLM_F_CREATE;
    auto* rtm = m.Payload<rtmsg>();
    rtm->rtm_family = AF_INET6;
    rtm->rtm_dst_len = (unsigned char)route.prefix;
    rtm->rtm_table = RT_TABLE_MAIN;
    rtm->rtm_protocol = kOurRouteProtocol;
    rtm->rtm_scope = type == RTM_NEWROUTE ? RT_SCOPE_UNIVERSE : RT_SCOPE_NOWHERE;
    rtm->rtm_type = type == RTM_NEWROUTE ? RTN_UNREACHABLE : RTN_UNSPEC;
    m.Attribute(RTA_DST, route.destination.data(), route.destination.size());
    if (metric) m.U32(RTA_PRIORITY, metric);
    return Request(m.data.data(), m.data.size());
}

int Netlink::AddRoute(const RouteInfo& route) {
    std::vector<int> results;
    std::vector<RouteRequest> one{RouteRequest{route, true}};
    if (int rc = Batch(RTM_NEWROUTE, one, &results)) return rc;
    // The return from Batch reports socket or argument errors; results[0] holds the kernel's
    // answer for this route.
    return results[0];
}

int Netlink::DeleteRoute(const RouteRequest& request) {
    std::vector<int> results;
    if (int rc = Batch(RTM_DELROUTE, {request}, &results)) return rc;
    return results[0];
}

int Netlink::AddRoutes(const std::vector<RouteInfo>& routes, std::vector<int>* results) {
    std::vector<RouteRequest> requests;
    requests.reserve(routes.size());
    for (const auto& r : routes) requests.push_back(RouteRequest{r, true});
    return Batch(RTM_NEWROUTE, requests, results);
}

int Netlink::DeleteRoutes(const std::vector<RouteRequest>& requests, std::vector<int>* results) {
    return Batch(RTM_DELROUTE, requests, results);
}

// Returns 0 once every request has been answered, even when some failed; per-request errnos are in
// results. The return is non-zero only for socket errors or a bad prefix.
int Netlink::Batch(int type, const std::vector<RouteRequest>& requests, std::vector<int>* results) {
    // Preset to -EIO so requests in chunks never sent, after an early return, read as failed.
    results->assign(requests.size(), -EIO);
    if (m_fd < 0) return -EBADF;
    std::vector<char> out;
    std::vector<char> buffer(kReceiveBuffer);
    for (size_t begin = 0; begin < requests.size(); begin += kBatchSize) {
        size_t end = std::min(requests.size(), begin + kBatchSize);
        // Sequence numbers within a chunk are consecutive. With m_seq at 10 and 256 requests, they
        // run 11..266, and an ack for sequence s fills slot begin + (s - 11).
        uint32_t firstSeq = m_seq + 1;
        out.clear();
        for (size_t i = begin; i < end; ++i) {
            const RouteRequest& q = requests[i];
            // A bad prefix stops the whole batch, but chunks already sent have been applied by the
            // kernel.
            if (q.route.prefix < 0 || q.route.prefix > 32) return -EINVAL;
            MessageBuilder m(sizeof(rtmsg));
            m.Header()->nlmsg_type = (unsigned short)type;
            m.Header()->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK | (type == RTM_NEWROUTE ? NLM_F_CREATE : 0);
            m.Header()->nlmsg_seq = ++m_seq;
            FillRoute(m, q.route, type == RTM_DELROUTE, q.hasMetric);
            out.insert(out.end(), m.data.begin(), m.data.end());
        }
        // The chunk goes out as one sendto of back-to-back messages.
        if (int rc = SendAll(m_fd, out.data(), out.size())) return rc;
        size_t pending = end - begin;
        // Duplicate acks for a sequence number are ignored so pending counts each request once.
        std::vector<bool> answered(end - begin, false);
        while (pending) {
            ssize_t n = ReceiveSome(m_fd, buffer);
            if (n < 0) return (int)n;
            size_t left = (size_t)n;
            for (auto* r = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(r, left);
                 r = NLMSG_NEXT(r, left)) {
                if (r->nlmsg_type != NLMSG_ERROR) continue;
                uint32_t seq = r->nlmsg_seq;
                // Acks outside this chunk's range, such as late ones from an earlier request, are
                // skipped.
                if (seq < firstSeq || seq >= firstSeq + (end - begin)) continue;
                if (answered[seq - firstSeq]) continue;
                answered[seq - firstSeq] = true;
                int& slot = (*results)[begin + (seq - firstSeq)];
                {
                    int rc = ErrorOf(r);
                    // An identical route of ours is already there: accepted.
                    slot = (type == RTM_NEWROUTE && rc == -EEXIST) ? 0 : rc;
                    --pending;
                }
            }
        }
    }
    return 0;
}

}  // namespace platform
