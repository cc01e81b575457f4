// Rules of the routing policy: the IPv6 ones' dump and parse, as much of
// each as tells which tables traffic from this host may be looked up in,
// and in what order.
#include <errno.h>
#include <linux/fib_rules.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/netlink/Netlink.h"

namespace platform {

namespace {

Parsed ParseRule6(const nlmsghdr* h, Rule6Info* out) {
    const auto* frh = FamilyHeader<fib_rule_hdr>(h);
    if (frh == nullptr) return Parsed::kMalformed;
    if (frh->family != AF_INET6) return Parsed::kPassed;
    *out = Rule6Info{};
    out->action = frh->action;
    out->table = frh->table;
    out->destinationPrefix = frh->dst_len;
    out->selective = frh->src_len != 0 || frh->tos != 0;
    out->inverted = (frh->flags & FIB_RULE_INVERT) != 0;
    out->unresolved = (frh->flags & FIB_RULE_UNRESOLVED) != 0;
    const bool whole = ForEachAttribute<fib_rule_hdr>(h, [&](uint16_t type, const char* data, size_t length) {
        switch (type) {
            case FRA_PRIORITY:  // absent for priority 0
                out->priority = AttributeU32(data, length);
                break;
            case FRA_TABLE:
                out->table = AttributeU32(data, length);
                break;
            case FRA_DST:
                if (length >= out->destination.size())
                    memcpy(out->destination.data(), data, out->destination.size());
                break;
            case FRA_GOTO:
                out->target = AttributeU32(data, length);
                break;
            case FRA_SUPPRESS_PREFIXLEN:
                out->suppressPrefix = int(AttributeU32(data, length));
                break;
            case FRA_SUPPRESS_IFGROUP:
                out->suppressGroup = true;
                break;
            case FRA_L3MDEV:
                out->l3mdev = true;
                out->selective = true;
                break;
            // The kernel names each of these only when the rule has it.
            case FRA_SRC:
            case FRA_IIFNAME:
            case FRA_OIFNAME:
            case FRA_FWMARK:
            case FRA_FWMASK:
            case FRA_FLOW:
            case FRA_TUN_ID:
            case FRA_UID_RANGE:
            case FRA_IP_PROTO:
            case FRA_SPORT_RANGE:
            case FRA_DPORT_RANGE:
                out->selective = true;
                break;
            // Who laid it, and alignment: nothing a look-up meets.
            case FRA_PROTOCOL:
            case FRA_PAD:
                break;
            // A later kernel's selector or action: what the rule takes, or
            // where it sends it, is not known here.
            default:
                out->unknown = true;
                break;
        }
    });
    if (out->destinationPrefix > 128) out->unknown = true;
    return whole ? Parsed::kKept : Parsed::kMalformed;
}

}  // namespace

int Netlink::DumpRules6(std::vector<Rule6Info>* rules) {
    // A rule's header has the size and the family's place of a route's,
    // which the dump's request is built for.
    static_assert(sizeof(fib_rule_hdr) == sizeof(rtmsg), "a rule's header is a route's in size");
    return DumpParsed(RTM_GETRULE, AF_INET6, RTM_NEWRULE, ParseRule6, rules);
}

}  // namespace platform
