// Addresses: their dumps and parse (IPv4, IPv6), and the IPv4 addresses we
// add and delete.
#include <errno.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netlink/Netlink.h"

namespace platform {

namespace {

// Reads one address reply into out. A message of another family is passed before out is touched.
// Permanence comes from the header's 8-bit flags unless an IFA_FLAGS attribute is present, in
// which case its 32-bit flags decide.
Parsed ParseAddress(const nlmsghdr* h, AddressInfo* out) {
    const auto* ifa = FamilyHeader<ifaddrmsg>(h);
    if (ifa == nullptr) return Parsed::kMalformed;
    if (ifa->ifa_family != AF_INET) return Parsed::kPassed;
    *out = AddressInfo{};
    out->index = (int)ifa->ifa_index;
    out->prefix = ifa->ifa_prefixlen;
    out->permanent = (ifa->ifa_flags & IFA_F_PERMANENT) != 0;
    bool have = false, haveLocal = false;
    uint32_t local = 0, address = 0;
    const bool whole = ForEachAttribute<ifaddrmsg>(h, [&](uint16_t type, const char* data, size_t length) {
        // Any attribute shorter than 4 bytes is skipped whole, so a short IFA_FLAGS leaves the
        // header's permanence in place.
        if (length < 4) return;
        if (type == IFA_LOCAL) {
            local = AttributeU32(data, length);
            haveLocal = true;
        }
        if (type == IFA_ADDRESS) {
            address = AttributeU32(data, length);
            have = true;
        }
        if (type == IFA_FLAGS) out->permanent = (AttributeU32(data, length) & IFA_F_PERMANENT) != 0;
    });
    if (!whole) return Parsed::kMalformed;
    // A message with neither address attribute is passed, though out has already been reset and
    // filled from the header.
    if (!have && !haveLocal) return Parsed::kPassed;
    // IFA_LOCAL wins when both are present, because on a point-to-point link IFA_ADDRESS holds the
    // peer's address.
    out->address = haveLocal ? local : address;
    return Parsed::kKept;
}

Parsed ParseAddress6(const nlmsghdr* h, Address6Info* out) {
    const auto* ifa = FamilyHeader<ifaddrmsg>(h);
    if (ifa == nullptr) return Parsed::kMalformed;
    if (ifa->ifa_family != AF_INET6 || ifa->ifa_prefixlen > 128) return Parsed::kPassed;
    *out = Address6Info{};
    out->index = (int)ifa->ifa_index;
    out->prefix = ifa->ifa_prefixlen;
    bool have = false;
    // IFA_ADDRESS: the address, or a point-to-point peer's, whose network
    // is then the one on the link.
    const bool whole = ForEachAttribute<ifaddrmsg>(h, [&](uint16_t type, const char* data, size_t length) {
        // An IFA_ADDRESS shorter than the address array is ignored. When there are several, the
        // last one that fits is kept.
        if (type != IFA_ADDRESS || length < out->address.size()) return;
        memcpy(out->address.data(), data, out->address.size());
        have = true;
    });
    if (!whole) return Parsed::kMalformed;
    return have ? Parsed::kKept : Parsed::kPassed;
}

// The request always asks for an acknowledgement. The address is written as its 4 bytes as they
// sit in memory, with no byte swap, so the caller's value must already be in the order the kernel
// reads.
NetlinkMessage AddressChange(uint16_t type, uint16_t flags, int index, uint32_t address, int prefix) {
    NetlinkMessage m(type, uint16_t(NLM_F_REQUEST | NLM_F_ACK | flags), sizeof(ifaddrmsg));
    auto* ifa = m.Header<ifaddrmsg>();
    ifa->ifa_family = AF_INET;
    ifa->ifa_prefixlen = (unsigned char)prefix;
    ifa->ifa_index = (uint32_t)index;
    m.Attributes().Put(IFA_LOCAL, &address, 4);
    return m;
}

}  // namespace

int Netlink::DumpAddresses(std::vector<AddressInfo>* addresses) {
    return DumpParsed(RTM_GETADDR, AF_INET, RTM_NEWADDR, ParseAddress, addresses);
}

int Netlink::DumpAddresses6(std::vector<Address6Info>* addresses) {
    return DumpParsed(RTM_GETADDR, AF_INET6, RTM_NEWADDR, ParseAddress6, addresses);
}

int Netlink::AddAddress(int index, uint32_t address, int prefix) {
    // A prefix outside 0..32 is refused with -EINVAL and nothing is sent.
    if (prefix < 0 || prefix > 32) return -EINVAL;
    // NLM_F_REPLACE makes adding an address that is already there replace it rather than fail.
    NetlinkMessage m = AddressChange(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, index, address, prefix);
    // IFA_ADDRESS equal to IFA_LOCAL marks the address as having no separate peer.
    m.Attributes().Put(IFA_ADDRESS, &address, 4);
    return m_socket.Ask(m);
}

int Netlink::DeleteAddress(int index, uint32_t address, int prefix) {
    // No create or replace flags are set; the kernel matches the address to delete by index,
    // IFA_LOCAL and prefix.
    return m_socket.Ask(AddressChange(RTM_DELADDR, 0, index, address, prefix));
}

}  // namespace platform
