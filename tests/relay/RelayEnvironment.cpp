#include "tests/relay/RelayEnvironment.h"

#include <gtest/gtest.h>

#include "relay/RelayControl.h"
#include "tests/relay/RelayTestSupport.h"
#include "tests/support/PrivateNetwork.h"

namespace relaytest {

uint16_t RelayPort() { return RelayGetLocalPort(); }

namespace {

class RelayEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        // A namespace of this process's own: relays of tests running beside
        // this one search the same ports and would take one this process's
        // relay just let go (or answer on it).
        ASSERT_TRUE(EnterPrivateNetwork());
        RelayInit(L"/tmp");
        ASSERT_EQ(RelayStart(nullptr, nullptr, 0), 1);
        ASSERT_TRUE(RelayIsListening());
        // Before any node was made current a connection is closed unanswered
        // and its thread leaves the registry.
        int c = ConnectLoopback(RelayGetLocalPort());
        ASSERT_NE(c, -1);
        WriteAll(c, B({5, 1, 0}));
        EXPECT_TRUE(ReadToEnd(c).empty());
        close(c);
        for (int i = 0; i < 1000 && RelayGetThreadCount() != 0; ++i) usleep(10 * 1000);
        EXPECT_EQ(RelayGetThreadCount(), 0u);
    }
    void TearDown() override {
        RelayStop();
        RelayDisable();  // ends every relay loop still running
        for (int i = 0; i < 500 && RelayGetThreadCount() != 0; ++i) usleep(10 * 1000);
    }
};

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new RelayEnvironment);

}  // namespace
}  // namespace relaytest
