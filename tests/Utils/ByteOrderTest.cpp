/*
 * Checks that host values become big-endian byte images, most significant byte first, and read
 * back unchanged. It also checks that memcmp on two 8-byte images orders them as the numbers are
 * ordered, and that copy_bytes_2, _4 and _8 copy exactly that many bytes.
 */
#include "Utils/ByteOrder.h"

#include <gtest/gtest.h>

#include <cstring>

namespace I2 {
namespace {

TEST(ByteOrderTest, ImagesAreBigEndianAndReadBack) {
    unsigned char b2[2], b4[4], b8[8];
    host_value_to_netorder_bytes(uint16_t{0x0102}, b2);
    EXPECT_EQ(0x01, b2[0]);
    EXPECT_EQ(0x02, b2[1]);
    host_value_to_netorder_bytes(uint32_t{0x01020304}, b4);
    const unsigned char e4[] = {1, 2, 3, 4};
    EXPECT_EQ(0, memcmp(e4, b4, 4));
    host_value_to_netorder_bytes(uint64_t{0x0102030405060708}, b8);
    const unsigned char e8[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, memcmp(e8, b8, 8));

    uint16_t v16 = 0;
    uint32_t v32 = 0;
    uint64_t v64 = 0;
    netorder_bytes_to_host_value(b2, v16);
    netorder_bytes_to_host_value(b4, v32);
    netorder_bytes_to_host_value(b8, v64);
    EXPECT_EQ(0x0102u, v16);
    EXPECT_EQ(0x01020304u, v32);
    EXPECT_EQ(0x0102030405060708u, v64);
}

TEST(ByteOrderTest, ImagesCompareBytewiseInNumericOrder) {
    // The values straddle byte and word edges (255/256, 0xFFFFFFFF/0x100000000) and the top of the
    // range, so a carry into a higher byte must still compare correctly.
    const uint64_t values[] = {0, 1, 255, 256, 0xFFFFFFFF, 0x100000000ull, ~uint64_t{0} - 1, ~uint64_t{0}};
    for (uint64_t a : values) {
        for (uint64_t b : values) {
            unsigned char ia[8], ib[8];
            host_value_to_netorder_bytes(a, ia);
            host_value_to_netorder_bytes(b, ib);
            int cmp = memcmp(ia, ib, 8);
            EXPECT_EQ(a < b, cmp < 0) << a << " " << b;
            EXPECT_EQ(a == b, cmp == 0) << a << " " << b;
        }
    }
    const char src[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    char dst[8] = {};
    copy_bytes_2(src, dst);
    copy_bytes_4(src + 2, dst + 2);
    // Two bytes at offset 0 and four at offset 2 fill "abcdef". The last two bytes of dst stay
    // zero, which shows that neither call wrote past its count.
    EXPECT_EQ(0, memcmp("abcdef\0\0", dst, 8));
    copy_bytes_8(src, dst);
    EXPECT_EQ(0, memcmp(src, dst, 8));
}

}  // namespace
}  // namespace I2
