/*
 * Checks SetBit, ClearBit and TestBit on 16-, 32- and 64-bit words, including the highest bit of
 * each width, and that clearing a bit that is already clear changes nothing.
 */
#include "Utils/BitOps.h"

#include <gtest/gtest.h>

namespace I2::Utils {
namespace {

TEST(BitOpsTest, HighestBitOfEachWidth) {
    uint16_t w16 = 0x8000;
    EXPECT_TRUE(TestBit(w16, 15));
    EXPECT_FALSE(TestBit(w16, 14));
    ClearBit(w16, 15);
    EXPECT_EQ(0u, w16);
    SetBit(w16, 0);
    SetBit(w16, 15);
    EXPECT_EQ(0x8001u, w16);

    uint32_t w32 = 0;
    SetBit(w32, 31);
    // Bit 31 is 0x80000000 and bit 18 is 0x40000; together they give 0x80040000.
    SetBit(w32, 18);
    EXPECT_EQ(0x80040000u, w32);
    ClearBit(w32, 18);
    ClearBit(w32, 3);  // already clear
    EXPECT_EQ(0x80000000u, w32);
    EXPECT_TRUE(TestBit(w32, 31));

    uint64_t w64 = uint64_t{1} << 63;
    EXPECT_TRUE(TestBit(w64, 63));
    EXPECT_FALSE(TestBit(w64, 31));
    SetBit(w64, 40);
    EXPECT_TRUE(TestBit(w64, 40));
}

}  // namespace
}  // namespace I2::Utils
