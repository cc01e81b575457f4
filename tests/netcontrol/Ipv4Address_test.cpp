/*
 * Checks Ipv4Address: Parse takes only plain dotted quads of ASCII decimal octets, with no leading
 * zeros or padding, and an accepted text comes back unchanged from Text(). The mask helpers turn
 * contiguous masks into prefix lengths and back. The byte-order checks fix which of NetworkOrder
 * and HostOrder holds the octets as written, and the last test checks that the tunnel constants
 * agree with each other.
 */
#include <gtest/gtest.h>

#include "netcontrol/Ipv4Address.h"
#include "netcontrol/TunnelAddresses.h"

namespace {

// Texts enter here once: what is refused never reaches a route or a DNS file.
TEST(Ipv4Address, ParsesStrictDottedQuadsOnly) {
    struct Case {
        std::string text;
        bool valid;
    } cases[] = {
        {"8.8.8.8", true},
        {"0.0.0.0", true},
        {"255.255.255.255", true},
        {"", false},
        {"8.8.8", false},
        {"8.8.8.8.8", false},
        {"256.1.1.1", false},
        {"010.1.1.1", false},
        {" 8.8.8.8", false},
        {"8.8.8.8 ", false},
        {"0x8.8.8.8", false},
        {"localhost", false},
        {std::string("8.8.8.8\0x", 9), false},
    };
    for (const auto& c : cases) {
        auto a = Ipv4Address::Parse(c.text);
        EXPECT_EQ(a.has_value(), c.valid) << c.text;
        if (a) {
            EXPECT_EQ(a->Text(), c.text);
        }
    }
    EXPECT_FALSE(Ipv4Address::Parse(L"8.8.8.\u0668"));  // a non-ASCII digit
    EXPECT_FALSE(Ipv4Address::Parse(static_cast<const char*>(nullptr)));
    EXPECT_EQ(Ipv4Address::Parse(L"192.0.2.1"), Ipv4Address::FromOctets(192, 0, 2, 1));
}

TEST(Ipv4Address, MasksLoopbackAndByteOrder) {
    EXPECT_EQ(Ipv4Address::FromOctets(255, 255, 255, 0).MaskPrefix(), 24);
    EXPECT_EQ(Ipv4Address::FromOctets(255, 255, 255, 255).MaskPrefix(), 32);
    EXPECT_EQ(Ipv4Address().MaskPrefix(), 0);
    EXPECT_EQ(Ipv4Address::FromOctets(255, 0, 255, 0).MaskPrefix(), -1);
    for (int prefix : {0, 1, 17, 32}) EXPECT_EQ(Ipv4Address::MaskOfPrefix(prefix).MaskPrefix(), prefix);
    EXPECT_TRUE(Ipv4Address::FromOctets(127, 9, 9, 9).IsLoopback());
    EXPECT_FALSE(Ipv4Address::FromOctets(128, 0, 0, 1).IsLoopback());
    // Network order in memory is the octets as written.
    Ipv4Address a = Ipv4Address::FromOctets(10, 198, 75, 60);
    uint32_t n = a.NetworkOrder();
    const auto* bytes = reinterpret_cast<const unsigned char*>(&n);
    EXPECT_EQ(bytes[0], 10);
    EXPECT_EQ(bytes[3], 60);
    // 0x0AC64B3C splits into 0x0A=10, 0xC6=198, 0x4B=75 and 0x3C=60, so host order is the same
    // octets read as one big-endian number.
    EXPECT_EQ(a.HostOrder(), 0x0AC64B3Cu);
}

TEST(Ipv4Address, TunnelAddressesAsTheProgramWritesThem) {
    EXPECT_EQ(tunnel::kAddress.Text(), "10.198.75.60");
    EXPECT_EQ(tunnel::kGateway.WideText(), L"10.198.75.61");
    EXPECT_EQ(tunnel::kNetwork.Text(), "10.198.75.0");
    EXPECT_EQ(tunnel::kMask.Text(), "255.255.255.0");
    EXPECT_EQ(tunnel::kAddress.NetworkOrder() & tunnel::kMask.NetworkOrder(),
              tunnel::kNetwork.NetworkOrder());
}

}  // namespace
