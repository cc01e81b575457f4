#include "platform/network/TunDevice.h"

#include <gtest/gtest.h>

#include <errno.h>

#include "platform/netlink/Netlink.h"
#include "tests/support/IpTool.h"
#include "tests/support/OwnNetNamespace.h"

namespace {

// Opening never creates a device: an unknown name or a non-TUN link fails
// and leaves the link list as it was.
TEST(TunDevice, OpensOnlyAnExistingTun) {
    int rc = RunInOwnNetNamespace([]() -> int {
        platform::TunDevice tun;
        NS_CHECK(tun.Open("lktun0") == -ENODEV);
        platform::Netlink nl;
        platform::LinkInfo link;
        NS_CHECK(nl.FindLinkByName("lktun0", &link) == -ENODEV);
        NS_CHECK(tun.Open("lo") == -ENODEV);

        NS_CHECK(platform::CreatePersistentTun("lktun0") == 0);
        NS_CHECK(platform::CreatePersistentTun("lktun0") == -EEXIST);
        NS_CHECK(tun.Open("lktun0") == 0 && tun.IsOpen());
        NS_CHECK(tun.SetMtu(1300) == 0);
        int mtu = 0;
        NS_CHECK(tun.GetMtu(&mtu) == 0 && mtu == 1300);
        NS_CHECK(tun.SetUp() == 0);
        NS_CHECK(nl.FindLinkByName("lktun0", &link) == 0 && (link.flags & 1));
        // Carrier comes with the open descriptor and goes with it.
        NS_CHECK(!platform::IsLinkDown(link.flags));
        tun.Close();
        NS_CHECK(nl.FindLinkByName("lktun0", &link) == 0 && platform::IsLinkDown(link.flags));
        return 0;
    });
    EXPECT_EQ(rc, 0);
}

}  // namespace
