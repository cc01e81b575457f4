// What rtnetlink's dumps hand back when the kernel's answer is not a whole,
// well-formed list, from a datagram pair standing for the kernel: a dump
// the kernel ended with an error, or one holding a malformed link, route,
// address or rule, is the call's error, never a shorter list, and a look-up
// by name on it is that error, never "no such link".
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/fib_rules.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/netlink/Netlink.h"
#include "tests/platform/netlink/KernelStandIn.h"

namespace {

using namespace kernel_stand_in;

// A link named `name` in the dump numbered `sequence`, with these
// attributes after its name.
std::string Link(uint32_t sequence, const char* name, const std::string& more = "") {
    return Data(sequence, 0, Attribute(IFLA_IFNAME, std::string(name) + '\0') + more);
}

TEST(Netlink, ALinkDumpThatFailsIsAnErrorNeverAShortList) {
    struct Row {
        const char* name;
        std::function<std::string(uint32_t sequence)> answer;
        int value;  // of the dump, and of the look-up by name
    };
    const Row rows[] = {
        {"whole", [](uint32_t s) { return Link(s, "lkv0") + Link(s, "lkv1") + Done(s); }, 0},
        {"ended with an error", [](uint32_t s) { return Link(s, "lkv0") + Done(s, -ENOMEM); }, -ENOMEM},
        {"an attribute longer than its link",
         [](uint32_t s) { return Link(s, "lkv0", Attribute(IFLA_MTU, "", 64)) + Done(s); }, -EBADMSG},
        {"a link kind's nest cut short",
         [](uint32_t s) {
             const std::string kind = Attribute(IFLA_INFO_KIND, "tun").substr(0, 6);
             return Link(s, "lkv0", Attribute(IFLA_LINKINFO, kind)) + Done(s);
         },
         -EBADMSG},
        {"a link without its header",
         [](uint32_t s) { return Message(RTM_NEWLINK, NLM_F_MULTI, s, "") + Done(s); }, -EBADMSG},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pair pair;
        platform::Netlink nl(pair.Ours());
        // The dump is request 1, the look-up's request 2.
        ASSERT_TRUE(pair.Answer(row.answer(1)) && pair.Answer(row.answer(2)));
        std::vector<platform::LinkInfo> links(1);
        links[0].name = "before";
        EXPECT_EQ(row.value, nl.DumpLinks(&links));
        if (row.value == 0) {
            ASSERT_EQ(2u, links.size());
            EXPECT_EQ("lkv1", links[1].name);
        } else {
            // Left as it was.
            ASSERT_EQ(1u, links.size());
            EXPECT_EQ("before", links[0].name);
        }
        platform::LinkInfo link;
        EXPECT_EQ(row.value == 0 ? -ENODEV : row.value, nl.FindLinkByName("lkv9", &link));
    }
}

// A family header of this type and family (its first byte in each), the
// rest zero: a route, an address, a rule.
template <typename Family>
std::string Header(unsigned char family) {
    Family header{};
    *reinterpret_cast<unsigned char*>(&header) = family;
    return Bytes(header);
}

// A dump into a list of one, which a failed dump leaves as it was.
template <typename Info>
std::function<int(platform::Netlink&)> LeftAsItWas(int (platform::Netlink::*dump)(std::vector<Info>*)) {
    return [dump](platform::Netlink& nl) {
        std::vector<Info> seen(1);
        const int rc = (nl.*dump)(&seen);
        EXPECT_EQ(1u, seen.size());
        return rc;
    };
}

TEST(Netlink, ARouteAddressOrRuleDumpHoldingAMalformedMessageIsAnError) {
    using platform::Netlink;
    struct Row {
        const char* name;
        uint16_t type;       // of the dump's messages
        std::string header;  // one its parse reads on
        std::function<int(Netlink&)> dump;
    };
    const Row rows[] = {
        {"IPv4 routes", RTM_NEWROUTE, Header<rtmsg>(AF_INET), LeftAsItWas(&Netlink::DumpRoutes)},
        {"IPv6 routes", RTM_NEWROUTE, Header<rtmsg>(AF_INET6), LeftAsItWas(&Netlink::DumpRoutes6)},
        {"IPv6 routes of every table", RTM_NEWROUTE, Header<rtmsg>(AF_INET6),
         LeftAsItWas(&Netlink::DumpRoutes6OfEveryTable)},
        {"IPv4 addresses", RTM_NEWADDR, Header<ifaddrmsg>(AF_INET), LeftAsItWas(&Netlink::DumpAddresses)},
        {"IPv6 addresses", RTM_NEWADDR, Header<ifaddrmsg>(AF_INET6), LeftAsItWas(&Netlink::DumpAddresses6)},
        {"IPv6 rules", RTM_NEWRULE, Header<fib_rule_hdr>(AF_INET6), LeftAsItWas(&Netlink::DumpRules6)},
    };
    for (const Row& row : rows) {
        const std::pair<const char*, std::string> malformed[] = {
            {"its header cut short", row.header.substr(0, 4)},
            {"an attribute longer than its message", row.header + Attribute(1, "", 64)},
        };
        for (const auto& [how, payload] : malformed) {
            SCOPED_TRACE(std::string(row.name) + ", " + how);
            Pair pair;
            Netlink nl(pair.Ours());
            ASSERT_TRUE(pair.Answer(Message(row.type, NLM_F_MULTI, 1, payload) + Done(1)));
            EXPECT_EQ(-EBADMSG, row.dump(nl));
        }
    }
}

}  // namespace
