// The real connection system's engine start over our TUN device, in a
// network namespace of the test's own. An administrator may have lowered
// the device's MTU: the engine then reads shorter udpgw packets, and a
// reply the relay frames beyond them would end the engine's udpgw
// connection with every UDP flow on it.
#include <gtest/gtest.h>

#include <string>

#include "engine/udpgw/udpgw_proto.h"
#include "netcontrol/ConnectionSystem.h"
#include "relay/RelayControl.h"
#include "tests/netcontrol/NamespaceFixture.h"
#include "tests/support/ChildReport.h"
#include "tests/support/PrivateNetwork.h"

namespace {

TEST(ConnectionSystem, EngineStartHandsTheDevicesUdpgwLimitToTheRelay) {
    ChildReport child = RunInChild([](std::string& report) {
        if (!UnshareNetwork() || !BuildOurTun() || !Ip("link set orvex1 mtu 1400")) return 1;
        CConnectionSystem system;
        // Nothing listens on the SOCKS port: the limit is known at the
        // start, before any flow.
        if (system.StartEngine(L"ORVEX 1", 1, 7300) != 1) return 2;
        report = std::to_string(RelayGetUdpgwMaxPacket());
        system.StopEngine();
        return 0;
    });
    EXPECT_TRUE(child.exitedWithZero);
    EXPECT_EQ(child.text, std::to_string(udpgw_engine_max_packet(1400)));
}

}  // namespace
