// Links: their dump and parse, and the changes we make to one.
#include <errno.h>
#include <linux/if.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include "platform/netlink/Netlink.h"

namespace platform {

namespace {

// Every link change asks for an acknowledgement, so the kernel's error code comes back through
// Ask.
constexpr uint16_t kChange = NLM_F_REQUEST | NLM_F_ACK;

// Fills link from one link reply: header fields first, then attributes. The IFLA_LINKINFO nest is
// walked only for its kind. A nest that is cut short fails the message just as a cut-short outer
// attribute would.
Parsed ParseLink(const nlmsghdr* h, LinkInfo* link) {
    const auto* ifi = FamilyHeader<ifinfomsg>(h);
    if (ifi == nullptr) return Parsed::kMalformed;
    *link = LinkInfo{};
    link->index = ifi->ifi_index;
    link->flags = ifi->ifi_flags;
    link->type = ifi->ifi_type;
    bool nestsWhole = true;
    const bool whole = ForEachAttribute<ifinfomsg>(h, [&](uint16_t type, const char* data, size_t length) {
        switch (type) {
            case IFLA_IFNAME:
                link->name = AttributeText(data, length);
                break;
            case IFLA_IFALIAS:
                link->alias = AttributeText(data, length);
                break;
            case IFLA_MTU:
                link->mtu = AttributeU32(data, length);
                break;
            case IFLA_PARENT_DEV_BUS_NAME:
                // A zero-length attribute does not count as a bus device.
                link->hasBusDevice = length > 0;
                break;
            case IFLA_WIRELESS:
                // The attribute's presence alone marks the link wireless; its contents are not
                // read.
                link->wireless = true;
                break;
            case IFLA_LINKINFO:
                // The result is ANDed into nestsWhole, so a later whole IFLA_LINKINFO cannot clear
                // an earlier failure. Any kind read before the failure is still set.
                nestsWhole = ForEachAttribute(data, length,
                                              [&](uint16_t field, const char* value, size_t valueLength) {
                                                  if (field == IFLA_INFO_KIND)
                                                      link->kind = AttributeText(value, valueLength);
                                              }) &&
                             nestsWhole;
                break;
            default:
                break;
        }
    });
    if (!whole || !nestsWhole) return Parsed::kMalformed;
    // Wireless extensions no longer announce themselves in link dumps; a
    // bus-backed link named by the kernel's wireless prefix is taken as one.
    if (link->hasBusDevice && link->name.rfind("wl", 0) == 0) link->wireless = true;
    // A link reported with no name is passed, so no lookup ever returns it.
    return link->name.empty() ? Parsed::kPassed : Parsed::kKept;
}

// The first link that match accepts; -ENODEV when none.
template <typename Match>
int FindLink(Netlink* netlink, Match match, LinkInfo* link) {
    std::vector<LinkInfo> links;
    // A failed dump returns its own error code, not -ENODEV. Each lookup dumps every link afresh.
    if (int rc = netlink->DumpLinks(&links)) return rc;
    for (auto& l : links) {
        if (match(l)) {
            *link = std::move(l);
            return 0;
        }
    }
    return -ENODEV;
}

// Only the index is set. The rest of the family header stays zeroed, so the family is AF_UNSPEC
// and no flags change unless the caller sets them.
NetlinkMessage LinkChange(uint16_t type, int index) {
    NetlinkMessage m(type, kChange, sizeof(ifinfomsg));
    m.Header<ifinfomsg>()->ifi_index = index;
    return m;
}

}  // namespace

int Netlink::DumpLinks(std::vector<LinkInfo>* links) {
    return DumpParsed(RTM_GETLINK, AF_UNSPEC, RTM_NEWLINK, ParseLink, links);
}

int Netlink::GetLink(int index, LinkInfo* link) {
    return FindLink(
        this, [&](const LinkInfo& l) { return l.index == index; }, link);
}

int Netlink::FindLinkByName(const std::string& name, LinkInfo* link) {
    // An empty name matches nothing, so it yields -ENODEV after a full dump.
    return FindLink(
        this, [&](const LinkInfo& l) { return !name.empty() && l.name == name; }, link);
}

int Netlink::FindLinkByAlias(const std::string& alias, LinkInfo* link) {
    return FindLink(
        this, [&](const LinkInfo& l) { return !alias.empty() && l.alias == alias; }, link);
}

int Netlink::SetLinkUp(int index, bool up) {
    NetlinkMessage m = LinkChange(RTM_NEWLINK, index);
    auto* ifi = m.Header<ifinfomsg>();
    ifi->ifi_family = AF_UNSPEC;
    // ifi_change masks the change to IFF_UP alone, so the link's other flags are left as they are.
    ifi->ifi_change = IFF_UP;
    ifi->ifi_flags = up ? IFF_UP : 0;
    return m_socket.Ask(m);
}

int Netlink::SetMtu(int index, unsigned mtu) {
    NetlinkMessage m = LinkChange(RTM_NEWLINK, index);
    m.Attributes().PutU32(IFLA_MTU, mtu);
    return m_socket.Ask(m);
}

int Netlink::SetAlias(int index, const std::string& alias) {
    // IFALIASZ counts a terminating zero, so an alias of IFALIASZ or more characters is refused.
    // The text is sent without the zero.
    if (alias.size() >= IFALIASZ) return -EINVAL;
    NetlinkMessage m = LinkChange(RTM_NEWLINK, index);
    m.Attributes().Put(IFLA_IFALIAS, alias.data(), alias.size());
    return m_socket.Ask(m);
}

int Netlink::DeleteLink(int index) { return m_socket.Ask(LinkChange(RTM_DELLINK, index)); }

}  // namespace platform
