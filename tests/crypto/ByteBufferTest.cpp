/*
 * Checks ByteBuffer placement, growth, self-assignment, front erasure and moving. PlaceAligned(n,
 * index) returns data(), puts data() + index on a kAlign boundary and sets the size to n. Later
 * resize and append keep the bytes already placed, and a moved-from buffer is left empty.
 */
#include "relay/ciphers/ByteBuffer.h"

#include <gtest/gtest.h>

#include "tests/crypto/CryptoTestUtil.h"

TEST(ByteBuffer, PlacementGrowthAndSelfAssign) {
    ByteBuffer b;
    for (size_t index : {0u, 1u, 7u, 15u, 16u, 33u}) {
        uint8_t* p = b.PlaceAligned(100, index);
        EXPECT_EQ(p, b.data());
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p + index) % ByteBuffer::kAlign, 0u) << index;
        EXPECT_EQ(b.size(), 100u);
    }
    // Growth keeps the bytes, wherever they were placed.
    b.PlaceAligned(3, 5);
    b[0] = 'a', b[1] = 'b', b[2] = 'c';
    b.append(reinterpret_cast<const uint8_t*>("defgh"), 5);
    b.resize(100000);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), 8), "abcdefgh");
    // Assigning a part of itself.
    b.assign(b.data() + 3, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.size()), "defgh");
    b.erase_front(2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(b.data()), b.size()), "fgh");
    ByteBuffer moved(std::move(b));
    EXPECT_EQ(moved.size(), 3u);
    EXPECT_EQ(b.size(), 0u);
}
