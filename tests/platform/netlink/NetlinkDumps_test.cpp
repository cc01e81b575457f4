// What rtnetlink's dumps hand back when the kernel's answer is not a whole,
// well-formed list, from a datagram pair standing for the kernel: a dump
// the kernel ended with an error, or one holding a malformed link, is the
// call's error, never a shorter list, and a look-up by name on it is that
// error, never "no such link".
#include <gtest/gtest.h>

#include <errno.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>

#include <functional>
#include <string>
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

}  // namespace
